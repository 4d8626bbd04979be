#include "cri/CRIServer.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "core/SocketOptions.h"
#include "cri/CRIFileTransfer.h"
#include "cri/CRIFrame.h"
#include "cri/CRIRobotLink.h"
#include "kinematics/RobotKinematic.h"
#include "project/ProjectManager.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Zorvan {

using Logging::LogLevel;

namespace {

void LogWithPrefix(unsigned number, LogLevel level, const char* format, va_list args)
{
    Log* log = Log::instance();
    va_list copy;
    va_copy(copy, args);
    char small[512];
    const int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0) {
        log->addInternal(LogLevel::ERROR, std::string("Failed to write log entry: ") + format);
        return;
    }
    if (static_cast<std::size_t>(length) < sizeof small) {
        log->addInternal(level, "CRI-Server %u: %s", number, small);
        return;
    }
    try {
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<std::size_t>(length));
        log->addInternal(level, "CRI-Server %u: %s", number, text.c_str());
    } catch (const std::exception&) {
        log->addInternal(LogLevel::ERROR, std::string("Exception while writing log entry: ") + format);
    }
}

// A read that ended the stream or failed, named by where the frame stood.
std::runtime_error ReadFailure(CRIFrameReader::State state, const std::string& text)
{
    return std::runtime_error((state == CRIFrameReader::State::Searching ? "40 (read failed at head of message), "
                                                                         : "41 (read failed at body of message), ") +
                              text);
}

// A client that left between two frames (it closed or reset the
// connection): a normal departure. One that leaves inside a frame has cut
// its own request, which stays a read error.
struct ClientLeft : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void ThrowReadFailure(CRIFrameReader::State state, const std::string& text, bool departure)
{
    if (departure && state == CRIFrameReader::State::Searching)
        throw ClientLeft(ReadFailure(state, text).what());
    throw ReadFailure(state, text);
}

} // namespace

std::string CRIServer::ErrorText(int error)
{
    char buffer[256];
    // GNU strerror_r: returns the text, which may or may not be buffer.
    return strerror_r(error, buffer, sizeof buffer);
}

std::string CRIServer::OverflowText() { return "send queue above " + std::to_string(SendQueueCapBytes) + " bytes"; }

// ---- Construction and life -----------------------------------------------------

CRIServer::CRIServer(unsigned connectionNumber, std::shared_ptr<CRIRobotLink> robot,
                     std::weak_ptr<ProjectManager> project, std::weak_ptr<Cloud::MqttClient> mqtt, int socket)
    : m_ConnectionNumber(connectionNumber), m_Socket(socket), m_Robot(std::move(robot)),
      m_ProjectManager(std::move(project)), m_MqttClient(std::move(mqtt)), m_StartTime(SteadyClock::now()),
      m_Rows(CRIRowTable::Default()), m_Upload(std::make_unique<CRIUpload>()),
      m_Downloads(std::make_unique<CRIDownloads>(*this))
{
    m_WakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_WakeFd < 0)
        throw std::runtime_error("CRI-Server: could not create wake-up descriptor: " + ErrorText(errno));
    UpdateKinematics();
}

CRIServer::~CRIServer()
{
    m_LateReplies->Detach();
    // Referencing-offset workers still use the connection.
    m_OffsetWorkers.Join();
    m_Stop.store(true);
    WakeReader();
    WakeWriter();
    JoinThreads();
    if (m_Socket.load() >= 0)
        CloseSocket();
    ::close(m_WakeFd);
}

void CRIServer::StartServer()
{
    if (m_ReadThread.joinable() || m_WriteThread.joinable())
        return;
    LogCRIInfo("Starting");
    m_Stop.store(false);
    m_Running.store(true);
    m_ReadThread = std::thread([this] { ReadLoop(); });
    m_WriteThread = std::thread([this] { WriteLoop(); });
}

void CRIServer::StopServer()
{
    m_Stop.store(true);
    WakeReader();
    WakeWriter();
    JoinThreads();
    // After the reader, which starts them: none comes after these.
    m_OffsetWorkers.Join();
    unsigned suppressed = 0;
    {
        std::lock_guard lock(m_ClientWarningsMutex);
        suppressed = m_ClientWarnings.TakeSuppressed();
    }
    ReportSuppressedWarnings(suppressed);
}

void CRIServer::JoinThreads()
{
    // The reader cannot wait for itself (StopServer or the last reference
    // dropped in the closed hook); the hook is its last action.
    const bool onReader = std::this_thread::get_id() == m_ReaderId.load();
    if (m_ReadThread.joinable()) {
        if (onReader)
            m_ReadThread.detach();
        else
            m_ReadThread.join();
    }
    if (m_WriteThread.joinable())
        m_WriteThread.join();
    // A transfer ends within one chunk once the connection stops.
    m_Downloads->StopAndJoin();
}

