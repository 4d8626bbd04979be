#include "programs/PathElementSpline6.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using DataTypes::VectorN;

namespace {

constexpr int kJoints = 9;

float At(const VectorN& v, int i)
{
    if (i < 0 || static_cast<std::size_t>(i) >= v.size())
        throw std::out_of_range("vector component out of range");
    return v[static_cast<std::size_t>(i)];
}

// Index of the value of largest magnitude; the lowest index wins ties.
int Largest(const float* values)
{
    int best = 0;
    for (int k = 1; k < kJoints; ++k)
        if (std::fabs(values[k]) > std::fabs(values[best]))
            best = k;
    return best;
}

double Length(const float* values)
{
    double sum = 0.0;
    for (int k = 0; k < kJoints; ++k)
        sum += static_cast<double>(values[k]) * values[k];
    return std::sqrt(sum);
}

// The time (s) in which the velocities cover the leg, by least squares
// over the joints; 0 without velocity.
double HalfDuration(const float* leg, const float* velocity)
{
    double legTimesVelocity = 0.0;
    double velocitySquared = 0.0;
    for (int k = 0; k < kJoints; ++k) {
        legTimesVelocity += static_cast<double>(leg[k]) * velocity[k];
        velocitySquared += static_cast<double>(velocity[k]) * velocity[k];
    }
    return velocitySquared > 0.0 ? legTimesVelocity / velocitySquared : 0.0;
}

} // namespace

PathElementSpline6::PathElementSpline6(int commandIndex, int successor) : PathElementSplineBase(commandIndex, successor)
{
}

void PathElementSpline6::InitSpline(const RobotState& s0, const RobotState& s1, const RobotState& s2, float vel,
                                    float velStart, float velEnd, float, float, float)
{
    const RobotState* states[3] = {&s0, &s1, &s2};
    for (int p = 0; p < 3; ++p)
        m_Points[p] = VectorN(std::vector<float>(states[p]->targetJointPos.begin(), states[p]->targetJointPos.end()));
    m_ElementVel = vel;
    m_ElementVelStart = velStart;
    m_ElementVelEnd = velEnd;
}

void PathElementSpline6::SetBoundaryVelocities(const std::array<float, 9>& in, const std::array<float, 9>& out)
{
    std::copy(in.begin(), in.end(), m_JointVelStart);
    std::copy(out.begin(), out.end(), m_JointVelEnd);
    m_BoundarySet = true;
}

void PathElementSpline6::PrepareAcceleration()
{
    float a[kJoints];
    float b[kJoints];
    for (int k = 0; k < kJoints; ++k) {
        a[k] = At(m_Points[1], k) - At(m_Points[0], k);
        b[k] = At(m_Points[2], k) - At(m_Points[1], k);
    }
    if (!m_BoundarySet) {
        for (int k = 0; k < kJoints; ++k) {
            m_JointVelStart[k] = m_ElementVelStart * static_cast<float>(m_Limits.jointVel[k]) * signumLocal(a[k]);
            m_JointVelEnd[k] = m_ElementVelEnd * static_cast<float>(m_Limits.jointVel[k]) * signumLocal(b[k]);
        }
        const float largestA = a[Largest(a)];
        const float largestB = b[Largest(b)];
        if (std::fabs(largestA) > 0.0f)
            for (int k = 0; k < kJoints; ++k)
                m_JointVelStart[k] *= std::fabs(a[k] / largestA);
        if (std::fabs(largestB) > 0.0f)
            for (int k = 0; k < kJoints; ++k)
                m_JointVelEnd[k] *= std::fabs(b[k] / largestB);
    }
    m_VelIn = Length(m_JointVelStart);
    m_VelOut = Length(m_JointVelEnd);

    // The duration with which constant accelerations join the boundary
    // velocities over the cut points: the corner lies where the start
    // velocity, held for half the duration, takes the joints from the
    // start cut point, and the end cut point where the end velocity takes
    // them from the corner in the other half; each leg gives its half by
    // least squares over the joints. Leg by leg, not from the travel over
    // both: where the joints turn back that travel and its velocity sum
    // vanish, and a duration taken from them with it.
    double chord = 0.0;
    for (int k = 0; k < kJoints; ++k) {
        const double travel = static_cast<double>(a[k]) + b[k];
        chord += travel * travel;
    }
    const double halfIn = HalfDuration(a, m_JointVelStart);
    const double halfOut = HalfDuration(b, m_JointVelEnd);
    // A leg without velocity (the blend starts or ends at rest) takes the
    // other's half.
    double seconds = 2.0 * halfOut;
    if (m_VelIn > 0.0)
        seconds = m_VelOut > 0.0 ? halfIn + halfOut : 2.0 * halfIn;
    m_Duration = seconds > 0.0 ? seconds * 1000.0 : 0.0;
    m_Length = std::sqrt(chord);
}

bool PathElementSpline6::GetPosition(float tMs, RobotState& out)
{
    if (!IsTimeInRange(tMs)) {
        for (int k = 0; k < kJoints; ++k)
            out.targetJointPos[static_cast<std::size_t>(k)] = At(m_Points[2], k);
        return true;
    }
    // Cubic Hermite per joint between the cut points with the boundary
    // velocities (units/s over the duration in s).
    const double seconds = m_Duration / 1000.0;
    const double s = static_cast<double>(tMs) / m_Duration;
    const double s2 = s * s;
    const double s3 = s2 * s;
    const double h00 = 2.0 * s3 - 3.0 * s2 + 1.0;
    const double h10 = s3 - 2.0 * s2 + s;
    const double h01 = -2.0 * s3 + 3.0 * s2;
    const double h11 = s3 - s2;
    for (int k = 0; k < kJoints; ++k)
        out.targetJointPos[static_cast<std::size_t>(k)] =
            static_cast<float>(h00 * At(m_Points[0], k) + h10 * seconds * m_JointVelStart[k] +
                               h01 * At(m_Points[2], k) + h11 * seconds * m_JointVelEnd[k]);
    return false;
}

std::string PathElementSpline6::ToString() const
{
    return "PathElementSpline6 from " + m_Points[0].ToString(2) + " to " + m_Points[2].ToString(2);
}

} // namespace Zorvan::Programs
