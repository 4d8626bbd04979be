// The free-space quad tree: building from a map, insertion, filling and
// merging, searches, location codes and the neighbour search.

#include "navigation/planning/QuadTree.h"
#include "navigation/planning/PathPlanner.h"

#include "support/ExpectThrowText.h"
#include "support/LogCapture.h"
#include "support/navigation/ScanWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Zorvan::Logging::LogLevel;
using Zorvan::Navigation::PathPlanning::countDigits;
using Zorvan::Navigation::PathPlanning::FSMInstruction;
using Zorvan::Navigation::PathPlanning::Point;
using Zorvan::Navigation::PathPlanning::QuadTree;
using Zorvan::Navigation::SLAM::Map;
using ZorvanTest::DrainRelay;
using ZorvanTest::TextsOf;

// The 40 m square with the given smallest size.
QuadTree Square(float minSize) { return QuadTree({-20.0f, 20.0f}, {20.0f, -20.0f}, {}, minSize); }

// Occupied points inserted, then filled and pruned as the planner does.
QuadTree Built(float minSize, const std::vector<Point>& occupied)
{
    QuadTree tree = Square(minSize);
    for (const Point& p : occupied)
        tree.InsertNode(p, 1);
    tree.Fill();
    tree.Prune();
    return tree;
}

Map MapOf(const std::vector<DataTypes::Line>& walls)
{
    Map map;
    ZorvanTest::Navigation::InitWithDefaults(map);
    for (const DataTypes::Line& wall : walls)
        map.m_LineSegments.push_back(ZorvanTest::Navigation::WallLine(wall));
    return map;
}

