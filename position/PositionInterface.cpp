#include "position/PositionInterface.h"

#include "core/Clock.h"
#include "position/PositionMessage.h"

#include "core/Log.h"
#include "core/SocketOptions.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <future>
#include <iostream>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace Zorvan::Network::PositionInterface {

using Logging::LogLevel;

namespace {

constexpr std::string_view FrameStart = "MSGSTART ";
constexpr std::string_view FrameEnd = " MSGEND";

void LogText(LogLevel level, const char* text) { Log::instance()->addInternal(level, "%s", text); }

} // namespace

PositionInterface::PositionInterface(std::unique_ptr<Kinematic::RobotKinematic> kinematic)
    : m_Interpolator(std::move(kinematic))
{
    m_Frame.reserve(FrameStart.size() + MaxPositionBody + FrameEnd.size());
}

PositionInterface::~PositionInterface() { Stop(); }

bool PositionInterface::Start()
{
    std::lock_guard<std::mutex> lock(m_ControlMutex);
    return StartLocked();
}

void PositionInterface::Stop()
{
    std::lock_guard<std::mutex> lock(m_ControlMutex);
    StopLocked();
}

bool PositionInterface::StartLocked()
{
    StopLocked();
    LogText(LogLevel::INFO, "Position Interface: Starting");
    m_Stop = false;
    // The caller learns whether the server listens: a port taken is a start
    // that failed, not one still under way.
    std::promise<bool> opened;
    std::future<bool> listening = opened.get_future();
    m_ListenerThread = std::thread([this, opened = std::move(opened)]() mutable { Listener(opened); });
    m_PublisherThread = std::thread([this] { Publisher(); });
    return listening.get();
}

void PositionInterface::StopLocked()
{
    m_Stop = true;
    LogText(LogLevel::INFO, "Position Interface: Stopping");
    m_Published.Wake();
    if (m_ListenerThread.joinable())
        m_ListenerThread.join();
    if (m_PublisherThread.joinable())
        m_PublisherThread.join();
}

void PositionInterface::SetPort(unsigned port)
{
    std::lock_guard<std::mutex> lock(m_ControlMutex);
    if (port < 1 || port > 65535) {
        Log::instance()->addInternal(LogLevel::ERROR, "Position Interface: Tried to set invalid port %u", port);
        return;
    }
    Log::instance()->addInternal(LogLevel::INFO, "Position Interface: Setting port %u", port);
    if (port == m_Port.load())
        return;
    m_Port = port;
    if (IsRunning())
        StartLocked();
}

void PositionInterface::SetPublishCycleTime(unsigned milliseconds)
{
    Log::instance()->addInternal(LogLevel::INFO, "Position Interface: Changing publish cycle time to %u ms",
                                 milliseconds);
    m_PublishCycleTimeMs = milliseconds;
}

void PositionInterface::SetKinematics(std::unique_ptr<Kinematic::RobotKinematic> kinematic)
{
    // The replaced kinematic dies here, after the interpolator let go of it.
    std::unique_ptr<Kinematic::RobotKinematic> previous = m_Interpolator.SetKinematics(std::move(kinematic));
}

void PositionInterface::SetClock(ClockFunction clock) { m_Interpolator.SetClock(std::move(clock)); }

void PositionInterface::SetCurrentPosition(const DataTypes::RobotState& state)
{
    m_Published.Publish(Position{state.targetJointPos, state.tcp.GetTranslation(), {state.a, state.b, state.c}});
    m_Interpolator.ObserveSetPoint(state.targetJointPos);
}

PositionInterface::JointArray PositionInterface::GetJoints(const DataTypes::RobotState& state)
{
    return m_Interpolator.GetJoints(state);
}

void PositionInterface::SetInUse(bool inUse)
{
    if (m_InUse.exchange(inUse) && !inUse)
        m_OutOfUse.fetch_add(1);
}

// ---- Framing and parsing ------------------------------------------------

void PositionInterface::Consume(std::string_view chunk)
{
    m_Buffer.Append(chunk);
    std::string_view body;
    while (m_Buffer.Next(body))
        Parse(body);
}

