#pragma once
// The supervisory main loop: every 25 ms it hands the newest published robot
// state to the CRI clients and the status display, keeps the CAN bus
// connected (five attempts per process), merges the jog values of the
// console, the display, the gamepad and the active CRI client, carries out
// the operator commands of the pass (the display's, the console's, the
// client's, in this order), and runs the periodic housekeeping
// (persistent variables every second, debounced saves, the gamepad retry and
// the status lines every 4 s, the reports every 20 s, the network report once
// after 60 s). In serious-failure mode it only shows the reason, in CAN-bridge
// mode it only keeps the bus connected; both pass about every 2 s.
//
// Shutdown requests of other threads (the CAN reader, the control cycle) are
// carried out here, on the main thread, at the start of a pass in every mode
// (Shutdown::RunPendingRequest).
//
// What a pass reaches lies behind MainLoopSystem, which the process binds to
// the robot master, the CRI server manager, the state object, the project
// manager, the display and the gamepad (MainLoopLive.cpp); tests hand in a
// recorder. Time comes from an injectable clock and sleep, commands go to an
// injectable executor.
//
// Threads: [main loop] everything here; the stop flag is set from a signal
// handler or another thread. The jog merge and the command pick allocate
// nothing.

#include "app/OperatorCommand.h"
#include "app/OperatorSlot.h"
#include "config/StateSingleton.h"
#include "core/Clock.h"
#include "core/RobotState.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>

namespace Zorvan {

// What the console status line needs besides the state.
struct StatusLineContext {
    // Interpreter state for the "Prog:" part: no program loaded, or its run
    // state (0 paused, 1 stopped, 2 running).
    struct Program {
        bool loaded = false;
        int runState = 1;
    };
    unsigned robotAxes = 0;
    unsigned externalAxes = 0;
    unsigned toolAxes = 0;
    unsigned platformAxes = 0;
    Program motion;
    Program logic;
    // The camera registry's console text; may be empty.
    std::string cameraText;
};

// "Pos: ...    Joints: ...   Status: ...   Prog: ..." (fixed, one decimal).
std::string FormatConsoleStatusLine(const DataTypes::RobotState& state, const StatusLineContext& context);
// "Pltf: ...   PltfOdo: ...  Axes: ..." (fixed, one decimal, headings in degrees).
std::string FormatPlatformStatusLine(const DataTypes::RobotState& state);

class MainLoopSystem {
public:
    using JogValues = std::array<float, 9>;

    virtual ~MainLoopSystem() = default;

    // ---- State and clients -------------------------------------------------
    // The published state, copied under the robot master's reader lock.
    virtual void CopyPublishedState(DataTypes::RobotState& state) = 0;
    // The CRI manager's per-pass relays.
    virtual void ClientsSetCurrentPos(const DataTypes::RobotState& state) = 0;
    virtual void ClientsPublishData() = 0;
    virtual void ClientsSendServerMessage() = 0;
    virtual void ClientsPublishLogMessage() = 0;
    // The active CRI connection, held from Acquire to Release within a pass;
    // false when none is active. The two reads are only made while held.
    virtual bool AcquireActiveClient() = 0;
    // Its ALIVEJOG values; zeros once its jog watchdog ran out.
    virtual void GetClientJogValues(JogValues& out) = 0;
    virtual bool TakeClientCommand(OperatorCommand& out) = 0;
    virtual void ReleaseActiveClient() = 0;

    // ---- State object ----------------------------------------------------------
    virtual operationMode GetOperationMode() = 0;
    virtual std::string GetSeriousFailReason() = 0;
    virtual void DisplayAndServerSetMessage(const std::string& text) = 0;
    // A variable write is requested, or the last one is 60 s ago.
    virtual bool IsVariableWriteDue() = 0;
    // Asks for the write; returns without waiting for the disk (the pass
    // that sends STATUS must not wait for a flush).
    virtual void WriteVariables() = 0;

    // ---- Debounced saves ---------------------------------------------------------
    // Asks for the project save if one is due; returns without waiting for
    // the disk, like WriteVariables.
    virtual void SaveProjectDebounced() = 0;
    virtual void SaveRobotFileDebounced() = 0;

    // ---- Robot and bus -------------------------------------------------------------
    virtual bool IsSimulation() = 0;
    virtual bool IsBusConnected() = 0;
    // May block (bus and modules).
    virtual void ConnectBus() = 0;
    // Clamped to +-100 by the robot master, which rearms its jog watchdog.
    virtual void SetJogValues(const JogValues& values) = 0;
    virtual void DisableMotors() = 0;

    // ---- Status display -------------------------------------------------------------
    virtual void DisplaySetStatus(const std::string& text) = 0;
    virtual void DisplaySetValues(const DataTypes::RobotState& state) = 0;
    virtual void GetDisplayJogValues(JogValues& out) = 0;
    virtual bool TakeDisplayCommand(OperatorCommand& out) = 0;

    // ---- Gamepad ------------------------------------------------------------------------
    // Index 0 evaluates buttons and sticks first.
    virtual float GetGamepadJogValue(int axis) = 0;
    virtual bool IsGamepadConnected() = 0;
    virtual bool ConnectGamepad() = 0;

