#include "navigation/slam/FeatureExtraction.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace Zorvan::Navigation::SLAM {

using DataTypes::Vector3;

namespace {

bool IsFinite(const Vector3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

bool IsFinite(const LineSegment& s)
{
    return std::isfinite(s.m_Theta) && std::isfinite(s.m_Rho) && IsFinite(s.m_StartPoint) && IsFinite(s.m_EndPoint);
}

// The fit's sums in single precision, point by point in order: the seed of
// a growing segment must sum exactly as the fit of the same points.
struct SinglePrecisionSums {
    float sxx = 0, syy = 0, sxy = 0, sx = 0, sy = 0;
    void Add(const Vector3& p)
    {
        sxx += p.x * p.x;
        syy += p.y * p.y;
        sxy += p.x * p.y;
        sx += p.x;
        sy += p.y;
    }
};

} // namespace

FeatureExtraction::FeatureExtraction(float angleStep, float rhoStep, float range)
    : m_HoughAngleStep(angleStep), m_HoughRhoStep(rhoStep), m_HoughRange(range),
      m_HoughAngleCells(static_cast<int>(std::ceil(360.0f / angleStep))),
      m_HoughRhoCells(static_cast<int>(std::ceil(2.0f * range / rhoStep)))
{
}

FeatureExtraction::FeatureExtraction(float angleStep, int cells)
    : m_HoughAngleStep(angleStep), m_HoughAngleCells(static_cast<int>(std::ceil(360.0f / angleStep))),
      m_HoughRhoCells(cells)
{
}

FeatureExtraction::FeatureExtraction(float, float, float, float) {}

void FeatureExtraction::Initialize(int minPoints, float neighbourFactor, float maxPerpendicular, float lambda,
                                   float angularResolution)
{
    m_MinPoints = minPoints;
    m_NeighbourFactor = neighbourFactor;
    m_MaxPerpendicular = maxPerpendicular;
    m_Lambda = lambda;
    m_AngularResolution = angularResolution;
    DeriveSines();
}

void FeatureExtraction::SetParameters(int minPoints, float neighbourFactor, float maxPerpendicular, float lambda,
                                      float angularResolution)
{
    Initialize(minPoints, neighbourFactor, maxPerpendicular, lambda, angularResolution);
}

void FeatureExtraction::GetParameters(int& minPoints, float& neighbourFactor, float& maxPerpendicular, float& lambda,
                                      float& angularResolution) const
{
    minPoints = m_MinPoints;
    neighbourFactor = m_NeighbourFactor;
    maxPerpendicular = m_MaxPerpendicular;
    lambda = m_Lambda;
    angularResolution = m_AngularResolution;
}

void FeatureExtraction::DeriveSines()
{
    const double resolution = m_AngularResolution;
    m_SinResolution = static_cast<float>(std::sin(resolution));
    m_SinLambdaMinusResolution = static_cast<float>(std::sin(static_cast<double>(m_Lambda) - resolution));
    m_CosResolution = static_cast<float>(std::cos(resolution));
    m_SinRatio = m_SinResolution / m_SinLambdaMinusResolution;
}

float FeatureExtraction::Dist2DPoints(const Vector3& a, const Vector3& b)
{
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    return static_cast<float>(std::sqrt(dx * dx + dy * dy));
}

float FeatureExtraction::WallAngle(const Vector3& a, const Vector3& b) const
{
    const float d = Dist2DPoints(a, b);
    return std::asin(static_cast<float>(static_cast<double>(m_SinResolution) / d * b.Length()));
}

float FeatureExtraction::AdaptiveNeighbourDistance(const Vector3& p, float alpha) const
{
    return static_cast<float>(static_cast<double>(p.Length()) / std::sin(static_cast<double>(alpha)) * m_SinResolution *
                              m_NeighbourFactor);
}

float FeatureExtraction::Threshold(double residualSum, double n, float range) const
{
    const float residual = static_cast<float>(residualSum / n);
    return std::fma(m_SinRatio, range, kResidualFactor * residual);
}

float FeatureExtraction::AdaptiveThreshold(const LineSegment& segment, float range) const
{
    return Threshold(segment.m_ResidualSum, segment.m_N, range);
}

float FeatureExtraction::AngleCriterion(const LineSegment& segment, const Vector3& p)
{
    const Vector3 v = segment.GetVector();
    const Vector3& s = segment.m_StartPoint;
    return std::fabs(std::atan2(v.y, v.x) - std::atan2(p.y - s.y, p.x - s.x));
}

void FeatureExtraction::FilterScan(std::vector<Vector3>& points)
{
    std::erase_if(points, [](const Vector3& p) { return p.Length() < 1.0f; });
}

void FeatureExtraction::SetAccuracy(float a)
{
    m_Accuracy = a;
    m_MaxPerpendicular = static_cast<float>(1.5 - 1.45 * a);
    m_MinPoints = static_cast<int>(10.0f * a + 5.0f);
    m_NeighbourFactor = static_cast<float>(0.33 - 0.28 * a);
}

LineSegment FeatureExtraction::Fit(const Vector3* points, std::size_t count) const
{
    SinglePrecisionSums sums;
    for (std::size_t i = 0; i < count; ++i)
        sums.Add(points[i]);
    LineSegment segment(sums.sxx, sums.syy, sums.sxy, sums.sx, sums.sy, static_cast<int>(count));
    segment.SetStartPoint(points[0]);
    segment.SetEndPoint(points[count - 1]);
    for (std::size_t i = 0; i < count; ++i)
        segment.UpdateResidualVariance(points[i]);
    return segment;
}

LineSegment FeatureExtraction::LeastSquareLineFit(std::vector<Vector3> points) const
{
    if (points.empty()) {
        // No point: the sums of none, N = 0 (NaN means, as the fit of nothing).
        LineSegment empty(0, 0, 0, 0, 0, 0);
        empty.SetStartPoint(Vector3{});
        empty.SetEndPoint(Vector3{});
        return empty;
    }
    return Fit(points.data(), points.size());
}

struct FeatureExtraction::Growth {
    double sxx, syy, sxy, sx, sy;
    double n; // points taken (exact in double)
    Vector3 start, end; // x and y of the first and the last point taken, z 0
    float length; // PlanarLength(start, end): the next residual's chord
    double residualSum;
    float extent; // the largest |x| or |y| of the points taken
};

FeatureExtraction::Growth FeatureExtraction::Seed(const Vector3* points)
{
    // As Fit over the three points: the sums in single precision, each
    // point's residual from the chord first to last.
    SinglePrecisionSums sums;
    float extent = 0;
    for (int k = 0; k < 3; ++k) {
        const Vector3& p = points[k];
        sums.Add(p);
        extent = std::max({extent, std::fabs(p.x), std::fabs(p.y)});
    }
    Growth g{sums.sxx,
             sums.syy,
             sums.sxy,
             sums.sx,
             sums.sy,
             3.0,
             {points[0].x, points[0].y, 0.0f},
             {points[2].x, points[2].y, 0.0f},
             0.0f,
             0.0,
             extent};
    g.length = PlanarLength(g.start, g.end);
    for (int k = 0; k < 3; ++k) {
        const float d = ChordDistance(g.start, g.end, points[k], g.length);
        g.residualSum += d * d;
    }
    return g;
}

std::size_t FeatureExtraction::Grow(const Vector3* points, std::size_t count, std::size_t i, Growth& grown) const
{
    // Plain locals, so that the state stays in registers: nothing takes
    // their address, and no store can alias the points. The slow paths get
    // a copy.
    double sxx = grown.sxx, syy = grown.syy, sxy = grown.sxy, sx = grown.sx, sy = grown.sy, n = grown.n;
    double residualSum = grown.residualSum;
    const Vector3 start = grown.start;
    const double startX = start.x, startY = start.y;
    float endX = grown.end.x, endY = grown.end.y, length = grown.length;
    // The end point and the extent in double as well, so that the checks
    // convert nothing but the new point.
    double endXd = endX, endYd = endY, extent = grown.extent;
    const auto state = [&] {
        return Growth{
            sxx, syy, sxy, sx, sy, n, start, {endX, endY, 0.0f}, length, residualSum, static_cast<float>(extent)};
    };
    const double limit = m_MaxPerpendicular;
    // The gap is within the threshold when clearly within its range term
    // alone (the residual term is not negative; NaN when the seed's chord had
    // no length): gap² ≤ ratio²·|p|²·(1 − 2⁻¹⁹). The margin covers the
    // single-precision range and root, the fused multiply-add's rounding and
    // the few double roundings of this form.
    const double ratio = m_SinRatio;
    const double gapFactor = ratio >= 0 ? ratio * ratio * (1.0 - 0x1p-19) : -1.0;
    for (; i < count; ++i) {
        const Vector3& p = points[i];
        const double px = p.x;
        const double py = p.y;
        const double range2 = px * px + py * py + static_cast<double>(p.z) * p.z;
        // A range within these bounds has finite coordinates; outside them
        // the point is checked itself.
        const bool moderate = range2 >= 1e-20 && range2 <= 1e30;
        if (!moderate && !IsFinite(p))
            break;

        // The previous point is the end point. The differences in double
        // precision lie within 2⁻²⁴ of Dist2DPoints' single-precision ones,
        // well inside the margin.
        const double gx = px - endXd;
        const double gy = py - endYd;
        const double gap2 = gx * gx + gy * gy;
        if (!(moderate && residualSum >= 0 && gap2 <= gapFactor * range2) && !WithinGapExactly(state(), p))
            break;

        // The perpendicular limit applies to p's distance from the chord
        // through the two model points of the refit line, in single
        // precision. The line UpdateHoughParams fits regresses on the
        // dominant direction: y on x (normal ∝ (c, −a)) when x spreads
        // further, else x on y (normal ∝ (b, −c)), from the single-precision
        // slopes c/a and c/b. Where a and b differ by more than 2⁻²⁰ the
        // branch taken is certain and the normal from a, b and c in double
        // precision is that of the rounded slope within 3·2⁻²⁴ (|slope| ≤ 1),
        // which turns the line about the means by at most 1.5·2⁻²⁴ rad. With
        // the rounding of θ, ρ, the model points and the chord formula it
        // stays far inside the bound W / chord from the limit within which
        // the refit decides; so does a point on the bound. Squared and
        // multiplied out: no root, no division, no trigonometry.
        const double a = n * sxx - sx * sx;
        const double b = n * syy - sy * sy;
        const double c = n * sxy - sx * sy;
        const double cAbs = std::fabs(c);
        const double ex = std::fabs(endXd - startX);
        const double ey = std::fabs(endYd - startY);
        // Each of a, b and c, and the slope taken, a normal float; a and b
        // apart. (A chord of no extent leaves the check undecided below.)
        const bool xOnY = b > a;
        const double lo = xOnY ? a : b;
        const double hi = xOnY ? b : a;
        // One branch for all (each is nearly always true).
        const bool decided = (lo >= 1e-30) & (hi <= 1e30) & (hi > lo * (1.0 + 0x1p-20)) & (cAbs >= 1e-30) &
            (cAbs <= hi) & (cAbs >= hi * 0x1p-60);
        // Formed whatever the preconditions say, so that one branch takes
        // the common case.
        const double nx = xOnY ? b : c;
        const double ny = xOnY ? -c : -a;
        const double q = nx * nx + ny * ny;
        // ±N·√q times the distance of p from the line (squared below).
        const double scaled = nx * (n * px - sx) + ny * (n * py - sy);
        // The model points keep the terminal points' x when |θ| > 0.1, else
        // their y: the model chord is at least that coordinate's extent.
        // Regressing y on x, |θ| ≥ π/4; else tan²θ = c²/b², against
        // tan²0.1 = 0.01007 with a margin.
        double chord = ex;
        if (xOnY) {
            const double tangent2 = ny * ny;
            const double unit2 = nx * nx;
            chord = tangent2 > 0.0102 * unit2 ? ex : tangent2 < 0.0100 * unit2 ? ey : std::min(ex, ey);
        }
        // Twice the largest coordinate of the points, p included, bounds
        // every value the single-precision form rounds (the means too).
        const double magnitude = 2.0 * std::max({extent, std::fabs(px), std::fabs(py)});
        const double w = 0x1p-18 * magnitude * (chord + magnitude);
        const double lhs = scaled * chord;
        const double lhs2 = lhs * lhs;
        const double nq = n * n * q;
        const double below = limit * chord - w;
        if (!(decided & (below > 0) & (lhs2 < below * below * nq))) {
            const double above = limit * chord + w;
            if ((decided & (lhs2 > above * above * nq)) || !WithinPerpendicularExactly(state(), p))
                break;
        }

        // Taken. As SequentialUpdate: the residual from the chord start to
        // the current end, then the sums; the refit waits for the close.
        const float d = ChordDistance(start, {endX, endY, 0.0f}, p, length);
        residualSum += d * d;
        n += 1.0;
        sxx += px * px;
        syy += py * py;
        sxy += p.x * p.y; // the product in single precision, as AddToSums
        sx += px;
        sy += py;
        endX = p.x;
        endY = p.y;
        endXd = px;
        endYd = py;
        length = PlanarLength(start, p);
        extent = std::max({extent, std::fabs(px), std::fabs(py)});
    }
    grown = state();
    return i;
}

bool FeatureExtraction::WithinGapExactly(const Growth& g, const Vector3& p) const
{
    // AdaptiveThreshold ≥ Dist2DPoints without the root or the fused
    // multiply-add where the squares decide. The threshold in double
    // precision lies within 2⁻⁵³ of the fused result before its rounding to
    // float; a gap 2⁻²² below it rounds to a float not above the threshold,
    // one 2⁻²⁰ above it to a float above.
    const double dx = p.x - g.end.x;
    const double dy = p.y - g.end.y;
    const double squared = dx * dx + dy * dy;
    const float residual = static_cast<float>(g.residualSum / g.n);
    const double threshold =
        static_cast<double>(m_SinRatio) * p.Length() + static_cast<double>(kResidualFactor * residual);
    if (threshold >= 1e-30 && threshold <= 1e30) {
        const double below = threshold * (1.0 - 0x1p-22);
        const double above = threshold * (1.0 + 0x1p-20);
        if (squared <= below * below)
            return true;
        if (squared > above * above)
            return false;
    }
    return Threshold(g.residualSum, g.n, p.Length()) >= Dist2DPoints(p, g.end);
}

bool FeatureExtraction::WithinPerpendicularExactly(const Growth& g, const Vector3& p) const
{
    // The refit of the sums and the model points' chord, as the segment
    // measures it.
    LineSegment segment(g.sxx, g.syy, g.sxy, g.sx, g.sy, static_cast<int>(static_cast<std::uint32_t>(g.n)));
    segment.m_StartPoint = g.start;
    segment.m_EndPoint = g.end;
    return m_MaxPerpendicular >= segment.PerpendicularDistanceToModel(p);
}

void FeatureExtraction::Close(const Growth& g, std::vector<LineSegment>& segments) const
{
    if (g.n < std::max(m_MinPoints, 0))
        return;
    LineSegment& segment =
        segments.emplace_back(g.sxx, g.syy, g.sxy, g.sx, g.sy, static_cast<int>(static_cast<std::uint32_t>(g.n)));
    segment.m_StartPoint = g.start;
    segment.m_EndPoint = g.end;
    segment.m_Length = g.length;
    segment.m_ResidualSum = g.residualSum;
    segment.ProjectTerminalPointsOntoModel();
    if (!IsFinite(segment))
        segments.pop_back();
}

void FeatureExtraction::SequentialSegmentation(const std::vector<Vector3>& points, std::vector<LineSegment>& segments)
{
    const std::size_t n = points.size();
    const Vector3* const data = points.data();
    std::size_t i = 0;
    while (i < n) {
        if (static_cast<long long>(n - i) < m_MinPoints)
            break;
        // A seed needs three points inside the scan, whatever the minimum.
        if (i + 2 >= n)
            break;
        const Vector3& a = data[i];
        const Vector3& b = data[i + 1];
        const Vector3& c = data[i + 2];
        if (!IsFinite(a) || !IsFinite(b) || !IsFinite(c) || !(Dist2DPoints(a, b) < kSeedNeighbourDistance)) {
            ++i;
            continue;
        }
        const float alpha = WallAngle(a, b);
        if (!(Dist2DPoints(b, c) < AdaptiveNeighbourDistance(c, alpha))) {
            ++i;
            continue;
        }
        Growth g = Seed(data + i);
        i = Grow(data, n, i + 3, g);
        // The breaking point is the first candidate of the next seed.
        Close(g, segments);
    }
}

} // namespace Zorvan::Navigation::SLAM
