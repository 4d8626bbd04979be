// The line map: matching features, integrating a step, merging, pruning,
// aligning, and matching world scans against the scan world's maps.

#include "navigation/slam/Map.h"
#include "navigation/slam/FeatureExtraction.h"

#include "support/navigation/ScanWorld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Navigation::SLAM::FeatureExtraction;
using Zorvan::Navigation::SLAM::LineSegment;
using Zorvan::Navigation::SLAM::Map;
using namespace ZorvanTest::Navigation;

// Drives the line map through its working cycle and checks the public members after each step.
// MatchFeature compares a feature with the landmarks, returns a weight and files the feature
// either under a landmark or as new; Update then merges what was filed and stores the new ones.
// Each landmark has one matched list at the same index, and the reference line is an index into
// the landmarks, so whatever adds, removes or copies landmarks has to keep all three in step.
// Later tests cover merging, alignment, copies and scans of a simulated world.
constexpr double kPi = std::numbers::pi;

// Goes through SetMap and doesn't assign the landmarks directly, because SetMap also provides one
// matched list for each landmark and chooses the reference line. The parameters come from
// InitWithDefaults and are kept.
Map MapOf(std::vector<LineSegment> landmarks)
{
    Map map;
    InitWithDefaults(map);
    Map source;
    source.m_LineSegments = std::move(landmarks);
    map.SetMap(source);
    return map;
}

TEST(Map, EmptyMapStoresFeaturesAsNew)
{
    Map map;
    InitWithDefaults(map);
    LineSegment a = FittedPiece({0, 0, 0}, {1, 0, 0});
    LineSegment b = FittedPiece({0, 1, 0}, {0.05f, 1, 0}); // too short for the staging limit
    LineSegment c = FittedPiece({2, 0, 0}, {2, 1, 0});
    // With no landmarks nothing can match, so the weight is 0 and the feature is staged. Length
    // plays no part yet: the short b is staged as well and is dropped only by Update.
    EXPECT_EQ(map.MatchFeature(a, Pose(), false), 0.0f);
    EXPECT_EQ(map.MatchFeature(b, Pose(), false), 0.0f);
    EXPECT_EQ(map.MatchFeature(c, Pose(), false), 0.0f);
    EXPECT_EQ(map.m_NewFeatures.size(), 3u);
    EXPECT_EQ(map.MatchFeature(a, Pose(), true), 0.0f); // localisation keeps nothing
    EXPECT_EQ(map.m_NewFeatures.size(), 3u);
    // Update turns the staged features into landmarks in their order of arrival, without b, so c
    // moves up to index 1. It also empties the staging list and creates the matched lists.
    map.Update(0, 0, Pose(), 1);
    ASSERT_EQ(map.m_LineSegments.size(), 2u);
    EXPECT_EQ(map.m_LineSegments[0].m_EndPoint, a.m_EndPoint);
    EXPECT_EQ(map.m_LineSegments[1].m_EndPoint, c.m_EndPoint);
    EXPECT_EQ(map.m_ReferenceLine, 0); // all counts 0: the first
    EXPECT_TRUE(map.m_NewFeatures.empty());
    EXPECT_EQ(map.m_MatchedFeatures.size(), 2u);
}

