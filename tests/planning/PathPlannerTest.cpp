// The global planner on small hand-built maps: empty results, neighbouring
// cells, corner points, the goal pose, the log line, the wall penalty, and
// bad maps and clearances.

#include "navigation/planning/PathPlanner.h"

#include "support/LogCapture.h"
#include "support/navigation/ScanWorld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using DataTypes::Pose;
using Zorvan::Logging::LogLevel;
using Zorvan::Navigation::PathPlanning::countDigits;
using Zorvan::Navigation::PathPlanning::Graph;
using Zorvan::Navigation::PathPlanning::Node;
using Zorvan::Navigation::PathPlanning::PathPlanner;
using Zorvan::Navigation::SLAM::Map;
using ZorvanTest::DrainRelay;
using ZorvanTest::TextsOf;

Map MapOf(const std::vector<DataTypes::Line>& walls)
{
    Map map;
    ZorvanTest::Navigation::InitWithDefaults(map);
    for (const DataTypes::Line& wall : walls)
        map.m_LineSegments.push_back(ZorvanTest::Navigation::WallLine(wall));
    return map;
}

// A 4 m wall across x = 0 from y = −2 to 2.
Map Barrier() { return MapOf({DataTypes::Line(0.0f, -2.0f, 0.0f, 2.0f)}); }

int Count(const std::vector<std::string>& texts, const std::string& text)
{
    int n = 0;
    for (const std::string& t : texts)
        n += t == text ? 1 : 0;
    return n;
}

TEST(PathPlanner, NoRoute)
{
    struct Case {
        const char* what;
        Map map;
        Pose start;
        Pose goal;
    };
    const Case cases[] = {
        {"empty map: one cell", MapOf({}), Pose(-10.0f, -10.0f, 0.0f), Pose(10.0f, 10.0f, 0.0f)},
        {"start outside the square", Barrier(), Pose(-21.0f, 0.0f, 0.0f), Pose(3.0f, 0.0f, 0.0f)},
        {"goal outside the square", Barrier(), Pose(-3.0f, 0.0f, 0.0f), Pose(3.0f, 20.5f, 0.0f)},
        {"start and goal in one cell", Barrier(), Pose(-15.0f, 15.0f, 0.0f), Pose(-14.0f, 14.0f, 0.0f)},
        {"goal on the wall", Barrier(), Pose(-3.0f, 0.0f, 0.0f), Pose(0.0f, 0.5f, 0.0f)},
        {"goal inside the thickened band", Barrier(), Pose(-3.0f, 0.0f, 0.0f), Pose(0.2f, 1.0f, 0.0f)},
        {"start inside the thickened band", Barrier(), Pose(-0.2f, 1.0f, 0.0f), Pose(3.0f, 0.0f, 0.0f)},
    };
    for (const Case& c : cases) {
        DrainRelay();
        EXPECT_TRUE(PathPlanner().PlanGlobal(c.map, c.start, c.goal, 0.6f).empty()) << c.what;
        EXPECT_TRUE(DrainRelay().empty()) << c.what;
    }
}

TEST(PathPlanner, NeighbouringCellsGiveTheGoalAlone)
{
    // The wall lies in the north-east quadrant; north-west (code 1) and
    // south-west (code 3) stay 20 m cells that share an edge.
    const Map map = MapOf({DataTypes::Line(10.0f, 10.0f, 12.0f, 10.0f)});
    const Pose goal(-10.0f, -10.0f, 1.0f);
    const std::deque<Pose> route = PathPlanner().PlanGlobal(map, Pose(-10.0f, 10.0f, 0.0f), goal, 0.6f);
    ASSERT_EQ(route.size(), 1u);
    EXPECT_EQ(route.front(), goal);
}

TEST(PathPlanner, WaypointsCornersAndGoal)
{
    const Map map = Barrier();
    const Pose start(-3.0f, 0.3f, 0.4f);
    Pose goal(3.0f, -0.2f, 1.3f);
    goal.position.z = 0.7f;
    DrainRelay();
    const std::deque<Pose> route = PathPlanner().PlanGlobal(map, start, goal, 0.6f);
    ASSERT_GE(route.size(), 3u);
    EXPECT_EQ(Count(TextsOf(DrainRelay(), LogLevel::INFO), "Path finished"), 1);
    EXPECT_EQ(route.back(), goal) << "the goal pose unchanged, heading and z included";
    for (std::size_t i = 0; i + 1 < route.size(); ++i) {
        EXPECT_EQ(route[i].heading, 0.0f) << i;
        EXPECT_EQ(route[i].position.z, 0.0f) << i;
    }
    // The route goes round the wall's end (|y| > 2 somewhere).
    bool around = false;
    for (const Pose& p : route)
        around = around || std::fabs(p.position.y) > 2.0f;
    EXPECT_TRUE(around);

    // The same chain from the graph: one waypoint per cell after the start
    // cell, plus a corner exactly where two consecutive cells differ in
    // size; the corner lies at the larger cell's x and the smaller's y.
    Graph graph;
    graph.BuildGraph(map, 0.6f);
    const std::vector<Node> chain =
        graph.ComputePath({start.position.x, start.position.y}, {goal.position.x, goal.position.y});
    ASSERT_GE(chain.size(), 2u);
    std::size_t w = 0;
    int changes = 0, same = 0;
    for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
        const Node& a = chain[k];
        const Node& b = chain[k + 1];
        const int da = countDigits(a.m_LocationCode), db = countDigits(b.m_LocationCode);
        ASSERT_LT(w, route.size());
        if (da != db) {
            ++changes;
            const Node& larger = da < db ? a : b;
            const Node& smaller = da < db ? b : a;
            EXPECT_EQ(route[w].position.x, larger.m_Position.x) << k;
            EXPECT_EQ(route[w].position.y, smaller.m_Position.y) << k;
            ++w;
        } else {
            ++same;
        }
        EXPECT_EQ(route[w].position.x, b.m_Position.x) << k;
        EXPECT_EQ(route[w].position.y, b.m_Position.y) << k;
        ++w;
    }
    EXPECT_EQ(w + 1, route.size());
    EXPECT_GT(changes, 0);
    EXPECT_GT(same, 0);
}

