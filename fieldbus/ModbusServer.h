#pragma once
// The Modbus TCP server for PLCs: one libmodbus TCP context, one mapping
// with the four tables, a listener thread that serves every client and a
// state thread that marks the robot's kinematic errors in the bit tables.
// The table handlers that read or command the robot come through the map
// handler (fieldbus/ModbusMapHandler.h); the shutdown request and the project
// save through hooks the application installs.
//
// Threads.
// [front end] start-up and the CRI server: Init, hooks, SetPort,
//   SetMaxConnections, the logging switch, Start, Stop, Restart. They only
//   set members and start or join the threads; Start/Stop/Restart are
//   serialised among themselves.
// [listener] the listener thread: accepts clients, reads their bytes
//   without blocking, answers complete requests one at a time and runs the
//   table handlers. It is the only thread that touches the mapping while it
//   exists.
// [state thread] waits for published control cycles and ORs the error bits
//   of their kinematic state into an atomic mask, which the listener merges
//   into the tables before each request.
// [tick] GetExternalJointVelocity and ResetExternalJointVelocities: atomics
//   only, no lock, no allocation; the listener publishes holding registers
//   181..186 into them after each request.

#include "core/Clock.h"
#include "fieldbus/ModbusAdapter.h"
#include "fieldbus/ModbusFrame.h"
#include "fieldbus/ModbusMapHandler.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <poll.h>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zorvan::Modbus {

// The guard of a loop over the addresses of one request: counts a round
// and, once there are more rounds than the request has addresses, logs the
// runaway loop (while doing what, at which address) and says to leave it.
bool LoopOverflow(int& rounds, int count, const char* what, int address);

class ModbusServer {
public:
    using Clock = SteadyClock;
    using ClockFunction = Zorvan::ClockFunction;
    // Runs the ordered shutdown; may not return.
    using ShutdownHook = std::function<void(bool writeConfiguration)>;
    // Queues a debounced save of the project file; false when there is no
    // project manager (any more).
    using SaveProjectHook = std::function<bool()>;

    static constexpr int MapVersion = 5;
    static constexpr unsigned CoilCount = 2064;
    static constexpr unsigned DiscreteInputCount = 2064;
    static constexpr unsigned InputRegisterCount = 2128;
    static constexpr unsigned HoldingRegisterCount = 2128;
    // Whatever the limit says.
    static constexpr unsigned MaxClients = 1024;
    // Longest wait of the listener (Stop and Restart wake it at once).
    static constexpr std::chrono::milliseconds SelectTimeout{1000};
    // A request not complete this long after its first byte drops its client.
    static constexpr std::chrono::milliseconds IncompleteRequestTimeout{1000};
    // The over-limit line is logged at most once per interval.
    static constexpr std::chrono::seconds RefusalReportInterval{60};
    // Longest wait of the state thread for one published cycle.
    static constexpr std::chrono::milliseconds StateWaitTimeout{200};
    // Holding register 180 after each start (MoveTo velocity 50.0).
    static constexpr std::uint16_t InitialMoveToVelocity = 500;
    // Error bits: bit k of a mask stands for address FirstErrorBit + k.
    static constexpr std::uint16_t ClearErrorBitsCoil = 2042;
    static constexpr std::uint16_t FirstErrorBit = 2043;
    static constexpr std::uint16_t LastErrorBit = 2063;
    // External-axis jog velocities: E1..E3 low word, high word from 181.
    static constexpr std::uint16_t FirstVelocityRegister = 181;

    // The one server, created on first use.
    static ModbusServer& Instance();
    // Its address once created.
    static ModbusServer* instance;
    // [setup] Shuts the server down and builds a fresh one (tests).
    static void ResetInstance();
    // [setup] Points the request path's callbacks at the server's handlers
    // (the constructor does it; tests that install recorders restore it).
    static void InstallCallbacks();

    // Stops and joins both threads.
    ~ModbusServer();
    ModbusServer(const ModbusServer&) = delete;
    ModbusServer& operator=(const ModbusServer&) = delete;

