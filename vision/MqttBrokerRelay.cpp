/*
 * Carries one MQTT connection between the client library, which connects to a loopback port, and
 * the broker, with TLS on the broker's side when the address asks for it. The constructor parses
 * the address, makes a random password for the library, opens the port and starts the thread that
 * runs Run. Run waits in AcceptLibrary for a CONNECT with that password, has the real credentials
 * put in its place, connects to the broker and then moves bytes both ways through two one-chunk
 * buffers. MqttPacketBounds follows the packet boundaries in both directions and bounds what the
 * broker may send. The destructor sets m_Stop, wakes the thread through the eventfd m_Wake and
 * joins it before the descriptors are closed.
 */
#include "vision/MqttBrokerRelay.h"

#include "vision/MqttLibraryConnect.h"

#include "core/Log.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>

namespace Zorvan::Cloud {

namespace {

using Logging::LogLevel;
using SteadyClock = std::chrono::steady_clock;

// Adds O_NONBLOCK and keeps the flags already set. ConnectBroker needs it so that connect returns
// EINPROGRESS and the wait can be ended by the deadline or the stop; the loop in Run needs it so
// that one side cannot block the other.
void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Sole owner of a descriptor; -1 means none. Declaring the moves removes the copies, so one
// descriptor is not closed twice. To hand it on, copy fd out and set it to -1, as ConnectBroker
// and AcceptLibrary do.
struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f = -1) : fd(f) {}
    OwnedFd(OwnedFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
    // The swap leaves the old descriptor in other, which closes it when it is destroyed. Erasing
    // from the middle of the deque in AcceptLibrary relies on this: the elements shift by move
    // assignment and the erased descriptor ends in the element that is destroyed.
    OwnedFd& operator=(OwnedFd&& other) noexcept
    {
        std::swap(fd, other.fd);
        return *this;
    }
    ~OwnedFd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Never negative, because poll takes a negative timeout as "wait for ever". The cast cuts
// fractions: 2.7 ms left gives 2, and a deadline passed by 5 ms gives 0, which makes poll look
// once and return.
int MillisecondsLeft(SteadyClock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits for events on fd or the stop; false on the stop or the deadline.
bool WaitFor(int wake, int fd, short events, SteadyClock::time_point deadline)
{
    // A signal only restarts the wait, with the time left computed anew, so signals cannot stretch
    // the deadline. The stop wins when both descriptors are ready. True also covers an error or
    // hang-up on fd, so the caller must still ask the socket what happened.
    for (;;) {
        pollfd fds[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
        const int ready = ::poll(fds, 2, MillisecondsLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || fds[0].revents != 0)
            return false;
        return true;
    }
}

// The first address of the broker that takes a TCP connection in time.
int ConnectBroker(const MqttBrokerAddress& address, int wake, SteadyClock::time_point deadline)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found) != 0)
        return -1;
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    // The one deadline covers all addresses together, not each of them. A failed attempt closes
    // its socket through OwnedFd before the next begins.
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        OwnedFd socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (socket.fd < 0)
            continue;
        SetNonBlocking(socket.fd);
        if (::connect(socket.fd, a->ai_addr, a->ai_addrlen) != 0) {
            if (errno != EINPROGRESS || !WaitFor(wake, socket.fd, POLLOUT, deadline))
                continue;
            int error = 0;
            socklen_t length = sizeof error;
            // A socket becomes writable when the connection is refused as well as when it
            // succeeds; only SO_ERROR tells the two apart.
            if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
                continue;
        }
        const int one = 1;
        ::setsockopt(socket.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const int fd = socket.fd;
        // Ownership passes to the caller here; without the -1 the destructor would close the
        // descriptor being returned.
        socket.fd = -1;
        return fd;
    }
    return -1;
}

// Takes the errors off OpenSSL's queue for this thread, oldest first, and joins them with "; ".
// The queue is empty afterwards, so a second call gives "connection closed", the text for an end
// without a recorded error.
std::string TlsErrors()
{
    std::string text;
    while (const unsigned long code = ::ERR_get_error()) {
        char line[256];
        ::ERR_error_string_n(code, line, sizeof line);
        text += text.empty() ? "" : "; ";
        text += line;
    }
    return text.empty() ? "connection closed" : text;
}

// The broker's side of the relay: a socket, with TLS on it or not. Read
// and Write return the bytes moved, 0 when the socket would block, -1 when
// the link has ended.
class BrokerLink {
public:
    // Takes over the descriptor. A -1 from ConnectBroker is accepted too, and Run checks Socket()
    // before using the link.
    explicit BrokerLink(int fd) : m_Fd(fd) {}
    ~BrokerLink()
    {
        // SSL_set_fd leaves closing the socket to the caller. m_Fd does that as a member, after
        // this body has freed the TLS objects that use it.
        if (m_Ssl != nullptr)
            ::SSL_free(m_Ssl);
        if (m_Context != nullptr)
            ::SSL_CTX_free(m_Context);
    }
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    int Socket() const { return m_Fd.fd; }

