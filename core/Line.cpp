#include "core/Line.h"

#include <stdexcept>

namespace DataTypes {

namespace {
// Dot product in double, so that a·c − b² of nearly parallel lines is not
// swamped by float rounding.
double DotD(const Vector3& u, const Vector3& v)
{
    return static_cast<double>(u.x) * v.x + static_cast<double>(u.y) * v.y + static_cast<double>(u.z) * v.z;
}
} // namespace

Line::Line(float x1, float y1, float x2, float y2) : Line(Vector3{x1, y1, 0.0f}, Vector3{x2, y2, 0.0f}) {}

Line::Line(const Vector3& start, const Vector3& end) : start(start), end(end), direction(end - start) {}

int Line::Intersection(const Line& other, Vector3& point) const
{
    const float x1 = start.x, y1 = start.y, x2 = end.x, y2 = end.y;
    const float x3 = other.start.x, y3 = other.start.y, x4 = other.end.x, y4 = other.end.y;
    const float d = (x1 - x2) * (y3 - y4) - (y1 - y2) * (x3 - x4);
    if (d == 0.0f)
        return 1;
    const float t = ((x1 - x3) * (y3 - y4) - (y1 - y3) * (x3 - x4)) / d;
    const float u = -((x1 - x2) * (y1 - y3) - (y1 - y2) * (x1 - x3)) / d;
    // Both ends inclusive, so segments meeting at an end point cross.
    if (!(t >= 0.0f && t <= 1.0f && u >= 0.0f && u <= 1.0f))
        return 1;
    point = Vector3{x1 + t * (x2 - x1), y1 + t * (y2 - y1), 0.0f};
    return 0;
}

float Line::ClosestPoint(const Line& other) const
{
    const Vector3 w = start - other.start;
    const double a = DotD(direction, direction);
    const double b = DotD(direction, other.direction);
    const double c = DotD(other.direction, other.direction);
    const double d = DotD(direction, w);
    const double e = DotD(other.direction, w);
    const double denominator = a * c - b * b;
    if (denominator < 1e-6)
        throw std::runtime_error("Lines Parallel");
    return static_cast<float>((b * e - c * d) / denominator);
}

float Line::ProjectionParameter(const Vector3& p) const
{
    const float lengthSquared = direction * direction;
    // A degenerate segment is its start point; dividing by zero would give NaN.
    if (lengthSquared == 0.0f)
        return 0.0f;
    return ((p - start) * direction) / lengthSquared;
}

void Line::ClosestPointToSegment(const Vector3& p, float& t, Vector3& point) const
{
    t = ProjectionParameter(p);
    if (t < 0.0f)
        t = 0.0f;
    else if (t > 1.0f)
        t = 1.0f;
    point = start + direction * t;
}

void Line::ClosestPointToLine(const Vector3& p, float& t, Vector3& point) const
{
    t = ProjectionParameter(p);
    point = start + direction * t;
}

} // namespace DataTypes
