// The Path command's turn of the tool towards the orientations of its
// points: spread along the way between them, or in place at a point, within
// the orientation's and every joint's limits.
#include "programs/commands/CommandPath.h"

#include "core/JointStep.h"
#include "core/Log.h"
#include "core/Matrix44.h"
#include "kinematics/RobotKinematic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace Zorvan::Programs {

namespace Support = PathCommandSupport;

namespace {

using Support::Distance;
using Support::OrientationOf;
using Support::RotationOf;
using Support::TurnBetween;

} // namespace

double CommandPath::TurnPerCycle(int cycleMs) const
{
    const double perCycle = cycleMs * static_cast<double>(m_VelUnits) / 1000.0;
    return std::isfinite(perCycle) && perCycle > 0.0 ? perCycle : 0.0;
}

double CommandPath::TurnSpeed(std::size_t k, int cycleMs) const
{
    constexpr double none = std::numeric_limits<double>::infinity();
    const float turn = TurnInto(k);
    if (k == 0 || k >= m_Points.size() || !(turn > 0.0f) || cycleMs <= 0)
        return none;
    const double perCycle = TurnPerCycle(cycleMs);
    if (!(perCycle > 0.0))
        return none;
    // A turn in place starts from rest.
    if (TurnsInPlaceInto(k))
        return 0.0;
    const double length = Distance(Position(k - 1), Position(k));
    return length * perCycle / turn / (cycleMs / 1000.0);
}

bool CommandPath::TurnsInPlaceInto(std::size_t k) const
{
    const float turn = TurnInto(k);
    return k > 0 && k < m_Points.size() && turn > 0.0f &&
        PathReach::TurnsInPlace(Distance(Position(k - 1), Position(k)), turn);
}

DataTypes::Matrix44 CommandPath::CurrentOrientation(const DataTypes::RobotState& state) const
{
    return m_OrientationHeld ? m_Orientation : RotationOf(state.tcp);
}

void CommandPath::ComputeRotation(const MatPoint& point, const DataTypes::Matrix44& current)
{
    m_RotationAngle = 0.0f;
    m_RotationAxis = {};
    if (!point.hasOrientation)
        return;
    try {
        DataTypes::Vector3 axis;
        float degrees = 0.0f;
        TurnBetween(current, OrientationOf(point), axis, degrees);
        // The rounding of an orientation kept is no turn.
        if (degrees >= kTurnResolutionDeg) {
            m_RotationAxis = axis;
            m_RotationAngle = degrees;
        }
    } catch (const std::exception&) {
        // Once per run: the tick goes on straight towards its target.
        if (!m_RotationFailureLogged)
            Log::addError("CommandPath: Can not calculate path command");
        m_RotationFailureLogged = true;
    }
}

CommandPath::TurnLimits CommandPath::InPlaceTurnLimits(float override) const
{
    const DataTypes::MotionLimits& limits = m_Speed.Limits();
    TurnLimits most;
    most.rate = static_cast<double>(m_VelUnits) * override / 100.0;
    most.change = limits.oriAcc > 0.0 ? limits.oriAcc : std::numeric_limits<double>::infinity();
    most.brake = most.change;
    // Each joint by its response to the turn ahead, with the shares of its
    // limits the path's travel keeps.
    const std::array<double, 9>& response = m_Reach.TurnResponse();
    const std::array<double, 9>& bend = m_Reach.TurnBend();
    for (std::size_t j = 0; j < response.size(); ++j) {
        if (bend[j] > 0.0 && limits.jointAcc[j] > 0.0)
            most.rate = std::min(most.rate, std::sqrt(PathSpeed::kJointBendShare * limits.jointAcc[j] / bend[j]));
        if (!(response[j] > 0.0))
            continue;
        if (limits.jointVel[j] > 0.0)
            most.rate = std::min(most.rate, PathSpeed::kJointVelocityShare * limits.jointVel[j] / response[j]);
        if (limits.jointAcc[j] > 0.0) {
            most.change = std::min(most.change, PathSpeed::kJointAccelerationShare * limits.jointAcc[j] / response[j]);
            most.brake = std::min(most.brake, kTurnBrakeShare * limits.jointAcc[j] / response[j]);
        }
    }
    if (!(most.rate > 0.0) || !std::isfinite(most.rate))
        most.rate = 0.0;
    if (!(most.change > 0.0) || !std::isfinite(most.change))
        most.change = 0.0;
    if (!(most.brake > 0.0) || !std::isfinite(most.brake))
        most.brake = most.change;
    return most;
}

