#pragma once
// One CRI client connection. The server manager creates it for an accepted
// socket, installs its hooks and starts it; a reader thread then finds the
// frames in the byte stream and dispatches them (ParseMessage), a writer
// thread sends the queued messages, ticks the watchdog and ends a silent
// client. The connection keeps the nine jog values of the last ALIVEJOG,
// its role (active: the one connection that commands the robot; every
// connection starts passive), one pending operator command for the main
// loop and its own copy of the robot kinematic.
//
// Ending: a read error, a write error, the watchdog and QUIT end the
// connection; then the reader zeroes the jog values, closes the socket,
// leaves the CAN bridge and the active role, logs "Connection closed" and
// calls the closed hook once. Refusals of single requests never end it. A
// client that leaves between frames (closes or resets the connection, or
// is found gone by a send) is logged as INFO; one that leaves inside a
// frame has cut its request, a read error.
// After a QUIT the socket closes only once what was queued before it has
// been sent (or a send made no progress for SendStallTimeout); frames
// behind the QUIT are not served. Then the client gets the end of the
// stream and the connection waits for it to close. Meanwhile what it still
// sends is read and dropped, so that the close does not reset the
// connection while replies are on their way; bounded like a send, by
// QuitDiscardCapBytes and, once the client has everything, by
// QuitLingerTimeout. StopServer ends at once and discards.
//
// Bounds: a frame is at most 204,795 bytes; queued text above
// SendQueueCapBytes, or a send that makes no progress for
// SendStallTimeout, ends the connection ("Could not write to stream,
// closing connection (...)").
//
// Threads.
// [setup]     before StartServer: hooks, clock, row table, time-out option.
// [manager]   StartServer, StopServer, SetActive, destruction; never on the
//             connection's own threads (StopServer and the destructor
//             called from the reader, e.g. from the closed hook, do not
//             wait for it).
// [reader]    ReadLoop, ParseMessage and every keyword row.
// [writer]    WriteLoop, InternalSendMessage, the watchdog ticks. The
//             reader sends the replies of a read itself when no send pass
//             of the writer runs (one thread switch fewer per request);
//             one send pass at a time, in queue order, so frames never
//             interleave.
// [main loop] GetJogValues, ResetJogValues, TakeCommand, SetCurrentPos,
//             PublishData, SendServerMessage, PublishLogMessage.
// [any]       the Send operations (one append under one queue's mutex, no
//             socket, no waiting for the client), the role and state
//             queries, OnKinematicsChanged.
// The watchdog, the jog values and the command slot are relaxed atomics;
// a reader of the nine jog values may see two successive ALIVEJOG messages
// mixed, which is tolerated.

#include "core/Clock.h"
#include "core/Log.h"
#include "core/LogRateLimit.h"
#include "core/OwnedWorkers.h"
#include "core/Pose.h"
#include "core/RobotState.h"
#include "cri/CRIRows.h"
#include "cri/CRIStatusFormat.h"
#include "programs/IPO.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Zorvan {

class CRIRobotLink;
class ProjectManager;
namespace Cloud {
class MqttClient;
}
namespace Kinematic {
class RobotKinematic;
}
namespace Hardware {
class CanMessage;
}
namespace Programs {
class MemoryPosition;
}
class CRIUpload;
class CRIDownloads;

// What one pass of the main loop hands every connection besides the robot
// state: read once per pass by the server manager, so all connections
// send the same text and the robot master's state lock is taken once.
struct CRIPublishPass {
    // The GSIG text of the state the robot master published last.
    char globalSignals[CRIGlobalSignalsSize] = "0";
    // The project file was written since the last pass.
    bool projectFileChanged = false;
};

class CRIServer;

// [any] The way to a connection for a reply that leaves after its request's
// row has returned (a save held for the start-up lands later, on another
// thread): queued while the connection exists, dropped once it is gone.
class CRILateReplies {
public:
    explicit CRILateReplies(CRIServer& connection) : m_Connection(&connection) {}
    void SendCmdAck(int id);
    void SendCmdError(int id, const std::string& reason);
    // [manager] The connection is going: nothing is sent from now on.
    void Detach();

private:
    std::mutex m_Mutex;
    CRIServer* m_Connection;
};