TEST(Map, MappingWeighsOnlyLandmarksAlignedWithTheReference)
{
    // The landmark is near the feature in each case; weighs says whether its angle to the
    // reference line lets it count. The rule has a sign: θ of landmark minus reference may be 0 -
    // (-π/2) = +90°, but -π/2 - 0 = -90° is turned down.
    struct Case {
        const char* name;
        LineSegment reference, landmark, feature;
        bool weighs;
    };
    const Case cases[] = {
        // Reference θ −π/2 (along x), landmark θ 0 (along y): +90°.
        {"+90°", FittedPiece({0, 0, 0}, {4, 0, 0}, 5), FittedPiece({2, 1, 0}, {2, 3, 0}),
         FittedPiece({2.01f, 1.2f, 0}, {2.01f, 2.8f, 0}), true},
        // Reference θ 0 (along y), landmark θ −π/2 (along x): −90°.
        {"−90°", FittedPiece({0, 0, 0}, {0, 4, 0}, 5), FittedPiece({1, 2, 0}, {3, 2, 0}),
         FittedPiece({1.2f, 2.01f, 0}, {2.8f, 2.01f, 0}), false},
        {"45°", FittedPiece({0, 0, 0}, {4, 0, 0}, 5), FittedPiece({1, 1, 0}, {3, 3, 0}),
         FittedPiece({1.2f, 1.21f, 0}, {2.8f, 2.81f, 0}), false},
        {"parallel", FittedPiece({0, 0, 0}, {4, 0, 0}, 5), FittedPiece({0, 2, 0}, {4, 2, 0}),
         FittedPiece({0.5f, 2.02f, 0}, {3.5f, 2.02f, 0}), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reference gets 5 observations and the landmark none, so the line seen most often,
        // index 0, becomes the reference line.
        Map map = MapOf({c.reference, c.landmark});
        ASSERT_EQ(map.m_ReferenceLine, 0);
        LineSegment feature = c.feature;
        const float w = map.MatchFeature(feature, Pose(2, 1, 0), false);
        EXPECT_EQ(w > 0.0f, c.weighs) << w;
        // A landmark that isn't aligned is still a match: its observation count rises and the
        // feature enters its list. Only the weight and the matched flag are withheld, so it can be
        // refined without influencing the score.
        EXPECT_EQ(map.m_LineSegments[1].m_Matched, c.weighs);
        EXPECT_EQ(map.m_LineSegments[1].m_ObservationCount, 1);
        ASSERT_EQ(map.m_MatchedFeatures[1].size(), 1u);
        EXPECT_TRUE(map.m_NewFeatures.empty());
        // Refined either way: the merged point count at the next Update.
        const std::uint32_t n = map.m_LineSegments[1].m_N;
        map.Update(0, 0, Pose(), 1);
        bool refined = false;
        for (const LineSegment& s : map.m_LineSegments)
            refined = refined || s.m_N == n + feature.m_N;
        EXPECT_TRUE(refined);
    }
}

TEST(Map, AntiParallelAndTiedCandidates)
{
    // Two identical landmarks that differ only in their observation counts, 5 and 1, so that they
    // score the same for any feature.
    Map map = MapOf({FittedPiece({0, 0, 0}, {4, 0, 0}, 5), FittedPiece({0, 0, 0}, {4, 0, 0}, 1)});
    // Runs from x = 3.5 down to 0.5, against the direction of the landmarks. While mapping this
    // rules them out and the feature is staged as new; while localising they are accepted, and
    // nothing is staged.
    LineSegment reversed = FittedPiece({3.5f, 0.01f, 0}, {0.5f, 0.01f, 0});
    EXPECT_EQ(map.MatchFeature(reversed, Pose(2, 1, 0), false), 0.0f);
    EXPECT_EQ(map.m_NewFeatures.size(), 1u); // no candidate while mapping
    EXPECT_FALSE(map.m_LineSegments[0].m_Matched);
    const float w = map.MatchFeature(reversed, Pose(2, 1, 0), true);
    EXPECT_GT(w, 0.0f);
    // Equal scores: the earlier landmark wins.
    EXPECT_TRUE(map.m_LineSegments[0].m_Matched);
    EXPECT_FALSE(map.m_LineSegments[1].m_Matched);
    EXPECT_EQ(map.m_NewFeatures.size(), 1u);
    // Out of the local map: no candidate.
    map.SetAllLandmarksUnobserved();
    EXPECT_EQ(map.MatchFeature(reversed, Pose(2, 20, 0), true), 0.0f);
    EXPECT_FALSE(map.m_LineSegments[0].m_Matched);
}

TEST(Map, UpdateDropsShortPiecesAndRemovesShortLandmarksEveryTenthStep)
{
    Map map;
    InitWithDefaults(map); // minimum feature length 0.05
    // 0.09 is above the minimum feature length of 0.05 and is still dropped, while 0.3 below is
    // stored with a minimum of 0.5. The limit for new pieces is thus a separate one from the
    // minimum that the clean-up applies.
    LineSegment tiny = FittedPiece({0, 0, 0}, {0.09f, 0, 0});
    map.MatchFeature(tiny, Pose(), false);
    map.Update(0, 0, Pose(), 1);
    EXPECT_TRUE(map.m_LineSegments.empty());

    map.Init(10.0f, 0.5f, 0.07f, 0.17453292f, 0.14f, 0.34906584f, 0.5f, 0.5f);
    LineSegment short3 = FittedPiece({0, 0, 0}, {0.3f, 0, 0});
    map.MatchFeature(short3, Pose(), false);
    // The last argument is the step number. At 9 the landmark of 0.3 stays although it is shorter
    // than the minimum of 0.5; at 10 the clean-up runs, removes it and leaves no reference line.
    map.Update(0, 0, Pose(), 9);
    EXPECT_EQ(map.m_LineSegments.size(), 1u);
    map.Update(0, 0, Pose(), 10);
    EXPECT_TRUE(map.m_LineSegments.empty());
    EXPECT_EQ(map.m_ReferenceLine, -1);
}

TEST(Map, CollinearOverlappingLandmarksBecomeOne)
{
    // The first two overlap between x = 1 and x = 2 and lie 0.01 apart, so they merge into one
    // line from 0 to 4. The third is far enough away to stay and only moves from index 2 to 1.
    Map map = MapOf({FittedPiece({0, 0, 0}, {2, 0, 0}, 2), FittedPiece({1, 0.01f, 0}, {4, 0.01f, 0}, 4),
                     FittedPiece({0, 3, 0}, {1, 3, 0})});
    const std::uint32_t n = map.m_LineSegments[0].m_N + map.m_LineSegments[1].m_N;
    map.MatchSegmentsInternal(Pose());
    ASSERT_EQ(map.m_LineSegments.size(), 2u);
    EXPECT_EQ(map.m_LineSegments[0].m_N, n); // the lower index survives
    // The merged landmark takes the larger of the two observation counts, 4, and not their sum of
    // 6. The point counts, in contrast, are added.
    EXPECT_EQ(map.m_LineSegments[0].m_ObservationCount, 4);
    EXPECT_NEAR(map.m_LineSegments[0].m_StartPoint.x, 0.0f, 1e-3);
    EXPECT_NEAR(map.m_LineSegments[0].m_EndPoint.x, 4.0f, 1e-3);
    EXPECT_EQ(map.m_LineSegments[1].m_StartPoint.y, 3.0f);
    // Too far apart for the pruning distance: both stay.
    Map apart = MapOf({FittedPiece({0, 0, 0}, {2, 0, 0}), FittedPiece({1, 0.3f, 0}, {4, 0.3f, 0})});
    apart.MatchSegmentsInternal(Pose());
    EXPECT_EQ(apart.m_LineSegments.size(), 2u);
}

TEST(Map, AlignMapSnapsConnectedLandmarks)
{
    const LineSegment reference = FittedPiece({1, -1, 0}, {1, 1, 0}, 5); // θ 0
    const LineSegment vertical = FittedPiece({1, -1, 0}, {1, 1, 0});
    struct Case {
        float rotation;
        bool aligned;
    };
    // Turning by 0.1 rad about the origin moves the start point from (1, -1) to about (1.09,
    // -0.90). Undoing the turn about the origin brings back x = 1; a turn about the line's own
    // centre would correct the angle but not the position.
    for (const Case c : {Case{0.1f, true}, Case{-0.1f, true}}) {
        SCOPED_TRACE(c.rotation);
        Map map = MapOf({reference, vertical.Rotate(c.rotation)});
        ASSERT_NEAR(map.m_LineSegments[1].GetTheta(), c.rotation, 1e-5);
        // A count other than 0 shows that the snapped landmark starts over, and being below 5 it
        // leaves the reference line where it is.
        map.m_LineSegments[1].m_ObservationCount = 2;
        map.AlignMap();
        const LineSegment& snapped = map.m_LineSegments[1];
        EXPECT_NEAR(snapped.GetTheta(), 0.0, 1e-5);
        // Rotated back about the origin: on the reference line again.
        EXPECT_NEAR(snapped.m_StartPoint.x, 1.0f, 1e-5);
        EXPECT_NEAR(snapped.m_EndPoint.y, 1.0f, 1e-5);
        EXPECT_EQ(snapped.m_ObservationCount, 0); // fresh bookkeeping
        EXPECT_EQ(map.m_LineSegments[0].m_ObservationCount, 5);
    }
    // θ about −(π/2 − 0.05), crossing the reference: left alone.
    const LineSegment across = FittedPiece({0, 0.45f, 0}, {2, 0.55f, 0});
    ASSERT_NEAR(std::fabs(across.GetTheta()), kPi / 2 - 0.05, 0.002);
    Map map = MapOf({reference, across});
    map.AlignMap();
    EXPECT_EQ(map.m_LineSegments[1].m_StartPoint, across.m_StartPoint);
    EXPECT_EQ(map.m_LineSegments[1].m_Theta, across.m_Theta);
    // No reference line: nothing happens.
    Map empty;
    empty.AlignMap();
    EXPECT_EQ(empty.m_ReferenceLine, -1);
}

TEST(Map, MarkerAndLoopClosureLists)
{
    Map map;
    map.m_MarkerPoses = {Pose(1, 2, 0.5f), Pose(3, 4, -1)};
    std::vector<Pose> out;
    // Called twice on purpose: GetMarkerPoses appends, so two markers become four entries.
    // GetLoopClosurePoints hands out the same markers but replaces the content of the vector,
    // which brings it back to two.
    map.GetMarkerPoses(out);
    map.GetMarkerPoses(out);
    EXPECT_EQ(out.size(), 4u);
    map.GetLoopClosurePoints(out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1], Pose(3, 4, -1));
}

