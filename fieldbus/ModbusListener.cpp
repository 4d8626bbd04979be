// The listener thread: the mapping's life, the context, accepting clients
// and serving their requests. Every client's bytes are read without
// blocking into a buffer of its own, and a request goes to libmodbus only
// when it is complete, so one slow or broken client never holds the others;
// replies are sent without blocking, so one that does not read cannot
// freeze the listener either.
#include "fieldbus/ModbusServer.h"

#include "core/Log.h"
#include "core/SocketOptions.h"
#include "fieldbus/ModbusReply.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

namespace Zorvan::Modbus {

using Logging::LogLevel;

namespace {

// Existing flags are read first and O_NONBLOCK is added to them, so the other flags stay set. If
// they cannot be read, the socket is left as it was instead of having its flags overwritten.
void MakeNonBlocking(int socket)
{
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags >= 0)
        fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

} // namespace

// Runs once per listener thread, ahead of the first client. On failure it returns false with
// m_Mapping null, and Listener ends without having taken the link.
bool ModbusServer::CreateMapping()
{
    std::unique_lock<std::shared_mutex> lock(m_MappingMutex);
    m_Mapping = Mapping::Create(CoilCount, DiscreteInputCount, HoldingRegisterCount, InputRegisterCount);
    if (!m_Mapping)
        return false;
    m_Mapping->GetTables().holdingRegisters[180] = InitialMoveToVelocity;
    m_PreviousCoils.resize(CoilCount, 0);
    // Fresh tables: nothing of an earlier run is pending for them.
    m_ErrorBits.store(0);
    // The present count is taken as already applied, so a reset made before this run does not
    // clear the registers again at the first request.
    m_AppliedVelocityResets = m_VelocityResets.load();
    for (std::atomic<std::int32_t>& velocity : m_ExternalVelocities)
        velocity.store(0);
    return true;
}

// The link is told to remove the program variables while the mapping still exists, and the
// velocities go back to 0 under the same lock, so no axis keeps the last speed a PLC wrote.
void ModbusServer::FreeMapping()
{
    std::unique_lock<std::shared_mutex> lock(m_MappingMutex);
    if (m_ListenerLink)
        m_ListenerLink->SetModbusVariablesEnabled(false);
    m_Mapping.reset();
    for (std::atomic<std::int32_t>& velocity : m_ExternalVelocities)
        velocity.store(0);
}

// The mapping is made once around the loop and the context once per pass, so a restart reopens the
// socket with the new port and limit while the register contents stay as the clients left them.
void ModbusServer::Listener()
{
    Log::instance()->addInternal(LogLevel::INFO, "Modbus: Initializing");
    if (!CreateMapping()) {
        Log::instance()->addInternal(LogLevel::ERROR, "Modbus: Could not allocate memory for mapping: %s",
                                     ErrorText(errno));
        m_Running.store(false);
        return;
    }
    // Kept in a member until the end of the thread, because FreeMapping still calls it. It is
    // released only after that.
    m_ListenerLink = GetLink();
    if (m_ListenerLink)
        m_ListenerLink->SetModbusVariablesEnabled(true);

    do {
        // Cleared before the port and limit are read: a restart asked for after this point stays
        // set and leads to another pass that reads the newer settings.
        m_RestartRequested.store(false);
        const std::string port = std::to_string(m_Port.load());
        const unsigned limit = m_MaxConnections.load();
        Log::instance()->addInternal(LogLevel::INFO,
                                     "Modbus: Starting server at interface %s and port %s, max %d clients, mapping "
                                     "version %d",
                                     m_Interface.empty() ? "any" : m_Interface.c_str(), port.c_str(),
                                     static_cast<int>(limit), MapVersion);
        std::unique_ptr<Context> context = Context::CreateTcpPi(m_Interface, port);
        if (!context) {
            Log::instance()->addInternal(LogLevel::INFO, "Modbus: Could not create context: %s", ErrorText(errno));
            // In a do-while loop this jumps to the condition, not to the top. A failed context
            // therefore ends the thread unless a restart was asked for in the meantime.
            continue;
        }
        m_Context.store(context.get());
        const int listenSocket = context->Listen(static_cast<int>(std::min(limit, MaxClients)));
        if (listenSocket < 0) {
            Log::instance()->addInternal(LogLevel::ERROR, "Modbus: Could not create listener socket: %s",
                                         ErrorText(errno));
        } else {
            Log::instance()->addInternal(LogLevel::INFO, "Modbus Server started");
            Serve(*context, listenSocket);
            Log::instance()->addInternal(LogLevel::INFO, "Modbus: Stopping...");
            close(listenSocket);
            CloseClients();
        }
        context.reset();
        m_Context.store(nullptr);
        Log::instance()->addInternal(LogLevel::INFO, "Modbus: Server stopped");
        // A restart asked for just before a stop does not open again.
    } while (m_RestartRequested.load() && m_Running.load());

    FreeMapping();
    m_ListenerLink.reset();
    m_Running.store(false);
}

void ModbusServer::CloseClients()
{
    for (Client& client : m_Clients)
        close(client.socket);
    m_Clients.clear();
    m_ClientCount.store(0);
}

// One pass waits, serves the clients that have data, drops the lost ones and then accepts at most
// one new client. Client i sits at entry i + 2 of the poll set, behind the listening socket and
// the wake descriptor.
void ModbusServer::Serve(Context& context, int listenSocket)
{
    m_Clients.reserve(std::min<std::size_t>(m_MaxConnections.load(), MaxClients));
    m_PollSet.reserve(MaxClients + 2);
    std::vector<std::size_t> dropped;
    dropped.reserve(MaxClients);
    while (m_Running.load() && !m_RestartRequested.load()) {
        // The wait ends at the earliest request time-out, at the latest after
        // the select wait; Stop and Restart wake it.
        const Clock::time_point now = Now();
        // poll takes its wait as an int of milliseconds, so a larger setting is cut to the int
        // maximum before the cast below.
        auto timeout = std::min(std::chrono::milliseconds(m_SelectWaitMs.load()),
                                std::chrono::milliseconds(std::numeric_limits<int>::max()));
        for (const Client& client : m_Clients)
            if (client.filled > 0) {
                // Rounded up: with 0.4 ms left, rounding down would give a wait of 0 and the loop
                // would spin until the request really times out.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(client.requestStart + IncompleteRequestWait() - now);
                // Keeps the smallest wait over all clients. With a timeout of 1000 ms, 250 ms left
                // gives 250, 5000 ms left keeps 1000, and an overdue request at -3 gives 0.
                timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
            }

        m_PollSet.clear();
        m_PollSet.push_back({listenSocket, POLLIN, 0});
        m_PollSet.push_back({m_WakeFd, POLLIN, 0});
        for (const Client& client : m_Clients)
            m_PollSet.push_back({client.socket, POLLIN, 0});
        const int ready = poll(m_PollSet.data(), m_PollSet.size(), static_cast<int>(timeout.count()));
        if (ready < 0) {
            Log::instance()->addInternal(LogLevel::INFO, "Modbus: Select() failed: %s", std::strerror(errno));
            // Goes back to the loop condition, so a wait broken by a signal is simply repeated
            // unless a stop or restart has been asked for.
            continue;
        }
        // A wake-up is taken off, so that the next wait waits again.
        if ((m_PollSet[1].revents & POLLIN) != 0) {
            std::uint64_t wakeUps = 0;
            [[maybe_unused]] const ssize_t got = read(m_WakeFd, &wakeUps, sizeof wakeUps);
        }
        // Checked again after the wait, so that a stop or restart takes effect before any further
        // request is served.
        if (!m_Running.load() || m_RestartRequested.load())
            break;

        // Clients first (those already connected), then a new one.
        dropped.clear();
        // The i + 2 match holds only while m_Clients keeps its order and size. That is why lost
        // clients are only noted here and erased after the loop.
        for (std::size_t i = 0; i < m_Clients.size(); ++i) {
            const short events = m_PollSet[i + 2].revents;
            bool keep = true;
            if ((events & (POLLIN | POLLHUP | POLLERR)) != 0)
                keep = ReadClient(context, m_Clients[i]);
            // Checked also for clients without an event, since a silent client causes none. The
            // clock is read afresh because serving the clients before this one took time.
            if (keep && RequestTimedOut(m_Clients[i], Now())) {
                Log::instance()->addInternal(LogLevel::INFO,
                                             "Modbus: Lost client, request incomplete after %d ms (%d bytes)",
                                             static_cast<int>(IncompleteRequestWait().count()),
                                             static_cast<int>(m_Clients[i].filled));
                keep = false;
            }
            if (!keep) {
                close(m_Clients[i].socket);
                dropped.push_back(i);
            }
        }
        // Erased from the back so that the remaining indices stay valid: with 1 and 3 dropped,
        // erasing 1 first would move client 3 to position 2.
        for (auto it = dropped.rbegin(); it != dropped.rend(); ++it)
            m_Clients.erase(m_Clients.begin() + static_cast<std::ptrdiff_t>(*it));
        m_ClientCount.store(m_Clients.size());

        // Comes after the erasing, so a place freed in this pass already counts for the new
        // client.
        if ((m_PollSet[0].revents & POLLIN) != 0)
            AcceptClient(context, listenSocket);
    }
}

// A connection over the limit must still be accepted: left in the queue, it would keep the
// listening socket readable and every poll would return at once.
void ModbusServer::AcceptClient(Context& context, int listenSocket)
{
    const unsigned limit = std::min(m_MaxConnections.load(), MaxClients);
    if (m_Clients.size() < limit) {
        const int socket = context.Accept(listenSocket);
        if (socket < 0) {
            Log::instance()->addInternal(LogLevel::ERROR, "Modbus: Could not accept new client: %s", ErrorText(errno));
            return;
        }
        // Without this a recv that finds nothing to read would hold the listener thread, and with
        // it all other clients.
        MakeNonBlocking(socket);
        SetTcpNoDelay(socket, "Modbus");
        Client client;
        client.socket = socket;
        // Keeps m_Clients sorted by descriptor: with sockets 5 and 9 connected, a new socket 7
        // goes between them. Serve handles the clients in this order.
        const auto at = std::lower_bound(m_Clients.begin(), m_Clients.end(), socket,
                                         [](const Client& c, int s) { return c.socket < s; });
        m_Clients.insert(at, client);
        m_ClientCount.store(m_Clients.size());
        Log::instance()->addInternal(LogLevel::INFO, "Modbus: Accepted new client");
        return;
    }

    // Over the limit: accept and close at once. A PLC that keeps retrying
    // would fill the log, so the line comes at most once per interval and
    // counts the refusals in between. The connection is closed last, after
    // its line.
    const int socket = context.Accept(listenSocket);
    const Clock::time_point now = Now();
    // The first refusal is logged at once. If five more follow within the interval they are only
    // counted, and the next one after it logs "5 more" and sets the count back to 0.
    if (m_RefusalReported && now - m_LastRefusalReport < RefusalReportInterval) {
        ++m_RefusalsSinceReport;
    } else {
        if (m_RefusalsSinceReport == 0)
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "Modbus: Cannot accept new client (limit %d reached), closing connection",
                                         static_cast<int>(limit));
        else
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "Modbus: Cannot accept new client (limit %d reached), closing connection "
                                         "(%u more refused since the last report)",
                                         static_cast<int>(limit), m_RefusalsSinceReport);
        m_RefusalReported = true;
        m_LastRefusalReport = now;
        m_RefusalsSinceReport = 0;
    }
    if (socket >= 0)
        close(socket);
}

