// The joint and workspace checks of RobotKinematic. They run on the control
// cycle: nothing here allocates or logs while the joints pass. A limit
// violation counts only while the joint moves further out, so an operator
// can always drive a robot back from beyond its limits.

#include "kinematics/RobotKinematic.h"

#include "core/Log.h"
#include "kinematics/KinematicState.h"

#include <cmath>
#include <string>
#include <utility>

namespace Zorvan::Kinematic {

using Logging::LogLevel;

namespace {

constexpr float kTolerance = 0.001f;
constexpr float kRolloverJumpDeg = 90.0f;

bool LimitConfigured(const std::array<float, 2>& limit)
{
    return std::fabs(limit[0]) > kTolerance || std::fabs(limit[1]) > kTolerance;
}

// How far a joint may lie beyond its limit before that counts: 1e-6 of the
// range, so that the rounding of an inverse solution (about 1e-5 degrees)
// never turns a joint exactly at its limit into outward motion. Nothing for
// a range without end.
double LimitSlack(const std::array<float, 2>& limit)
{
    const double range = static_cast<double>(limit[1]) - limit[0];
    return std::isfinite(range) ? 1e-6 * std::fabs(range) : 0.0;
}

// -1 below the minimum while moving down, +1 above the maximum while moving
// up, 0 otherwise.
int LimitViolation(float value, const std::array<float, 2>& limit, float velocity)
{
    const double slack = LimitSlack(limit);
    if (limit[0] - slack > value && velocity < -kTolerance)
        return -1;
    if (value > limit[1] + slack && velocity > kTolerance)
        return 1;
    return 0;
}

} // namespace

void RobotKinematic::CheckJointLimitsAndRollover(const JointArray& joints)
{
    CheckJointLimitsRobot(joints, m_MinMax);
    CheckRollover(joints, m_Joints);
    CheckJointLimitsExternal(joints);
}

void RobotKinematic::RefuseNAN(const JointArray& joints) const
{
    for (std::size_t j = 0; j < joints.size(); ++j) {
        if (!std::isnan(joints[j]))
            continue;
        const char axis = j <= 5 ? 'A' : 'E';
        const int number = j <= 5 ? static_cast<int>(j) + 1 : static_cast<int>(j) - 5;
        if (!m_Quiet)
            Log::instance()->addInternal(LogLevel::ERROR, "Error in computation, NAN in %c%d: %lf", axis, number,
                                         static_cast<double>(joints[j]));
        throw JointNANException(axis, number - 1);
    }
}

void RobotKinematic::CheckJointLimitsRobot(const JointArray& joints) { CheckJointLimitsRobot(joints, m_MinMax); }

void RobotKinematic::CheckUserJointsWithinLimits(const std::array<double, 9>& joints) const
{
    JointLimits limits{};
    GetMinMaxValues(limits);
    CheckUserJointsWithinLimits(joints, limits);
}

void RobotKinematic::CheckUserJointsWithinLimits(const std::array<double, 9>& joints, const JointLimits& limits) const
{
    // Every joint finite and inside its limits (nearly always, as along a
    // planned path): nothing to judge, told without a branch a joint.
    bool inside = true;
    for (std::size_t j = 0; j < joints.size(); ++j) {
        const bool judged = j < 6 ? static_cast<int>(j) < m_NumRobotJoints : j - 6 < m_NumExtAxes;
        const double value = joints[j];
        inside &= !judged || (std::isfinite(value) && value >= limits[j][0] && value <= limits[j][1]);
    }
    if (inside)
        return;
    for (std::size_t j = 0; j < joints.size(); ++j) {
        const bool robotJoint = j < 6 && static_cast<int>(j) < m_NumRobotJoints;
        const bool externalAxis = j >= 6 && j - 6 < m_NumExtAxes;
        if (!robotJoint && !externalAxis)
            continue;
        const char axis = j <= 5 ? 'A' : 'E';
        const int index = j <= 5 ? static_cast<int>(j) : static_cast<int>(j) - 6;
        const double value = joints[j];
        if (!std::isfinite(value))
            throw JointNANException(axis, index);
        // Inside the limits themselves (nearly always) nothing more to judge.
        if ((value >= limits[j][0] && value <= limits[j][1]) || !LimitConfigured(limits[j]))
            continue;
        if (value < limits[j][0] - LimitSlack(limits[j]))
            throw JointMinException(axis, index, static_cast<float>(value), limits[j][0]);
        if (value > limits[j][1] + LimitSlack(limits[j]))
            throw JointMaxException(axis, index, static_cast<float>(value), limits[j][1]);
    }
}

Zorvan::Motion::JointStepLimit RobotKinematic::StepLimit(std::size_t joint, double cycleSeconds) const
{
    constexpr double Margin = 0.995;
    Zorvan::Motion::JointStepLimit limit;
    if (joint >= m_Limits.jointVel.size())
        return limit;
    limit.most = m_Limits.jointVel[joint] * cycleSeconds * Margin;
    const double acc = m_Limits.jointAcc[joint];
    limit.change = acc > 0.0 ? acc * cycleSeconds * cycleSeconds * Margin : 0.0;
    const bool robotJoint = joint < 6 && static_cast<int>(joint) < m_NumRobotJoints;
    const bool externalAxis = joint >= 6 && joint - 6 < m_NumExtAxes;
    const std::array<float, 2>& internal = m_MinMax[joint];
    const float dir = brandTrafoJointDirections[joint];
    if ((!robotJoint && !externalAxis) || !LimitConfigured(internal) || dir == 0.0f)
        return limit;
    if (robotJoint && !m_Referenced[joint] && m_UnrefMinMaxIgnore[joint])
        return limit;
    double a = (static_cast<double>(internal[0]) - brandTrafoJointOffsets[joint]) / dir;
    double b = (static_cast<double>(internal[1]) - brandTrafoJointOffsets[joint]) / dir;
    if (a > b)
        std::swap(a, b);
    if (!std::isfinite(a) || !std::isfinite(b) || !(a < b))
        return limit;
    limit.hasRange = true;
    limit.min = a;
    limit.max = b;
    return limit;
}

void RobotKinematic::CheckJointLimitsRobot(const JointArray& joints, const JointLimits& limits)
{
    const int count = m_NumRobotJoints < 6 ? m_NumRobotJoints : 6;
    for (int j = 0; j < count; ++j) {
        if (!m_Referenced[j] && m_UnrefMinMaxIgnore[j])
            continue;
        if (!LimitConfigured(limits[j]))
            continue;
        const int violation = LimitViolation(joints[j], limits[j], m_LastJointVel[j]);
        if (violation == 0)
            continue;
        // The line names the limit that was actually checked.
        const float limit = violation < 0 ? limits[j][0] : limits[j][1];
        if (m_LogJointLimits && !m_Quiet) {
            if (violation < 0)
                Log::instance()
                    ->addInternal(LogLevel::ERROR,
                                  "Joint limit min exceeded: A%d requested %.1lf° allowed %.1lf°, joint vel %.2lf",
                                  j + 1, static_cast<double>(joints[j]), static_cast<double>(limit),
                                  static_cast<double>(m_LastJointVel[j]));
            else
                Log::instance()
                    ->addInternal(LogLevel::ERROR,
                                  "Joint limit max exceeded: A%d requested %.1lf° allowed %.1lf°, joint vel %.2lf",
                                  j + 1, static_cast<double>(joints[j]), static_cast<double>(limit),
                                  static_cast<double>(m_LastJointVel[j]));
            m_LogJointLimits = false;
        }
        if (violation < 0)
            throw JointMinException('A', j, joints[j], limit);
        throw JointMaxException('A', j, joints[j], limit);
    }
    if (!m_Quiet)
        m_LogJointLimits = true;
}

void RobotKinematic::CheckRollover(const JointArray& joints, const JointArray& oldJoints)
{
    if (m_PoseOnly)
        return;
    const int count = m_NumRobotJoints < 6 ? m_NumRobotJoints : 6;
    for (int j = 0; j < count; ++j) {
        if (m_JointType[j] != 1)
            continue;
        // A joint whose limits keep it inside (-180, 180) cannot wrap around.
        if (LimitConfigured(m_MinMax[j]) && m_MinMax[j][0] > -180.0f && m_MinMax[j][1] < 180.0f)
            continue;
        if (!(std::fabs(joints[j] - oldJoints[j]) > kRolloverJumpDeg))
            continue;
        if (m_LogRollover && !m_Quiet) {
            Log::instance()
                ->addInternal(LogLevel::ERROR,
                              "Joint rollover: A%d tried to move from %.1lf to %.1lf (>90) within 1 cycle (%d ms)",
                              j + 1, static_cast<double>(oldJoints[j]), static_cast<double>(joints[j]),
                              static_cast<int>(m_CycleTimeMs));
            m_LogRollover = false;
        }
        throw JointRolloverException();
    }
    if (!m_Quiet)
        m_LogRollover = true;
}

void RobotKinematic::CheckJointLimitsExternal(const JointArray& joints)
{
    for (int k = 6; k < 9; ++k) {
        if (!LimitConfigured(m_MinMax[k]))
            continue;
        const int violation = LimitViolation(joints[k], m_MinMax[k], m_LastJointVel[k]);
        if (violation == 0)
            continue;
        const float limit = violation < 0 ? m_MinMax[k][0] : m_MinMax[k][1];
        if (m_LogExtLimits && !m_Quiet) {
            if (violation < 0)
                Log::instance()->addInternal(
                    LogLevel::ERROR,
                    "External joint limit Min exceeded: E%d requested %.1lf allowed %.1lf, joint vel %.2lf", k - 5,
                    static_cast<double>(joints[k]), static_cast<double>(limit), static_cast<double>(m_LastJointVel[k]));
            else
                Log::instance()->addInternal(
                    LogLevel::ERROR,
                    "External joint limit Max exceeded: E%d requested %.1lf allowed %.1lf, joint vel %.2lf", k - 5,
                    static_cast<double>(joints[k]), static_cast<double>(limit), static_cast<double>(m_LastJointVel[k]));
            m_LogExtLimits = false;
        }
        if (violation < 0)
            throw JointMinException('E', k - 6, joints[k], limit);
        throw JointMaxException('E', k - 6, joints[k], limit);
    }
    if (!m_Quiet)
        m_LogExtLimits = true;
}

void RobotKinematic::CheckJointsVelocity(const JointArray& oldJoints, const JointArray& newJoints, double cycleMs) const
{
    const double dt = cycleMs * 0.001;
    for (std::size_t j = 0; j < newJoints.size(); ++j) {
        const double v = std::fabs(newJoints[j] - oldJoints[j]) / dt;
        if (!(v > m_Limits.jointVel[j]))
            continue;
        const std::string name = j <= 5 ? "A" + std::to_string(j + 1) : "E" + std::to_string(j - 5);
        throw VelocityLimitExceededException::FromJoint(name, m_Limits.jointVel[j], v);
    }
}

void RobotKinematic::CheckVirtualBox(const DataTypes::Vector3& newPos, const DataTypes::Vector3& refPos) const
{
    if (!m_VirtualBoxActive)
        return;
    if (newPos.x > m_VirtualBoxMax.x && refPos.x - newPos.x < 0)
        throw VirtualBoxExceptionXPos();
    if (newPos.x < m_VirtualBoxMin.x && refPos.x - newPos.x > 0)
        throw VirtualBoxExceptionXNeg();
    if (newPos.y > m_VirtualBoxMax.y && refPos.y - newPos.y < 0)
        throw VirtualBoxExceptionYPos();
    if (newPos.y < m_VirtualBoxMin.y && refPos.y - newPos.y > 0)
        throw VirtualBoxExceptionYNeg();
    if (newPos.z > m_VirtualBoxMax.z && refPos.z - newPos.z < 0)
        throw VirtualBoxExceptionZPos();
    if (newPos.z < m_VirtualBoxMin.z && refPos.z - newPos.z > 0)
        throw VirtualBoxExceptionZNeg();
}

} // namespace Zorvan::Kinematic