// A copy is the same map, member by member, whether its matched lists are
// empty or hold features; assignment too, also over a map that had more of
// everything.
TEST(Map, CopiesKeepEveryMember)
{
    Map source = MapOf(
        {FittedPiece({0, 0, 0}, {4, 0, 0}), FittedPiece({0, 0, 0}, {0, 4, 0}, 3), FittedPiece({1, 1, 0}, {3, 1, 0})});
    // The values differ from one another and from those the map was given before, so a member that
    // is left out or swapped with its neighbour shows up in the comparison.
    source.Init(12, 0.2f, 0.1f, 0.05f, 0.15f, 0.06f, 0.7f, 0.3f);
    // Breaks the symmetry of the limits that Init sets, so that limits recomputed from the map
    // size would not pass as copied ones.
    source.m_MinX = -8;
    source.m_MaxFileEntries = 17;
    source.m_MarkerPoses = {Pose(1, 2, 0.5f)};
    source.m_NewFeatures = {FittedPiece({5, 5, 0}, {6, 5, 0})};
    const auto expectSame = [](const Map& copy, const Map& from) {
        ASSERT_EQ(copy.m_LineSegments.size(), from.m_LineSegments.size());
        for (std::size_t i = 0; i < copy.m_LineSegments.size(); ++i)
            EXPECT_EQ(copy.m_LineSegments[i].m_StartPoint, from.m_LineSegments[i].m_StartPoint);
        EXPECT_EQ(copy.m_NewFeatures.size(), from.m_NewFeatures.size());
        EXPECT_EQ(copy.m_MarkerPoses, from.m_MarkerPoses);
        ASSERT_EQ(copy.m_MatchedFeatures.size(), from.m_MatchedFeatures.size());
        for (std::size_t i = 0; i < copy.m_MatchedFeatures.size(); ++i)
            EXPECT_EQ(copy.m_MatchedFeatures[i].size(), from.m_MatchedFeatures[i].size()) << i;
        float a[8] = {}, b[8] = {};
        copy.GetParameters(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
        from.GetParameters(b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
        // Index 2 is left out because GetParameters doesn't write its third output; comparing it
        // would only compare the zeros of the two arrays.
        for (int i : {0, 1, 3, 4, 5, 6, 7})
            EXPECT_EQ(a[i], b[i]) << i;
        EXPECT_EQ(copy.m_LocalMapSize, from.m_LocalMapSize);
        float c[4], d[4];
        copy.GetMapLimits(c[0], c[1], c[2], c[3]);
        from.GetMapLimits(d[0], d[1], d[2], d[3]);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(c[i], d[i]) << i;
        EXPECT_EQ(copy.m_ReferenceLine, from.m_ReferenceLine);
        EXPECT_EQ(copy.m_MaxFileEntries, from.m_MaxFileEntries);
    };
    for (const bool matched : {false, true}) {
        SCOPED_TRACE(matched ? "with matched features" : "matched lists empty");
        if (matched)
            source.m_MatchedFeatures[2].push_back(FittedPiece({1, 1.01f, 0}, {2, 1.01f, 0}));
        const Map constructed(source);
        expectSame(constructed, source);
        // Has four landmarks and a feature in the fourth list, one landmark more than source.
        // Anything the assignment fails to clear remains visible as a wrong size.
        Map assigned = MapOf({FittedPiece({0, 0, 0}, {1, 0, 0}), FittedPiece({0, 0, 0}, {1, 0, 0}),
                              FittedPiece({0, 0, 0}, {1, 0, 0}), FittedPiece({0, 0, 0}, {1, 0, 0})});
        assigned.m_MatchedFeatures[3].push_back(FittedPiece({0, 0, 0}, {1, 0, 0}));
        assigned = source;
        expectSame(assigned, source);
        // Assigning a map to itself must keep its content. An assignment that emptied the target
        // before reading from the source would lose everything here.
        const Map& same = assigned;
        assigned = same;
        expectSame(assigned, source);
    }
}

// The matched lists are one flat list underneath. Features that arrive
// interleaved between landmarks merge as if each landmark had its own list;
// a copy, or an assignment over a bigger or a smaller map with features of
// its own, carries them into Update; a shrink keeps the lower lists whole.
TEST(Map, MatchedListsKeepEachLandmarksFeaturesThroughCopiesAndResizes)
{
    const std::vector<LineSegment> walls{FittedPiece({0, 0, 0}, {4, 0, 0}), FittedPiece({0, 2, 0}, {4, 2, 0}),
                                         FittedPiece({6, 0, 0}, {6, 4, 0})};
    const LineSegment a = FittedPiece({1, 2.01f, 0}, {3, 2.01f, 0});
    const LineSegment b = FittedPiece({2, 0.01f, 0}, {5, 0.01f, 0});
    const LineSegment c = FittedPiece({3, 1.99f, 0}, {5, 1.99f, 0});
    const LineSegment d = FittedPiece({6.01f, 1, 0}, {6.01f, 5, 0});
    // Fills the lists directly, without MatchFeature, so the order of arrival across the landmarks
    // is exactly the order of the pairs.
    const auto withMatches = [&](std::initializer_list<std::pair<int, LineSegment>> matches) {
        Map map = MapOf(walls);
        for (const auto& [landmark, feature] : matches)
            map.m_MatchedFeatures[static_cast<std::size_t>(landmark)].push_back(feature);
        return map;
    };
    // Both maps hold the same features for each landmark and keep a before c in list 1; they
    // differ only in how the arrivals for different landmarks are mixed. Update has to give
    // identical results for the two.
    const Map interleaved = withMatches({{1, a}, {0, b}, {1, c}, {2, d}});
    const Map grouped = withMatches({{0, b}, {1, a}, {1, c}, {2, d}});
    ASSERT_EQ(interleaved.m_MatchedFeatures[1].size(), 2u);
    EXPECT_EQ(interleaved.m_MatchedFeatures[1][0].m_StartPoint, a.m_StartPoint);
    EXPECT_EQ(interleaved.m_MatchedFeatures[1][1].m_StartPoint, c.m_StartPoint);

    // Takes the map by value, so Update works on a copy and the maps compared here can be used
    // again. It also sends each of them through the copy constructor on the way.
    const auto updated = [](Map map) {
        map.Update(0, 0, Pose(), 1);
        return map.m_LineSegments;
    };
    const auto expectSame = [](const std::vector<LineSegment>& got, const std::vector<LineSegment>& want) {
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].m_StartPoint, want[i].m_StartPoint);
            EXPECT_EQ(got[i].m_EndPoint, want[i].m_EndPoint);
            EXPECT_EQ(got[i].m_N, want[i].m_N);
            EXPECT_EQ(got[i].m_Theta, want[i].m_Theta);
            EXPECT_EQ(got[i].m_Rho, want[i].m_Rho);
        }
    };
    const std::vector<LineSegment> expected = updated(grouped);
    // Every feature was merged into its wall: the point counts add up.
    std::uint32_t points = a.m_N + b.m_N + c.m_N + d.m_N, merged = 0;
    for (const LineSegment& wall : walls)
        points += wall.m_N;
    for (const LineSegment& landmark : expected)
        merged += landmark.m_N;
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(merged, points);
    expectSame(updated(interleaved), expected);

    std::vector<LineSegment> moreWalls = walls;
    moreWalls.push_back(FittedPiece({0, 8, 0}, {3, 8, 0}));
    moreWalls.push_back(FittedPiece({9, 0, 0}, {9, 3, 0}));
    Map bigger = MapOf(moreWalls);
    // The target has features of its own in list 4, which the source doesn't have, and in list 0,
    // which it does. Were any of them to survive the assignment, the sizes or the merged point
    // counts would be wrong.
    bigger.m_MatchedFeatures[4].push_back(d);
    bigger.m_MatchedFeatures[0].push_back(a);
    Map smaller = MapOf({walls[0]});
    const Map constructed(interleaved);
    bigger = interleaved;
    smaller = interleaved;
    for (const Map* copy : {&constructed, static_cast<const Map*>(&bigger), static_cast<const Map*>(&smaller)}) {
        EXPECT_EQ(copy->m_MatchedFeatures.size(), 3u);
        EXPECT_EQ(copy->m_MatchedFeatures[0].size(), 1u);
        // The comparison is exact. It covers the copied features themselves, since Update would
        // produce other end points and point counts if one were missing, doubled or filed under
        // another landmark.
        expectSame(updated(*copy), expected);
    }

    Map shrunk = interleaved;
    shrunk.m_MatchedFeatures.resize(2);
    ASSERT_EQ(shrunk.m_MatchedFeatures[1].size(), 2u);
    EXPECT_EQ(shrunk.m_MatchedFeatures[1][1].m_StartPoint, c.m_StartPoint);
    EXPECT_EQ(shrunk.m_MatchedFeatures[0].size(), 1u);
    // Growing again gives an empty third list. The features cut off by the shrink must not
    // reappear, as they would be merged into whichever landmark has that index next.
    shrunk.m_MatchedFeatures.resize(3);
    EXPECT_TRUE(shrunk.m_MatchedFeatures[2].empty()); // d went with the shrink
    EXPECT_THROW(shrunk.m_MatchedFeatures.at(3), std::out_of_range);
    // The index operator checks its range on an empty list too and throws, unlike that of
    // std::vector, where such an access is undefined.
    EXPECT_THROW(shrunk.m_MatchedFeatures[2][0], std::out_of_range);
    // Lists short of the landmarks: Update refuses before it changes anything.
    shrunk.m_MatchedFeatures.resize(2);
    // Two lists for three landmarks break the rule of one list each. The landmarks are counted
    // after the exception to show that the map is left as it was.
    EXPECT_THROW(shrunk.Update(0, 0, Pose(), 1), std::out_of_range);
    EXPECT_EQ(shrunk.m_LineSegments.size(), 3u);
    EXPECT_TRUE(shrunk.m_NewFeatures.empty());
}

