// Line segments: the fit, overlap, merge, the orthogonality and crossing
// tests, rasterising and the rigid transforms, against hand-worked cases
// and against refits of transformed points.

#include "navigation/slam/LineSegment.h"
#include "navigation/slam/FeatureExtraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

using DataTypes::Vector3;
using Zorvan::Navigation::SLAM::FeatureExtraction;
using Zorvan::Navigation::SLAM::LineSegment;

constexpr double kPi = std::numbers::pi;

LineSegment FitTo(std::vector<Vector3> points) { return FeatureExtraction().LeastSquareLineFit(std::move(points)); }

// A segment fitted to points spaced 0.25 m from a to b.
LineSegment Along(Vector3 a, Vector3 b)
{
    // A length of 2 m gives 9 points. The spacing is exact only for multiples of 0.25 m; a length
    // of 2.55 m gives 11 points about 0.255 m apart. The minimum of two keeps the divisor n - 1
    // from being zero.
    std::vector<Vector3> points;
    const int n = std::max(2, static_cast<int>(std::lround((b - a).Length() / 0.25f)) + 1);
    for (int i = 0; i < n; ++i)
        points.push_back(a + (b - a) * (static_cast<float>(i) / static_cast<float>(n - 1)));
    return FitTo(points);
}

// Only the angle is replaced. Rho, the terminal points and the sums still describe the diagonal
// from (0, 0) to (1, 1), so the result suits only tests that depend on θ alone.
LineSegment WithTheta(float theta)
{
    LineSegment s = FitTo({{0, 0, 0}, {1, 1, 0}});
    s.m_Theta = theta;
    return s;
}

TEST(LineSegment, FitInNormalForm)
{
    struct Case {
        std::vector<Vector3> points;
        double theta, rho;
    };
    // The line is x cos θ + y sin θ = ρ, with a signed ρ: for y = 2 and θ = −π/2 the sine is -1,
    // which makes ρ -2. A single point has no direction and is treated as a vertical line through
    // its x.
    const Case cases[] = {
        {{{1, 0, 0}, {1, 1, 0}}, 0.0, 1.0},
        {{{0, 2, 0}, {1, 2, 0}}, -kPi / 2, -2.0},
        {{{3, 4, 0}}, 0.0, 3.0}, // a single point
        {{{0, 0, 0}, {1, 2, 0}, {2, 4, 0}}, std::atan(-0.5), 0.0}, // steep: θ in (−π/4, π/4)
        {{{0, 1, 0}, {2, 2, 0}, {4, 3, 0}}, std::atan(0.5) - kPi / 2, std::sin(std::atan(0.5) - kPi / 2)},
    };
    for (const Case& c : cases) {
        const LineSegment s = FitTo(c.points);
        EXPECT_NEAR(s.GetTheta(), c.theta, 1e-6) << c.points.size();
        EXPECT_NEAR(s.GetRho(), c.rho, 1e-5) << c.points.size();
        // Flat lines, with slopes from -1 to 1, have θ = atan(slope) − π/2, which lies in [−3π/4,
        // −π/4]. Steep lines are fitted as x over y and fill the rest up to π/4, so the whole
        // range spans just π and each direction has one angle.
        EXPECT_GE(s.GetTheta(), -3 * kPi / 4 - 1e-6);
        EXPECT_LE(s.GetTheta(), kPi / 4 + 1e-6);
    }
}

