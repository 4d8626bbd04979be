// Target-marker detection: the search window, the fit and its failures, the
// descent's step rule, and measuring the marker of the scan world.

#include "navigation/TargetDetection.h"

#include "core/Log.h"
#include "support/AllocationCounter.h"
#include "support/LogCapture.h"
#include "support/navigation/ScanWorld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Logging::LogLevel;
using Zorvan::Navigation::Line;
using Zorvan::Navigation::TargetDetection;
using ZorvanTest::DrainRelay;
using ZorvanTest::TextsOf;
using namespace ZorvanTest::Navigation;

constexpr float kDegree = std::numbers::pi_v<float> / 180;
const char* const kNotEnough = "Not enough points for marker matching";
const char* const kNotAll =
    "Not all Segments of the Target Marker could be matched with the latest range scan! Position estimate not valid!";

// n points per listed segment, evenly inside each.
std::vector<Vector3> PointsPerSegment(const Pose& pose, const std::vector<int>& counts)
{
    TargetDetection detector;
    std::array<Line, 4> lines{Line(0, 0, 0, 0), Line(0, 0, 0, 0), Line(0, 0, 0, 0), Line(0, 0, 0, 0)};
    detector.TransformTarget(pose, lines);
    std::vector<Vector3> points;
    for (std::size_t s = 0; s < 4; ++s)
        for (int i = 0; i < counts[s]; ++i)
            points.push_back(lines[s].start +
                             lines[s].direction * ((static_cast<float>(i) + 0.5f) / static_cast<float>(counts[s])));
    return points;
}

// Points about every `spacing` metres along the listed segments of the
// marker placed at pose.
std::vector<Vector3> MarkerPoints(const Pose& pose, float spacing, const std::vector<int>& segments = {0, 1, 2, 3})
{
    const float lengths[4] = {0.2f, 0.14142136f, 0.14142136f, 0.2f};
    std::vector<int> counts(4, 0);
    for (const int s : segments)
        counts[static_cast<std::size_t>(s)] = std::max(1, static_cast<int>(std::lround(lengths[s] / spacing)));
    return PointsPerSegment(pose, counts);
}

// The fit in its plainest form: every distance from
// Line::ClosestPointToSegment and Vector3::Length, and three evaluations per
// coordinate and one per round, as the descent is described. The detector
// computes it faster and must give the same bits.
double PlainMarkerEvaluate(const TargetDetection& shape, const std::vector<Vector3>& points, const Pose& pose,
                           std::array<bool, 4>& matched)
{
    matched = {false, false, false, false};
    std::array<Line, 4> lines{Line(0, 0, 0, 0), Line(0, 0, 0, 0), Line(0, 0, 0, 0), Line(0, 0, 0, 0)};
    shape.TransformTarget(pose, lines);
    double sum = 0.0;
    for (const Vector3& p : points) {
        float nearest = 0.0f;
        std::size_t segment = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            float t = 0.0f;
            Vector3 closest;
            lines[i].ClosestPointToSegment(p, t, closest);
            const float distance = (p - closest).Length();
            if (i == 0 || distance < nearest) {
                nearest = distance;
                segment = i;
            }
        }
        matched[segment] = true;
        sum += static_cast<double>(nearest) * nearest;
    }
    return std::sqrt(sum) / static_cast<double>(points.size());
}

struct PlainMarkerResult {
    double error;
    Pose measured;
};

