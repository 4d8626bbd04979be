#include "programs/PathElementSpline.h"

#include "core/Matrix44.h"

#include <algorithm>
#include <array>
#include <cmath>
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

double PathElementSpline::PeakAcceleration(double velStart, double velEnd) const
{
    using Point = std::array<double, 3>;
    const auto point = [](const Vector3& v) { return Point{v.x, v.y, v.z}; };
    const bool cubic = m_CurvePosition.GetPointCount() == 4;
    if (m_CurvePosition.GetPointCount() < 3)
        return 0.0;
    const Point p0 = point(m_Points[0]);
    const Point p1 = point(m_Points[1]);
    const Point p2 = point(cubic ? m_Points[2] : m_Points[3]);
    const Point p3 = point(m_Points[3]);
    // The acceleration at parameter u from the curve's first and second
    // derivative: the normal part v²·|B' × B''| / |B'|³, the tangential part
    // dv/du · du/dt = (velEnd - velStart) · v / |B'|.
    const auto acceleration = [&](double u) {
        Point d1{};
        Point d2{};
        for (std::size_t k = 0; k < 3; ++k) {
            if (cubic) {
                d1[k] = 3.0 *
                    ((1 - u) * (1 - u) * (p1[k] - p0[k]) + 2 * u * (1 - u) * (p2[k] - p1[k]) + u * u * (p3[k] - p2[k]));
                d2[k] = 6.0 * ((1 - u) * (p2[k] - 2 * p1[k] + p0[k]) + u * (p3[k] - 2 * p2[k] + p1[k]));
            } else {
                d1[k] = 2.0 * ((1 - u) * (p1[k] - p0[k]) + u * (p2[k] - p1[k]));
                d2[k] = 2.0 * (p2[k] - 2 * p1[k] + p0[k]);
            }
        }
        const double speed = std::sqrt(d1[0] * d1[0] + d1[1] * d1[1] + d1[2] * d1[2]);
        if (!(speed > 1e-9))
            return 0.0;
        const Point cross{d1[1] * d2[2] - d1[2] * d2[1], d1[2] * d2[0] - d1[0] * d2[2], d1[0] * d2[1] - d1[1] * d2[0]};
        const double curvature =
            std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]) / (speed * speed * speed);
        const double v = velStart * (1 - u) + velEnd * u;
        const double normal = v * v * curvature;
        const double tangential = (velEnd - velStart) * v / speed;
        return std::sqrt(normal * normal + tangential * tangential);
    };
    // A sharp corner's peak is narrow: sample densely, then close in on the
    // largest sample.
    constexpr int Samples = 512;
    int best = 0;
    double peak = 0.0;
    for (int i = 0; i <= Samples; ++i) {
        const double a = acceleration(static_cast<double>(i) / Samples);
        if (a > peak) {
            peak = a;
            best = i;
        }
    }
    double low = std::max(0.0, (best - 1.0) / Samples);
    double high = std::min(1.0, (best + 1.0) / Samples);
    for (int i = 0; i < 40; ++i) {
        const double m1 = low + (high - low) / 3.0;
        const double m2 = high - (high - low) / 3.0;
        if (acceleration(m1) < acceleration(m2))
            low = m1;
        else
            high = m2;
    }
    return std::max(peak, acceleration(0.5 * (low + high)));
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
