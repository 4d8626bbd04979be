/*
 * Turns a path parameter into poses on a circle and fits the speed of that motion to the load of
 * the turn. Init settles the cruise speed and the acceleration share before the base class seeds
 * its profiles. The length taken from the sweep is then shortened by the cut, which also fixes the
 * two angles PoseAt interpolates between.
 */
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

void PathElementCircular::Init(const RobotState& target, float vel, float velStart, float velEnd, float accScale, float,
                               float)
{
    // Below the limit, as the corners plan, so that the float set-points
    // stay inside it.
    constexpr double Margin = 0.97;
    // The largest share of the acceleration the turn may take at cruise.
    constexpr double TurnShare = 0.8;
    const double acc = m_Limits->cartAcc * accScale * Margin;
    const double radius = m_Circle->m_Radius;
    float cruise = vel;
    m_PathAccShare = 1.0f;
    if (acc > 0.0 && radius > 0.0 && vel > 0.0f) {
        // With cartAcc * accScale at 1000 mm/s² and a radius of 100 mm, acc is 970 and the cap
        // sqrt(0.8 * 970 * 100), about 279 mm/s. There the turn takes 776; being perpendicular to
        // the change of speed, it leaves 582 by the root below, a share of 0.582.
        cruise = static_cast<float>(std::min<double>(vel, std::sqrt(TurnShare * acc * radius)));
        const double turn = static_cast<double>(cruise) * cruise / radius;
        // What the turn leaves at cruise, as a share of the command's
        // acceleration (the profile's own).
        m_PathAccShare =
            static_cast<float>(std::sqrt(std::max(0.0, acc * acc - turn * turn)) / (m_Limits->cartAcc * accScale));
    }
    const auto lowered = [&](float v) { return v == vel ? cruise : std::min(v, cruise); };
    // The base seeds the path profile with m_PathAccShare, so the share must be set before this
    // call.
    PathElementCartesian::Init(target, cruise, lowered(velStart), lowered(velEnd), accScale, 0.0f, 0.0f);
}

float PathElementCircular::GetDurationTranslation()
{
    m_Lengths[0] = static_cast<float>(std::fabs(m_Circle->m_TargetAngle) * m_Circle->m_Radius);
    return NominalMs(m_Lengths[0], m_Profiles[0].m_Vel);
}

void PathElementCircular::CutTranslation(float distStart, float distEnd, double fS, double fE, Vector3& p1, Vector3& p2)
{
    const double sweep = m_Circle->m_TargetAngle;
    // Arc length is proportional to angle, so length fractions cut the sweep directly: 3 rad with
    // fS 0.1 starts at 0.3 rad. A negative sweep keeps its sign.
    m_AngleStart = sweep * fS;
    m_AngleEnd = sweep * (1.0 - fE);
    p1 = m_Circle->CalculatePosition(m_AngleStart);
    p2 = m_Circle->CalculatePosition(m_AngleEnd);
    m_Lengths[0] = m_Lengths[0] - distStart - distEnd;
    m_DirectionStart = m_Circle->CalculateDirection(m_AngleStart);
    m_DirectionEnd = m_Circle->CalculateDirection(m_AngleEnd);
}

bool PathElementCircular::PoseAt(float tMs, RobotState& out, bool angles)
{
    float s;
    const bool ended = PathParameter(tMs, s);
    double angle = m_AngleStart + (m_AngleEnd - m_AngleStart) * s;
    // Rounding must not carry the angle past the cut end, which is the upper bound for a positive
    // sweep and the lower one for a negative sweep.
    angle = m_Circle->m_TargetAngle > 0.0 ? std::min(angle, m_AngleEnd) : std::max(angle, m_AngleEnd);
    m_Circle->m_CurrentAngle.store(angle, std::memory_order_relaxed);
    WritePose(s, m_Circle->CalculatePosition(angle), out, angles);
    return ended;
}

std::string PathElementCircular::ToString() const
{
    return "PathElementCircular from " + m_StartState.tcp.GetTranslation().ToString() + " to " +
        m_TargetState.tcp.GetTranslation().ToString();
}

} // namespace Zorvan::Programs
