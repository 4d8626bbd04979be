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
//
// The cycle's parts run on the timer thread with its locks held: bounded,
// no allocation while the checks pass (a refusal allocates its exception).

#include "robot/RobotMaster.h"

#include "core/JointStep.h"
#include "kinematics/KinematicState.h"

#include <algorithm>
#include <cmath>

namespace Zorvan {

namespace {

// Bisection steps of the look-ahead between the braking step and the
// proposed one.
constexpr int LookAheadTrials = 5;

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
    for (std::size_t j = 0; j < to.size(); ++j)
        to[j] = static_cast<float>(static_cast<double>(from[j]) +
                                   Motion::BrakingStep(m_ArmStep[j], kinematic.StepLimit(j, dt).change));
    if (to == from)
        return 0;
    try {
        kinematic.SetJoints(to, true);
    } catch (const Kinematic::KinematicException& e) {
        return static_cast<int>(e.GetErrorCode()); // held where it is
    }
    return 0;
}

bool RobotMaster::RestAccepted(const Kinematic::JointArray& from, const Kinematic::JointArray& at, int& code)
{
    Kinematic::RobotKinematic& live = *m_Kinematic;
    Kinematic::RobotKinematic& copy = *m_LookAheadKinematic;
    const double dt = m_CycleTimeMs / 1000.0;
    Kinematic::JointArray rest = at;
    for (std::size_t j = 0; j < rest.size(); ++j) {
        const double step = static_cast<double>(at[j]) - from[j];
        rest[j] = static_cast<float>(at[j] + Motion::BrakingDistance(step, live.StepLimit(j, dt).change));
    }
    copy.m_Referenced = live.m_Referenced;
    try {
        copy.SetJoints(at, false);
        // A trial, not a refusal: the copy's checks log nothing.
        copy.m_LogJointLimits = false;
        copy.m_LogExtLimits = false;
        copy.m_LogRollover = false;
        copy.SetJoints(rest, true);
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
    if (RestAccepted(from, proposed, code))
        return proposed;
    // The braking step comes to rest where the cycle before found the rest
    // accepted; in between lies the longest step whose rest still is.
    Kinematic::RobotKinematic& live = *m_Kinematic;
    const double dt = m_CycleTimeMs / 1000.0;
    std::array<double, 9> brake{};
    for (std::size_t j = 0; j < brake.size(); ++j)
        brake[j] = Motion::BrakingStep(m_ArmStep[j], live.StepLimit(j, dt).change);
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
    for (int trial = 0; trial < LookAheadTrials; ++trial) {
        const double middle = (good + bad) / 2.0;
        int refused = 0;
        if (RestAccepted(from, between(middle), refused))
            good = middle;
        else
            bad = middle;
    }
    return between(good);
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