class CRIServer : public std::enable_shared_from_this<CRIServer> {
public:
    using ClosedCallback = std::function<void(CRIServer*)>;
    using ActiveRequestCallback = std::function<void(CRIServer*, bool)>;
    // One queued message: its id (-1: the connection's own), its text and,
    // for a long list, an immutable tail sent right after the text (shared
    // with its owner, so queuing it copies nothing).
    struct Message {
        int id = -1;
        std::string text;
        std::shared_ptr<const std::string> tail;
        std::size_t Size() const { return text.size() + (tail ? tail->size() : 0); }
    };

    // Writer ticks of WatchdogTickMs each before a silent client is closed.
    static constexpr int WatchdogReload = 40;
    static constexpr std::chrono::milliseconds WatchdogTick{50};
    static constexpr std::size_t SendQueueCapBytes = 8 * 1024 * 1024;
    static constexpr std::chrono::seconds SendStallTimeout{5};
    // Sleep of the close path before the socket is closed.
    static constexpr std::chrono::milliseconds CloseDelay{200};
    // After a QUIT, once the client has acknowledged every reply and the
    // end of the stream: the time it has to close before it is cut off.
    static constexpr std::chrono::seconds QuitLingerTimeout{1};
    // After a QUIT, what the client sends beyond this cuts it off.
    static constexpr std::size_t QuitDiscardCapBytes = 8 * 1024 * 1024;
    // Warnings a client causes (unparsed frames, refused downloads): at
    // most this many per interval and connection, the rest counted.
    static constexpr unsigned ClientWarningsPerInterval = 10;
    static constexpr std::chrono::seconds ClientWarningInterval{10};

    // Stores the arguments and makes the kinematic copy; starts nothing.
    // robot is the connection's only way to the robot (cri/CRIRobotBinding.h
    // binds it to the robot master); null for none.
    CRIServer(unsigned connectionNumber, std::shared_ptr<CRIRobotLink> robot, std::weak_ptr<ProjectManager> project,
              std::weak_ptr<Cloud::MqttClient> mqtt, int socket);
    // Joins the referencing-offset workers, then stops and joins both
    // threads; pending messages are discarded. Closes the socket if the
    // reader has not.
    ~CRIServer();
    CRIServer(const CRIServer&) = delete;
    CRIServer& operator=(const CRIServer&) = delete;

    static std::string GetProtocolVersion() { return "15000"; }

    // ---- Life [manager] ----------------------------------------------------

    // Logs "Starting", starts the reader, then the writer.
    void StartServer();
    // Asks both threads to end and joins them, then the referencing-offset
    // workers (an answer they still give is discarded with the queue); at
    // once when all have ended.
    void StopServer();
    // Closes the socket (logging a failure); -1 from then on.
    void CloseSocket();

    // ---- Hooks and settings [setup] -------------------------------------------

    void SetConnectionClosedCallback(ClosedCallback callback) { m_ConnectionClosedCallback = std::move(callback); }
    void SetChangeActiveRequestCallback(ActiveRequestCallback callback);
    // The start-up option IgnoreCRITimeout: the watchdog never closes.
    void SetIgnoreTimeout(bool ignore) { m_IgnoreTimeout.store(ignore); }
    // Time source of the watchdog, the send stall, the legacy-client check
    // and the CAN bridge's SystemTime; the connection's start is taken anew
    // from it.
    void SetClock(ClockFunction clock)
    {
        m_Clock = std::move(clock);
        m_StartTime = ClockNow(m_Clock);
    }
    // Replaces the keyword rows (tests add rows of their own); null: the
    // system's rows.
    void SetRowTable(std::shared_ptr<const CRIRowTable> rows)
    {
        m_Rows = rows ? std::move(rows) : CRIRowTable::Default();
    }

    // ---- Sending [any] (CRIServerWriter.cpp) ---------------------------------------

