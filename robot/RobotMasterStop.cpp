// The controlled stop of the cycle: what every motion source starts from,
// and how a motion ends when its source cannot go on.
//
// - The arm's step: the set-point's change in the cycle before, whatever
//   moved it. Jogging, the position interface and the interpreters take it
//   over, so a change of source never changes a joint's speed beyond its
//   acceleration.
// - The braking set-point: each joint's step shrinks by its acceleration
//   limit until the arm stands (a refused step, a streaming client that
//   left, a hand-over to a program that starts from rest).
// - The look-ahead: before a jog or streamed step is taken, the pose where
//   the arm would come to rest from it is put to the kinematic's checks
//   (joint ranges, virtual box, working space, linkage) on a copy of the
//   kinematic. When that is refused, the step is shortened towards the
//   braking one, so the brake begins in time and ends where the checks still
//   accept the arm, instead of the set-point freezing at the refusal.
// - The controlled stop of a hardware error: one drive or module in fault
//   (or in quick stop, restarted, silent) stops the arm, and the drives
//   that still follow bring it to rest within their limits: a stopped path
//   along itself, anything else moving by braking; they then hold, and the
//   brake (where one is configured) is applied once the arm stands. The
//   faulted drive follows its own fault reaction and takes no set-point
//   until a reset and an enable start it from where it stands.
// - A refusal of any kind (the kinematic's own, or any other exception of
//   a source's step) brakes the same way; an exception other than the
//   kinematic's refusal is logged once while it repeats.
//
// The cycle's parts run on the timer thread with its locks held: bounded,
// no allocation while the checks pass (a refusal allocates its exception).

#include "robot/RobotMaster.h"

#include "core/JointStep.h"
#include "core/Log.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/KinematicState.h"
#include "platform/PlatformKinematic.h"

#include <algorithm>
#include <cmath>

