// The CRI server manager: singleton, hook installation, the listener with
// port autodetection and the stop-when-unused shutdown, the registry of
// connections and the active role. The relays are in
// CRIServerManagerRelays.cpp.

#include "cri/CRIServerManager.h"

#include "config/StateSingleton.h"
#include "config/UserFramesSingleton.h"
#include "core/SocketOptions.h"
#include "cri/CRIRobotLink.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/can/CanInterface.h"
#include "missions/IPOPltf.h"
#include "navigation/NavigationMaster.h"
#include "programs/ProgramMemory.h"
#include "vision/CameraManager.h"
#include "vision/MqttClient.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Zorvan {

using Logging::LogLevel;

namespace {

// Serialises creation and removal of the instance. Plain readers go through the atomic pointer and
// do not take it.
std::mutex g_InstanceMutex;

std::string ErrorText(int error)
{
    // This relies on the GNU form of strerror_r, which returns the text and may leave the buffer
    // unused; the result is therefore built from the return value and not from the buffer.
    char buffer[256];
    return strerror_r(error, buffer, sizeof buffer);
}

void LogManager(LogLevel level, const std::string& text)
{
    // The text is passed as an argument and not as the format, so percent signs in it are printed
    // as they are.
    Log::instance()->addInternal(level, "CRIServerManager: %s", text.c_str());
}

} // namespace

std::atomic<CRIServerManager*> CRIServerManager::instance{nullptr};

// ---- Singleton ---------------------------------------------------------------------------

CRIServerManager* CRIServerManager::Instance()
{
    // The usual call ends here without a lock. Acquire pairs with the release store below, so a
    // thread that sees the pointer also sees the finished object.
    CRIServerManager* current = instance.load(std::memory_order_acquire);
    if (current)
        return current;
    std::lock_guard lock(g_InstanceMutex);
    // Checked again under the mutex: another thread may have created the instance between the
    // first look and the lock.
    current = instance.load(std::memory_order_acquire);
    if (!current) {
        // If the constructor throws, the pointer is still null, and the next call tries again.
        current = new CRIServerManager();
        instance.store(current, std::memory_order_release);
    }
    return current;
}

void CRIServerManager::ResetInstance()
{
    // Held through the whole shutdown, so no second instance can appear meanwhile. Connections can
    // still report their end, as ConnectionClosedCallback reads the atomic pointer without this
    // mutex.
    std::lock_guard lock(g_InstanceMutex);
    CRIServerManager* current = instance.load(std::memory_order_acquire);
    if (!current)
        return;
    // The connections report their end to this instance while it still is
    // the instance; only then does it go.
    if (current->m_Running.load())
        current->Stop();
    // Joined before the connections are stopped, so that the listener cannot accept another client
    // after the registry has been emptied.
    if (current->m_ListenerThread.joinable())
        current->m_ListenerThread.join();
    current->StopAllConnections();
    instance.store(nullptr, std::memory_order_release);
    delete current;
}

CRIServerManager::CRIServerManager()
{
    // Wakes the listener out of poll. Non-blocking, so neither writing a wake-up nor draining it
    // can hold up a thread.
    m_WakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_WakeFd < 0)
        throw std::runtime_error("CRIServerManager: could not create wake-up descriptor: " + ErrorText(errno));
    // The default factory makes ordinary connections; SetConnectionFactory can replace it and,
    // given an empty function, restores this behaviour.
    m_ConnectionFactory = [](unsigned number, std::shared_ptr<CRIRobotLink> robot,
                             std::weak_ptr<ProjectManager> project, std::weak_ptr<Cloud::MqttClient> mqtt, int socket) {
        return std::make_shared<CRIServer>(number, std::move(robot), std::move(project), std::move(mqtt), socket);
    };
}

CRIServerManager::~CRIServerManager()
{
    // After ResetInstance the listener is already joined and the registry empty, so these steps
    // find nothing left to do. They count when an instance is destroyed in another way.
    if (m_Running.load())
        Stop();
    if (m_ListenerThread.joinable()) {
        // A thread cannot join itself, so it is detached if the destructor runs on the listener
        // thread.
        if (m_ListenerThread.get_id() == std::this_thread::get_id())
            m_ListenerThread.detach();
        else
            m_ListenerThread.join();
    }
    StopAllConnections();
    // The hooks bound to this instance go with it.
    Camera::CameraManager::Instance().m_onConfigChanged = nullptr;
    StateSingleton::Instance().m_ServerMessageCallback = nullptr;
    UserFramesSingleton::Instance()->SetFramesChangedCallback(nullptr);
    // The robot is null when Init was not called or was given none.
    if (m_Robot)
        m_Robot->SetKinematicsChangedCallback(nullptr);
    if (const std::shared_ptr<Cloud::MqttClient> client = m_MqttClient.lock())
        client->m_onInfoChanged = nullptr;
    ::close(m_WakeFd);
}