PlainMarkerResult PlainMarkerFit(const std::vector<Vector3>& points, const Pose& expected)
{
    const TargetDetection shape;
    float value[3] = {0.0f, expected.position.x, 0.0f}; // heading, x, y
    double step[3] = {0.03490658503988659, 0.1, 0.1};
    int last[3] = {0, 0, 0};
    std::array<bool, 4> matched{};
    const auto at = [&](int c, float v) {
        float w[3] = {value[0], value[1], value[2]};
        w[c] = v;
        return PlainMarkerEvaluate(shape, points, Pose(w[1], w[2], w[0]), matched);
    };
    double error = 0.0;
    for (int round = 0; round < TargetDetection::kRounds; ++round) {
        for (int c = 0; c < 3; ++c) {
            const double e = at(c, value[c]);
            const float down = static_cast<float>(static_cast<double>(value[c]) - step[c]);
            const float up = static_cast<float>(static_cast<double>(value[c]) + step[c]);
            if (e > at(c, down)) {
                value[c] = down;
                step[c] /= last[c] == 1 ? 2 : 1;
                last[c] = -1;
            } else if (e > at(c, up)) {
                value[c] = up;
                step[c] /= last[c] == -1 ? 2 : 1;
                last[c] = 1;
            } else {
                step[c] /= 2;
            }
        }
        error = PlainMarkerEvaluate(shape, points, Pose(value[1], value[2], value[0]), matched);
    }
    const bool all = matched[0] && matched[1] && matched[2] && matched[3];
    return {all ? error : -error, Pose(value[1], value[2], value[0])};
}

TEST(TargetDetection, WindowAndSelection)
{
    TargetDetection detector;
    std::array<float, 4> corners{};
    detector.GetAiOCorners(corners);
    EXPECT_EQ(corners, (std::array<float, 4>{0.0f, 1.0f, -0.8f, 0.8f}));
    Pose expected(1.0f, 0.5f, 0.0f);
    detector.SetAiO(expected);
    detector.GetAiOCorners(corners);
    EXPECT_EQ(corners[0], 0.75f);
    EXPECT_EQ(corners[1], 1.25f);
    EXPECT_NEAR(corners[2], 0.1f, 1e-6f);
    EXPECT_NEAR(corners[3], 0.9f, 1e-6f);

    // Points exactly on a border (as the window holds it) are outside.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<Vector3> scan = {{1.0f, 0.5f, 0},       {0.75f, 0.5f, 0},  {1.25f, 0.5f, 0}, {1.0f, corners[2], 0},
                                 {1.0f, corners[3], 0}, {0.76f, 0.11f, 0}, {nan, 0.5f, 0},   {1.0f, nan, 0},
                                 {inf, 0.5f, 0},        {1.0f, -inf, 0},   {1.1f, 0.8f, 7}};
    EXPECT_EQ(detector.SelectFrontalPoints(scan), 3);
    std::vector<Vector3> frontal;
    EXPECT_EQ(detector.GetFrontalPoints(frontal), 3);
    EXPECT_EQ(frontal, (std::vector<Vector3>{{1.0f, 0.5f, 0}, {0.76f, 0.11f, 0}, {1.1f, 0.8f, 7}}));
}