void PositionInterface::Parse(std::string_view body)
{
    if (body.starts_with("Pos")) {
        ParsePosition(body);
    } else if (body.starts_with("QUIT")) {
        CloseClientSocket();
        // Whatever the client sent after leaving is not acted on.
        m_Buffer.Clear();
    } else {
        Send("ERROR UNKNOWN");
    }
}

void PositionInterface::ParsePosition(std::string_view body)
{
    try {
        TargetPosition target;
        target.time = m_Interpolator.Now();
        if (!ParseTargetBody(body, target)) {
            Send("ERROR FORMAT");
            return;
        }
        // Read first: a switch-off after it is seen at the next target.
        const std::uint32_t outOfUse = m_OutOfUse.load();
        if (!m_InUse.load()) {
            Send("ERROR INACTIVE");
            return;
        }
        if (outOfUse != m_OutOfUseSeen) {
            // Whatever had the arm meanwhile may have moved it.
            m_OutOfUseSeen = outOfUse;
            m_Interpolator.BeginStream();
        }
        const Interpolator::Verdict verdict = m_Interpolator.Offer(target);
        if (verdict.accepted)
            Send("OK");
        else
            Send("ERROR " + verdict.reason);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Position Interface: Exception while parsing position message: %s", e.what());
        Send("ERROR FORMAT");
    }
}

// ---- Sockets ----------------------------------------------------------------

bool PositionInterface::OpenListenerSocket()
{
    if (m_ListenerSocket.load() >= 0) {
        LogText(LogLevel::ERROR, "Position Interface: Could not connect, socket is not closed!");
        return false;
    }
    const unsigned port = m_Port.load();
    if (port == 0 || port > 65535) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Position Interface: Invalid port number %u, must be within 0 - 65535", port);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Log::instance()->addInternal(LogLevel::ERROR, "Position Interface: Could not create socket: %s",
                                     std::strerror(errno));
        return false;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Log::instance()->addInternal(LogLevel::ERROR, "Position Interface: Failed to bind socket: %s",
                                     std::strerror(errno));
        ::close(fd);
        return false;
    }
    if (::listen(fd, 1) != 0) {
        Log::instance()->addInternal(LogLevel::ERROR, "Position Interface: Failed to set socket to listen mode: %s",
                                     std::strerror(errno));
        ::close(fd);
        return false;
    }
    m_ListenerSocket = fd;
    LogText(LogLevel::DEBUG, "Position Interface: listener socket is open");
    return true;
}

void PositionInterface::CloseListenerSocket()
{
    const int fd = m_ListenerSocket.load();
    if (fd < 0)
        return;
    LogText(LogLevel::DEBUG, "Position Interface: Closing listener socket...");
    m_ListenerSocket = -1;
    if (::close(fd) != 0)
        Log::instance()->addInternal(LogLevel::ERROR, "Position Interface: Could not close listen socket: %s",
                                     std::strerror(errno));
}

void PositionInterface::CloseClientSocket()
{
    const int fd = m_ClientSocket.load();
    if (fd < 0)
        return;
    LogText(LogLevel::INFO, "Position Interface: Closing client socket");
    // Shutting down first ends a send the publisher may be blocked in, so
    // that the send lock comes free; the number stays valid until closed
    // below, under that lock.
    // A client that has already gone leaves nothing to shut down: no fault.
    if (!m_ClientDropped.exchange(true) && ::shutdown(fd, SHUT_RDWR) != 0)
        Log::instance()->addInternal(IsPeerDeparture(errno) ? LogLevel::INFO : LogLevel::ERROR,
                                     "Position Interface: Could not shutdown client socket: %s", std::strerror(errno));
    int closeError = 0;
    {
        std::lock_guard<std::mutex> lock(m_SendMutex);
        m_ClientSocket = -1;
        if (::close(fd) != 0)
            closeError = errno;
    }
    if (closeError != 0)
        Log::instance()->addInternal(LogLevel::ERROR, "Position Interface: Could not close client socket: %s",
                                     std::strerror(closeError));
}

