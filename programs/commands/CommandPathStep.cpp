// The Path command's tick: the travel along the points at the speed the
// limits allow, the look-ahead along the way, and each step held within the
// joints' limits by the cycle's kinematic (GuardStep).
#include "programs/commands/CommandPath.h"

#include "core/JointStep.h"
#include "core/Matrix44.h"
#include "kinematics/RobotKinematic.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Zorvan::Programs {

namespace Support = PathCommandSupport;

namespace {

using Support::Distance;
using Support::Length;
using Support::MoveTowards;
using Support::OrientationOf;

} // namespace

CommandPath::RunMark CommandPath::MarkRun(const DataTypes::RobotState& state) const
{
    RunMark mark;
    mark.pointIndex = m_PointIndex;
    mark.approachReached = m_ApproachReached;
    mark.endLiftDone = m_EndLiftDone;
    mark.lifted = m_Lifted;
    mark.outputOn = m_OutputOn;
    mark.orientationHeld = m_OrientationHeld;
    mark.signal =
        Support::ReadSignal(state, m_ChannelIsGlobalSignal ? Support::kChannelGlobalSignal : Support::kChannelDigital,
                            m_Channel);
    mark.legFrom = m_LegFrom;
    mark.travelled = m_TravelledLength;
    mark.rotationAngle = m_RotationAngle;
    mark.orientation = m_Orientation;
    mark.tcp = state.tcp;
    mark.a = state.a;
    mark.b = state.b;
    mark.c = state.c;
    return mark;
}

void CommandPath::ReturnTo(const RunMark& mark, DataTypes::RobotState& state)
{
    m_PointIndex = mark.pointIndex;
    m_ApproachReached = mark.approachReached;
    m_EndLiftDone = mark.endLiftDone;
    m_Lifted = mark.lifted;
    m_OutputOn = mark.outputOn;
    m_OrientationHeld = mark.orientationHeld;
    WriteOutput(state, mark.signal);
    m_LegFrom = mark.legFrom;
    m_TravelledLength = mark.travelled;
    m_RotationAngle = mark.rotationAngle;
    m_Orientation = mark.orientation;
    state.tcp = mark.tcp;
    state.a = mark.a;
    state.b = mark.b;
    state.c = mark.c;
}

double CommandPath::JointExcess(const DataTypes::Matrix44& pose, const std::array<float, 9>& from, int cycleMs,
                                std::array<double, 9>& steps, std::array<float, 9>* solved)
{
    std::array<float, 9> joints = from;
    // A share of the step tried is a question, as a pose ahead is: the
    // cycle's own solve of the step taken logs a refusal.
    const Kinematic::RobotKinematic::QuietProbe quiet(*m_CycleKinematic);
    try {
        m_CycleKinematic->SetJoints(from, false);
        m_CycleKinematic->SetPosition(pose, from);
        m_CycleKinematic->GetJoints(joints);
    } catch (const std::exception&) {
        steps.fill(0.0);
        return -1.0;
    }
    if (solved != nullptr)
        *solved = joints;
    const std::array<double, 9>& arm = *m_CycleArmStep;
    const double dt = cycleMs / 1000.0;
    double worst = 0.0;
    for (std::size_t j = 0; j < joints.size(); ++j) {
        steps[j] = double(joints[j]) - double(from[j]);
        const Motion::JointStepLimit limit = m_CycleKinematic->StepLimit(j, dt);
        if (!(limit.change > 0.0))
            continue;
        const double step = steps[j];
        worst = std::max(worst, std::fabs(step - arm[j]) / limit.change);
        if (limit.most > 0.0)
            worst = std::max(worst, std::fabs(step) / limit.most);
        if (limit.hasRange) {
            // Where the joint comes to rest braking from this step.
            const double rest = double(joints[j]) + Motion::BrakingDistance(step, limit.change);
            if (step > 0.0 && rest > limit.max)
                worst = std::max(worst, 1.0 + (rest - limit.max) / limit.change);
            if (step < 0.0 && rest < limit.min)
                worst = std::max(worst, 1.0 + (limit.min - rest) / limit.change);
        }
    }
    return worst;
}

