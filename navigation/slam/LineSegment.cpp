/*
 * Fits a straight wall to scan points and does the geometry that matching and map upkeep need. The
 * fit lives in running sums: RefreshMeans derives the means from them and UpdateHoughParams then
 * derives θ and ρ, in that order, because ρ is computed from the means. The two terminal points
 * are kept apart from the fit. Chord distances, overlap and crossings use the terminal points,
 * while GetModelPoints and the projection use θ and ρ. Merge, Rotate and Shift transform the sums
 * directly, so the scan points themselves need not be stored.
 */
#include "navigation/slam/LineSegment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace Zorvan::Navigation::SLAM {

using DataTypes::Vector3;

namespace {

constexpr float kFloatMax = std::numeric_limits<float>::max();

float Distance3D(const Vector3& a, const Vector3& b) { return (a - b).Length(); }

// Line parameters t (along a–b) and u (along c–d) of the crossing of two
// segments; false when the lines are parallel or the crossing lies outside
// either segment (NaN included).
bool Crossing(const Vector3& a, const Vector3& b, const Vector3& c, const Vector3& d, float& t)
{
    // den is the cross product of the two directions, so it is zero for parallel lines, and
    // overlapping collinear segments also count as not crossing. With a (0, 0), b (4, 0), c (1,
    // −1) and d (1, 1), den is 8, t is 2 / 8 = 0.25 and u is 4 / 8 = 0.5, which puts the crossing
    // at x = 1.
    const float den = (a.x - b.x) * (c.y - d.y) - (a.y - b.y) * (c.x - d.x);
    if (den == 0.0f)
        return false;
    t = ((a.x - c.x) * (c.y - d.y) - (a.y - c.y) * (c.x - d.x)) / den;
    // The negated test also turns NaN away. t is already written here, so a caller may use it only
    // when the result is true.
    if (!(t >= 0.0f && t <= 1.0f))
        return false;
    const float u = -((a.x - b.x) * (a.y - c.y) - (a.y - b.y) * (a.x - c.x)) / den;
    return u >= 0.0f && u <= 1.0f;
}

// Orthogonal projection of p (x and y) onto the line through p1 and p2.
void ProjectOnto(const Vector3& p1, const Vector3& p2, Vector3& p)
{
    const double dx = p2.x - p1.x;
    const double dy = p2.y - p1.y;
    // f is the position of the foot along p1–p2, 0 at p1 and 1 at p2. It is computed before x or y
    // is overwritten because it needs both old coordinates. Coinciding p1 and p2 give NaN.
    const double f = ((p.x - p1.x) * dx + (p.y - p1.y) * dy) / (dx * dx + dy * dy);
    p.x = static_cast<float>(p1.x + dx * f);
    p.y = static_cast<float>(p1.y + dy * f);
}

// Narrows to float precision; it does not round to an integer.
float Round(double v) { return static_cast<float>(v); }

} // namespace

LineSegment::LineSegment(double sxx, double syy, double sxy, double sx, double sy, int n)
    : m_Sxx(sxx), m_Syy(syy), m_Sxy(sxy), m_MeanX(0), m_MeanY(0), m_Sx(sx), m_Sy(sy), m_N(static_cast<std::uint32_t>(n))
{
    RefreshMeans();
    UpdateHoughParams();
}

void LineSegment::RefreshMeans()
{
    m_MeanX = m_Sx / m_N;
    m_MeanY = m_Sy / m_N;
}

void LineSegment::UpdateLength() { m_Length = PlanarLength(m_StartPoint, m_EndPoint); }

