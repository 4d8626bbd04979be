// Element order of DXF paths: joining touching ends in file order, the
// automatic order with combined objects, nearest insertion and the start
// after the largest gap, and the points of elements turned around.

#include "PathFileTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace ZorvanTest;
using DataTypes::Vector3;
using StartEndPoint = PathFile::StartEndPoint;

// Drops the point types so a test can compare coordinates alone. The comparison is exact, with no
// tolerance, so it suits fixtures whose coordinates come through unrounded.
std::vector<Vector3> Positions(const PathFile& file)
{
    std::vector<Vector3> positions;
    for (const PathFile::MatPoint& p : file.m_FilePoints)
        positions.push_back({p.x, p.y, p.z});
    return positions;
}

TEST(PathFileOrder, LinesDrawnEndToStartAreOneSubPathInBothModes)
{
    // Each line here ends where the next one starts, so nothing has to be turned around and both
    // modes must give the same points.
    for (bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "automatic" : "file order");
        PathFile file(PathOptions(automatic));
        ReadFixture(file, "end_to_start_R12.dxf");
        // Joining does not merge the shared corner: (10, 0, 0) stays in the list twice, and only
        // the types of the two copies change from last and first to 0.
        EXPECT_EQ(Positions(file), (std::vector<Vector3>{{0, 0, 0}, {10, 0, 0}, {10, 0, 0}, {10, 10, 0}}));
        EXPECT_EQ(Types(file), (std::vector<int>{1, 0, 0, 2}));
        ASSERT_EQ(file.SubPaths().size(), 1u);
    }
}

TEST(PathFileOrder, LinesDrawnStartToStartJoinWithTheFirstReversed)
{
    PathFile automatic(PathOptions(true));
    ReadFixture(automatic, "start_to_start_R12.dxf");
    // The two lines share their start (0, 0, 0). Turning the first one makes it end there, so the
    // second can follow in the direction it was drawn.
    EXPECT_EQ(Positions(automatic), (std::vector<Vector3>{{10, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 10, 0}}));
    EXPECT_EQ(Types(automatic), (std::vector<int>{1, 0, 0, 2}));
    ASSERT_EQ(automatic.m_CombinedObjects.size(), 1u);
    // An identifier is the base of its kind plus a number counted from one, so IdLine + 1 belongs
    // to m_LineElements[0]. The combined object gets an identifier of its own and refers to its
    // two parts by theirs.
    EXPECT_EQ(automatic.m_CombinedObjects[0].id, PathFile::IdCombined + 1);
    EXPECT_EQ(automatic.m_CombinedObjects[0].first, PathFile::IdLine + 1);
    EXPECT_EQ(automatic.m_CombinedObjects[0].second, PathFile::IdLine + 2);
    EXPECT_EQ(automatic.m_LineElements[0].x1, 10.0f); // turned around for good

    PathFile fileOrder(PathOptions(false));
    ReadFixture(fileOrder, "start_to_start_R12.dxf");
    // File order never turns an element: the first line ends at (10, 0, 0), the second starts at
    // (0, 0, 0), and so two strokes remain.
    EXPECT_EQ(Types(fileOrder), (std::vector<int>{1, 2, 1, 2}));
    EXPECT_EQ(fileOrder.SubPaths().size(), 2u);
}

