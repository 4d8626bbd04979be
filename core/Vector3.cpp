/*
 * Carries the vector arithmetic, angle, rotation and axis-building code that is not inline. The
 * rotations in degrees convert and pass on to those in radians, which all share one plane
 * rotation. The two axis builders work in place, so their arguments are both input and result.
 */
#include "core/Vector3.h"

#include "core/FixedFormat.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace DataTypes {

namespace {
constexpr double kPi = 3.141592653589793;

float DegToRad(float degrees) { return static_cast<float>(degrees * kPi / 180.0); }

// x' = c·u − s·v, v' = s·u + c·v for the two components a rotation moves.
void RotatePlane(float& u, float& v, float angle)
{
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    // The old u is kept because the formula for v needs it after u has been overwritten.
    const float u0 = u;
    u = c * u0 - s * v;
    v = s * u0 + c * v;
}

Vector3 NormalizedOrZero(const Vector3& v) { return v.Normalized().value_or(Vector3{}); }
} // namespace

Vector3 Vector3::operator*(double factor) const
{
    return {static_cast<float>(x * factor), static_cast<float>(y * factor), static_cast<float>(z * factor)};
}

Vector3 Vector3::operator/(double divisor) const
{
    return {static_cast<float>(x / divisor), static_cast<float>(y / divisor), static_cast<float>(z / divisor)};
}

Vector3& Vector3::operator+=(const Vector3& other)
{
    x += other.x;
    y += other.y;
    z += other.z;
    return *this;
}

Vector3& Vector3::operator-=(const Vector3& other)
{
    x -= other.x;
    y -= other.y;
    z -= other.z;
    return *this;
}

float& Vector3::operator[](unsigned index)
{
    switch (index) {
    case 0: return x;
    case 1: return y;
    case 2: return z;
    }
    throw std::out_of_range("vector component out of range");
}

// The cast only borrows the switch and its range check; the component is read and never written.
float Vector3::operator[](unsigned index) const { return const_cast<Vector3&>(*this)[index]; }

float Vector3::Cos(const Vector3& a, const Vector3& b)
{
    const float lengths = a.Length() * b.Length();
    if (lengths < 1e-8f)
        return 0.0f;
    return std::fabs(a * b) / lengths;
}

// Rounding can push the dot product of two unit vectors slightly past 1, where acos would give
// NaN. The sign is kept, so opposite vectors give pi, unlike with Cos.
float Vector3::Angle(const Vector3& a, const Vector3& b) { return std::acos(std::clamp(a * b, -1.0f, 1.0f)); }

// The order of the pair sets the sense of rotation: y turns towards z, z towards x, x towards y.
// RotateZDeg(90) takes (1, 0, 0) to about (0, 1, 0).
void Vector3::RotateXRad(float angle) { RotatePlane(y, z, angle); }
void Vector3::RotateYRad(float angle) { RotatePlane(z, x, angle); }
void Vector3::RotateZRad(float angle) { RotatePlane(x, y, angle); }
void Vector3::RotateXDeg(float angle) { RotateXRad(DegToRad(angle)); }
void Vector3::RotateYDeg(float angle) { RotateYRad(DegToRad(angle)); }
void Vector3::RotateZDeg(float angle) { RotateZRad(DegToRad(angle)); }

void Vector3::CreateCoordSystem(Vector3& x, Vector3& up, Vector3& y)
{
    const float xLength = x.Length();
    // Written as a negated comparison so that a NaN length is refused as well.
    if (!(xLength > kMinLength))
        throw std::invalid_argument("could not create coordinate system, vector x is 0");
    const float upLength = up.Length();
    if (!(upLength > kMinLength))
        throw std::invalid_argument("could not create coordinate system, vector up is 0");

    const Vector3 xUnit = x / xLength;
    Vector3 upUnit = up / upLength;
    // Rounding can push the cosine of (anti)parallel vectors just above 1,
    // where acos gives NaN and the vectors would pass as not parallel.
    const double angleDeg = std::acos(std::min(Cos(xUnit, upUnit), 1.0f)) * 180.0 / kPi;
    // Cos drops the sign, so an up pointing almost opposite to x falls under this limit too.
    if (angleDeg < 5.0)
        upUnit = Vector3{1.0f, 0.0f, 0.0f};

    x = xUnit;
    // y has to exist before up is rebuilt from it. With x (1, 0, 0) and up (0, 0, 1), y becomes
    // (0, 1, 0) and up stays; a tilted up leaves both shortened by the sine of its angle to x.
    y = Cross(upUnit, xUnit);
    up = Cross(xUnit, y);
}

void Vector3::GramSchmidt(Vector3& a, Vector3& b, Vector3& c)
{
    a = NormalizedOrZero(a);
    // Removes the part of b along a, which must already be unit length. With a (1, 0, 0) and b (1,
    // 1, 0) the dot product is 1 and (0, 1, 0) remains. A zero a removes nothing.
    b = NormalizedOrZero(b - a * (b * a));
    c = NormalizedOrZero(c - a * (c * a) - b * (c * b));
}

std::string Vector3::ToString() const
{
    // "(%.1lf, %.1lf, %.1lf)", sized from the values: a large component
    // needs more room than any fixed buffer of sensible size.
    std::string text = "(";
    AppendFixed(text, x, 1);
    text += ", ";
    AppendFixed(text, y, 1);
    text += ", ";
    AppendFixed(text, z, 1);
    text += ")";
    return text;
}

} // namespace DataTypes