    // The TLS handshake with the broker's certificate checked as the
    // library checked it: against the CA file alone, for the host name.
    bool StartTls(const MqttBrokerAddress& address, const std::string& caFile, int wake,
                  SteadyClock::time_point deadline, std::string& error)
    {
        ::ERR_clear_error();
        m_Context = ::SSL_CTX_new(::TLS_client_method());
        // The null directory means that only the certificates in caFile are loaded. A missing or
        // unreadable file fails here, before a byte is sent.
        if (m_Context == nullptr || ::SSL_CTX_set_min_proto_version(m_Context, TLS1_2_VERSION) != 1 ||
            ::SSL_CTX_load_verify_locations(m_Context, caFile.c_str(), nullptr) != 1) {
            error = "CA file '" + caFile + "': " + TlsErrors();
            return false;
        }
        ::SSL_CTX_set_verify(m_Context, SSL_VERIFY_PEER, nullptr);
        m_Ssl = ::SSL_new(m_Context);
        if (m_Ssl == nullptr || ::SSL_set_fd(m_Ssl, m_Fd.fd) != 1) {
            error = TlsErrors();
            return false;
        }
        // in6_addr is large enough for either family. The parsed bytes are not used; only whether
        // the host is a literal address matters.
        in6_addr ip{};
        const bool isIp = ::inet_pton(AF_INET, address.host.c_str(), &ip) == 1 ||
            ::inet_pton(AF_INET6, address.host.c_str(), &ip) == 1;
        // A literal address is compared with the certificate's IP entries and sends no server
        // name, since that TLS extension carries only DNS names. A DNS name is both sent and
        // checked.
        if (isIp) {
            ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(m_Ssl), address.host.c_str());
        } else {
            ::SSL_set_tlsext_host_name(m_Ssl, address.host.c_str());
            ::SSL_set1_host(m_Ssl, address.host.c_str());
        }
        // On a non-blocking socket SSL_connect stops whenever it needs the network and names the
        // direction it waits for. It is called again once the socket is ready, until it succeeds,
        // fails or WaitFor gives up.
        for (;;) {
            const int result = ::SSL_connect(m_Ssl);
            if (result == 1)
                return true;
            const int reason = ::SSL_get_error(m_Ssl, result);
            short events = 0;
            if (reason == SSL_ERROR_WANT_READ)
                events = POLLIN;
            else if (reason == SSL_ERROR_WANT_WRITE)
                events = POLLOUT;
            if (events == 0 || !WaitFor(wake, m_Fd.fd, events, deadline)) {
                // A rejected certificate is named first because it says most. A stop also ends in
                // "no handshake in time", but Run logs nothing when m_Stop is set.
                const long verify = ::SSL_get_verify_result(m_Ssl);
                error = verify != X509_V_OK ? ::X509_verify_cert_error_string(verify)
                    : events == 0           ? TlsErrors()
                                            : "no handshake in time";
                return false;
            }
        }
    }