// Compares the slope of y over x (m1) with that of x over y (m2) and uses the smaller one, which
// has the larger spread in its denominator. Points (0, 2) and (2, 2) give a = 4, b = 0 and c = 0,
// so m1 = 0, θ = −π/2 and ρ = −2: ρ is signed.
void LineSegment::UpdateHoughParams()
{
    const double n = m_N;
    const float a = Round(n * m_Sxx - m_Sx * m_Sx);
    const float b = Round(n * m_Syy - m_Sy * m_Sy);
    const float c = Round(n * m_Sxy - m_Sx * m_Sy);
    const float m1 = c / a;
    const float m2 = c / b;
    // An exactly vertical wall gives a = c = 0 and a NaN m1, so this test is false and the NaN
    // branch sets θ = 0; a wall at x = 3 then gets ρ = 3. An exactly horizontal wall has a NaN m2
    // instead and ends in the last branch.
    if (std::fabs(m1) > std::fabs(m2))
        m_Theta = Round(std::atan(-m2));
    else if (std::isnan(m1))
        m_Theta = 0.0f;
    else
        m_Theta = Round(std::atan(m1) - std::numbers::pi / 2);
    const double theta = m_Theta;
    m_Rho = Round(m_MeanX * std::cos(theta) + m_MeanY * std::sin(theta));
}

void LineSegment::GetModelPoints(Vector3& p1, Vector3& p2) const
{
    const double c = std::cos(static_cast<double>(m_Theta));
    const double s = std::sin(static_cast<double>(m_Theta));
    // Solving for y divides by sin θ, which vanishes for a vertical wall, so close to θ = 0 the
    // line is solved for x at the stored y instead.
    if (std::fabs(m_Theta) > 0.1f) {
        p1 = {m_StartPoint.x, Round((m_Rho - m_StartPoint.x * c) / s), 0.0f};
        p2 = {m_EndPoint.x, Round((m_Rho - m_EndPoint.x * c) / s), 0.0f};
    } else {
        p1 = {Round((m_Rho - m_StartPoint.y * s) / c), m_StartPoint.y, 0.0f};
        p2 = {Round((m_Rho - m_EndPoint.y * s) / c), m_EndPoint.y, 0.0f};
    }
}

void LineSegment::ProjectTerminalPointsOntoModel()
{
    Vector3 p1;
    Vector3 p2;
    // Both model points are taken before either terminal point moves, so the two projections use
    // the same line.
    GetModelPoints(p1, p2);
    ProjectOnto(p1, p2, m_StartPoint);
    ProjectOnto(p1, p2, m_EndPoint);
    UpdateLength();
}

Vector3 LineSegment::GetVector() const { return m_EndPoint - m_StartPoint; }

void LineSegment::SetStartPoint(const Vector3& p)
{
    m_StartPoint.x = p.x;
    m_StartPoint.y = p.y;
    UpdateLength();
}

void LineSegment::SetEndPoint(const Vector3& p)
{
    m_EndPoint.x = p.x;
    m_EndPoint.y = p.y;
    UpdateLength();
}

float LineSegment::GetLength() const { return Distance3D(m_StartPoint, m_EndPoint); }

// Works from the current terminal points, not from m_Length, and measures to the infinite line, so
// a point far beyond the ends can still have distance 0.
float LineSegment::PerpendicularDistance(const Vector3& p) const { return ChordDistance(m_StartPoint, m_EndPoint, p); }

float LineSegment::PerpendicularDistanceToModel(const Vector3& p) const
{
    Vector3 p1;
    Vector3 p2;
    GetModelPoints(p1, p2);
    return ChordDistance(p1, p2, p);
}

void LineSegment::SequentialUpdate(const Vector3& p)
{
    AddToSums(p);
    Refit();
    UpdateResidualVariance(p);
}

void LineSegment::Refit()
{
    RefreshMeans();
    UpdateHoughParams();
}

void LineSegment::UpdateResidualVariance(const Vector3& p)
{
    // The chord is the reference here, not the refitted line. While the terminal points coincide,
    // d is NaN, and one NaN stays in the sum for good.
    const float d = PerpendicularDistance(p);
    m_ResidualSum += d * d;
}

float LineSegment::ComputeOverlap(const LineSegment& other)
{
    // All six pairs are compared, so the direction in which either segment runs does not matter.
    const Vector3 points[4] = {other.m_EndPoint, m_EndPoint, other.m_StartPoint, m_StartPoint};
    float largest = 0.0f;
    for (int i = 0; i < 4; ++i)
        for (int j = i + 1; j < 4; ++j)
            largest = std::max(largest, Distance3D(points[i], points[j]));
    // Collinear pieces from 0 to 4 and from 3 to 7 span 7, so the overlap is 4 + 4 − 7 = 1; pieces
    // from 0 to 2 and from 5 to 7 give 2 + 2 − 7 = −3. A sideways offset lengthens the span and so
    // lowers the result.
    return m_Length + other.m_Length - largest;
}