TEST(TargetDetection, FitEdgeCases)
{
    const Pose at(1.0f, 0.0f, 0.0f);
    std::vector<Vector3> dense = MarkerPoints(at, 0.02f);
    struct Case {
        const char* name;
        std::vector<Vector3> scan;
        bool refused; // −1, measured untouched, ERROR
        bool warned; // negated error, WARN
    };
    // Exactly 8 points in the window (two per segment) and 7.
    const std::vector<Vector3> eight = PointsPerSegment(at, {2, 2, 2, 2});
    const std::vector<Vector3> seven = PointsPerSegment(at, {2, 2, 2, 1});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {"8 points", eight, false, false},
        {"7 points", seven, true, false},
        {"empty", {}, true, false},
        {"NaN and infinite", std::vector<Vector3>(50, Vector3{nan, std::numeric_limits<float>::infinity(), 0}), true,
         false},
        {"segment 3 unseen", MarkerPoints(at, 0.02f, {0, 1, 2}), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TargetDetection detector;
        Pose expected = at;
        detector.SetAiO(expected);
        Pose measured(9, 9, 9);
        std::vector<Vector3> scan = c.scan;
        DrainRelay();
        const double error = detector.ComputeErrorPose(scan, Pose(1.0f, 0, 0), measured);
        const auto entries = DrainRelay();
        if (c.refused) {
            EXPECT_EQ(error, -1.0);
            EXPECT_EQ(measured, Pose(9, 9, 9));
            EXPECT_EQ(TextsOf(entries, LogLevel::ERROR), std::vector<std::string>{kNotEnough});
            continue;
        }
        EXPECT_TRUE(TextsOf(entries, LogLevel::ERROR).empty());
        EXPECT_NE(measured, Pose(9, 9, 9));
        if (c.warned) {
            EXPECT_LT(error, 0.0);
            EXPECT_EQ(TextsOf(entries, LogLevel::WARN), std::vector<std::string>{kNotAll});
        } else {
            EXPECT_GE(error, 0.0);
            EXPECT_TRUE(TextsOf(entries, LogLevel::WARN).empty());
        }
    }
    // A perfect fit at the start of the descent returns (up to the float
    // rounding of the projections) 0 and never moves: the marker at the
    // origin, points on its segments.
    TargetDetection detector;
    Pose origin(0, 0, 0);
    detector.SetAiO(origin);
    std::vector<Vector3> exact = {{0, 0.2f, 0},       {0, 0.15f, 0}, {0, 0.25f, 0},  {0.05f, 0.05f, 0},
                                  {0.05f, -0.05f, 0}, {0, -0.2f, 0}, {0, -0.15f, 0}, {0, -0.25f, 0}};
    Pose measured(5, 5, 5);
    DrainRelay();
    const double perfect = detector.ComputeErrorPose(exact, origin, measured);
    EXPECT_GE(perfect, 0.0);
    EXPECT_LT(perfect, 1e-8);
    EXPECT_TRUE(TextsOf(DrainRelay(), LogLevel::WARN).empty());
    EXPECT_EQ(measured, origin);
}