TEST(PathFileOrder, SeparateStrokesGetAShortTravelOrder)
{
    // Lines 100-110, 20-0 (drawn backwards), 50-60 and a point at 30, all on
    // y = 0. The closest pair is the point and 20-0; both other lines go
    // into the gaps forwards, and the tour starts after its largest gap.
    PathFile file(PathOptions(true));
    ReadFixture(file, "strokes_R12.dxf");
    // Seen as a closed tour, the gaps are 30 (0 to 30), 20 (30 to 50), 40 (60 to 100) and 90 (110
    // back to 20). The path therefore starts after the 90, at x = 20.
    EXPECT_EQ(
        Positions(file),
        (std::vector<Vector3>{{20, 0, 0}, {0, 0, 0}, {30, 0, 0}, {50, 0, 0}, {60, 0, 0}, {100, 0, 0}, {110, 0, 0}}));
    // Type 3 marks a point that is a whole sub-path by itself, first and last at once.
    EXPECT_EQ(Types(file), (std::vector<int>{1, 2, 3, 1, 2, 1, 2}));
    const auto ranges = file.SubPaths();
    ASSERT_EQ(ranges.size(), 4u);
    // A range is the index of its first point and the index one past its last, so the single point
    // at index 2 gives {2, 3}.
    EXPECT_EQ(ranges[1], (std::pair<std::size_t, std::size_t>{2, 3}));
}

TEST(PathFileOrder, TouchingElementsOfEveryKindFormOneSubPath)
{
    // A square of a line, an arc, a bulged polyline and a line drawn
    // backwards, in scrambled file order.
    PathFile file(PathOptions(true));
    ReadDxfText(file,
                Dxf({{"0", "LINE"}, {"10", "10"},    {"20", "10"},        {"30", "0"},   {"11", "0"},  {"21", "10"},
                     {"31", "0"},   {"0", "LINE"},   {"10", "0"},         {"20", "0"},   {"30", "0"},  {"11", "5"},
                     {"21", "0"},   {"31", "0"},     {"0", "LWPOLYLINE"}, {"90", "2"},   {"70", "0"},  {"10", "10"},
                     {"20", "5"},   {"42", "-0.25"}, {"10", "10"},        {"20", "10"},  {"0", "ARC"}, {"10", "5"},
                     {"20", "5"},   {"30", "0"},     {"40", "5"},         {"50", "270"}, {"51", "360"}}));
    // Line (0,0)-(5,0), arc from (5,0) to (10,5), polyline to (10,10), line
    // back to (0,10): one stroke of about 28 mm, without jumps.
    const auto ranges = file.SubPaths();
    ASSERT_EQ(ranges.size(), 1u);
    const std::vector<Vector3> points = Positions(file);
    float length = 0.0f;
    for (std::size_t i = 0; i + 1 < points.size(); ++i)
        length += PathFile::Distance(points[i], points[i + 1]);
    // The parts are 5 for the line, 7.85 for the quarter circle of radius 5, 5.2 for the bulged
    // segment and 10 for the last line, 28.06 in all. Doubled corner points add nothing, while a
    // jump between elements would lengthen the sum.
    EXPECT_NEAR(length, 28.0f, 0.5f);
    EXPECT_TRUE(PathFile::pointIsEqual(points.front(), {0, 0, 0}));
    EXPECT_TRUE(PathFile::pointIsEqual(points.back(), {0, 10, 0}));
}