double CommandPath::TurnStoppingWay(double rate, float override, int cycleMs) const
{
    const double change = InPlaceTurnLimits(override).change;
    if (!(rate > 0.0) || !(change > 0.0))
        return 0.0;
    return (rate * rate / (2.0 * change) + 2.0 * rate * cycleMs / 1000.0) * PathReach::kMmPerDeg;
}

double CommandPath::TurnInPlace(double free, float override, int cycleMs)
{
    const double dt = cycleMs / 1000.0;
    const TurnLimits most = InPlaceTurnLimits(override);
    double left = m_RotationAngle;
    if (std::isfinite(free))
        left = std::min(left, free / PathReach::kMmPerDeg);
    left = std::max(left, 0.0);
    double rate = 0.0;
    if (most.change > 0.0 && dt > 0.0) {
        const double a = most.change;
        // The highest rate from which the turn still comes to rest within
        // left, each cycle's step (this one's included) shorter by at most
        // a cycle's change than the one before: the last step too, which a
        // rate braked evenly would cut short at the orientation.
        const double brakeable = Motion::BrakeableStep(left, a * dt * dt) / dt;
        rate = std::min({most.rate, m_TurnRate + a * dt, brakeable});
        rate = std::max(rate, m_TurnRate - a * dt);
        // Too fast for that (the poses ahead found the joints' response
        // larger than the turn was ramped for): it brakes harder, within
        // the joints' own limits.
        if (brakeable < m_TurnRate - a * dt)
            rate = std::max(brakeable, m_TurnRate - std::max(a, most.brake) * dt);
        rate = std::max(rate, 0.0);
    }
    const double step = std::min(rate * dt, left);
    m_TurnRate = dt > 0.0 ? step / dt : 0.0;
    return step;
}

void CommandPath::TakeOverTurn(const DataTypes::RobotState& state, int cycleMs)
{
    if (!std::exchange(m_TurnJointsKnown, false) || m_CycleKinematic == nullptr)
        return;
    // The float rounding of the kinematic's answers is no move.
    constexpr double kSameJoint = 1e-3;
    const double dt = cycleMs / 1000.0;
    const DataTypes::MotionLimits& limits = m_Speed.Limits();
    const std::array<double, 9>& response = m_Reach.TurnResponse();
    bool moved = false;
    double slowest = 0.0, rate = 0.0;
    for (std::size_t j = 0; j < m_TurnJoints.size(); ++j) {
        const double braked = std::fabs(double(state.targetJointPos[j]) - double(m_TurnJoints[j]));
        moved = moved || braked > kSameJoint;
        if (!(response[j] > 0.0) || !(limits.jointAcc[j] > 0.0) || !(dt > 0.0))
            continue;
        const double perAcc = response[j] / limits.jointAcc[j];
        if (!(perAcc > slowest))
            continue;
        slowest = perAcc;
        // The joint's step now: the brake shrank the last step the turn
        // took cycle by cycle by the joint's acceleration (as the robot
        // master brakes) over the way it went since.
        const double change = m_CycleKinematic->StepLimit(j, dt).change;
        double step = m_TurnStep[j], way = 0.0;
        for (int c = 0; c < kTakeOverCycles && step != 0.0; ++c) {
            const double next = Motion::BrakingStep(step, change);
            if (way + std::fabs(next) > braked + kSameJoint)
                break;
            way += std::fabs(next);
            step = next;
        }
        rate = std::fabs(step) / dt / response[j];
    }
    if (!moved)
        return;
    m_TurnRate = std::min(m_TurnRate, rate);
    m_OrientationHeld = false;
    m_Reach.Forget();
}

