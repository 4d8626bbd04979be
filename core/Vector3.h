#pragma once
// Three-component float vector (positions in millimetres, directions).
// Deliberately an aggregate: no constructors, brace-initialised as
// Vector3{x, y, z}, copied by value and never allocating.

#include <cmath>
#include <optional>
#include <string>

namespace DataTypes {

struct Vector3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    // Dot product.
    float operator*(const Vector3& other) const { return x * other.x + y * other.y + z * other.z; }
    Vector3 operator*(float factor) const { return {x * factor, y * factor, z * factor}; }
    // Each component multiplied in double and rounded back to float.
    Vector3 operator*(double factor) const;
    Vector3 operator/(float divisor) const { return {x / divisor, y / divisor, z / divisor}; }
    Vector3 operator/(double divisor) const;

    Vector3 operator+(const Vector3& other) const { return {x + other.x, y + other.y, z + other.z}; }
    Vector3 operator-(const Vector3& other) const { return {x - other.x, y - other.y, z - other.z}; }
    Vector3 operator-() const { return {-x, -y, -z}; }
    Vector3& operator+=(const Vector3& other);
    Vector3& operator-=(const Vector3& other);
    // Exact component-wise comparison.
    bool operator==(const Vector3& other) const = default;

    // 0 -> x, 1 -> y, 2 -> z; any other index throws std::out_of_range.
    float& operator[](unsigned index);
    float operator[](unsigned index) const;

    // Euclidean length.
    float Length() const { return std::sqrt(x * x + y * y + z * z); }

    static float Dot(const Vector3& a, const Vector3& b) { return a * b; }
    static Vector3 Cross(const Vector3& a, const Vector3& b)
    {
        return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
    }
    // |a·b| / (|a|·|b|): the absolute cosine, 0 when either vector is (nearly) zero.
    static float Cos(const Vector3& a, const Vector3& b);
    // Angle in radians between two unit vectors (not normalised here).
    static float Angle(const Vector3& a, const Vector3& b);

    // The shortest vector Normalized makes unit.
    static constexpr float kMinLength = 1e-4f;
    // Unit vector, or empty when the length is not above kMinLength.
    std::optional<Vector3> Normalized() const
    {
        const float length = Length();
        if (!(length > kMinLength))
            return std::nullopt;
        return Vector3{x / length, y / length, z / length};
    }

    // In-place right-handed rotations about the base axes.
    void RotateXRad(float angle);
    void RotateYRad(float angle);
    void RotateZRad(float angle);
    void RotateXDeg(float angle);
    void RotateYDeg(float angle);
    void RotateZDeg(float angle);

    // Builds frame axes from an x direction and an up direction: x becomes
    // unit, y = up x x, up = x x y (unit only when x and up are
    // perpendicular). An up within 5 degrees of x is replaced by (1, 0, 0).
    // Throws std::invalid_argument for a zero x or up.
    static void CreateCoordSystem(Vector3& x, Vector3& up, Vector3& y);
    // Orthonormalises a, b, c in place; a vector too short to normalise
    // becomes (0, 0, 0).
    static void GramSchmidt(Vector3& a, Vector3& b, Vector3& c);

    // "(x, y, z)" with one decimal each.
    std::string ToString() const;
};

} // namespace DataTypes
