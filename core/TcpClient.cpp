/*
 * Builds the line and byte reads of the client interface on one virtual receive, and supplies that
 * receive with a blocking POSIX socket. The descriptor in m_Socket is the whole connection state:
 * Connect stores it as its last step, and Disconnect closes it and puts -1 back. A failed send or
 * receive logs, disconnects and returns, so later calls find no connection until Connect succeeds
 * again. ReadPending stands apart, as it leaves the state alone whatever it meets.
 */
#include "core/TcpClient.h"

#include "core/Log.h"
#include "core/SocketOptions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Zorvan {

namespace {

using Logging::LogLevel;

Log* Logger() { return Log::instance(); }

// Bytes peeked per step of ReadLine.
constexpr std::size_t lineChunk = 4096;

} // namespace

// ---------------------------------------------------------------------------
// ITcpClient

std::string ITcpClient::Receive(int count)
{
    if (!IsConnected()) {
        Logger()->addInternal(LogLevel::ERROR, "TCP client: Could not receive data, socket is not connected");
        return std::string();
    }
    // The cast to size_t below would turn -1 into the largest size there is, so a negative count
    // is refused first. An unconnected client has already returned by then, whatever the count.
    if (count < 0)
        throw std::length_error("TCP client: negative receive count");
    std::string buffer(static_cast<std::size_t>(count), '\0');
    int received = receive(buffer.data(), static_cast<unsigned>(count), 0);
    if (received < 1)
        return std::string();
    // With a count of 10 and 3 bytes received, the text shrinks to 3 characters; otherwise 7 zero
    // bytes would trail it.
    buffer.resize(static_cast<std::size_t>(received));
    return buffer;
}

std::string ITcpClient::ReadLine()
{
    if (!IsConnected()) {
        Logger()->addInternal(LogLevel::ERROR, "TCP client: Could not read line, socket is not connected");
        return std::string();
    }
    // Peek at what is waiting, then take exactly up to the line feed, so
    // bytes after it stay in the socket for the next read.
    std::string line;
    char chunk[lineChunk];
    while (line.size() < MAX_LINE_LENGTH) {
        // Keeps the line within its limit: at 65000 collected bytes only 536 more are asked for,
        // not a full chunk.
        std::size_t wanted = std::min(lineChunk, MAX_LINE_LENGTH - line.size());
        // This peek is where the call blocks. It returns with whatever has arrived, which may be
        // only part of a line; the loop then collects the rest.
        int peeked = receive(chunk, static_cast<unsigned>(wanted), MSG_PEEK);
        if (peeked <= 0)
            return line;
        const char* end = static_cast<const char*>(std::memchr(chunk, '\n', static_cast<std::size_t>(peeked)));
        // With "ab\ncd" waiting, the line feed is at offset 2, so 3 bytes are taken and "cd" stays
        // in the socket. Without a line feed all peeked bytes are taken, which lets the next peek
        // see new ones.
        unsigned take = end != nullptr ? static_cast<unsigned>(end - chunk + 1) : static_cast<unsigned>(peeked);
        int taken = receive(chunk, take, 0);
        if (taken <= 0)
            return line;
        line.append(chunk, static_cast<std::size_t>(taken));
        // The line is complete only if the second receive took everything up to the line feed.
        // After a shorter take the line feed is still in the socket, and the loop peeks again.
        if (end != nullptr && static_cast<unsigned>(taken) == take)
            return line;
    }
    Logger()->addInternal(LogLevel::WARN, "TCP client: Line longer than %zu bytes, handing it over in parts",
                          MAX_LINE_LENGTH);
    return line;
}

int ITcpClient::ReadBytes(char* buffer, int size)
{
    if (!IsConnected()) {
        Logger()->addInternal(LogLevel::ERROR, "TCP client: Could not read bytes, socket is not connected");
        return 0;
    }
    // A negative size becomes 0; cast straight to unsigned, -1 would claim a buffer of 4294967295
    // bytes.
    return receive(buffer, static_cast<unsigned>(std::max(size, 0)), 0);
}

// ---------------------------------------------------------------------------
// TcpClient

TcpClient::~TcpClient() { Disconnect(false); }

// The source is left with -1, so its destructor finds nothing to close and the descriptor keeps a
// single owner.
TcpClient::TcpClient(TcpClient&& other) noexcept : m_Socket(std::exchange(other.m_Socket, -1)) {}

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept
{
    // Assigning a client to itself would otherwise close its own socket. For two different clients
    // the old socket is closed first, because overwriting m_Socket would leak it.
    if (this != &other) {
        Disconnect(false);
        m_Socket = std::exchange(other.m_Socket, -1);
    }
    return *this;
}

bool TcpClient::IsConnected() const { return m_Socket >= 0; }