TEST(PathFileOrder, ArcsTurnedAroundRunBackwards)
{
    PathFile file(PathOptions(false));
    ReadDxfText(file,
                Dxf({{"0", "ARC"}, {"10", "0"}, {"20", "0"}, {"30", "0"}, {"40", "10"}, {"50", "30"}, {"51", "120"}}));
    // Forwards: 30 ... 120 and 120 once more (K runs to the end plus one).
    file.m_FilePoints.clear();
    // addElement appends to m_FilePoints, so the list is emptied before each call to leave just
    // this element's points.
    file.addElement(PathFile::IdCircle + 1, false);
    // One point per degree from 30 to 120 is 91 points, and the repeated end makes 92. Index 90 is
    // thus the first of the two points at 120 degrees.
    ASSERT_EQ(file.m_FilePoints.size(), 92u);
    EXPECT_TRUE(Near(file.m_FilePoints[90], 10 * std::cos(120 * std::numbers::pi / 180),
                     10 * std::sin(120 * std::numbers::pi / 180), 0));
    EXPECT_EQ(file.m_FilePoints[90].x, file.m_FilePoints[91].x);
    EXPECT_EQ(file.m_FilePoints.front().type, PathFile::TypeFirst);
    EXPECT_EQ(file.m_FilePoints.back().type, PathFile::TypeLast);

    file.swapElementDirection(PathFile::IdCircle + 1);
    EXPECT_TRUE(file.m_CircleElements[0].reversed);
    file.m_FilePoints.clear();
    file.addElement(PathFile::IdCircle + 1, false);
    // Backwards the end point is not repeated, so the count is one lower than forwards: index 0 is
    // at 120 degrees and index 90 at 30.
    ASSERT_EQ(file.m_FilePoints.size(), 91u);
    for (std::size_t i = 0; i < 91; ++i) {
        const double degrees = 120.0 - static_cast<double>(i);
        EXPECT_TRUE(Near(file.m_FilePoints[i], 10 * std::cos(degrees * std::numbers::pi / 180),
                         10 * std::sin(degrees * std::numbers::pi / 180), 0))
            << i;
    }
}

TEST(PathFileOrder, PolylinesTurnedAroundMoveTheirBulges)
{
    PathFile file(PathOptions(false));
    ReadDxfText(file,
                Dxf({{"0", "LWPOLYLINE"},
                     {"90", "3"},
                     {"70", "0"},
                     {"10", "0"},
                     {"20", "0"},
                     {"42", "0.5"},
                     {"10", "10"},
                     {"20", "0"},
                     {"42", "-0.3"},
                     {"10", "10"},
                     {"20", "10"}}));
    // A bulge is stored at the vertex where its segment starts, and its sign gives the side the
    // arc bends to. Turning the polyline must therefore move each bulge to the segment's other
    // vertex and negate it: 0.5 and -0.3 become 0.3 and -0.5, in that order.
    file.swapElementDirection(PathFile::IdPolyline + 1);
    const auto& v = file.m_PolylineElements[0].vertices;
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].y, 10.0f);
    EXPECT_FLOAT_EQ(v[0].bulge, 0.3f);
    EXPECT_EQ(v[1].x, 10.0f);
    EXPECT_FLOAT_EQ(v[1].bulge, -0.5f);
    EXPECT_EQ(v[2].x, 0.0f);
    // No segment starts at the last vertex, so its bulge is zero.
    EXPECT_EQ(v[2].bulge, 0.0f);
    // The first segment's arc still bends below y = 0, by its sagitta of 2.5.
    file.m_FilePoints.clear();
    file.addElement(PathFile::IdPolyline + 1, false);
    float lowest = 0.0f;
    // The window keeps only the segment between (0, 0) and (10, 0). The other arc bows inwards to
    // x = 8.5 at half height, but below y = 2 it stays just right of x = 9. The sagitta is bulge
    // times half the chord, 0.5 * 5 = 2.5.
    for (const PathFile::MatPoint& p : file.m_FilePoints)
        if (p.x > 0.5f && p.x < 9.0f && p.y < 2.0f) {
            EXPECT_LE(p.y, 0.0f);
            lowest = std::min(lowest, p.y);
        }
    EXPECT_NEAR(lowest, -2.5f, 0.05f);
}

