// One thread integrates scans and casts rays while another encodes, saves,
// loads and reads cells: run under ThreadSanitizer (build with
// -DZORVAN_TSAN=ON) this shows the grid's lock covers every path; under
// the other sanitizers it shows no torn cells.

#include "navigation/OccupancyGrid.h"

#include "support/FakeClock.h"
#include "support/PlatformFiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Navigation::OccupancyGrid;
using namespace std::chrono_literals;

TEST(OccupancyGridThreads, IntegrateAndCastWhileEncodingSavingAndReading)
{
    ZorvanTest::PlatformRoot root;
    std::filesystem::create_directories(root.Path() / "Data" / "Maps");
    ZorvanTest::FakeClock clock;
    OccupancyGrid grid;
    grid.SetClock(clock.Function());
    grid.Initialize(80, 80, 0.05, 0.0, 0.0, 2.0);
    std::vector<Vector3> scan;
    for (int i = 0; i < 360; ++i)
        scan.push_back({1.5f * std::cos(i * 0.01745f), 1.5f * std::sin(i * 0.01745f), 0.0f});

    constexpr int kRounds = 40;
    std::atomic<int> integrated{0};
    std::thread navigation([&] {
        for (int round = 0; round < kRounds; ++round) {
            const Pose pose(0.01f * (round % 5), 0.0f, 0.0f);
            grid.IntegrateScan(pose, scan);
            clock.Advance(3100ms);
            grid.IntegrateScan(pose, scan);
            for (int k = 0; k < 16; ++k) {
                const double d = grid.GetClosestWallDistance(Pose(0.0f, 0.0f, 0.39f * k));
                EXPECT_GE(d, 0.0);
                EXPECT_LE(d, 2.1);
            }
            // The localisation's beams of one particle, under one lock.
            const double beams[] = {0.0, 0.8, 1.6, 2.4, 3.2, 4.0, 4.8, 5.6};
            double distances[8] = {};
            const Pose particle(0.1f, 0.0f, 0.2f);
            grid.GetClosestWallDistances(particle, beams, 8, distances);
            for (int b = 0; b < 8; ++b)
                EXPECT_EQ(distances[b],
                          grid.GetClosestWallDistance(Pose(particle.position, static_cast<float>(0.2f + beams[b]))));
            integrated = round + 1;
        }
    });
    // The other side works until the navigation side is done, and at least
    // one full round of its own.
    int passes = 0;
    std::vector<char> image;
    while (integrated.load() < kRounds || passes == 0) {
        grid.EncodeGrid(image);
        EXPECT_FALSE(image.empty());
        grid.SaveGrid("threads.xml");
        const int state = grid.GetCellState(0.5, 0.5);
        EXPECT_TRUE(state >= -1 && state <= 1) << state;
        EXPECT_FALSE(grid.RowToString(3).empty());
        (void)grid.Empty();
        ++passes;
    }
    navigation.join();
    EXPECT_EQ(grid.GetCellState(1.5, 0.0), 1);
    // A file saved while scans were integrated is a whole grid.
    OccupancyGrid loaded;
    ASSERT_EQ(loaded.LoadGrid("threads"), 0);
    EXPECT_EQ(loaded.GetSizeX(), 80);
    grid.SaveGrid("threads.xml");
    ASSERT_EQ(loaded.LoadGrid("threads"), 0);
    EXPECT_TRUE(loaded.ToString() == grid.ToString());
}

} // namespace
