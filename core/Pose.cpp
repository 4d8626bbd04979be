/*
 * Plain arithmetic on a heading and a position. The operators leave the heading unwrapped, so a
 * caller that needs it in range applies NormalizeAngle itself.
 */
#include "core/Pose.h"

#include <cmath>

namespace DataTypes {

Pose::Pose(const Vector3& position, float heading) : heading(heading), position(position) {}

Pose::Pose(float x, float y, float heading) : heading(heading), position{x, y, 0.0f} {}

float Pose::NormalizeAngle(float angle)
{
    constexpr double kPi = 3.141592653589793;
    // fmod keeps the sign of its input, so a single turn either way is enough afterwards: 4.0
    // becomes about -2.283 and -4.0 about 2.283.
    double a = std::fmod(static_cast<double>(angle), 2.0 * kPi); // (-2pi, 2pi)
    if (a > kPi)
        a -= 2.0 * kPi;
    else if (a <= -kPi)
        a += 2.0 * kPi;
    return static_cast<float>(a);
}

Pose Pose::operator-(const Pose& other) const
{
    return Pose(position.x - other.position.x, position.y - other.position.y, heading - other.heading);
}

Pose& Pose::operator+=(const Pose& other)
{
    heading += other.heading;
    position += other.position;
    return *this;
}

Pose& Pose::operator/=(float divisor)
{
    heading /= divisor;
    position = position / divisor;
    return *this;
}

Pose Pose::operator*(float factor) const { return Pose(position * factor, heading * factor); }

double Pose::Distance(const Pose& other) const
{
    // Widened before subtracting, so that the squares of large float coordinates do not overflow.
    const double dx = static_cast<double>(position.x) - other.position.x;
    const double dy = static_cast<double>(position.y) - other.position.y;
    return std::sqrt(dx * dx + dy * dy);
}

} // namespace DataTypes