    // The payload is moved into the queue: a caller handing over a built
    // message (a list, a file) has it queued without a copy.
    // High priority, framed with the connection's own id.
    void SendToClient(std::string payload);
    // High priority, framed with id (0 or more; -1: the own id).
    void SendToClient(int id, std::string payload);
    // Low priority (file downloads): one per writer pass.
    void SendToClientLowPrio(std::string payload);
    void SendToClientLowPrio(int id, std::string payload);
    // High priority, own id: the head, then the tail as it is now (the
    // owner replaces rather than changes it).
    void SendToClient(std::string head, std::shared_ptr<const std::string> tail);
    // [reader] Asks the project manager, while it exists, for a debounced
    // save of the project file; every keyword that changes a project
    // setting calls it.
    void SaveProjectConfig();
    // "CMDACK <id>" and "CMDERROR <id> <reason>".
    void SendCmdAck(int id);
    void SendCmdError(int id, const std::string& reason);
    // For a reply that may leave after this connection is gone.
    std::shared_ptr<CRILateReplies> GetLateReplies() const { return m_LateReplies; }
    // [writer, or the reader holding the send pass] Frames and sends one
    // message; false when the connection ended.
    bool InternalSendMessage(const Message& message);

    // ---- Watchdog and jog values ------------------------------------------------

    // [reader] Reloads the watchdog, unless the connection has ended (-1).
    void ResetWatchdog();
    // [writer] One tick: counts down; at 0 closes the connection unless the
    // time-out is ignored.
    void CheckWatchdog();
    int GetWatchdog() const { return m_Watchdog.load(std::memory_order_relaxed); }
    // [main loop] The jog values; zeros once the watchdog has run down.
    void GetJogValues(std::array<float, 9>& out);
    void ResetJogValues();
    // [reader] Stores ALIVEJOG values.
    void SetJogValue(std::size_t axis, float value);
    float GetJogValue(std::size_t axis) const { return m_JogValues[axis].load(std::memory_order_relaxed); }

    // ---- Pending operator command ----------------------------------------------------

    // [reader] A newer command overwrites one not yet taken.
    void SetCommand(int code, int parameter, float value);
    // [main loop] Takes the pending command: false when none.
    bool TakeCommand(int& code, int& parameter, float& value);

    // ---- Role ----------------------------------------------------------------------

    bool IsActive() const { return !m_Passive.load(); }
    // [manager] Switches the role (see the CAN-bridge rules in the source).
    void SetActive(bool active, bool force);
    // [reader] Asks the manager through the hook.
    void RequestActivate(bool active);
    // Queues "CMD Active true" or "CMD Active false".
    void PublishActiveState();

    // ---- State [any] -------------------------------------------------------------

    bool IsRunning() const { return m_Running.load(); }
    // True once the close path has run (socket closed, hook called).
    bool IsClosed() const { return m_Closed.load(); }
    unsigned GetConnectionNumber() const { return m_ConnectionNumber; }
    int GetSocket() const { return m_Socket.load(); }
    // Text waiting in both send queues.
    std::size_t GetQueuedBytes() const { return m_QueuedBytes.load(); }
    const std::shared_ptr<CRIRobotLink>& GetRobot() const { return m_Robot; }
    // The project manager while it exists; null once it has expired.
    std::shared_ptr<ProjectManager> GetProjectManager() const { return m_ProjectManager.lock(); }

    // ---- Client identification [any] -----------------------------------------------

    // A client that asks for the module configuration is a current client;
    // an unknown version major (0) becomes 14.
    void MarkCurrentClient();

    // ---- Kinematic copy -----------------------------------------------------------

    // A fresh clone of the robot master's kinematic (joint checks skipped);
    // without one the copy goes and an error is logged.
    void UpdateKinematics();
    // [any] The robot master's hook: the same.
    void OnKinematicsChanged();
    // Runs f with the copy (null when there is none) under its mutex.
    template <typename F>
    auto WithKinematic(F&& f)
    {
        std::lock_guard lock(m_KinematicMutex);
        return f(m_Kinematic.get());
    }

    // ---- Cyclic status [main loop] (CRIServerStatus.cpp) ----------------------------------

    // Keeps a copy of the newest robot state for the next PublishData.
    void SetCurrentPos(const DataTypes::RobotState& state);
    // One publication pass: the configuration burst once, STATUS, then the
    // messages whose pass counters are due. Nothing unless running; an
    // exception ends the connection ("CRI-Server write error: ...").
    void PublishData(const CRIPublishPass& pass);
    // The same, reading the global signals and the project-file notice
    // itself (without a server manager).
    void PublishData();
    // The three RUNSTATE lines (MAIN, LOGIC, MISSION).
    void SendRunState();
    // The STATUS line of the last robot state, formatted into the
    // connection's fixed buffer without allocating; the buffer's text.
    const char* FormatStatus(const CRIPublishPass& pass);
    // [any] The configuration burst; only the first call sends.
    void PublishConfiguration();
    // [setup] Counts the burst as sent without sending it (tests that look
    // at a connection's other traffic).
    void SkipConfigurationBurst() { m_ConfigurationPublished.store(true); }
    // "CONFIG ProjectFile <name>" when the project manager is alive.
    void SendNotificationProjectFileChanged();

