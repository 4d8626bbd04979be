// Sequential segmentation: the seeding and growing rules on hand-made
// scans, bad points, and accuracy on the scan world's rooms.

#include "navigation/slam/FeatureExtraction.h"

#include "support/AllocationCounter.h"
#include "support/navigation/ScanWorld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using DataTypes::Vector3;
using Zorvan::Navigation::SLAM::FeatureExtraction;
using Zorvan::Navigation::SLAM::LineSegment;
using namespace ZorvanTest::Navigation;

constexpr float kStep = 1.0f / 64; // exact in binary

// count points on y = 1 from x = x0, kStep apart.
std::vector<Vector3> Row(int count, float x0 = -0.5f, float y = 1.0f)
{
    std::vector<Vector3> points;
    for (int i = 0; i < count; ++i)
        points.push_back({x0 + i * kStep, y, 0.0f});
    return points;
}

std::vector<Vector3> Join(std::vector<Vector3> a, const std::vector<Vector3>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Δφ 0.01 and λ 0.02: the ratio of sines in the threshold is exactly 1, so
// the adaptive threshold of a residual-free segment is |p|.
FeatureExtraction Extractor(int minPoints)
{
    FeatureExtraction e;
    e.Initialize(minPoints, 2.0f, 0.03f, 0.02f, 0.01f);
    return e;
}

bool IsFinite(const LineSegment& s)
{
    return std::isfinite(s.m_Theta) && std::isfinite(s.m_Rho) && std::isfinite(s.m_StartPoint.x) &&
        std::isfinite(s.m_StartPoint.y) && std::isfinite(s.m_EndPoint.x) && std::isfinite(s.m_EndPoint.y);
}

TEST(FeatureExtraction, SeedingAndGrowing)
{
    const Vector3 far{5, 5, 0};
    // A corner: the second row starts 0.05 m off the first line (beyond the
    // perpendicular limit) and runs along +y.
    std::vector<Vector3> corner = Row(20);
    for (int i = 0; i < 20; ++i)
        corner.push_back({corner[19].x, 1.05f + i * kStep, 0.0f});
    // Three on the line, the fourth 0.1 m off, then three more in a row.
    std::vector<Vector3> seedThenBreak = Join(Row(3), {{-0.5f + 3 * kStep, 1.1f, 0.0f}});
    seedThenBreak = Join(seedThenBreak, Row(3, -0.5f + 4 * kStep, 1.1f + kStep));

    struct Case {
        std::string name;
        std::vector<Vector3> scan;
        int minPoints;
        std::vector<std::uint32_t> counts; // N of each segment, in order
    };
    const Case cases[] = {
        {"fewer points than the minimum", Row(14), 15, {}},
        {"all gaps at least 0.05 m",
         [] {
             std::vector<Vector3> p;
             for (int i = 0; i < 40; ++i)
                 p.push_back({-1.0f + i * 0.0625f, 1.0f, 0.0f});
             return p;
         }(),
         3,
         {}},
        {"two equal consecutive points do not seed", {{0, 1, 0}, {0, 1, 0}, {kStep, 1, 0}}, 3, {}},
        {"three distinct points seed", Row(3), 3, {3}},
        {"14 points dropped", Join(Row(14), {far}), 15, {}},
        {"15 points kept", Join(Row(15), {far}), 15, {15}},
        {"growing at the end of the scan, 14 dropped", Join({far}, Row(14)), 15, {}},
        {"growing at the end of the scan, 15 kept", Join({far}, Row(15)), 15, {15}},
        {"a seed consumes three points, the breaking point seeds again", seedThenBreak, 3, {3, 4}},
        {"consecutive segments share no point", corner, 15, {20, 20}},
        {"minimum 1 never reads past the scan", Row(2), 1, {}},
        {"minimum 2 never reads past the scan", Row(2), 2, {}},
        {"minimum 1 with a seed at the end", Row(3), 1, {3}},
        {"empty scan", {}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FeatureExtraction extractor = Extractor(c.minPoints);
        std::vector<LineSegment> segments;
        // An exactly sized copy, so that a read past the end is caught.
        const std::vector<Vector3> scan(c.scan.begin(), c.scan.end());
        extractor.SequentialSegmentation(scan, segments);
        ASSERT_EQ(segments.size(), c.counts.size());
        std::uint32_t total = 0;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            EXPECT_EQ(segments[i].m_N, c.counts[i]) << i;
            total += segments[i].m_N;
        }
        EXPECT_LE(total, scan.size());
    }
}

TEST(FeatureExtraction, SegmentsEndAtTheirPointsAndAreProjected)
{
    std::vector<Vector3> corner = Row(20);
    for (int i = 0; i < 20; ++i)
        corner.push_back({corner[19].x, 1.05f + i * kStep, 0.0f});
    FeatureExtraction extractor = Extractor(15);
    std::vector<LineSegment> segments;
    extractor.SequentialSegmentation(corner, segments);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_NEAR(segments[0].m_StartPoint.x, corner[0].x, 1e-6);
    EXPECT_NEAR(segments[0].m_EndPoint.x, corner[19].x, 1e-6);
    EXPECT_NEAR(segments[0].m_EndPoint.y, 1.0f, 1e-6);
    EXPECT_NEAR(segments[1].m_StartPoint.y, corner[20].y, 1e-6); // the breaking point
    EXPECT_NEAR(segments[1].m_EndPoint.y, corner[39].y, 1e-6);
    EXPECT_NEAR(segments[1].GetTheta(), 0.0, 1e-6);
    EXPECT_NEAR(segments[1].GetRho(), corner[19].x, 1e-6);
}

TEST(FeatureExtraction, GapExactlyAtTheThresholdExtends)
{
    // The last gap is 5/16 and the point's range sqrt((3/16)² + (4/16)²) is
    // 5/16 too (z counts in the range, not in the gap); the threshold of a
    // residual-free segment is exactly the range.
    std::vector<Vector3> scan;
    for (int i = 20; i >= 0; --i)
        scan.push_back({-0.125f - i * kStep, 0.0f, 0.0f});
    for (const float x : {0.1875f, 0.1875f + kStep}) {
        std::vector<Vector3> points = scan;
        points.push_back({x, 0.0f, 0.25f});
        FeatureExtraction extractor = Extractor(5);
        ASSERT_EQ(extractor.AdaptiveThreshold(extractor.LeastSquareLineFit(Row(3, 0, 0)), 0.3125f), 0.3125f);
        std::vector<LineSegment> segments;
        extractor.SequentialSegmentation(points, segments);
        ASSERT_EQ(segments.size(), 1u);
        EXPECT_EQ(segments[0].m_N, x == 0.1875f ? 22u : 21u) << x;
    }
}

TEST(FeatureExtraction, ParametersReadBackExactly)
{
    FeatureExtraction extractor;
    int minPoints = 0;
    float factor = 0, perpendicular = 0, lambda = 0, resolution = 0;
    extractor.GetParameters(minPoints, factor, perpendicular, lambda, resolution);
    EXPECT_EQ(minPoints, 15);
    EXPECT_EQ(factor, 0.0f);
    EXPECT_EQ(perpendicular, 1.1f);
    extractor.Initialize(15, 1.05f, 0.03f, 0.03f, 0.0062831854f);
    extractor.GetParameters(minPoints, factor, perpendicular, lambda, resolution);
    EXPECT_EQ(minPoints, 15);
    EXPECT_EQ(factor, 1.05f);
    EXPECT_EQ(perpendicular, 0.03f);
    EXPECT_EQ(lambda, 0.03f);
    EXPECT_EQ(resolution, 0.0062831854f);
    extractor.SetAccuracy(1.0f);
    extractor.GetParameters(minPoints, factor, perpendicular, lambda, resolution);
    EXPECT_EQ(extractor.GetAccuracy(), 1.0f);
    EXPECT_EQ(minPoints, 15);
    EXPECT_FLOAT_EQ(perpendicular, 0.05f);
    EXPECT_FLOAT_EQ(factor, 0.05f);
    EXPECT_EQ(lambda, 0.03f); // λ and Δφ stay
}

TEST(FeatureExtraction, HelpersNothingCalls)
{
    std::vector<Vector3> points{{0.5f, 0, 0}, {2, 0, 0}, {0, 0.99f, 0}, {0, -1, 0}};
    FeatureExtraction::FilterScan(points);
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].x, 2.0f);
    EXPECT_EQ(points[1].y, -1.0f);
    const LineSegment s = FeatureExtraction().LeastSquareLineFit({{0, 0, 0}, {1, 0, 0}});
    EXPECT_NEAR(FeatureExtraction::AngleCriterion(s, {1, 1, 0}), std::numbers::pi / 4, 1e-6);
    const FeatureExtraction hough(1.0f, 0.05f, 10.0f);
    EXPECT_EQ(hough.m_HoughAngleCells, 360);
    EXPECT_EQ(hough.m_HoughRhoCells, 400);
}

