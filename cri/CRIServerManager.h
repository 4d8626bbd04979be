#pragma once
// The owner of the CRI server: it listens on the CRI port, accepts up to
// five clients and makes a connection (CRIServer) for each, keeps the
// registry of connections in the order of acceptance, decides which one
// holds the active role (the one client allowed to command the robot),
// reaps connections that have ended, shuts the process down when
// StopWhenUnused is set and no client comes for too long, and is the hub
// through which the rest of the system reaches the clients: Init installs
// its callbacks in the other subsystems' hook holders, and every event
// that arrives there is relayed to every connection.
//
// Exposure: the listener binds every interface (INADDR_ANY). CRI is the
// operators' protocol, reached from their PCs, without a login; any client
// may take the active role. Keep the port inside the machine network.
//
// Threads.
// [setup]     Instance, Init, Start, the settings and the test seams
//             (clock, shutdown function, connection factory).
// [listener]  Listener and what it calls: accept, StartCRIServer, the
//             reaping, the auto-shutdown, SendServerMessages.
// [main loop] the per-pass relays (CallSetCurrentPos, CallPublishData,
//             CallSendServerMessage, CallPublishLogMessage,
//             CallResetJogValues) and GetActiveServer.
// [any]       the static callbacks and event relays, on the thread that
//             raised the event (the control cycle among them), and
//             OnServerMessage / SendErrorMessage.
//
// Locks. m_ServersMutex guards the registry and the closed list; it is held
// only to copy, add or remove entries, never while a connection is called,
// started or joined, so a relay never waits for a client or a thread.
// m_RoleMutex serialises the role decisions (a new connection's role, a
// role request). m_ServerMessagesMutex guards the manager's message queue
// for one append or one move; the listener only tries it. A relay works on
// a fixed-size copy of the registry (no allocation) and each connection
// call only formats a line and appends it to that connection's queue.

#include "core/Clock.h"
#include "core/Log.h"
#include "core/Pose.h"
#include "core/RobotState.h"
#include "cri/CRIServer.h"
#include "programs/IPO.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zorvan {

class CRIRobotLink;
class ProjectManager;
namespace Cloud {
class MqttClient;
}
namespace Hardware {
class CanMessage;
}
namespace Programs {
class MemoryPosition;
}

class CRIServerManager {
public:
    // Connections registered at once, and the listen backlog, at most.
    static constexpr unsigned MaxClientsLimit = 5;
    // Server messages kept for the listener's next pass (the newest).
    static constexpr std::size_t ServerMessageCap = 100;

    using ConnectionList = std::deque<std::shared_ptr<CRIServer>>;
    // Makes the connection for an accepted socket; the default builds a
    // CRIServer. Tests replace it (a factory that throws).
    using ConnectionFactory =
        std::function<std::shared_ptr<CRIServer>(unsigned number, std::shared_ptr<CRIRobotLink> robot,
                                                 std::weak_ptr<ProjectManager> project,
                                                 std::weak_ptr<Cloud::MqttClient> mqtt, int socket)>;
    // The ordered shutdown (writeConfiguration); bound by the process.
    using ShutdownFunction = std::function<void(bool writeConfiguration)>;

    // The singleton, created on first use (thread-safe).
    static CRIServerManager* Instance();
    // Tests: stops the listener and every connection, clears the hooks this
    // instance installed in process-wide holders and destroys it; the next
    // Instance() builds a fresh one.
    static void ResetInstance();

    CRIServerManager(const CRIServerManager&) = delete;
    CRIServerManager& operator=(const CRIServerManager&) = delete;

    // ---- Start-up [setup] ------------------------------------------------------------

    // Keeps the arguments and installs the hooks in the other subsystems.
    void Init(std::shared_ptr<CRIRobotLink> robot, std::weak_ptr<ProjectManager> projectManager,
              std::weak_ptr<Cloud::MqttClient> mqttClient, int port, bool autodetectPort);
    // Starts the listener thread ("CRIServerManager: Starting").
    void Start();
    // The listener ends after its current pass; connections are untouched.
    void Stop();
    bool IsRunning() const { return m_Running.load(); }
    // [any] Passes of the listener loop so far: each accepts, reaps closed
    // connections and checks the stop-when-unused periods once, so two more
    // passes mean all of that was done after the caller's change.
    std::uint64_t GetListenerPasses() const { return m_ListenerPasses.load(); }

