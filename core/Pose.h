#pragma once
// The pose of a mobile platform in the plane: heading in radians and a
// position (z stays 0 for platform poses). A plain value.

#include "core/Vector3.h"

namespace DataTypes {

struct Pose {
    float heading = 0.0f;
    Vector3 position{};

    Pose() = default;
    Pose(const Vector3& position, float heading);
    // Position (x, y, 0).
    Pose(float x, float y, float heading);

    // The equivalent angle in (-pi, pi], computed in double.
    static float NormalizeAngle(float angle);

    // Exact comparison of heading, x, y and z.
    bool operator==(const Pose& other) const = default;
    // Heading, x and y differences; z of the result is 0.
    Pose operator-(const Pose& other) const;
    // Component-wise on heading, x, y and z.
    Pose& operator+=(const Pose& other);
    Pose& operator/=(float divisor);
    Pose operator*(float factor) const;

    // Planar distance of the positions (heading and z ignored).
    double Distance(const Pose& other) const;
};

} // namespace DataTypes