TEST(FeatureExtraction, BadPointsGiveOnlyFiniteSegments)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const ScanWorld world = ScanWorld::Load("loop");
    const std::vector<Vector3> clean = world.ScanAt(DataTypes::Pose(1.5f, 1.5f, 0.3f), 7).points;
    struct Case {
        std::string name;
        std::vector<Vector3> scan;
    };
    std::vector<Case> cases;
    for (const float bad : {nan, inf, -inf, 1e30f, -1e30f}) {
        std::vector<Vector3> scan = clean;
        for (std::size_t i = 0; i < scan.size(); i += 7)
            scan[i].x = bad;
        for (std::size_t i = 3; i < scan.size(); i += 11)
            scan[i].y = bad;
        cases.push_back({"every 7th x and 11th y " + std::to_string(bad), scan});
        cases.push_back({"all " + std::to_string(bad), std::vector<Vector3>(50, Vector3{bad, bad, 0})});
        // A line that reaches a bad point while growing.
        std::vector<Vector3> row = Row(30);
        row[20] = {bad, 1.0f, 0.0f};
        cases.push_back({"a row broken by " + std::to_string(bad), row});
    }
    cases.push_back({"repeated points", std::vector<Vector3>(100, Vector3{1, 1, 0})});
    std::vector<Vector3> stutter;
    for (const Vector3& p : clean)
        stutter.insert(stutter.end(), 3, p);
    cases.push_back({"every point three times", stutter});
    cases.push_back({"empty", {}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int minPoints : {1, 2, 3, 15}) {
            FeatureExtraction extractor;
            extractor.Initialize(minPoints, 1.05f, 0.03f, 0.03f, 0.0062831854f);
            std::vector<LineSegment> segments;
            extractor.SequentialSegmentation(c.scan, segments);
            for (const LineSegment& s : segments)
                ASSERT_TRUE(IsFinite(s)) << s.m_StartPoint.ToString() << " " << s.m_EndPoint.ToString();
        }
    }
    // The row broken by a bad point: the segment before it survives.
    std::vector<Vector3> row = Row(30);
    row[20] = {nan, 1.0f, 0.0f};
    FeatureExtraction extractor = Extractor(15);
    std::vector<LineSegment> segments;
    extractor.SequentialSegmentation(row, segments);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].m_N, 20u);
}