    long Read(std::uint8_t* data, std::size_t size)
    {
        // MSG_NOSIGNAL in Write makes a closed peer an error result instead of a SIGPIPE, which
        // would end the process by default.
        if (m_Ssl == nullptr)
            return Plain(::recv(m_Fd.fd, data, size, 0), true);
        const int result = ::SSL_read(m_Ssl, data, static_cast<int>(size));
        return result > 0 ? result : Tls(result, m_ReadWantsWrite);
    }
    long Write(const std::uint8_t* data, std::size_t size)
    {
        if (m_Ssl == nullptr)
            return Plain(::send(m_Fd.fd, data, size, MSG_NOSIGNAL), false);
        const int result = ::SSL_write(m_Ssl, data, static_cast<int>(size));
        return result > 0 ? result : Tls(result, m_WriteWantsRead, true);
    }
    // Decoded bytes TLS holds already: they come without the socket.
    bool Pending() const { return m_Ssl != nullptr && ::SSL_pending(m_Ssl) > 0; }
    bool ReadWantsWrite() const { return m_ReadWantsWrite; }
    bool WriteWantsRead() const { return m_WriteWantsRead; }

private:
    // Must get the result straight from the system call, as it reads errno. A recv of 0 means that
    // the peer has closed and becomes -1, since 0 already stands for "would block".
    static long Plain(ssize_t result, bool reading)
    {
        if (result > 0)
            return result;
        if (result == 0 && reading)
            return -1;
        return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? 0 : -1;
    }
    // TLS may have to write in order to read, or read in order to write; wantsOther records that
    // so Run polls for the right direction. On failure the error queue is cleared, because
    // SSL_get_error looks at it and old entries would spoil the next answer.
    long Tls(int result, bool& wantsOther, bool writing = false)
    {
        const int reason = ::SSL_get_error(m_Ssl, result);
        wantsOther = writing ? reason == SSL_ERROR_WANT_READ : reason == SSL_ERROR_WANT_WRITE;
        if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE)
            return 0;
        ::ERR_clear_error();
        return -1;
    }

    OwnedFd m_Fd;
    SSL_CTX* m_Context = nullptr;
    SSL* m_Ssl = nullptr;
    bool m_ReadWantsWrite = false;
    bool m_WriteWantsRead = false;
};

// A bounded buffer of bytes on their way to one side.
struct Pending {
    std::vector<std::uint8_t> bytes;
    // Bytes already passed on. With 5 bytes held and 3 sent, the buffer is not empty and the next
    // write starts at offset 3.
    std::size_t sent = 0;
    bool Empty() const { return sent == bytes.size(); }
    // Replaces the contents, so call it only when Empty(); unsent bytes would be lost.
    void Fill(const std::uint8_t* data, std::size_t size)
    {
        bytes.assign(data, data + size);
        sent = 0;
    }
};

} // namespace

bool ParseBrokerURI(const std::string& uri, MqttBrokerAddress& address)
{
    const std::size_t scheme = uri.find("://");
    if (scheme == std::string::npos)
        return false;
    const std::string kind = uri.substr(0, scheme);
    std::string rest = uri.substr(scheme + 3);
    if (const std::size_t slash = rest.find('/'); slash != std::string::npos)
        rest.erase(slash);
    MqttBrokerAddress parsed;
    parsed.tls = kind == "ssl" || kind == "mqtts";
    if (!parsed.tls && kind != "tcp" && kind != "mqtt")
        return false;
    std::string port;
    // An IPv6 address has colons of its own, so brackets mark its end and only ":port" may follow
    // them.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos)
            return false;
        parsed.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':')
                return false;
            port = rest.substr(close + 2);
        }
    } else {
        const std::size_t colon = rest.rfind(':');
        // Without a colon, colon is npos and substr takes the whole rest.
        parsed.host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port = rest.substr(colon + 1);
    }
    parsed.port = parsed.tls ? 8883 : 1883;
    if (!port.empty()) {
        // At most five digits keeps std::stoi from overflowing: "99999" still converts and is
        // turned down by the range check below. An empty port, as in "host:", keeps the default.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return false;
        parsed.port = std::stoi(port);
    }
    if (parsed.host.empty() || parsed.port <= 0 || parsed.port > 65535)
        return false;
    address = parsed;
    return true;
}