void PositionInterface::AcceptClient(char (&buffer)[ReadChunk])
{
    const int fd = ::accept4(m_ListenerSocket.load(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        Log::instance()->addInternal(LogLevel::ERROR, "Position Interface: Error on accept: %s", std::strerror(errno));
        return;
    }
    ServeLeftClient(buffer);
    if (m_ClientSocket.load() >= 0) {
        ::close(fd);
        LogText(LogLevel::WARN, "Position Interface: Client refused: already connected");
        return;
    }
    // The listener waits in the read itself while a client streams, so the
    // receive time-out is the poll period: the stop flag is still seen in
    // time.
    timeval receiveTimeout{};
    receiveTimeout.tv_usec = ListenerPollMs * 1000;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receiveTimeout, sizeof receiveTimeout) != 0)
        LogText(LogLevel::ERROR, "Position Interface: setsockopt failed (1)");
    timeval timeout{};
    timeout.tv_sec = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
        LogText(LogLevel::ERROR, "Position Interface: setsockopt failed (2)");
    // Replies and publications leave at once, not behind the last frame.
    SetTcpNoDelay(fd, "Position Interface");
    // A new client starts with nothing of the previous one's: no bytes, no
    // targets, no arrival interval across the two.
    m_Buffer.Clear();
    m_Interpolator.BeginStream();
    m_OutOfUseSeen = m_OutOfUse.load();
    {
        std::lock_guard<std::mutex> lock(m_SendMutex);
        m_ClientDropped = false;
        m_ClientSocket = fd;
    }
    LogText(LogLevel::INFO, "Position Interface: Client accepted");
}

