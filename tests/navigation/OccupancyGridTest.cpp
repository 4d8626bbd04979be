// The occupancy grid's cells, rays, standstill rule and scan alignment.

#include "navigation/OccupancyGrid.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Logging::LogLevel;
using Zorvan::Navigation::OccupancyGrid;
using ZorvanTest::DrainRelay;
using ZorvanTest::TextsOf;
using namespace std::chrono_literals;

// 100 × 100 cells of 0.05 m about (0, 0).
void Standard(OccupancyGrid& grid) { grid.Initialize(100, 100, 0.05, 0.0, 0.0, 3.0); }

// Marks one cell occupied by a ray from outside the grid (no cell freed).
void Mark(OccupancyGrid& grid, int col, int row) { grid.AddLaserLine(-1, -1, col, row); }

// The state of cell (col, row) of the standard grid, read at its centre.
int StateOf(const OccupancyGrid& grid, int col, int row)
{
    return grid.GetCellState((col - 50) * 0.05, (row - 50) * 0.05);
}

TEST(OccupancyGrid, WorldToCellAndStates)
{
    struct Case {
        const char* what;
        int col, row; // cell marked occupied first (−1: none)
        double x, y; // query
        int state;
    };
    const Case cases[] = {
        {"origin maps to the centre cell", 50, 50, 0.0, 0.0, 1},
        {"the next cell is apart", 50, 50, 0.05, 0.0, 0},
        {"half a cell below the centre rounds up", 50, 50, -0.0249, 0.0, 1},
        {"lower corner maps to cell (0, 0)", 0, 0, -2.5, -2.5, 1},
        {"the last cell answers its own state", 99, 99, 2.45, 2.45, 1},
        {"column 100 is outside", -1, -1, 2.5, 0.0, 2},
        {"below the grid is outside", -1, -1, 0.0, -2.55, 2},
        {"not a number is outside", -1, -1, std::nan(""), 0.0, 2},
        {"far away is outside", -1, -1, 1e300, -1e300, 2},
    };
    for (const Case& c : cases) {
        OccupancyGrid grid;
        Standard(grid);
        if (c.col >= 0)
            Mark(grid, c.col, c.row);
        EXPECT_EQ(grid.GetCellState(c.x, c.y), c.state) << c.what;
    }

    // ChangeCellState maps half a cell lower: (0.025, 0.025) is cell (50, 50).
    OccupancyGrid grid;
    Standard(grid);
    grid.ChangeCellState(0.025, 0.025, -1);
    EXPECT_EQ(StateOf(grid, 50, 50), -1);
    grid.ChangeCellState(100.0, 0.0, 1); // outside: nothing
    EXPECT_EQ(grid.GetCellState(100.0, 0.0), 2);
}

TEST(OccupancyGrid, RaysFreeUnknownCellsAndMarkTheirEnd)
{
    OccupancyGrid grid;
    Standard(grid);
    Mark(grid, 55, 50); // a wall on the way
    Mark(grid, 60, 50); // the end already occupied
    grid.AddLaserLine(50, 50, 60, 50);
    for (int col = 50; col < 60; ++col)
        EXPECT_EQ(StateOf(grid, col, 50), col == 55 ? 1 : -1) << col;
    EXPECT_EQ(StateOf(grid, 60, 50), 1);
    EXPECT_EQ(StateOf(grid, 61, 50), 0);

    // A free end cell becomes occupied; the freed cells stay free.
    grid.AddLaserLine(50, 52, 53, 50); // diagonal, ends on (53, 50), free
    EXPECT_EQ(StateOf(grid, 53, 50), 1);
    EXPECT_EQ(StateOf(grid, 50, 52), -1);

    // A point outside frees up to the edge and marks nothing.
    OccupancyGrid outside;
    Standard(outside);
    outside.AddLaserLine(50, 20, 150, 20);
    for (int col = 0; col < 100; ++col)
        EXPECT_EQ(StateOf(outside, col, 20), col >= 50 ? -1 : 0) << col;
    for (int row = 0; row < 100; ++row)
        for (int col = 0; col < 100; ++col)
            ASSERT_NE(StateOf(outside, col, row), 1) << col << ", " << row;
    // From outside: nothing on the way, the end cell alone.
    outside.AddLaserLine(-500, 70, 10, 70);
    EXPECT_EQ(StateOf(outside, 9, 70), 0);
    EXPECT_EQ(StateOf(outside, 10, 70), 1);
}