bool LineSegment::MatchableDistance(const LineSegment& other, float maxDistance) const
{
    // Measured both ways, because a short segment can lie close to a long line while its own
    // extension misses the far ends of the long one. A NaN distance makes the final comparison
    // false.
    const double sum = static_cast<double>(PerpendicularDistance(other.m_StartPoint)) +
        PerpendicularDistance(other.m_EndPoint) + other.PerpendicularDistance(m_StartPoint) +
        other.PerpendicularDistance(m_EndPoint);
    return maxDistance > sum * 0.25;
}

bool LineSegment::Merge(LineSegment& other, float maxDistance)
{
    // The farthest start-end pair; the other two points lie inside.
    struct Pair {
        Vector3 start, end, inner1, inner2;
    };
    const Pair candidates[4] = {
        {m_StartPoint, m_EndPoint, other.m_StartPoint, other.m_EndPoint},
        {m_StartPoint, other.m_EndPoint, m_EndPoint, other.m_StartPoint},
        {other.m_StartPoint, m_EndPoint, m_StartPoint, other.m_EndPoint},
        {other.m_StartPoint, other.m_EndPoint, m_StartPoint, m_EndPoint},
    };
    int best = 0;
    float bestLength = Distance3D(m_StartPoint, m_EndPoint);
    Pair chosen = candidates[0];
    // Without a usable length of its own this segment cannot set the mark to beat, so all four
    // candidates compete from 0.
    if (!(m_Length > 0.0f)) {
        bestLength = 0.0f;
        chosen.start = chosen.end = Vector3{};
        best = -1;
    }
    for (int i = best < 0 ? 0 : 1; i < 4; ++i) {
        const float length = Distance3D(candidates[i].start, candidates[i].end);
        // Strictly longer, so a tie keeps the earlier candidate. With this segment from 0 to 4 and
        // other from 3 to 7, candidate 1 wins with length 7 and leaves 4 and 3 as inner points.
        if (length > bestLength) {
            bestLength = length;
            best = i;
        }
    }
    if (best >= 0)
        chosen = candidates[best];

    auto larger = [&](const Vector3& q) {
        const float a = PerpendicularDistance(q);
        const float b = other.PerpendicularDistance(q);
        // std::max could drop a NaN depending on argument order, so it is passed on explicitly and
        // makes the gate below refuse the merge.
        if (std::isnan(a) || std::isnan(b))
            return std::numeric_limits<float>::quiet_NaN();
        return std::max(a, b);
    };
    // An inner point lies on the chord of its own segment, so the larger distance is the one to
    // the foreign chord. Distances of 0.04 and 0.08 give a gate of 0.06. Nothing has been changed
    // yet when the merge is refused.
    const float gate = (larger(chosen.inner1) + larger(chosen.inner2)) * 0.5f;
    if (!(gate < maxDistance))
        return false;

    // Sums over two point sets simply add, and the constructor refits means, θ and ρ from the
    // totals. The totals are rounded to float on the way.
    const LineSegment merged(Round(m_Sxx + other.m_Sxx), Round(m_Syy + other.m_Syy), Round(m_Sxy + other.m_Sxy),
                             Round(m_Sx + other.m_Sx), Round(m_Sy + other.m_Sy), static_cast<int>(m_N + other.m_N));
    // The projection needs the merged fit together with the chosen outer points, so it runs on a
    // scratch copy.
    LineSegment projected = merged;
    projected.m_StartPoint = chosen.start;
    projected.m_EndPoint = chosen.end;
    projected.ProjectTerminalPointsOntoModel();

    m_Sxx = merged.m_Sxx;
    m_Syy = merged.m_Syy;
    m_Sxy = merged.m_Sxy;
    m_Sx = merged.m_Sx;
    m_Sy = merged.m_Sy;
    m_N = merged.m_N;
    m_MeanX = merged.m_MeanX;
    m_MeanY = merged.m_MeanY;
    m_Theta = merged.m_Theta;
    m_Rho = merged.m_Rho;
    // Only x and y are taken over, so the z values of this segment stay. The residual sum, the
    // flags and the miss count are also left as they were.
    m_StartPoint.x = projected.m_StartPoint.x;
    m_StartPoint.y = projected.m_StartPoint.y;
    m_EndPoint.x = projected.m_EndPoint.x;
    m_EndPoint.y = projected.m_EndPoint.y;
    m_ObservationCount = std::max(m_ObservationCount, other.m_ObservationCount);
    UpdateLength();
    return true;
}