// Every failure sets m_Error and returns before the thread starts, so the destructor must cope
// with descriptors of -1 and a thread that cannot be joined.
MqttBrokerRelay::MqttBrokerRelay(Settings settings) : m_Settings(std::move(settings))
{
    if (!ParseBrokerURI(m_Settings.serverURI, m_Address)) {
        m_Error = "invalid broker address '" + m_Settings.serverURI + "'";
        return;
    }
    std::uint8_t secret[24];
    if (::RAND_bytes(secret, sizeof secret) != 1) {
        m_Error = "no random bytes for the broker relay: " + TlsErrors();
        return;
    }
    static constexpr char Hex[] = "0123456789abcdef";
    // Each byte becomes two digits, high half first: 0xA7 gives "a7". The 24 bytes make a password
    // of 48 characters.
    for (const std::uint8_t byte : secret) {
        m_LibraryPassword += Hex[byte >> 4];
        m_LibraryPassword += Hex[byte & 0x0F];
    }
    m_Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    m_Wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    // The port in local is 0, so bind lets the system choose a free one, and getsockname must
    // follow to learn which. The loopback address keeps other machines from connecting.
    if (m_Listener < 0 || m_Wake < 0 || ::bind(m_Listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(m_Listener, 16) != 0 || ::getsockname(m_Listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        m_Error = std::string("no loopback port for the broker relay: ") + std::strerror(errno);
        return;
    }
    m_Port = ntohs(local.sin_port);
    // Started last: Run reads the address, the password and both descriptors, which must be
    // complete by then.
    m_Thread = std::thread([this] { Run(); });
}

MqttBrokerRelay::~MqttBrokerRelay()
{
    // The flag comes before the wake, so a thread woken by it finds the flag set. Nothing here
    // reads the eventfd, so it stays readable and later calls of WaitFor return false at once.
    m_Stop = true;
    if (m_Wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_Wake, &one, sizeof one);
    }
    // Joined before the descriptors are closed, since the thread polls both.
    if (m_Thread.joinable())
        m_Thread.join();
    for (int fd : {m_Listener, m_Wake})
        if (fd >= 0)
            ::close(fd);
}

std::string MqttBrokerRelay::LocalURI() const { return "tcp://127.0.0.1:" + std::to_string(m_Port); }

// Limits the log lines by the settings' clock, while the connection deadlines use the steady
// clock. held carries the number of refusals that got no line of their own.
void MqttBrokerRelay::Refused()
{
    unsigned held = 0;
    if (!m_RefusalLines.Allow(ClockNow(m_Settings.clock), held))
        return;
    if (held > 0)
        Log::instance()
            ->addInternal(LogLevel::WARN,
                          "MQTT Client: Broker relay refused a connection from outside (and %u more held back)", held);
    else
        Log::instance()->addInternal(LogLevel::WARN, "MQTT Client: Broker relay refused a connection from outside");
}

// Returns the library's socket, now owned by the caller, or -1 on the stop or a failed poll.
// connect then holds the CONNECT with the real credentials, followed by whatever the library had
// already sent after it.
int MqttBrokerRelay::AcceptLibrary(std::vector<std::uint8_t>& connect)
{
    // Who reached the port says nothing: only the library knows the
    // password. Several may wait at once, so a silent one holds nobody up.
    struct Waiting {
        OwnedFd fd;
        std::vector<std::uint8_t> bytes;
        // Fixed when the connection is accepted; bytes that trickle in do not extend it.
        SteadyClock::time_point deadline;
    };
    std::deque<Waiting> waiting;
    // The line before the close: whoever sees the close finds it logged.
    const auto refuse = [&](std::size_t k) {
        Refused();
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(k));
    };
    std::vector<pollfd> fds;
    while (!m_Stop) {
        const auto now = SteadyClock::now();
        // Backwards, because refuse erases element k and shifts only those behind it, which have
        // been dealt with.
        for (std::size_t k = waiting.size(); k-- > 0;)
            if (waiting[k].deadline <= now)
                refuse(k);
        // Built anew on each pass: entry 0 is the wake, 1 the listener and 2 + k the connection
        // waiting[k].
        fds.assign({{m_Wake, POLLIN, 0}, {m_Listener, POLLIN, 0}});
        int wait = -1;
        for (const Waiting& w : waiting) {
            fds.push_back({w.fd.fd, POLLIN, 0});
            // The added millisecond makes up for the fraction cut off. With 0.4 ms left, poll
            // waits 1 ms instead of spinning at 0 until the deadline has passed.
            const int left = MillisecondsLeft(w.deadline) + 1;
            wait = wait < 0 ? left : std::min(wait, left);
        }
        if (::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait) < 0 && errno != EINTR)
            return -1;
        if (fds[0].revents != 0)
            return -1;
        // The waiting connections first: the newcomers are not in fds yet.
        for (std::size_t k = waiting.size(); k-- > 0;) {
            if (fds[2 + k].revents == 0)
                continue;
            Waiting& w = waiting[k];
            const std::size_t had = w.bytes.size();
            // Grown to the limit so recv can append behind the bytes already there, then cut back
            // to what arrived. had stays below the limit because a full buffer is refused below,
            // so recv is not asked for 0 bytes.
            w.bytes.resize(MaxLibraryConnectBytes);
            const ssize_t n = ::recv(w.fd.fd, w.bytes.data() + had, MaxLibraryConnectBytes - had, 0);
            w.bytes.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                continue;
            const MqttConnectCheck check =
                n > 0 ? CheckLibraryConnect(w.bytes.data(), w.bytes.size(), m_LibraryPassword) : MqttConnectCheck{};
            // If the password is right but the credentials cannot be replaced, the outcome is
            // still not Incomplete, so the connection is refused below.
            if (check.outcome == MqttConnectCheck::Outcome::Accepted &&
                ReplaceConnectCredentials(w.bytes.data(), check.packetBytes, m_Settings.user, m_Settings.password,
                                          connect)) {
                // One recv may bring more than the CONNECT. With 60 bytes received and a packet of
                // 50, the last 10 are kept behind the new packet, or the broker would miss them.
                connect.insert(connect.end(), w.bytes.begin() + static_cast<std::ptrdiff_t>(check.packetBytes),
                               w.bytes.end());
                // Taken out before the erase, which ends the life of w and would otherwise close
                // the socket.
                const int fd = w.fd.fd;
                w.fd.fd = -1;
                waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(k));
                // The others never sent the password.
                for (std::size_t left = waiting.size(); left-- > 0;)
                    refuse(left);
                return fd;
            }
            // Closed, failed, refused, or as long as a CONNECT may be and
            // still not one.
            if (n <= 0 || check.outcome != MqttConnectCheck::Outcome::Incomplete ||
                w.bytes.size() >= MaxLibraryConnectBytes)
                refuse(k);
        }
        if (fds[1].revents == 0)
            continue;
        // Takes all connections queued by now; the non-blocking listener ends the loop when none
        // is left.
        for (;;) {
            const int fd = ::accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                break;
            // When the list is full the oldest connection makes room, so idle ones cannot keep the
            // library out.
            if (waiting.size() == MaxWaitingConnections)
                refuse(0);
            waiting.push_back({OwnedFd(fd), {}, SteadyClock::now() + LibraryConnectWait});
        }
    }
    return -1;
}