namespace Zorvan {

namespace {

// Bisection steps of the look-ahead between the braking step and the
// proposed one.
constexpr int LookAheadTrials = 5;
// How far beyond its rest a joint's pose is judged (degrees or mm).
constexpr double RestMargin = 1e-4;

// Per wheel of the platform whose drives the protocol has, the largest step
// of a still report: half of what the platform's ramp lets the wheel's turn
// per cycle change in one (below 0: no wheel drive there).
DriveStandstill::WheelStillSteps WheelStillSteps(MobilePlatform::PlatformKinematic* platform, unsigned driven)
{
    DriveStandstill::WheelStillSteps still;
    still.fill(-1.0);
    if (platform == nullptr)
        return still;
    const std::array<double, 4> change = platform->WheelRampChange();
    const std::size_t wheels =
        std::min({std::size_t{driven}, std::size_t{platform->CountPlatformAxes()}, still.size()});
    for (std::size_t i = 0; i < wheels; ++i)
        still[i] = 0.5 * change[i];
    return still;
}

} // namespace

void RobotMaster::ObserveArmStep()
{
    // The step the sources made in the cycle before counts for each joint
    // whose set-point nothing else has changed since (a home position set
    // between two cycles, a joint following the hand in zero torque): a
    // set-point written that way is no motion to go on with.
    Kinematic::JointArray now;
    m_Kinematic->GetJoints(now);
    const bool continuous = m_ArmLastCycle != 0 && m_ArmLastCycle + 1 == m_MotionCycle;
    for (std::size_t j = 0; j < m_ArmStep.size(); ++j)
        m_ArmStep[j] = continuous && now[j] == m_ArmLastSetPoint[j] ? m_ArmStepMade[j] : 0.0;
    m_ArmSourceFrom = now;
}

bool RobotMaster::ArmMoving() const
{
    return std::any_of(m_ArmStep.begin(), m_ArmStep.end(), [](double step) { return step != 0.0; });
}

void RobotMaster::RecordArmStep()
{
    Kinematic::JointArray after;
    m_Kinematic->GetJoints(after);
    for (std::size_t j = 0; j < m_ArmStepMade.size(); ++j)
        m_ArmStepMade[j] = static_cast<double>(after[j]) - m_ArmSourceFrom[j];
    m_ArmLastSetPoint = after;
    m_ArmLastCycle = m_MotionCycle;
    m_Standing.store(after == m_ArmSourceFrom && !m_IPO.IsHalting() && !m_MoveToIPO.IsHalting());
}

int RobotMaster::BrakeSetPoint()
{
    Kinematic::RobotKinematic& kinematic = *m_Kinematic;
    const double dt = m_CycleTimeMs / 1000.0;
    Kinematic::JointArray from;
    kinematic.GetJoints(from);
    Kinematic::JointArray to = from;
    for (std::size_t j = 0; j < to.size(); ++j) {
        // Within the joint's range as a jog keeps it, cycle by cycle: a
        // brake that only shrinks the step it takes over from the float
        // set-points carries their rounding on, always the same way, and
        // ends past a range end that the source before aimed at exactly.
        const Motion::JointStepLimit limit = kinematic.StepLimit(j, dt);
        double step = Motion::BrakingStep(m_ArmStep[j], limit.change);
        if (limit.hasRange && limit.change > 0.0) {
            step = std::min(step, Motion::BrakeableStep(limit.max - from[j], limit.change));
            step = std::max(step, -Motion::BrakeableStep(from[j] - limit.min, limit.change));
        }
        to[j] = static_cast<float>(static_cast<double>(from[j]) + step);
    }
    if (to == from)
        return 0;
    try {
        kinematic.SetJoints(to, true);
    } catch (const Kinematic::VirtualBoxException& e) {
        // The box refused the source's step at its wall: the arm cannot
        // stop short of its braking distance, and a held set-point would
        // only leave the drives to brake on their own. It brakes on out
        // (the joints' checks passed before the box's).
        kinematic.SetJoints(to, false);
        return static_cast<int>(e.GetErrorCode());
    } catch (const Kinematic::KinematicException& e) {
        return static_cast<int>(e.GetErrorCode()); // held where it is
    }
    return 0;
}

void RobotMaster::ControlledStop()
{
    if (m_IPO.IsHalting()) {
        m_LastSource = StepInterpreter(m_IPO) ? MotionSourceKind::Brake : MotionSourceKind::Program;
    } else if (m_MoveToIPO.IsHalting()) {
        m_LastSource = StepInterpreter(m_MoveToIPO) ? MotionSourceKind::Brake : MotionSourceKind::MoveTo;
    } else if (ArmMoving()) {
        BrakeSetPoint();
        m_LastSource = MotionSourceKind::Brake;
    }
    m_RobotState.kinematicState = 99; // the hardware is not ready
}

bool RobotMaster::AnyJointHeld() const
{
    for (const Hardware::HardwareProtocol::JointBelief& belief : m_JointBeliefs)
        if (belief.Held())
            return true;
    return false;
}

bool RobotMaster::AnyJointFollows() const
{
    const Hardware::HardwareProtocol& protocol = *m_HardwareProtocol;
    const unsigned robot = std::min(protocol.GetRobotAxisCount(), 6u);
    const unsigned external = std::min(protocol.GetExternalAxisCount(), 3u);
    for (unsigned j = 0; j < robot; ++j)
        if (m_FollowingJoints[j])
            return true;
    for (unsigned e = 0; e < external; ++e)
        if (m_FollowingJoints[6 + e])
            return true;
    return false;
}

void RobotMaster::ObserveDrives()
{
    // Without the bus the reports are the last ones heard, not where the
    // drives stand now: from the first exchange after it is back they are
    // judged anew (the arm may have coasted or been moved meanwhile).
    if (!m_HardwareProtocol->GetConnectionStatus()) {
        m_DriveStandstill.Forget();
        return;
    }
    const Kinematic::RobotKinematic& kinematic = *m_Kinematic;
    const double dt = (m_CycleTimeMs > 0 ? m_CycleTimeMs : 1) / 1000.0;
    const int externalAxes = ExternalAxisCount();
    DriveStandstill::StillSteps still;
    bool letGo = false;
    for (std::size_t j = 0; j < still.size(); ++j) {
        const int e = static_cast<int>(j) - 6;
        const bool robotJoint = j < 6 && static_cast<int>(j) < kinematic.m_NumRobotJoints;
        const bool externalAxis = e >= 0 && e < static_cast<int>(kinematic.m_NumExtAxes) && e < externalAxes &&
            !ExternalAxisInVelocityMode(e);
        still[j] = robotJoint || externalAxis ? 0.5 * kinematic.StepLimit(j, dt).change : -1.0;
        letGo = letGo || (still[j] >= 0.0 && m_FollowedWhenObserved[j] && !m_FollowingJoints[j]);
    }
    m_FollowedWhenObserved = m_FollowingJoints;
    // A drive that let go (switched off, in fault, restarted) may roll from
    // now on, a restarted one count from elsewhere: its reports before say
    // nothing of where it goes. This one is the basis.
    if (letGo)
        m_DriveStandstill.Forget();
    m_DriveStandstill.Observe(m_RobotState.actualJointPos, still, m_RobotState.actualPlatformAxes,
                              WheelStillSteps(m_PlatformKinematic.get(), m_HardwareProtocol->GetPlatformAxisCount()));
}

bool RobotMaster::DeferBrakeToRest()
{
    const bool moving = !IsStanding() || m_IPO.IsReplayRunning() || m_MoveToIPO.IsReplayRunning();
    m_BrakeWhenStanding = moving && AnyJointFollows();
    return m_BrakeWhenStanding;
}

void RobotMaster::ApplyBrakeWhenStanding()
{
    if (!m_BrakeWhenStanding || (!IsStanding() && AnyJointFollows()))
        return;
    m_BrakeWhenStanding = false;
    SetBrakeLocked(false, false);
}

void RobotMaster::BrakeOnRefusal(const std::exception& refusal, const char* line)
{
    DataTypes::RobotState& s = m_RobotState;
    m_RefusedThisCycle = true;
    if (const auto* kinematic = dynamic_cast<const Kinematic::KinematicException*>(&refusal)) {
        s.kinematicState = static_cast<int>(kinematic->GetErrorCode());
    } else {
        s.kinematicState = -1;
        if (!m_RefusalLogged)
            Log::instance()->addInternal(Logging::LogLevel::ERROR, line, refusal.what());
        m_RefusalLogged = true;
    }
    // A throwing kinematic stored nothing: the brake starts from what it
    // committed last.
    m_Kinematic->GetJoints(s.targetJointPos);
    BrakeSetPoint();
}

bool RobotMaster::RestAccepted(const Kinematic::JointArray& from, const Kinematic::JointArray& at,
                               Kinematic::JointArray& rest, int& code)
{
    Kinematic::RobotKinematic& live = *m_Kinematic;
    Kinematic::RobotKinematic& copy = *m_LookAheadKinematic;
    const double dt = m_CycleTimeMs / 1000.0;
    // Judged a hair beyond: the float set-points of the brake that follows
    // must not find the rest refused for their rounding.
    Kinematic::JointArray judged = at;
    rest = at;
    for (std::size_t j = 0; j < rest.size(); ++j) {
        const double step = static_cast<double>(at[j]) - from[j];
        if (step == 0.0)
            continue;
        const double way = Motion::BrakingDistance(step, live.StepLimit(j, dt).change);
        rest[j] = static_cast<float>(at[j] + way);
        judged[j] = static_cast<float>(at[j] + way + std::copysign(RestMargin, step));
    }
    // The checks judge the rest against a pose just before it on the way
    // there (whether the arm would move further out of the box, the range,
    // the working space), not against a far one: a long way to rest is no
    // joint rollover.
    Kinematic::JointArray before = judged;
    for (std::size_t j = 0; j < before.size(); ++j)
        before[j] = static_cast<float>(at[j] + 0.99 * (static_cast<double>(judged[j]) - at[j]));
    copy.m_Referenced = live.m_Referenced;
    try {
        copy.SetJoints(before, false);
        // A trial, not a refusal: the copy's checks log nothing.
        copy.m_LogJointLimits = false;
        copy.m_LogExtLimits = false;
        copy.m_LogRollover = false;
        copy.SetJoints(judged, true);
    } catch (const Kinematic::KinematicException& e) {
        code = static_cast<int>(e.GetErrorCode());
        return false;
    } catch (const std::exception&) {
        code = -1;
        return false;
    }
    return true;
}

Kinematic::JointArray RobotMaster::LookAhead(const Kinematic::JointArray& from, const Kinematic::JointArray& proposed,
                                             int& code)
{
    if (!m_LookAheadKinematic || m_LookAheadOf != m_Kinematic.get())
        return proposed; // a kinematic changing: the live checks alone
    Kinematic::JointArray rest;
    if (RestAccepted(from, proposed, rest, code)) {
        KeepRest(rest);
        return proposed;
    }
    // The braking step comes to rest where the cycle before found the rest
    // accepted (held to it exactly, so that the rounding of many cycles of
    // float set-points does not carry it past); in between lies the longest
    // step whose rest still is accepted.
    Kinematic::RobotKinematic& live = *m_Kinematic;
    const double dt = m_CycleTimeMs / 1000.0;
    const bool aimed = m_RestCycle + 1 == m_MotionCycle;
    std::array<double, 9> brake{};
    for (std::size_t j = 0; j < brake.size(); ++j) {
        const double change = live.StepLimit(j, dt).change;
        double step = Motion::BrakingStep(m_ArmStep[j], change);
        if (aimed) {
            const double left = static_cast<double>(m_Rest[j]) - from[j];
            step = step > 0.0 ? std::min(step, Motion::BrakeableStep(left, change))
                              : std::max(step, -Motion::BrakeableStep(-left, change));
        }
        brake[j] = step;
    }
    const auto between = [&](double share) {
        Kinematic::JointArray joints;
        for (std::size_t j = 0; j < joints.size(); ++j) {
            const double wanted = static_cast<double>(proposed[j]) - from[j];
            joints[j] = static_cast<float>(from[j] + brake[j] + share * (wanted - brake[j]));
        }
        return joints;
    };
    double good = 0.0;
    double bad = 1.0;
    bool found = false;
    Kinematic::JointArray kept{};
    for (int trial = 0; trial < LookAheadTrials; ++trial) {
        const double middle = (good + bad) / 2.0;
        int refused = 0;
        if (RestAccepted(from, between(middle), rest, refused)) {
            good = middle;
            kept = rest;
            found = true;
        } else {
            bad = middle;
        }
    }
    if (found)
        KeepRest(kept);
    else if (aimed)
        KeepRest(m_Rest); // the brake ends where it did
    return between(good);
}

void RobotMaster::KeepRest(const Kinematic::JointArray& rest)
{
    m_Rest = rest;
    m_RestCycle = m_MotionCycle;
}

bool RobotMaster::WaitForStandstill(std::chrono::nanoseconds timeout)
{
    const SteadyTime deadline = SteadyClock::now() + timeout;
    while (!IsStanding()) {
        const std::chrono::nanoseconds left = deadline - SteadyClock::now();
        if (left <= std::chrono::nanoseconds::zero() || !WaitForNewRobotState(left))
            return IsStanding();
    }
    return true;
}

} // namespace Zorvan