std::vector<int> Sorted(std::vector<int> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

const QuadTree& Leaf(QuadTree& tree, int code)
{
    std::vector<unsigned int> digits;
    for (int c = code; c > 0; c /= 10)
        digits.push_back(static_cast<unsigned int>(c % 10));
    return *tree.GoTo(digits);
}

TEST(QuadTree, BuiltFromMaps)
{
    struct Case {
        const char* what;
        std::vector<DataTypes::Line> walls;
        bool singleFreeRoot;
    };
    const Case cases[] = {
        {"no lines", {}, true},
        {"a line outside the square", {DataTypes::Line(25.0f, 0.0f, 30.0f, 0.0f)}, true},
        {"a line crossing the square", {DataTypes::Line(-1.0f, 1.0f, 1.0f, 1.0f)}, false},
    };
    for (const Case& c : cases) {
        QuadTree tree;
        tree.CreateFromMap(MapOf(c.walls), 0.15f, 0.6f);
        tree.Fill();
        tree.Prune();
        std::vector<int> free;
        tree.FindAllFreeNodes(free);
        if (c.singleFreeRoot) {
            EXPECT_EQ(tree.m_Value, 0) << c.what;
            EXPECT_EQ(free, std::vector<int>{0}) << c.what;
            EXPECT_TRUE(tree.GetNeighboursOf(0).empty()) << c.what;
            EXPECT_EQ(tree.Search({1.0f, 1.0f}), 0) << c.what;
        } else {
            EXPECT_GT(free.size(), 1u) << c.what;
        }
    }

    // With the planner's 0.15 m the occupied cells are 0.15625 m squares at
    // depth 8 (Prune merges four of them where they fill a parent).
    QuadTree tree;
    tree.CreateFromMap(MapOf({DataTypes::Line(-1.0f, 1.0f, 1.0f, 1.0f)}), 0.15f, 0.6f);
    tree.Fill();
    const int code = tree.Search({0.0f, 1.0f});
    ASSERT_GT(code, 0);
    EXPECT_EQ(countDigits(code), 7);
    const QuadTree& leaf = Leaf(tree, code);
    EXPECT_EQ(leaf.m_Value, 1);
    EXPECT_FLOAT_EQ(leaf.m_BottomRight.x - leaf.m_TopLeft.x, 0.15625f);
    tree.Prune();
    EXPECT_EQ(Leaf(tree, tree.Search({0.0f, 1.0f})).m_Value, 1);
    // The band reaches about 0.3 m either side of the line.
    EXPECT_EQ(Leaf(tree, tree.Search({0.0f, 1.2f})).m_Value, 1);
    EXPECT_EQ(Leaf(tree, tree.Search({0.0f, 0.8f})).m_Value, 1);
    EXPECT_EQ(Leaf(tree, tree.Search({0.0f, 1.5f})).m_Value, 0);
}

// Same structure, values and bounds below both nodes.
void ExpectSameTree(const QuadTree& a, const QuadTree& b, const std::string& what)
{
    // Digits, not codes: deeper than nine levels codes overflow.
    ASSERT_EQ(a.m_LocationCode, b.m_LocationCode) << what;
    ASSERT_EQ(a.m_Value, b.m_Value) << what << ", depth " << a.m_LocationCode.size();
    ASSERT_EQ(a.m_TopLeft.x, b.m_TopLeft.x) << what;
    ASSERT_EQ(a.m_BottomRight.y, b.m_BottomRight.y) << what;
    const std::pair<const QuadTree*, const QuadTree*> children[] = {
        {a.m_NorthWest.get(), b.m_NorthWest.get()},
        {a.m_NorthEast.get(), b.m_NorthEast.get()},
        {a.m_SouthWest.get(), b.m_SouthWest.get()},
        {a.m_SouthEast.get(), b.m_SouthEast.get()},
    };
    for (const auto& [x, y] : children) {
        ASSERT_EQ(x == nullptr, y == nullptr) << what << ", depth " << a.m_LocationCode.size();
        if (x != nullptr)
            ExpectSameTree(*x, *y, what);
    }
}

// Rasterising inserts one sample per smallest cell, without a list of the
// samples: the tree must be the one inserting every listed sample gives,
// also for lines on midlines and cell edges, across the border, and for
// smallest sizes with and without the table of cells.
TEST(QuadTree, BuiltFromMapsAsEverySampleInsertedBuildsIt)
{
    using DataTypes::Line;
    struct Case {
        const char* what;
        std::vector<Line> walls;
        float minSize;
        float width;
    };
    const std::vector<Line> edges = {Line(0.0f, -3.0f, 0.0f, 3.0f), Line(-3.0f, 0.0f, 3.0f, 0.0f),
                                     Line(0.46875f, -2.0f, 0.46875f, 2.0f), Line(-2.0f, -0.3125f, 2.0f, -0.3125f)};
    const std::vector<Line> odd = {Line(-25.0f, 19.9f, 5.0f, 19.9f), Line(-20.0f, -20.0f, 20.0f, 20.0f),
                                   Line(3.0f, 3.0f, 3.001f, 3.0f), Line(19.95f, -5.0f, 19.95f, 5.0f),
                                   Line(1.0f, 1.0f, 1.00005f, 1.0f)};
    const Case cases[] = {
        {"midlines and cell edges", edges, 0.15f, 0.6f},
        {"midlines and cell edges, no width", edges, 0.15f, 0.0f},
        // A point on an edge belongs west (north); one counted in the wrong
        // cell would hide the line inside that cell.
        {"on a vertical edge, then just east of it",
         {Line(0.46875f, -1.0f, 0.46875f, 1.0f), Line(0.5f, -1.0f, 0.5f, 1.0f)},
         0.15f,
         0.0f},
        {"on a horizontal edge, then just south of it",
         {Line(-1.0f, -0.3125f, 1.0f, -0.3125f), Line(-1.0f, -0.35f, 1.0f, -0.35f)},
         0.15f,
         0.0f},
        {"border, diagonal, short lines", odd, 0.15f, 0.6f},
        {"larger cells", odd, 0.3f, 0.9f},
        {"smaller cells", edges, 0.05f, 0.2f},
        {"root alone", edges, 25.0f, 1.0f},
        {"deeper than the table", {Line(0.1f, 0.1f, 0.2f, 0.13f)}, 0.01f, 0.0f},
    };
    for (const Case& c : cases) {
        const Map map = MapOf(c.walls);
        QuadTree built;
        built.CreateFromMap(map, c.minSize, c.width);
        QuadTree inserted({-20.0f, 20.0f}, {20.0f, -20.0f}, {}, c.minSize);
        std::vector<Zorvan::Navigation::SLAM::LineSegment> lines;
        map.GetLineSegments(lines);
        std::vector<DataTypes::Vector3> points;
        for (auto& line : lines) {
            if (!(line.GetLength() > 1e-4))
                continue;
            line.GetPointsAlongLine(points, c.minSize / 10.0f, c.width);
            for (const DataTypes::Vector3& p : points)
                inserted.InsertNode({p.x, p.y}, 1);
        }
        ExpectSameTree(built, inserted, c.what);
    }
    for (const char* name : {"loop", "lshape"}) {
        const Map map = ZorvanTest::Navigation::WorldMap(ZorvanTest::Navigation::ScanWorld::Load(name));
        QuadTree built;
        built.CreateFromMap(map, 0.15f, 0.6f);
        QuadTree inserted({-20.0f, 20.0f}, {20.0f, -20.0f}, {}, 0.15f);
        std::vector<Zorvan::Navigation::SLAM::LineSegment> lines;
        map.GetLineSegments(lines);
        std::vector<DataTypes::Vector3> points;
        for (auto& line : lines) {
            line.GetPointsAlongLine(points, 0.015f, 0.6f);
            for (const DataTypes::Vector3& p : points)
                inserted.InsertNode({p.x, p.y}, 1);
        }
        ExpectSameTree(built, inserted, name);
    }
}

TEST(QuadTree, InsertionSearchAndCodes)
{
    // The first insertion wins in a smallest cell.
    QuadTree tree = Square(0.15f);
    tree.InsertNode({5.01f, 5.01f}, 1);
    tree.InsertNode({5.02f, 5.02f}, 0);
    tree.Fill();
    const int code = tree.Search({5.015f, 5.015f});
    EXPECT_EQ(Leaf(tree, code).m_Value, 1);

    // A point on the midlines is stored west and north.
    QuadTree mid = Square(5.0f);
    mid.InsertNode({0.0f, 0.0f}, 1);
    mid.Fill();
    const int midCode = mid.Search({0.0f, 0.0f});
    EXPECT_EQ(midCode, 144);
    EXPECT_EQ(Leaf(mid, midCode).m_Value, 1);
    EXPECT_TRUE(mid.m_NorthWest && mid.m_NorthWest->m_Value == -1);

    struct Case {
        Point p;
        int code;
    };
    for (const Case c : {Case{{20.01f, 0.0f}, -1}, Case{{-20.01f, 0.0f}, -1}, Case{{0.0f, 20.5f}, -1},
                         Case{{0.0f, -21.0f}, -1}, Case{{-19.0f, 19.0f}, 11}, Case{{19.0f, -19.0f}, 4},
                         Case{{20.0f, -20.0f}, 4}, Case{{-20.0f, 20.0f}, 11}, Case{{-2.0f, 2.0f}, 144}})
        EXPECT_EQ(mid.Search(c.p), c.code) << c.p.x << ", " << c.p.y;
    EXPECT_TRUE(mid.inBoundary({20.0f, -20.0f}));
    EXPECT_FALSE(mid.inBoundary({20.01f, 0.0f}));
    EXPECT_EQ(mid.GetLocationCode(), 0);
    const Point centre = Leaf(mid, 144).GetCenterPoint();
    EXPECT_FLOAT_EQ(centre.x, -2.5f);
    EXPECT_FLOAT_EQ(centre.y, 2.5f);

    ZorvanTest::ExpectThrowText<std::runtime_error>([&] { mid.GoTo({5}); }, "A runtime error has occured.");
    ZorvanTest::ExpectThrowText<std::runtime_error>([&] { mid.GoTo({0, 1}); }, "A runtime error has occured.");
}

TEST(QuadTree, NeighboursAcrossCellSizes)
{
    // 5 m cells; the occupied cell 121 splits the north-west quadrant's
    // north-east child, so the north-east quadrant (20 m) faces 14 (10 m)
    // and 122, 124 (5 m).
    QuadTree tree = Built(5.0f, {{-9.0f, 19.0f}});
    std::vector<int> free;
    tree.FindAllFreeNodes(free);
    EXPECT_EQ(free, (std::vector<int>{11, 13, 123, 122, 124, 14, 3, 2, 4}));
    EXPECT_EQ(Sorted(tree.GetNeighboursOf(2)), (std::vector<int>{4, 14, 122, 124}));
    for (int small : {14, 122, 124}) {
        const std::vector<int> n = tree.GetNeighboursOf(small);
        EXPECT_EQ(std::count(n.begin(), n.end(), 2), 1) << small;
    }
    // Border cells: nothing outward.
    EXPECT_TRUE(tree.GetNeighbourID({2}, FSMInstruction::Up, 0).empty());
    EXPECT_TRUE(tree.GetNeighbourID({2}, FSMInstruction::Right, 0).empty());
    EXPECT_TRUE(tree.GetNeighbourID({1, 2, 2}, FSMInstruction::Up, 0).empty());
    EXPECT_EQ(tree.GetNeighbourID({1, 2, 2}, FSMInstruction::Right, 0), (std::vector<unsigned int>{2, 1, 1}));
    EXPECT_EQ(tree.GetNeighbourID({1, 2, 2}, FSMInstruction::Down, 0), (std::vector<unsigned int>{1, 2, 4}));
    EXPECT_EQ(tree.GetNeighbourID({1, 4}, FSMInstruction::Down, 0), (std::vector<unsigned int>{3, 2}));
    // The occupied cell is nobody's neighbour.
    for (int code : free) {
        const std::vector<int> n = tree.GetNeighboursOf(code);
        EXPECT_EQ(std::count(n.begin(), n.end(), 121), 0) << code;
    }

    // A subdivided neighbour needs one of the four directions.
    std::vector<int> out;
    ZorvanTest::ExpectThrowText<std::out_of_range>(
        [&] { tree.GetNodeAt({1}, FSMInstruction::Halt, out); },
        "vector::_M_range_check: __n (which is 4) >= this->size() (which is 4)");
    tree.GetNodeAt({1, 2}, FSMInstruction::Left, out);
    EXPECT_EQ(Sorted(out), (std::vector<int>{122, 124}));

    DrainRelay();
    EXPECT_TRUE(tree.GetNeighbourID({1, 0}, FSMInstruction::Down, 0).empty());
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR), std::vector<std::string>{"impossible"});
}

