/*
 * Moves the TCP along a straight segment: GetDurationTranslation measures its length and
 * direction, CutTranslation shortens the length for blends, and PoseAt turns the path parameter
 * into a point on it. The measuring has to come first, since the other two read m_Direction.
 */
#include "programs/PathElementLine.h"

#include <algorithm>
#include <optional>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using DataTypes::Vector3;

PathElementLine::PathElementLine(int commandIndex, int successor)
    : PathElementCartesian(commandIndex, successor, "PathElementLine")
{
}

float PathElementLine::GetDurationTranslation()
{
    const Vector3 d = m_TargetState.tcp.GetTranslation() - m_StartState.tcp.GetTranslation();
    m_Lengths[0] = d.Length();
    // Without a direction the zero vector keeps PoseAt at the start position.
    m_Direction = d.Normalized().value_or(Vector3{});
    return NominalMs(m_Lengths[0], m_Profiles[0].m_Vel);
}

void PathElementLine::CutTranslation(float distStart, float distEnd, double, double, Vector3& p1, Vector3& p2)
{
    p1 = m_StartState.tcp.GetTranslation() + m_Direction * distStart;
    p2 = m_TargetState.tcp.GetTranslation() - m_Direction * distEnd;
    // A 90 mm segment cut by 20 and 30 keeps 40.
    m_Lengths[0] = m_Lengths[0] - distStart - distEnd;
    // Taken from the cut points themselves: where they meet there is no direction, so both end
    // tangents and the remaining length become zero.
    const std::optional<Vector3> direction = (p2 - p1).Normalized();
    if (direction) {
        m_DirectionStart = *direction;
        m_DirectionEnd = *direction;
    } else {
        m_DirectionStart = Vector3{};
        m_DirectionEnd = Vector3{};
        m_Lengths[0] = 0.0f;
    }
}

bool PathElementLine::PoseAt(float tMs, RobotState& out, bool angles)
{
    float s;
    const bool ended = PathParameter(tMs, s);
    const Vector3 position = m_StartState.tcp.GetTranslation() + m_Direction * (m_Lengths[0] * s);
    WritePose(s, position, out, angles);
    return ended;
}

std::string PathElementLine::ToString() const
{
    return "PathElementLine from " + m_StartState.tcp.GetTranslation().ToString() + " to " +
        m_TargetState.tcp.GetTranslation().ToString();
}

} // namespace Zorvan::Programs