void CommandPath::RecordTurnJoints(const DataTypes::RobotState& state)
{
    // The joints the step's guard solved the pose written to (none where
    // it was refused: the interpreter stops the program with the refusal).
    m_TurnJointsKnown = m_RunJointsKnown;
    if (!m_RunJointsKnown)
        return;
    m_TurnJoints = m_RunJoints;
    for (std::size_t j = 0; j < m_TurnJoints.size(); ++j)
        m_TurnStep[j] = double(m_TurnJoints[j]) - double(state.targetJointPos[j]);
}

void CommandPath::ComputeAngleStep(const MatPoint& point, double distance, int cycleMs, double free, float override)
{
    m_AngleStep = 0.0f;
    const bool wasTurningInPlace = std::exchange(m_TurningInPlace, false);
    // An orientation already reached takes no step.
    if (!point.hasOrientation || !(m_RotationAngle > 0.0f)) {
        m_TurnRate = 0.0;
        return;
    }
    const double perCycle = TurnPerCycle(cycleMs);
    // On a point (or as good as: the TCP computed back from the joints
    // lies float steps off it) that the way into it did not move to, the
    // tool turns in place.
    if (PathReach::TurnsInPlace(distance, m_RotationAngle) &&
        (wasTurningInPlace || PathReach::TurnsInPlace(Distance(m_LegFrom, Position(m_PointIndex)), m_RotationAngle))) {
        m_AngleStep = static_cast<float>(TurnInPlace(free, override, cycleMs));
        // What is left of the way goes along with the turn.
        m_StepLength = distance * std::min(1.0, double(m_AngleStep) / double(m_RotationAngle));
        m_TurningInPlace = true;
        return;
    }
    m_TurnRate = 0.0;
    // In proportion to the way; where that would turn faster than the
    // orientation velocity, the way is shortened to what the turn allows.
    const double share = std::min(1.0, m_StepLength / distance);
    double step = m_RotationAngle * share;
    if (perCycle > 0.0 && step > perCycle) {
        m_StepLength = distance * perCycle / m_RotationAngle;
        step = perCycle;
    }
    m_AngleStep = static_cast<float>(step);
}

void CommandPath::TurnTool(std::size_t heading, const DataTypes::Matrix44& current, const DataTypes::Vector3& tcp,
                           DataTypes::RobotState& state)
{
    const std::size_t n = m_Points.size();
    DataTypes::Matrix44 orientation = current;
    if (m_PointIndex == heading) {
        if (heading >= n || !m_Points[heading].hasOrientation)
            return;
        const float turn = std::min(m_RotationAngle, m_AngleStep);
        if (turn > 0.0f && m_RotationAxis.Normalized()) {
            orientation.RotateAxisAngle(m_RotationAxis, turn);
            // Each cycle turns the orientation of the cycle before: a slow
            // turn's thousands of float steps would carry it off a rotation,
            // until the kinematic's solution misses it and is refused.
            orientation.Orthonormalize();
            m_RotationAngle -= turn;
        }
    } else {
        // Past the point it headed for, whose orientation it reached: along
        // the way from the last point passed to the next.
        const std::size_t passed = m_PointIndex - 1;
        if (passed >= n || !m_Points[passed].hasOrientation)
            return;
        orientation = OrientationOf(m_Points[passed]);
        const std::size_t next = m_PointIndex;
        if (next < n && m_Points[next].hasOrientation && TurnInto(next) > 0.0f) {
            const double length = Distance(Position(passed), Position(next));
            const double share =
                length > 0.0 ? std::clamp(1.0 - Distance(tcp, Position(next)) / length, 0.0, 1.0) : 0.0;
            DataTypes::Vector3 axis;
            float degrees = 0.0f;
            TurnBetween(orientation, OrientationOf(m_Points[next]), axis, degrees);
            if (degrees > 0.0f)
                orientation.RotateAxisAngle(axis, static_cast<float>(degrees * share));
        }
        m_RotationAngle = 0.0f;
    }
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            state.tcp(r, c) = orientation(r, c);
    state.UpdateABC();
    m_Orientation = orientation;
    m_OrientationHeld = true;
}

float CommandPath::TurnInto(std::size_t k) const
{
    return k < m_TurnDeg.size() && m_TurnDeg[k] >= kTurnResolutionDeg ? m_TurnDeg[k] : 0.0f;
}

} // namespace Zorvan::Programs