    void SetClock(ClockFunction clock) { m_Clock = std::move(clock); }
    void SetShutdownFunction(ShutdownFunction shutdown);
    void SetConnectionFactory(ConnectionFactory factory);

    // ---- Listener [listener] -----------------------------------------------------------

    // Opens, binds (every interface) and listens; with autodetection tries
    // the next ports. Returns the descriptor; std::runtime_error with the
    // last try's failure text.
    int StartListenerSocket();
    int StopListenerSocket(int fd);
    // Creates, registers and starts the connection for an accepted socket;
    // a failure is logged and the socket closed.
    void StartCRIServer(int fd, unsigned number);
    // Stops the connection and removes it from the registry.
    void OnConnectionClosed(CRIServer* server);

    // ---- Registry and roles [any] ---------------------------------------------------------

    static void ConnectionClosedCallback(CRIServer* server);
    static void ChangeActiveRequestCallback(CRIServer* server, bool active);
    void OnChangeActiveRequest(CRIServer* server, bool active);
    // A copy of the registry, in the order of acceptance.
    ConnectionList GetInstances();
    // The first active connection, or empty.
    std::shared_ptr<CRIServer> GetActiveServer();
    // The registered connection at that address, or empty once removed.
    std::shared_ptr<CRIServer> GetValidServer(const CRIServer* server);

    // ---- Static callbacks: installed as hooks, relay on the caller's thread ----------------

    static void IpoResultsCallback(CRIEventType event, int command, int program, const std::string& name,
                                   const std::string& text);
    static void IpoMoveToResultsCallback(CRIEventType event, int command, int program, const std::string& name,
                                         const std::string& text);
    static void IpoPltfResultCallback(CRIEventType event, int command, int program, const std::string& name,
                                      const std::string& text);
    static void VariableChangedCallback(std::shared_ptr<const Programs::MemoryPosition> variable);
    static void SendUpdatedMarkerPosesCallback(std::vector<DataTypes::Pose>& poses);
    static void NotifyFoundPoseInMapCallback(bool found);
    static void NotifyCoordinateChange(DataTypes::Pose pose);
    static void SendIntermediateMoveToGoalsCallback(std::deque<DataTypes::Pose> goals, int active);
    static bool CANReceiveCallback(const Hardware::CanMessage& message);

    // ---- Event relays [any] ----------------------------------------------------------------

    void OnIpoResultsReceived(CRIEventType event, int command, int program, const std::string& name,
                              const std::string& text);
    void OnIpoMoveToResultsReceived(CRIEventType event, int command, int program, const std::string& name,
                                    const std::string& text);
    void OnIpoPltfResultsReceived(CRIEventType event, int command, int program, const std::string& name,
                                  const std::string& text);
    void OnVariableChanged(const std::shared_ptr<const Programs::MemoryPosition>& variable);
    void OnSendUpdatedMarkerPoses(std::vector<DataTypes::Pose>& poses);
    void OnNotifyFoundPoseInMap(bool found);
    void OnNotifyCoordinateChange(DataTypes::Pose pose);
    void OnSendIntermediateGoals(const std::deque<DataTypes::Pose>& goals, int active);
    // Offers the frame in registry order; true once a connection took it.
    bool OnCANMessageReceived(const Hardware::CanMessage& message);
    void CallPublishCameraConfig();
    void OnKinematicsChanged();
    void CallPublishCloudInfo();
    void CallRegisterApp(const std::string& app);
    void CallUnregisterApp(const std::string& app);
    // type: 0 info, 1 warning, 2 error.
    void CallRequestShowDialog(const std::string& message, const std::string& title, int type, const std::string& app);

    // ---- Server messages -------------------------------------------------------------------

    // [any] Queues a text for every client (the newest ServerMessageCap).
    void OnServerMessage(const std::string& text);
    // [any] The same with "ErrorMsg " in front.
    void SendErrorMessage(const std::string& text);
    // [listener] Hands the queued texts to every connection; texts that
    // find no connection are dropped.
    void SendServerMessages();
    // [any] Texts not yet handed to the connections.
    std::size_t GetQueuedServerMessageCount() const { return m_ServerMessageCount.load(); }

    // ---- Per-pass relays [main loop] -----------------------------------------------------------