TEST(QuadTree, PruneMergesOnePassAtATime)
{
    // Four occupied smallest cells fill their parent (code 1111 … 1114 of
    // 2.5 m cells): merged into one occupied 5 m cell.
    QuadTree four = Built(2.5f, {{-19.0f, 19.0f}, {-16.0f, 19.0f}, {-19.0f, 16.0f}, {-16.0f, 16.0f}});
    const QuadTree& parent = Leaf(four, 111);
    EXPECT_EQ(parent.m_Value, 1);
    EXPECT_FALSE(parent.m_NorthWest);
    // One free and three occupied: not merged.
    QuadTree three = Built(2.5f, {{-19.0f, 19.0f}, {-16.0f, 19.0f}, {-19.0f, 16.0f}});
    EXPECT_EQ(Leaf(three, 111).m_Value, -1);
    EXPECT_EQ(Leaf(three, 1114).m_Value, 0);

    // Sixteen occupied cells filling 11: the four 5 m parents merge in the
    // first pass, 11 itself only in the second.
    std::vector<Point> sixteen;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            sixteen.push_back({-18.75f + 2.5f * i, 18.75f - 2.5f * j});
    QuadTree tree = Built(2.5f, sixteen);
    EXPECT_EQ(Leaf(tree, 11).m_Value, -1);
    EXPECT_EQ(Leaf(tree, 111).m_Value, 1);
    tree.Prune();
    EXPECT_EQ(Leaf(tree, 11).m_Value, 1);
}

TEST(QuadTree, CountDigits)
{
    for (int v = -9; v <= 9; ++v)
        EXPECT_EQ(countDigits(v), 0) << v;
    EXPECT_EQ(countDigits(14), 1);
    EXPECT_EQ(countDigits(-14), 1);
    EXPECT_EQ(countDigits(12345678), 7);
}

} // namespace
