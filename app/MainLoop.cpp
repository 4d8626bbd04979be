/*
 * Runs the supervisory pass on the main thread. A pass first serves shutdown requests, copies the
 * published state and relays it to the clients; the operation mode then decides whether it goes on
 * to bus, jog, commands and housekeeping or ends in a long pause. The steps share m_State, the
 * pass's copy of the robot state, and m_ClientHeld, which says whether the active client acquired
 * for the jog merge must still be released. Run sets the time stamps through Start before the
 * first pass and turns an escaped exception into a return code.
 */
#include "app/MainLoop.h"

#include "app/Shutdown.h"
#include "core/Log.h"
#include "kinematics/KinematicState.h"

#include <cstdio>
#include <exception>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

namespace Zorvan {

namespace {

using Logging::LogLevel;

constexpr double RadToDeg = 57.29577951308232;

const char* ProgramStateText(const StatusLineContext::Program& program)
{
    // This check comes first because the run state defaults to 1: without it, an empty interpreter
    // would show "Stp" instead of "None".
    if (!program.loaded)
        return "None";
    switch (program.runState) {
    case 1: return "Stp";
    case 0: return "Pau";
    case 2: return "Run";
    default: return "n/a";
    }
}

} // namespace

std::string FormatConsoleStatusLine(const DataTypes::RobotState& state, const StatusLineContext& context)
{
    std::ostringstream line;
    line << std::fixed << std::setprecision(1);
    const DataTypes::Matrix44& tcp = state.tcp;
    // The position is the last column of the TCP matrix, rows 0 to 2.
    line << "Pos: " << std::setw(7) << tcp(0, 3) << " " << std::setw(7) << tcp(1, 3) << " " << std::setw(7) << tcp(2, 3)
         << " " << std::setw(6) << state.a << " " << std::setw(6) << state.b << " " << std::setw(6) << state.c;
    line << "    Joints:";
    for (unsigned i = 0; i < context.robotAxes && i < state.targetJointPos.size(); ++i)
        line << std::setw(8) << state.targetJointPos[i];
    if (context.externalAxes != 0) {
        // At most three external axes are shown, and they start at index 6 of the joint arrays:
        // two external axes print entries 6 and 7.
        const unsigned count = context.externalAxes < 3 ? context.externalAxes : 3;
        line << "   ExtJ:";
        for (unsigned i = 0; i < count; ++i)
            line << std::setw(8) << state.targetJointPos[6 + i];
        line << "   Vel:";
        for (unsigned i = 0; i < count; ++i)
            line << std::setw(7) << state.setpointJointVel[6 + i];
    }
    if (context.toolAxes != 0)
        line << "   Grp: " << state.targetToolAxes[0];
    line << "   Status: " << state.hardwareStateString << ", " << Kinematic::TranslateKinErrorLog(state.kinematicState);
    line << "   Prog: " << ProgramStateText(context.motion) << ", " << ProgramStateText(context.logic);
    if (!context.cameraText.empty())
        line << context.cameraText;
    return line.str();
}

std::string FormatPlatformStatusLine(const DataTypes::RobotState& state)
{
    std::ostringstream line;
    line << std::fixed << std::setprecision(1);
    const DataTypes::Pose& pose = state.platformPose;
    const DataTypes::Pose& odometry = state.platformPoseOdometry;
    line << "Pltf: " << std::setw(5) << pose.heading * RadToDeg << " " << std::setw(5) << pose.position.x << " "
         << std::setw(5) << pose.position.y;
    line << "   PltfOdo: " << std::setw(5) << odometry.heading * RadToDeg << " " << odometry.position.x << " "
         << std::setw(5) << odometry.position.y;
    line << "  Axes: ";
    for (std::size_t i = 0; i < state.actualPlatformAxes.size(); ++i) {
        if (i != 0)
            line << " ";
        line << std::setw(8) << state.actualPlatformAxes[i];
    }
    return line.str();
}

MainLoop::MainLoop(MainLoopSystem& system, OperatorSlot& console, const std::atomic<bool>& stop)
    : m_System(system), m_Console(console), m_Stop(stop)
{
}

void MainLoop::Sleep(std::chrono::nanoseconds duration)
{
    if (m_Sleep) {
        m_Sleep(duration);
        return;
    }
    // libstdc++ resumes the sleep for the remaining time after a signal.
    std::this_thread::sleep_for(duration);
}

void MainLoop::ModeSleep()
{
    // Slices of one normal pass, so that a stop or a shutdown request is
    // served within 25 ms instead of up to 2 s.
    auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(ModePause);
    while (remaining.count() > 0) {
        if (m_Stop.load(std::memory_order_acquire) || Shutdown::HasPendingRequest())
            return;
        const std::chrono::nanoseconds slice = remaining < PassPause ? remaining : std::chrono::nanoseconds(PassPause);
        Sleep(slice);
        remaining -= slice;
    }
}

void MainLoop::Start()
{
    const SteadyTime now = Now();
    // Default time stamps lie at the clock's epoch; without this, the first pass could find every
    // period elapsed and do all the periodic work at once.
    m_LastVariableCheck = now;
    m_LastHousekeeping = now;
    m_LastReport = now;
}

int MainLoop::Run()
{
    Start();
    // The signal handlers were installed before the start-up: a signal that
    // came meanwhile ends the loop before its first pass, through the
    // ordered shutdown.
    Log::addInfo("Main loop started");
    while (!m_Stop.load(std::memory_order_acquire)) {
        try {
            Pass();
        } catch (const std::exception& e) {
            // The exception skipped the release at the end of Pass, so the client is given back
            // here before the loop ends.
            if (m_ClientHeld) {
                m_ClientHeld = false;
                m_System.ReleaseActiveClient();
            }
            Log::instance()->addInternal(LogLevel::FATAL, "MAIN LOOP EXCEPTION: %s", e.what());
            std::cerr << "Exception in Main Loop: " << e.what() << "\n";
            std::cerr.flush();
            return -1;
        }
    }
    return 0;
}

void MainLoop::RelayToClients()
{
    // The position is handed over before the data is published. With the two client pauses and the
    // pass pause, a normal pass sleeps 27 ms in all, on top of its work.
    m_System.ClientsSetCurrentPos(m_State);
    m_System.ClientsPublishData();
    Sleep(ClientPause);
    m_System.ClientsSendServerMessage();
    Sleep(ClientPause);
    m_System.ClientsPublishLogMessage();
}

void MainLoop::SeriousFailurePass()
{
    const std::string reason = m_System.GetSeriousFailReason();
    // The shown text is cut to 511 characters plus the terminator; the log line below gets the
    // whole reason.
    std::snprintf(m_FailText.data(), m_FailText.size(), "ERROR: %s", reason.c_str());
    m_System.DisplayAndServerSetMessage(m_FailText.data());
    Log::addFatal(reason);
    // A project that was never read is never written: its settings in memory
    // are defaults, and a save would put them over the user's file.
    if (m_ProjectRead && m_System.AcquireActiveClient()) {
        // The client is only a condition for the saves: they are requested while one is active. It
        // is released at once, so it is not held through the long pause.
        m_System.ReleaseActiveClient();
        m_System.SaveProjectDebounced();
        m_System.SaveRobotFileDebounced();
    }
    ModeSleep();
}

void MainLoop::BridgePass()
{
    m_System.DisplayAndServerSetMessage("CAN Bridge Mode");
    Log::addInfo("CAN Bridge Mode");
    // These attempts do not use up the connect budget, so an unconnected bus is tried again on
    // each bridge pass. A simulation does not connect here.
    if (!m_System.IsBusConnected() && !m_System.IsSimulation())
        m_System.ConnectBus();
    ModeSleep();
}

void MainLoop::ConnectBusIfNeeded()
{
    if (m_ConnectBudget <= 0 || m_System.IsBusConnected())
        return;
    Log::addSeparatorInfo("Connecting CAN bus...");
    // The budget counts attempts, successful or not, and is not refilled: after the fifth, a later
    // loss of the bus is no longer answered here. Each attempt on real hardware first holds up the
    // pass for one second.
    --m_ConnectBudget;
    if (!m_System.IsSimulation())
        Sleep(ConnectPause);
    m_System.ConnectBus();
}

void MainLoop::MergeJogValues(const JogValues& console, const JogValues& display, const JogValues& gamepad,
                              const JogValues* client, JogValues& out)
{
    bool allZero = true;
    for (std::size_t i = 0; i < out.size(); ++i) {
        // Sources add up per axis, so console 10 and display -10 cancel to 0. The client is not
        // part of the sum: it takes over all nine values, and only if every sum is 0. A single
        // jogged axis elsewhere shuts out the client's whole set.
        out[i] = console[i] + display[i] + gamepad[i];
        if (out[i] != 0.0f)
            allZero = false;
    }
    if (allZero && client != nullptr)
        out = *client;
}

void MainLoop::MergeJog()
{
    // The hold lasts beyond this method, because PickAndExecuteCommand takes the client's command
    // under it; Pass releases it at the end.
    m_ClientHeld = m_System.AcquireActiveClient();
    m_System.GetDisplayJogValues(m_DisplayJog);
    m_Console.GetJogValues(m_ConsoleJog);
    // The order counts: reading index 0 makes the gamepad evaluate its buttons and sticks, and the
    // other axes follow from that.
    for (std::size_t i = 0; i < m_GamepadJog.size(); ++i)
        m_GamepadJog[i] = m_System.GetGamepadJogValue(static_cast<int>(i));
    if (m_ClientHeld)
        m_System.GetClientJogValues(m_ClientJog);
    // Without a held client, m_ClientJog may still contain an earlier pass's values; the null
    // pointer keeps them out of the merge.
    MergeJogValues(m_ConsoleJog, m_DisplayJog, m_GamepadJog, m_ClientHeld ? &m_ClientJog : nullptr, m_JogValues);
    // Sent on every normal pass, even unchanged or all zero, since the call also rearms the jog
    // watchdog.
    m_System.SetJogValues(m_JogValues);
}

void MainLoop::Execute(const OperatorCommand& command)
{
    // Without an executor a command already taken from its source is dropped.
    if (!m_Executor)
        return;
    try {
        m_Executor(command, m_State);
    } catch (const std::exception& e) {
        // One failed command must not end the process without its ordered
        // shutdown (no saves, robot not reset).
        Log::instance()->addInternal(LogLevel::ERROR, "MainLoop: operator command %d failed: %s", command.code,
                                     e.what());
    }
}

void MainLoop::PickAndExecuteCommand()
{
    // Each source's command of this pass is carried out, display first,
    // then console, then the active client: none is dropped for another
    // (each is carried out or refused with its line).
    std::array<OperatorCommand, 3> taken{};
    // A refused take is reset to an empty command, so that anything left in the entry is not
    // executed.
    if (!m_System.TakeDisplayCommand(taken[0]))
        taken[0] = {};
    if (!m_Console.TakeCommand(taken[1]))
        taken[1] = {};
    if (!m_ClientHeld || !m_System.TakeClientCommand(taken[2]))
        taken[2] = {};
    // The first command uses the copy made at the start of the pass. With a display and a client
    // command, the state is copied again once, before the client's.
    bool first = true;
    for (const OperatorCommand& command : taken) {
        if (command.code == OperatorCommand::None)
            continue;
        // A later command sees what the earlier one left (a reset, a new
        // mode), not the state from before it.
        if (!first)
            m_System.CopyPublishedState(m_State);
        first = false;
        Execute(command);
    }
}

void MainLoop::Housekeeping()
{
    const SteadyTime now = Now();
    // The stamp moves to the current time, not by one period, so a late pass causes no burst of
    // catching up. Intervals run slightly long: with passes of 27 ms, the one-second check comes
    // at the 38th, after 1026 ms.
    if (now - m_LastVariableCheck > VariablePeriod) {
        if (m_System.IsVariableWriteDue())
            m_System.WriteVariables();
        m_LastVariableCheck = now;
    }
    if (now - m_LastHousekeeping > HousekeepingPeriod) {
        m_System.SaveProjectDebounced();
        m_System.SaveRobotFileDebounced();
        // A connection is only attempted while no gamepad is connected, so the motors are disabled
        // once per new connection and not every four seconds.
        if (!m_System.IsGamepadConnected() && m_System.ConnectGamepad()) {
            m_System.DisableMotors();
            Log::addInfo("New joystick connection detected: disabling motors as a safety precaution.");
        }
        const StatusLineContext context = m_System.GetStatusLineContext();
        Log::addInfo(FormatConsoleStatusLine(m_State, context));
        if (context.platformAxes != 0)
            Log::addInfo(FormatPlatformStatusLine(m_State));
        m_LastHousekeeping = now;
    }
    if (now - m_LastReport > ReportPeriod) {
        m_System.PrintReports(m_State);
        m_LastReport = now;
    }
    // The separate flag is needed because an unset deadline lies at the clock's epoch and would
    // look long past.
    if (!m_NetworkReported && m_NetworkDeadlineSet && m_NetworkDeadline < now) {
        m_System.LogNetworkAddressesActive();
        m_NetworkReported = true;
    }
}

void MainLoop::Pass()
{
    // Shutdowns that other threads asked for run here, on the main thread.
    Shutdown::RunPendingRequest();

    m_System.DisplaySetStatus(m_State.hardwareStateString);
    m_System.CopyPublishedState(m_State);
    RelayToClients();

    switch (m_System.GetOperationMode()) {
    // Both special modes return before the client is acquired, so nothing is left to release. Jog
    // values and operator commands are not fetched in these modes.
    case operationMode::SeriousFail: SeriousFailurePass(); return;
    case operationMode::CANBridge: BridgePass(); return;
    case operationMode::Normal: break;
    }

    ConnectBusIfNeeded();
    m_System.DisplaySetValues(m_State);
    MergeJog();
    PickAndExecuteCommand();
    Housekeeping();
    Sleep(PassPause);
    if (m_ClientHeld) {
        // The flag is cleared before the call, so that a release that throws is not repeated by
        // the handler in Run.
        m_ClientHeld = false;
        m_System.ReleaseActiveClient();
    }
}

} // namespace Zorvan