// An empty buffer means an idle client, which may stay connected without limit; only a request
// that has begun can time out.
bool ModbusServer::RequestTimedOut(const Client& client, Clock::time_point now) const
{
    return client.filled > 0 && now - client.requestStart >= IncompleteRequestWait();
}

// False means the connection is lost. The socket is not closed here: Serve closes it and removes
// the entry.
bool ModbusServer::ReadClient(Context& context, Client& client)
{
    // The room left is never 0, which recv would answer with 0 as if the peer had closed:
    // CheckFrame expects at most MaxFrameLength bytes, so a full buffer is either a complete
    // request or an error.
    const ssize_t got =
        recv(client.socket, client.buffer.data() + client.filled, client.buffer.size() - client.filled, 0);
    if (got == 0) {
        Log::instance()->addInternal(LogLevel::INFO, "Modbus: Lost client during read (%s)", ErrorText(ECONNRESET));
        return false;
    }
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return true;
        Log::instance()->addInternal(LogLevel::INFO, "Modbus: Lost client during read (%s)", ErrorText(errno));
        return false;
    }
    // Set by the first byte only. Later pieces do not move it, so a client that sends one byte at
    // a time cannot stretch its request beyond the time-out.
    if (client.filled == 0)
        client.requestStart = Now();
    client.filled += static_cast<std::size_t>(got);
    return ServeBuffered(context, client);
}