// The cells a ray frees, walked step by step as the rule reads: both tests
// on the error from before the step, stop before the end or on leaving.
std::vector<int> FreedByTheStepRule(std::vector<int> cells, int size, int col0, int row0, int col1, int row1)
{
    const auto inside = [&](int c, int r) { return c >= 0 && r >= 0 && c < size && r < size; };
    const int dx = std::abs(col1 - col0), dy = std::abs(row1 - row0);
    const int sx = col1 > col0 ? 1 : -1, sy = row1 > row0 ? 1 : -1;
    int err = dx - dy;
    for (int c = col0, r = row0; inside(c, r) && !(c == col1 && r == row1);) {
        int& cell = cells[static_cast<std::size_t>(c + r * size)];
        if (cell == 0)
            cell = -1;
        const int e2 = 2 * err;
        if (e2 > -dy) {
            err -= dy;
            c += sx;
        }
        if (e2 < dx) {
            err += dx;
            r += sy;
        }
    }
    if (inside(col1, row1))
        cells[static_cast<std::size_t>(col1 + row1 * size)] = 1;
    return cells;
}

TEST(OccupancyGrid, RaysFreeTheCellsOfTheStepRuleInEveryDirection)
{
    // Seeded lines of every slope and direction in a 40 × 40 grid, over
    // cells already free, occupied or unknown; a few leave the grid.
    constexpr int kSize = 40;
    std::mt19937 random(73);
    std::uniform_int_distribution<int> inGrid(0, kSize - 1), near(-10, kSize + 9);
    OccupancyGrid grid;
    grid.Initialize(kSize, kSize, 0.05, 0.0, 0.0, 3.0);
    std::vector<int> expected(kSize * kSize, 0);
    const auto state = [&](int col, int row) {
        return grid.GetCellState((col - kSize / 2) * 0.05, (row - kSize / 2) * 0.05);
    };
    for (int line = 0; line < 400; ++line) {
        const int col0 = inGrid(random), row0 = inGrid(random);
        const bool leaves = line % 8 == 7;
        const int col1 = leaves ? near(random) : inGrid(random);
        const int row1 = leaves ? near(random) : inGrid(random);
        grid.AddLaserLine(col0, row0, col1, row1);
        expected = FreedByTheStepRule(expected, kSize, col0, row0, col1, row1);
        for (int row = 0; row < kSize; ++row)
            for (int col = 0; col < kSize; ++col)
                ASSERT_EQ(state(col, row), expected[static_cast<std::size_t>(col + row * kSize)])
                    << "after line " << line << " (" << col0 << ", " << row0 << ") → (" << col1 << ", " << row1
                    << "), cell " << col << ", " << row;
    }
}

TEST(OccupancyGrid, RayCastStopsAtTheFirstWallOrTheEdge)
{
    OccupancyGrid grid;
    Standard(grid);
    // Empty grid: leaves it at column 100 long before its 10 m.
    EXPECT_DOUBLE_EQ(grid.GetClosestWallDistance(Pose(0.0f, 0.0f, 0.0f)), 2.5);
    const Vector3 edge = grid.GetClosestWallPoint(Pose(0.0f, 0.0f, 0.0f));
    EXPECT_FLOAT_EQ(edge.x, 2.5f);
    EXPECT_FLOAT_EQ(edge.y, 0.0f);

    Mark(grid, 70, 50); // 1 m ahead
    Mark(grid, 50, 30); // 1 m to the right (−y)
    EXPECT_NEAR(grid.GetClosestWallDistance(Pose(0.0f, 0.0f, 0.0f)), 1.0, 1e-6);
    EXPECT_NEAR(grid.GetClosestWallDistance(Pose(0.0f, 0.0f, -1.5707964f)), 1.0, 1e-6);
    EXPECT_NEAR(grid.GetClosestWallDistance(Pose(0.0f, 0.0f, 3.1415927f)), 2.55, 1e-6); // column −1
    // Starting outside: the start cell itself.
    EXPECT_NEAR(grid.GetClosestWallDistance(Pose(3.0f, 0.0f, 3.1415927f)), 0.0, 1e-6);

    // The beams of one pose under one lock answer what each cast alone does,
    // heading + beam angle taken as a float.
    Mark(grid, 62, 61);
    Mark(grid, 41, 66);
    const Pose pose(0.013f, -0.021f, 0.4f);
    const double angles[] = {0.0, 0.3, 1.1, 1.9, 2.8, -0.7, -1.6, -2.9, 3.3};
    double distances[std::size(angles)] = {};
    grid.GetClosestWallDistances(pose, angles, std::size(angles), distances);
    for (std::size_t i = 0; i < std::size(angles); ++i)
        EXPECT_EQ(distances[i],
                  grid.GetClosestWallDistance(Pose(pose.position, static_cast<float>(pose.heading + angles[i]))))
            << angles[i];
}