TEST(LineSegment, OverlapAndMerge)
{
    LineSegment a = Along({0, 0, 0}, {2, 0, 0});
    LineSegment b = Along({1, 0, 0}, {4, 0, 0});
    EXPECT_NEAR(a.ComputeOverlap(b), 1.0f, 1e-6);
    LineSegment c = Along({0, 0, 0}, {1, 0, 0});
    LineSegment d = Along({1.5f, 0, 0}, {3, 0, 0});
    // A negative overlap is the size of the gap, here from 1 to 1.5.
    EXPECT_NEAR(c.ComputeOverlap(d), -0.5f, 1e-6);

    // Merge changes a in place, so its count has to be saved first. The expected total is 9 + 13 =
    // 22: points in the shared stretch from 1 to 2 count twice.
    const std::uint32_t na = a.m_N, nb = b.m_N;
    a.m_ObservationCount = 2;
    b.m_ObservationCount = 5;
    const LineSegment bBefore = b;
    ASSERT_TRUE(a.Merge(b, 0.1f));
    EXPECT_NEAR(a.m_StartPoint.x, 0.0f, 1e-6);
    EXPECT_NEAR(a.m_StartPoint.y, 0.0f, 1e-6);
    EXPECT_NEAR(a.m_EndPoint.x, 4.0f, 1e-6);
    EXPECT_NEAR(a.m_EndPoint.y, 0.0f, 1e-6);
    EXPECT_EQ(a.m_N, na + nb);
    EXPECT_NEAR(a.GetTheta(), -kPi / 2, 1e-6);
    EXPECT_NEAR(a.GetRho(), 0.0, 1e-6);
    EXPECT_NEAR(a.m_Length, 4.0f, 1e-6);
    // The observation counts 2 and 5 are not added up; the merged segment carries 5.
    EXPECT_EQ(a.m_ObservationCount, 5);
    EXPECT_EQ(b.m_Sx, bBefore.m_Sx);
    EXPECT_EQ(b.m_EndPoint, bBefore.m_EndPoint);
}

TEST(LineSegment, MergeGateEqualToMaxDistanceRefuses)
{
    // The inner points lie 0.5 m from the other chord on average: exactly the gate.
    LineSegment a = Along({0, 0, 0}, {4, 0, 0});
    LineSegment b = Along({1, 0.5f, 0}, {2, 0.5f, 0});
    // A refusal must leave no trace in either segment. Comparing the sums as well as the end
    // points would reveal a merge that had begun adding before it checked the gate.
    const LineSegment aBefore = a, bBefore = b;
    EXPECT_FALSE(a.Merge(b, 0.5f));
    EXPECT_EQ(a.m_Sxx, aBefore.m_Sxx);
    EXPECT_EQ(a.m_N, aBefore.m_N);
    EXPECT_EQ(a.m_StartPoint, aBefore.m_StartPoint);
    EXPECT_EQ(a.m_EndPoint, aBefore.m_EndPoint);
    EXPECT_EQ(b.m_N, bBefore.m_N);
    EXPECT_EQ(b.m_EndPoint, bBefore.m_EndPoint);
    // Widening the gate by 0.0001 lets the same pair merge, so the distance was the only reason
    // for the refusal above.
    EXPECT_TRUE(a.Merge(b, 0.5001f));
}

TEST(LineSegment, IsOrthogonalAcceptsPlusNinetyOnly)
{
    // The difference is a's θ minus b's, and its sign matters: 1.52 and 1.62 lie about 0.05 on
    // either side of π/2 and are accepted, while -1.57 is not. A difference of 0.05 is accepted as
    // well, but 0.2 is not.
    const struct {
        float difference;
        bool expected;
    } cases[] = {{0.05f, true}, {1.52f, true}, {1.62f, true}, {-1.57f, false}, {0.2f, false}};
    for (const auto& c : cases) {
        const LineSegment a = WithTheta(-1.0f + c.difference);
        const LineSegment b = WithTheta(-1.0f);
        EXPECT_EQ(a.IsOrthogonal(b), c.expected) << c.difference;
    }
}

TEST(LineSegment, IntersectionIsTheCrossingsDistanceFromTheOrigin)
{
    // The result is measured from the origin and not from the first argument: the crossing (3, 4)
    // gives 5 for each start point, although those lie 4, 0.5 and 24 m away from it.
    const LineSegment horizontal = Along({0, 4, 0}, {6, 4, 0});
    // Crossing at (3, 4), whatever a is.
    for (const Vector3 a : {Vector3{3, 0, 0}, Vector3{3, 3.5f, 0}, Vector3{3, -20, 0}})
        EXPECT_NEAR(horizontal.Intersection(a, {3, 10, 0}), 5.0f, 1e-5) << a.ToString();
    EXPECT_EQ(horizontal.Intersection({0, 5, 0}, {6, 5, 0}), -1.0f); // parallel
    EXPECT_EQ(horizontal.Intersection({7, 0, 0}, {7, 10, 0}), -1.0f); // beyond the end
    EXPECT_EQ(horizontal.Intersection({3, 0, 0}, {3, 3.9f, 0}), -1.0f); // short of the line
    // A crossing at the origin returns 0, which is a valid hit. Callers must test for a negative
    // result to recognise a miss.
    const LineSegment throughOrigin = Along({-1, -1, 0}, {1, 1, 0});
    EXPECT_EQ(throughOrigin.Intersection({-1, 1, 0}, {1, -1, 0}), 0.0f);
}