    void CallResetJogValues();
    void CallSetCurrentPos(const DataTypes::RobotState& state);
    // Reads the published global signals and the project-file notice once,
    // then lets every connection publish.
    void CallPublishData();
    void CallSendServerMessage();
    // Takes every queued log entry out of the logger's CRI writer (also
    // without a client) and hands the batch to every connection.
    void CallPublishLogMessage();

    // ---- Settings [setup; the listener reads them] -----------------------------------------------

    std::atomic<bool> m_StopWhenUnused{false};
    // The port; with autodetection the listener leaves the port in use here.
    std::atomic<int> m_Port{3920};
    std::atomic<bool> m_AutodetectPort{false};
    int m_AutodetectTries = 20;
    unsigned m_MaxClients = MaxClientsLimit;
    unsigned m_ListenBacklog = MaxClientsLimit;
    std::atomic<bool> m_IgnoreTimeout{false};
    // The listener's longest wait while full, in ms (set before Start; -1:
    // until woken, for tests showing that a leaving client wakes it).
    int m_FullWaitMs = 500;
    // The size a client's upload may reach; handed to each new connection.
    std::atomic<std::uint64_t> m_UploadSizeLimitBytes{CRIServer::DefaultUploadSizeLimitBytes};
    // Stop-when-unused periods: without a client since the start, and since
    // the last connection was removed.
    std::chrono::milliseconds m_UnusedAfterStartup{60000};
    std::chrono::milliseconds m_UnusedAfterLastConnection{30000};

private:
    CRIServerManager();
    ~CRIServerManager();

    // A copy of the registry without allocation.
    struct Snapshot {
        std::array<std::shared_ptr<CRIServer>, MaxClientsLimit> items;
        std::size_t count = 0;
        auto begin() const { return items.begin(); }
        auto end() const { return items.begin() + static_cast<std::ptrdiff_t>(count); }
    };
    Snapshot TakeSnapshot();
    template <typename F>
    void ForEachConnection(F&& f)
    {
        const Snapshot snapshot = TakeSnapshot();
        for (const std::shared_ptr<CRIServer>& server : snapshot)
            f(*server);
    }

    void Listener();
    // One try on one port; -1 with the failure text.
    int TryListen(int port, std::string& failure) const;
    void AcceptClient(int listenFd, unsigned& nextNumber, bool& accepted);
    void ReapClosed(SteadyTime& reference);
    // OnConnectionClosed; with removedAt, the time of the removal is stored
    // there under the registry lock.
    void RemoveClosed(CRIServer* server, SteadyTime* removedAt);
    void CheckUnused(SteadyTime reference, bool accepted);
    void RequestShutdown();
    void WakeListener();
    void WaitForWake(int listenFd, int timeoutMs, bool& readable);
    // Stops every registered connection and clears the registry (tests).
    void StopAllConnections();
    SteadyTime Now() const { return ClockNow(m_Clock); }

    static std::atomic<CRIServerManager*> instance;

    std::shared_ptr<CRIRobotLink> m_Robot;
    std::weak_ptr<ProjectManager> m_ProjectManager;
    std::weak_ptr<Cloud::MqttClient> m_MqttClient;

    ConnectionList m_Servers; // m_ServersMutex
    std::deque<CRIServer*> m_ClosedServers; // m_ServersMutex
    std::recursive_mutex m_ServersMutex;
    std::mutex m_RoleMutex;

    std::atomic<bool> m_Running{false};
    std::atomic<std::uint64_t> m_ListenerPasses{0};
    std::thread m_ListenerThread;
    int m_WakeFd = -1; // eventfd: a connection closed, or Stop

    std::deque<std::string> m_ServerMessages; // m_ServerMessagesMutex
    std::mutex m_ServerMessagesMutex;
    std::atomic<std::size_t> m_ServerMessageCount{0};

    ClockFunction m_Clock;
    std::mutex m_SeamMutex;
    ShutdownFunction m_ShutdownFunction; // m_SeamMutex
    ConnectionFactory m_ConnectionFactory; // m_SeamMutex
    bool m_ShutdownRequested = false; // listener only

    // Main loop only: the pass's copy of the published state and the log
    // batch, reused from pass to pass.
    DataTypes::RobotState m_PassState;
    std::vector<std::string> m_LogTexts;
    std::vector<SteadyTime> m_LogStamps;
    std::vector<Logging::LogLevel> m_LogLevels;
};

} // namespace Zorvan