TEST(OccupancyGrid, StatesOtherThanTheThreeAreKept)
{
    // Only ChangeCellState sets such states; rays neither free nor stop at them.
    for (const int state : {2, 5, 127, -2, -127, -128, 128, 1000, -70000, 2147483647}) {
        OccupancyGrid grid;
        Standard(grid);
        grid.ChangeCellState(0.025, 0.025, state); // cell (50, 50)
        EXPECT_EQ(StateOf(grid, 50, 50), state);
        EXPECT_FALSE(grid.Empty()) << state;
        grid.AddLaserLine(45, 50, 60, 50);
        EXPECT_EQ(StateOf(grid, 50, 50), state) << "a ray leaves it";
        EXPECT_EQ(StateOf(grid, 49, 50), -1) << state;
        EXPECT_DOUBLE_EQ(grid.GetClosestWallDistance(Pose(-0.5f, 0.0f, 0.0f)), 1.0) << "a ray cast passes it";
        EXPECT_EQ(grid.RowToString(50)[50],
                  static_cast<char>(static_cast<unsigned>('1') + static_cast<unsigned>(state)))
            << state;
        // Overwritten by a ray's end and by ChangeCellState.
        grid.AddLaserLine(45, 50, 50, 50);
        EXPECT_EQ(StateOf(grid, 50, 50), 1) << state;
        grid.ChangeCellState(0.025, 0.025, state);
        grid.ChangeCellState(0.025, 0.025, -1);
        EXPECT_EQ(StateOf(grid, 50, 50), -1) << state;
        grid.ChangeCellState(0.025, 0.025, state);
        grid.ResetGrid();
        EXPECT_EQ(StateOf(grid, 50, 50), 0) << state;
        EXPECT_TRUE(grid.Empty()) << state;
    }
}

TEST(OccupancyGrid, ScanIntegratedOncePerStandstillAfterThreeSeconds)
{
    ZorvanTest::FakeClock clock;
    OccupancyGrid grid;
    grid.SetClock(clock.Function());
    Standard(grid);
    DrainRelay();
    // One point 1 m ahead, one point that is not on the floor (skipped).
    std::vector<Vector3> scan = {{1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.1f}};
    int integrated = 0;
    const auto offer = [&](Pose pose) {
        grid.IntegrateScan(pose, scan);
        for (const std::string& text : TextsOf(DrainRelay(), LogLevel::INFO))
            if (text.rfind("OccGrid: scan integrated, ", 0) == 0)
                ++integrated;
        return integrated;
    };
    const Pose here(0.0f, 0.0f, 0.0f);
    EXPECT_EQ(offer(here), 0) << "the first call only records the pose";
    clock.Advance(3s);
    EXPECT_EQ(offer(here), 0) << "not more than 3 s yet";
    EXPECT_DOUBLE_EQ(grid.PoseStableSinceSeconds(here), 3.0);
    clock.Advance(1ms);
    EXPECT_EQ(offer(here), 1);
    EXPECT_EQ(StateOf(grid, 70, 50), 1);
    EXPECT_EQ(StateOf(grid, 60, 50), -1);
    EXPECT_EQ(StateOf(grid, 50, 70), 0) << "a point off the floor is not integrated";
    clock.Advance(10s);
    EXPECT_EQ(offer(here), 1) << "once per standstill";
    // Within 0.001 m and 1°: the same standstill.
    EXPECT_EQ(offer(Pose(0.0005f, 0.0f, 0.0f)), 1);
    EXPECT_EQ(offer(Pose(0.0f, 0.0f, 0.0157f)), 1);

    // Moved by 0.002 m: a new standstill, integrated 3 s later.
    const Pose moved(0.002f, 0.0f, 0.0f);
    EXPECT_EQ(offer(moved), 1);
    EXPECT_DOUBLE_EQ(grid.PoseStableSinceSeconds(moved), 0.0);
    clock.Advance(3001ms);
    EXPECT_EQ(offer(moved), 2);
    // Turned by 1.1°: again.
    const Pose turned(0.002f, 0.0f, 0.0192f);
    EXPECT_EQ(offer(turned), 2);
    clock.Advance(3001ms);
    EXPECT_EQ(offer(turned), 3);
}