    // ---- Program events [any] (CRIServerStatus.cpp) ---------------------------------------

    // EXEC*, MOVETOEXEC* and PLTFEXEC* lines; nothing unless running.
    void ProcessIPOResults(CRIEventType event, int command, int program, const std::string& name,
                           const std::string& text);
    void ProcessIPOMoveToResults(CRIEventType event, int command, int program, const std::string& name,
                                 const std::string& text);
    void ProcessIPOPltfResults(CRIEventType event, int command, int program, const std::string& name,
                               const std::string& text);

    // ---- Server messages and log lines (CRIServerStatus.cpp) -----------------------------

    // [any] Queues a text while running; the newest 10 are kept.
    void OnServerMessage(const std::string& text);
    // [main loop] Sends the queued texts as "MESSAGE <text>".
    void SendServerMessage();
    // [main loop] "LOGMSG <level> <ms> <text>" per entry; reserved tokens
    // in a text are lower-cased and the change is noted.
    void PublishLogMessage(const std::vector<std::string>& texts, const std::vector<SteadyTime>& stamps,
                           const std::vector<Logging::LogLevel>& levels);

    // ---- CONFIG replies of the robot, its axes and its I/O [reader] (CRIConfigRobotReplies.cpp) --
    // Each formats one reply and queues it; those that need the project
    // manager send nothing once it has expired.

    // "CONFIG Axes": per axis its module id, and for robot and external
    // axes the limits and maximum velocity of the connection's kinematic
    // copy. Nothing without a copy or a hardware protocol.
    void SendAxisConfig();
    void SendDIOModulesConfig();
    void SendDOutDefaults();
    void SendInputNames();
    void SendOutputNames();
    void SendGlobalSignalNames();
    void SendDIOVisibility();
    void SendKinematicLimits();
    void SendGantryLengths();
    void SendGroundPlate();
    void SendRobotOffset();
    void SendBrakeConfig();

    // ---- AUDIO replies [reader] (CRIAudioRows.cpp) -------------------------------------------
    // Under the running id: "AUDIO Waves", "AUDIO Loops", "AUDIO Noises",
    // each followed by the registry's names ("#none" first), and
    // "AUDIO IsMuted 1" or "AUDIO IsMuted 0".

    void SendWaves();
    void SendLoops();
    void SendNoises();
    void SendAudioStatus();

    // ---- CMD state messages [any] (CRICmdRows.cpp) -------------------------------------------

    // "CMD ZeroTorque <any axis allowed> <active> <per axis>" (True/False)
    // as a server message; records the allowed and active flags sent.
    void SendZeroTorqueState();
    // "CMD PositionInterface <port> <started> <in use>"; id -1: a server
    // message, else framed with that id.
    void SendPositionInterfaceState(int id);

    // ---- Variables, camera configuration and cloud state ---------------------------------

    void SendVariable(std::shared_ptr<const Programs::MemoryPosition> variable);
    void SendCameraConfig();
    void PublishCloudInfo();

    // ---- Apps (CRIServerApps.cpp) -------------------------------------------------------
    // The app manager is reached through CRIAppLink; without one there are
    // no apps. m_RegisteredApps and m_AppUISent are guarded by
    // m_AppsMutex, which is held while their texts are queued so that a
    // Register and an Unregister of one app reach the client in order.