// The segmentation written the plain way, refitting at every point with
// SequentialUpdate and measuring with PerpendicularDistanceToModel (with
// the same guards for non-finite points and short scans), against which the
// extractor's incremental fit must find bit for bit the same segments.
std::vector<LineSegment> RefittingSegmentation(const FeatureExtraction& extractor, const std::vector<Vector3>& points)
{
    int minPoints = 0;
    float factor = 0, maxPerpendicular = 0, lambda = 0, resolution = 0;
    extractor.GetParameters(minPoints, factor, maxPerpendicular, lambda, resolution);
    const auto finite = [](const Vector3& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); };
    std::vector<LineSegment> segments;
    const auto close = [&] {
        LineSegment& s = segments.back();
        if (s.m_N < static_cast<std::uint32_t>(minPoints))
            segments.pop_back();
        else if (s.ProjectTerminalPointsOntoModel(); !IsFinite(s))
            segments.pop_back();
    };
    const std::size_t n = points.size();
    std::size_t i = 0;
    bool growing = false;
    while (i < n) {
        if (!growing) {
            if (static_cast<long long>(n - i) < minPoints || i + 2 >= n)
                break;
            const Vector3& a = points[i];
            const Vector3& b = points[i + 1];
            const Vector3& c = points[i + 2];
            if (!finite(a) || !finite(b) || !finite(c) ||
                !(FeatureExtraction::Dist2DPoints(a, b) < FeatureExtraction::kSeedNeighbourDistance) ||
                !(FeatureExtraction::Dist2DPoints(b, c) <
                  extractor.AdaptiveNeighbourDistance(c, extractor.WallAngle(a, b)))) {
                ++i;
                continue;
            }
            segments.push_back(extractor.LeastSquareLineFit({a, b, c}));
            growing = true;
            i += 3;
            continue;
        }
        LineSegment& s = segments.back();
        const Vector3& p = points[i];
        const float e = s.PerpendicularDistanceToModel(p);
        const float g = FeatureExtraction::Dist2DPoints(p, points[i - 1]);
        if (finite(p) && extractor.AdaptiveThreshold(s, p.Length()) >= g && maxPerpendicular >= e) {
            s.SequentialUpdate(p);
            s.SetEndPoint(p);
            ++i;
            continue;
        }
        close();
        growing = false;
    }
    if (growing)
        close();
    return segments;
}

