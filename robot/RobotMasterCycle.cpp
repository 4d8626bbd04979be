// The control cycle: operation mode, the hardware exchange, the update of
// the working state, the position and serial-message logs, the program
// information, the jog watchdog's place, the motion source, the read-back of
// the hardware's values, statistics and the publication. The jogging itself
// is in RobotMasterJog.cpp, the mobile platform in
// RobotMasterCyclePlatform.cpp, the program, move-to, position-interface and
// logic sources in RobotMasterMotion.cpp.
//
// Everything here runs on the timer thread. The tick takes its locks with
// try-lock only; what it calls is bounded and, in steady state, allocates
// nothing (log lines and the position log excepted).

#include "robot/RobotMaster.h"

#include "robot/ReferencingGate.h"
#include "robot/ShutdownStop.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "core/SystemSupport.h"
#include "core/TickLog.h"
#include "hardware/HardwareModule.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/KinematicState.h"
#include "kinematics/tools/Tool.h"
#include "platform/PlatformKinematic.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>
#include <string_view>
#include <utility>

namespace Zorvan {

using Logging::LogLevel;

namespace {

constexpr int WorkloadWindow = 50;
// A statistics window longer than this (the timer stalled) is dropped.
constexpr std::chrono::nanoseconds LongestWindow{49'999'999'999};
constexpr const char* SerialMessageLogFile = "../SerialMessages.csv";

bool IsEnabledOrHoming(std::string_view state)
{
    return state == "NoError" || state == "operation_enabled" || state == "Homing";
}

void DefaultSleep(std::chrono::nanoseconds duration)
{
    if (duration <= std::chrono::nanoseconds::zero())
        return;
    const auto ns = duration.count();
    timespec rest{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

void LogLoopException(const char* text)
{
    Log::instance()->addInternal(LogLevel::ERROR, "ROBOTMASTER LOOP EXCEPTION: %s", text);
    TickLog::Instance().PostOutput("Error in Main Loop: %s\n", text);
}

} // namespace

void RobotMaster::Sleep(std::chrono::nanoseconds duration) const
{
    if (m_Sleep)
        m_Sleep(duration);
    else
        DefaultSleep(duration);
}

void RobotMaster::SetClock(ClockFunction clock)
{
    std::lock_guard cycle(m_CycleMutex);
    m_Clock = std::move(clock);
}

void RobotMaster::SetSleepFunction(SleepFunction sleep)
{
    std::lock_guard hardware(m_HardwareMutex);
    m_Sleep = std::move(sleep);
}

void RobotMaster::SetTickObserver(TickObserver observer)
{
    std::lock_guard cycle(m_CycleMutex);
    m_TickObserver = std::move(observer);
}

std::chrono::nanoseconds RobotMaster::GetEnabledTime() const
{
    return Now() - SteadyTime(SteadyTime::duration(m_EnableTime.load()));
}

void RobotMaster::StartPositionLogging()
{
    m_PositionLogRestart.store(true);
    m_PositionLogging.store(true);
}

void RobotMaster::StopPositionLogging() { m_PositionLogging.store(false); }

bool RobotMaster::IsProgramRunning() const
{
    return m_IPO.IsReplayRunning() || m_MoveToIPO.IsReplayRunning() || (m_IPOPltf && m_IPOPltf->IsRunning());
}

int RobotMaster::GetCycleOperationMode() const { return m_OperationModesActive ? m_OperationMode.load() : 0; }

void RobotMaster::UpdateConfiguration()
{
    m_CpuTemperature.store(static_cast<float>(Hardware::SystemSupport::GetCPUTemperature()));
    if (m_ShutdownRequested.exchange(false)) {
        ShutdownHook hook;
        {
            std::lock_guard lock(m_HookMutex);
            hook = m_ShutdownHook;
        }
        if (hook)
            hook(true);
    }
}

// ---- The tick ---------------------------------------------------------------

void RobotMaster::tick()
{
    // What the cycle logs is written by the tick log's thread.
    const TickLog::Scope onCycle;
    StateSingleton& state = StateSingleton::Instance();
    const operationMode mode = state.m_OperationMode.load(std::memory_order_acquire);
    if (mode != operationMode::Normal) {
        // Serious failure or CAN bridge: the cycle idles and publishes
        // nothing, so waiters stay blocked. In serious failure the bus is
        // let go as soon as the protocol reports a connection; a protocol's
        // Disconnect never waits for its bus reader (the main loop's next
        // Connect finishes that).
        m_TickIdle = true;
        std::unique_lock cycle(m_CycleMutex, std::try_to_lock);
        if (!cycle.owns_lock())
            return;
        // The drives are not observed while idle (in CAN-bridge mode
        // another master may move them): where they stand is unknown. The
        // wheels' set-points stand meanwhile.
        m_DriveStandstill.Forget();
        m_PlatformStanding.store(true);
        if (mode == operationMode::SeriousFail && m_HardwareProtocol && m_HardwareProtocol->GetConnectionStatus())
            m_HardwareProtocol->Disconnect();
        return;
    }

    const SteadyTime tickStart = Now();
    // Hardware lock first, as every blocking operation takes them. While a
    // blocking operation or a configuration change holds either lock, the
    // cycle skips its work and sends the last published state out again
    // (the operation is writing the working state). The busy flag alone
    // (start-up, destruction) skips the work but publishes the working state.
    std::unique_lock hardware(m_HardwareMutex, std::try_to_lock);
    std::unique_lock cycle(m_CycleMutex, std::defer_lock);
    if (hardware.owns_lock() && cycle.try_lock()) {
        ApplyIORequests();
        if (!m_HardwareBusy.load(std::memory_order_acquire))
            RunCycle(tickStart);
        UpdateStatistics(tickStart, m_RobotState);
        m_RobotState.temperatureCPU = m_StatisticsCpuTemperature;
        PublishRobotState();
    } else {
        // Only this thread writes the published state, so it reads it
        // without the lock.
        UpdateStatistics(tickStart, m_Published.WriterLatest());
        RepublishRobotState();
    }
    if (m_TickObserver)
        m_TickObserver(tickStart, Now());
}

void RobotMaster::RunCycle(SteadyTime tickStart)
{
    // The interpreters' stops made by the cycle do not wait for the drives.
    const Programs::IPO::ControlCycleScope onCycle;
    ++m_MotionCycle;
    try {
        // 4. The first normal cycle after an idle operation mode resets:
        // the programs stop at once, and the targets are taken where the
        // drives stand once their reports have stood still (they were not
        // observed while idle). The protocol's reports are as old as the
        // last set-point: it sends none before a drive has reported again.
        if (m_TickIdle) {
            m_TickIdle = false;
            m_HardwareProtocol->ForgetDriveReports();
            m_DriveStandstill.Forget();
            m_ResetAfterIdle.store(true);
            m_GripperCommandStale.store(true);
            if (!m_DriveStandstill.Stand()) {
                m_IPO.ErrorState(Programs::IPO::USER, false, "");
                ResetVelocities();
            }
        }
        if (m_ResetAfterIdle.load() && m_DriveStandstill.Stand()) {
            m_ResetAfterIdle.store(false);
            Reset();
        }
        const std::shared_ptr<Hardware::HardwareProtocol>& protocol = m_HardwareProtocol;
        HardwareExchange(); // 5
        ReferencingGate::Watch(*this);
        ObserveDrives();
        DynamicsCheck(Now()); // 6
        FollowUndrivenJoints(); // 7
        ForwardKinematics(); // 8
        WritePositionLog(tickStart); // 9
        WriteSerialMessageLog(tickStart); // 10
        UpdateProgramInformation(); // 11
        CheckJogValues(); // 12
        DetectProgramPause(); // 13
        StoreCurrentPosition(); // 14
        protocol->SendSync(); // 15
        m_RobotState.velocityOverride = m_Override.load(); // 16
        UpdateOperationMode(); // 17
        RunReferenceAllSequence(); // 18
        RunReferencingProgram(); // 19
        CompleteBrakeRelease(Now()); // 20
        CheckHardwareStateChange(); // 21
        RunMotionSource(); // 22
        // Its replies say whether the stream is the motion source; the
        // switches tell it at once, this every cycle after them.
        m_PositionInterface.SetInUse(m_UsePositionInterface.load());
        RecordArmStep();
        ApplyBrakeWhenStanding();
        // A set-point leaves for the drives in the cycle after it was made:
        // they stand once it stood in this cycle and the one before.
        const bool atRest = ArmAtRest() && WheelsAtRest();
        m_AtRest.store(atRest && m_AtRestCycleBefore);
        m_AtRestCycleBefore = atRest;
        m_SetPointSource = SetPointSourceName();
        RunLogicProgram(); // 23
        UpdateTool(); // 24
        ExchangeDigitalIO(Now()); // 25
        ReadBackState(); // 26
        if (m_PlatformKinematic) // 27
            UpdatePlatform();
        UpdateCartesianVelocity();
    } catch (const std::exception& e) {
        LogLoopException(e.what());
    } catch (...) {
        LogLoopException("unknown exception");
    }
    UpdateAppProgramMemory();
}

// ---- Steps 5 to 16 --------------------------------------------------------

void RobotMaster::HardwareExchange()
{
    DataTypes::RobotState& s = m_RobotState;
    s.kinematicState = 0;
    // The drives get what the monitor lets pass; the working state keeps
    // what the sources asked for, so that they go on from their own.
    const std::array<float, 9> requested = s.targetJointPos;
    // The one belief of which drives follow, settled for this exchange: the
    // protocol's frames go by it, and so does everything the cycle does.
    m_HardwareProtocol->GetJointFollowing(m_JointBeliefs);
    for (std::size_t j = 0; j < m_FollowingJoints.size(); ++j)
        m_FollowingJoints[j] = m_JointBeliefs[j].following == Hardware::AxisModule::Following::Follows;
    m_HardwareProtocol->GetReferencingJoints(m_ReferencingJoints);
    if (m_SetPointMonitorActive)
        GuardSetPoint();
    m_HardwareProtocol->SetJoints(s);
    s.targetJointPos = requested;
    m_HardwareProtocol->GetJoints(&s);
}

void RobotMaster::GuardSetPoint()
{
    const Kinematic::RobotKinematic& kinematic = *m_Kinematic;
    const double dt = (m_CycleTimeMs > 0 ? m_CycleTimeMs : 1) / 1000.0;
    SetPointMonitor::Limits limits;
    const int externalAxes = ExternalAxisCount();
    for (std::size_t j = 0; j < limits.size(); ++j) {
        SetPointMonitor::JointLimit& limit = limits[j];
        const bool robotJoint = j < 6 && static_cast<int>(j) < kinematic.m_NumRobotJoints;
        const int e = static_cast<int>(j) - 6;
        const bool externalAxis = e >= 0 && e < static_cast<int>(kinematic.m_NumExtAxes) && e < externalAxes;
        // A velocity-driven axis takes no position set-point.
        limit.judged = robotJoint || (externalAxis && !ExternalAxisInVelocityMode(e));
        if (!limit.judged)
            continue;
        const Motion::JointStepLimit step = kinematic.StepLimit(j, dt);
        limit.most = kinematic.m_Limits.jointVel[j] * dt;
        const double acc = kinematic.m_Limits.jointAcc[j];
        limit.change = acc > 0.0 ? acc * dt * dt : 0.0;
        limit.hasRange = step.hasRange;
        limit.min = step.min;
        limit.max = step.max;
        // A drive that follows no set-point starts from where it stands,
        // at rest, once it follows again; the others are judged on, also
        // while another drive is in fault.
        limit.follows = m_FollowingJoints[j];
        limit.standing = m_RobotState.actualJointPos[j];
        // A drive that follows and answered of late: its report lags the
        // set-point by what a drive lags, or they disagree.
        limit.reported = m_FollowingJoints[j] && m_JointBeliefs[j].fresh;
        limit.slack = m_JointBeliefs[j].slack;
    }
    // The targets of the working state before the robot master's first
    // cycles are not yet the kinematic's: the first it made is the basis.
    if (m_SetPointsMade < 2)
        m_SetPointMonitor.Restart();
    m_SetPointMonitor.Judge(m_RobotState.targetJointPos, limits, m_SetPointSource, Now().time_since_epoch().count());
}

const char* RobotMaster::SetPointSourceName() const
{
    switch (m_LastSource) {
    case MotionSourceKind::Program: return m_IPO.IsReplayRunning() ? "program" : "program's stop";
    case MotionSourceKind::MoveTo: return m_MoveToIPO.IsReplayRunning() ? "move-to" : "move-to's stop";
    case MotionSourceKind::PositionInterface: return "stream";
    case MotionSourceKind::Jog: return "jog";
    case MotionSourceKind::Brake: return "hand-over";
    case MotionSourceKind::None: break;
    }
    if (m_IPOPltf && m_IPOPltf->IsRunning())
        return "mission";
    return m_MotionGateOpen ? "cycle" : "closed gate";
}

void RobotMaster::DynamicsCheck(SteadyTime now)
{
    std::array<float, 9> jog;
    for (std::size_t i = 0; i < jog.size(); ++i)
        jog[i] = m_JogValues[i].load(std::memory_order_relaxed);
    const std::array<float, 9> sent = jog;
    const std::chrono::nanoseconds sinceEnable = now - SteadyTime(SteadyTime::duration(m_EnableTime.load()));
    const bool ok = m_DynamicControl.Update(m_RobotState, jog, sinceEnable);
    // Force control turns the measured deviation into jog values.
    if (jog != sent)
        for (std::size_t i = 0; i < jog.size(); ++i)
            m_JogValues[i].store(jog[i], std::memory_order_relaxed);
    if (ok)
        return;
    if (m_IPO.IsReplayRunning()) {
        Log::addInfo("DynamicControl: Dynamic stop has been triggered -> stopping program, disabling motors.");
        StopProgram(Programs::IPO::ERROR);
    } else {
        Log::addInfo("DynamicControl: Dynamic stop has been triggered -> Disabling motors.");
    }
    EnableMotors(false);
}

void RobotMaster::FollowUndrivenJoints()
{
    // What moves a joint now is not the set-point: the hand, in zero
    // torque, or its drive, on a referencing run of its own (it took no
    // set-point at this cycle's exchange), or it is held where it stands
    // until the command comes there (enabled again, or heard again after
    // it went unheard). Its commanded position is where it reports it
    // stands (a held one: where it is held, which it is sent: a report that
    // glitched is never taken for a drive that follows the next cycle), and
    // the set-point monitor judges the next one from there, at rest: the
    // cycle in which a drive's reference is taken passes its new position
    // on without a step.
    Hardware::HardwareProtocol& protocol = *m_HardwareProtocol;
    const auto handGuided = [&](unsigned i) {
        if (!m_ZeroTorqueActive.load() || i >= m_ZeroTorqueJoints.size() || !m_ZeroTorqueJoints[i])
            return false;
        if (i < 6)
            return i < protocol.GetRobotAxisCount();
        const unsigned e = i - 6;
        if (e >= protocol.GetExternalAxisCount())
            return false;
        try {
            const std::shared_ptr<Hardware::AxisModule> axis = protocol.GetExternalAxis(e);
            return axis && axis->m_ControlMode.load() != Hardware::AxisModule::Velocity;
        } catch (const std::exception&) {
            return false; // an axis gone meanwhile is not followed
        }
    };
    bool copied = false;
    for (unsigned i = 0; i < 9; ++i) {
        const Hardware::HardwareProtocol::JointBelief& belief = m_JointBeliefs[i];
        const bool held = belief.Held();
        const bool byItself = belief.heard && belief.following == Hardware::AxisModule::Following::ByItself;
        if (!held && !byItself && !handGuided(i))
            continue;
        m_RobotState.targetJointPos[i] = held ? static_cast<float>(belief.heldAt) : m_RobotState.actualJointPos[i];
        m_SetPointMonitor.SetBasis(i, m_RobotState.targetJointPos[i]);
        copied = true;
    }
    if (copied)
        m_Kinematic->SetJoints(m_RobotState.targetJointPos, false);
}

void RobotMaster::ForwardKinematics()
{
    m_Kinematic->GetPosition(m_RobotState);
    m_RobotState.UpdateABC();
    // Path and point-sequence motions leave out the directions the robot
    // cannot move in.
    std::array<bool, 3>& axes = m_RobotState.cartesianAxisAvailable;
    m_Kinematic->GetMoveDirections(axes[0], axes[1], axes[2]);
}

void RobotMaster::WritePositionLog(SteadyTime tickStart)
{
    if (m_PositionLogRestart.exchange(false)) {
        // Every start begins new files under the same names.
        m_PositionLogger.Close();
        m_SerialMessageLogger.Close();
    }
    const DataTypes::Vector3 tcp = m_RobotState.tcp.GetTranslation();
    if (!m_PositionLogging.load()) {
        if (m_PositionLogger.IsOpen())
            m_PositionLogger.Close();
        return;
    }
    if (!m_PositionLogger.IsOpen()) {
        m_PositionLogger.Open(m_PositionLogFileName);
        m_PositionLogStart = tickStart;
        m_LastLoggedTcpPosition = {tcp.x, tcp.y, tcp.z};
        if (!m_PositionLogger.IsOpen())
            return;
    }
    const DataTypes::RobotState& s = m_RobotState;
    const double cycleMs = m_CycleTimeMs > 0 ? m_CycleTimeMs : 1;
    const double dx = tcp.x - m_LastLoggedTcpPosition[0];
    const double dy = tcp.y - m_LastLoggedTcpPosition[1];
    const double dz = tcp.z - m_LastLoggedTcpPosition[2];
    const double seconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::microseconds>(tickStart - m_PositionLogStart).count()) *
        1e-6;
    std::array<double, 41> v{};
    v[0] = seconds;
    v[1] = tcp.x;
    v[2] = tcp.y;
    v[3] = tcp.z;
    v[4] = dx * 1000.0 / cycleMs;
    v[5] = dy * 1000.0 / cycleMs;
    v[6] = dz * 1000.0 / cycleMs;
    v[7] = std::sqrt(dx * dx + dy * dy + dz * dz) * 1000.0 / cycleMs;
    v[8] = s.a;
    v[9] = s.b;
    v[10] = s.c;
    for (std::size_t j = 0; j < 6; ++j) {
        v[11 + 2 * j] = s.targetJointPos[j];
        v[12 + 2 * j] = s.actualJointPos[j];
        v[23 + j] = s.setpointJointVel[j];
        v[29 + j] = s.setpointJointAcc[j];
        v[35 + j] = s.setpointJointPos[j];
    }
    // The row in the logger's format: 41 "%f" joined by ';'.
    char row[2048];
    int length = 0;
    for (std::size_t i = 0; i < v.size() && length >= 0 && length < static_cast<int>(sizeof row); ++i)
        length +=
            std::snprintf(row + length, sizeof row - static_cast<std::size_t>(length), i == 0 ? "%f" : ";%f", v[i]);
    if (length < 0 || length >= static_cast<int>(sizeof row)) {
        Log::addError("CSVLogger: Failed to write log entry");
    } else {
        m_PositionLogRow.assign(row, static_cast<std::size_t>(length));
        if (m_PositionLogger.useDecimalComma)
            Logging::CSVLogger::ReplaceDecimalSeparator(m_PositionLogRow, ',');
        m_PositionLogger.AddLine(m_PositionLogRow);
    }
    m_LastLoggedTcpPosition = {tcp.x, tcp.y, tcp.z};
}

void RobotMaster::WriteSerialMessageLog(SteadyTime tickStart)
{
    Hardware::HardwareProtocol& protocol = *m_HardwareProtocol;
    if (protocol.IsLogActive()) {
        if (!m_SerialMessageLogger.IsOpen()) {
            m_SerialMessageLogger.Open(SerialMessageLogFile);
            protocol.m_LogStartTime = tickStart;
        }
        protocol.LogLastCmds(m_SerialMessageLogger);
    } else if (m_SerialMessageLogger.IsOpen()) {
        m_SerialMessageLogger.Close();
    }
}

void RobotMaster::UpdateProgramInformation()
{
    DataTypes::RobotState& s = m_RobotState;
    // The published program list, read in place: the name is copied only
    // when it changed.
    static const std::string noProgram;
    const std::shared_ptr<const Programs::ProgramList> programs = m_IPO.GetPrograms();
    const std::string& name = programs && !programs->empty() ? programs->front().m_FileName : noProgram;
    if (s.programName != name)
        s.programName = name;
    s.programCommandIndex = m_IPO.GetCurrentCommandIdx();
    s.programIndex = m_IPO.GetActiveProgramIdx();
    if (m_IPO.IsReplayRunning()) {
        s.programState = 1;
    } else if (s.programCommandIndex >= 0) {
        s.programState = 2;
    } else {
        s.programState = 0;
        m_ProgramMemory.TryStoreCycleVariable(m_PathIndexVariable, Programs::StoreContentType::Unchanged, true);
    }
}

void RobotMaster::StoreCurrentPosition()
{
    // A front end reading the variables meanwhile: the next cycle stores.
    m_ProgramMemory.TryStoreCycleVariablePos(Programs::SYSTEM_VARIABLE_POSITION_NAME, m_RobotState,
                                             Programs::StoreContentType::Both);
    // A run state the interpreters could not write when it changed.
    m_ProgramMemory.WriteDueRunStates();
}

// ---- Steps 17 to 21 -----------------------------------------------------------

void RobotMaster::CompleteBrakeRelease(SteadyTime now)
{
    if (!m_BrakeReleasePending.load())
        return;
    const SteadyTime requested(SteadyTime::duration(m_BrakeReleaseRequestTime.load()));
    if (now - requested <= std::chrono::milliseconds(m_BrakeDelayMs.load()))
        return;
    // Released only once the drives hold the axes.
    if (!IsEnabledOrHoming(m_RobotState.hardwareStateString))
        return;
    SetBrakeLocked(true, true);
    m_BrakeReleasePending.store(false);
}

// ---- Step 22: the motion source --------------------------------------------

bool RobotMaster::MotionGateOpen(bool& referencedForCart)
{
    DataTypes::RobotState& s = m_RobotState;
    Hardware::HardwareProtocol& protocol = *m_HardwareProtocol;
    // 1. Referencing gates the Cartesian modes.
    referencedForCart = !protocol.GetConnectionStatus() || !protocol.m_ReferencingMandatory || protocol.IsReferenced();

    // 2. Hardware ready (the text of the previous cycle), and no joint held
    // where its drive stands until the command comes there (enabled or
    // heard again): a source's steps would keep it held for as long as it
    // runs. The others come to rest, the command stands there for an
    // exchange and the hold ends.
    const std::string_view state = s.hardwareStateString;
    const bool stateReady = m_DebugMode || state == "NoError" || state == "operation_enabled";
    m_HardwareNotReady = !stateReady || AnyJointHeld();
    if (m_HardwareNotReady) {
        const auto reason = [&] {
            return stateReady ? std::string("Hardware error: a drive is held where it stands")
                              : "Hardware error " + s.hardwareStateString;
        };
        if (m_IPO.IsReplayRunning())
            m_IPO.ErrorState(Programs::IPO::ERROR, true, reason());
        if (m_MoveToIPO.IsReplayRunning()) {
            m_MoveToIPO.Stop(Programs::IPO::ERROR, reason());
            m_MoveToIPO.DeleteAll();
        }
        s.kinematicState = 99;
        ResetVelocitiesLocked();
        return false;
    }

    // 3. Brake applied.
    if (IsBrakeActiveLocked()) {
        if (m_IPO.GetRunState() == Programs::IPO::RUNNING) {
            m_IPO.ErrorState(Programs::IPO::ERROR, false, "Brake active");
            ResetVelocitiesLocked();
        }
        if (m_MoveToIPO.IsReplayRunning()) {
            m_MoveToIPO.Stop(Programs::IPO::ERROR, "Brake active");
            m_MoveToIPO.DeleteAll();
        }
        s.kinematicState = 98;
        ResetVelocitiesLocked();
        return false;
    }

    // 4. No motion in operation mode 2; the set-points stay once the arm
    // stands, after the sources have brought it to rest.
    return GetCycleOperationMode() != 2 || ArmMoving();
}

void RobotMaster::RunMotionSource()
{
    if (m_MotionHeld.load())
        ShutdownStop::HoldSources(*this);
    m_IPO.SettleStoppedExternal(&m_RobotState);
    ObserveArmStep();
    // Each source says what it did; the gate closed: nothing.
    m_SourceBefore = std::exchange(m_LastSource, MotionSourceKind::None);
    bool referenced = true;
    m_MotionGateOpen = MotionGateOpen(referenced);
    if (!m_MotionGateOpen) {
        if (m_HardwareNotReady && AnyJointFollows()) {
            ControlledStop();
            return;
        }
        // Nothing moves: no path comes to rest along itself any more.
        m_IPO.CancelHalt();
        m_MoveToIPO.CancelHalt();
        return;
    }
    m_RefusedThisCycle = false;
    RunOpenGateSource(referenced);
    // A refusal that repeats is logged once; a source that stepped without
    // one ends it.
    if (!m_RefusedThisCycle)
        m_RefusalLogged = false;
}

void RobotMaster::RunOpenGateSource(bool referenced)
{
    if (RunProgramSource() || RunMoveToSource() || RunPositionInterfaceSource())
        return;

    if (GetCycleOperationMode() == 2) {
        // No motion: what a jog left moving comes to rest.
        m_RobotState.kinematicState = BrakeSetPoint();
        m_LastSource = MotionSourceKind::Brake;
        return;
    }
    m_JogRefusedShown = false;
    m_LastSource = MotionSourceKind::Jog;
    // Every refusal brakes, whatever the kinematic threw: a set-point left
    // where it was would stop the arm within one cycle.
    switch (m_MotionMode.load()) {
    case MotionType::Joint: try { JogJoints();
        } catch (const std::exception& e) {
            ResetVelocitiesLocked();
            BrakeOnRefusal(e, "Error during joint motion: %s");
        }
        break;
    case MotionType::CartBase:
    case MotionType::CartTool: {
        const bool tool = m_MotionMode.load() == MotionType::CartTool;
        if (!referenced)
            break;
        try {
            JogCartesian(tool);
        } catch (const std::exception& e) {
            BrakeOnRefusal(e, tool ? "Error during cart-tool motion: %s" : "Error during cart-base motion: %s");
        }
        FollowModbusExternalVelocities();
        break;
    }
    case MotionType::Platform: JogPlatform(); break;
    default: break;
    }
}

// ---- Steps 23 to 27 ------------------------------------------------------------

void RobotMaster::UpdateTool()
{
    const std::shared_ptr<Kinematic::Tool::Tool>& tool = m_Kinematic->m_Tool;
    if (!tool)
        return;
    // A bus gripper's set-point waits while its axis takes none (switched
    // off, or held where it stands until the set-point comes there), as a
    // joint's does: a step made meanwhile would be refused, and hold it.
    const std::shared_ptr<Hardware::AxisModule> axis = GripperAxis();
    if (!axis || axis->FollowsSetPoints())
        tool->Update(m_RobotState);
    // Its actual position is what its axis reports (the axis takes the
    // state as its position), not the set-point Update publishes.
    if (axis)
        m_RobotState.actualToolAxes[0] = tool->HWPositionOfState(static_cast<float>(axis->m_ActualPosition));
}

void RobotMaster::ReadBackState()
{
    DataTypes::RobotState& s = m_RobotState;
    Hardware::HardwareProtocol& protocol = *m_HardwareProtocol;
    m_Kinematic->GetJoints(s.targetJointPos);
    m_Kinematic->GetVelocities(s.setpointJointVel);
    m_SetPointsMade = std::min(m_SetPointsMade + 1, 2);
    protocol.GetErrorShort(s.hardwareStateString, m_ErrorTextScratch);
    AddRMErrorCodes(s.hardwareStateString);
    s.supplyVoltage = protocol.m_SupplyVoltage;
    s.currentAll = protocol.m_TotalCurrent;
    s.eStop = protocol.m_EStopState;
    protocol.GetErrorCodes(s.jointErrorCodes);
    protocol.GetTemperatures(s.temperatureBoard, s.temperatureMotor);
    protocol.GetCurrents(s.jointCurrents);
    protocol.GetReferenceStatus(s.moduleReferenced, s.allReferenced);
    m_PositionInterface.SetCurrentPosition(s);
}

void RobotMaster::UpdateCartesianVelocity()
{
    const DataTypes::Vector3 tcp = m_RobotState.tcp.GetTranslation();
    const float dx = tcp.x - m_LastTcpPosition[0];
    const float dy = tcp.y - m_LastTcpPosition[1];
    const float dz = tcp.z - m_LastTcpPosition[2];
    const float cycleMs = static_cast<float>(m_CycleTimeMs > 0 ? m_CycleTimeMs : 1);
    m_LastCartesianVelocity = std::sqrt(dx * dx + dy * dy + dz * dz) * 1000.0f / cycleMs;
    m_RobotState.cartesianVelocity = m_LastCartesianVelocity;
    m_LastTcpPosition = {tcp.x, tcp.y, tcp.z};
}

void RobotMaster::UpdateAppProgramMemory()
{
    try {
        // Held by a front end installing a hook: the apps' writes stay
        // queued for the next cycle.
        std::unique_lock lock(m_HookMutex, std::try_to_lock);
        if (!lock.owns_lock())
            return;
        ApplyDueModbusVelocityReset();
        if (m_AppProgramMemoryHook)
            m_AppProgramMemoryHook(m_ProgramMemory);
    } catch (const std::exception& e) {
        LogLoopException(e.what());
    } catch (...) {
        LogLoopException("unknown exception");
    }
}

// ---- Step 28: statistics -----------------------------------------------------

void RobotMaster::UpdateStatistics(SteadyTime tickStart, const DataTypes::RobotState& view)
{
    const SteadyTime now = Now();
    m_CycleBusyTime += now - tickStart;
    if (++m_WorkloadCycleCount < WorkloadWindow)
        return;
    const std::chrono::nanoseconds window = now - m_WorkloadWindowStart;
    m_WorkloadWindowStart = now;
    m_WorkloadCycleCount = 0;
    if (window > LongestWindow)
        return; // the timer stalled: no statistics, the busy time carries over

    const auto busyMs = std::chrono::duration_cast<std::chrono::milliseconds>(m_CycleBusyTime).count();
    const float cycleMs = static_cast<float>(m_CycleTimeMs > 0 ? m_CycleTimeMs : 1);
    m_Workload.store(static_cast<float>(busyMs) / (static_cast<float>(WorkloadWindow) * cycleMs));
    m_CycleBusyTime = std::chrono::nanoseconds::zero();
    m_StatisticsCpuTemperature = m_CpuTemperature.load();

    StateSingleton& state = StateSingleton::Instance();
    const int windowMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(window).count());
    state.IncreaseSystemVariables(SystemVar::UpTimeComplete, windowMs);
    if (!IsEnabledOrHoming(view.hardwareStateString))
        return;
    state.IncreaseSystemVariables(SystemVar::UpTimeEnabled, windowMs);
    if (CountDirectionChanges(view.targetJointPos) > 0.1f)
        state.IncreaseSystemVariables(SystemVar::UpTimeMotion, windowMs);
}

float RobotMaster::CountDirectionChanges(const std::array<float, 9>& targets)
{
    StateSingleton& state = StateSingleton::Instance();
    float travelled = 0.0f;
    for (std::size_t i = 0; i < 9; ++i) {
        const float p = targets[i];
        travelled += std::fabs(p - m_DirCountLastPos[i]);
        m_DirCountLastPos[i] = p;
        const float r = p - m_DirCountTurnPos[i];
        const auto counter =
            static_cast<SystemVar>(static_cast<int>(SystemVar::JointDirChangesJ1) + static_cast<int>(i));
        if (r > 0.0f) {
            if (m_DirCountPositive[i]) {
                m_DirCountTurnPos[i] = p; // further on in the same direction
            } else if (r > m_DirChangeThreshold) {
                state.IncreaseSystemVariables(counter, 1);
                m_DirCountTurnPos[i] = p;
                m_DirCountPositive[i] = true;
            }
        } else if (r < 0.0f) {
            if (!m_DirCountPositive[i]) {
                m_DirCountTurnPos[i] = p;
            } else if (r < -m_DirChangeThreshold) {
                state.IncreaseSystemVariables(counter, 1);
                m_DirCountTurnPos[i] = p;
                m_DirCountPositive[i] = false;
            }
        } else {
            m_DirCountTurnPos[i] = p;
        }
    }
    return travelled;
}

} // namespace Zorvan