TEST(LineSegment, DistanceToLineAndSegmentsIntersect)
{
    const LineSegment a = Along({0, 0, 0}, {2, 0, 0});
    const LineSegment crossing = Along({1, -1, 0}, {1, 1, 0});
    const LineSegment apart = Along({0.5f, 1, 0}, {3, 1.5f, 0});
    EXPECT_TRUE(a.SegmentsIntersect(crossing));
    EXPECT_EQ(a.DistanceToLine(crossing), 0.0f);
    // The chord of this segment lies on y = 0.2x + 0.9, so the origin is 0.9 / sqrt(1 + 0.2²),
    // about 0.88, away from it. The other three end point distances are 1, 1.27 and 1.5.
    EXPECT_FALSE(a.SegmentsIntersect(apart));
    // The nearest of the four: a's start (0, 0) from apart's chord.
    EXPECT_NEAR(a.DistanceToLine(apart), 0.9 / std::sqrt(1.04), 1e-6);
    // Coinciding terminal points: NaN chord distances are skipped.
    LineSegment point = a;
    point.SetEndPoint(point.m_StartPoint);
    // Both segments need zero length here. Each of the four distances measures an end point
    // against the other segment's chord, so one proper chord would still supply usable values.
    // With all four skipped, the result is the largest float.
    LineSegment other = point;
    EXPECT_EQ(point.DistanceToLine(other), std::numeric_limits<float>::max());
}

TEST(LineSegment, PointsAlongLine)
{
    struct Case {
        Vector3 end;
        float step, width;
        std::vector<Vector3> expected;
    };
    // A length of 1 and a step of 0.3 allow three whole steps, giving 0, 0.3 and 0.6, and the end
    // point always closes the list; 0.9 is not produced. With a width of 0.6, each of these points
    // is followed, after the whole centre line, by two copies shifted 0.24 m in −x and in −y. A
    // step that cannot be used leaves just the end point, without shifted copies even when a width
    // is given.
    const Case cases[] = {
        {{1, 0, 0}, 0.3f, 0.0f, {{0, 0, 0}, {0.3f, 0, 0}, {0.6f, 0, 0}, {1, 0, 0}}},
        {{1, 0, 0},
         0.3f,
         0.6f,
         {{0, 0, 0},
          {0.3f, 0, 0},
          {0.6f, 0, 0},
          {1, 0, 0},
          {-0.24f, 0, 0},
          {0, -0.24f, 0},
          {0.06f, 0, 0},
          {0.3f, -0.24f, 0},
          {0.36f, 0, 0},
          {0.6f, -0.24f, 0},
          {0.76f, 0, 0},
          {1, -0.24f, 0}}},
        {{0.2f, 0, 0}, 0.3f, 0.0f, {{0.2f, 0, 0}}},
        {{0.00005f, 0, 0}, 0.3f, 0.0f, {{0.00005f, 0, 0}}}, // not longer than 1e-4
        {{1, 0, 0}, 0.0f, 0.0f, {{1, 0, 0}}},
        {{1, 0, 0}, -0.3f, 0.6f, {{1, 0, 0}}},
        {{1, 0, 0}, std::numeric_limits<float>::quiet_NaN(), 0.0f, {{1, 0, 0}}},
        {{1, 0, 0}, std::numeric_limits<float>::infinity(), 0.0f, {{1, 0, 0}}},
        {{1, 0, 0}, 1e-30f, 0.0f, {{1, 0, 0}}}, // an unbounded count
    };
    for (const Case& c : cases) {
        LineSegment s = FitTo({{0, 0, 0}, c.end});
        // The old entry must disappear: the call replaces the contents of the vector and does not
        // append.
        std::vector<Vector3> points{{9, 9, 9}};
        s.GetPointsAlongLine(points, c.step, c.width);
        // This has to stop the test on a mismatch, because the loop below indexes both vectors
        // with the same i.
        ASSERT_EQ(points.size(), c.expected.size()) << c.end.ToString() << " step " << c.step;
        for (std::size_t i = 0; i < points.size(); ++i) {
            EXPECT_NEAR(points[i].x, c.expected[i].x, 1e-6) << i;
            EXPECT_NEAR(points[i].y, c.expected[i].y, 1e-6) << i;
        }
    }
}

