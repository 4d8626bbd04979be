#include "programs/commands/CommandPathReach.h"

#include "programs/commands/CommandPathSupport.h"

#include "kinematics/RobotKinematic.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace Zorvan::Programs {

namespace Support = PathCommandSupport;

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
    try {
        // The kinematic answers from the joints of the pose taken last.
        kinematic.SetJoints(m_Joints, false);
    } catch (const std::exception& e) {
        m_Refused = true;
        std::snprintf(m_Refusal.data(), m_Refusal.size(), "%s", e.what());
        return true;
    }
    std::size_t poses = 0, waypoints = 0;
    while (poses < kPosesPerCycle && waypoints < kWaypointsPerCycle && m_Taken < horizon) {
        const double want = m_Taken + Spacing();
        if (m_LegStart + m_LegLength < want) {
            if (NextLeg(route)) {
                ++waypoints;
                // A turn in place starts from the pose where it begins, so
                // that its poses tell the joints' response to it alone.
                if (m_TurnOnly && m_Taken < m_LegStart) {
                    ++poses;
                    if (!Take(kinematic, m_LegStart))
                        return true;
                }
                continue;
            }
            // The end of the way: its last pose.
            const double end = m_LegStart + m_LegLength;
            if (end > m_Taken)
                Take(kinematic, end);
            m_Complete = !m_Refused;
            return true;
        }
        ++poses;
        if (!Take(kinematic, want))
            return true;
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