void ExpectSameSegments(const std::vector<LineSegment>& found, const std::vector<LineSegment>& expected)
{
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        const LineSegment& f = found[i];
        const LineSegment& e = expected[i];
        SCOPED_TRACE(testing::Message() << "segment " << i << " of " << found.size());
        EXPECT_EQ(f.m_N, e.m_N);
        EXPECT_EQ(f.m_Sxx, e.m_Sxx);
        EXPECT_EQ(f.m_Syy, e.m_Syy);
        EXPECT_EQ(f.m_Sxy, e.m_Sxy);
        EXPECT_EQ(f.m_Sx, e.m_Sx);
        EXPECT_EQ(f.m_Sy, e.m_Sy);
        EXPECT_EQ(f.m_MeanX, e.m_MeanX);
        EXPECT_EQ(f.m_MeanY, e.m_MeanY);
        EXPECT_EQ(f.m_Theta, e.m_Theta);
        EXPECT_EQ(f.m_Rho, e.m_Rho);
        EXPECT_EQ(f.m_StartPoint, e.m_StartPoint);
        EXPECT_EQ(f.m_EndPoint, e.m_EndPoint);
        EXPECT_EQ(f.m_Length, e.m_Length);
        EXPECT_EQ(f.m_ResidualSum, e.m_ResidualSum);
    }
}