bool ModbusServer::ServeBuffered(Context& context, Client& client)
{
    // Serves every complete request in the buffer. With 30 bytes holding two requests of 12, the
    // first is answered and 18 bytes move to the front, then the second, and the last 6 wait for
    // the next read.
    while (client.filled > 0) {
        const FrameCheck check = CheckFrame(client.buffer.data(), client.filled);
        switch (check.status) {
        case FrameStatus::NeedMore: return true;
        case FrameStatus::BadLength:
            Log::instance()->addInternal(LogLevel::INFO,
                                         "Modbus: Lost client, malformed request (function code %d: MBAP length "
                                         "gives %d bytes, the request %d)",
                                         static_cast<int>(client.buffer[7]), static_cast<int>(check.declared),
                                         static_cast<int>(check.expected));
            // Once the two lengths disagree, the start of the next request cannot be told, so the
            // connection ends. The function code at byte 7 has arrived, as CheckFrame gives this
            // status only from HeaderLength bytes on.
            return false;
        case FrameStatus::TooLong:
            Log::instance()->addInternal(LogLevel::INFO, "Modbus: Lost client, request longer than %d bytes",
                                         static_cast<int>(MaxFrameLength));
            return false;
        case FrameStatus::Complete: break;
        }
        context.SetSocket(client.socket);
        BeforeRequest();
        const int result = Reply(&context, client.buffer.data(), static_cast<int>(check.length), m_Mapping.get());
        // Saved at once, because calls made before the log line could overwrite errno.
        const int replyErrno = errno;
        AfterRequest();
        if (result == -1) {
            Log::instance()->addInternal(LogLevel::INFO, "Modbus: Lost client while replying (%s)",
                                         ErrorText(replyErrno));
            return false;
        }
        client.filled -= check.length;
        if (client.filled > 0) {
            std::memmove(client.buffer.data(), client.buffer.data() + check.length, client.filled);
            // The rest belongs to a later request, which gets its full time from here instead of
            // the earlier request's start.
            client.requestStart = Now();
        }
    }
    return true;
}