// The insertion search as written: every unordered object, every gap,
// forward then reversed, a strictly smaller cost replaces the best.
std::vector<StartEndPoint> LiteralOrder(std::vector<StartEndPoint> unordered)
{
    std::vector<StartEndPoint> order;
    // A single object has no partner for the starting pair. The list must not be empty, because
    // the lines below read entries 0 and 1.
    if (unordered.size() == 1)
        return unordered;
    std::size_t bestA = 0, bestB = 1;
    // The starting pair is the closest end-to-start pair as drawn; neither object is tried
    // reversed here. The strict comparison keeps the first of equally close pairs.
    float best = PathFile::Distance(unordered[0].end, unordered[1].start);
    for (std::size_t a = 0; a < unordered.size(); ++a)
        for (std::size_t b = 0; b < unordered.size(); ++b)
            if (a != b && PathFile::Distance(unordered[a].end, unordered[b].start) < best) {
                best = PathFile::Distance(unordered[a].end, unordered[b].start);
                bestA = a;
                bestB = b;
            }
    order.push_back(unordered[bestA]);
    order.push_back(unordered[bestB]);
    // The higher index goes first; erasing the lower one before it would shift the other object
    // down by one.
    unordered.erase(unordered.begin() + static_cast<long>(std::max(bestA, bestB)));
    unordered.erase(unordered.begin() + static_cast<long>(std::min(bestA, bestB)));
    while (!unordered.empty()) {
        // Starting from the cost of the first candidate, rather than a huge number, leaves that
        // candidate in place when all costs are equal.
        float cost = PathFile::InsertionCost(order, 0, unordered[0], false);
        std::size_t u = 0, gap = 0;
        bool reversed = false;
        for (std::size_t i = 0; i < unordered.size(); ++i)
            for (std::size_t j = 0; j < order.size(); ++j)
                for (bool r : {false, true}) {
                    const float c = PathFile::InsertionCost(order, j, unordered[i], r);
                    if (c < cost) {
                        cost = c;
                        u = i;
                        gap = j;
                        reversed = r;
                    }
                }
        StartEndPoint item = unordered[u];
        if (reversed)
            std::swap(item.start, item.end);
        // Gap j lies behind order[j], hence the + 1. For the last j it is the closing gap back to
        // the first object, and the item is appended.
        order.insert(order.begin() + static_cast<long>(gap + 1), item);
        unordered.erase(unordered.begin() + static_cast<long>(u));
    }
    const std::size_t n = order.size();
    if (n > 2) {
        // The gap in front of object k, with the tour closed. Adding n before subtracting one
        // keeps the unsigned index from wrapping at k = 0, where the gap runs from the last object
        // to the first.
        auto gapAt = [&](std::size_t k) { return PathFile::Distance(order[(k + n - 1) % n].end, order[k].start); };
        // The search starts at 1, so object 1 keeps its place as the start unless another gap is
        // strictly larger; among larger equal gaps the lowest index wins.
        std::size_t start = 1;
        for (std::size_t k = 0; k < n; ++k)
            if (gapAt(k) > gapAt(start))
                start = k;
        std::rotate(order.begin(), order.begin() + static_cast<long>(start), order.end());
    }
    return order;
}

TEST(PathFileOrder, InsertionMatchesTheFullSearch)
{
    // The result must equal the plain search object by object, not merely be as short, so a faster
    // search has to reproduce its tie rules too.
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 random(seed);
        // Grid coordinates make many equal costs, so the tie rules count.
        const bool grid = seed % 2 == 0;
        // Every third seed draws from three values per axis, only nine places on the grid, so many
        // ends coincide.
        std::uniform_int_distribution<int> cell(0, seed % 3 == 0 ? 2 : 6);
        // Some drawings small, so that costs crowd near each list's threshold.
        const float extent = seed % 4 == 1 ? 3.0f : 500.0f;
        std::uniform_real_distribution<float> coordinate(-extent, extent);
        auto point = [&]() -> Vector3 {
            if (grid)
                return {10.0f * static_cast<float>(cell(random)), 10.0f * static_cast<float>(cell(random)), 0.0f};
            return {coordinate(random), coordinate(random), coordinate(random) / 50.0f};
        };
        // Gives between 6 and 149 objects over the 40 seeds, always enough for the starting pair.
        const std::size_t count = 2 + (seed * 7) % 150;
        std::vector<StartEndPoint> objects;
        for (std::size_t i = 0; i < count; ++i)
            // Identifiers that name no element: turning them around changes nothing else.
            objects.push_back({static_cast<int>(i) + 1, point(), point()});
        PathFile file;
        // The list is filled directly, without reading a file; the heuristic takes the objects out
        // of it, which is why it must be empty afterwards.
        file.m_UnorderedObjects = objects;
        file.NearestInsertionHeuristik();
        const std::vector<StartEndPoint> expected = LiteralOrder(objects);
        ASSERT_EQ(file.m_OrderedObjects.size(), expected.size()) << "seed " << seed;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(file.m_OrderedObjects[i].id, expected[i].id) << "seed " << seed << " at " << i;
            // The identifier shows which object was placed, the start shows whether it was turned
            // around.
            EXPECT_EQ(file.m_OrderedObjects[i].start, expected[i].start) << "seed " << seed << " at " << i;
        }
        EXPECT_TRUE(file.m_UnorderedObjects.empty());
    }
}

