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
    m_Direction = d.Normalized().value_or(Vector3{});
    return NominalMs(m_Lengths[0], m_Profiles[0].m_Vel);
}

void PathElementLine::PrepareGeometry(RobotState& start, float distStart, float distEnd, RobotState& end)
{
    m_StartState = start;
    for (int k = 0; k < 3; ++k)
        m_ExtStart[k] = start.targetJointPos[6 + k];

    m_Durations[0] = GetDurationTranslation();
    m_Durations[1] = GetDurationOri();
    for (int k = 0; k < 3; ++k)
        m_Durations[2 + k] = GetDurationExt(k);
    ChooseLongest();

    // The cut start never passes the cut end.
    const float length = m_Lengths[0];
    distStart = std::min(distStart, length / 3.0f);
    distEnd = std::min(distEnd, length / 3.0f);
    double fS = 0.0;
    double fE = 0.0;
    if (length > 0.001f) {
        fS = static_cast<double>(distStart) / length;
        fE = static_cast<double>(distEnd) / length;
    }

    const Vector3 p1 = m_StartState.tcp.GetTranslation() + m_Direction * distStart;
    const Vector3 p2 = m_TargetState.tcp.GetTranslation() - m_Direction * distEnd;
    m_Lengths[0] = length - distStart - distEnd;
    const std::optional<Vector3> direction = (p2 - p1).Normalized();
    if (direction) {
        m_DirectionStart = *direction;
        m_DirectionEnd = *direction;
    } else {
        m_DirectionStart = Vector3{};
        m_DirectionEnd = Vector3{};
        m_Lengths[0] = 0.0f;
    }

    FinishGeometry(start, end, fS, fE, p1, p2);
}

bool PathElementLine::GetPosition(float tMs, RobotState& out)
{
    float s;
    const bool ended = PathParameter(tMs, s);
    const Vector3 position = m_StartState.tcp.GetTranslation() + m_Direction * (m_Profiles[0].m_Length * s);
    WritePose(s, position, out);
    return ended;
}

std::string PathElementLine::ToString() const
{
    return "PathElementLine from " + m_StartState.tcp.GetTranslation().ToString() + " to " +
        m_TargetState.tcp.GetTranslation().ToString();
}

} // namespace Zorvan::Programs
