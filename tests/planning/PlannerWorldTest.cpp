// Routes on the saved "loop" and "lshape" maps against the scan world's
// true walls, beside the plain grid A* of the benchmarks.

#include "navigation/planning/PathPlanner.h"

#include "bench/GridAStar.h"
#include "navigation/slam/Map.h"
#include "support/PlatformFiles.h"
#include "support/navigation/ScanWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

namespace {

using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Navigation::PathPlanning::PathPlanner;
using Zorvan::Navigation::SLAM::Map;
using ZorvanTest::Navigation::DistanceToWall;
using ZorvanTest::Navigation::ScanWorld;

// Passed alike to the grid A* and to PathPlanner, so that both search under the same demand and
// their route lengths can be compared; the neighbour test builds its graph with it too.
constexpr float kClearance = 0.6f;
// Half the clearance less one smallest cell (0.15625 m), rounded down.
constexpr double kLegClearance = 0.14;

// Distance of two segments in the plane: 0 when they cross.
double SegmentDistance(const Vector3& a, const Vector3& b, const DataTypes::Line& wall)
{
    DataTypes::Vector3 crossing;
    // Crossing has to be tested before the end points: two 2 m segments that cross in their
    // middles like a plus sign have every end 1 m from the other segment, so the minimum below
    // would give 1.0 instead of 0.
    if (DataTypes::Line(a, b).Intersection(wall, crossing) == 0)
        return 0.0;
    const DataTypes::Line leg(a, b);
    double d = std::min(DistanceToWall(a, wall), DistanceToWall(b, wall));
    // Segments that do not cross are nearest at an end of one of them, so the wall's ends are
    // measured against the leg as well. For a leg (0,0) to (4,0) and a wall (2,1) to (2,3) the
    // leg's ends give 2.24 m; only the wall's start, projected to q = (2,0), gives the true 1 m.
    for (const Vector3& p : {wall.start, wall.end}) {
        float t = 0.0f;
        Vector3 q;
        leg.ClosestPointToSegment(p, t, q);
        d = std::min(d, static_cast<double>(std::hypot(p.x - q.x, p.y - q.y)));
    }
    return d;
}

class PlannerWorld : public testing::TestWithParam<const char*> {};

TEST_P(PlannerWorld, RoutesKeepOffTheWallsAndStayShort)
{
    const std::string name = GetParam();
    const ScanWorld world = ScanWorld::Load(name);
    ZorvanTest::PlatformRoot root;
    std::filesystem::create_directories(root.Path() / "Data" / "Maps");
    // LoadMap below is given the bare file name, so the saved map has to lie under Data/Maps of
    // the temporary root before the call.
    std::filesystem::copy_file(ZorvanTest::Navigation::MapFile(name), root.Path() / "Data" / "Maps" / (name + ".xml"));
    Map map;
    ZorvanTest::Navigation::InitWithDefaults(map);
    ASSERT_EQ(map.LoadMap(name + ".xml"), 0);

    ZorvanBench::GridAStar grid(map, kClearance);
    // A fixed seed repeats the same pairs in each run, so a failing pair number can be run again.
    std::mt19937 random(2026);
    double worstRatio = 0.0, worstLeg = 1e9, sumRatio = 0.0;
    int routes = 0;
    for (int pair = 0; pair < 20; ++pair) {
        Pose start = world.RandomFreePose(random, 0.5f);
        Pose goal = world.RandomFreePose(random, 0.5f);
        while (start.Distance(goal) < 2.0) // not in one cell
            goal = world.RandomFreePose(random, 0.5f);
        const double reference = grid.Plan(start.position.x, start.position.y, goal.position.x, goal.position.y);
        const std::deque<Pose> route = PathPlanner().PlanGlobal(map, start, goal, kClearance);
        const std::string what = name + " pair " + std::to_string(pair) + " from (" + std::to_string(start.position.x) +
            ", " + std::to_string(start.position.y) + ") to (" + std::to_string(goal.position.x) + ", " +
            std::to_string(goal.position.y) + ")";
        // A negative length means the grid found no way; the pair is then left out of the count
        // and the ratios. Where the grid does find one, an empty route from the planner is a
        // failure.
        if (reference < 0.0) {
            std::printf("%s: no grid route\n", what.c_str());
            continue;
        }
        ASSERT_FALSE(route.empty()) << what;
        ++routes;
        double length = 0.0;
        // Legs are chained from the start pose itself, so the stretch to the first waypoint is
        // checked against the walls and counted in the length.
        Vector3 from = start.position;
        for (const Pose& to : route) {
            for (const DataTypes::Line& wall : world.Walls()) {
                const double d = SegmentDistance(from, to.position, wall);
                worstLeg = std::min(worstLeg, d);
                EXPECT_GE(d, kLegClearance) << what << ", leg to (" << to.position.x << ", " << to.position.y << ")";
            }
            length += std::hypot(to.position.x - from.x, to.position.y - from.y);
            from = to.position;
        }
        const double ratio = length / reference;
        worstRatio = std::max(worstRatio, ratio);
        sumRatio += ratio;
        // Routes run through cell centres and pay for leaving cells near a
        // landmark's line (extended beyond short walls, e.g. pillars): on
        // lshape single routes measure up to 1.8 × the grid's.
        EXPECT_LE(ratio, 2.0) << what << ": " << length << " m against " << reference << " m";
        std::printf("%s: %zu waypoints, %.2f m, grid A* %.2f m, ratio %.3f\n", what.c_str(), route.size(), length,
                    reference, ratio);
    }
    std::printf("%s: %d routes, length ratio mean %.3f, worst %.3f, nearest leg %.3f m from a wall\n", name.c_str(),
                routes, sumRatio / routes, worstRatio, worstLeg);
    // At most five of the twenty pairs may drop out for lack of a grid route; otherwise the mean
    // would rest on too few routes.
    EXPECT_GE(routes, 15);
    EXPECT_LE(sumRatio / routes, 1.4);
}

// The graph's neighbours are exactly the free cells that share a piece of
// edge, found by comparing every pair of cells (cell edges are multiples
// of 40 m / 256, exact in float).
TEST_P(PlannerWorld, GraphNeighboursAreTheCellsSharingAnEdge)
{
    const ScanWorld world = ScanWorld::Load(GetParam());
    const Map map = ZorvanTest::Navigation::WorldMap(world);
    Zorvan::Navigation::PathPlanning::Graph graph;
    graph.BuildGraph(map, kClearance);
    const auto& nodes = graph.m_Nodes;
    // Keeps an empty or nearly empty graph from passing, since the pair loops would then find
    // hardly anything to compare.
    ASSERT_GT(nodes.size(), 100u);
    const auto touching = [](const auto& a, const auto& b) {
        // Strict comparison keeps out cells that meet only at a corner: for y ranges 0 to 5 and 5
        // to 10 the lower top and the higher bottom are both 5, so there is no overlap. y grows
        // upwards, hence the swapped corners in yOverlap.
        const bool xOverlap = std::min(a.m_BottomRight.x, b.m_BottomRight.x) > std::max(a.m_TopLeft.x, b.m_TopLeft.x);
        const bool yOverlap = std::min(a.m_TopLeft.y, b.m_TopLeft.y) > std::max(a.m_BottomRight.y, b.m_BottomRight.y);
        const bool sideBySide = a.m_BottomRight.x == b.m_TopLeft.x || b.m_BottomRight.x == a.m_TopLeft.x;
        const bool aboveBelow = a.m_BottomRight.y == b.m_TopLeft.y || b.m_BottomRight.y == a.m_TopLeft.y;
        return (sideBySide && yOverlap) || (aboveBelow && xOverlap);
    };
    std::size_t missing = 0, extra = 0, links = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        std::vector<int> listed;
        for (const auto& [j, d] : graph.m_Adjacency[i])
            listed.push_back(j);
        // Runs over ordered pairs, so a link listed at only one of its two cells shows as missing
        // at the other, and links counts each touching pair twice.
        for (std::size_t j = 0; j < nodes.size(); ++j) {
            if (i == j)
                continue;
            const bool expected = touching(nodes[i], nodes[j]);
            const bool found = std::find(listed.begin(), listed.end(), static_cast<int>(j)) != listed.end();
            missing += expected && !found;
            extra += found && !expected;
            links += expected;
            if (expected != found)
                ADD_FAILURE() << "cells " << nodes[i].m_LocationCode << " and " << nodes[j].m_LocationCode
                              << (expected ? " touch but are not neighbours" : " are neighbours but do not touch");
        }
    }
    std::printf("%s: %zu free cells, %zu neighbour links, %zu missing, %zu extra\n", GetParam(), nodes.size(), links,
                missing, extra);
}

INSTANTIATE_TEST_SUITE_P(SavedMaps, PlannerWorld, testing::Values("loop", "lshape"));

} // namespace