TEST(LineSegment, RotateResetsBookkeeping)
{
    LineSegment s = FitTo({{1, 0, 0}, {2, 0, 0}});
    // Nonzero values in all four fields make the reset visible in the rotated copy.
    s.m_ObservationCount = 7;
    s.m_Matched = true;
    s.m_MissCount = 3;
    s.m_ResidualSum = 1.0;
    const LineSegment r = s.Rotate(static_cast<float>(kPi / 2));
    EXPECT_NEAR(r.m_StartPoint.x, 0.0f, 1e-6);
    EXPECT_NEAR(r.m_StartPoint.y, 1.0f, 1e-6);
    EXPECT_NEAR(r.m_EndPoint.x, 0.0f, 1e-6);
    EXPECT_NEAR(r.m_EndPoint.y, 2.0f, 1e-6);
    EXPECT_NEAR(r.GetTheta(), 0.0, 1e-6);
    EXPECT_NEAR(r.GetRho(), 0.0, 1e-6);
    EXPECT_EQ(r.m_ObservationCount, 0);
    EXPECT_FALSE(r.m_Matched);
    EXPECT_EQ(r.m_MissCount, 0);
    EXPECT_EQ(r.m_ResidualSum, 0.0);
    // The point count belongs to the fit and survives the rotation, unlike the matching history.
    EXPECT_EQ(r.m_N, s.m_N);
    EXPECT_EQ(s.m_ObservationCount, 7); // the source is unchanged
}

TEST(LineSegment, RotateAndShiftEqualsTheFitOfTransformedPoints)
{
    std::mt19937 random(68);
    std::uniform_real_distribution<float> coordinate(-4.0f, 4.0f);
    std::uniform_real_distribution<float> angle(static_cast<float>(-kPi), static_cast<float>(kPi));
    for (int k = 0; k < 20; ++k) {
        // The order in which these three arguments are evaluated is not fixed by the language, and
        // the distributions vary between standard libraries. The poses can therefore differ by
        // platform, which is why the trace below prints them.
        const DataTypes::Pose pose(coordinate(random), coordinate(random), angle(random));
        const Vector3 a{coordinate(random), coordinate(random), 0};
        const Vector3 b{coordinate(random), coordinate(random), 0};
        std::vector<Vector3> points, moved;
        for (int i = 0; i < 20; ++i) {
            Vector3 p = a + (b - a) * (i / 19.0f);
            // Offsets of -0.01, 0 and 0.01 m take turns, so the fit has real residuals and the
            // transformed sums are tested on more than a perfect line.
            p.y += (i % 3 - 1) * 0.01f; // not exactly collinear
            points.push_back(p);
            const double c = std::cos(static_cast<double>(pose.heading)),
                         s = std::sin(static_cast<double>(pose.heading));
            // Rotation about the origin comes first and the shift second; RotateAndShift must use
            // the same order to agree with the refit.
            moved.push_back({static_cast<float>(c * p.x - s * p.y + pose.position.x),
                             static_cast<float>(s * p.x + c * p.y + pose.position.y), 0});
        }
        const LineSegment transformed = FitTo(points).RotateAndShift(pose);
        const LineSegment refit = FitTo(moved);
        SCOPED_TRACE(testing::Message() << "pose " << pose.position.ToString() << " " << pose.heading << " segment "
                                        << a.ToString() << " " << b.ToString());
        EXPECT_NEAR(transformed.GetTheta(), refit.GetTheta(), 1e-4);
        EXPECT_NEAR(transformed.GetRho(), refit.GetRho(), 1e-4);
        // Indexes 0 and 1 are x and y. Start and end are compared separately, so a turn of nearly
        // π must not swap them.
        for (int i = 0; i < 2; ++i) {
            EXPECT_NEAR(transformed.m_StartPoint[i], refit.m_StartPoint[i], 1e-4);
            EXPECT_NEAR(transformed.m_EndPoint[i], refit.m_EndPoint[i], 1e-4);
        }
        EXPECT_EQ(transformed.m_N, refit.m_N);
    }
}

