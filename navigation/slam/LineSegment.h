#pragma once
// A straight wall piece seen by the range scanner and, once entered into a
// map, a landmark of that map. It carries the running sums of the points it
// was fitted to (the least-squares line in normal form x·cos θ + y·sin θ = ρ
// follows from them) and two terminal points bounding the visible piece.
// Metres and radians in the x-y plane; z is carried along.
//
// θ lies in [−3π/4, π/4] and is never wrapped: lines with |slope| ≤ 1 get θ
// in [−3π/4, −π/4], steeper ones θ in (−π/4, π/4), a degenerate fit θ = 0.
// Two nearly equal lines on either side of slope −1 can thus have θ almost
// π apart; every operation uses θ as stored.
//
// A plain value: no lock, no shared state. Segments are used under the
// navigation hub's SLAM lock or inside one particle's map [any].
// Degenerate input gives NaN or infinite values, never an error (coinciding
// terminal points make the chord distances NaN, N = 0 the means NaN).

#include "core/Pose.h"
#include "core/Vector3.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace Zorvan::Navigation::SLAM {

class LineSegment {
public:
    // From the sums Σx², Σy², Σxy, Σx, Σy and N. Terminal points (0, 0, 0)
    // and length 0 until SetStartPoint/SetEndPoint (every creator sets both).
    LineSegment(double sxx, double syy, double sxy, double sx, double sy, int n);

    double GetTheta() const { return m_Theta; }
    double GetRho() const { return m_Rho; }
    // Refits θ and ρ from the sums: the ordinary least-squares regression in
    // the dominant direction (not a total least-squares fit).
    void UpdateHoughParams();
    // The points of the fitted line at the terminal points' x (at their y
    // for a near-vertical line, |θ| ≤ 0.1).
    void GetModelPoints(DataTypes::Vector3& p1, DataTypes::Vector3& p2) const;
    // Moves both terminal points (x and y) onto the fitted line.
    void ProjectTerminalPointsOntoModel();
    // End point minus start point.
    DataTypes::Vector3 GetVector() const;
    // Replace x and y of a terminal point (z stays) and recompute the length.
    void SetStartPoint(const DataTypes::Vector3& p);
    void SetEndPoint(const DataTypes::Vector3& p);
    // 3-D distance of the terminal points, independent of m_Length (2-D).
    float GetLength() const;
    // Distance of p from the infinite line through the terminal points
    // (the chord), and from the line through the two model points.
    float PerpendicularDistance(const DataTypes::Vector3& p) const;
    float PerpendicularDistanceToModel(const DataTypes::Vector3& p) const;
    // Adds p to the fit (the terminal points stay) and its squared chord
    // distance to the residual sum.
    void SequentialUpdate(const DataTypes::Vector3& p);
    // Adds p to the sums and N only: the means, θ, ρ and the residual sum
    // wait for Refit and UpdateResidualVariance.
    void AddToSums(const DataTypes::Vector3& p)
    {
        ++m_N;
        const double x = p.x;
        const double y = p.y;
        m_Sxx += x * x;
        m_Syy += y * y;
        m_Sxy += p.x * p.y; // the product in single precision, as the map file's sums were made
        m_Sx += x;
        m_Sy += y;
    }
    // Refreshes the means from the sums and refits θ and ρ.
    void Refit();
    // Adds the squared chord distance of p to the residual sum only.
    void UpdateResidualVariance(const DataTypes::Vector3& p);
    // Overlap length along the common direction (negative: the gap).
    float ComputeOverlap(const LineSegment& other);
    // True when maxDistance is strictly above the mean chord distance of
    // the four terminal points from the other chord.
    bool MatchableDistance(const LineSegment& other, float maxDistance) const;
    // Merges other into this segment when both lie on one line (the inner
    // terminal points closer than maxDistance on average); other stays.
    bool Merge(LineSegment& other, float maxDistance);
    // Transformed copies with fresh bookkeeping (observation count 0, flags
    // false, residual 0); this segment is unchanged.
    LineSegment Rotate(float angle) const;
    LineSegment Shift(float dx, float dy) const;
    // A segment seen from the platform at pose, in the map frame.
    LineSegment RotateAndShift(const DataTypes::Pose& pose) const;
    // Rotated about the origin onto the reference direction modulo 90°;
    // the terminal points are rotated, not projected onto the refit.
    LineSegment Align(const LineSegment& reference) const;
    // Parallel or perpendicular within m_AngleTolerance; a θ difference
    // near −π/2 is not accepted.
    bool IsOrthogonal(const LineSegment& other) const;
    // −1 when this segment and the one from a to b do not cross, else the
    // distance of the crossing point from the coordinate origin.
    float Intersection(const DataTypes::Vector3& a, const DataTypes::Vector3& b) const;
    // 0 when the segments cross, else the smallest chord distance of a
    // terminal point from the other chord (NaN distances skipped).
    float DistanceToLine(const LineSegment& other) const;
    // The crossing point with the segment from a to b; false when they do
    // not cross (Intersection's test).
    bool CrossingPoint(const DataTypes::Vector3& a, const DataTypes::Vector3& b, DataTypes::Vector3& point) const;
    bool SegmentsIntersect(const LineSegment& other) const;
    // Sample points along the segment for rasterising, widened by a cross
    // of points around each sample when width reaches half a step. A
    // segment not longer than 1e-4 m, or a step that is not a positive
    // finite number (or so small that the count would be unbounded), yields
    // the end point alone.
    void GetPointsAlongLine(std::vector<DataTypes::Vector3>& points, float step, float width);
    // y of the fitted line at x; the mean x when the slope is not usable.
    double GetY(double x) const;

    static constexpr float kAngleTolerance = 0.08726646f;
    // More samples than this along one segment are refused (end point alone).
    static constexpr double kMaxSamples = 10'000'000.0;

    double m_Sxx;
    double m_Syy;
    double m_Sxy;
    double m_MeanX;
    double m_MeanY;
    double m_Sx;
    double m_Sy;
    std::uint32_t m_N;
    DataTypes::Vector3 m_StartPoint{};
    DataTypes::Vector3 m_EndPoint{};
    float m_Length = 0.0f;
    std::int32_t m_ObservationCount = 0;
    bool m_Flag = false; // copied with the segment, never read
    double m_ResidualSum = 0.0;
    float m_AngleTolerance = kAngleTolerance;
    float m_Theta = 0.0f;
    float m_Rho = 0.0f;
    bool m_PredictedVisible = false;
    bool m_Matched = false;
    std::int32_t m_MissCount = 0;

private:
    void RefreshMeans();
    void UpdateLength();
};

// x-y distance of a and b as the segment measures its length: the squares
// summed in double precision, the root rounded to float.
inline float PlanarLength(const DataTypes::Vector3& a, const DataTypes::Vector3& b)
{
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

// Distance of p from the infinite line through a and b (the chord formula
// the segment uses), the numerator in single precision; length is
// PlanarLength(a, b).
inline float ChordDistance(const DataTypes::Vector3& a, const DataTypes::Vector3& b, const DataTypes::Vector3& p,
                           float length)
{
    const float numerator = std::fabs((b.y - a.y) * p.x - (b.x - a.x) * p.y + b.x * a.y - b.y * a.x);
    return numerator / length;
}

inline float ChordDistance(const DataTypes::Vector3& a, const DataTypes::Vector3& b, const DataTypes::Vector3& p)
{
    return ChordDistance(a, b, p, PlanarLength(a, b));
}

} // namespace Zorvan::Navigation::SLAM