TEST(OccupancyGrid, ScanIntegrationEqualsItsRaysOneByOne)
{
    // A dense fan, so that neighbouring points share their end cell, with
    // points off the floor between them, points outside the grid, and a
    // wall and a state of its own on the way.
    std::vector<Vector3> scan;
    for (int k = 0; k < 3000; ++k) {
        const double angle = k * 0.0021;
        const double range = k % 500 < 60 ? 3.2 : 1.0 + 0.4 * std::sin(k * 0.01);
        scan.push_back({static_cast<float>(range * std::cos(angle)), static_cast<float>(range * std::sin(angle)),
                        k % 7 == 3 ? 0.2f : 0.0f});
    }
    const auto prepare = [](OccupancyGrid& grid) {
        Standard(grid);
        Mark(grid, 60, 50);
        grid.ChangeCellState(0.025, 0.525, 9); // cell (50, 60)
    };
    ZorvanTest::FakeClock clock;
    OccupancyGrid integrated;
    integrated.SetClock(clock.Function());
    prepare(integrated);
    const Pose here(0.0f, 0.0f, 0.0f);
    integrated.IntegrateScan(here, scan);
    clock.Advance(3001ms);
    integrated.IntegrateScan(here, scan);

    // At the origin with heading 0 a point's cell is floor(x / 0.05 + 0.5) + 50.
    OccupancyGrid rays;
    prepare(rays);
    const auto cell = [](float v) { return static_cast<int>(std::floor(static_cast<double>(v) / 0.05 + 0.5) + 50); };
    for (const Vector3& p : scan)
        if (p.z == 0.0f)
            rays.AddLaserLine(50, 50, cell(p.x), cell(p.y));
    EXPECT_EQ(StateOf(integrated, 50, 60), 9);
    for (int row = 0; row < 100; ++row)
        for (int col = 0; col < 100; ++col)
            ASSERT_EQ(StateOf(integrated, col, row), StateOf(rays, col, row)) << col << ", " << row;
}

TEST(OccupancyGrid, AfterInitializeTheFirstScanOnlyRecordsThePose)
{
    ZorvanTest::FakeClock clock;
    OccupancyGrid grid;
    grid.SetClock(clock.Function());
    Standard(grid);
    std::vector<Vector3> scan = {{1.0f, 0.0f, 0.0f}};
    clock.Advance(60s);
    grid.IntegrateScan(Pose(1.0f, 1.0f, 0.0f), scan);
    EXPECT_TRUE(grid.Empty());
}

TEST(OccupancyGrid, EmptyAndReset)
{
    OccupancyGrid unsized;
    EXPECT_TRUE(unsized.Empty());
    EXPECT_EQ(unsized.GetCellState(0.0, 0.0), 2);
    OccupancyGrid grid;
    Standard(grid);
    EXPECT_TRUE(grid.Empty());
    grid.m_Changed = false;
    Mark(grid, 3, 4);
    EXPECT_FALSE(grid.Empty());
    grid.ResetGrid();
    EXPECT_TRUE(grid.Empty());
    EXPECT_TRUE(grid.m_Changed);
    // A negative size gives a grid without cells, not a huge one.
    grid.Initialize(-3, 5, 0.05, 0.0, 0.0, 1.0);
    EXPECT_EQ(grid.GetSizeX(), 0);
    EXPECT_TRUE(grid.Empty());
}

TEST(OccupancyGrid, SearchBestAllignmentRunsTwentyRounds)
{
    // A one-point scan and one reference point ahead on x: x moves 0.05 m
    // a round as long as it improves, so 20 rounds reach 1.0 m exactly
    // (no fewer, no more), and 0.6 m is reached and kept.
    struct Case {
        float reference;
        float expected;
    };
    for (const Case c : {Case{1.5f, 1.0f}, Case{0.6f, 0.6f}, Case{-0.3f, -0.3f}}) {
        OccupancyGrid grid;
        grid.m_ReferencePoints = {{c.reference, 0.0f, 0.0f}};
        const Pose correction = grid.SearchBestAllignment({{0.0f, 0.0f, 0.0f}});
        EXPECT_NEAR(correction.position.x, c.expected, 1e-5) << c.reference;
        EXPECT_NEAR(correction.position.y, 0.0f, 1e-6);
        EXPECT_NEAR(correction.heading, 0.0f, 1e-6);
    }
    // Without references every score is the same: nothing moves.
    OccupancyGrid grid;
    EXPECT_EQ(grid.SearchBestAllignment({{1.0f, 2.0f, 0.0f}}), Pose());
    EXPECT_DOUBLE_EQ(grid.EvaluatePose({{1.0f, 2.0f, 0.0f}, {0.0f, 0.0f, -1.0f}}, Pose()), 99999.9);
}

TEST(OccupancyGrid, AlignScanRotatesToTheReference)
{
    // An L of points turned by 4° against its reference comes back.
    OccupancyGrid grid;
    std::vector<Vector3> reference;
    for (int i = 0; i <= 20; ++i) {
        reference.push_back({1.0f, -0.5f + 0.05f * i, 0.0f});
        reference.push_back({1.0f - 0.05f * i, 0.5f, 0.0f});
    }
    grid.m_ReferencePoints = reference;
    std::vector<Vector3> scan = reference;
    OccupancyGrid::ShiftScan(Pose(0.0f, 0.0f, -0.0698f), scan);
    const std::vector<Vector3> aligned = grid.AlignScan(scan, Pose());
    EXPECT_NEAR(grid.m_Correction[0], 0.0698f, 0.01f);
    for (std::size_t i = 0; i < aligned.size(); ++i)
        EXPECT_NEAR(aligned[i].x - reference[i].x, 0.0f, 0.02f) << i;
}

} // namespace
