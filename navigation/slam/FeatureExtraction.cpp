#include "navigation/slam/FeatureExtraction.h"

#include <algorithm>
#include <cmath>

namespace Zorvan::Navigation::SLAM {

using DataTypes::Vector3;

namespace {

bool IsFinite(const Vector3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

bool IsFinite(const LineSegment& s)
{
    return std::isfinite(s.m_Theta) && std::isfinite(s.m_Rho) && IsFinite(s.m_StartPoint) && IsFinite(s.m_EndPoint);
}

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

float FeatureExtraction::AdaptiveThreshold(const LineSegment& segment, float range) const
{
    const float residual = static_cast<float>(segment.m_ResidualSum / segment.m_N);
    return std::fma(m_SinRatio, range, kResidualFactor * residual);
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
    float sxx = 0, syy = 0, sxy = 0, sx = 0, sy = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const Vector3& p = points[i];
        sxx += p.x * p.x;
        syy += p.y * p.y;
        sxy += p.x * p.y;
        sx += p.x;
        sy += p.y;
    }
    LineSegment segment(sxx, syy, sxy, sx, sy, static_cast<int>(count));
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

bool FeatureExtraction::WithinGap(const LineSegment& segment, const Vector3& p, const Vector3& previous) const
{
    // AdaptiveThreshold ≥ Dist2DPoints without the root or the fused
    // multiply-add where the squares decide. The threshold in double
    // precision lies within 2⁻⁵³ of the fused result before its rounding to
    // float; a gap 2⁻²² below it rounds to a float not above the threshold,
    // one 2⁻²⁰ above it to a float above.
    const double dx = p.x - previous.x;
    const double dy = p.y - previous.y;
    const double squared = dx * dx + dy * dy;
    // The residual term is not negative (NaN when the seed's chord had no
    // length), so a gap clearly within the range term alone is within the
    // threshold: no root, no division. The margin 2⁻¹⁹ covers the
    // single-precision range and the roundings.
    const double range2 =
        static_cast<double>(p.x) * p.x + static_cast<double>(p.y) * p.y + static_cast<double>(p.z) * p.z;
    const double ratio = m_SinRatio;
    if (ratio >= 0 && segment.m_ResidualSum >= 0 && range2 >= 1e-20 && range2 <= 1e30 &&
        squared <= ratio * ratio * range2 * (1.0 - 0x1p-19))
        return true;
    const float residual = static_cast<float>(segment.m_ResidualSum / segment.m_N);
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
    return AdaptiveThreshold(segment, p.Length()) >= Dist2DPoints(p, previous);
}

bool FeatureExtraction::WithinPerpendicular(LineSegment& segment, const Vector3& p) const
{
    // The limit applies to the distance of p from the chord through the two
    // model points, in single precision with θ and ρ rounded to float. The
    // distance from the line solved in double precision differs from it by
    // the rounding of that form only, so it decides alone unless it lies
    // within a bound W / chord of that rounding from the limit; then, and for
    // degenerate lines, the refit and the single-precision form decide.
    // Squared and multiplied out: no root, no division per point.
    double nx = 0, ny = 0, q = 0;
    const Vector3& s = segment.m_StartPoint;
    const Vector3& t = segment.m_EndPoint;
    const double dx = std::fabs(static_cast<double>(t.x) - s.x);
    const double dy = std::fabs(static_cast<double>(t.y) - s.y);
    if (dx > 0 && dy > 0 && segment.FittedNormal(nx, ny, q)) {
        const double n = segment.m_N;
        // N·√q times the distance of p from the line.
        const double scaled = std::fabs(nx * (n * p.x - segment.m_Sx) + ny * (n * p.y - segment.m_Sy));
        // The model points keep the terminal points' x when |θ| > 0.1, else
        // their y: the model chord is at least that coordinate's extent.
        const double steep = ny * ny;
        const double chord = steep > 0.0101 * q ? dx : steep < 0.0099 * q ? dy : std::min(dx, dy);
        // Coordinates of the terminal points, p and the means (ρ) bound every
        // value the single-precision form rounds.
        double magnitude =
            std::max({std::fabs(s.x), std::fabs(s.y), std::fabs(t.x), std::fabs(t.y), std::fabs(p.x), std::fabs(p.y)});
        magnitude *= 2.0;
        if (std::fabs(segment.m_Sx) + std::fabs(segment.m_Sy) <= n * magnitude) {
            // Rounding of θ, ρ and the model points and the products of the
            // chord formula over the chord, with a wide margin.
            const double w = 0x1p-18 * magnitude * (chord + magnitude);
            const double limit = m_MaxPerpendicular;
            const double lhs = scaled * chord;
            const double nq = n * n * q;
            const double below = limit * chord - w;
            const double above = limit * chord + w;
            if (below > 0 && lhs * lhs < below * below * nq)
                return true;
            if (lhs * lhs > above * above * nq)
                return false;
        }
    }
    segment.Refit();
    return m_MaxPerpendicular >= segment.PerpendicularDistanceToModel(p);
}

void FeatureExtraction::Close(std::vector<LineSegment>& segments, std::size_t firstOwn) const
{
    if (segments.size() <= firstOwn)
        return;
    LineSegment& segment = segments.back();
    if (segment.m_N < static_cast<std::uint32_t>(std::max(m_MinPoints, 0))) {
        segments.pop_back();
        return;
    }
    segment.Refit();
    segment.ProjectTerminalPointsOntoModel();
    if (!IsFinite(segment))
        segments.pop_back();
}

void FeatureExtraction::SequentialSegmentation(const std::vector<Vector3>& points, std::vector<LineSegment>& segments)
{
    const std::size_t n = points.size();
    const std::size_t firstOwn = segments.size();
    std::size_t i = 0;
    bool growing = false;
    while (i < n) {
        if (!growing) {
            if (static_cast<long long>(n - i) < m_MinPoints)
                break;
            // A seed needs three points inside the scan, whatever the minimum.
            if (i + 2 >= n)
                break;
            const Vector3& a = points[i];
            const Vector3& b = points[i + 1];
            const Vector3& c = points[i + 2];
            if (!IsFinite(a) || !IsFinite(b) || !IsFinite(c) || !(Dist2DPoints(a, b) < kSeedNeighbourDistance)) {
                ++i;
                continue;
            }
            const float alpha = WallAngle(a, b);
            if (!(Dist2DPoints(b, c) < AdaptiveNeighbourDistance(c, alpha))) {
                ++i;
                continue;
            }
            segments.push_back(Fit(&points[i], 3));
            growing = true;
            i += 3;
            continue;
        }
        LineSegment& segment = segments.back();
        const Vector3& p = points[i];
        if (IsFinite(p) && WithinGap(segment, p, points[i - 1]) && WithinPerpendicular(segment, p)) {
            // As SequentialUpdate, but the refit waits for the close (the
            // check above solves the sums itself) and the residual's chord,
            // start to current end point, is the length set with the end point.
            const float d = ChordDistance(segment.m_StartPoint, segment.m_EndPoint, p, segment.m_Length);
            segment.m_ResidualSum += d * d;
            segment.AddToSums(p);
            // SetEndPoint, its length the next residual's chord.
            segment.m_EndPoint.x = p.x;
            segment.m_EndPoint.y = p.y;
            segment.m_Length = PlanarLength(segment.m_StartPoint, segment.m_EndPoint);
            ++i;
            continue;
        }
        // The breaking point is the first candidate of the next seed.
        Close(segments, firstOwn);
        growing = false;
    }
    if (growing)
        Close(segments, firstOwn);
}

} // namespace Zorvan::Navigation::SLAM