    // ---- Reports ---------------------------------------------------------------------------
    virtual StatusLineContext GetStatusLineContext() = 0;
    // The 20 s reports: timer frequency, hardware, extended and base status.
    virtual void PrintReports(const DataTypes::RobotState& state) = 0;
    virtual void LogNetworkAddressesActive() = 0;
};

class MainLoop {
public:
    using JogValues = MainLoopSystem::JogValues;
    using SleepFunction = std::function<void(std::chrono::nanoseconds)>;
    // Carries out one operator command on the main thread; state is this
    // pass's copy of the published robot state.
    using CommandExecutor = std::function<void(const OperatorCommand& command, const DataTypes::RobotState& state)>;

    static constexpr std::chrono::milliseconds PassPause{25};
    static constexpr std::chrono::milliseconds ClientPause{1};
    static constexpr std::chrono::milliseconds ModePause{2000};
    static constexpr std::chrono::milliseconds ConnectPause{1000};
    static constexpr std::chrono::seconds VariablePeriod{1};
    static constexpr std::chrono::seconds HousekeepingPeriod{4};
    static constexpr std::chrono::seconds ReportPeriod{20};
    static constexpr int ConnectBudget = 5;
    static constexpr std::size_t FailTextCapacity = 512;

    // The loop ends when stop is true at the start of a pass.
    MainLoop(MainLoopSystem& system, OperatorSlot& console, const std::atomic<bool>& stop);

    // ---- Set-up [setup] ------------------------------------------------------------------
    void SetClock(ClockFunction clock) { m_Clock = std::move(clock); }
    // The default sleeps the whole time, resumed after signals.
    void SetSleepFunction(SleepFunction sleep) { m_Sleep = std::move(sleep); }
    void SetCommandExecutor(CommandExecutor executor) { m_Executor = std::move(executor); }
    // The one-time network report is due after this time (start-up: 60 s
    // after the configuration was printed); none without a deadline.
    void SetNetworkReportDeadline(SteadyTime deadline)
    {
        m_NetworkDeadline = deadline;
        m_NetworkDeadlineSet = true;
    }
    // False after a failed project read: the project file, which was never
    // read, is then never saved (a save would write defaults over it).
    void SetProjectRead(bool read) { m_ProjectRead = read; }

    // ---- Running [main loop] ---------------------------------------------------------------
    // Passes until the stop flag is set: 0. A std::exception that escapes a
    // pass ends the loop: FATAL "MAIN LOOP EXCEPTION: ...", the same on
    // standard error, -1. A command that throws only logs an ERROR line.
    int Run();
    // Sets the time stamps to now (Run does it; tests that call Pass do).
    void Start();
    // One pass including its pause.
    void Pass();

    // The merged jog values := 0 (the operator commands' jog reset, on the
    // main loop inside a pass); the next pass merges afresh.
    void ResetJogValues() { m_JogValues.fill(0.0f); }

    // Inspection.
    const JogValues& GetJogValues() const { return m_JogValues; }
    int GetConnectBudget() const { return m_ConnectBudget; }
    bool IsNetworkReportDone() const { return m_NetworkReported; }
    const DataTypes::RobotState& GetState() const { return m_State; }

    // The jog merge on its own: console + display + gamepad; when all nine
    // sums are exactly 0 and a client exists, the client's values.
    static void MergeJogValues(const JogValues& console, const JogValues& display, const JogValues& gamepad,
                               const JogValues* client, JogValues& out);

private:
    SteadyTime Now() const { return ClockNow(m_Clock); }
    void Sleep(std::chrono::nanoseconds duration);
    // The 2 s pause of modes 1 and 2, cut short by the stop flag or a
    // shutdown request.
    void ModeSleep();
    void RelayToClients();
    void SeriousFailurePass();
    void BridgePass();
    void ConnectBusIfNeeded();
    void MergeJog();
    void PickAndExecuteCommand();
    void Housekeeping();
    void Execute(const OperatorCommand& command);

    MainLoopSystem& m_System;
    OperatorSlot& m_Console;
    const std::atomic<bool>& m_Stop;
    ClockFunction m_Clock;
    SleepFunction m_Sleep;
    CommandExecutor m_Executor;

    DataTypes::RobotState m_State;
    JogValues m_JogValues{};
    JogValues m_ConsoleJog{};
    JogValues m_DisplayJog{};
    JogValues m_GamepadJog{};
    JogValues m_ClientJog{};
    bool m_ClientHeld = false;
    int m_ConnectBudget = ConnectBudget;
    SteadyTime m_LastVariableCheck{};
    SteadyTime m_LastHousekeeping{};
    SteadyTime m_LastReport{};
    SteadyTime m_NetworkDeadline{};
    bool m_NetworkDeadlineSet = false;
    bool m_NetworkReported = false;
    bool m_ProjectRead = true;
    std::array<char, FailTextCapacity> m_FailText{};
};

} // namespace Zorvan