void CRIServerManager::StopAllConnections()
{
    // The list is moved out under the lock and stopped outside it. A connection that ends calls
    // ConnectionClosedCallback, which needs m_ServersMutex and would otherwise block against this
    // method.
    ConnectionList servers;
    {
        std::lock_guard lock(m_ServersMutex);
        servers.swap(m_Servers);
        m_ClosedServers.clear();
    }
    // Each stop waits for its connection's close path; side by side.
    std::vector<std::future<void>> stops;
    // Each stop gets a thread of its own, so the total wait is about that of the slowest
    // connection and not the sum of all.
    for (const std::shared_ptr<CRIServer>& server : servers)
        stops.push_back(std::async(std::launch::async, [server] { server->StopServer(); }));
    // wait, unlike get, does not rethrow, so an exception from one stop does not keep the others
    // from being waited for.
    for (std::future<void>& stop : stops)
        stop.wait();
    // Connections may have queued their raw pointers while they were stopping. They are dropped
    // before the local list releases the objects.
    std::lock_guard lock(m_ServersMutex);
    m_ClosedServers.clear();
}

void CRIServerManager::SetShutdownFunction(ShutdownFunction shutdown)
{
    // The same mutex guards the connection factory. The users copy the function under it and call
    // the copy after releasing it, so a running call does not block a change.
    std::lock_guard lock(m_SeamMutex);
    m_ShutdownFunction = std::move(shutdown);
}

void CRIServerManager::SetConnectionFactory(ConnectionFactory factory)
{
    std::lock_guard lock(m_SeamMutex);
    if (factory)
        m_ConnectionFactory = std::move(factory);
    else
        m_ConnectionFactory = [](unsigned number, std::shared_ptr<CRIRobotLink> robot,
                                 std::weak_ptr<ProjectManager> project, std::weak_ptr<Cloud::MqttClient> mqtt,
                                 int socket) {
            return std::make_shared<CRIServer>(number, std::move(robot), std::move(project), std::move(mqtt), socket);
        };
}

// ---- Start-up --------------------------------------------------------------------------

void CRIServerManager::Init(std::shared_ptr<CRIRobotLink> robot, std::weak_ptr<ProjectManager> projectManager,
                            std::weak_ptr<Cloud::MqttClient> mqttClient, int port, bool autodetectPort)
{
    // Call this before Start: the listener thread passes the robot, the project and the cloud
    // client to each new connection without a lock.
    m_Robot = std::move(robot);
    m_Port.store(port);
    m_AutodetectPort.store(autodetectPort);
    m_ProjectManager = std::move(projectManager);
    m_MqttClient = std::move(mqttClient);

    Camera::CameraManager::Instance().m_onConfigChanged = [this] { CallPublishCameraConfig(); };
    Navigation::NavigationMaster& navigation = Navigation::NavigationMaster::Instance();
    // Stays null without a robot or when the mission interpreter is of another type; the two
    // mission hooks are then left out.
    ProgramsPltf::IPOPltf* mission = nullptr;
    if (m_Robot) {
        m_Robot->GetProgramMemory().SetVariableChangedCallback(&VariableChangedCallback);
        m_Robot->GetIPO().SetEventHook(&IpoResultsCallback);
        m_Robot->GetLogicIPO().SetEventHook(&IpoResultsCallback);
        m_Robot->GetMoveToIPO().SetEventHook(&IpoMoveToResultsCallback);
        mission = dynamic_cast<ProgramsPltf::IPOPltf*>(m_Robot->GetMissionInterpreter());
    }
    navigation.m_SendUpdatedMarkerPosesCallback.store(&SendUpdatedMarkerPosesCallback);
    if (mission) {
        mission->m_SendIntermediateMoveToGoalsCallback.store(&SendIntermediateMoveToGoalsCallback);
        mission->m_CRIServerCallback.store(&IpoPltfResultCallback);
    }
    navigation.m_NotifyFoundPoseInMapCallback.store(&NotifyFoundPoseInMapCallback);
    navigation.m_NotifyCoordinateChangeCallback.store(&NotifyCoordinateChange);
    if (m_Robot) {
        // Only a real CAN bus carries the bridge; the simulated interface
        // has nothing to relay.
        if (const std::shared_ptr<Hardware::HardwareProtocol> protocol = m_Robot->GetHardwareProtocol())
            if (const auto can = std::dynamic_pointer_cast<Hardware::CANInterface>(protocol->GetInterface()))
                can->SetBridgeCallback(&CANReceiveCallback);
        m_Robot->SetKinematicsChangedCallback([this] { OnKinematicsChanged(); });
    }
    StateSingleton::Instance().m_ServerMessageCallback = [this](const std::string& text) { OnServerMessage(text); };
    // A changed frame list goes to the client that commands the robot.
    UserFramesSingleton::Instance()->SetFramesChangedCallback([this] {
        if (const std::shared_ptr<CRIServer> active = GetActiveServer())
            active->SendUserFrames();
    });
    // The client is held weakly, so the hook is installed only if the client still exists at this
    // moment.
    if (const std::shared_ptr<Cloud::MqttClient> client = m_MqttClient.lock())
        client->m_onInfoChanged = [this] { CallPublishCloudInfo(); };
}