TEST(LineSegment, AlignRotatesAboutTheOriginWithoutProjecting)
{
    const LineSegment reference = Along({0, 1, 0}, {4, 1, 0}); // θ −π/2
    const LineSegment tilted = FitTo({{2, 0, 0}, {3, 0.1f, 0}, {4, 0.2f, 0}});
    const LineSegment aligned = tilted.Align(reference);
    EXPECT_NEAR(aligned.GetTheta(), reference.GetTheta(), 1e-5);
    // The angle is about -0.0997, because the tilted line has a slope of 0.1 and the remainder
    // keeps the sign of the difference. Using the same float value as Align allows the exact
    // comparisons below.
    const float phi = static_cast<float>(std::fmod(reference.GetTheta() - tilted.GetTheta(), kPi / 2));
    const LineSegment rotated = tilted.Rotate(phi);
    // Only the direction is matched, not the position: the start (2, 0) turns to about (1.99,
    // -0.20), well away from the reference at y = 1.
    EXPECT_EQ(aligned.m_StartPoint, rotated.m_StartPoint);
    EXPECT_EQ(aligned.m_EndPoint, rotated.m_EndPoint);
}

TEST(LineSegment, GetYAndDegenerateSlopes)
{
    const LineSegment sloped = FitTo({{0, 1, 0}, {2, 2, 0}, {4, 3, 0}});
    // The line is y = 1 + 0.5x, so x = 6 gives 4. The value is extrapolated past the last fitted
    // point at x = 4.
    EXPECT_NEAR(sloped.GetY(6.0), 4.0, 1e-5);
    const LineSegment vertical = FitTo({{2, 0, 0}, {2, 1, 0}, {2, 5, 0}});
    EXPECT_NEAR(vertical.GetY(10.0), 2.0, 1e-6); // the mean x
}

TEST(LineSegment, MatchableDistanceAndSequentialUpdate)
{
    const LineSegment a = Along({0, 0, 0}, {2, 0, 0});
    const LineSegment b = Along({0, 0.1f, 0}, {2, 0.1f, 0});
    EXPECT_TRUE(a.MatchableDistance(b, 0.11f));
    // The comparison is strict, so a distance equal to the limit does not match.
    EXPECT_FALSE(a.MatchableDistance(b, 0.1f));
    LineSegment point = a;
    point.SetEndPoint(point.m_StartPoint);
    EXPECT_FALSE(point.MatchableDistance(b, 100.0f)); // NaN chord distances

    LineSegment grown = FitTo({{0, 0, 0}, {1, 0, 0}});
    // Sets the end point to exact coordinates, so the comparison after the update does not depend
    // on rounding in the fit.
    grown.SetEndPoint({1, 0, 0});
    grown.SequentialUpdate({2, 0.5f, 0});
    EXPECT_EQ(grown.m_N, 3u);
    EXPECT_EQ(grown.m_EndPoint, (Vector3{1, 0, 0})); // terminal points stay
    // The residual is taken against the line as it was before the new point joined: (2, 0.5) lies
    // 0.5 above y = 0, and 0.5² = 0.25. Against the updated line it would be only about 0.08 in
    // height.
    EXPECT_NEAR(grown.m_ResidualSum, 0.25, 1e-6);
    // The x sum grows from 0 + 1 to 3, so the fit takes in the new point even though the terminal
    // points do not move.
    EXPECT_EQ(grown.m_Sx, 3.0);
}

} // namespace