template <typename Take>
double CommandPath::GuardStep(DataTypes::RobotState& state, int cycleMs, Take&& take)
{
    if (m_CycleKinematic == nullptr || m_CycleArmStep == nullptr || cycleMs <= 0) {
        take(1.0);
        return 1.0;
    }
    // take writes into state: the cycle's joints as they stand.
    const std::array<float, 9> from = state.targetJointPos;
    const std::array<double, 9>& arm = *m_CycleArmStep;
    const double dt = cycleMs / 1000.0;
    std::array<double, 9> steps{};
    const double whole = JointExcess(take(1.0), from, cycleMs, steps, &m_RunJoints);
    m_RunJointsKnown = whole >= 0.0;
    double share = 1.0;
    if (whole > 1.0) {
        double best = 1.0, bestExcess = whole;
        // No step along the way: the arm's step before counts, and what
        // the pose at the start of the step still asks of the joints (a
        // point passed where the tool stands turns it to that point's
        // orientation).
        // The joints of the share that keeps them (good), of the last tried.
        std::array<float, 9> goodJoints{}, trial{};
        std::array<double, 9> none{};
        const double standing = JointExcess(take(0.0), from, cycleMs, none, &goodJoints);
        double good = standing >= 0.0 && standing <= 1.0 ? 0.0 : -1.0;
        if (standing >= 0.0 && standing < bestExcess) {
            best = 0.0;
            bestExcess = standing;
        }
        // Each joint's step taken as growing in proportion to the share:
        // the shares that keep every joint's change of step.
        double lo = 0.0, hi = 1.0;
        bool fits = true;
        for (std::size_t j = 0; j < steps.size(); ++j) {
            const double change = m_CycleKinematic->StepLimit(j, dt).change;
            if (!(change > 0.0))
                continue;
            if (steps[j] == 0.0) {
                fits = fits && std::fabs(arm[j]) <= change;
                continue;
            }
            const double a = (arm[j] - change) / steps[j];
            const double b = (arm[j] + change) / steps[j];
            lo = std::max(lo, std::min(a, b));
            hi = std::min(hi, std::max(a, b));
        }
        // Every share that keeps becomes the good one.
        const auto keeps = [&](double s) {
            const double e = JointExcess(take(s), from, cycleMs, steps, &trial);
            if (e >= 0.0 && e < bestExcess) {
                best = s;
                bestExcess = e;
            }
            const bool kept = e >= 0.0 && e <= 1.0;
            if (kept)
                goodJoints = trial;
            return kept;
        };
        double bad = 1.0;
        if (fits && lo <= hi && hi < 1.0) {
            if (keeps(hi)) {
                good = hi;
            } else {
                bad = hi;
                if (good < 0.0 && keeps((lo + hi) / 2.0))
                    good = (lo + hi) / 2.0;
            }
        }
        // Where the proportion missed (the step turns a corner of the way,
        // or of the joints' response, within it), shares down the step.
        for (const double s : kGuardScan) {
            if (good >= 0.0)
                break;
            if (!(s < bad))
                continue;
            if (keeps(s))
                good = s;
            else
                bad = s;
        }
        for (int trial = 0; trial < kGuardTrials && good >= 0.0 && bad - good > 1e-3; ++trial) {
            const double middle = (good + bad) / 2.0;
            if (keeps(middle))
                good = middle;
            else
                bad = middle;
        }
        share = good >= 0.0 ? good : best;
        take(share);
        if (good >= 0.0) {
            m_RunJoints = goodJoints;
        } else {
            HoldJointsWithin(from, cycleMs, state);
            if (m_JointsGiven)
                m_RunJoints = m_GivenJoints;
            else
                m_RunJointsKnown = JointExcess(state.tcp, from, cycleMs, steps, &m_RunJoints) >= 0.0;
        }
    }
    try {
        m_CycleKinematic->SetJoints(from, false);
    } catch (const std::exception&) {
        // The interpreter set the same joints before this cycle's step.
    }
    return share;
}