TEST(Map, CopiesSetAndResetKeepTheMatchedListsInStep)
{
    auto source =
        std::make_shared<Map>(MapOf({FittedPiece({0, 0, 0}, {4, 0, 0}), FittedPiece({0, 0, 0}, {0, 4, 0}, 3)}));
    source->m_MarkerPoses = {Pose(1, 1, 0)};
    source->m_FitMaxAverageLineDist = 0.5f;
    Map copy;
    // A value that differs from the source's, to show which members CopyFromPointer leaves alone.
    // The landmarks, markers, reference line and fitting distance are taken over, but the local
    // map size is not.
    copy.m_LocalMapSize = 7;
    copy.CopyFromPointer(source);
    EXPECT_EQ(copy.m_LineSegments.size(), 2u);
    EXPECT_EQ(copy.m_MatchedFeatures.size(), 2u);
    // The second landmark has 3 observations against none for the first, so the reference line is
    // index 1.
    EXPECT_EQ(copy.m_ReferenceLine, 1);
    EXPECT_EQ(copy.m_MarkerPoses.size(), 1u);
    EXPECT_EQ(copy.m_FitMaxAverageLineDist, 0.5f);
    EXPECT_EQ(copy.m_LocalMapSize, 7.0f); // not copied
    EXPECT_THROW(copy.CopyFromPointer(nullptr), std::invalid_argument);

    Map set;
    set.m_MarkerPoses = {Pose(9, 9, 0)};
    set.SetMap(*source);
    EXPECT_EQ(set.m_MarkerPoses.size(), 1u);
    EXPECT_EQ(set.m_MarkerPoses[0], Pose(9, 9, 0)); // its own markers stay
    EXPECT_EQ(set.m_MatchedFeatures.size(), 2u);

    // Starts with one empty entry to show that GetFeaturePoints appends: 1 + 2 landmarks = 3.
    // GetLineSegments below does the opposite and replaces the five entries it is given with two.
    std::vector<std::vector<Vector3>> points{{}};
    set.GetFeaturePoints(points);
    EXPECT_EQ(points.size(), 3u); // not cleared
    std::vector<LineSegment> segments(5, set.m_LineSegments[0]);
    set.GetLineSegments(segments);
    EXPECT_EQ(segments.size(), 2u);

    // Reset drops the landmarks and their lists together but keeps the markers; Clear is needed to
    // drop those as well.
    set.Reset();
    EXPECT_TRUE(set.m_LineSegments.empty());
    EXPECT_TRUE(set.m_MatchedFeatures.empty());
    EXPECT_EQ(set.m_MarkerPoses.size(), 1u);
    set.Clear();
    EXPECT_TRUE(set.m_MarkerPoses.empty());

    float a = 0, b = 0, third = 42, d = 0, e = 0, f = 0, g = 0, h = 0;
    // Distinct values make the order of the outputs traceable: they are Init's 4th and 3rd
    // arguments, one left unwritten, then the 8th, 7th, 6th, 5th and 2nd. A caller can't pass them
    // straight back to Init.
    copy.Init(10, 0.05f, 0.07f, 0.17f, 0.14f, 0.34f, 0.25f, 0.75f);
    copy.GetParameters(a, b, third, d, e, f, g, h);
    EXPECT_EQ(a, 0.17f);
    EXPECT_EQ(b, 0.07f);
    EXPECT_EQ(third, 42.0f); // left unwritten
    EXPECT_EQ(d, 0.75f);
    EXPECT_EQ(e, 0.25f);
    EXPECT_EQ(f, 0.34f);
    EXPECT_EQ(g, 0.14f);
    EXPECT_EQ(h, 0.05f);
    float minX = 0, maxX = 0, minY = 0, maxY = 0;
    copy.GetMapLimits(minX, minY, maxX, maxY);
    EXPECT_EQ(minX, -5.0f);
    EXPECT_EQ(maxY, 5.0f);
}

