#include "programs/PathElementCircular.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using DataTypes::Vector3;

PathElementCircular::PathElementCircular(int commandIndex, int successor, std::shared_ptr<CircleParameters> circle)
    : PathElementCartesian(commandIndex, successor, "PathElementCircular"), m_Circle(std::move(circle))
{
}

float PathElementCircular::GetDurationTranslation()
{
    m_Lengths[0] = static_cast<float>(std::fabs(m_Circle->m_TargetAngle) * m_Circle->m_Radius);
    return NominalMs(m_Lengths[0], m_Profiles[0].m_Vel);
}

void PathElementCircular::PrepareGeometry(RobotState& start, float distStart, float distEnd, RobotState& end)
{
    m_StartState = start;
    for (int k = 0; k < 3; ++k)
        m_ExtStart[k] = start.targetJointPos[6 + k];

    m_Durations[0] = GetDurationTranslation();
    m_Durations[1] = GetDurationOri();
    for (int k = 0; k < 3; ++k)
        m_Durations[2 + k] = GetDurationExt(k);
    ChooseLongest();

    const float length = m_Lengths[0];
    distStart = std::min(distStart, length / 3.0f);
    distEnd = std::min(distEnd, length / 3.0f);
    double fS = 0.0;
    double fE = 0.0;
    if (length > 0.001f) {
        fS = static_cast<double>(distStart) / length;
        fE = static_cast<double>(distEnd) / length;
    }

    const double sweep = m_Circle->m_TargetAngle;
    m_AngleStart = sweep * fS;
    m_AngleEnd = sweep * (1.0 - fE);
    const Vector3 p1 = m_Circle->CalculatePosition(m_AngleStart);
    const Vector3 p2 = m_Circle->CalculatePosition(m_AngleEnd);
    m_Lengths[0] = length - distStart - distEnd;
    m_DirectionStart = m_Circle->CalculateDirection(m_AngleStart);
    m_DirectionEnd = m_Circle->CalculateDirection(m_AngleEnd);

    FinishGeometry(start, end, fS, fE, p1, p2);
}

bool PathElementCircular::GetPosition(float tMs, RobotState& out)
{
    float s;
    const bool ended = PathParameter(tMs, s);
    double angle = m_AngleStart + (m_AngleEnd - m_AngleStart) * s;
    angle = m_Circle->m_TargetAngle > 0.0 ? std::min(angle, m_AngleEnd) : std::max(angle, m_AngleEnd);
    m_Circle->m_CurrentAngle.store(angle, std::memory_order_relaxed);
    WritePose(s, m_Circle->CalculatePosition(angle), out);
    return ended;
}

std::string PathElementCircular::ToString() const
{
    return "PathElementCircular from " + m_StartState.tcp.GetTranslation().ToString() + " to " +
        m_TargetState.tcp.GetTranslation().ToString();
}

} // namespace Zorvan::Programs