void CRIServerManager::Start()
{
    if (m_Running.load()) {
        LogManager(LogLevel::ERROR, "Can not start, already running");
        return;
    }
    LogManager(LogLevel::INFO, "Starting");
    // A listener that has ended (Stop, or its socket failed) is joined
    // before the next one starts.
    if (m_ListenerThread.joinable())
        m_ListenerThread.join();
    // Set before the thread exists, because Listener leaves its loop as soon as it reads false.
    m_Running.store(true);
    m_ListenerThread = std::thread([this] { Listener(); });
}

void CRIServerManager::Stop()
{
    // The exchange lets exactly one of several simultaneous callers through. This only signals:
    // the listener closes its socket and ends by itself, the join is left to Start, ResetInstance
    // or the destructor, and the connections stay open.
    if (!m_Running.exchange(false)) {
        LogManager(LogLevel::ERROR, "Can not stop, not running");
        return;
    }
    LogManager(LogLevel::INFO, "Stopping");
    WakeListener();
}

// ---- Listener socket -------------------------------------------------------------------------

int CRIServerManager::TryListen(int port, std::string& failure) const
{
    // Non-blocking: a client that gives up between poll and accept must not
    // hold the listener in accept.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    // Returns the listening descriptor, or -1 with the reason in failure. The reason is always
    // taken before the socket is closed, since close may overwrite errno.
    if (fd < 0) {
        failure = "failed to open socket: " + ErrorText(errno);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Accepts clients on all local IPv4 interfaces.
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        failure = "failed to bind socket: " + ErrorText(errno);
        ::close(fd);
        return -1;
    }
    const unsigned backlog = std::min(m_ListenBacklog, MaxClientsLimit);
    if (::listen(fd, static_cast<int>(backlog)) != 0) {
        failure = "failed to set socket to listen mode: " + ErrorText(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

int CRIServerManager::StartListenerSocket()
{
    // At least one attempt is made even if the configured number is 0 or less, so the exception at
    // the end carries the reason of a real attempt.
    const int tries = m_AutodetectPort.load() ? std::max(1, m_AutodetectTries) : 1;
    const int first = m_Port.load();
    if (m_AutodetectPort.load())
        Log::instance()->addInternal(LogLevel::INFO,
                                     "CRIServerManager: Autodetecting port, starting at %d, max %d tries", first,
                                     tries);
    std::string failure;
    // Ports are tried upwards from the configured one: from 5000 with three tries these are 5000,
    // 5001 and 5002. If all fail, the reason of the last one is reported.
    for (int i = 0; i < tries; ++i) {
        // While a port is tried m_Port names it, so that after success it
        // names the port in use.
        m_Port.store(first + i);
        const int fd = TryListen(first + i, failure);
        if (fd >= 0) {
            // Port 0 asks the system for a free port: name the one it gave.
            sockaddr_in bound{};
            socklen_t length = sizeof bound;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
                m_Port.store(ntohs(bound.sin_port));
            return fd;
        }
    }
    throw std::runtime_error(failure);
}

int CRIServerManager::StopListenerSocket(int fd) { return ::close(fd); }

// ---- Listener ---------------------------------------------------------------------------------

void CRIServerManager::WakeListener()
{
    // An eventfd takes an 8-byte number and adds it to its counter, so several wake-ups before the
    // next drain merge into one. The result can be ignored: a counter too full to take more is
    // already readable.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_WakeFd, &one, sizeof one);
}

void CRIServerManager::WaitForWake(int listenFd, int timeoutMs, bool& readable)
{
    // The wake-up descriptor ends a wait early when a connection has
    // reported its end (so it is reaped at once) or the listener stops.
    pollfd descriptors[2] = {{m_WakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
    // Without a listening socket only the wake-up descriptor is polled. A client waiting in the
    // backlog then does not end the wait at once, again and again, while the registry is full.
    const nfds_t count = listenFd >= 0 ? 2 : 1;
    readable = false;
    const int ready = ::poll(descriptors, count, timeoutMs);
    if (ready < 0) {
        // An interrupted wait is normal and counts as a pass without a client.
        if (errno != EINTR)
            Log::instance()->addInternal(LogLevel::ERROR, "CRIServerManager: poll error: %s", ErrorText(errno).c_str());
        return;
    }
    if (descriptors[0].revents != 0) {
        // Reading sets the counter back to 0. Left undrained, the descriptor would stay readable
        // and each later poll would return immediately.
        std::uint64_t drained = 0;
        [[maybe_unused]] const ssize_t got = ::read(m_WakeFd, &drained, sizeof drained);
    }
    readable = count == 2 && (descriptors[1].revents & POLLIN) != 0;
}

// Body of the listener thread. Each full pass waits for a client or a wake-up, starts a connection
// if one came, removes ended ones, checks for disuse and sends the pending server messages.
void CRIServerManager::Listener()
{
    // Start of the unused period: first the start of the listener, later the time when the last
    // closed connection was removed.
    SteadyTime reference = Now();
    bool accepted = false;
    unsigned nextNumber = 1;

    int listenFd = -1;
    try {
        listenFd = StartListenerSocket();
    } catch (const std::runtime_error& e) {
        Log::instance()->addInternal(LogLevel::FATAL, "CRIServerManager: Could not create listener socket: %s",
                                     e.what());
        // Without a socket no client can connect, so the failure is also stored as reason and
        // operation mode, where the rest of the program can see it.
        StateSingleton::SetSeriousFailReason("Creating CRI socket failed");
        StateSingleton::Instance().m_OperationMode.store(operationMode::SeriousFail);
        m_Running.store(false);
        if (m_StopWhenUnused.load())
            std::exit(-1);
        return;
    }
    Log::instance()->addInternal(LogLevel::INFO, "CRIServerManager: port %d, max %d clients", m_Port.load(),
                                 static_cast<int>(m_MaxClients));

    while (m_Running.load()) {
        std::size_t registered = 0;
        {
            std::lock_guard lock(m_ServersMutex);
            registered = m_Servers.size();
        }
        bool readable = false;
        // The wait of at most 100 ms also sets the pace for the work at the end of the loop when
        // no client comes.
        if (registered < std::min(m_MaxClients, MaxClientsLimit)) {
            WaitForWake(listenFd, 100, readable);
        } else {
            // Full: further clients wait in the backlog until one is removed.
            WaitForWake(-1, m_FullWaitMs, readable);
        }
        // Checked again because Stop may have ended the wait; a client that arrives at the same
        // moment is then no longer accepted.
        if (readable && m_Running.load()) {
            const int clientFd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            // Also reached when the client gave up after poll had reported it. The loop simply
            // waits again.
            if (clientFd < 0) {
                Log::instance()->addInternal(LogLevel::ERROR, "CRIServerManager: Error on accept: %s",
                                             ErrorText(errno).c_str());
                continue;
            }
            // One second for both directions. The accepted socket is a blocking one, as Linux does
            // not pass on the listener's non-blocking flag, so these limits keep a silent or stuck
            // client from blocking a thread for good.
            timeval timeout{1, 0};
            if (::setsockopt(clientFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0)
                LogManager(LogLevel::ERROR, "Could not set receive timeout");
            if (::setsockopt(clientFd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0)
                LogManager(LogLevel::ERROR, "Could not set send timeout");
            const int priority = 6;
            if (::setsockopt(clientFd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) != 0)
                LogManager(LogLevel::ERROR, "Could not set socket priority");
            // A reply must not wait behind the last status line.
            SetTcpNoDelay(clientFd, "CRIServerManager");
            LogManager(LogLevel::INFO, "Client accepted");
            // Numbers start at 1 and are used up even when the connection fails to start, so none
            // is given twice in one run of the listener.
            StartCRIServer(clientFd, nextNumber++);
            accepted = true;
        }
        ReapClosed(reference);
        CheckUnused(reference, accepted);
        SendServerMessages();
        ++m_ListenerPasses;
    }

    StopListenerSocket(listenFd);
    m_Running.store(false);
    LogManager(LogLevel::INFO, "Stopped");
}

// Empties the whole queue, since a single wake-up may stand for several ended connections.
void CRIServerManager::ReapClosed(SteadyTime& reference)
{
    for (;;) {
        CRIServer* server = nullptr;
        {
            std::lock_guard lock(m_ServersMutex);
            if (m_ClosedServers.empty())
                return;
            server = m_ClosedServers.front();
            m_ClosedServers.pop_front();
        }
        // Stopping joins the connection's threads: outside the registry lock.
        // The time of the removal is taken with the removal, so that whoever
        // sees the registry without the connection sees the new reference.
        RemoveClosed(server, &reference);
    }
}

void CRIServerManager::CheckUnused(SteadyTime reference, bool accepted)
{
    if (!m_StopWhenUnused.load() || m_ShutdownRequested)
        return;
    {
        std::lock_guard lock(m_ServersMutex);
        if (!m_Servers.empty())
            return;
    }
    // Only reached with an empty registry. The two limits differ: one applies until the first
    // client has been accepted, the other from then on.
    const auto unused = Now() - reference;
    // Only for the log text, and cut to whole seconds: 1500 ms reads as 1. The comparison itself
    // uses the full precision.
    const auto seconds = [](std::chrono::milliseconds period) {
        return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(period).count());
    };
    if (!accepted && unused > m_UnusedAfterStartup) {
        Log::instance()->addInternal(LogLevel::INFO, "No CRI connection %d seconds after startup, shutting down",
                                     seconds(m_UnusedAfterStartup));
        RequestShutdown();
    } else if (accepted && unused > m_UnusedAfterLastConnection) {
        Log::instance()->addInternal(LogLevel::INFO,
                                     "No CRI connection %d seconds after last connection, shutting down",
                                     seconds(m_UnusedAfterLastConnection));
        RequestShutdown();
    }
}

void CRIServerManager::RequestShutdown()
{
    // The ordered shutdown ends the process; asked once.
    m_ShutdownRequested = true;
    ShutdownFunction shutdown;
    {
        std::lock_guard lock(m_SeamMutex);
        shutdown = m_ShutdownFunction;
    }
    if (shutdown)
        shutdown(true);
    else
        LogManager(LogLevel::ERROR, "No shutdown function installed, cannot shut down");
}

// ---- Connections ------------------------------------------------------------------------------

void CRIServerManager::StartCRIServer(int fd, unsigned number)
{
    ConnectionFactory factory;
    {
        std::lock_guard lock(m_SeamMutex);
        factory = m_ConnectionFactory;
    }
    std::shared_ptr<CRIServer> server;
    bool registered = false;
    bool started = false;
    try {
        // The role is decided and the connection registered in one step, so
        // that a role request meanwhile cannot leave two active connections.
        std::lock_guard role(m_RoleMutex);
        const bool anyActive = GetActiveServer() != nullptr;
        server = factory(number, m_Robot, m_ProjectManager, m_MqttClient, fd);
        if (!server)
            throw std::runtime_error("no connection made");
        // The first client becomes active, and further ones are passive while an active one
        // exists. The role and the callbacks are set before StartServer, so the connection does
        // not run without them.
        server->SetActive(!anyActive, false);
        server->SetConnectionClosedCallback(&ConnectionClosedCallback);
        server->SetChangeActiveRequestCallback(&ChangeActiveRequestCallback);
        server->SetIgnoreTimeout(m_IgnoreTimeout.load());
        server->SetUploadSizeLimit(m_UploadSizeLimitBytes.load());
        {
            std::lock_guard lock(m_ServersMutex);
            m_Servers.push_back(server);
        }
        // Tells the cleanup below how far the start got: a registered connection must leave the
        // list before it is stopped and released.
        registered = true;
        server->StartServer();
        started = true;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "CRIServerManager: Could not start connection %u: %s", number,
                                     e.what());
    } catch (...) {
        Log::instance()->addInternal(LogLevel::ERROR, "CRIServerManager: Could not start connection %u: %s", number,
                                     "unknown exception");
    }
    if (started) {
        LogManager(LogLevel::INFO, std::string("Client connected as ") + (server->IsActive() ? "active" : "passive"));
        return;
    }
    // It failed: out of the registry, and the socket closed (by the
    // connection when it was made, else here).
    if (registered) {
        std::lock_guard lock(m_ServersMutex);
        for (auto it = m_Servers.begin(); it != m_Servers.end(); ++it)
            if (*it == server) {
                m_Servers.erase(it);
                break;
            }
    }
    // The role mutex is free again by now, as it went out of scope with the try block, so stopping
    // does not hold up role requests.
    if (server) {
        server->StopServer();
        server->CloseSocket();
    } else {
        ::close(fd);
    }
}

void CRIServerManager::OnConnectionClosed(CRIServer* server) { RemoveClosed(server, nullptr); }

void CRIServerManager::RemoveClosed(CRIServer* server, SteadyTime* removedAt)
{
    // Held while it is stopped, so that the pointer stays valid.
    const std::shared_ptr<CRIServer> held = GetValidServer(server);
    if (held)
        held->StopServer();
    LogManager(LogLevel::INFO, "Removing closed CRIServer");
    // Declared after held and therefore released first: if held is the last owner, the connection
    // is destroyed outside the registry lock.
    std::lock_guard lock(m_ServersMutex);
    for (auto it = m_Servers.begin(); it != m_Servers.end(); ++it)
        if (it->get() == server) {
            m_Servers.erase(it);
            break;
        }
    if (removedAt)
        *removedAt = Now();
}

// Called by a connection when it ends. It only queues the pointer and wakes the listener, because
// a connection cannot wait for its own threads to finish.
void CRIServerManager::ConnectionClosedCallback(CRIServer* server)
{
    // Read directly and not through Instance(), which would create a new manager if none exists
    // any more.
    CRIServerManager* manager = instance.load(std::memory_order_acquire);
    if (!manager)
        return;
    {
        std::lock_guard lock(manager->m_ServersMutex);
        manager->m_ClosedServers.push_back(server);
    }
    manager->WakeListener();
}

void CRIServerManager::ChangeActiveRequestCallback(CRIServer* server, bool active)
{
    Instance()->OnChangeActiveRequest(server, active);
}

void CRIServerManager::OnChangeActiveRequest(CRIServer* server, bool active)
{
    // The same mutex as in StartCRIServer, so a role request and the choice of a new client's role
    // cannot overlap.
    std::lock_guard role(m_RoleMutex);
    const std::shared_ptr<CRIServer> requester = GetValidServer(server);
    if (!requester)
        return;
    if (active) {
        LogManager(LogLevel::INFO, "Instance requested active mode");
        // All are set passive before the requester becomes active, so at no moment do two
        // connections hold the role.
        ForEachConnection([](CRIServer& connection) { connection.SetActive(false, false); });
        requester->SetActive(true, false);
    } else {
        LogManager(LogLevel::INFO, "Instance requested passive mode");
        // No other connection is promoted. The role stays free until one requests it or a new
        // client connects.
        requester->SetActive(false, false);
    }
}

CRIServerManager::Snapshot CRIServerManager::TakeSnapshot()
{
    Snapshot snapshot;
    std::lock_guard lock(m_ServersMutex);
    for (const std::shared_ptr<CRIServer>& server : m_Servers) {
        // The snapshot has a fixed capacity; connections beyond it are left out.
        if (snapshot.count == snapshot.items.size())
            break;
        snapshot.items[snapshot.count++] = server;
    }
    return snapshot;
}

CRIServerManager::ConnectionList CRIServerManager::GetInstances()
{
    std::lock_guard lock(m_ServersMutex);
    return m_Servers;
}

std::shared_ptr<CRIServer> CRIServerManager::GetActiveServer()
{
    // The roles are read from a snapshot, so the registry lock is not held while connections are
    // called. The returned pointer keeps the connection alive, but its role may change right
    // after.
    const Snapshot snapshot = TakeSnapshot();
    for (const std::shared_ptr<CRIServer>& server : snapshot)
        if (server->IsActive())
            return server;
    return nullptr;
}

// Turns a raw pointer into an owning one if the connection is still registered. Only addresses are
// compared, so a pointer to a connection that has ended may be passed in and gives null.
std::shared_ptr<CRIServer> CRIServerManager::GetValidServer(const CRIServer* server)
{
    std::lock_guard lock(m_ServersMutex);
    for (const std::shared_ptr<CRIServer>& registered : m_Servers)
        if (registered.get() == server)
            return registered;
    return nullptr;
}

} // namespace Zorvan