namespace Zorvan::Kinematic {

bool RobotKinematic::WithinLimits(int slot, double value) const
{
    const std::array<float, 2>& limit = m_MinMax[static_cast<std::size_t>(slot)];
    // Inside the limits themselves (nearly always) the slack need not be known.
    if ((value >= limit[0] && value <= limit[1]) || !LimitConfigured(limit))
        return true;
    const double slack = LimitSlack(limit);
    return value >= limit[0] - slack && value <= limit[1] + slack;
}

double RobotKinematic::NearestBranchSearched(int slot, double angleDeg) const
{
    const double committed = m_Joints[static_cast<std::size_t>(slot)];
    // The turn nearest the committed joint; half a turn away on both sides,
    // the angle as given. Within a turn of it (nearly always) the floor of
    // the quotient is plain.
    const double apart = committed - angleDeg;
    const double turns = apart >= 0.0 && apart < 360.0 ? 0.0
        : apart < 0.0 && apart >= -360.0               ? -1.0
                                                       : std::floor(apart / 360.0);
    const double below = angleDeg + 360.0 * turns;
    const double above = below + 360.0;
    const double dBelow = std::fabs(committed - below), dAbove = std::fabs(above - committed);
    const double nearest = dBelow < dAbove ? below
        : dAbove < dBelow                  ? above
                                           : (std::fabs(turns) <= std::fabs(turns + 1.0) ? below : above);
    if (!std::isfinite(nearest) || WithinLimits(slot, nearest))
        return nearest;
    // Outward from the nearest turn, the first inside the limits is the
    // nearest one inside (ties to the lower side). A range of more than
    // 360 degrees always has one within a turn or two.
    const double side = nearest < committed ? 1.0 : -1.0;
    for (int k = 1; k <= 3; ++k) {
        for (const double sign : {side, -side}) {
            const double candidate = nearest + sign * 360.0 * k;
            if (WithinLimits(slot, candidate))
                return candidate;
        }
    }
    return nearest;
}

} // namespace Zorvan::Kinematic