TEST(PathFileOrder, LongChainsJoinIntoOneSubPath)
{
    // 3000 segments of one zig-zag stroke, every other one drawn backwards
    // and the whole in reverse file order.
    std::vector<std::pair<std::string, std::string>> pairs;
    const int n = 3000;
    for (int i = n - 1; i >= 0; --i) {
        const float x0 = static_cast<float>(i), x1 = static_cast<float>(i + 1);
        const float y0 = static_cast<float>(i % 2), y1 = static_cast<float>((i + 1) % 2);
        // Neighbours thus meet end to end or start to start: segment 0 runs from x = 0 to 1 and
        // segment 1 from 2 to 1. No two can be joined without turning one around.
        const bool backwards = i % 2 == 1;
        for (const auto& pair :
             std::vector<std::pair<std::string, std::string>>{{"0", "LINE"},
                                                              {"10", std::to_string(backwards ? x1 : x0)},
                                                              {"20", std::to_string(backwards ? y1 : y0)},
                                                              {"30", "0"},
                                                              {"11", std::to_string(backwards ? x0 : x1)},
                                                              {"21", std::to_string(backwards ? y0 : y1)},
                                                              {"31", "0"}})
            pairs.push_back(pair);
    }
    PathFile file(PathOptions(true));
    ReadDxfText(file, Dxf(pairs));
    ASSERT_EQ(file.m_FilePoints.size(), 2u * n);
    ASSERT_EQ(file.SubPaths().size(), 1u);
    // Points 2k and 2k + 1 belong to one segment, which spans 1 in x. The absolute value allows
    // the stroke to run either way.
    for (std::size_t i = 0; i + 1 < file.m_FilePoints.size(); i += 2)
        EXPECT_LT(std::fabs(file.m_FilePoints[i + 1].x - file.m_FilePoints[i].x), 1.001f);
    // Every odd index and the one after it are the two copies of a shared corner, so they must
    // coincide.
    for (std::size_t i = 1; i + 1 < file.m_FilePoints.size(); i += 2)
        EXPECT_TRUE(PathFile::pointIsEqual({file.m_FilePoints[i].x, file.m_FilePoints[i].y, 0},
                                           {file.m_FilePoints[i + 1].x, file.m_FilePoints[i + 1].y, 0}))
            << i;
}

TEST(PathFileOrder, FileOrderJoinsTouchingEndsOnly)
{
    PathFile file(PathOptions(false));
    // The gap of 0.0005 counts as touching and the gap of 0.5 does not. The joined pair changes
    // its types from 2, 1 to 0, 0, and the last stroke keeps its own first and last point.
    file.m_FilePoints = {{0, 0, 0, 1}, {1, 0, 0, 2}, {1.0005f, 0, 0, 1}, {2, 0, 0, 2}, {2.5f, 0, 0, 1}, {3, 0, 0, 2}};
    file.combineNeighbours();
    EXPECT_EQ(Types(file), (std::vector<int>{1, 0, 0, 2, 1, 2}));
}

} // namespace
