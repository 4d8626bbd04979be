#pragma once
// A line segment from start to end; direction is always end − start.
// Intersection works in the x-y plane (map walls, scan rays); the
// closest-point queries work in 3-D.

#include "core/Vector3.h"

namespace DataTypes {

class Line {
public:
    // Start (x1, y1, 0), end (x2, y2, 0).
    Line(float x1, float y1, float x2, float y2);
    Line(const Vector3& start, const Vector3& end);

    // 0 and the crossing point (z = 0) when the two segments cross in the
    // x-y plane, end points included; 1 and point untouched otherwise
    // (crossing outside a segment, parallel or collinear segments).
    int Intersection(const Line& other, Vector3& point) const;
    // Parameter t of the point start + t·direction closest to the other
    // (infinite) line; throws std::runtime_error for (nearly) parallel lines.
    float ClosestPoint(const Line& other) const;
    // Projection of p onto the segment (t clamped to [0, 1]).
    void ClosestPointToSegment(const Vector3& p, float& t, Vector3& point) const;
    // Projection of p onto the infinite line (t not clamped).
    void ClosestPointToLine(const Vector3& p, float& t, Vector3& point) const;

    Vector3 start;
    Vector3 end;
    Vector3 direction;

private:
    // Parameter of the projection of p; 0 for a segment of zero length.
    float ProjectionParameter(const Vector3& p) const;
};

} // namespace DataTypes
