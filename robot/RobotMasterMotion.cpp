// The motion sources of the cycle (after the motion gate, RobotMasterCycle.cpp):
// the motion program, the move-to, the position interface (jogging is in
// RobotMasterJog.cpp), the logic program on its copy of the state, and the
// reaction to a program that paused itself.
//
// [tick] only, with the cycle's locks held. Bounded and, in steady state,
// without allocation: the interpreters' steps are, the messages below are
// shown once per conflict.

#include "robot/RobotMaster.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/KinematicState.h"
#include "kinematics/tools/Tool.h"

#include <algorithm>
#include <limits>

namespace Zorvan {

using Logging::LogLevel;
using Programs::IPO;

void RobotMaster::DetectProgramPause()
{
    const int state = m_IPO.GetRunState();
    const int last = m_LastIPORunState.load();
    // A program that paused itself (a Pause command, a STEP pause) is
    // paused as a whole: move-to stopped, velocities saved and zeroed.
    // A front end's PauseProgram can pause the interpreter between this
    // cycle's two reads; its reason stands then, or the app or PLC that
    // paused would read PROGRAM.
    if (state != last && last == IPO::RUNNING && state == IPO::PAUSED) {
        const IPO::StopReason reason = m_IPO.GetStopReason();
        const bool frontEnd = reason == IPO::USER || reason == IPO::PLC || reason == IPO::MODBUS ||
            reason == IPO::SHUTDOWN || reason == IPO::APP;
        PauseProgram(frontEnd ? reason : IPO::PROGRAM);
    }
    m_LastIPORunState.store(state);
}

bool RobotMaster::StepInterpreter(IPO& ipo)
{
    DataTypes::RobotState& s = m_RobotState;
    const std::array<float, 9> before = s.targetJointPos;
    try {
        ipo.SetArmStep(m_ArmStep);
        const int result = ipo.GetNextPosition(m_CycleTimeMs, m_Override.load(), &s);
        if (result == 1)
            m_Kinematic->SetJoints(s.targetJointPos, true);
        if (s.targetToolAxes[0] >= 0.0f) {
            // Held for the call: a configuration change may replace it.
            if (const std::shared_ptr<Kinematic::Tool::Tool> tool = m_Kinematic->m_Tool)
                tool->SetTargetState(s.targetToolAxes[0]);
        }
        s.kinematicState = 0;
        // A run that ended in an error without a path to come to rest on
        // (its sample failed) leaves the arm braking, not frozen.
        if (!ipo.IsReplayRunning() && !ipo.IsHalting() && s.targetJointPos == before && ArmMoving()) {
            BrakeSetPoint();
            return true;
        }
        return false;
    } catch (const Kinematic::KinematicException& e) {
        s.kinematicState = static_cast<int>(e.GetErrorCode());
        ResetVelocitiesLocked();
        ipo.Stop(IPO::ERROR, std::string("Kinematic error: ") + e.what());
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Error during IPO motion: %s", e.what());
        s.kinematicState = -1;
        ResetVelocitiesLocked();
        ipo.Stop(IPO::ERROR, std::string("Kinematic error: ") + e.what());
    }
    // The refused path is no way to rest: the set-point brakes along its
    // last step instead.
    m_Kinematic->GetJoints(s.targetJointPos);
    BrakeSetPoint();
    return true;
}

bool RobotMaster::StepProgramSource(IPO& ipo, MotionSourceKind kind)
{
    // A path starts from rest: an arm that another source still moves
    // brakes first, and the interpreter takes it over once it stands. A
    // path of its own coming to rest is stepped on. A run stopped and
    // started afresh between two cycles counts as another source: the arm
    // still moves along the stopped one.
    if ((m_SourceBefore != kind || ipo.IsNewRunSinceStep()) && ArmMoving() && !ipo.IsHalting()) {
        m_RobotState.kinematicState = BrakeSetPoint();
        m_LastSource = MotionSourceKind::Brake;
        return true;
    }
    // A brake counts as a hand-over: a resume or start that comes while
    // it brakes waits for the arm to stand, as after any other source.
    m_LastSource = StepInterpreter(ipo) ? MotionSourceKind::Brake : kind;
    return true;
}

bool RobotMaster::RunProgramSource()
{
    const bool running = m_IPO.IsReplayRunning();
    const bool halting = m_IPO.IsHalting();
    if (!running && m_IPO.GetCurrentCommandIdx() == -1) {
        // Stopped: its path may still be coming to rest.
        return halting && StepProgramSource(m_IPO, MotionSourceKind::Program);
    }
    const bool jogRequested = IsJogRequested(GetJogValues());
    // An active program, running or paused, owns the motion: a move-to
    // loaded meanwhile is dropped, its path no longer comes to rest (the
    // arm brakes instead). One that still got started beside the program
    // (the front ends refuse that) ends with its event.
    if (m_MoveToIPO.GetRunState() != IPO::STOPPED)
        m_MoveToIPO.Stop(IPO::PROGRAM, "");
    if (m_MoveToIPO.IsProgramLoaded())
        m_MoveToIPO.DeleteAll();
    m_MoveToIPO.CancelHalt();
    if (!running) {
        if (jogRequested && !m_JogRefusedShown) {
            m_JogRefusedShown = true;
            StateSingleton::DisplayAndServerSetMessage("Cannot jog while program is paused");
        }
        // Paused: nothing moves once its path, or what another source left
        // moving (a program positioned by StartAt), has come to rest.
        if (halting || ArmMoving())
            StepProgramSource(m_IPO, MotionSourceKind::Program);
        return true;
    }
    if (jogRequested && !m_JogRefusedShown) {
        m_JogRefusedShown = true;
        StateSingleton::DisplayAndServerSetMessage("Cannot jog while program is running");
    }
    UsePositionInterface(false);
    return StepProgramSource(m_IPO, MotionSourceKind::Program);
}

bool RobotMaster::RunMoveToSource()
{
    if (!m_MoveToIPO.IsReplayRunning())
        return m_MoveToIPO.IsHalting() && StepProgramSource(m_MoveToIPO, MotionSourceKind::MoveTo);
    Hardware::HardwareProtocol& protocol = *m_HardwareProtocol;
    if (!protocol.IsReferenced() && protocol.m_ReferencingMandatory && !m_Simulation.load()) {
        Log::addError("Stopping Move-To motion, not referenced!");
        m_MoveToIPO.Stop(IPO::ERROR, "Not referenced");
        return true;
    }
    if (IsJogRequested(GetJogValues()) && !m_JogRefusedShown) {
        m_JogRefusedShown = true;
        StateSingleton::DisplayAndServerSetMessage("Cannot jog while moving to position");
    }
    UsePositionInterface(false);
    m_RobotState.targetToolAxes[0] = -1.0f;
    return StepProgramSource(m_MoveToIPO, MotionSourceKind::MoveTo);
}

bool RobotMaster::RunPositionInterfaceSource()
{
    if (!m_UsePositionInterface.load())
        return false;
    DataTypes::RobotState& s = m_RobotState;
    m_LastSource = MotionSourceKind::PositionInterface;
    if (!m_PositionInterface.IsAvailable()) {
        // The client went away: the arm brakes from the stream's last step,
        // and jogging takes over from the next cycle.
        UsePositionInterface(false);
        s.kinematicState = BrakeSetPoint();
        return true;
    }
    if (GetCycleOperationMode() == 2) {
        // No motion: the arm comes to rest from the stream's last step, and
        // the stream takes it over from there once motion is allowed again.
        s.kinematicState = BrakeSetPoint();
        return true;
    }
    try {
        const DataTypes::Vector3 before = m_Kinematic->m_Tcp.GetTranslation();
        const std::array<float, 9> current = s.targetJointPos;
        const std::array<float, 9> proposed = m_PositionInterface.GetJoints(s);
        // Slowed in time for what the kinematic would refuse on the way to
        // rest (virtual box, working space, linkage).
        int refused = 0;
        const std::array<float, 9> guarded = LookAhead(current, proposed, refused);
        // What the kinematic accepts becomes the set-point.
        s.targetJointPos = guarded;
        m_Kinematic->SetJoints(s.targetJointPos, true);
        if (GetCycleOperationMode() == 1)
            LimitPositionInterfaceSpeed(before, current, s.targetJointPos);
        m_Kinematic->GetJoints(s.targetJointPos);
        // The state tells of a frame the interface refused on arrival, or of
        // the look-ahead holding the stream back.
        const int arrival = m_PositionInterface.TakeRefusal();
        s.kinematicState = guarded != proposed ? refused : arrival;
    } catch (const std::exception& e) {
        // A refused set-point does not stop the arm within one cycle: it
        // comes to rest at its joints' accelerations, or holds where that
        // step too is refused.
        BrakeOnRefusal(e, "Error during position interface motion: %s");
    }
    return true;
}

void RobotMaster::LimitPositionInterfaceSpeed(const DataTypes::Vector3& before, const std::array<float, 9>& current,
                                              std::array<float, 9>& target)
{
    // Manual mode limits the TCP speed of a streaming client as it limits
    // jogging: the robot joints' step is shortened so that the TCP moves at
    // most the manual velocity in this cycle. An arm that moves faster (the
    // mode has just been switched) slows down to it along a ramp: the step
    // shrinks by no more than every joint's acceleration allows.
    const DataTypes::Vector3 after = m_Kinematic->m_Tcp.GetTranslation();
    const double cycleMs = m_CycleTimeMs > 0 ? m_CycleTimeMs : 1;
    const double speed = static_cast<double>((after - before).Length()) * 1000.0 / cycleMs;
    const double limit = m_ManualModeMaxVelocity;
    if (speed <= limit)
        return;
    const double scale = SlowedStepShare(current, target, limit / speed);
    if (scale >= 1.0)
        return;
    for (std::size_t i = 0; i < 6; ++i)
        target[i] = static_cast<float>(current[i] + (static_cast<double>(target[i]) - current[i]) * scale);
    m_Kinematic->SetJoints(target, true);
}

double RobotMaster::SlowedStepShare(const std::array<float, 9>& from, const std::array<float, 9>& to,
                                    double share) const
{
    // The share s of the robot joints' step (from -> to) nearest to share
    // at which each joint's step changes from the arm's last one by no more
    // than its acceleration allows; the whole step where none does.
    const double dt = (m_CycleTimeMs > 0 ? m_CycleTimeMs : 1) / 1000.0;
    double low = -std::numeric_limits<double>::infinity();
    double high = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < 6; ++i) {
        const double step = static_cast<double>(to[i]) - from[i];
        const double change = m_Kinematic->StepLimit(i, dt).change;
        if (step == 0.0 || !(change > 0.0))
            continue;
        const double a = (m_ArmStep[i] - change) / step;
        const double b = (m_ArmStep[i] + change) / step;
        low = std::max(low, std::min(a, b));
        high = std::min(high, std::max(a, b));
    }
    // Joints that disagree (the step turns one of them) keep the step the
    // source made, which is within their accelerations.
    if (low > high)
        return 1.0;
    return std::min(1.0, std::clamp(share, low, high));
}

void RobotMaster::RunLogicProgram()
{
    // Every cycle, also when the gate closed: the copy the logic program
    // may change, of which only outputs and global signals come back.
    m_LogicRobotState = m_RobotState;
    if (!m_LogicIPO.IsReplayRunning())
        return;
    m_LogicIPO.GetNextPosition(m_CycleTimeMs, m_Override.load(), &m_LogicRobotState);
    m_RobotState.dOuts = m_LogicRobotState.dOuts;
    m_RobotState.gSigs = m_LogicRobotState.gSigs;
}

} // namespace Zorvan