LineSegment LineSegment::Rotate(float angle) const
{
    const double c = std::cos(static_cast<double>(angle));
    const double k = std::sin(static_cast<double>(angle));
    // Expands Σ(cx − ky)² and its companions into the old sums, so no scan point is needed. For a
    // quarter turn Sxx and Syy swap and Sxy changes sign. θ is refitted, not increased by angle: a
    // wall with θ = 0 turned by 90° gets θ = −π/2.
    LineSegment result(Round(c * c * m_Sxx - 2 * c * k * m_Sxy + k * k * m_Syy),
                       Round(k * k * m_Sxx + 2 * c * k * m_Sxy + c * c * m_Syy),
                       Round(c * k * (m_Sxx - m_Syy) + (c * c - k * k) * m_Sxy), Round(c * m_Sx - k * m_Sy),
                       Round(k * m_Sx + c * m_Sy), static_cast<int>(m_N));
    auto turn = [&](const Vector3& p) { return Vector3{Round(c * p.x - k * p.y), Round(k * p.x + c * p.y), 0.0f}; };
    result.m_StartPoint = turn(m_StartPoint);
    result.m_EndPoint = turn(m_EndPoint);
    result.UpdateLength();
    return result;
}

LineSegment LineSegment::Shift(float dx, float dy) const
{
    const float n = static_cast<float>(m_N);
    const double ndx = n * dx;
    const double ndy = n * dy;
    const double ndxdy = n * dx * dy;
    // Expands Σ(x + dx)² to Sxx + 2·dx·Sx + N·dx². One point at x = 2 shifted by 3 gives 4 + 12 +
    // 9 = 25, the square of 5.
    LineSegment result(Round(m_Sxx + 2.0 * dx * m_Sx + ndx * dx), Round(m_Syy + 2.0 * dy * m_Sy + ndy * dy),
                       Round(m_Sxy + dy * m_Sx + dx * m_Sy + ndxdy), Round(m_Sx + ndx), Round(m_Sy + ndy),
                       static_cast<int>(m_N));
    result.m_StartPoint = {m_StartPoint.x + dx, m_StartPoint.y + dy, 0.0f};
    result.m_EndPoint = {m_EndPoint.x + dx, m_EndPoint.y + dy, 0.0f};
    result.UpdateLength();
    return result;
}

LineSegment LineSegment::RotateAndShift(const DataTypes::Pose& pose) const
{
    // The rotation is about the origin, so it must come before the shift; the other order would
    // turn the platform position as well.
    return Rotate(pose.heading).Shift(pose.position.x, pose.position.y);
}

LineSegment LineSegment::Align(const LineSegment& reference) const
{
    // fmod keeps the sign of the difference. A reference θ of −1.5 and an own θ of 0.1 differ by
    // −1.6, which leaves a turn of about −0.029.
    const float angle = Round(std::fmod(static_cast<double>(reference.m_Theta) - m_Theta, std::numbers::pi / 2));
    return Rotate(angle);
}

bool LineSegment::IsOrthogonal(const LineSegment& other) const
{
    const double d = static_cast<double>(m_Theta) - other.m_Theta;
    if (std::fabs(d) <= m_AngleTolerance)
        return true;
    return std::fabs(d - std::numbers::pi / 2) <= m_AngleTolerance;
}

bool LineSegment::CrossingPoint(const Vector3& a, const Vector3& b, Vector3& point) const
{
    float t = 0.0f;
    if (!Crossing(m_StartPoint, m_EndPoint, a, b, t))
        return false;
    // t runs along this segment, so the point is interpolated between its own ends. On a false
    // result point is left untouched.
    point = m_StartPoint + (m_EndPoint - m_StartPoint) * t;
    return true;
}