    // ---- Settings [front end] -------------------------------------------

    // The robot link; the threads take it when they start.
    void Init(std::shared_ptr<MapHandler> link);
    void SetShutdownHook(ShutdownHook hook);
    void SetSaveProjectHook(SaveProjectHook hook);
    // [setup] Time source of the request time-out and the refusal report.
    void SetClock(ClockFunction clock);
    // [setup] The listener's longest wait and the time a request has to
    // complete (SelectTimeout and IncompleteRequestTimeout unless set):
    // tests make them long, so that only a stop or restart ends a wait.
    void SetWaits(std::chrono::milliseconds select, std::chrono::milliseconds incompleteRequest);
    // Used from the next start or restart.
    void SetPort(int port) { m_Port.store(port); }
    int GetPort() const { return m_Port.load(); }
    // Applies to the next connection at once, to the backlog after a restart.
    void SetMaxConnections(unsigned int limit) { m_MaxConnections.store(limit); }
    unsigned int GetMaxConnections() const { return m_MaxConnections.load(); }
    // Logging switch: every table request is logged by its handler.
    std::atomic<bool> m_LoggingEnabled{false};

    // ---- Life ------------------------------------------------------------

    // [front end] Start: nothing while a context exists or the server runs.
    void Start();
    // [front end] Stop: wakes the listener, which winds down.
    void Stop();
    // [front end] Restart: while serving, close everything and open again
    // with the current settings (tables kept); while idle, Start.
    void Restart();
    // [front end, setup] Stops at once and joins both threads (process end,
    // tests). Not from the listener or state thread.
    void Shutdown();
    bool IsRunning() const { return m_Running.load(); }
    bool HasContext() const { return m_Context.load() != nullptr; }
    std::size_t GetClientCount() const { return m_ClientCount.load(); }

    // ---- State publication and persistence --------------------------------

    // [tick] E1..E3 (axis 0..2): holding registers 181 + 2 axis (low word)
    // and 182 + 2 axis (high word) as a signed 32-bit value x 0.1; false with
    // 0 when both are 0, for another axis or without a mapping.
    bool GetExternalJointVelocity(int axis, float& velocity) const;
    // [tick, any] Zeroes the three velocities now and registers 181..186
    // before the next request; never lost to a request in flight.
    void ResetExternalJointVelocities();
    // [listener] Queues a save of the project file through the hook.
    void SaveProject();
    // The error bits a published kinematic state sets: 2044 for 0, else
    // 2043 and the bit of its class (2045 for a code of no class).
    static std::uint32_t KinematicErrorBits(int kinematicState);

    // ---- Coil edges [listener] --------------------------------------------
    // Against the coil image of the previous write request; throw
    // std::logic_error without a mapping; false beyond the table.
    bool CoilRisingEdge(std::uint16_t address) const;
    bool CoilFallingEdge(std::uint16_t address) const;
    bool CoilChanged(std::uint16_t address) const;

    // ---- Table handlers [listener] ------------------------------------------
    void OnReadDiscreteInputs(std::uint16_t start, int count);
    void OnReadCoils(std::uint16_t start, int count);
    void OnReadInputRegisters(std::uint16_t start, int count);
    void OnReadHoldingRegisters(std::uint16_t start, int count);
    void OnWriteCoils(std::uint16_t start, int count);
    void OnWriteHoldingRegisters(std::uint16_t start, int count);

