#include "programs/PathElementSpline6.h"

#include <cmath>
#include <stdexcept>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using DataTypes::VectorN;

namespace {

constexpr int kJoints = 9;
// Parameter increment of the arc-length walk.
constexpr double kIncrement = 1e-4;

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

} // namespace

PathElementSpline6::PathElementSpline6(int commandIndex, int successor) : PathElementSplineBase(commandIndex, successor)
{
}

void PathElementSpline6::InitSpline(const RobotState& s0, const RobotState& s1, const RobotState& s2, float vel,
                                    float velStart, float velEnd, float, float, float)
{
    const RobotState* states[3] = {&s0, &s1, &s2};
    for (int p = 0; p < 3; ++p) {
        m_Points[p] = VectorN(std::vector<float>(states[p]->targetJointPos.begin(), states[p]->targetJointPos.end()));
        m_Curve.AddStartPoint(m_Points[p]);
    }
    m_ElementVel = vel;
    m_ElementVelStart = velStart;
    m_ElementVelEnd = velEnd;
}

void PathElementSpline6::PrepareAcceleration()
{
    float a[kJoints];
    float b[kJoints];
    for (int k = 0; k < kJoints; ++k) {
        a[k] = At(m_Points[1], k) - At(m_Points[0], k);
        b[k] = At(m_Points[2], k) - At(m_Points[1], k);
        m_JointVelStart[k] = m_ElementVelStart * m_JointVel[k] * signumLocal(a[k]);
        m_JointVelEnd[k] = m_ElementVelEnd * m_JointVel[k] * signumLocal(b[k]);
    }
    const float largestA = a[Largest(a)];
    const float largestB = b[Largest(b)];
    if (std::fabs(largestA) > 0.0f)
        for (int k = 0; k < kJoints; ++k)
            m_JointVelStart[k] *= std::fabs(a[k] / largestA);
    if (std::fabs(largestB) > 0.0f)
        for (int k = 0; k < kJoints; ++k)
            m_JointVelEnd[k] *= std::fabs(b[k] / largestB);
    m_VelIn = Length(m_JointVelStart);
    m_VelOut = Length(m_JointVelEnd);
    CreateLookUpTable(100, &m_Duration, &m_Length);
}

void PathElementSpline6::CreateLookUpTable(int, double* duration, double* length)
{
    m_Table.clear();
    double u = 0.0;
    double dist = 0.0;
    double dur = 0.0;
    while (u < 1.0) {
        m_Table.push_back({static_cast<float>(u), static_cast<float>(dist), static_cast<float>(dur)});
        const float uf = static_cast<float>(u);
        const float v = static_cast<float>(m_VelIn * (1.0f - uf) + m_VelOut * uf);
        const double step = 2.0 * static_cast<double>(v) / 1000.0;
        double covered = step;
        if (step > 0.0) {
            m_Curve.ProceedCart(&u, &covered, kIncrement);
        } else {
            // Nothing to walk: the walk ends half an increment before
            // where it began, as an arc-length walk of length 0 does.
            covered = 0.0;
            u -= 0.5 * kIncrement;
        }
        dist += covered;
        if (step > 0.0)
            dur += 2.0 * covered / step;
        // A zero speed would never move the parameter on.
        if (!(covered > 0.0))
            u += 1e-4;
    }
    m_Table.push_back({static_cast<float>(u), static_cast<float>(dist), static_cast<float>(dur)});
    *duration = dur;
    *length = dist;
}

bool PathElementSpline6::GetPosition(float tMs, RobotState& out)
{
    const bool inside = IsTimeInRange(tMs);
    const float u = ParameterAt(m_Table, tMs, inside);
    m_Curve.Interpolate(u, out.targetJointPos.data());
    return !inside;
}

std::string PathElementSpline6::ToString() const
{
    return "PathElementSpline6 from " + m_Points[0].ToString(2) + " to " + m_Points[2].ToString(2);
}

} // namespace Zorvan::Programs