TEST(PathPlanner, PrefersTheWideOpening)
{
    // A wall across y = 0 with two openings of the same offset from the
    // straight line: 4 m wide on the west, 1.6 m on the east. Both routes
    // are equally long; cells beside the narrow opening's walls cost more
    // to leave.
    const Map map = MapOf({DataTypes::Line(-12.0f, 0.0f, -6.0f, 0.0f), DataTypes::Line(-2.0f, 0.0f, 3.2f, 0.0f),
                           DataTypes::Line(4.8f, 0.0f, 12.0f, 0.0f)});
    const std::deque<Pose> route = PathPlanner().PlanGlobal(map, Pose(0.0f, -6.0f, 0.0f), Pose(0.0f, 6.0f, 0.0f), 0.6f);
    ASSERT_FALSE(route.empty());
    Pose previous(0.0f, -6.0f, 0.0f);
    double crossingX = 0.0;
    for (const Pose& p : route) {
        if ((previous.position.y < 0.0f) != (p.position.y < 0.0f))
            crossingX = 0.5 * (previous.position.x + p.position.x);
        previous = p;
    }
    EXPECT_LT(crossingX, -2.0) << "crossed at x = " << crossingX;
}

TEST(PathPlanner, BadMapsAndClearances)
{
    const ZorvanTest::Navigation::ScanWorld world = ZorvanTest::Navigation::ScanWorld::Load("loop");
    Map loop = ZorvanTest::Navigation::WorldMap(world);
    const Pose start(1.5f, 1.5f, 0.0f), goal(10.5f, 6.5f, 0.0f);

    Map tiny = loop;
    tiny.m_LineSegments.push_back(ZorvanTest::Navigation::WallLine(DataTypes::Line(5.0f, 1.5f, 5.00005f, 1.5f)));
    Map broken = loop;
    broken.m_LineSegments.push_back(ZorvanTest::Navigation::WallLine(DataTypes::Line(5.0f, 1.5f, 6.0f, 1.5f)));
    broken.m_LineSegments.back().m_StartPoint.x = std::numeric_limits<float>::quiet_NaN();
    broken.m_LineSegments.push_back(ZorvanTest::Navigation::WallLine(DataTypes::Line(5.0f, 6.5f, 6.0f, 6.5f)));
    broken.m_LineSegments.back().m_EndPoint.y = std::numeric_limits<float>::infinity();
    Map crowded = loop;
    std::mt19937 random(75);
    std::uniform_real_distribution<float> position(-19.0f, 19.0f), angle(-3.14159f, 3.14159f);
    while (crowded.m_LineSegments.size() < 5000) {
        const float x = position(random), y = position(random), h = angle(random);
        // Outside the room, so that the corridor stays open.
        if (x > -1.0f && x < 13.0f && y > -1.0f && y < 9.0f)
            continue;
        crowded.m_LineSegments.push_back(
            ZorvanTest::Navigation::WallLine(DataTypes::Line(x, y, x + 0.2f * std::cos(h), y + 0.2f * std::sin(h))));
    }

    struct Case {
        const char* what;
        const Map* map;
        float clearance;
        bool warns;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const Case& c :
         {Case{"landmark of 5e-5 m", &tiny, 0.6f, false}, Case{"non-finite terminal points", &broken, 0.6f, false},
          Case{"5000 landmarks", &crowded, 0.6f, false}, Case{"clearance 0", &loop, 0.0f, true},
          Case{"clearance negative", &loop, -0.5f, true}, Case{"clearance NaN", &loop, nan, true},
          Case{"clearance infinite", &loop, std::numeric_limits<float>::infinity(), true}}) {
        DrainRelay();
        std::deque<Pose> route;
        EXPECT_NO_THROW(route = PathPlanner().PlanGlobal(*c.map, start, goal, c.clearance)) << c.what;
        const auto entries = DrainRelay();
        EXPECT_EQ(TextsOf(entries, LogLevel::WARN).size(), c.warns ? 1u : 0u) << c.what;
        EXPECT_TRUE(TextsOf(entries, LogLevel::ERROR).empty()) << c.what;
        ASSERT_FALSE(route.empty()) << c.what;
        EXPECT_EQ(route.back(), goal) << c.what;
        // Every leg stays off the true walls (a clearance of 0 only keeps
        // the route out of the walls' own cells).
        Pose from = start;
        for (const Pose& to : route) {
            for (const DataTypes::Line& wall : world.Walls()) {
                DataTypes::Vector3 crossing;
                EXPECT_NE(DataTypes::Line(from.position, to.position).Intersection(wall, crossing), 0) << c.what;
            }
            for (const DataTypes::Vector3& p : {from.position, to.position})
                EXPECT_TRUE(world.IsFree(p, 0.0f)) << c.what;
            from = to;
        }
    }
}

} // namespace
