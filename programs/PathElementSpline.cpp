#include "programs/PathElementSpline.h"

#include "core/Matrix44.h"

#include <algorithm>
#include <optional>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using DataTypes::Vector3;

namespace {

// Parameter increment of the arc-length walk: fine enough that one step of
// 1 ms covers many increments on every blend the generator plans.
constexpr double kIncrement = 2e-5;

Vector3 Column(const DataTypes::Matrix44& m, int column) { return {m(0, column), m(1, column), m(2, column)}; }

// Unit vector, or the vector itself when it is too short to normalise.
Vector3 UnitOrSelf(const Vector3& v)
{
    const std::optional<Vector3> unit = v.Normalized();
    return unit ? *unit : v;
}

} // namespace

PathElementSpline::PathElementSpline(int commandIndex, int successor) : PathElementSplineBase(commandIndex, successor)
{
}

void PathElementSpline::AddControlState(const RobotState& s, int slot)
{
    m_Points[slot] = s.tcp.GetTranslation();
    m_AxisX[slot] = Column(s.tcp, 0);
    m_AxisZ[slot] = Column(s.tcp, 2);
    m_Ext[slot] = Vector3{s.targetJointPos[6], s.targetJointPos[7], s.targetJointPos[8]};
    m_CurvePosition.AddStartPoint(m_Points[slot]);
    m_CurveAxisX.AddStartPoint(m_AxisX[slot]);
    m_CurveAxisZ.AddStartPoint(m_AxisZ[slot]);
    m_CurveExt.AddStartPoint(m_Ext[slot]);
}

void PathElementSpline::InitSpline(const RobotState& s0, const RobotState& s1, const RobotState& s2, float vel,
                                   float velStart, float velEnd, float, float, float)
{
    AddControlState(s0, 0);
    AddControlState(s1, 1);
    AddControlState(s2, 3);
    m_ElementVel = vel;
    m_ElementVelStart = velStart;
    m_ElementVelEnd = velEnd;
}

void PathElementSpline::InitSpline(const RobotState& s0, const RobotState& s1, const RobotState& s2,
                                   const RobotState& s3, float vel, float velStart, float velEnd, float, float, float)
{
    AddControlState(s0, 0);
    AddControlState(s1, 1);
    AddControlState(s2, 2);
    AddControlState(s3, 3);
    m_ElementVel = vel;
    m_ElementVelStart = velStart;
    m_ElementVelEnd = velEnd;
}

void PathElementSpline::PrepareAcceleration() { CreateLookUpTable(100, &m_Duration, &m_Length); }

void PathElementSpline::CreateLookUpTable(int, double* duration, double* length)
{
    m_Table.clear();
    m_Table.push_back({0.0f, 0.0f, 0.0f});
    double u = 0.0;
    double dist = 0.0;
    double dur = 0.0;
    while (u < 1.0) {
        const float uf = static_cast<float>(u);
        const float v = m_ElementVelStart * (1.0f - uf) + m_ElementVelEnd * uf;
        const double step = static_cast<double>(v) / 1000.0;
        double covered = step;
        if (step > 0.0) {
            m_CurvePosition.ProceedCart(&u, &covered, kIncrement);
        } else {
            // Nothing to walk: the walk ends half an increment before
            // where it began, as an arc-length walk of length 0 does.
            covered = 0.0;
            u -= 0.5 * kIncrement;
        }
        dist += covered;
        if (step > 0.0)
            dur += covered / step;
        m_Table.push_back({static_cast<float>(u), static_cast<float>(dist), static_cast<float>(dur)});
        // A zero speed would never move the parameter on.
        if (!(covered > 0.0))
            u += 1e-4;
    }
    *duration = dur;
    *length = dist;
}

bool PathElementSpline::GetPosition(float tMs, RobotState& out)
{
    const bool inside = IsTimeInRange(tMs);
    const float u = ParameterAt(m_Table, tMs, inside);

    float position[3];
    float axisX[3];
    float axisZ[3];
    float ext[3];
    m_CurvePosition.Interpolate(u, position);
    m_CurveAxisX.Interpolate(u, axisX);
    m_CurveAxisZ.Interpolate(u, axisZ);
    m_CurveExt.Interpolate(u, ext);

    Vector3 x = UnitOrSelf({axisX[0], axisX[1], axisX[2]});
    const Vector3 z = UnitOrSelf({axisZ[0], axisZ[1], axisZ[2]});
    const Vector3 y = UnitOrSelf(Vector3::Cross(z, x));
    x = UnitOrSelf(Vector3::Cross(y, z));
    for (int r = 0; r < 3; ++r) {
        out.tcp(r, 0) = x[static_cast<unsigned>(r)];
        out.tcp(r, 1) = y[static_cast<unsigned>(r)];
        out.tcp(r, 2) = z[static_cast<unsigned>(r)];
    }
    out.tcp.SetTranslation(Vector3{position[0], position[1], position[2]});
    out.UpdateABC();
    for (int k = 0; k < 3; ++k)
        out.targetJointPos[6 + k] = ext[k];
    return !inside;
}

float PathElementSpline::GetVel() const { return std::max(m_ElementVelStart, m_ElementVelEnd); }

std::string PathElementSpline::ToString() const
{
    return "PathElementSpline from " + m_Points[0].ToString() + " to " + m_Points[3].ToString();
}

} // namespace Zorvan::Programs