    // [reader] "APP List" with one entry per installed app.
    void SendAppsList();
    // [main loop] Announces every enabled app, then their changed UI
    // elements.
    void PublishApps();
    // [any] "APP <name> Register <description>" and, with a UI document,
    // "APP <name> UIRegister <document>".
    void PublishApp(const std::string& name, const std::string& description, const std::string& ui);
    // [main loop] The UI element states and visibilities changed since they
    // were last sent to this client.
    void PublishAppUIElements();
    // [setup, front end, worker] After the app manager enabled or disabled
    // an app.
    void RegisterApp(const std::string& app);
    void UnregisterApp(const std::string& app);
    // [reader] Starts a package or backup job; its result reaches this
    // client if it is still connected, else a WARN line.
    void InstallAppAsync(const std::string& package, bool update);
    void BackupAppAsync(const std::string& app);
    // [front end] (the app server) type: 0 info, 1 warning, 2 error (others:
    // info). Clients above 14.3 get "INFO ShowDialog ..."; older ones only
    // the ERROR dialogs, as a server message.
    void RequestShowDialog(const std::string& message, const std::string& title, int type, const std::string& app);

    // ---- Navigation and sensor messages [any] (CRIServerNavigation.cpp) -------------------
    // Each builds one text in one reserved string and queues it on the high-
    // priority queue; id: framed with the request id, else the running id.
    // Floats of maps, particles, features, contours and clouds carry three
    // significant digits, all others six.

    // "INFO SLAMState 1" or "INFO SLAMState 0" under id.
    void SendNavigationInfo(int id);
    // "NAV SLAMParameters" and its nineteen values; nothing while SLAM is off.
    void SendSLAMParameters(int id);
    // "NAV Particles" with every particle and then the platform's map pose;
    // nothing without a range sensor or particles.
    void SendParticles();
    // "NAV GRID " and the grid's image under id, when the grid changed.
    void SendOccupancyGrid(int id);
    // "NAV TARGETMARKER" and x, y, heading (degrees) per marker; an empty
    // list is first filled from the navigation hub.
    void SendMarkerPositions(std::vector<DataTypes::Pose>& markers);
    void NotifyFoundInitPose(bool found);
    void NotifyCoordinateChange(DataTypes::Pose pose);
    // "NAV INTERMEDIATEGOALS CMDNR c ACTIVESUBGOAL a x y ..."; nothing for
    // no goals.
    void SendIntermediateMoveToGoals(std::deque<DataTypes::Pose> goals, int active);
    void SendRawLines();
    void SendMap();
    // [main loop] While SLAM runs: line map, raw features, found pose and
    // particles; then, with a range sensor, a contour not yet sent.
    void PublishNavData();
    // "PLTF Info " with a platform, "PLTF Info #NONE" without.
    void PublishPlatformInfo(int id);
    // "INFO SensorList " and the sensor hub's list under id.
    void SendSensorInfo(int id);
    // "SENSOR POINTCLOUD n x y z ..." under id; nothing without the client.
    void SendPointcloud(int id);
    // "SENSOR CONTOUR n 0 x y ..." of the newest scan (while SLAM runs, the
    // newest processed scan, also when this connection sent it already);
    // nothing without a range sensor or for an empty scan.
    void SendContour();
    // The newest processed scan while SLAM runs, once per scan and
    // connection (the server manager's relay and the publication pass).
    void SendNewNavigationScan();
    // "SENSOR Voltage <mV>" under id.
    void SendBatteryVoltage(int id);

    // ---- Client identification and CAN bridge (CRIServerSystem.cpp) -------------------

    // The client major version below which a client counts as legacy, and
    // the time a client has to identify itself before it is warned.
    static constexpr int RequiredClientMajor = 15;
    static constexpr std::chrono::seconds LegacyTimeout{5};

    // [main loop] Warns a client once that has not identified itself as
    // current software within LegacyTimeout of the connection's start.
    void CheckLegacyClient();
    // [reader] INFO Hello: records the client's version; the whole frame.
    void HandleHello(const std::string& frame);
    // [reader] SYSTEM GetProjectFile: marks the client as current software,
    // then "INFO ProjectFile <path>" while the project manager exists.
    void SendProjectFile();
    // [reader] INFO GetProjectInfo: robot name and configuration author,
    // quoted and escaped; nothing without a project manager.
    void SendProjectInfo();
    // [reader] INFO SetProjectInfo: the quoted parts of the frame become
    // robot name and configuration author (saved later by the project).
    void ApplyProjectInfo(const std::string& frame);
    // [any] What the client said about itself (0: not known).
    bool IsCurrentClient() const { return m_CurrentClient.load(); }
    int GetClientVersionMajor() const { return m_ClientVersionMajor.load(); }
    int GetClientVersionMinor() const { return m_ClientVersionMinor.load(); }
    // [reader] CANBridge SwitchOn and SwitchOff: only while the connection
    // is active, checked under the role lock so that the bridge never goes
    // on for a connection that is just turning passive.
    void SwitchCANBridgeOn();
    void SwitchCANBridgeOff();
    // [bus reader] A received frame: in CAN-bridge mode the active
    // connection queues it as a "CANBridge Msg" line and takes it (true);
    // a passive connection never takes one.
    bool CANReceiveCallback(const Hardware::CanMessage& message);