TEST(TargetDetection, DescentStepRule)
{
    struct Case {
        const char* name;
        Pose marker;
        Pose expect;
        float tolerance;
    };
    const Case cases[] = {
        // Steps are kept while the direction holds, so the descent reaches
        // poses several steps away and refines them.
        {"0.3 m and 5°", Pose(1.0f, 0.3f, 5 * kDegree), Pose(1.0f, 0.3f, 5 * kDegree), 2e-3f},
        {"x 0.15 m off", Pose(1.15f, -0.2f, -3 * kDegree), Pose(1.15f, -0.2f, -3 * kDegree), 2e-3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TargetDetection detector;
        detector.m_MinX = -10;
        detector.m_MaxX = 10;
        detector.m_MinY = -10;
        detector.m_MaxY = 10;
        std::vector<Vector3> scan = MarkerPoints(c.marker, 0.01f);
        Pose measured;
        detector.ComputeErrorPose(scan, Pose(1.0f, 0, 0), measured);
        EXPECT_NEAR(measured.position.x, c.expect.position.x, c.tolerance);
        EXPECT_NEAR(measured.position.y, c.expect.position.y, c.tolerance);
        EXPECT_NEAR(measured.heading, c.expect.heading, c.tolerance);
    }
}

TEST(TargetDetection, CoordinatesMoveAtMostTwentyStartSteps)
{
    // The marker 2.5 m away in y: y moves 0.1 per round, never more, and
    // never halves while the direction holds: 20 rounds end at 2.0.
    TargetDetection detector;
    detector.m_MinX = -10;
    detector.m_MaxX = 10;
    detector.m_MinY = -10;
    detector.m_MaxY = 10;
    std::vector<Vector3> scan = MarkerPoints(Pose(1.0f, 2.5f, 0), 0.01f);
    Pose measured;
    detector.ComputeErrorPose(scan, Pose(1.0f, 0, 0), measured);
    EXPECT_NEAR(measured.position.y, 2.0f, 1e-4f);
}

TEST(TargetDetection, MeasuresTheMarkerOfTheWorld)
{
    const ScanWorld world = ScanWorld::Load("marker");
    const Pose marker(11.9f, 4.0f, 0.0f);
    const std::size_t firstMarkerWall = 8; // the four walls of the V
    for (const Pose relative : {Pose(1.0f, 0, 0), Pose(1.0f, 0.2f, 5 * kDegree), Pose(0.8f, -0.15f, -8 * kDegree)}) {
        SCOPED_TRACE(testing::Message() << relative.position.ToString() << " " << relative.heading);
        // The platform that sees the marker at relative.
        const float heading = marker.heading - relative.heading;
        Vector3 v = relative.position;
        v.RotateZRad(heading);
        const Pose platform(marker.position.x - v.x, marker.position.y - v.y, heading);
        const Scan scan = world.ScanAt(platform, 81);
        std::vector<Vector3> points = scan.points;
        TargetDetection detector;
        Pose expected = relative;
        detector.SetAiO(expected);
        Pose measured;
        DrainRelay();
        const double error = detector.ComputeErrorPose(points, expected, measured);
        std::printf("marker at (%.2f, %.2f, %.1f deg): error %.5f, measured (%.4f, %.4f, %.2f deg)\n",
                    relative.position.x, relative.position.y, relative.heading / kDegree, error, measured.position.x,
                    measured.position.y, measured.heading / kDegree);
        // Measured up to 2.0 cm and 1.75° off (goal 1 cm / 1°): the wall the
        // marker stands on shows beside its outer legs, 0.1 m behind them and
        // inside the window, and every point in the window counts in the
        // fit, so about 20 wall points pull it towards the wall.
        EXPECT_GT(error, 0.0);
        EXPECT_NEAR(measured.position.x, relative.position.x, 0.03f);
        EXPECT_NEAR(measured.position.y, relative.position.y, 0.03f);
        EXPECT_NEAR(measured.heading, relative.heading, 2.5f * kDegree);

        // The marker's own points alone (the wall hidden) meet 1 cm and 1°:
        // the bias is the background's, not the fit's.
        std::vector<Vector3> markerOnly;
        for (std::size_t i = 0; i < scan.points.size(); ++i)
            if (static_cast<std::size_t>(scan.wall[i]) >= firstMarkerWall)
                markerOnly.push_back(scan.points[i]);
        TargetDetection alone;
        alone.SetAiO(expected);
        Pose fitted;
        EXPECT_GT(alone.ComputeErrorPose(markerOnly, expected, fitted), 0.0);
        std::printf("  marker points only: measured (%.4f, %.4f, %.2f deg)\n", fitted.position.x, fitted.position.y,
                    fitted.heading / kDegree);
        EXPECT_NEAR(fitted.position.x, relative.position.x, 0.01f);
        EXPECT_NEAR(fitted.position.y, relative.position.y, 0.01f);
        EXPECT_NEAR(fitted.heading, relative.heading, 1.0f * kDegree);

        // Covered: the marker's points removed.
        std::vector<Vector3> covered;
        for (std::size_t i = 0; i < scan.points.size(); ++i)
            if (static_cast<std::size_t>(scan.wall[i]) < firstMarkerWall)
                covered.push_back(scan.points[i]);
        // The wall beside the marker leaves more than 8 points in the
        // window, so the result is an invalid (negative) fit, not −1.
        TargetDetection blind;
        blind.SetAiO(expected);
        Pose estimate;
        EXPECT_LT(blind.ComputeErrorPose(covered, expected, estimate), 0.0);
    }
}

TEST(TargetDetection, LargeScansAndNoAllocationOnceSized)
{
    // 100,000 points in the window: no crash, the fit ends.
    std::vector<Vector3> many;
    for (int i = 0; i < 100'000; ++i)
        many.push_back({0.5f + 0.4f * static_cast<float>(i % 1000) / 1000.0f,
                        -0.7f + 1.4f * static_cast<float>(i / 1000) / 100.0f, 0});
    TargetDetection detector;
    Pose measured;
    const double error = detector.ComputeErrorPose(many, Pose(0.5f, 0, 0), measured);
    EXPECT_TRUE(std::isfinite(error));

    std::vector<Vector3> marker = MarkerPoints(Pose(0.9f, 0.1f, 0.05f), 0.01f);
    detector.ComputeErrorPose(marker, Pose(0.5f, 0, 0), measured);
    ZorvanTest::AllocationCounter counter;
    for (int i = 0; i < 5; ++i)
        detector.ComputeErrorPose(marker, Pose(0.5f, 0, 0), measured);
    EXPECT_EQ(counter.Count(), 0u);
}

} // namespace

namespace {

TEST(TargetDetection, FitIsBitIdenticalToThePlainForm)
{
    const ScanWorld world = ScanWorld::Load("marker");
    const Pose marker(11.9f, 4.0f, 0.0f);
    struct Case {
        std::string name;
        std::vector<Vector3> scan;
        Pose expected;
    };
    std::vector<Case> cases;
    for (const Pose relative : {Pose(1.0f, 0, 0), Pose(1.0f, 0.2f, 5 * kDegree), Pose(0.8f, -0.15f, -8 * kDegree),
                                Pose(1.1f, 0.3f, 20 * kDegree)}) {
        const float heading = marker.heading - relative.heading;
        Vector3 v = relative.position;
        v.RotateZRad(heading);
        for (const std::uint32_t seed : {81u, 7u}) {
            const Scan scan = world.ScanAt(Pose(marker.position.x - v.x, marker.position.y - v.y, heading), seed);
            cases.push_back(
                {"world " + relative.position.ToString() + " seed " + std::to_string(seed), scan.points, relative});
        }
    }
    // Points shared by two segments (ties go to the lower index), points
    // off the scan plane, a fit from far away and a block boundary.
    cases.push_back({"corners",
                     {{0, 0.3f, 0},
                      {0, 0.1f, 0},
                      {0.1f, 0, 0},
                      {0, -0.1f, 0},
                      {0, -0.3f, 0},
                      {0.05f, 0.05f, 0},
                      {0.05f, -0.05f, 0},
                      {0, 0.2f, 0},
                      {0, -0.2f, 0}},
                     Pose(0, 0, 0)});
    std::vector<Vector3> lifted = MarkerPoints(Pose(0.9f, 0.05f, 0.1f), 0.01f);
    for (std::size_t i = 0; i < lifted.size(); ++i)
        lifted[i].z = 0.02f * static_cast<float>(i % 5) - 0.04f;
    cases.push_back({"off the plane", lifted, Pose(1.0f, 0, 0)});
    std::mt19937 random(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const std::size_t n : {8u, 63u, 64u, 65u, 130u, 1000u}) {
        std::vector<Vector3> cloud;
        for (std::size_t i = 0; i < n; ++i)
            cloud.push_back({1.0f + 0.24f * u(random), 0.39f * u(random), 0.01f * u(random)});
        cases.push_back({"cloud of " + std::to_string(n), cloud, Pose(1.0f, 0, 0)});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TargetDetection detector;
        Pose expected = c.expected;
        detector.SetAiO(expected);
        std::vector<Vector3> scan = c.scan;
        ASSERT_GE(detector.SelectFrontalPoints(scan), 8);
        std::vector<Vector3> frontal;
        detector.GetFrontalPoints(frontal);
        const PlainMarkerResult plain = PlainMarkerFit(frontal, c.expected);
        Pose measured;
        const double error = detector.ComputeErrorPose(scan, c.expected, measured);
        EXPECT_EQ(error, plain.error);
        EXPECT_EQ(measured.position.x, plain.measured.position.x);
        EXPECT_EQ(measured.position.y, plain.measured.position.y);
        EXPECT_EQ(measured.heading, plain.measured.heading);
        // Single evaluations, flags included, round the result.
        for (const Pose offset : {Pose(0, 0, 0), Pose(0.03f, -0.02f, 0.05f), Pose(-0.2f, 0.3f, -0.4f)}) {
            const Pose pose(measured.position.x + offset.position.x, measured.position.y + offset.position.y,
                            measured.heading + offset.heading);
            std::array<bool, 4> flags{}, plainFlags{};
            EXPECT_EQ(detector.EvaluatePose(pose, flags), PlainMarkerEvaluate(detector, frontal, pose, plainFlags));
            EXPECT_EQ(flags, plainFlags);
        }
    }
}

} // namespace