float LineSegment::Intersection(const Vector3& a, const Vector3& b) const
{
    Vector3 p;
    // A distance cannot be negative, so −1 is free to mean no crossing.
    if (!CrossingPoint(a, b, p))
        return -1.0f;
    return std::sqrt(p.x * p.x + p.y * p.y);
}

bool LineSegment::SegmentsIntersect(const LineSegment& other) const
{
    float t = 0.0f;
    return Crossing(m_StartPoint, m_EndPoint, other.m_StartPoint, other.m_EndPoint, t);
}

float LineSegment::DistanceToLine(const LineSegment& other) const
{
    if (SegmentsIntersect(other))
        return 0.0f;
    const float distances[4] = {PerpendicularDistance(other.m_StartPoint), PerpendicularDistance(other.m_EndPoint),
                                other.PerpendicularDistance(m_StartPoint), other.PerpendicularDistance(m_EndPoint)};
    // Stays at the largest float when all four distances are NaN. Distances are to infinite lines,
    // so collinear pieces with a gap between them also come out near 0.
    float smallest = kFloatMax;
    for (float d : distances)
        if (d < smallest)
            smallest = d;
    return smallest;
}

void LineSegment::GetPointsAlongLine(std::vector<Vector3>& points, float step, float width)
{
    points.clear();
    const std::optional<Vector3> unit = GetVector().Normalized();
    const double count = unit && step > 0.0f && std::isfinite(step) ? GetLength() / static_cast<double>(step) : 0.0;
    // A loaded map may hold a point-like landmark, and a planner may pass a
    // step of 0: the end point alone, never an unbounded loop.
    if (!std::isfinite(step) || !(step > 0.0f) || !(count < kMaxSamples)) {
        points.push_back(m_EndPoint);
        return;
    }
    // Truncation leaves the last partial step to the end point. Length 1.0 with step 0.3 gives n =
    // 3: samples at 0, 0.3 and 0.6, then the end at 1.0.
    const int n = static_cast<int>(count);
    if (unit) {
        const Vector3 stride = *unit * step;
        for (int i = 0; i < n; ++i)
            points.push_back(m_StartPoint + stride * static_cast<float>(i));
    }
    points.push_back(m_EndPoint);
    // A width of up to one step gives at most 0.5 and adds nothing. Width 0.4 with step 0.1 gives
    // 2, so j takes −2, −1 and 1, with offsets of −0.18, −0.08 and 0.12 along x and along y.
    const float halfCells = std::ceil(width / step) * 0.5f;
    if (!(halfCells >= 1.0f) || !(halfCells < kMaxSamples))
        return;
    const int h = static_cast<int>(halfCells);
    // The count is fixed before the loop because the loop appends to the same vector; otherwise
    // the added points would be widened in turn.
    const std::size_t samples = points.size();
    for (std::size_t i = 0; i < samples; ++i) {
        // A copy, since push_back may reallocate and leave a reference dangling.
        const Vector3 p = points[i];
        for (int j = -h; j < h; ++j) {
            if (j == 0)
                continue;
            const float offset = static_cast<float>(j) * step + step / 5.0f;
            points.push_back({p.x + offset, p.y, 0.0f});
            points.push_back({p.x, p.y + offset, 0.0f});
        }
    }
}

double LineSegment::GetY(double x) const
{
    const double n = m_N;
    const float den = Round(n * m_Sxx - m_Sx * m_Sx);
    const float num = Round(n * m_Sxy - m_Sy * m_Sx);
    // Regression of y on x, whatever the dominant direction. Points (0, 1) and (2, 5) give den =
    // 4, num = 8 and m = 2, the intercept below is 3 − 2·1 = 1, and x = 3 returns 7.
    const float m = num / den;
    if (std::isnan(m) || std::fabs(m) > kFloatMax || std::fabs(den) <= 0.01f)
        return Round(m_MeanX);
    const float intercept = Round(m_MeanY - static_cast<double>(m) * m_MeanX);
    return Round(static_cast<double>(m) * x + intercept);
}

} // namespace Zorvan::Navigation::SLAM
