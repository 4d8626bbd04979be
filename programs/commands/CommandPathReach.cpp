#include "programs/commands/CommandPathReach.h"

#include "programs/commands/CommandPathSupport.h"

#include "kinematics/RobotKinematic.h"

#include <algorithm>
#include <cstdio>
#include <exception>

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
    m_LegLength = 0.0;
    m_Taken = travelled;
    m_Joints = joints;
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
    m_LegLength = Support::Distance(m_From, m_To);
    m_TurnDegrees = 0.0f;
    if (next.oriented)
        Support::TurnBetween(m_FromOrientation, m_ToOrientation, m_TurnAxis, m_TurnDegrees);
    return true;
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
    pose.SetTranslation(Support::MoveTowards(m_From, m_To, m_LegLength, along));
    try {
        kinematic.SetPosition(pose, m_Joints);
        kinematic.GetJoints(m_Joints);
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
        const double want = m_Taken + kSpacingMm;
        if (m_LegStart + m_LegLength < want) {
            if (NextLeg(route)) {
                ++waypoints;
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

} // namespace Zorvan::Programs