    // ---- User frames (CRIServerUserFrames.cpp) ---------------------------------------------

    // [any] "USERFRAMES <active>" and every stored frame by name: points A,
    // B, C and the base-to-user matrix row by row. The registry calls it on
    // the active connection after every change.
    void SendUserFrames();
    // [reader] A frame from the variables "#userframe-a/-b/-c", the active
    // frame, a deletion; CMDACK under id once the registry has it. The
    // registry's and the program memory's failures are thrown.
    void DefineUserFrame(int id, const std::string& name);
    void SelectUserFrame(int id, const std::string& name);
    void DeleteUserFrame(int id, const std::string& name);

    // ---- File transfer (CRIFileTransfer.cpp) ----------------------------------------

    static constexpr std::uint64_t DefaultUploadSizeLimitBytes = 64ull * 1024 * 1024;
    // [reader] The connection's upload, one at a time.
    CRIUpload& Upload() { return *m_Upload; }
    // [reader] Checks the file below the data folder, answers, and queues
    // the transfer (mode 1 Base64 chunks, 0 text lines, others nothing) on
    // the connection's download thread.
    void HandleDownload(int id, int mode, const std::string& name);
    // [setup] The size an upload may reach; the pause after each Base64
    // chunk of a download.
    void SetUploadSizeLimit(std::uint64_t bytes);
    void SetDownloadChunkPause(std::chrono::milliseconds pause);
    // [any] Downloads accepted and not yet finished.
    std::size_t GetPendingDownloads() const;

    // ---- CONFIG of the project, tool and referencing [reader] (CRIServerConfigProject.cpp) ----
    // Each formats one reply and queues it.

    std::shared_ptr<Cloud::MqttClient> GetMqttClient() const { return m_MqttClient.lock(); }
    void SendProgramDefaultState();
    void SendToolConfig();
    void SendVirtualBoxConfig();
    void PublishReferencingProgramConfig();
    void PublishPathGenerationInfo();
    // The host's configuration tool and network (each may block for a few
    // seconds while a tool runs).
    void SendQuilletVersion();
    void SendIsWifiConfigSupported();
    void SendIsEthernetConfigSupported();
    void SendWiFiStatus();
    void SendStaticIPConfiguration();
    // [reader] Start a worker that reads (writes) referencing offsets in the
    // axis modules and replies with the request id; return at once. The
    // connection owns the worker (StopServer and the destructor join it);
    // one per connection at a time, a second answers BUSY.
    void GetReferencingOffsetAsync(int id);
    void SetReferencingOffsetAsync(int id, char type, int number, int offset);

    // ---- Dispatch [reader] ------------------------------------------------------------

    // One complete frame; frame[length] is a zero byte. Never throws.
    void ParseMessage(char* frame, int length);

    // ---- Logging: "CRI-Server <number>: " and the text --------------------------------