void CRIServer::CloseSocket()
{
    std::lock_guard lock(m_SocketMutex);
    const int socket = m_Socket.exchange(-1);
    if (socket >= 0 && ::close(socket) != 0)
        LogCRIError("Error while closing socket: %s", ErrorText(errno).c_str());
}

void CRIServer::SetChangeActiveRequestCallback(ActiveRequestCallback callback)
{
    std::lock_guard lock(m_ActiveRequestMutex);
    m_ChangeActiveRequestCallback = std::move(callback);
}

void CRIServer::WakeReader()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_WakeFd, &one, sizeof one);
}

void CRIServer::DrainWake()
{
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(m_WakeFd, &count, sizeof count);
}

void CRIServer::WakeWriter()
{
    {
        std::lock_guard lock(m_SendQueueMutex);
    }
    m_WriterWake.notify_all();
}

// ---- Reader ---------------------------------------------------------------------

void CRIServer::ReadLoop()
{
    m_ReaderId.store(std::this_thread::get_id());
    try {
        ReadFrames();
    } catch (const ClientLeft& e) {
        m_Running.store(false);
        LogCRIInfo("Read error %s", e.what());
        m_Watchdog.store(-1, std::memory_order_relaxed);
    } catch (const std::exception& e) {
        m_Running.store(false);
        LogCRIError("Read error %s", e.what());
        m_Watchdog.store(-1, std::memory_order_relaxed);
    }
    FinishConnection();
}

void CRIServer::ReadFrames()
{
    CRIFrameReader reader;
    char chunk[4096];
    auto onFrame = [this](char* frame, std::size_t length) {
        // Frames behind a QUIT or after a failure in the same read are not
        // served any more.
        if (m_Running.load() && !m_Stop.load())
            ParseMessage(frame, static_cast<int>(length));
    };
    auto onOverflow = [this] { LogCRIWarn("Read buffer filled without CRIEND token, skipping message"); };

    while (m_Running.load() && !m_Stop.load()) {
        const int socket = m_Socket.load();
        if (socket < 0)
            break;
        pollfd descriptors[2] = {{socket, POLLIN, 0}, {m_WakeFd, POLLIN, 0}};
        // Every end of the connection writes the wake-up descriptor, so the
        // reader sleeps until data or an end comes; the time-out only bounds
        // a missed wake-up.
        const int ready = ::poll(descriptors, 2, 1000);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            throw ReadFailure(reader.GetState(), ErrorText(errno));
        }
        if (descriptors[1].revents != 0)
            DrainWake();
        if (descriptors[0].revents == 0 || !m_Running.load() || m_Stop.load())
            continue;
        const ssize_t received = ::recv(socket, chunk, sizeof chunk, MSG_DONTWAIT);
        if (received > 0) {
            struct ServingRead {
                CRIServer& server;
                explicit ServingRead(CRIServer& s) : server(s) { server.m_ServingRead = true; }
                ~ServingRead()
                {
                    server.m_ServingRead = false;
                    if (std::exchange(server.m_WriterWakeDue, false))
                        server.SendQueuedOnReader();
                }
            } serving(*this);
            reader.Consume(chunk, static_cast<std::size_t>(received), onFrame, onOverflow);
            continue;
        }
        if (received == 0)
            ThrowReadFailure(reader.GetState(), "end of stream", true);
        // A receive time-out or an interrupted call is no data yet, inside
        // a frame and between frames alike.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            continue;
        const int error = errno;
        ThrowReadFailure(reader.GetState(), ErrorText(error), IsPeerDeparture(error));
    }
}

void CRIServer::FinishConnection()
{
    m_Running.store(false);
    // An unfinished upload leaves the earlier file as it was.
    AbortUpload();
    ResetJogValues();
    if (m_Quit.load())
        EndAfterQuit();
    std::this_thread::sleep_for(CloseDelay);
    CloseSocket();
    WakeWriter();

    if (!m_Passive.load()) {
        auto& mode = StateSingleton::Instance().m_OperationMode;
        if (mode.load(std::memory_order_acquire) == operationMode::CANBridge) {
            LogCRIWarn("CANBridge was still active, switching off");
            mode.store(operationMode::Normal, std::memory_order_release);
        }
        SetActive(false, true);
    }
    LogCRIInfo("Connection closed");
    m_Closed.store(true);
    // A copy: the hook may release the last reference to this connection.
    const ClosedCallback hook = m_ConnectionClosedCallback;
    if (hook)
        hook(this);
}

