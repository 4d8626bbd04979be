#include "programs/commands/CommandPathReach.h"

#include "programs/commands/CommandPathSpeed.h"
#include "programs/commands/CommandPathSupport.h"

#include "kinematics/RobotKinematic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>

namespace Zorvan::Programs {

namespace Support = PathCommandSupport;

namespace {

double Size(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

} // namespace

void PathReach::SetTurnLimits(const DataTypes::MotionLimits& limits, double cycleSeconds, double fastestMmPerS)
{
    m_CornerLimits = limits;
    m_CornerCycleSeconds = std::isfinite(cycleSeconds) && cycleSeconds > 0.0 ? cycleSeconds : 0.0;
    m_CornerFastest = fastestMmPerS;
}

void PathReach::Restart(const DataTypes::Vector3& position, const DataTypes::Matrix44& orientation,
                        const std::array<float, 9>& joints, double travelled, const Cursor& cursor)
{
    m_Active = true;
    m_Complete = false;
    m_Refused = false;
    m_Cursor = cursor;
    m_From = m_To = position;
    m_FromOrientation = m_ToOrientation = orientation;
    m_TurnDegrees = 0.0f;
    m_LegStart = travelled;
    m_LegLength = m_LegTravel = 0.0;
    m_TurnOnly = false;
    m_Taken = travelled;
    m_Joints = joints;
    m_TurnPerDeg.fill(0.0);
    m_TurnBend.fill(0.0);
    m_TurnPerDegKnown = false;
    m_Refusal[0] = '\0';
    m_CornerFirst = m_CornerCount = 0;
    m_CarriedRate = std::numeric_limits<double>::infinity();
    m_ResponseFrom = joints;
    m_ResponseFromAt = travelled;
    m_ResponseKnown = false;
    m_CornerPending = false;
}

std::array<double, 3> PathReach::TurnPerMm() const
{
    if (m_TurnOnly || !(m_TurnDegrees > 0.0f) || !(m_LegTravel > 0.0))
        return {0.0, 0.0, 0.0};
    const double perMm = m_TurnDegrees / m_LegTravel;
    return {m_TurnAxis.x * perMm, m_TurnAxis.y * perMm, m_TurnAxis.z * perMm};
}

void PathReach::MeasureResponse(double at)
{
    const double way = at - m_ResponseFromAt;
    if (!(way >= kResponseMm))
        return;
    std::array<double, 9> response{};
    for (std::size_t j = 0; j < response.size(); ++j)
        response[j] = (double(m_Joints[j]) - double(m_ResponseFrom[j])) / way;
    if (m_CornerPending) {
        m_ResponseMm = way;
        AddTurnCorner(response, true);
    }
    m_Response = response;
    m_ResponseMm = way;
    m_ResponseKnown = true;
    m_ResponseFrom = m_Joints;
    m_ResponseFromAt = at;
}

void PathReach::AddTurnCorner(const std::array<double, 9>& out, bool outKnown)
{
    m_CornerPending = false;
    constexpr double none = std::numeric_limits<double>::infinity();
    const double dt = m_CornerCycleSeconds;
    double speed = none, rate = none;
    // Each joint: its velocity changes by the change of its response per
    // mm times the speed, at once; along the way in by its response times
    // the change of speed. The set-points' float rounding over the ways
    // measured is no change.
    bool jointsTurn = !outKnown || !m_PendingInKnown;
    for (std::size_t j = 0; j < out.size() && m_PendingInKnown; ++j) {
        const double acc = m_CornerLimits.jointAcc[j];
        if (!(acc > 0.0))
            continue;
        const double in = std::fabs(m_PendingIn[j]);
        if (in > 0.0)
            rate = std::min(rate, kTurnCornerShare * acc / in);
        if (!outKnown)
            continue;
        const double rounding = 2.0 * std::numeric_limits<float>::epsilon() *
            std::max(1.0, std::fabs(double(m_Joints[j]))) * (1.0 / m_PendingInMm + 1.0 / m_ResponseMm);
        const double jump = std::fabs(out[j] - m_PendingIn[j]) - rounding;
        if (jump > 0.0) {
            speed = std::min(speed, kTurnCornerShare * acc * dt / jump);
            jointsTurn = true;
        }
    }
    // The tool the same by its turn per mm, where the joints turn it (a
    // robot without a tool axis keeps its joints and ignores the turn).
    const double tool = m_CornerLimits.oriAcc;
    const std::array<double, 3> change{m_PendingTurnOut[0] - m_PendingTurnIn[0],
                                       m_PendingTurnOut[1] - m_PendingTurnIn[1],
                                       m_PendingTurnOut[2] - m_PendingTurnIn[2]};
    if (jointsTurn && tool > 0.0 && Size(change) > 0.0)
        speed = std::min(speed, kTurnCornerShare * tool * dt / Size(change));
    if (jointsTurn && tool > 0.0 && Size(m_PendingTurnIn) > 0.0)
        rate = std::min(rate, kTurnCornerShare * tool / Size(m_PendingTurnIn));
    // No faster than the run plans its braking for the caps of its points.
    const double planned = PathSpeed::kPlannedSlowingShare * m_CornerLimits.cartAcc;
    if (planned > 0.0)
        rate = std::min(rate, planned);
    rate = std::min(rate, m_CarriedRate);
    if (!(speed < m_CornerFastest)) {
        m_CarriedRate = rate;
        return;
    }
    m_CarriedRate = std::numeric_limits<double>::infinity();
    const auto at = [this](std::size_t i) -> TurnCorner& { return m_Corners[(m_CornerFirst + i) % kTurnCorners]; };
    if (m_CornerCount == kTurnCorners) {
        TurnCorner& last = at(m_CornerCount - 1);
        last.speed = std::min(last.speed, speed);
        last.rate = std::min(last.rate, rate);
    } else {
        at(m_CornerCount++) = {m_PendingAt, speed, rate};
    }
    // The corners before it come down to what lets the run slow down for it.
    for (std::size_t i = m_CornerCount - 1; i-- > 0;) {
        const TurnCorner& next = at(i + 1);
        TurnCorner& corner = at(i);
        const double reach = std::sqrt(next.speed * next.speed + 2.0 * next.rate * std::max(0.0, next.at - corner.at));
        if (!(reach < corner.speed))
            break;
        corner.speed = reach;
    }
}

const PathReach::TurnCorner* PathReach::NextTurnCorner(double travelled)
{
    while (m_CornerCount > 0 && m_Corners[m_CornerFirst].at < travelled) {
        m_CornerFirst = (m_CornerFirst + 1) % kTurnCorners;
        --m_CornerCount;
    }
    return m_Active && m_CornerCount > 0 ? &m_Corners[m_CornerFirst] : nullptr;
}

bool PathReach::NextLeg(const Route& route)
{
    Waypoint next;
    if (!route.NextWaypoint(m_Cursor, next))
        return false;
    m_LegStart += m_LegLength;
    m_From = m_To;
    m_FromOrientation = m_ToOrientation;
    m_To = next.position;
    if (next.oriented)
        m_ToOrientation = next.orientation;
    m_LegTravel = Support::Distance(m_From, m_To);
    m_TurnDegrees = 0.0f;
    if (next.oriented)
        Support::TurnBetween(m_FromOrientation, m_ToOrientation, m_TurnAxis, m_TurnDegrees);
    m_TurnOnly = m_TurnDegrees > 0.0f && TurnsInPlace(m_LegTravel, m_TurnDegrees);
    m_LegLength = m_TurnOnly ? m_TurnDegrees * kMmPerDeg : m_LegTravel;
    return true;
}

bool PathReach::TurnsTheWay(const DataTypes::Vector3& wayIn, double travelIn) const
{
    if (!(travelIn > 0.0) || !(m_LegTravel > 0.0))
        return false;
    const DataTypes::Vector3 wayOut = m_To - m_From;
    const double cosine = (double(wayIn.x) * wayOut.x + double(wayIn.y) * wayOut.y + double(wayIn.z) * wayOut.z) /
        (travelIn * m_LegTravel);
    return cosine < std::cos(kWayCornerDeg * M_PI / 180.0);
}

double PathReach::Spacing() const
{
    // A leg that turns the tool more than kSpacingDeg per kSpacingMm of its
    // travel is taken by the turn.
    if (m_TurnDegrees > 0.0f && !m_TurnOnly && m_LegLength * kSpacingDeg < kSpacingMm * m_TurnDegrees)
        return std::max(m_LegLength * kSpacingDeg / m_TurnDegrees, 1e-6);
    return kSpacingMm;
}

bool PathReach::Take(Kinematic::RobotKinematic& kinematic, double at)
{
    const double along = std::clamp(at - m_LegStart, 0.0, m_LegLength);
    DataTypes::Matrix44 pose = m_FromOrientation;
    // The tool turns along the leg in proportion to the way, as the run
    // turns it.
    if (m_TurnDegrees > 0.0f && m_LegLength > 0.0)
        pose.RotateAxisAngle(m_TurnAxis, static_cast<float>(m_TurnDegrees * along / m_LegLength));
    else if (m_TurnDegrees > 0.0f)
        pose = m_ToOrientation;
    pose.SetTranslation(
        Support::MoveTowards(m_From, m_To, m_LegTravel, m_TurnOnly ? m_LegTravel * along / m_LegLength : along));
    try {
        const std::array<float, 9> before = m_Joints;
        kinematic.SetPosition(pose, m_Joints);
        kinematic.GetJoints(m_Joints);
        // Within a turn in place, from the pose before on the same turn;
        // the change of that response from the one before (a bend).
        const double degrees = (at - std::max(m_Taken, m_LegStart)) / kMmPerDeg;
        if (m_TurnOnly && m_Taken >= m_LegStart && degrees > 0.0) {
            for (std::size_t j = 0; j < m_Joints.size(); ++j) {
                const double perDeg = (double(m_Joints[j]) - double(before[j])) / degrees;
                m_TurnPerDeg[j] = std::max(m_TurnPerDeg[j], std::fabs(perDeg));
                if (m_TurnPerDegKnown)
                    m_TurnBend[j] = std::max(m_TurnBend[j], std::fabs(perDeg - m_LastPerDeg[j]) / degrees);
                m_LastPerDeg[j] = perDeg;
            }
            m_TurnPerDegKnown = true;
        } else {
            m_TurnPerDegKnown = false;
        }
        if (m_TurnOnly) {
            // A turn in place starts from rest: no corner to pass at speed.
            m_ResponseFrom = m_Joints;
            m_ResponseFromAt = at;
            m_ResponseKnown = false;
            m_CornerPending = false;
        }
    } catch (const std::exception& e) {
        m_Refused = true;
        std::snprintf(m_Refusal.data(), m_Refusal.size(), "%s", e.what());
        return false;
    }
    m_Taken = at;
    return true;
}

bool PathReach::Look(Kinematic::RobotKinematic& kinematic, const Route& route, double horizon)
{
    if (!m_Active || m_Refused || m_Complete || !(m_Taken < horizon))
        return false;
    // A pose ahead is a question: the kinematic's refusal of it is no
    // failure to log (the run stops with it, and reports it, once at rest).
    const Kinematic::RobotKinematic::QuietProbe quiet(kinematic);
    try {
        // The kinematic answers from the joints of the pose taken last.
        kinematic.SetJoints(m_Joints, false);
    } catch (const std::exception& e) {
        m_Refused = true;
        std::snprintf(m_Refusal.data(), m_Refusal.size(), "%s", e.what());
        return true;
    }
    const bool corners = m_CornerCycleSeconds > 0.0;
    std::size_t poses = 0, waypoints = 0;
    while (poses < kPosesPerCycle && waypoints < kWaypointsPerCycle && m_Taken < horizon) {
        const double want = m_Taken + Spacing();
        if (m_LegStart + m_LegLength < want) {
            const double end = m_LegStart + m_LegLength;
            const bool turnedInPlace = m_TurnOnly;
            const std::array<double, 3> turnIn = TurnPerMm();
            const DataTypes::Vector3 wayIn = m_To - m_From;
            const double travelIn = turnedInPlace ? 0.0 : m_LegTravel;
            if (NextLeg(route)) {
                ++waypoints;
                // A turn in place starts from the pose where it begins, so
                // that its poses tell the joints' response to it alone.
                if (m_TurnOnly && m_Taken < m_LegStart) {
                    ++poses;
                    if (!Take(kinematic, m_LegStart))
                        return true;
                    continue;
                }
                const std::array<double, 3> turnOut = TurnPerMm();
                if (corners && !turnedInPlace && !m_TurnOnly && (Size(turnIn) > 0.0 || Size(turnOut) > 0.0)) {
                    // A corner of the turn: its pose, and the response into it.
                    if (m_Taken < end) {
                        ++poses;
                        if (!Take(kinematic, end))
                            return true;
                    }
                    if (m_CornerPending)
                        AddTurnCorner(m_Response, false);
                    const double way = end - m_ResponseFromAt;
                    if (way >= kResponseMm) {
                        for (std::size_t j = 0; j < m_Response.size(); ++j)
                            m_Response[j] = (double(m_Joints[j]) - double(m_ResponseFrom[j])) / way;
                        m_ResponseMm = way;
                        m_ResponseKnown = true;
                    }
                    m_PendingIn = m_Response;
                    m_PendingInKnown = m_ResponseKnown;
                    m_PendingInMm = m_ResponseMm;
                    m_PendingTurnIn = turnIn;
                    m_PendingTurnOut = turnOut;
                    m_PendingAt = end;
                    m_CornerPending = true;
                    m_ResponseFrom = m_Joints;
                    m_ResponseFromAt = end;
                } else if (m_Taken < end && !m_TurnOnly && TurnsTheWay(wayIn, travelIn)) {
                    // A corner of the way: a joint may turn back there, past
                    // its range end between the poses either side of it.
                    ++poses;
                    if (!Take(kinematic, end))
                        return true;
                    if (corners)
                        MeasureResponse(end);
                }
                continue;
            }
            // The end of the way: its last pose.
            if (end > m_Taken)
                Take(kinematic, end);
            m_Complete = !m_Refused;
            return true;
        }
        ++poses;
        if (!Take(kinematic, want))
            return true;
        if (corners && !m_TurnOnly)
            MeasureResponse(want);
    }
    return true;
}

double PathReach::Free(Kinematic::RobotKinematic& kinematic, const Route& route, double travelled, double horizon,
                       const std::array<float, 9>& cycleJoints)
{
    if (Look(kinematic, route, horizon)) {
        try {
            kinematic.SetJoints(cycleJoints, false);
        } catch (const std::exception&) {
            // The interpreter set the same joints before this cycle's step.
        }
    }
    return std::max(0.0, End() - travelled);
}

void PathReach::StopAtRefusal(double free, bool atRest) const
{
    constexpr double kAtRestMm = 1e-3;
    if (Refused() && free <= kAtRestMm && atRest)
        throw std::runtime_error(Refusal());
}

} // namespace Zorvan::Programs
