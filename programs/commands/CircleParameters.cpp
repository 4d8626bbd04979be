#include "programs/commands/CircleParameters.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <stdexcept>

namespace Zorvan::Programs {

using DataTypes::Matrix44;
using DataTypes::Vector3;

namespace {

Vector3 UnitOrThrow(const Vector3& v, const char* text)
{
    const std::optional<Vector3> unit = v.Normalized();
    if (!unit)
        throw std::runtime_error(text);
    return *unit;
}

// Whether three points span a circle: the sine of the triangle's smallest
// angle, twice its area over the product of its two longer sides, is at
// least 1e-4 (the circle's diameter at most 10000 times the shortest side).
// Points in line, or two of them together, fail, whatever their distances:
// a bound on the area alone lets the rounding of a standing position pass
// as a circle kilometres wide, along which the arm does not move.
bool SpanACircle(const Vector3& p1, const Vector3& p2, const Vector3& p3)
{
    constexpr double kMinSine = 1e-4;
    const double a[3] = {double(p2.x) - p1.x, double(p2.y) - p1.y, double(p2.z) - p1.z};
    const double b[3] = {double(p3.x) - p1.x, double(p3.y) - p1.y, double(p3.z) - p1.z};
    const double c[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    const double cross[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    const auto length = [](const double* v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
    double sides[3] = {length(a), length(b), length(c)};
    std::sort(sides, sides + 3);
    // Also false for a side or an area that is not a number.
    return length(cross) >= kMinSine * sides[2] * sides[1] && sides[0] > 0.0;
}

float DistanceSquared(const Vector3& a, const Vector3& b)
{
    const Vector3 d = a - b;
    return d * d;
}

} // namespace

CircleParameters::CircleParameters(const Vector3& p1, const Vector3& p2, const Vector3& p3)
    : m_Point1(p1), m_Point2(p2), m_Point3(p3)
{
    CalculateCircle(p1, p2, p3);
    const Vector3 a = UnitOrThrow(p1 - m_Center, "CommandCircular: Could not calculate circle, P1 is at circle center");
    const Vector3 b = UnitOrThrow(p3 - m_Center, "CommandCircular: Could not calculate circle, P3 is at circle center");
    m_TargetAngle = Vector3::Angle(a, b);
    // Angle gives the short way (0..π); when p3 lies on the side a quarter
    // turn backwards, the arc through the helper is the long way round.
    const Vector3 forward = CalculatePosition(std::numbers::pi / 2.0);
    const Vector3 backward = CalculatePosition(-std::numbers::pi / 2.0);
    if (DistanceSquared(p3, backward) < DistanceSquared(p3, forward))
        m_TargetAngle = 2.0 * std::numbers::pi - m_TargetAngle;
}

CircleParameters::CircleParameters(const Vector3& p1, const Vector3& p2, const Vector3& p3, double angleDeg)
    : m_Point1(p1), m_Point2(p2), m_Point3(p3)
{
    CalculateCircle(p1, p2, p3);
    m_TargetAngle = angleDeg * std::numbers::pi / 180.0;
    if (!(std::fabs(m_TargetAngle) >= 0.001))
        throw std::runtime_error("CommandCircular: Invalid definition of circle, target angle is 0");
}

void CircleParameters::CalculateCircle(const Vector3& p1, const Vector3& p2, const Vector3& p3)
{
    constexpr const char* kInLine = "CommandCircular: Invalid definition of circle, points are in line";
    if (!SpanACircle(p1, p2, p3))
        throw std::runtime_error(kInLine);
    const Vector3 m12 = (p1 + p2) * 0.5f;
    const Vector3 m23 = (p2 + p3) * 0.5f;
    m_Normal = UnitOrThrow(Vector3::Cross(p3 - p1, p2 - p1), kInLine);

    // Centre where the perpendicular bisectors of p1p2 and p2p3 meet:
    // m12 + s·u = m23 - t·v, solved as s·u + t·v = m23 - m12.
    const Vector3 u = Vector3::Cross(m_Normal, p2 - p1);
    const Vector3 v = Vector3::Cross(m_Normal, p2 - p3);
    const Matrix44 system(u, v, m23 - m12, Vector3{});
    Vector3 solution;
    if (!system.SolveLinear2(solution))
        throw std::runtime_error("CommandCircular: Could not calculate center of circle");
    m_Center = m12 + u * solution.x;
    const Vector3 radius = p1 - m_Center;
    m_Radius = std::sqrt(static_cast<double>(radius.x) * radius.x + static_cast<double>(radius.y) * radius.y +
                         static_cast<double>(radius.z) * radius.z);

    const Vector3 e1 = UnitOrThrow(radius, "CommandCircular: Could not calculate circle, P1 is at circle center");
    m_Transformation = Matrix44(Vector3::Cross(e1, m_Normal), e1, m_Normal, m_Center);
}

Vector3 CircleParameters::CalculatePosition(double t) const
{
    const double theta = t + m_StartAngle;
    const Vector3 inPlane{static_cast<float>(m_Radius * std::sin(theta)),
                          static_cast<float>(m_Radius * std::cos(theta)), 0.0f};
    return m_Transformation * inPlane;
}

Vector3 CircleParameters::CalculateDirection(double t) const
{
    const double theta = t + m_StartAngle;
    const Vector3 inPlane{static_cast<float>(std::cos(theta)), static_cast<float>(-std::sin(theta)), 0.0f};
    Matrix44 rotation = m_Transformation;
    rotation.SetTranslation(0.0f, 0.0f, 0.0f);
    const Vector3 direction =
        UnitOrThrow(rotation * inPlane,
                    "CommandCircular: Could not calculate circle direction, invalid translation matrix");
    return m_TargetAngle < 0.0 ? -direction : direction;
}

void CircleParameters::Resume()
{
    const double reached = m_CurrentAngle.load(std::memory_order_relaxed);
    m_TargetAngle -= reached;
    m_StartAngle += reached;
    m_CurrentAngle.store(0.0, std::memory_order_relaxed);
}

} // namespace Zorvan::Programs
