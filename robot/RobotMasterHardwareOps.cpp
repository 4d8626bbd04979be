// The hardware operations: enabling and disabling the motors, reset,
// referencing (all joints as a request the cycle carries out, one joint at
// once), motor alignment, setting all joints to zero, the brake, the output
// tables of reset and error, zero-torque mode, the gripper target and the
// platform odometry.
//
// The blocking ones run on the caller's thread (a front end, or the timer
// thread when the cycle calls them). Each holds the one hardware lock for
// its whole work and a busy section (the lock on the working state, the
// busy flag, the fixed sleeps around the bus calls) around its bus calls, so
// two of them never overlap and the cycle never exchanges with the bus in
// between: it only try-locks and skips its exchange meanwhile.

#include "robot/RobotMaster.h"

#include "robot/ReferencingGate.h"
#include "robot/ShutdownStop.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "hardware/HardwareModule.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/qtx/CanV2Module.h"
#include "kinematics/tools/Tool.h"
#include "kinematics/tools/ToolBus.h"
#include "navigation/NavigationMaster.h"
#include "platform/PlatformKinematic.h"

#include <exception>
#include <stdexcept>
#include <string_view>

namespace Zorvan {

using Logging::LogLevel;
using namespace std::chrono_literals;
using Programs::IPO;

namespace {

// A bus gripper's set-point (its current state) where its axis reports it
// stands, as a joint's. Its command (the target state) is taken there too
// where it is stale (the module restarted meanwhile, among others) or the
// protocol refused it (held where the axis was heard again); kept
// otherwise, so that a gripper closed on a part steps back to squeezing at
// its own speed (Tool::Update). The axis takes the gripper state itself as
// its position (Tool::Update), so its read-back is the state. Unclamped
// where the tool has a scale: a gripper beyond its range is commanded from
// there, not stepped to the bound at once.
void SetGripperToActual(Kinematic::Tool::Tool& tool, const Hardware::AxisModule& axis, DataTypes::RobotState& s,
                        bool commandStale)
{
    const bool keepCommand = !commandStale && !axis.m_StartHold.IsRefusing();
    const float command = tool.GetTargetState();
    const auto state = static_cast<float>(axis.m_ActualPosition);
    tool.SetTargetState(state);
    tool.SetCurrentState(state);
    tool.SetHWPosition(tool.HWPositionOfState(state));
    if (keepCommand)
        tool.SetTargetState(command);
    s.targetToolAxes[0] = tool.GetCurrentState();
}

// A refused operation: false, with the reason where the caller asks for it.
bool Refused(std::string* refusal, const char* reason)
{
    if (refusal != nullptr)
        *refusal = reason;
    return false;
}

// Why an enable or a reset must wait for the drives: armMoving while the
// arm is not at rest, "the platform moves" while its wheels are not; null
// at rest.
const char* NotAtRest(bool armAtRest, bool wheelsAtRest, const char* armMoving)
{
    if (!armAtRest)
        return armMoving;
    return wheelsAtRest ? nullptr : "the platform moves";
}

} // namespace

// The busy section of a blocking operation: the working state's lock and the
// busy flag for its lifetime, on top of the hardware lock the operation
// holds. The flag goes back to what it was, so a section nested in another
// (reset, then enable) or one before FinishInit leaves it as it found it.
class RobotMaster::BusySection {
public:
    explicit BusySection(RobotMaster& robot)
        : m_Robot(robot), m_Hardware(robot.m_HardwareMutex), m_Cycle(robot.m_CycleMutex),
          m_WasBusy(robot.m_HardwareBusy.exchange(true))
    {
    }
    ~BusySection() { m_Robot.m_HardwareBusy.store(m_WasBusy); }
    BusySection(const BusySection&) = delete;
    BusySection& operator=(const BusySection&) = delete;

private:
    RobotMaster& m_Robot;
    std::lock_guard<std::recursive_mutex> m_Hardware;
    std::lock_guard<std::recursive_mutex> m_Cycle;
    bool m_WasBusy;
};

namespace {

bool IsBrakeChannel(int channel) { return channel >= 0 && channel < 64; }

} // namespace

// ---- Enabling and reset ---------------------------------------------------------

bool RobotMaster::EnableMotors(bool enable, std::string* refusal)
{
    std::lock_guard hardware(m_HardwareMutex);
    return EnableMotorsLocked(enable, refusal);
}

bool RobotMaster::EnableMotorsLocked(bool enable, std::string* refusal)
{
    // Every drive enabled and in order: there is nothing to enable. The busy
    // section would hold up the cycle's exchange for its whole time under
    // an arm that may be moving, and the drives would stand still, then
    // step on at speed.
    if (enable && !IsEStopDetected() && m_HardwareProtocol->IsMotorsEnabled()) {
        std::lock_guard cycle(m_CycleMutex);
        const std::string_view state = m_RobotState.hardwareStateString;
        if (state == "NoError" || state == "operation_enabled") {
            Log::addDebug("RobotMaster: Motors are enabled already");
            SetBrakeLocked(true, false);
            return true;
        }
    }
    // Nor while the arm still brakes (the controlled stop after a drive's
    // fault): the others would stop in one cycle. Nor while the drives
    // still roll by themselves (switched off while moving): the commanded
    // joints would be set to where they stood a cycle ago. Nor while the
    // platform's wheels still roll or brake along its ramp.
    if (const char* moving = enable ? NotAtRest(ArmAtRest(), WheelsAtRest(), "the arm still brakes") : nullptr) {
        Log::instance()->addInternal(LogLevel::WARN, "RobotMaster: enable refused, %s", moving);
        return Refused(refusal, moving);
    }
    BusySection busy(*this);
    Sleep(20ms);
    // The brake follows this operation now, not a controlled stop before it.
    m_BrakeWhenStanding = false;
    bool done = true;
    if (enable) {
        if (IsEStopDetected()) {
            Log::addWarn("RobotMaster: Can not enable motors, e-stop is detected!");
            done = Refused(refusal, "e-stop is detected");
        } else {
            Log::addInfo("RobotMaster: Enabling Motors");
            const bool wasEnabled = m_HardwareProtocol->IsMotorsEnabled();
            m_HardwareProtocol->EnableMotors(true);
            // An axis enabled again starts from where it stands: so do the
            // commanded joints (the protocol holds a drive until they do).
            if (!wasEnabled)
                SetTargetsToActual(true);
            // Driven from here on: a reset keeps the gripper's command.
            m_GripperCommandStale.store(false);
            SetBrakeLocked(true, false);
            m_EnableTime.store(Now().time_since_epoch().count());
        }
    } else {
        Log::addInfo("RobotMaster: Disabling Motors");
        m_GripperCommandStale.store(true);
        ResetVelocitiesLocked();
        // The brake holds the axes before the drives let go.
        SetBrakeLocked(false, false);
        m_HardwareProtocol->EnableMotors(false);
    }
    Sleep(1ms);
    return done;
}

bool RobotMaster::ResetEnableMotors(std::string* refusal)
{
    std::lock_guard hardware(m_HardwareMutex);
    bool reset;
    {
        std::lock_guard cycle(m_CycleMutex);
        const std::string_view state = m_RobotState.hardwareStateString;
        reset = state != "MNE" && state != "_MNE" && state != "NoError" && state != "operation_enabled";
    }
    // The reset's busy section holds up the cycle's exchange: while the arm
    // still brakes (the controlled stop after a drive's fault), the drives
    // that follow would stop in one cycle, and the targets would be taken
    // from drives that still roll. It waits for the arm and the platform
    // at rest.
    if (const char* moving = reset ? NotAtRest(ArmAtRest(), WheelsAtRest(), "the arm still brakes") : nullptr) {
        Log::instance()->addInternal(LogLevel::WARN, "RobotMaster: reset refused, %s", moving);
        return Refused(refusal, moving);
    }
    if (reset)
        ResetLocked();
    return EnableMotorsLocked(true, refusal);
}

bool RobotMaster::Reset(std::string* refusal)
{
    std::lock_guard hardware(m_HardwareMutex);
    // The reset holds up the cycle's exchange, then takes the targets where
    // the drives stand: under a moving arm the drives that follow would stop
    // in one cycle. It stops the program (its controlled stop brings the arm
    // to rest along the path) and leaves the drives alone until the arm
    // stands; pressed again then, it resets. So while the drives still roll
    // by themselves: the targets would lag them.
    if (!ArmAtRest()) {
        m_IPO.ErrorState(IPO::USER, false, "");
        ResetVelocities();
        Log::addWarn("RobotMaster: reset refused, the arm moves");
        return Refused(refusal, "the arm moves");
    }
    // So while the platform's wheels roll: they would stop in one cycle.
    // What drives them (a mission, a jog) is left to the operator.
    if (const char* moving = NotAtRest(ArmAtRest(), WheelsAtRest(), "the arm moves")) {
        Log::instance()->addInternal(LogLevel::WARN, "RobotMaster: reset refused, %s", moving);
        return Refused(refusal, moving);
    }
    ResetLocked();
    return true;
}

void RobotMaster::ResetLocked()
{
    Log::addInfo("RobotMaster: Resetting Joints");
    m_IPO.ErrorState(IPO::USER, false, "");
    ResetVelocities();

    BusySection busy(*this);
    Sleep(20ms);
    m_ReferenceAllRequested.store(false);
    m_BrakeWhenStanding = false;

    DataTypes::RobotState& s = m_RobotState;
    Hardware::HardwareProtocol& protocol = *m_HardwareProtocol;
    if (m_PlatformKinematic)
        m_PlatformKinematic->m_TicsValid = true;
    // Enabled when the reset starts: the gripper's command, started below
    // where it stands if stale, is driven from there on.
    const bool enabled = protocol.IsMotorsEnabled();
    SetTargetsToActual(false);
    // A gripper without an axis (SetTargetsToActual takes a bus gripper
    // where its axis stands): its target state stops where its state is.
    if (m_Kinematic->m_Tool && !GripperAxis())
        m_Kinematic->m_Tool->SetHWPosition(s.actualToolAxes[0]);

    protocol.ResetError();
    // The reset starts drives that were enabled from their fresh positions.
    SetTargetsToActual(true);
    if (enabled)
        m_GripperCommandStale.store(false);
    if (m_PlatformKinematic && !Navigation::NavigationMaster::Instance().m_SLAMActive.load())
        m_PlatformKinematic->ResetOdometry();

    ApplyDOutTargets(m_DOutOnReset, s.dOuts);
    SetBrakeLocked(false, false);
    Log::addInfo("RobotMaster: Resetting DOuts on reset");
    Sleep(1ms);
}

std::shared_ptr<Hardware::AxisModule> RobotMaster::GripperAxis() const
{
    const std::shared_ptr<Kinematic::Tool::Tool> tool = m_Kinematic->m_Tool;
    if (dynamic_cast<const Kinematic::Tool::ToolBus*>(tool.get()) == nullptr)
        return nullptr;
    Hardware::HardwareProtocol& protocol = *m_HardwareProtocol;
    try {
        return protocol.GetToolAxisCount() > 0 ? protocol.GetToolAxis(0) : nullptr;
    } catch (const std::out_of_range&) {
        return nullptr; // removed meanwhile
    }
}

bool RobotMaster::ArmAtRest() const
{
    // After an idle operation mode the cycle's own reset comes first.
    return !m_ResetAfterIdle.load() && m_DriveStandstill.ArmStands() && (IsStanding() || !AnyJointFollows());
}

// Every commanded joint (and wheel, and a bus gripper's state: its command
// only where stale, see SetGripperToActual) from where its axis stands: the
// targets set to the actual positions (read back first when asked; an
// external velocity axis to 0), the jog limiters and the kinematic's last
// joints reset, the pose recomputed. After an enable and in a reset: the one
// place where a set-point legitimately steps to the actual position. A
// joint whose drive is unheard now (silent) keeps its command: its last
// report is stale, and a drive that still hears stands where it was sent,
// as the protocol takes it (its one belief says which are heard).
void RobotMaster::SetTargetsToActual(bool readBack)
{
    DataTypes::RobotState& s = m_RobotState;
    Hardware::HardwareProtocol& protocol = *m_HardwareProtocol;
    if (readBack)
        protocol.GetJoints(&s);
    Hardware::HardwareProtocol::JointBeliefs beliefs;
    protocol.GetJointFollowing(beliefs);
    const unsigned externalAxes = protocol.GetExternalAxisCount();
    for (std::size_t j = 0; j < 9; ++j) {
        bool velocityAxis = false;
        if (j >= 6 && j - 6 < externalAxes) {
            try {
                const std::shared_ptr<Hardware::AxisModule> axis =
                    protocol.GetExternalAxis(static_cast<unsigned>(j - 6));
                velocityAxis = axis && axis->m_ControlMode.load() == Hardware::AxisModule::Velocity;
            } catch (const std::exception&) {
            }
        }
        // A velocity-mode axis is held by its velocity, not by a position.
        if (velocityAxis)
            s.targetJointPos[j] = 0.0f;
        else if (beliefs[j].heard)
            s.targetJointPos[j] = s.actualJointPos[j];
    }
    m_JogAccelJoint.Reset();
    m_JogAccelCart.Reset();
    m_Kinematic->ResetLastJoints(s.targetJointPos);
    // The drives start from here, at rest: the next set-point is judged
    // from it.
    m_SetPointMonitor.SetBasis(s.targetJointPos);

    if (m_PlatformKinematic) {
        try {
            m_PlatformKinematic->ResetLastJoints(s.actualPlatformAxes);
            s.targetPlatformAxes = s.actualPlatformAxes;
        } catch (const std::exception& e) {
            Log::instance()->addInternal(LogLevel::ERROR, "Error: Could not reset platform joints during Reset: %s",
                                         e.what());
        }
    }
    // Held for the call: a configuration change may replace them.
    const std::shared_ptr<Kinematic::Tool::Tool> tool = m_Kinematic->m_Tool;
    if (const std::shared_ptr<Hardware::AxisModule> gripper = GripperAxis(); gripper && tool) {
        const std::uint32_t restarts = gripper->m_Restarts.load();
        SetGripperToActual(*tool, *gripper, s, m_GripperCommandStale.load() || restarts != m_GripperRestartsSeen);
        m_GripperRestartsSeen = restarts;
    }
    try {
        m_Kinematic->SetJoints(s.targetJointPos, false);
        m_PoseOfJoints = true;
    } catch (const std::exception& e) {
        m_PoseOfJoints = false;
        Log::instance()->addInternal(LogLevel::ERROR, "Error: Could not set joints during Reset: %s", e.what());
    }
}

// ---- Referencing ---------------------------------------------------------------

bool RobotMaster::ReferenceAllJoints(bool withProgram, std::string* refusal)
{
    std::lock_guard hardware(m_HardwareMutex);
    // Said where every front end sees it: the log, the display (which a PLC
    // reads over Modbus) and the clients' server message.
    if (!m_HardwareProtocol->IsMotorsEnabled()) {
        Log::addWarn("RobotMaster: Can not reference all joints, motors not enabled");
        StateSingleton::DisplayAndServerSetMessage("Can not reference, motors not enabled!");
        return Refused(refusal, "motors not enabled");
    }
    if (ShutdownStop::Refused(*this, "reference all joints", refusal))
        return false;
    if (m_IPO.IsReplayRunning() || m_MoveToIPO.IsReplayRunning()) {
        Log::addWarn("Referencing all joints requested but program is running - not referencing");
        StateSingleton::DisplayAndServerSetMessage("Can not reference, program is running!");
        return Refused(refusal, "can not reference while program is running");
    }
    // A drive switched on for its run while it still turns, or taken from
    // the master's motion while it moves, would step.
    if (ReferencingGate::Refused(*this, "referencing all joints", refusal))
        return false;
    m_ReferenceAllRequested.store(false);
    StateSingleton::DisplayAndServerSetMessage(withProgram ? "Ref All Joints with Program" : "Ref All Joints");
    if (m_ResetBeforeRefAll.load())
        ReferenceJointsResetLocked();
    EnableMotorsLocked(true);
    {
        std::lock_guard cycle(m_CycleMutex);
        m_RefStep = 0;
        m_RefRetries = 0;
        m_RefAllStartTime = Now() + std::chrono::milliseconds(5 * m_CycleTimeMs);
        m_RefAllJointState.fill(1);
        m_ReferenceAllRequested.store(true);
    }
    if (withProgram && m_RefProgramAfterRefAll.load())
        m_RefProgramRequested.store(true);
    return true;
}

void RobotMaster::ReferenceJointsReset()
{
    std::lock_guard hardware(m_HardwareMutex);
    ReferenceJointsResetLocked();
}

void RobotMaster::ReferenceJointsResetLocked()
{
    if (m_IPO.IsReplayRunning())
        StopProgram(IPO::REFERENCING);
    if (m_MoveToIPO.IsReplayRunning())
        m_MoveToIPO.Stop(IPO::REFERENCING, "");
    BusySection busy(*this);
    Sleep(10ms);
    m_HardwareProtocol->ReferenceReset();
    Sleep(10ms);
}

void RobotMaster::ReferenceJoint(std::shared_ptr<Hardware::AxisModule> axis, const std::string& name)
{
    std::lock_guard hardware(m_HardwareMutex);
    ReferenceJointLocked(axis, name);
}

bool RobotMaster::ReferenceJointLocked(const std::shared_ptr<Hardware::AxisModule>& axis, const std::string& name,
                                       std::string* refusal, bool fromSequence)
{
    if (ShutdownStop::Refused(*this, "reference joint", refusal))
        return false;
    if (m_IPO.IsReplayRunning() || m_MoveToIPO.IsReplayRunning()) {
        Log::addError("Referencing joint requested but program is running - not referencing");
        return Refused(refusal, "can not reference while program is running");
    }
    // The reference-all sequence asks the gate itself before each joint.
    if (!fromSequence && ReferencingGate::Refused(*this, "referencing a joint", refusal))
        return false;
    StateSingleton::DisplayAndServerSetMessage("Ref Joint " + name);
    if (IsBrakeActive()) {
        StateSingleton::DisplayAndServerSetMessage("Can not reference, brake active!");
        Log::instance()->addInternal(LogLevel::ERROR, "Can not reference joint %s, brake active", name.c_str());
        return Refused(refusal, "can not reference, brake active");
    }
    // The protocol's start waits for nothing. The sequence starts a joint
    // from the tick, between exchanges: a pause there would hold the cycle.
    bool started = false;
    if (fromSequence) {
        started = m_HardwareProtocol->ReferenceSingleJoint(axis);
    } else {
        BusySection busy(*this);
        Sleep(10ms);
        started = m_HardwareProtocol->ReferenceSingleJoint(axis);
        Sleep(10ms);
    }
    if (!started)
        return Refused(refusal, "the drive refused to reference");
    return true;
}

bool RobotMaster::ReferenceJoint(Kinematic::AxisType type, unsigned index, std::string* refusal)
{
    std::lock_guard hardware(m_HardwareMutex);
    Hardware::HardwareProtocol& protocol = *m_HardwareProtocol;
    unsigned count = 0;
    const char* letter = "A";
    switch (type) {
    case Kinematic::AxisType::Robot: count = protocol.GetRobotAxisCount(); break;
    case Kinematic::AxisType::External:
        count = protocol.GetExternalAxisCount();
        letter = "E";
        break;
    case Kinematic::AxisType::Tool:
        count = protocol.GetToolAxisCount();
        letter = "T";
        break;
    case Kinematic::AxisType::Platform:
        count = protocol.GetPlatformAxisCount();
        letter = "P";
        break;
    default: return Refused(refusal, "invalid joint");
    }
    if (index >= count)
        return Refused(refusal, "invalid joint");
    std::shared_ptr<Hardware::AxisModule> axis;
    try {
        switch (type) {
        case Kinematic::AxisType::Robot: axis = protocol.GetRobotAxis(index); break;
        case Kinematic::AxisType::External: axis = protocol.GetExternalAxis(index); break;
        case Kinematic::AxisType::Tool: axis = protocol.GetToolAxis(index); break;
        default: axis = protocol.GetPlatformAxis(index); break;
        }
    } catch (const std::exception& e) {
        // The list changed between the count and the look-up.
        Log::instance()->addInternal(LogLevel::ERROR, "RobotMaster: axis %s%u not found: %s", letter, index + 1,
                                     e.what());
        return Refused(refusal, "invalid joint");
    }
    // Appended, not "letter + string": GCC 12 warns falsely about the
    // insert that form makes.
    std::string name(letter);
    name += std::to_string(index + 1);
    return ReferenceJointLocked(axis, name, refusal);
}

void RobotMaster::ReferenceJoint(int jointIndex)
{
    if (jointIndex < 0)
        return;
    if (jointIndex > 8) {
        Log::instance()->addInternal(LogLevel::WARN, "Tried referencing but joint index %d is out of range",
                                     jointIndex);
        return;
    }
    const std::shared_ptr<Hardware::HardwareProtocol> protocol = GetHardwareProtocol();
    if (jointIndex < 6) {
        if (static_cast<unsigned>(jointIndex) < protocol->GetRobotAxisCount())
            ReferenceJoint(Kinematic::AxisType::Robot, static_cast<unsigned>(jointIndex));
    } else if (static_cast<unsigned>(jointIndex - 5) <= protocol->GetExternalAxisCount()) {
        ReferenceJoint(Kinematic::AxisType::External, static_cast<unsigned>(jointIndex - 6));
    }
}

// ---- Alignment and zeroing ----------------------------------------------------

void RobotMaster::AlignMotors()
{
    StateSingleton::DisplayAndServerSetMessage("Aligning Motors");
    std::lock_guard hardware(m_HardwareMutex);
    BusySection busy(*this);
    Sleep(50ms);
    m_HardwareProtocol->AlignMotors();
    Sleep(50ms);
}

bool RobotMaster::ResetAllJointsToZero(std::string* refusal)
{
    std::lock_guard hardware(m_HardwareMutex);
    // A jog still held would drive the arm on from the new zero as soon as
    // the drives take set-points again: the operator lets go first.
    if (IsJogRequested(GetJogValues())) {
        Log::addWarn("RobotMaster: set joints to zero refused, a jog is held");
        return Refused(refusal, "a jog is held");
    }
    // It switches the drives off and takes where they stand as zero: under a
    // moving arm (or platform) they would stop in one cycle, and zero would
    // be wherever they rolled to.
    if (const char* moving = NotAtRest(ArmAtRest(), WheelsAtRest(), "the arm moves")) {
        Log::instance()->addInternal(LogLevel::WARN, "RobotMaster: set joints to zero refused, %s", moving);
        return Refused(refusal, moving);
    }
    StateSingleton::DisplayAndServerSetMessage("Set Joints to Zero..");
    BusySection busy(*this);
    Sleep(20ms);
    Hardware::HardwareProtocol& protocol = *m_HardwareProtocol;
    DataTypes::RobotState& s = m_RobotState;
    protocol.EnableMotors(false);
    // Switched off, no drive follows the targets set to zero: the reset
    // that comes next need not wait for the next cycle to know.
    m_FollowingJoints.fill(false);
    m_JointBeliefs.fill({.following = Hardware::AxisModule::Following::No});
    Sleep(2ms);
    const auto zeroTcp = [&s] {
        s.tcp(0, 3) = 0.0f;
        s.tcp(1, 3) = 0.0f;
        s.a = 0.0f;
    };
    s.targetJointPos.fill(0.0f);
    zeroTcp();
    try {
        for (unsigned k = 0; k < protocol.GetRobotAxisCount(); ++k) {
            protocol.SetToZeroPos(protocol.GetRobotAxis(k));
            if (k < 9)
                s.targetJointPos[k] = 0.0f;
        }
        for (unsigned j = 0; j < protocol.GetExternalAxisCount(); ++j) {
            protocol.SetToZeroPos(protocol.GetExternalAxis(j));
            if (6 + j <= 8)
                s.targetJointPos[6 + j] = 0.0f;
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "RobotMaster: setting joints to zero: %s", e.what());
    }
    protocol.SetPlatformJointsToZeroPos();
    s.targetPlatformAxes.fill(0.0f);
    zeroTcp();
    protocol.ResetError();
    Sleep(1ms);
    return true;
}

// ---- Brake and output tables -----------------------------------------------------

bool RobotMaster::BrakeOutputConfigured() const { return IsBrakeChannel(m_BrakeDOut.load()); }

bool RobotMaster::IsBrakeActive() const
{
    std::lock_guard cycle(m_CycleMutex);
    return IsBrakeActiveLocked();
}

bool RobotMaster::IsBrakeActiveLocked() const
{
    const int channel = m_BrakeDOut.load();
    return IsBrakeChannel(channel) && !m_RobotState.dOuts[static_cast<std::size_t>(channel)];
}

void RobotMaster::SetBrake(bool release, bool immediate)
{
    std::lock_guard cycle(m_CycleMutex);
    SetBrakeLocked(release, immediate);
}

void RobotMaster::SetBrakeLocked(bool release, bool immediate)
{
    const int channel = m_BrakeDOut.load();
    if (!IsBrakeChannel(channel))
        return;
    bool& output = m_RobotState.dOuts[static_cast<std::size_t>(channel)];
    if (release && immediate) {
        if (!output) {
            Log::addInfo("Releasing brake");
            output = true;
        } else {
            Log::addDebug("Brake is already released");
        }
    } else if (release) {
        if (!output) {
            Log::instance()->addInternal(LogLevel::INFO, "Releasing brake in %d ms", m_BrakeDelayMs.load());
            m_BrakeReleaseRequestTime.store(Now().time_since_epoch().count());
            m_BrakeReleasePending.store(true);
        } else {
            Log::addDebug("Brake is already released (delayed release)");
        }
    } else {
        // A pending delayed release stays pending.
        if (output)
            Log::addInfo("Applying brake");
        else
            Log::addDebug("Applying brake (is already applied)");
        output = false;
    }
}

void RobotMaster::DOutResetOnReset()
{
    std::lock_guard cycle(m_CycleMutex);
    ApplyDOutTargets(m_DOutOnReset, m_RobotState.dOuts);
    SetBrakeLocked(false, false);
}

void RobotMaster::DOutResetOnError(bool applyBrake)
{
    std::lock_guard cycle(m_CycleMutex);
    ApplyDOutTargets(m_DOutOnError, m_RobotState.dOuts);
    if (applyBrake)
        SetBrakeLocked(false, false);
}

// ---- Emergency stop -----------------------------------------------------------

bool RobotMaster::IsEStopDetected() const
{
    if (m_EStopDIn.load() < 0 || m_Simulation.load())
        return false;
    if (!m_EStopInputLevel.load())
        return true;
    const SteadyTime changed(SteadyTime::duration(m_EStopChangeTime.load()));
    return Now() - changed < std::chrono::milliseconds(m_EStopDelayMs.load());
}

void RobotMaster::AddRMErrorCodes(std::string& text) const
{
    if (!IsEStopDetected() || text.find("ESTOP") != std::string::npos)
        return;
    if (text == "NoError")
        text = "ESTOP";
    else
        text += "_ESTOP";
}

// ---- Zero torque ----------------------------------------------------------------

bool RobotMaster::IsZeroTorqueAllowed() const
{
    if (m_DynamicControl.m_ForceControlConfigured.load())
        return true;
    for (std::size_t j = 0; j < 16 && j < m_ZeroTorqueJoints.size(); ++j)
        if (m_ZeroTorqueJoints[j])
            return true;
    return false;
}

bool RobotMaster::SetZeroTorqueMode(bool on)
{
    std::lock_guard lock(m_ZeroTorqueMutex);
    if (m_DynamicControl.m_ForceControlConfigured.load()) {
        Log::addInfo(on ? "RobotMaster: Enabling force control" : "RobotMaster: Disabling force control");
        m_DynamicControl.m_ForceControlOn.store(on);
        if (m_ZeroTorqueActive.load() == on)
            return on;
    } else {
        if (m_ZeroTorqueActive.load() == on)
            return on;
        bool any = false;
        for (std::size_t j = 0; j < 16 && j < m_ZeroTorqueJoints.size(); ++j)
            any = any || m_ZeroTorqueJoints[j];
        if (!any) {
            Log::addWarn("RobotMaster: Tried to switch zero torque mode but is not allowed for any joint");
            return m_ZeroTorqueActive.load();
        }
    }
    Log::addInfo(on ? "RobotMaster: Enabling zero torque mode" : "RobotMaster: Disabling zero torque mode");
    const std::shared_ptr<Hardware::HardwareProtocol> protocol = GetHardwareProtocol();
    bool result = false;
    const unsigned total = protocol->GetAllAxisCount();
    for (unsigned j = 0; j < 16 && j < total; ++j) {
        if (j >= m_ZeroTorqueJoints.size() || !m_ZeroTorqueJoints[j])
            continue;
        std::shared_ptr<Hardware::AxisModule> axis;
        try {
            axis = protocol->GetAxis(j);
        } catch (const std::exception&) {
            continue; // the list changed meanwhile
        }
        if (!on) {
            axis->m_ControlMode.store(Hardware::AxisModule::Position);
            continue;
        }
        Hardware::AxisModule::ControlMode mode = Hardware::AxisModule::ZeroTorque;
        if (const auto* qtx = dynamic_cast<const Hardware::AxisModuleCanV2*>(axis.get()))
            mode = qtx->IsZeroTorqueSupported() ? Hardware::AxisModule::ZeroTorque : Hardware::AxisModule::Position;
        axis->m_ControlMode.store(mode);
        result = result || mode == Hardware::AxisModule::ZeroTorque;
    }
    m_ZeroTorqueActive.store(result);
    if (on && !result)
        Log::addWarn("RobotMaster: Tried to enable zero torque mode but no axis is supported");
    return result;
}

void RobotMaster::GetZeroTorqueableAxes(std::vector<bool>& out) const
{
    out = m_ZeroTorqueJoints;
    const std::shared_ptr<Hardware::HardwareProtocol> protocol = GetHardwareProtocol();
    const unsigned total = protocol->GetAllAxisCount();
    for (unsigned j = 0; j < total && j < out.size(); ++j) {
        if (!out[j])
            continue;
        try {
            const auto* qtx = dynamic_cast<const Hardware::AxisModuleCanV2*>(protocol->GetAxis(j).get());
            if (qtx != nullptr && !qtx->IsZeroTorqueSupported())
                out[j] = false;
        } catch (const std::exception&) {
        }
    }
}

// ---- Gripper and platform ----------------------------------------------------

bool RobotMaster::SetGripperPosition(float target, std::string* refusal)
{
    // A runner drives the gripper itself.
    if (m_IPO.IsReplayRunning() || m_MoveToIPO.IsReplayRunning() || (m_IPOPltf && m_IPOPltf->IsRunning()))
        return Refused(refusal, "can not move gripper while program is running");
    std::lock_guard cycle(m_CycleMutex);
    if (!m_Kinematic || !m_Kinematic->m_Tool)
        return Refused(refusal, "no tool");
    m_Kinematic->m_Tool->SetTargetState(target);
    return true;
}

void RobotMaster::ResetPlatformOdometry()
{
    std::lock_guard cycle(m_CycleMutex);
    if (m_PlatformKinematic)
        m_PlatformKinematic->ResetOdometry();
}

} // namespace Zorvan