void CommandPath::HoldJointsWithin(const std::array<float, 9>& from, int cycleMs, DataTypes::RobotState& state)
{
    std::array<double, 9> steps{};
    const double excess = JointExcess(state.tcp, from, cycleMs, steps);
    // A refused pose is the cycle's conversion's to report.
    if (!(excess > 1.0))
        return;
    const double dt = cycleMs / 1000.0;
    const std::array<double, 9>& arm = *m_CycleArmStep;
    std::array<float, 9> joints = from;
    for (std::size_t j = 0; j < joints.size(); ++j) {
        const Motion::JointStepLimit limit = m_CycleKinematic->StepLimit(j, dt);
        const double step = limit.change > 0.0 ? Motion::LimitJointStep(steps[j], arm[j], from[j], limit) : steps[j];
        joints[j] = static_cast<float>(double(from[j]) + step);
    }
    DataTypes::RobotState held = state;
    {
        const Kinematic::RobotKinematic::QuietProbe quiet(*m_CycleKinematic);
        try {
            m_CycleKinematic->SetJoints(joints, false);
            m_CycleKinematic->GetPosition(held);
        } catch (const std::exception&) {
            return;
        }
    }
    state.tcp = held.tcp;
    state.a = held.a;
    state.b = held.b;
    state.c = held.c;
    m_GivenJoints = joints;
    m_JointsGiven = true;
    // The run goes on from the orientation the joints give.
    m_OrientationHeld = false;
    s_JointsHeld.fetch_add(1, std::memory_order_relaxed);
}

void CommandPath::Advance(const DataTypes::Vector3& tcp, DataTypes::RobotState& state)
{
    setDIOatStartandEnd(tcp, &state);
    m_LegFrom = tcp;
    ++m_PointIndex;
    m_ApproachReached = false;
    m_EndLiftDone = false;
    m_Lifted = false;
}

int CommandPath::InterpolateExternalPath(int cycleMs, float override, DataTypes::RobotState* state)
{
    if (state == nullptr)
        throw std::invalid_argument("CommandPath: no robot state");
    m_JointsGiven = false;
    try {
        return Step(cycleMs, override, *state);
    } catch (...) {
        // The program stops with this error: glue or laser must not stay on.
        m_OutputOn = false;
        WriteOutput(*state, false);
        throw;
    }
}

void CommandPath::SkipPassedPoints(const DataTypes::Vector3& tcp, DataTypes::RobotState& state)
{
    // A pause brakes the arm along its last step, past the point the path
    // was heading for: it goes on to the first point still ahead instead of
    // turning back. Only within a sub-path, whose output stays as it is.
    const std::size_t n = m_Points.size();
    while (m_PointIndex + 1 < n) {
        const MatPoint& point = m_Points[m_PointIndex];
        const int next = m_Points[m_PointIndex + 1].type;
        if (point.type != PathFile::TypeIntermediate || next == PathFile::TypeFirst || next == PathFile::TypeIsolated)
            return;
        const DataTypes::Vector3 p = Position(m_PointIndex);
        if ((p - tcp) * (Position(m_PointIndex + 1) - p) > 0.0f)
            return;
        Advance(tcp, state);
    }
}

double CommandPath::ReachedMm(const DataTypes::Vector3& at)
{
    const double size = std::max({std::fabs(double(at.x)), std::fabs(double(at.y)), std::fabs(double(at.z))});
    return std::max(kReachedMm, kReachedUlps * size * std::numeric_limits<float>::epsilon());
}

double CommandPath::SpeedLimit(const Goal& goal, double distance, int cycleMs) const
{
    // A lift's corner is taken from rest, a point at its cap; so is the
    // point where a run taken over comes back onto the path.
    const bool capped = goal.completes && !m_Rejoining;
    double limit = m_Speed.Approach(capped ? m_PointIndex : m_Points.size(), distance);
    // No faster than the turn to the point's orientation lets the tool
    // arrive (along the way between points of a steady turn, the speed of
    // the cap of the point it heads for).
    const MatPoint& point = m_Points[m_PointIndex];
    const double perCycle = TurnPerCycle(cycleMs);
    if (point.hasOrientation && m_RotationAngle > 0.0f && perCycle > 0.0 && distance > 0.0)
        limit = std::min(limit, distance * perCycle / m_RotationAngle / (cycleMs / 1000.0));
    // No faster than the joints' bend of the last point lets them pass this one.
    if (capped)
        limit = std::min(limit, m_Speed.ApproachNextPoint(distance, CornerAt(m_PointIndex)));
    return limit;
}

double CommandPath::CornerAt(std::size_t k, const DataTypes::Vector3* before) const
{
    // The first point turns from the way the run came by (before).
    if ((k == 0 && before == nullptr) || k + 1 >= m_Points.size())
        return 0.0;
    const DataTypes::Vector3 a = k == 0 ? *before : Position(k - 1), p = Position(k), b = Position(k + 1);
    const double in = Distance(a, p), out = Distance(p, b);
    if (!(in > 0.0) || !(out > 0.0))
        return 0.0;
    double sum = 0.0;
    for (unsigned c = 0; c < 3; ++c) {
        const double d = (double(b[c]) - p[c]) / out - (double(p[c]) - a[c]) / in;
        sum += d * d;
    }
    return std::sqrt(sum);
}