    void LogCRIError(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void LogCRIWarn(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // A warning the client caused, within the connection's budget.
    void LogClientWarn(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    // [any] Whether a warning the client caused may be logged now; the first
    // one after held-back ones is preceded by their count.
    bool AllowClientWarning() const;
    void LogCRIInfo(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    void ReadLoop();
    void WriteLoop();
    // The reader's frame loop; throws the read failures.
    void ReadFrames();
    // The close path after the reader's loop.
    void FinishConnection();
    // [reader] After a QUIT: until the client has the replies queued
    // before it and the end of the stream, and has closed, dropping what it
    // still sends; within the bounds (see QuitLingerTimeout).
    void EndAfterQuit();
    void WakeReader();
    // [reader] Takes the wake-ups written so far.
    void DrainWake();
    void WakeWriter();
    // Takes the text; the caller's copy or temporary is moved into the queue.
    void Enqueue(bool lowPriority, int id, std::string payload, std::shared_ptr<const std::string> tail = {});
    // Sends bytes within the stall limit; false (logged) when the
    // connection ended.
    bool SendBytes(const char* data, std::size_t size);
    // [reader] At the end of a read that queued messages: sends them when
    // the send pass is free and the socket takes them at once; the rest
    // (and a cut frame's remaining bytes) is left to the writer, woken.
    void SendQueuedOnReader();
    // Ends the connection after a failed send; departure: the client has
    // gone (closed or reset), which is logged as INFO, not as a fault.
    void FailWrite(const char* reason, bool departure = false);
    // The text of an errno value; the failure of a send queue grown too long.
    static std::string ErrorText(int error);
    static std::string OverflowText();
    // [writer] One watchdog tick when more than WatchdogTick has passed.
    void TickWatchdogIfDue();
    SteadyTime Now() const { return ClockNow(m_Clock); }
    void JoinThreads();

    void Dispatch(CRIRequest& request);
    void DispatchRows(CRIKind kind, CRIRequest& request);
    void HandleAliveJog(CRIRequest& request);
    // The first count values in order, and the watchdog reloaded.
    void ApplyAliveJog(const std::array<float, 9>& values, int count);
    // [reader] Removes the temporary file of an unfinished upload.
    void AbortUpload();
    void HandleQuit();

    // Parts of a publication pass (CRIServerStatus.cpp).
    void PublishPass(const CRIPublishPass& pass);
    void SendGripperState();
    void SendCycleStatistics();
    void SendOperatingInfo();
    void SendVariables();
    void SendProgramEvent(const char* head, CRIEventType event, int command, int program, const std::string& name,
                          const std::string& text, bool withPause);

    // Pending operator command (written by rows, taken by the main loop).
    std::atomic<int> m_Command{0};
    std::atomic<int> m_CommandParam{0};
    std::atomic<float> m_CommandValue{0.0f};
    std::array<std::atomic<float>, 9> m_JogValues{};
    std::atomic<int> m_Watchdog{0};

    ClosedCallback m_ConnectionClosedCallback;
    ActiveRequestCallback m_ChangeActiveRequestCallback;
    std::mutex m_ActiveRequestMutex; // guards m_ChangeActiveRequestCallback

    std::thread m_ReadThread;
    std::thread m_WriteThread;
    std::atomic<std::thread::id> m_ReaderId{};
    std::atomic<bool> m_Stop{true};
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_Passive{true};
    std::atomic<bool> m_Closed{false};
    std::atomic<bool> m_WriterDone{false};
    // The client sent QUIT: nothing more is queued, the writer sends what
    // is and then ends, bounded by SendStallTimeout like any send.
    std::atomic<bool> m_Quit{false};
    // The writer sent everything queued before the QUIT.
    std::atomic<bool> m_QuitRepliesSent{false};
    std::mutex m_RoleMutex; // one role change at a time
    const unsigned m_ConnectionNumber;
    int m_MessageId = 0; // under m_SendPassMutex

    // The descriptor is closed and reset only under m_SocketMutex, which the
    // writer holds for each non-blocking send, so it never writes to a
    // closed or reused number.
    std::atomic<int> m_Socket;
    std::mutex m_SocketMutex;
    int m_WakeFd = -1; // eventfd waking the reader

    std::shared_ptr<CRIRobotLink> m_Robot;
    std::unique_ptr<Kinematic::RobotKinematic> m_Kinematic;
    std::mutex m_KinematicMutex;
    std::weak_ptr<ProjectManager> m_ProjectManager;
    std::weak_ptr<Cloud::MqttClient> m_MqttClient;

    // m_SendQueueMutex also guards the writer's wake-up.
    std::deque<Message> m_SendQueue;
    std::mutex m_SendQueueMutex;
    std::condition_variable m_WriterWake;
    std::deque<Message> m_SendQueueLowPrio;
    std::mutex m_SendQueueLowPrioMutex;
    std::atomic<bool> m_LowPrioPending{false};
    std::atomic<std::size_t> m_QueuedBytes{0};
    std::atomic<bool> m_SendOverflow{false};
    // Reader only: while one read's frames are served, the reader's own
    // messages wake the writer once at the end, so that a woken writer does
    // not take the reader's core in the middle of the read.
    bool m_ServingRead = false;
    bool m_WriterWakeDue = false;
    // Held by whoever sends from the high-priority queue: the writer for
    // each pass, the reader for the replies of a read. It also guards the
    // message id, the write buffer and the bytes of a frame the reader
    // could not send whole, which go out first in the writer's next pass.
    std::mutex m_SendPassMutex;
    std::string m_PendingBytes;
    std::atomic<bool> m_PendingQueued{false}; // m_PendingBytes waits for the writer
    std::string m_WriteBuffer;
    SteadyTime m_LastTick{}; // writer only: the last watchdog tick

    // Cyclic status (main loop only, like SetCurrentPos and PublishData).
    DataTypes::RobotState m_RobotState;
    int m_PublishSlot = 0; // 0..20
    int m_OpInfoCount = 0; // 0..100
    int m_VariablesCount = 0; // 0..4
    SteadyTime m_LastAppUIPublish{};
    // Apps announced to this client, and per app and element the state and
    // visibility change times last sent (unset: never); m_AppsMutex.
    struct AppUISent {
        bool stateSent = false;
        bool visibilitySent = false;
        SteadyTime state{};
        SteadyTime visibility{};
    };
    std::mutex m_AppsMutex;
    std::set<std::string> m_RegisteredApps;
    std::map<std::string, std::map<std::string, AppUISent>> m_AppUISent;
    // Written by SendZeroTorqueState on a reader or the main loop.
    std::atomic<bool> m_ZeroTorqueAllowedSent{false};
    std::atomic<bool> m_ZeroTorqueActiveSent{false};
    bool m_VariableSkipLogged = false;
    std::string m_FrameName; // reused: no allocation per STATUS
    std::array<char, 2048> m_StatusBuffer{};
    std::atomic<bool> m_ConfigurationPublished{false};

    // The platform's map pose of the newest robot state, for the particle
    // message of any thread.
    DataTypes::Pose m_PlatformPoseMap{}; // m_PlatformPoseMutex
    mutable std::mutex m_PlatformPoseMutex;
    // The number of the last processed scan this connection sent.
    std::atomic<std::uint64_t> m_NavigationScanSent{0};
    void SendContourPoints(const std::vector<DataTypes::Vector3>& points);

    // Server messages waiting for the main loop's next pass.
    std::deque<std::string> m_ServerMessages;
    std::mutex m_ServerMessagesMutex;

    // Set at construction and by SetClock [setup], then only read.
    SteadyTime m_StartTime;
    std::atomic<bool> m_IgnoreTimeout{false};

    // Client identification: written by the reader, read by the main loop
    // and app dialogs.
    std::atomic<bool> m_CurrentClient{false};
    std::atomic<bool> m_LegacyWarned{false};
    std::atomic<int> m_ClientVersionMajor{0};
    std::atomic<int> m_ClientVersionMinor{0};
    ClockFunction m_Clock;
    std::shared_ptr<const CRIRowTable> m_Rows;
    // The budget of client-caused warnings.
    mutable std::mutex m_ClientWarningsMutex;
    mutable LogRateLimit m_ClientWarnings{ClientWarningsPerInterval, ClientWarningInterval};
    // Logs the count of the held-back warnings, if any.
    void ReportSuppressedWarnings(unsigned count) const;

    // File transfer: the upload (reader only) and the download thread,
    // joined with the connection's threads.
    std::unique_ptr<CRIUpload> m_Upload;
    std::unique_ptr<CRIDownloads> m_Downloads;
    // Referencing-offset workers: the mutex is held by the one that talks to
    // the hardware; StopServer and the destructor join the workers, so none
    // outlives the connection.
    void RunReferencingOffsetWorker(int id, bool write, char type, int number, int offset);
    // The worker's answer; m_ReferencingOffsetMutex held.
    std::string ReferencingOffsetReply(const std::string& head, bool write, char type, int number, int offset);
    void StartReferencingOffsetWorker(int id, bool write, char type, int number, int offset);
    std::mutex m_ReferencingOffsetMutex;
    OwnedWorkers m_OffsetWorkers;
    // Detached first in the destructor.
    std::shared_ptr<CRILateReplies> m_LateReplies = std::make_shared<CRILateReplies>(*this);
};

} // namespace Zorvan
