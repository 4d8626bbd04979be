// The map's spatial queries: closest distance, free rectangles, the
// visibility prediction and the removal of landmarks no longer seen.

#include "navigation/slam/FeatureExtraction.h"
#include "navigation/slam/Map.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using DataTypes::Vector3;
using Zorvan::Navigation::SLAM::FeatureExtraction;
using Zorvan::Navigation::SLAM::LineSegment;
using Zorvan::Navigation::SLAM::Map;

LineSegment Landmark(Vector3 a, Vector3 b) { return FeatureExtraction().LeastSquareLineFit({a, (a + b) * 0.5f, b}); }

Map MapOf(std::vector<LineSegment> landmarks)
{
    Map map;
    map.m_LineSegments = std::move(landmarks);
    map.m_MatchedFeatures.resize(map.m_LineSegments.size());
    return map;
}

TEST(MapQueries, ClosestDistanceIsToTheChordLine)
{
    EXPECT_EQ(Map().FindClosestDistance({5, 0, 0}), std::numeric_limits<float>::max());
    EXPECT_NEAR(MapOf({Landmark({0, 1, 0}, {1, 1, 0})}).FindClosestDistance({5, 0, 0}), 1.0f, 1e-6);
    const Map two = MapOf({Landmark({0, 1, 0}, {1, 1, 0}), Landmark({4, -3, 0}, {4, 3, 0})});
    EXPECT_NEAR(two.FindClosestDistance({5, 0, 0}), 1.0f, 1e-6);
    EXPECT_NEAR(two.FindClosestDistance({3.5f, 0.8f, 0}), 0.2f, 1e-6);
}

TEST(MapQueries, RectangleFree)
{
    const struct {
        const char* name;
        Vector3 a, b;
        bool free;
    } cases[] = {
        {"crosses two edges", {1, -1, 0}, {1, 3, 0}, false},
        {"both ends inside", {0.5f, 0.5f, 0}, {1.5f, 0.5f, 0}, false},
        {"one end inside", {1, 1, 0}, {5, 1, 0}, false},
        {"beside it", {3, 0, 0}, {3, 2, 0}, true},
        {"crossing an edge at the origin", {-1, -1, 0}, {1, 1, 0}, false},
        {"lying on an edge", {0.5f, 2, 0}, {1.5f, 2, 0}, true},
        {"on an edge through the corners", {0, 2, 0}, {2, 2, 0}, false}, // meets the side edges at their ends
    };
    for (const auto& c : cases) {
        Map map = MapOf({Landmark(c.a, c.b)});
        EXPECT_EQ(map.IsRectangleFree({0, 0, 0}, {2, 2, 0}), c.free) << c.name;
    }
    Map empty;
    EXPECT_TRUE(empty.IsRectangleFree({0, 0, 0}, {2, 2, 0}));
}

TEST(MapQueries, PredictionMarksTheNearestWallFromTheSensor)
{
    // The sensor at (5, 0) between a wall behind it at x = 1 (nearer to the
    // map origin) and one ahead at x = 9, both spanning every ray towards
    // them; with the ray fan the far side walls bound the view.
    Map map = MapOf({Landmark({1, -100, 0}, {1, 100, 0}), Landmark({9, -100, 0}, {9, 100, 0})});
    map.PredictBinaryMeasurement({5, 0, 0});
    EXPECT_TRUE(map.m_LineSegments[0].m_PredictedVisible);
    EXPECT_TRUE(map.m_LineSegments[1].m_PredictedVisible);
    // A wall hidden behind a nearer one on every ray is not predicted.
    Map hidden = MapOf({Landmark({8, -1, 0}, {8, 1, 0}), Landmark({6, -1, 0}, {6, 1, 0})});
    hidden.PredictBinaryMeasurement({5, 0, 0});
    EXPECT_FALSE(hidden.m_LineSegments[0].m_PredictedVisible);
    EXPECT_TRUE(hidden.m_LineSegments[1].m_PredictedVisible);
    // Seen from beyond the origin side: the wall nearer to the sensor, not
    // to the origin, hides the other.
    Map behind = MapOf({Landmark({-2, -1, 0}, {-2, 1, 0}), Landmark({-4, -1, 0}, {-4, 1, 0})});
    behind.PredictBinaryMeasurement({-5, 0, 0});
    EXPECT_TRUE(behind.m_LineSegments[1].m_PredictedVisible);
    EXPECT_FALSE(behind.m_LineSegments[0].m_PredictedVisible);
    Map empty;
    empty.PredictBinaryMeasurement({0, 0, 0});
}

TEST(MapQueries, UnobservedLandmarksGoAtTheThirdMiss)
{
    Map map = MapOf({Landmark({3, -1, 0}, {3, 1, 0}), Landmark({-3, -1, 0}, {-3, 1, 0})});
    map.m_LineSegments[0].m_ObservationCount = 4;
    map.m_LineSegments[1].m_Matched = true;
    map.DeleteUnobservedFeatures({0, 0, 0});
    map.DeleteUnobservedFeatures({0, 0, 0});
    ASSERT_EQ(map.m_LineSegments.size(), 2u);
    EXPECT_EQ(map.m_LineSegments[0].m_MissCount, 2);
    // A match in between resets the count.
    map.m_LineSegments[0].m_Matched = true;
    map.DeleteUnobservedFeatures({0, 0, 0});
    EXPECT_EQ(map.m_LineSegments[0].m_MissCount, 0);
    map.m_LineSegments[0].m_Matched = false;
    for (int i = 0; i < 2; ++i)
        map.DeleteUnobservedFeatures({0, 0, 0});
    ASSERT_EQ(map.m_LineSegments.size(), 2u);
    EXPECT_EQ(map.m_ReferenceLine, 0);
    map.DeleteUnobservedFeatures({0, 0, 0});
    ASSERT_EQ(map.m_LineSegments.size(), 1u);
    EXPECT_EQ(map.m_LineSegments[0].m_StartPoint.x, -3.0f);
    EXPECT_EQ(map.m_MatchedFeatures.size(), 1u);
    EXPECT_EQ(map.m_ReferenceLine, 0);
}

} // namespace