CommandPath::Goal CommandPath::Travel(DataTypes::Vector3& tcp, double length, int cycleMs, DataTypes::RobotState& state)
{
    const std::size_t n = m_Points.size();
    const MatPoint& first = m_Points[m_PointIndex];
    // The point's orientation is reached before the tool goes on past it.
    const bool turning = first.hasOrientation && m_AngleStep < m_RotationAngle;
    // What the cycle may still turn the tool past the point headed for
    // (none: no orientation velocity, no bound).
    const double perCycle = TurnPerCycle(cycleMs);
    double turnLeft = perCycle > 0.0 ? std::max(0.0, perCycle - m_AngleStep) : std::numeric_limits<double>::infinity();
    bool passed = false;
    double left = length;
    Goal goal{tcp, false, false};
    for (std::size_t legs = 0; legs < n + 8 && m_PointIndex < n; ++legs) {
        m_StepLength = left;
        goal = Target(tcp);
        const double distance = Distance(goal.position, tcp);
        // Past it, the way into a point turns the tool in proportion by the
        // turn between the points (TurnTool): no farther than the cycle's
        // turn has left, so that a turn spreads over the points ahead.
        double allowed = left;
        bool held = false;
        const float between = TurnInto(m_PointIndex);
        if (passed && goal.completes && between > 0.0f) {
            const double span = Distance(Position(m_PointIndex - 1), Position(m_PointIndex));
            const double wayTurn = between * (span > 0.0 ? std::min(1.0, distance / span) : 1.0);
            const double need = distance > 0.0 ? wayTurn * std::min(1.0, left / distance) : wayTurn;
            if (need > turnLeft) {
                allowed = distance > 0.0 ? distance * turnLeft / wayTurn : 0.0;
                held = true;
            }
            turnLeft -= std::min(need, turnLeft);
        }
        const double moved = std::min(distance, allowed);
        // A goal within the float set-points' resolution is reached by any
        // step, also one the guard shortened or held (GuardStep): its
        // joints would not resolve the rest of the way, only its rounding.
        const bool within = distance < ReachedMm(tcp);
        tcp = MoveTowards(tcp, goal.position, distance, allowed);
        m_TravelledLength += moved;
        const bool arrived = !held && (distance <= allowed || within);
        // A turn in place passed on the way counts as the look-ahead
        // counts it.
        if (arrived && passed && goal.completes && between > 0.0f && PathReach::TurnsInPlace(distance, between))
            m_TravelledLength += between * PathReach::kMmPerDeg;
        left -= moved;
        if (!arrived)
            break;
        if (goal.touch) {
            // The tool rests on an isolated point before it rises again.
            m_EndLiftDone = true;
            break;
        }
        if (!goal.completes)
            continue; // a lift's corner: on to the next target
        if (legs == 0 && turning)
            break;
        Advance(tcp, state);
        passed = true;
        // A turn in place ahead starts from rest at the point with its own
        // ramp (TurnInPlace): the rest of the step would turn the tool at
        // once by the share of the way it went on.
        if (m_PointIndex >= n || TurnsInPlaceInto(m_PointIndex))
            break;
        if (!(left > 0.0)) {
            // Points where the tool already is (the doubled end of an arc).
            while (m_PointIndex < n && Support::SamePrinted(Position(m_PointIndex), tcp) &&
                   !(TurnInto(m_PointIndex) > 0.0f))
                Advance(tcp, state);
            break;
        }
    }
    m_StepLength = length;
    return goal;
}