TEST(FeatureExtraction, IncrementalFitFindsTheSegmentsOfTheRefitAtEveryPoint)
{
    struct Settings {
        int minPoints;
        float maxPerpendicular;
        double sigma;
    };
    // The defaults, then limits and noise that put many points near the
    // perpendicular limit and break walls often.
    const Settings settings[] = {{15, 0.03f, 0.008}, {15, 0.03f, 0.02}, {5, 0.01f, 0.008}, {3, 0.005f, 0.004}};
    std::mt19937 random(6868);
    std::size_t compared = 0;
    for (const char* name : {"loop", "lshape"}) {
        const ScanWorld world = ScanWorld::Load(name);
        for (const Settings& setting : settings) {
            FeatureExtraction extractor;
            extractor.Initialize(setting.minPoints, 1.05f, setting.maxPerpendicular, 0.03f, 0.0062831854f);
            for (int k = 0; k < 12; ++k) {
                const DataTypes::Pose pose = world.RandomFreePose(random, 0.3f);
                const std::vector<Vector3> scan = world.ScanAt(pose, 300 + k, setting.sigma).points;
                SCOPED_TRACE(testing::Message() << name << " scan " << k << " minimum " << setting.minPoints
                                                << " limit " << setting.maxPerpendicular);
                std::vector<LineSegment> found;
                extractor.SequentialSegmentation(scan, found);
                ExpectSameSegments(found, RefittingSegmentation(extractor, scan));
                compared += found.size();
            }
        }
    }
    EXPECT_GT(compared, 500u);

    // Seeds whose chord has no length (the residual is NaN and the next
    // point never extends them), repeated points, a point far out.
    FeatureExtraction extractor = Extractor(5);
    const std::vector<std::vector<Vector3>> crafted = {
        Join({{0, 1, 0}, {kStep, 1, 0}, {0, 1, 0}}, Row(10, 2 * kStep)),
        Join(Row(8), Row(8, -0.5f + 7 * kStep)),
        Join(Row(8), Join({{1e20f, 1e20f, 0}}, Row(8, -0.5f + 8 * kStep))),
        // A point nearer the origin than the quick gap test covers.
        Join(Row(8), Join({{1e-12f, 1e-12f, 0}}, Row(8, -0.5f + 8 * kStep))),
        // Points above the scan plane: the range is three-dimensional.
        [] {
            std::vector<Vector3> raised = Join(Row(10), Row(10, -0.5f + 10 * kStep, 1.02f));
            for (Vector3& p : raised)
                p.z = 0.75f;
            return raised;
        }(),
        // Exactly on y = x, so that x and y spread alike (the regression's
        // direction is a tie), then a point off it by the limit.
        [] {
            std::vector<Vector3> diagonal;
            for (int i = 0; i < 20; ++i) {
                const float t = 0.5f + static_cast<float>(i) * kStep;
                const float off = i == 10 ? 0.03f / std::numbers::sqrt2_v<float> : 0.0f;
                diagonal.push_back({t + off, t - off, 0.0f});
            }
            return diagonal;
        }(),
    };
    for (const std::vector<Vector3>& scan : crafted) {
        std::vector<LineSegment> found;
        extractor.SequentialSegmentation(scan, found);
        ExpectSameSegments(found, RefittingSegmentation(extractor, scan));
    }

    // Lines at every direction, steep and flat ones included, with points
    // placed on the perpendicular limit's edge; then the diagonals, where
    // the regression's direction changes, and the directions 0.1 rad off the
    // vertical, where the model points change coordinate.
    std::vector<float> angles;
    for (int degrees = 0; degrees < 180; degrees += 3)
        angles.push_back(static_cast<float>(degrees) * std::numbers::pi_v<float> / 180.0f);
    const float half = std::numbers::pi_v<float> / 2;
    for (const float edge : {half / 2, 3 * half / 2, half - 0.1f, half + 0.1f})
        angles.push_back(edge);
    for (const float angle : angles) {
        const Vector3 direction{std::cos(angle), std::sin(angle), 0.0f};
        const Vector3 normal{-direction.y, direction.x, 0.0f};
        const Vector3 origin{1.5f, -0.75f, 0.0f};
        std::vector<Vector3> scan;
        for (int i = 0; i < 60; ++i) {
            const float off = (i % 7 == 6) ? 0.03f * (i % 2 ? 1.0f : -1.0f) : 0.001f * static_cast<float>(i % 3);
            scan.push_back(origin + direction * (static_cast<float>(i) * 0.01f) + normal * off);
        }
        SCOPED_TRACE(testing::Message() << angle << " rad");
        std::vector<LineSegment> found;
        extractor.SequentialSegmentation(scan, found);
        ExpectSameSegments(found, RefittingSegmentation(extractor, scan));
    }
}

TEST(FeatureExtraction, NoHeapAllocationOnceTheOutputHasCapacity)
{
    const ScanWorld world = ScanWorld::Load("loop");
    FeatureExtraction extractor;
    extractor.Initialize(15, 1.05f, 0.03f, 0.03f, 0.0062831854f);
    std::vector<LineSegment> segments;
    segments.reserve(256);
    std::mt19937 random(5);
    for (int k = 0; k < 5; ++k) {
        const std::vector<Vector3> scan = world.ScanAt(world.RandomFreePose(random, 0.3f), k).points;
        segments.clear();
        ZorvanTest::AllocationCounter counter;
        extractor.SequentialSegmentation(scan, segments);
        EXPECT_EQ(counter.Count(), 0u);
        EXPECT_FALSE(segments.empty());
    }
}