    // ---- Register value conversions -----------------------------------------
    // [listener] Coil 150 set: strings with the first character in the high
    // byte. False without a mapping.
    bool IsStringByteOrderSwapped() const;
    // Exactly count registers, two characters each, zero-filled.
    static void StringToRegisters(const std::string& text, std::uint16_t* registers, std::uint16_t count, bool swapped);
    // Up to the first zero character; a character outside 0x20..0x7E makes
    // the whole text empty.
    static std::string StringFromRegisters(const std::uint16_t* registers, std::uint16_t count, bool swapped);
    // Enumerations on the wire; arguments and results are the internal
    // enumerations' numbers (MotionType, IPO::RunState, IPO::ReplayMode,
    // IPO::StopReason, operationMode, KinematicState).
    static std::uint16_t FromMotionType(int motionType);
    static int ToMotionType(std::uint16_t value);
    static std::uint16_t FromRunState(int runState);
    static int ToRunState(std::uint16_t value);
    static std::uint16_t FromReplayMode(int replayMode);
    static int ToReplayMode(std::uint16_t value);
    static std::string ReplayModeToString(int replayMode);
    static std::uint16_t FromKinematicState(int kinematicState);
    static std::uint16_t FromIPOStopReason(int stopReason);
    static std::uint16_t FromOperationMode(int operationMode);

private:
    struct Client {
        int socket = -1;
        std::size_t filled = 0;
        Clock::time_point requestStart{};
        std::array<std::uint8_t, MaxFrameLength> buffer{};
    };

    ModbusServer();

    void StartLocked();
    void JoinThreads();
    Clock::time_point Now() const;
    std::shared_ptr<MapHandler> GetLink() const;

    // Thread bodies.
    void Listener();
    void UpdateState();

    // Listener parts.
    bool CreateMapping();
    void FreeMapping();
    void Serve(Context& context, int listenSocket);
    void AcceptClient(Context& context, int listenSocket);
    // false: the client is to be dropped (logged).
    bool ReadClient(Context& context, Client& client);
    bool ServeBuffered(Context& context, Client& client);
    bool RequestTimedOut(const Client& client, Clock::time_point now) const;
    std::chrono::milliseconds IncompleteRequestWait() const
    {
        return std::chrono::milliseconds(m_IncompleteRequestMs.load());
    }
    void WakeListener();
    void CloseClients();
    void BeforeRequest();
    void AfterRequest();

    // Settings.
    std::string m_Interface;
    std::atomic<int> m_Port{502};
    std::atomic<unsigned int> m_MaxConnections{5};
    ClockFunction m_Clock;

    // Life.
    std::mutex m_ControlMutex;
    std::mutex m_ThreadMutex; // the two thread objects; after m_ControlMutex
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_RestartRequested{false};
    std::atomic<Context*> m_Context{nullptr};
    std::thread m_ListenerThread;
    std::thread m_StateThread;
    int m_WakeFd = -1; // eventfd: Stop, Restart and Shutdown wake the listener
    std::atomic<std::int64_t> m_SelectWaitMs{SelectTimeout.count()};
    std::atomic<std::int64_t> m_IncompleteRequestMs{IncompleteRequestTimeout.count()};
    std::mutex m_StateWaitMutex;
    std::condition_variable m_StateWait;

    // Hooks and the link (m_HookMutex).
    mutable std::mutex m_HookMutex;
    std::shared_ptr<MapHandler> m_Link;
    ShutdownHook m_ShutdownHook;
    SaveProjectHook m_SaveProjectHook;

    // The mapping: created and freed by the listener under m_MappingMutex
    // held exclusively; other threads that look at it hold it shared.
    mutable std::shared_mutex m_MappingMutex;
    std::unique_ptr<Mapping> m_Mapping;
    // Listener only.
    std::shared_ptr<MapHandler> m_ListenerLink;
    std::vector<std::uint8_t> m_PreviousCoils;
    std::vector<Client> m_Clients;
    std::vector<struct pollfd> m_PollSet;
    std::atomic<std::size_t> m_ClientCount{0};
    Clock::time_point m_LastRefusalReport{};
    bool m_RefusalReported = false;
    unsigned m_RefusalsSinceReport = 0;

    // Shared with the state thread and the control cycle.
    std::atomic<std::uint32_t> m_ErrorBits{0};
    std::array<std::atomic<std::int32_t>, 3> m_ExternalVelocities{};
    std::atomic<std::uint32_t> m_VelocityResets{0};
    std::uint32_t m_AppliedVelocityResets = 0; // listener only
};

} // namespace Zorvan::Modbus