void CRIServer::EndAfterQuit()
{
    // Closing a socket with unread input resets the connection, and a reset
    // drops the replies the client has not received yet. So what the client
    // still sends is read and dropped: while the writer sends what was
    // queued before the QUIT, then, once the end of the stream follows the
    // last reply, until the client closes. Bounded by QuitDiscardCapBytes,
    // by SendStallTimeout without progress (the writer's own bound while it
    // sends, then the client's acknowledgements), and by QuitLingerTimeout
    // once the client has everything. StopServer ends the wait at once.
    const int socket = m_Socket.load();
    bool inputEnded = false; // the client closed (or the connection failed)
    bool streamEnded = false;
    std::size_t discarded = 0;
    int unacknowledged = std::numeric_limits<int>::max();
    SteadyTime lastProgress = Now();
    char discard[16384];
    while (!m_Stop.load()) {
        if (!streamEnded && m_WriterDone.load()) {
            // A failed writer has given its reason; a client that closed
            // gets the rest and the end of the stream from the close.
            if (!m_QuitRepliesSent.load() || inputEnded || ::shutdown(socket, SHUT_WR) != 0)
                return;
            streamEnded = true;
        }
        if (streamEnded) {
            // Bytes the client has not acknowledged, the end of the stream
            // counted as one.
            int bytes = 0;
            if (::ioctl(socket, SIOCOUTQ, &bytes) != 0)
                return;
            const SteadyTime now = Now();
            if (bytes < unacknowledged) {
                unacknowledged = bytes;
                lastProgress = now;
            }
            if (bytes > 0 && now - lastProgress >= SendStallTimeout) {
                FailWrite("no progress for 5 s");
                return;
            }
            if (bytes == 0 && now - lastProgress >= QuitLingerTimeout) {
                LogCRIInfo("Client did not close after QUIT, closing connection");
                return;
            }
        }
        pollfd descriptors[2] = {{inputEnded ? -1 : socket, POLLIN, 0}, {m_WakeFd, POLLIN, 0}};
        // The writer writes the wake-up descriptor as it ends; the
        // acknowledgements are looked at every 20 ms.
        if (::poll(descriptors, 2, streamEnded ? 20 : 1000) <= 0)
            continue;
        if (descriptors[1].revents != 0)
            DrainWake();
        if (descriptors[0].revents == 0)
            continue;
        const ssize_t received = ::recv(socket, discard, sizeof discard, MSG_DONTWAIT);
        if (received > 0) {
            discarded += static_cast<std::size_t>(received);
            if (discarded > QuitDiscardCapBytes) {
                LogCRIWarn("Client sent more than %zu bytes after QUIT, closing connection", QuitDiscardCapBytes);
                return;
            }
        } else if (received == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            if (streamEnded)
                return;
            inputEnded = true;
        }
    }
}

void CRIServer::SaveProjectConfig()
{
    if (const std::shared_ptr<ProjectManager> project = m_ProjectManager.lock())
        project->QueueUpdateProjectFile();
}

void CRIServer::SendCmdAck(int id) { SendToClient("CMDACK " + std::to_string(id)); }

void CRIServer::SendCmdError(int id, const std::string& reason)
{
    SendToClient("CMDERROR " + std::to_string(id) + " " + reason);
}

void CRILateReplies::SendCmdAck(int id)
{
    std::lock_guard lock(m_Mutex);
    if (m_Connection != nullptr)
        m_Connection->SendCmdAck(id);
}

void CRILateReplies::SendCmdError(int id, const std::string& reason)
{
    std::lock_guard lock(m_Mutex);
    if (m_Connection != nullptr)
        m_Connection->SendCmdError(id, reason);
}

void CRILateReplies::Detach()
{
    std::lock_guard lock(m_Mutex);
    m_Connection = nullptr;
}

// ---- Watchdog, jog values, command ----------------------------------------------------