// The configuration defaults on the scan world's rooms.
// The 1° and 1 cm gates hold for pieces longer than 1 m at 2 mm of range
// noise. Shorter pieces, and the default 8 mm, miss them for reasons of the
// method, not of the code: a segment absorbs the points of the next wall
// within the perpendicular limit around a corner, a 15-point piece at 5 m
// has a standard error of ρ above 1 cm, and at 8 mm one point in about
// 5000 lies beyond the 3 cm limit and splits a long wall.
constexpr double kAccuracySigma = 0.002;
constexpr float kAccuracyPiece = 1.0f;
class FeatureAccuracy : public testing::TestWithParam<std::string> {};

TEST_P(FeatureAccuracy, EveryWallPieceInViewGivesOneSegment)
{
    const ScanWorld world = ScanWorld::Load(GetParam());
    FeatureExtraction extractor;
    extractor.Initialize(15, 1.05f, 0.03f, 0.03f, 0.0062831854f);
    std::mt19937 random(6802);
    constexpr double kDegree = std::numbers::pi / 180;
    for (int k = 0; k < 20; ++k) {
        const DataTypes::Pose pose = world.RandomFreePose(random, 0.3f);
        SCOPED_TRACE(testing::Message() << "pose " << pose.position.ToString() << " heading " << pose.heading);
        const Scan scan = world.ScanAt(pose, 1000 + k, kAccuracySigma);
        std::vector<LineSegment> segments;
        extractor.SequentialSegmentation(scan.points, segments);
        const std::vector<DataTypes::Line> walls = world.WallsInPlatformFrame(pose);

        // Pieces the scanner resolves (neighbours closer than the seed distance).
        for (const WallPiece& piece :
             ScanWorld::PiecesInView(scan, kAccuracyPiece, FeatureExtraction::kSeedNeighbourDistance)) {
            // Segments on that wall that cover part of the piece.
            const DataTypes::Line& wall = walls[piece.wall];
            float from = 0, to = 0;
            DataTypes::Vector3 unused;
            wall.ClosestPointToLine(scan.truth[piece.first], from, unused);
            wall.ClosestPointToLine(scan.truth[piece.last], to, unused);
            int matching = 0;
            std::string seen;
            for (const LineSegment& s : segments) {
                double distance = 0;
                if (ScanWorld::NearestWall(s, walls, distance) != piece.wall)
                    continue;
                float a = 0, b = 0;
                wall.ClosestPointToLine(s.m_StartPoint, a, unused);
                wall.ClosestPointToLine(s.m_EndPoint, b, unused);
                if (std::max(a, b) < std::min(from, to) || std::min(a, b) > std::max(from, to))
                    continue;
                const LineError e = CompareLine(s, wall);
                seen += " [N " + std::to_string(s.m_N) + " dθ " + std::to_string(e.theta) + " dρ " +
                    std::to_string(e.rho) + "]";
                if (e.theta <= kDegree && e.rho <= 0.01)
                    ++matching;
            }
            EXPECT_EQ(matching, 1) << "wall " << piece.wall << " piece of " << piece.length << " m, points "
                                   << piece.first << " … " << piece.last << ", segments" << seen;
        }
        // At the scanner's default noise too, no segment strays from the walls.
        std::vector<LineSegment> noisy;
        extractor.SequentialSegmentation(world.ScanAt(pose, 2000 + k).points, noisy);
        EXPECT_FALSE(noisy.empty());
        segments.insert(segments.end(), noisy.begin(), noisy.end());
        for (std::size_t i = 0; i < segments.size(); ++i) {
            double distance = 0;
            ScanWorld::NearestWall(segments[i], walls, distance);
            EXPECT_LE(distance, 0.03) << "segment " << i << " " << segments[i].m_StartPoint.ToString() << " "
                                      << segments[i].m_EndPoint.ToString();
        }
        // Consecutive segments share no point: their point counts add up
        // to at most the scan, and each starts after the previous ended.
        std::size_t total = 0;
        for (const LineSegment& s : noisy)
            total += s.m_N;
        EXPECT_LE(total, scan.points.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Worlds, FeatureAccuracy, testing::Values("loop", "lshape"));

} // namespace