void ModbusServer::BeforeRequest()
{
    const Tables& tables = m_Mapping->GetTables();
    // Error bits the state thread found since the last request.
    std::uint32_t bits = m_ErrorBits.exchange(0);
    // Bit n sets address FirstErrorBit + n in both tables: 0b101 sets the first and the third. A 0
    // bit leaves its cell unchanged, so an error stays visible until something else clears it.
    for (unsigned address = FirstErrorBit; bits != 0; ++address, bits >>= 1)
        if ((bits & 1u) != 0) {
            tables.coils[address] = 1;
            tables.discreteInputs[address] = 1;
        }
    // A velocity reset since the last request clears its registers.
    const std::uint32_t resets = m_VelocityResets.load();
    // Only the difference counts, so several resets since the last request are applied together
    // and a counter that wraps around does no harm.
    if (resets != m_AppliedVelocityResets) {
        std::fill_n(tables.holdingRegisters + FirstVelocityRegister, 6, std::uint16_t{0});
        m_AppliedVelocityResets = resets;
    }
}

void ModbusServer::AfterRequest()
{
    const Tables& tables = m_Mapping->GetTables();
    for (std::size_t axis = 0; axis < m_ExternalVelocities.size(); ++axis) {
        const std::uint16_t* words = tables.holdingRegisters + FirstVelocityRegister + 2 * axis;
        // Low word first, joined as unsigned so that the shift cannot touch a sign bit: 0xFFF6 and
        // 0xFFFF give 0xFFFFFFF6, which is -10.
        const auto raw = static_cast<std::int32_t>(static_cast<std::uint32_t>(words[0]) |
                                                   (static_cast<std::uint32_t>(words[1]) << 16));
        m_ExternalVelocities[axis].store(raw);
    }
    // A reset that came while this request ran wins over what it read.
    const std::uint32_t resets = m_VelocityResets.load();
    // Must follow the stores above. Checked before them, a reset arriving in between would be
    // overwritten by the old register values.
    if (resets != m_AppliedVelocityResets) {
        std::fill_n(tables.holdingRegisters + FirstVelocityRegister, 6, std::uint16_t{0});
        m_AppliedVelocityResets = resets;
        for (std::atomic<std::int32_t>& velocity : m_ExternalVelocities)
            velocity.store(0);
    }
}

} // namespace Zorvan::Modbus