bool CommandPath::NextWaypoint(PathReach::Cursor& cursor, PathReach::Waypoint& waypoint) const
{
    const std::size_t n = m_Points.size();
    const DataTypes::Vector3& lift = m_ApproachOffset;
    while (cursor.point < n) {
        const std::size_t k = cursor.point;
        const MatPoint& point = m_Points[k];
        const bool startsAnew = point.type == PathFile::TypeFirst || point.type == PathFile::TypeIsolated;
        const int stage = cursor.stage++;
        waypoint.oriented = point.hasOrientation;
        if (point.hasOrientation)
            waypoint.orientation = OrientationOf(point);
        // The stages of Target: up above the end of the sub-path before,
        // above the point, the point, and up again from an isolated point.
        switch (stage) {
        case 0:
            if (!startsAnew || k == 0 || m_Points[k - 1].type != PathFile::TypeLast)
                continue;
            waypoint.position = Position(k - 1) + lift;
            return true;
        case 1:
            if (!startsAnew)
                continue;
            waypoint.position = Position(k) + lift;
            return true;
        case 2: waypoint.position = Position(k); return true;
        case 3:
            if (point.type != PathFile::TypeIsolated || k + 1 >= n || !(Length(lift) > 0.0))
                continue;
            waypoint.position = Position(k) + lift;
            return true;
        default:
            ++cursor.point;
            cursor.stage = 0;
            continue;
        }
    }
    return false;
}

PathReach::Cursor CommandPath::WayOn(const DataTypes::Vector3& tcp) const
{
    const std::size_t i = m_PointIndex;
    const MatPoint& point = m_Points[i];
    PathReach::Cursor cursor{i, 2};
    if (point.type != PathFile::TypeFirst && point.type != PathFile::TypeIsolated)
        return cursor;
    if (m_ApproachReached) {
        cursor.stage = point.type == PathFile::TypeIsolated && m_EndLiftDone ? 3 : 2;
        return cursor;
    }
    const bool rising = !m_Lifted && i > 0 && m_Points[i - 1].type == PathFile::TypeLast &&
        Distance(tcp, Position(i - 1)) < Length(m_ApproachOffset);
    cursor.stage = rising ? 0 : 1;
    return cursor;
}

double CommandPath::LookAhead(const DataTypes::Vector3& tcp, const DataTypes::Matrix44& orientation,
                              const DataTypes::RobotState& state, double wanted, float override, int cycleMs)
{
    constexpr double none = std::numeric_limits<double>::infinity();
    if (m_CycleKinematic == nullptr) {
        m_Reach.Forget();
        return none;
    }
    if (m_Speed.TookOver() || !m_Reach.Active())
        m_Reach.Restart(tcp, orientation, state.targetJointPos, m_TravelledLength, WayOn(tcp));
    // Far enough ahead to come to rest from the fastest speed the run may
    // take, with room for the next cycles' steps.
    // A turn in place the same from its fastest rate.
    const double fastest = std::max(wanted, m_Speed.Current());
    const double fastestTurn = std::max(m_TurnRate, InPlaceTurnLimits(override).rate);
    const double stopping =
        std::max(m_Speed.StoppingDistance(fastest), TurnStoppingWay(fastestTurn, override, cycleMs));
    const double horizon = m_TravelledLength + 1.5 * stopping + 4.0 * PathReach::kSpacingMm;
    RouteOfRun route;
    route.path = this;
    const double left = m_Reach.Free(*m_CycleKinematic, route, m_TravelledLength, horizon, state.targetJointPos);
    // At rest before a refused pose: the program stops there with the
    // kinematic's error.
    m_Reach.StopAtRefusal(left, !(m_Speed.Current() > 0.0) && !(m_TurnRate > 0.0));
    return left;
}

