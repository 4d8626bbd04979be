#include "programs/PathElementSpline.h"

#include "core/Matrix44.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <optional>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using DataTypes::Vector3;

namespace {

Vector3 Column(const DataTypes::Matrix44& m, int column) { return {m(0, column), m(1, column), m(2, column)}; }

// Unit vector, or the vector itself when it is too short to normalise.
Vector3 UnitOrSelf(const Vector3& v)
{
    const std::optional<Vector3> unit = v.Normalized();
    return unit ? *unit : v;
}

using Point = std::array<double, 3>;

double Norm(const Point& p) { return std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]); }

// The position curve in double: its derivatives by the curve parameter and
// its length between two parameters (4-point Gauss-Legendre; the curve is
// a polynomial, so short pieces are exact to rounding).
class Curve {
public:
    Curve(const Vector3* points, bool cubic) : m_Cubic(cubic)
    {
        const auto point = [](const Vector3& v) { return Point{v.x, v.y, v.z}; };
        m_P[0] = point(points[0]);
        m_P[1] = point(points[1]);
        m_P[2] = point(cubic ? points[2] : points[3]);
        m_P[3] = point(points[3]);
    }
    Point First(double u) const
    {
        Point d{};
        for (std::size_t k = 0; k < 3; ++k) {
            if (m_Cubic)
                d[k] = 3.0 *
                    ((1 - u) * (1 - u) * (m_P[1][k] - m_P[0][k]) + 2 * u * (1 - u) * (m_P[2][k] - m_P[1][k]) +
                     u * u * (m_P[3][k] - m_P[2][k]));
            else
                d[k] = 2.0 * ((1 - u) * (m_P[1][k] - m_P[0][k]) + u * (m_P[2][k] - m_P[1][k]));
        }
        return d;
    }
    Point Second(double u) const
    {
        Point d{};
        for (std::size_t k = 0; k < 3; ++k) {
            if (m_Cubic)
                d[k] = 6.0 *
                    ((1 - u) * (m_P[2][k] - 2 * m_P[1][k] + m_P[0][k]) + u * (m_P[3][k] - 2 * m_P[2][k] + m_P[1][k]));
            else
                d[k] = 2.0 * (m_P[2][k] - 2 * m_P[1][k] + m_P[0][k]);
        }
        return d;
    }
    double Speed(double u) const { return Norm(First(u)); }
    double Length(double a, double b) const
    {
        static constexpr double X[4] = {0.0694318442029737, 0.3300094782075719, 0.6699905217924281, 0.9305681557970263};
        static constexpr double W[4] = {0.1739274225687269, 0.3260725774312731, 0.3260725774312731, 0.1739274225687269};
        double sum = 0.0;
        for (int i = 0; i < 4; ++i)
            sum += W[i] * Speed(a + (b - a) * X[i]);
        return sum * (b - a);
    }

private:
    bool m_Cubic;
    Point m_P[4];
};

// Arc length from the start of the curve, from panels of equal parameter
// width; the parameter at a given length by Newton's method from a nearby
// parameter, bisection where Newton would leave its bracket.
class ArcLength {
public:
    static constexpr int Panels = 64;

    explicit ArcLength(const Curve& curve) : m_Curve(curve)
    {
        m_Sum[0] = 0.0;
        for (int i = 0; i < Panels; ++i)
            m_Sum[i + 1] =
                m_Sum[i] + curve.Length(static_cast<double>(i) / Panels, static_cast<double>(i + 1) / Panels);
    }
    double Total() const { return m_Sum[Panels]; }
    double At(double u) const
    {
        u = std::clamp(u, 0.0, 1.0);
        const int i = std::min(static_cast<int>(u * Panels), Panels - 1);
        return m_Sum[i] + m_Curve.Length(static_cast<double>(i) / Panels, u);
    }
    // The parameter at arc length s (below Total()), searched from the
    // parameter `from`, whose arc length `at` is at most s.
    double Parameter(double s, double from, double at) const
    {
        // Pieces within a panel directly, longer ones from the panels'
        // sums, so that the quadrature stays exact.
        const auto excess = [&](double u) {
            return (u - from <= 1.0 / Panels ? at + m_Curve.Length(from, u) : At(u)) - s;
        };
        double low = from;
        double high = 1.0;
        const double speed = m_Curve.Speed(from);
        double u = speed > 0.0 ? std::min(from + (s - at) / speed, 1.0) : 0.5 * (low + high);
        for (int i = 0; i < 60; ++i) {
            const double f = excess(u);
            if (std::fabs(f) <= 1e-10 * (1.0 + s))
                break;
            if (f > 0.0)
                high = u;
            else
                low = u;
            const double d = m_Curve.Speed(u);
            const double next = d > 0.0 ? u - f / d : low;
            u = next > low && next < high ? next : 0.5 * (low + high);
        }
        return u;
    }

private:
    const Curve& m_Curve;
    double m_Sum[Panels + 1];
};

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
    const bool cubic = m_CurvePosition.GetPointCount() == 4;
    const Curve curve(m_Points, cubic);
    const ArcLength arc(curve);
    const double total = arc.Total();
    // About one entry per millisecond of travel.
    const double average = 0.5 * (static_cast<double>(m_ElementVelStart) + m_ElementVelEnd);
    const double entries = average > 0.0 ? total / average * 1000.0 : 0.0;
    m_Table.reserve(static_cast<std::size_t>(std::min(entries, 1e6)) + 16);
    m_Table.push_back({0.0f, 0.0f, 0.0f});
    double u = 0.0;
    double at = 0.0; // arc length at u
    double dist = 0.0;
    double dur = 0.0;
    while (u < 1.0) {
        const float uf = static_cast<float>(u);
        const float v = m_ElementVelStart * (1.0f - uf) + m_ElementVelEnd * uf;
        const double step = static_cast<double>(v) / 1000.0;
        double covered = 0.0;
        if (step > 0.0) {
            // The parameter where the arc length has grown by the distance
            // of 1 ms at this speed, or the end of the curve.
            if (at + step >= total) {
                covered = std::max(total - at, 0.0);
                u = 1.0;
                at = total;
            } else {
                covered = step;
                at += step;
                u = arc.Parameter(at, u, at - step);
            }
            dist += covered;
            dur += covered / step;
        }
        m_Table.push_back({static_cast<float>(u), static_cast<float>(dist), static_cast<float>(dur)});
        // A zero speed would never move the parameter on.
        if (!(covered > 0.0) && u < 1.0) {
            u += 1e-4;
            at = arc.At(u);
        }
    }
    *duration = dur;
    *length = dist;
}

double PathElementSpline::PeakAcceleration(double velStart, double velEnd) const
{
    if (m_CurvePosition.GetPointCount() < 3)
        return 0.0;
    const Curve curve(m_Points, m_CurvePosition.GetPointCount() == 4);
    // The acceleration at parameter u from the curve's first and second
    // derivative: the normal part v²·|B' × B''| / |B'|³, the tangential part
    // dv/du · du/dt = (velEnd - velStart) · v / |B'|.
    const auto acceleration = [&](double u) {
        const Point d1 = curve.First(u);
        const Point d2 = curve.Second(u);
        const double speed = Norm(d1);
        if (!(speed > 1e-9))
            return 0.0;
        const Point cross{d1[1] * d2[2] - d1[2] * d2[1], d1[2] * d2[0] - d1[0] * d2[2], d1[0] * d2[1] - d1[1] * d2[0]};
        const double curvature = Norm(cross) / (speed * speed * speed);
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