void PositionInterface::ServeLeftClient(char (&buffer)[ReadChunk])
{
    for (;;) {
        const int client = m_ClientSocket.load();
        if (client < 0)
            return;
        if (m_ClientDropped.load()) {
            CloseClientSocket();
            return;
        }
        // Its end may have come after this pass polled: served to that end
        // (what it sent before leaving is still answered), then closed. A
        // client that left has sent all it will, so this ends.
        pollfd hung{client, POLLIN | POLLRDHUP, 0};
        if (::poll(&hung, 1, 0) <= 0 || (hung.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0)
            return;
        ServeClient(hung.revents, buffer);
    }
}

void PositionInterface::ServeClient(short events, char (&buffer)[ReadChunk])
{
    if (m_ClientDropped.load()) {
        CloseClientSocket();
        return;
    }
    if (!(events & POLLIN)) {
        LogText(LogLevel::ERROR, "Position Interface: Client poll received an error");
        CloseClientSocket();
        return;
    }
    ReadClient(buffer);
}

bool PositionInterface::ReadClient(char (&buffer)[ReadChunk])
{
    const int fd = m_ClientSocket.load();
    const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
    if (count < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            return false;
        // A client that resets the connection between frames has left; one
        // that does so inside a frame has cut its own target.
        const int error = errno;
        const bool left = IsPeerDeparture(error) && m_Buffer.Size() == 0;
        Log::instance()->addInternal(left ? LogLevel::INFO : LogLevel::ERROR,
                                     "Position Interface: Error during read: %s", std::strerror(error));
        CloseClientSocket();
        return true;
    }
    if (count == 0) {
        // The client has closed its side; polling on would spin.
        LogText(LogLevel::INFO, "Position Interface: Client closed the connection");
        CloseClientSocket();
        return true;
    }
    Consume(std::string_view(buffer, static_cast<std::size_t>(count)));
    return true;
}

bool PositionInterface::Send(std::string_view body)
{
    std::lock_guard<std::mutex> lock(m_SendMutex);
    const int fd = m_ClientSocket.load();
    if (fd < 0 || m_ClientDropped.load())
        return false;
    m_Frame.assign(FrameStart);
    m_Frame.append(body);
    m_Frame.append(FrameEnd);

    std::size_t sent = 0;
    while (sent < m_Frame.size()) {
        const ssize_t count = ::send(fd, m_Frame.data() + sent, m_Frame.size() - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        const int error = count < 0 ? errno : EAGAIN;
        if (error == EINTR)
            continue;
        // The listener is closing the connection: nothing to report.
        if (m_ClientDropped.load())
            return false;
        // A client that has gone (closed or reset) is a departure; whatever
        // of the frame did not leave was for it alone.
        const LogLevel level = IsPeerDeparture(error) ? LogLevel::INFO : LogLevel::ERROR;
        Log::instance()->addInternal(level, "Position Interface: Send failed: %s", std::strerror(error));
        if ((error == EAGAIN || error == EWOULDBLOCK) && sent == 0) {
            // The send time-out ran out before any byte of the frame left:
            // the stream is still whole, the client stays.
            LogText(LogLevel::ERROR, "Position Interface: EAGAIN not implemented");
            return false;
        }
        if (sent > 0)
            Log::instance()->addInternal(level, "Position Interface: Frame cut after %zu of %zu bytes, dropping client",
                                         sent, m_Frame.size());
        // Shut down only; the listener sees the end and closes the number.
        m_ClientDropped = true;
        ::shutdown(fd, SHUT_RDWR);
        return false;
    }
    return true;
}

void PositionInterface::PublishCurrentPosition(const Position& position)
{
    if (!IsAvailable())
        return;
    char body[MaxPositionBody];
    const std::size_t length = FormatPositionBody(body, position.joints, position.tcp, position.abc);
    Send(std::string_view(body, length));
}

// ---- Threads ----------------------------------------------------------------

void PositionInterface::Listener(std::promise<bool>& opened)
{
    if (!OpenListenerSocket()) {
        LogText(LogLevel::ERROR, "Position Interface: Could not open listener socket");
        m_Stop = true;
        m_Published.Wake();
        opened.set_value(false);
        return;
    }
    opened.set_value(true);
    char buffer[ReadChunk] = {};
    auto lastPoll = SteadyClock::now();
    while (!m_Stop.load()) {
        try {
            // A streaming client is read at once, without a poll before
            // every read (a frame is answered one system call sooner); the
            // receive time-out bounds that wait like the poll period, and a
            // poll pass still comes at least once per period for the
            // listening socket and the client's errors.
            if (m_ClientSocket.load() >= 0 && !m_ClientDropped.load() &&
                SteadyClock::now() - lastPoll < std::chrono::milliseconds(ListenerPollMs)) {
                ReadClient(buffer);
                continue;
            }
            lastPoll = SteadyClock::now();
            PollPass(buffer);
        } catch (const std::exception& e) {
            Log::instance()->addInternal(LogLevel::ERROR, "Position Interface: Exception in listener: %s", e.what());
            break;
        }
    }
    CloseClientSocket();
    CloseListenerSocket();
    LogText(LogLevel::INFO, "Position Interface stopped");
}

void PositionInterface::PollPass(char (&buffer)[ReadChunk])
{
    pollfd fds[2] = {};
    fds[0].fd = m_ListenerSocket.load();
    fds[0].events = POLLIN;
    nfds_t count = 1;
    // Only a client connected now is served in this pass.
    const int client = m_ClientSocket.load();
    if (client >= 0) {
        fds[1].fd = client;
        fds[1].events = POLLIN;
        count = 2;
    }
    const int ready = ::poll(fds, count, ListenerPollMs);
    if (ready < 0) {
        if (errno != EINTR)
            std::cerr << "TCP Server: Poll error: " << std::strerror(errno) << '\n';
        return;
    }
    if (ready == 0) {
        if (client >= 0 && m_ClientDropped.load())
            CloseClientSocket();
        return;
    }
    // The client first: when it left just before the next one connected,
    // both show in the same pass, and its end is seen before the newcomer
    // is judged, so the newcomer is not refused for a client already gone.
    if (count == 2 && fds[1].revents != 0)
        ServeClient(fds[1].revents, buffer);
    if (fds[0].revents != 0)
        AcceptClient(buffer);
    if (m_ClientSocket.load() >= 0 && m_ClientDropped.load())
        CloseClientSocket();
}

void PositionInterface::Publisher()
{
    std::uint64_t seen = m_Published.Count();
    while (!m_Stop.load()) {
        m_Published.WaitForCountAfter(seen, std::chrono::milliseconds(PublisherWaitMs),
                                      [this] { return m_Stop.load(); });
        if (m_Stop.load())
            break;
        // The count first: a cycle after it is seen at the next wait, so a
        // client waiting for that cycle's position gets it.
        seen = m_Published.Count();
        Position position;
        m_Published.Read(position);
        PublishCurrentPosition(position);
    }
}

} // namespace Zorvan::Network::PositionInterface