int CommandPath::Step(int cycleMs, float override, DataTypes::RobotState& state)
{
    if (!m_Prepared && !Prepare(state, cycleMs))
        return STAY;
    const std::size_t n = m_Points.size();
    if (m_PointIndex >= n) {
        m_PathIndex.Write(m_ProgramMemory, -1);
        ResetRun();
        return m_Successor1;
    }

    const DataTypes::Vector3 start = state.tcp.GetTranslation();
    setDIOatStartandEnd(start, &state);
    if (cycleMs <= 0) {
        m_StepLength = 0.0;
        m_PathIndex.Write(m_ProgramMemory, static_cast<int>(m_PointIndex));
        return STAY;
    }
    const double cycleS = cycleMs / 1000.0;
    // The steps across a corner of the turn see the joints' response jump
    // by what the corner's speed was planned for: no bend to slow for.
    if (m_PastTurnCorner > 0) {
        m_Speed.PassedPlannedCorner();
        --m_PastTurnCorner;
    }
    // The arm moved since the run's last step otherwise than that step put
    // it (a pause's brake, joint by joint, also turns joints that do not
    // move the TCP): the run takes it over from where it stands.
    bool movedElsewhere = false;
    for (std::size_t j = 0; m_RunJointsKnown && j < m_RunJoints.size(); ++j)
        movedElsewhere =
            movedElsewhere || std::fabs(double(state.targetJointPos[j]) - double(m_RunJoints[j])) > kSameJointTaken;
    m_RunJointsKnown = false;
    m_Speed.Start(start, state, cycleS, movedElsewhere);
    TakeOverTurn(state, cycleMs);
    if (m_Speed.TookOver()) {
        m_LegFrom = start;
        SkipPassedPoints(start, state);
        m_Rejoining = true;
        m_OrientationHeld = false;
    }
    const double velocity = m_OutputOn ? static_cast<double>(m_Vel) : m_PathVelocity;
    // Override 0 is an operator's setting: the tool comes to rest and holds.
    double wanted = override / 100.0 * velocity;
    if (!(wanted > 0.0) || !std::isfinite(wanted))
        wanted = 0.0;

    const MatPoint point = m_Points[m_PointIndex];
    const DataTypes::Matrix44 orientation = CurrentOrientation(state);
    ComputeRotation(point, orientation);
    m_StepLengthOnPath = cycleS * static_cast<double>(m_Vel);
    m_StepLength = cycleS * m_Speed.Current();
    const Goal goal = Target(start);
    const double distance = Distance(goal.position, start);
    // The way ahead that the kinematic takes: the tool comes to rest
    // before its end.
    const double free = LookAhead(start, orientation, state, wanted, override, cycleMs);
    double limit = SpeedLimit(goal, distance, cycleMs);
    if (std::isfinite(free))
        limit = std::min(limit, m_Speed.Approach(n, free));
    // The same brakings with the deceleration built up and let go within
    // AccLinInc, so that the speed keeps the limits above without a jump of
    // its change.
    m_Speed.ClearBrakes();
    const double rate = m_Speed.BrakingRate();
    if (goal.completes && !m_Rejoining) {
        m_Speed.BrakeForPoints(m_PointIndex, distance, wanted);
        const double bendCap = m_Speed.NextPointCap(CornerAt(m_PointIndex));
        m_Speed.AddBrake(distance, bendCap, rate);
        // Points close together (an arc): the joints' cap each one brings
        // is met within the next cycles.
        m_Speed.SettleNear(distance, bendCap);
    } else {
        m_Speed.AddBrake(distance, 0.0, rate);
    }
    if (std::isfinite(free))
        m_Speed.AddBrake(free, 0.0, rate);
    // A corner of the turn ahead: the speed comes down to it, and on the
    // way into it changes no faster than the tool and the joints turn along.
    double cornerSpeed = std::numeric_limits<double>::infinity();
    double rise = cornerSpeed;
    double cornerAt = cornerSpeed;
    if (const PathReach::TurnCorner* corner = m_Reach.NextTurnCorner(m_TravelledLength)) {
        cornerAt = corner->at;
        // This cycle's step lands where the run can still slow down to the
        // corner's speed, braking at the rate of the way into it; a step
        // that passes the corner passes it at that speed.
        const double a = corner->rate, v = corner->speed;
        const double way = std::max(0.0, corner->at - m_TravelledLength);
        if (std::isfinite(a)) {
            cornerSpeed = std::max(v, std::sqrt(a * cycleS * a * cycleS + v * v + 2.0 * a * way) - a * cycleS);
            rise = a * cycleS;
            m_Speed.AddBrake(way, v, a);
        } else if (!(way > v * cycleS)) {
            cornerSpeed = v;
        }
        limit = std::min(limit, cornerSpeed);
    }
    // Above 0 at a corner: the run always passes it.
    // The set-points' velocity turns on from the last step within AccLin
    // (the step after one that passed a sharp corner).
    const double speed = std::min({m_Speed.Next(wanted, limit), cornerSpeed, m_Speed.Current() + rise,
                                   m_Speed.WithinAccLin(goal.position - start)});
    m_StepLength = std::min(speed * cycleS, free);
    // A goal nearer than a crawl's step is reached: float set-points do not
    // resolve steps that short.
    // So is one within kStalledReachMm where the last step moved no joint
    // (a numeric solution stops within its tolerance), or the crawl onto
    // it would never end.
    const bool stalled = std::exchange(m_Stalled, false);
    if (wanted > 0.0 && (distance < ReachedMm(start) || (stalled && distance < kStalledReachMm)))
        m_StepLength = std::max(m_StepLength, std::min(distance, free));
    ComputeAngleStep(point, distance, cycleMs, free, override);
    // A turn in place takes the arm over as its joints stand: the TCP's
    // drift under a pause's brake is no travel to turn.
    if (m_TurningInPlace && m_Speed.Turning())
        (void)m_Speed.Turn(goal.position - start, 0.0);
    if (m_Speed.Turning() && !m_TurningInPlace) {
        // Off the way the look-ahead took: it starts anew next cycle.
        m_Reach.Forget();
        // The arm still moves from a pause's brake: its velocity turns
        // towards the path before the path's own steps go on.
        const DataTypes::Vector3 step = m_Speed.Turn(goal.position - start, speed);
        const double share = GuardStep(state, cycleMs, [&](double s) -> const DataTypes::Matrix44& {
            state.tcp.SetTranslation(start + step * static_cast<float>(s));
            return state.tcp;
        });
        if (share < 1.0)
            m_Speed.ShortenTurn(share);
        const DataTypes::Vector3 tcp = state.tcp.GetTranslation();
        m_Speed.Moved(tcp, Length(step) * share);
        m_PathIndex.Write(m_ProgramMemory, static_cast<int>(m_PointIndex));
        return STAY;
    }
    if (!(wanted > 0.0) && !(m_StepLength > 0.0) && !(m_AngleStep > 0.0f)) {
        m_Speed.Moved(start, 0.0);
        m_PathIndex.Write(m_ProgramMemory, static_cast<int>(m_PointIndex));
        return STAY;
    }

    const double travelledBefore = m_TravelledLength;
    const std::size_t heading = m_PointIndex;
    const DataTypes::Vector3 legFrom = m_LegFrom;
    // The step along the points, taken again shorter where the joints
    // cannot take it whole.
    const RunMark mark = MarkRun(state);
    const double wholeLength = m_StepLength;
    const double wholeAngle = m_AngleStep;
    DataTypes::Vector3 tcp = start;
    Goal last{};
    const double share = GuardStep(state, cycleMs, [&](double s) -> const DataTypes::Matrix44& {
        ReturnTo(mark, state);
        m_StepLength = wholeLength * s;
        m_AngleStep = static_cast<float>(wholeAngle * s);
        tcp = start;
        last = Travel(tcp, m_StepLength, cycleMs, state);
        state.tcp.SetTranslation(tcp);
        TurnTool(heading, orientation, tcp, state);
        return state.tcp;
    });
    // Where the joints were held within their limits, off the way.
    tcp = state.tcp.GetTranslation();
    m_Stalled = m_RunJointsKnown && m_RunJoints == state.targetJointPos && m_TravelledLength > travelledBefore;
    if (m_TurningInPlace)
        m_TurnRate *= share;
    if (m_TravelledLength >= cornerAt)
        m_PastTurnCorner = 2;
    // A turn in place tells nothing of the joints' response to travel; the
    // look-ahead's measure goes on by it.
    // A point passed: its bend spreads over the way on to the next one.
    double spacing = 0.0, corner = 0.0;
    if (m_PointIndex != heading && m_PointIndex < n && !m_TurningInPlace) {
        spacing = Distance(Position(m_PointIndex - 1), Position(m_PointIndex));
        corner = CornerAt(m_PointIndex - 1, &legFrom);
    }
    m_Speed.Moved(tcp, m_TurningInPlace ? 0.0 : m_TravelledLength - travelledBefore, spacing, corner);
    if (m_TurningInPlace) {
        m_TravelledLength = travelledBefore + m_AngleStep * PathReach::kMmPerDeg;
        RecordTurnJoints(state);
    }
    if (m_PointIndex != heading)
        m_Rejoining = false;

    if (m_PointIndex >= n) {
        if (Distance(last.position, tcp) < 0.01) {
            // The path is done: its last step is written above, its output goes off.
            m_OutputOn = false;
            WriteOutput(state, false);
            m_PathIndex.Write(m_ProgramMemory, -1);
            ResetRun();
            return m_Successor1;
        }
        m_PointIndex = n - 1;
    }
    m_PathIndex.Write(m_ProgramMemory, static_cast<int>(m_PointIndex));
    return STAY;
}

} // namespace Zorvan::Programs
