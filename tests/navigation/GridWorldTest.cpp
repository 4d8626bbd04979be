// The grid built from scans of the "loop" world against its true walls,
// and the grid localisation tracking the world's trajectory in it.

#include "navigation/LocalizationMonteCarlo.h"
#include "navigation/OccupancyGrid.h"

#include "support/FakeClock.h"
#include "support/navigation/ScanWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Navigation::ControlPosition;
using Zorvan::Navigation::LocalizationMonteCarlo;
using Zorvan::Navigation::OccupancyGrid;
using ZorvanTest::Navigation::ScanWorld;
using namespace std::chrono_literals;

constexpr double kCell = 0.05;

// 14 × 10 m about the room's centre (6, 4), 0.05 m cells.
void InitLoopGrid(OccupancyGrid& grid) { grid.Initialize(280, 200, kCell, 6.0, 4.0, 10.0); }

// The loop's walls integrated at 12 standstill poses around the corridor.
void BuildLoopGrid(const ScanWorld& world, OccupancyGrid& grid, ZorvanTest::FakeClock& clock)
{
    // The headings differ from pose to pose and are in radians. Together the poses go round the
    // corridor, so each wall is seen from more than one place.
    const Pose poses[12] = {{1.5f, 1.5f, 0.3f},  {4.5f, 1.5f, 0.0f},  {7.5f, 1.5f, 1.0f},  {10.5f, 1.5f, 2.0f},
                            {10.5f, 4.0f, 1.6f}, {10.5f, 6.5f, 3.0f}, {7.5f, 6.5f, -2.0f}, {4.5f, 6.5f, 3.1f},
                            {1.5f, 6.5f, -1.0f}, {1.5f, 4.0f, -1.5f}, {6.0f, 1.2f, 0.7f},  {6.0f, 6.8f, -0.7f}};
    // Fixed seeds, 100 to 111 for the twelve poses, build the same grid on each run. The tracking
    // test scans with seeds from 1000 on, so it does not replay the scans the grid was made of.
    std::uint32_t seed = 100;
    for (const Pose& pose : poses) {
        std::vector<Vector3> points = world.ScanAt(pose, seed++).points;
        grid.IntegrateScan(pose, points); // the platform stops here
        clock.Advance(3100ms);
        // The same pose and points come again after 3.1 s of fake time, so the grid sees a
        // platform that has not moved in between. The clock must be advanced between the two
        // calls, not after them.
        grid.IntegrateScan(pose, points);
    }
}

Vector3 CellCentre(int col, int row)
{
    // Columns and rows count from half the grid size, so cell (140, 100) maps to (6.0, 4.0) and
    // cell (0, 0) to (-1.0, -1.0). The numbers must match InitLoopGrid; change both together.
    return {static_cast<float>((col - 140) * kCell + 6.0), static_cast<float>((row - 100) * kCell + 4.0), 0.0f};
}

TEST(GridWorld, IntegratedWallsLieOnTheTrueWalls)
{
    const ScanWorld world = ScanWorld::Load("loop");
    ZorvanTest::FakeClock clock;
    OccupancyGrid grid;
    // The grid needs the fake clock before the first scan, or the Advance calls in BuildLoopGrid
    // would not reach it.
    grid.SetClock(clock.Function());
    InitLoopGrid(grid);
    BuildLoopGrid(world, grid, clock);

    // Every cell a wall passes through has an occupied cell at most one
    // cell away.
    int missed = 0;
    int wallCells = 0;
    for (const DataTypes::Line& wall : world.Walls()) {
        const Vector3 a = wall.start;
        const Vector3 b = wall.end;
        const double length = std::hypot(b.x - a.x, b.y - a.y);
        // Steps of half a cell, 0.025 m, keep the samples from jumping over a cell along the wall.
        for (double s = 0.0; s <= length; s += kCell / 2) {
            const double x = a.x + (b.x - a.x) * s / length;
            const double y = a.y + (b.y - a.y) * s / length;
            ++wallCells;
            bool found = false;
            for (int dx = -1; dx <= 1 && !found; ++dx)
                for (int dy = -1; dy <= 1 && !found; ++dy)
                    found = grid.GetCellState(x + dx * kCell, y + dy * kCell) == 1;
            if (!found) {
                // A non-fatal failure lets the loop go on, so one run lists each missed place and
                // the summary has the full count.
                ++missed;
                ADD_FAILURE() << "no occupied cell near (" << x << ", " << y << ")";
            }
        }
    }
    // No occupied cell farther than two cells from a wall.
    double worst = 0.0;
    // With no occupied cell at all, worst would stay 0 and the check below would pass; the wall
    // samples above catch that case.
    int occupied = 0;
    for (int row = 0; row < 200; ++row)
        for (int col = 0; col < 280; ++col) {
            const Vector3 c = CellCentre(col, row);
            if (grid.GetCellState(c.x, c.y) != 1)
                continue;
            ++occupied;
            double nearest = 1e9;
            for (const DataTypes::Line& wall : world.Walls())
                nearest = std::min(nearest, ZorvanTest::Navigation::DistanceToWall(c, wall));
            worst = std::max(worst, nearest);
        }
    EXPECT_LE(worst, 2 * kCell);
    std::printf("grid of loop: %d wall samples, %d missed; %d occupied cells, farthest %.3f m from a wall\n", wallCells,
                missed, occupied, worst);
}