// Each return closes the library's socket through OwnedFd, which is how the library learns that
// the broker could not be reached.
void MqttBrokerRelay::Run()
{
    std::vector<std::uint8_t> connect;
    OwnedFd library(AcceptLibrary(connect));
    if (library.fd < 0)
        return;
    // One connection only: the port is given up at once.
    ::shutdown(m_Listener, SHUT_RDWR);
    const int one = 1;
    ::setsockopt(library.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    // Counted from the library's CONNECT, not from the construction, and shared by the TCP
    // connection and the TLS handshake.
    const auto setupEnd = SteadyClock::now() + m_Settings.setupTimeout;
    BrokerLink broker(ConnectBroker(m_Address, m_Wake, setupEnd));
    if (broker.Socket() < 0) {
        if (!m_Stop)
            Log::instance()->addInternal(LogLevel::WARN, "MQTT Client: Could not reach the broker at %s:%d",
                                         m_Address.host.c_str(), m_Address.port);
        return;
    }
    std::string error;
    if (m_Address.tls && !broker.StartTls(m_Address, m_Settings.caFile, m_Wake, setupEnd, error)) {
        if (!m_Stop)
            Log::instance()->addInternal(LogLevel::WARN, "MQTT Client: TLS connection to the broker failed: %s",
                                         error.c_str());
        return;
    }

    MqttPacketBounds fromBroker(m_Settings.maxPacketBytes);
    // The library's own packets are not bounded here; their boundaries tell
    // where a DISCONNECT of the relay may go in.
    MqttPacketBounds fromLibrary(MqttPacketBounds::MaxRemainingLength + 5);
    // Each direction holds at most one chunk and is refilled only when empty.
    Pending toBroker, toLibrary;
    // The library's CONNECT, with the credentials, goes first.
    fromLibrary.Feed(connect.data(), connect.size());
    toBroker.bytes = std::move(connect);
    std::vector<std::uint8_t> chunk(ChunkBytes);
    bool libraryEnded = false, brokerEnded = false;
    // max() means that no stop has been seen. After a stop the loop goes on for up to 2 seconds,
    // so a last packet of the library can still reach the broker.
    SteadyClock::time_point drainEnd = SteadyClock::time_point::max();
    for (;;) {
        if (m_Stop && drainEnd == SteadyClock::time_point::max())
            drainEnd = SteadyClock::now() + std::chrono::seconds(2);
        // A side that has ended does not end the loop until its last bytes have been passed on.
        if ((libraryEnded && toBroker.Empty()) || (brokerEnded && toLibrary.Empty()) || SteadyClock::now() > drainEnd)
            break;
        // Each side is read only when what it sent before has gone on, so
        // a slow side holds the other back instead of filling memory.
        if (!toBroker.Empty()) {
            // When TLS would block, SSL_write must be repeated with the same data. That holds
            // because toBroker is not refilled before it is empty, and a result of 0 leaves sent
            // where it was.
            const long n = broker.Write(toBroker.bytes.data() + toBroker.sent, toBroker.bytes.size() - toBroker.sent);
            if (n < 0)
                break;
            toBroker.sent += static_cast<std::size_t>(n);
        }
        if (!toLibrary.Empty()) {
            const ssize_t n = ::send(library.fd, toLibrary.bytes.data() + toLibrary.sent,
                                     toLibrary.bytes.size() - toLibrary.sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                break;
            if (n > 0)
                toLibrary.sent += static_cast<std::size_t>(n);
        }
        if (toLibrary.Empty() && !brokerEnded) {
            const long n = broker.Read(chunk.data(), chunk.size());
            if (n < 0) {
                brokerEnded = true;
            } else if (n > 0) {
                // Taken before Feed, so the difference afterwards is the part of this chunk that
                // may go on. If the count rises from 1000 to 1004, the first 4 bytes are passed on
                // and the rest is dropped.
                const std::uint64_t before = fromBroker.SafeBytes();
                if (fromBroker.Feed(chunk.data(), static_cast<std::size_t>(n)) != MqttPacketBounds::Verdict::Within) {
                    if (fromBroker.Result() == MqttPacketBounds::Verdict::TooLarge)
                        Log::instance()->addInternal(
                            LogLevel::ERROR,
                            "MQTT Client: Broker sent a packet of %llu bytes, more than the %u allowed; link closed",
                            static_cast<unsigned long long>(fromBroker.DeclaredPacketBytes()),
                            m_Settings.maxPacketBytes);
                    else
                        Log::instance()->addInternal(LogLevel::ERROR,
                                                     "MQTT Client: Broker sent a malformed packet length; link closed");
                    // Packet too large (MQTT 5), where it cannot cut into a
                    // packet of the library's.
                    static constexpr std::uint8_t TooLarge[] = {0xE0, 0x01, 0x95};
                    if (toBroker.Empty() && fromLibrary.AtBoundary())
                        broker.Write(TooLarge, sizeof TooLarge);
                    // The whole packets before it still go to the library
                    // (a CONNACK in the same read), then both links end.
                    brokerEnded = true;
                    const auto whole = static_cast<std::size_t>(fromBroker.SafeBytes() - before);
                    m_FromBroker.fetch_add(whole, std::memory_order_relaxed);
                    // With whole at 0 the buffer is empty and the loop ends at its next check.
                    toLibrary.Fill(chunk.data(), whole);
                    continue;
                }
                m_FromBroker.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
                toLibrary.Fill(chunk.data(), static_cast<std::size_t>(n));
                continue; // at once: the library may be ready for it
            }
        }
        // After the relay's DISCONNECT nothing more goes to the broker.
        const bool libraryHeard = !libraryEnded && fromBroker.Result() == MqttPacketBounds::Verdict::Within;
        if (toBroker.Empty() && libraryHeard) {
            const ssize_t n = ::recv(library.fd, chunk.data(), chunk.size(), 0);
            // Zero is an orderly close by the library; what it sent before has already left
            // toBroker, as this read waits for that.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                libraryEnded = true;
            } else if (n > 0) {
                fromLibrary.Feed(chunk.data(), static_cast<std::size_t>(n));
                toBroker.Fill(chunk.data(), static_cast<std::size_t>(n));
                continue;
            }
        }
        // Bytes that TLS has already decoded do not make the socket readable, so poll could sleep
        // on them.
        if ((broker.Pending() && toLibrary.Empty()) || (libraryEnded && toBroker.Empty()) ||
            (brokerEnded && toLibrary.Empty()))
            continue; // more to read at once, or the end at the top
        // While a TLS write waits for input, POLLOUT is left out: the socket is usually writable,
        // and poll would return at once, again and again.
        short brokerEvents = 0;
        if ((toLibrary.Empty() && !brokerEnded) || broker.WriteWantsRead())
            brokerEvents |= POLLIN;
        if ((!toBroker.Empty() && !broker.WriteWantsRead()) || broker.ReadWantsWrite())
            brokerEvents |= POLLOUT;
        short libraryEvents = 0;
        if (toBroker.Empty() && libraryHeard)
            libraryEvents |= POLLIN;
        if (!toLibrary.Empty())
            libraryEvents |= POLLOUT;
        pollfd fds[3] = {{m_Wake, static_cast<short>(m_Stop ? 0 : POLLIN), 0},
                         {brokerEnded ? -1 : broker.Socket(), brokerEvents, 0},
                         {libraryEnded ? -1 : library.fd, libraryEvents, 0}};
        const int wait = drainEnd == SteadyClock::time_point::max() ? -1 : MillisecondsLeft(drainEnd);
        if (::poll(fds, 3, wait) < 0 && errno != EINTR)
            break;
    }
}

} // namespace Zorvan::Cloud