// Features of a world scan at the true pose, moved into the map frame.
float MatchScan(Map& map, const std::vector<LineSegment>& features, const Pose& pose, std::vector<float>* weights)
{
    // The matched flags of an earlier scan would otherwise carry over. Matching runs in mapping
    // mode and so leaves staged features, counts and list entries behind, which is why the caller
    // uses a new map for each pose it compares.
    map.SetAllLandmarksUnobserved();
    float sum = 0;
    for (const LineSegment& feature : features) {
        // MatchFeature takes its feature by non-const reference, so it gets the moved copy and the
        // scan's own features stay available for further poses.
        LineSegment moved = feature.RotateAndShift(pose);
        const float w = map.MatchFeature(moved, pose, false);
        if (weights)
            weights->push_back(w);
        sum += w;
    }
    return sum;
}

TEST(Map, WorldScansMatchTheWorldMap)
{
    const ScanWorld world = ScanWorld::Load("loop");
    FeatureExtraction extractor;
    extractor.Initialize(15, 1.05f, 0.03f, 0.03f, 0.0062831854f);
    std::mt19937 random(69);
    for (int k = 0; k < 10; ++k) {
        const Pose pose = world.RandomFreePose(random, 0.5f);
        SCOPED_TRACE(testing::Message() << "pose " << pose.position.ToString() << " heading " << pose.heading);
        std::vector<LineSegment> features;
        extractor.SequentialSegmentation(world.ScanAt(pose, 300 + k).points, features);
        ASSERT_FALSE(features.empty());
        Map map = WorldMap(world);
        std::vector<float> weights;
        // The sum at the true pose is the yardstick: the displaced poses below are measured
        // against it, with the same features.
        const float atTruth = MatchScan(map, features, pose, &weights);
        for (std::size_t i = 0; i < features.size(); ++i) {
            // Only pieces longer than 0.5 must find their wall. A shorter one may go without a
            // weight; it then adds nothing to the sum.
            if (features[i].m_Length > 0.5f) {
                EXPECT_GT(weights[i], 0.0f) << "feature " << i;
            }
        }
        // Every wall is aligned with the reference line here. 10° off: no
        // landmark is within the fitting angle.
        {
            Map fresh = WorldMap(world);
            const Pose turned(pose.position.x, pose.position.y, pose.heading + 0.17453292f);
            EXPECT_LE(MatchScan(fresh, features, turned, nullptr), 0.5f * atTruth);
        }
        // 0.3 m off: the score exp(−sqrt(0.5)·|Δρ|) of the defaults lowers
        // each weight by at most a fifth, so the sum falls, but not by half.
        for (const Pose& off : {Pose(pose.position.x + 0.3f, pose.position.y, pose.heading),
                                Pose(pose.position.x, pose.position.y - 0.3f, pose.heading)}) {
            Map fresh = WorldMap(world);
            // A shift changes a wall's ρ only by its part along the wall's normal, so walls
            // parallel to the shift keep their weight. The bound of 0.95 leaves room for that and
            // asks only for a clear drop.
            EXPECT_LT(MatchScan(fresh, features, off, nullptr), 0.95f * atTruth) << "off " << off.position.ToString();
        }
    }
}

} // namespace