TEST(GridWorld, TracksTheLoopFromTheKnownStart)
{
    const ScanWorld world = ScanWorld::Load("loop");
    ZorvanTest::FakeClock clock;
    auto grid = std::make_shared<OccupancyGrid>();
    grid->SetClock(clock.Function());
    InitLoopGrid(*grid);
    BuildLoopGrid(world, *grid, clock);

    const std::vector<ZorvanTest::Navigation::TrajectoryStep> steps =
        ZorvanTest::Navigation::Drive(ZorvanTest::Navigation::LoopCorridor(), 5);
    LocalizationMonteCarlo filter;
    // A fixed seed makes the particle noise, and so the errors below, repeatable.
    filter.SeedRandom(17);
    filter.Init(grid, 300, 8, nullptr);
    filter.SetPosition(steps.front().truth);

    double worstDistance = 0.0;
    double worstHeading = 0.0;
    double sumDistance = 0.0;
    Pose previous = steps.front().odometry;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Pose& odometry = steps[i].odometry;
        ControlPosition u;
        // The control is the previous odometry minus the current one: going from x = 1.0 to 1.1
        // gives delta.x = -0.1. On step 0 both parts are zero, because previous starts as that
        // same odometry. The heading difference is passed on without wrapping.
        u.delta = previous.position - odometry.position;
        u.dHeading = static_cast<double>(previous.heading) - odometry.heading;
        previous = odometry;
        // Eight beams spread over the whole turn.
        const std::vector<Vector3> points = world.ScanAt(steps[i].truth, static_cast<std::uint32_t>(1000 + i)).points;
        // The index k * size / 8 takes evenly spaced points: 360 points give 0, 45, 90 up to 315.
        // With fewer than eight points some repeat, and an empty scan gives no beams.
        std::vector<Vector3> beams;
        for (std::size_t k = 0; k < 8 && !points.empty(); ++k)
            beams.push_back(points[k * points.size() / 8]);
        filter.Update(u, beams);
        if (i == 0)
            continue; // the set start applies after the first update
        const auto error = ZorvanTest::Navigation::ComparePoses(filter.m_COG, steps[i].truth);
        worstDistance = std::max(worstDistance, error.distance);
        worstHeading = std::max(worstHeading, error.heading);
        sumDistance += error.distance;
        // Fatal, because once the filter has lost the pose the later steps would only repeat the
        // failure.
        ASSERT_LE(error.distance, 0.3) << "step " << i;
        ASSERT_LE(error.heading, 10.0 * 3.141592653589793 / 180.0) << "step " << i;
    }
    // The mean divides by one less than the number of steps, since step 0 adds no error.
    std::printf("grid localisation on loop: %zu steps, worst %.3f m / %.2f°, mean %.3f m\n", steps.size(),
                worstDistance, worstHeading * 57.29577951308232, sumDistance / static_cast<double>(steps.size() - 1));
}

} // namespace