void CRIServer::CheckWatchdog()
{
    int count = m_Watchdog.load(std::memory_order_relaxed);
    if (count > 0) {
        m_Watchdog.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    // -1: the connection has ended already (and said why). A client that
    // quit need not prove it lives while it takes the last replies.
    if (count < 0 || m_IgnoreTimeout.load() || m_Quit.load())
        return;
    // An ALIVEJOG that reloaded the count meanwhile wins.
    if (!m_Watchdog.compare_exchange_strong(count, -1, std::memory_order_relaxed))
        return;
    m_Running.store(false);
    LogCRIInfo("Client does not send anymore (watchdog), closing connection");
    WakeReader();
}

void CRIServer::ResetWatchdog()
{
    // A connection that has ended (-1) stays ended; a full count (a client
    // sending faster than the writer counts down) needs no locked write.
    int count = m_Watchdog.load(std::memory_order_relaxed);
    while (count >= 0 && count != WatchdogReload &&
           !m_Watchdog.compare_exchange_weak(count, WatchdogReload, std::memory_order_relaxed)) {
    }
}

void CRIServer::GetJogValues(std::array<float, 9>& out)
{
    if (m_Watchdog.load(std::memory_order_relaxed) <= 0)
        ResetJogValues();
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = m_JogValues[i].load(std::memory_order_relaxed);
}

void CRIServer::ResetJogValues()
{
    for (auto& value : m_JogValues)
        value.store(0.0f, std::memory_order_relaxed);
}

void CRIServer::SetJogValue(std::size_t axis, float value)
{
    if (axis < m_JogValues.size())
        m_JogValues[axis].store(value, std::memory_order_relaxed);
}

void CRIServer::SetCommand(int code, int parameter, float value)
{
    m_CommandParam.store(parameter, std::memory_order_relaxed);
    m_CommandValue.store(value, std::memory_order_relaxed);
    m_Command.store(code, std::memory_order_release);
}

bool CRIServer::TakeCommand(int& code, int& parameter, float& value)
{
    const int taken = m_Command.exchange(0, std::memory_order_acquire);
    if (taken == 0)
        return false;
    code = taken;
    parameter = m_CommandParam.load(std::memory_order_relaxed);
    value = m_CommandValue.load(std::memory_order_relaxed);
    return true;
}

// ---- Role ------------------------------------------------------------------------------

void CRIServer::SetActive(bool active, bool force)
{
    std::lock_guard lock(m_RoleMutex);
    if (active == IsActive())
        return;
    auto& mode = StateSingleton::Instance().m_OperationMode;
    const bool bridge = mode.load(std::memory_order_acquire) == operationMode::CANBridge;
    if (active) {
        if (!bridge) {
            LogCRIInfo("Setting connection active");
            m_Passive.store(false);
        } else {
            LogCRIError("Could not set connection active, CAN bridge is enabled by other client");
        }
    } else if (!bridge) {
        LogCRIInfo("Setting connection passive");
        m_Passive.store(true);
    } else if (force) {
        LogCRIWarn("Forcing passive connection, disabling CAN bridge");
        m_Passive.store(true);
        mode.store(operationMode::Normal, std::memory_order_release);
    } else {
        LogCRIError("Could not set connection passive, CAN bridge is enabled by this client");
    }
    PublishActiveState();
}

void CRIServer::RequestActivate(bool active)
{
    ActiveRequestCallback hook;
    {
        std::lock_guard lock(m_ActiveRequestMutex);
        hook = m_ChangeActiveRequestCallback;
    }
    if (hook)
        hook(this, active);
}

void CRIServer::PublishActiveState() { SendToClient(IsActive() ? "CMD Active true" : "CMD Active false"); }

// ---- Kinematic copy ------------------------------------------------------------------------

void CRIServer::UpdateKinematics()
{
    std::unique_ptr<Kinematic::RobotKinematic> copy = m_Robot ? m_Robot->CloneKinematic() : nullptr;
    const bool available = copy != nullptr;
    if (copy)
        copy->skipLimitChecks = true;
    {
        std::lock_guard lock(m_KinematicMutex);
        m_Kinematic.swap(copy);
    }
    // The old copy goes here, outside the lock.
    copy.reset();
    if (!available)
        LogCRIError("Kinematic of robot master is not initialized, simulation will not be available!");
}

void CRIServer::OnKinematicsChanged() { UpdateKinematics(); }

// ---- Logging --------------------------------------------------------------------------------

void CRIServer::LogCRIError(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    LogWithPrefix(m_ConnectionNumber, LogLevel::ERROR, format, args);
    va_end(args);
}

bool CRIServer::AllowClientWarning() const
{
    unsigned suppressed = 0;
    bool allowed = false;
    {
        std::lock_guard lock(m_ClientWarningsMutex);
        allowed = m_ClientWarnings.Allow(Now(), suppressed);
    }
    ReportSuppressedWarnings(suppressed);
    return allowed;
}

void CRIServer::ReportSuppressedWarnings(unsigned count) const
{
    if (count > 0)
        Log::instance()->addInternal(LogLevel::WARN, "CRI-Server %u: %u more warnings of this client suppressed",
                                     m_ConnectionNumber, count);
}

void CRIServer::LogCRIWarn(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    LogWithPrefix(m_ConnectionNumber, LogLevel::WARN, format, args);
    va_end(args);
}

void CRIServer::LogClientWarn(const char* format, ...) const
{
    if (!AllowClientWarning())
        return;
    va_list args;
    va_start(args, format);
    LogWithPrefix(m_ConnectionNumber, LogLevel::WARN, format, args);
    va_end(args);
}

void CRIServer::LogCRIInfo(const char* format, ...) const
{
    va_list args;
    va_start(args, format);
    LogWithPrefix(m_ConnectionNumber, LogLevel::INFO, format, args);
    va_end(args);
}

} // namespace Zorvan
