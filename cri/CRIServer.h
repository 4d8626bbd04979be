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
// calls the closed hook once. Refusals of single requests never end it.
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
// [writer]    WriteLoop, InternalSendMessage, the watchdog ticks.
// [main loop] GetJogValues, ResetJogValues, TakeCommand.
// [any]       the Send operations (one append under one queue's mutex, no
//             socket, no waiting for the client), the role and state
//             queries, OnKinematicsChanged.
// The watchdog, the jog values and the command slot are relaxed atomics;
// a reader of the nine jog values may see two successive ALIVEJOG messages
// mixed, which is tolerated.

#include "core/Clock.h"
#include "cri/CRIRows.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace Zorvan {

class RobotMaster;
class ProjectManager;
namespace Cloud {
class MqttClient;
}
namespace Kinematic {
class RobotKinematic;
}

class CRIServer {
public:
    using ClosedCallback = std::function<void(CRIServer*)>;
    using ActiveRequestCallback = std::function<void(CRIServer*, bool)>;
    using Message = std::pair<int, std::string>;

    // Writer ticks of WatchdogTickMs each before a silent client is closed.
    static constexpr int WatchdogReload = 40;
    static constexpr std::chrono::milliseconds WatchdogTick{50};
    static constexpr std::size_t SendQueueCapBytes = 8 * 1024 * 1024;
    static constexpr std::chrono::seconds SendStallTimeout{5};
    // Sleep of the close path before the socket is closed.
    static constexpr std::chrono::milliseconds CloseDelay{200};

    // Stores the arguments and makes the kinematic copy; starts nothing.
    CRIServer(unsigned connectionNumber, std::shared_ptr<RobotMaster> robot, std::weak_ptr<ProjectManager> project,
              std::weak_ptr<Cloud::MqttClient> mqtt, int socket);
    // Stops and joins both threads; pending messages are discarded. Closes
    // the socket if the reader has not.
    ~CRIServer();
    CRIServer(const CRIServer&) = delete;
    CRIServer& operator=(const CRIServer&) = delete;

    static std::string GetProtocolVersion() { return "15000"; }

    // ---- Life [manager] ----------------------------------------------------

    // Logs "Starting", starts the reader, then the writer.
    void StartServer();
    // Asks both threads to end and joins them; at once when they have.
    void StopServer();
    // Closes the socket (logging a failure); -1 from then on.
    void CloseSocket();

    // ---- Hooks and settings [setup] -------------------------------------------

    void SetConnectionClosedCallback(ClosedCallback callback) { m_ConnectionClosedCallback = std::move(callback); }
    void SetChangeActiveRequestCallback(ActiveRequestCallback callback);
    // The start-up option IgnoreCRITimeout: the watchdog never closes.
    void SetIgnoreTimeout(bool ignore) { m_IgnoreTimeout.store(ignore); }
    // Time source of the watchdog and the send stall.
    void SetClock(ClockFunction clock) { m_Clock = std::move(clock); }
    // Replaces the keyword rows (tests add rows of their own); null: the
    // system's rows.
    void SetRowTable(std::shared_ptr<const CRIRowTable> rows)
    {
        m_Rows = rows ? std::move(rows) : CRIRowTable::Default();
    }

    // ---- Sending [any] --------------------------------------------------------

    // High priority, framed with the connection's own id.
    void SendToClient(const std::string& payload);
    // High priority, framed with id (0 or more; -1: the own id).
    void SendToClient(int id, const std::string& payload);
    // Low priority (file downloads): one per writer pass.
    void SendToClientLowPrio(const std::string& payload);
    void SendToClientLowPrio(int id, const std::string& payload);
    // "CMDACK <id>" and "CMDERROR <id> <reason>".
    void SendCmdAck(int id);
    void SendCmdError(int id, const std::string& reason);
    // [writer] Frames and sends one message; false when the connection ended.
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
    const std::shared_ptr<RobotMaster>& GetRobotMaster() const { return m_RobotMaster; }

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

    // ---- Dispatch [reader] ------------------------------------------------------------

    // One complete frame; frame[length] is a zero byte. Never throws.
    void ParseMessage(char* frame, int length);

    // ---- Logging: "CRI-Server <number>: " and the text --------------------------------

    void LogCRIError(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void LogCRIWarn(const char* format, ...) const __attribute__((format(printf, 2, 3)));
    void LogCRIInfo(const char* format, ...) const __attribute__((format(printf, 2, 3)));

private:
    void ReadLoop();
    void WriteLoop();
    // The reader's frame loop; throws the read failures.
    void ReadFrames();
    // The close path after the reader's loop.
    void FinishConnection();
    void WakeReader();
    void WakeWriter();
    void Enqueue(bool lowPriority, int id, const std::string& payload);
    // Sends bytes within the stall limit; false (logged) when the
    // connection ended.
    bool SendBytes(const char* data, std::size_t size);
    void FailWrite(const char* reason);
    // [writer] One watchdog tick when more than WatchdogTick has passed.
    void TickWatchdogIfDue();
    // The configuration burst of a new connection (the manager's issue).
    void PublishConfiguration() {}
    SteadyTime Now() const { return ClockNow(m_Clock); }
    void JoinThreads();

    void Dispatch(CRIRequest& request);
    void DispatchRows(CRIKind kind, CRIRequest& request);
    void HandleAliveJog(CRIRequest& request);
    void HandleQuit();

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
    std::mutex m_RoleMutex; // one role change at a time
    const unsigned m_ConnectionNumber;
    int m_MessageId = 0; // writer only

    // The descriptor is closed and reset only under m_SocketMutex, which the
    // writer holds for each non-blocking send, so it never writes to a
    // closed or reused number.
    std::atomic<int> m_Socket;
    std::mutex m_SocketMutex;
    int m_WakeFd = -1; // eventfd waking the reader

    std::shared_ptr<RobotMaster> m_RobotMaster;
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
    std::string m_WriteBuffer; // writer only
    SteadyTime m_LastTick{};   // writer only: the last watchdog tick

    const SteadyTime m_StartTime;
    std::atomic<bool> m_IgnoreTimeout{false};
    ClockFunction m_Clock;
    std::shared_ptr<const CRIRowTable> m_Rows;
};

} // namespace Zorvan