bool TcpClient::Connect(const std::string& host, int port)
{
    if (IsConnected()) {
        Logger()->addInternal(LogLevel::WARN,
                              "TCP client: Requested to connect but is already connected: disconnecting");
        Disconnect(false);
    }

    // The descriptor stays local until the connection stands, so the error returns below have to
    // close it themselves. SOCK_CLOEXEC keeps it from passing to programs started with exec.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Logger()->addInternal(LogLevel::ERROR, "TCP client: Could not create socket: %s", std::strerror(errno));
        return false;
    }

    // getaddrinfo takes dotted addresses (255.255.255.255 included) as well
    // as host names, and is thread-safe.
    addrinfo hints{};
    // Restricting the lookup to IPv4 makes the result fit the sockaddr_in below. No service is
    // asked for, since the port is filled in separately.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int resolved = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (resolved != 0 || found == nullptr) {
        Logger()->addInternal(LogLevel::ERROR, "TCP client: Failed to resolve hostname %s",
                              resolved != 0 ? ::gai_strerror(resolved) : "no address");
        ::close(fd);
        return false;
    }
    sockaddr_in address{};
    // Only the first address found is tried, even if the name has several. It is copied because
    // freeaddrinfo releases the list before connect needs it.
    std::memcpy(&address, found->ai_addr, std::min<std::size_t>(sizeof(address), found->ai_addrlen));
    ::freeaddrinfo(found);
    address.sin_family = AF_INET;
    // The mask keeps the low 16 bits, so 65616 gives port 80; htons puts them into network byte
    // order.
    address.sin_port = htons(static_cast<uint16_t>(port & 0xffff));

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // Saved before close, which may overwrite errno and falsify the message.
        int error = errno;
        ::close(fd);
        Logger()->addInternal(LogLevel::ERROR, "TCP client: Connect failed: %s", std::strerror(error));
        return false;
    }
    // A request leaves at once, also right behind the previous one.
    SetTcpNoDelay(fd, "TCP client");
    m_Socket = fd;
    return true;
}

void TcpClient::Disconnect(bool)
{
    if (!IsConnected())
        return;
    Logger()->addInternal(LogLevel::INFO, "TCP client: Disconnecting");
    ::close(m_Socket);
    // Resetting to -1 stops a later Disconnect, such as the destructor's, from closing the same
    // number again after the system has given it to another file.
    m_Socket = -1;
}

bool TcpClient::Send(const std::string& data)
{
    if (!IsConnected()) {
        Logger()->addInternal(LogLevel::ERROR, "TCP client: Could not send data, not connected");
        return false;
    }
    // A blocking send may still return early (signals, buffer limits): go on
    // until every byte is out. MSG_NOSIGNAL: a closed peer is an error
    // result, not SIGPIPE.
    std::size_t sent = 0;
    while (sent < data.size()) {
        // Continues behind what is already out: if 4 of 10 bytes were accepted, the next call
        // offers the 6 from offset 4. Empty data skips the loop and counts as sent.
        ssize_t n = ::send(m_Socket, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        int error = errno;
        if (error == EINTR)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            Logger()->addInternal(LogLevel::DEBUG, "TCP client: EAGAIN not implemented");
        Logger()->addInternal(LogLevel::ERROR, "TCP client: Send failed: %s", std::strerror(error));
        // Earlier parts of data may have left by now, so a false result does not mean that the
        // peer received nothing.
        Disconnect(false);
        return false;
    }
    return true;
}

bool TcpClient::DataAvailable(const std::chrono::nanoseconds& timeout)
{
    if (!IsConnected()) {
        Logger()->addInternal(LogLevel::ERROR,
                              "TCP client: Could not check for available data, socket is not connected");
        return false;
    }
    // A negative time-out becomes 0, a plain look without waiting, because ppoll rejects negative
    // times. 1500000000 ns splits into 1 s and 500000000 ns.
    std::chrono::nanoseconds wait = std::max(timeout, std::chrono::nanoseconds::zero());
    timespec limit{};
    limit.tv_sec = static_cast<time_t>(wait.count() / 1000000000);
    limit.tv_nsec = static_cast<long>(wait.count() % 1000000000);
    pollfd entry{};
    entry.fd = m_Socket;
    entry.events = POLLIN;
    // Readable includes the peer's close and a pending error, as with select.
    int ready = ::ppoll(&entry, 1, &limit, nullptr);
    // A negative result, also from a signal that interrupts the wait, reads as no data; the
    // connection stays open.
    return ready > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int TcpClient::receive(void* buffer, unsigned size, int flags)
{
    // Capped at INT_MAX so that the count fits the int result.
    ssize_t n = ::recv(m_Socket, buffer, std::min<std::size_t>(size, INT_MAX), flags);
    // A receive of size 0 returns 0 on a healthy connection, so it must not be taken for the
    // peer's close below.
    if (n > 0 || (n == 0 && size == 0))
        return static_cast<int>(n);
    if (n == 0) {
        Logger()->addInternal(LogLevel::ERROR, "TCP client: Connection closed");
        Disconnect(false);
        return 0;
    }
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK)
        Logger()->addInternal(LogLevel::DEBUG, "TCP client: EAGAIN not implemented");
    Logger()->addInternal(LogLevel::ERROR, "TCP client: Receive failed: %s", std::strerror(error));
    Disconnect(false);
    return static_cast<int>(n);
}

int TcpClient::ReadPending(char* buffer, int size)
{
    if (m_Socket < 0 || buffer == nullptr || size <= 0)
        return 0;
    // MSG_DONTWAIT makes this one call non-blocking while the socket itself stays blocking for the
    // other reads. Nothing waiting gives -1, which becomes 0 below.
    const ssize_t n = ::recv(m_Socket, buffer, static_cast<std::size_t>(size), MSG_DONTWAIT);
    return n > 0 ? static_cast<int>(n) : 0;
}

} // namespace Zorvan
