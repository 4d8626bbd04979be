// The scan world itself: its noise-free scans against the simulated
// contour's ray cast (two ray casts checking each other), its noise, its
// trajectories and the odometry's drift.

#include "support/navigation/ScanWorld.h"

#include "platform/sensors/SensorClientContour.h"
#include "support/PlatformFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>

namespace {

using DataTypes::Pose;
using DataTypes::Vector3;
using namespace ZorvanTest::Navigation;

TEST(ScanWorld, NoiseFreeScanEqualsTheSimulatedContour)
{
    ZorvanTest::PlatformRoot root;
    for (const char* name : {"loop", "lshape", "marker"}) {
        SCOPED_TRACE(name);
        std::filesystem::create_directories(root.Path() / "Data" / "Maps");
        std::filesystem::copy_file(ScanWorld::File(name), root.Path() / "Data" / "Maps" / (std::string(name) + ".xml"),
                                   std::filesystem::copy_options::overwrite_existing);
        const ScanWorld world = ScanWorld::Load(name);
        Zorvan::Sensors::SensorClientContour contour;
        contour.Init("Sim", "", 0, true, name);
        contour.SetRangeNoise(0.0);
        ASSERT_EQ(contour.CountWalls(), world.Walls().size());
        std::mt19937 random(11);
        for (int k = 0; k < 5; ++k) {
            const Pose pose = world.RandomFreePose(random, 0.3f);
            // The previous round's scan thread may still be ending and hold
            // the contour's lock for a moment: an update then waits for the
            // next call, as on the tick. Asked again until it took.
            do
                contour.UpdatePose(pose);
            while (contour.GetPose().heading != pose.heading || contour.GetPose().position.x != pose.position.x ||
                   contour.GetPose().position.y != pose.position.y);
            contour.SimulateScan();
            contour.Start();
            std::vector<Vector3> expected;
            bool fresh = false;
            contour.GetData(expected, fresh);
            contour.Stop();
            ASSERT_TRUE(fresh);
            const Scan scan = world.ScanAt(pose, 0, 0.0);
            ASSERT_EQ(scan.points.size(), expected.size()) << pose.position.ToString();
            for (std::size_t i = 0; i < expected.size(); ++i) {
                ASSERT_NEAR(scan.points[i].x, expected[i].x, 1e-4) << i;
                ASSERT_NEAR(scan.points[i].y, expected[i].y, 1e-4) << i;
            }
        }
    }
}

TEST(ScanWorld, ScansAreSeededAndNoisy)
{
    const ScanWorld world = ScanWorld::Load("loop");
    const Pose pose(1.5f, 1.5f, 0.0f);
    const Scan exact = world.ScanAt(pose, 1, 0.0);
    const Scan a = world.ScanAt(pose, 5);
    const Scan b = world.ScanAt(pose, 5);
    ASSERT_EQ(a.points.size(), exact.points.size());
    ASSERT_EQ(a.points, b.points);
    // Straight ahead: the east wall 10.5 m away is out of range; the first
    // ray kept hits a wall within 10 m.
    double sum = 0, squares = 0;
    for (std::size_t i = 0; i < a.points.size(); ++i) {
        const double error = a.points[i].Length() - exact.points[i].Length();
        sum += error;
        squares += error * error;
        EXPECT_EQ(a.truth[i], exact.points[i]);
        EXPECT_LT(exact.points[i].Length(), ScanWorld::kMaxRange);
    }
    const double n = static_cast<double>(a.points.size());
    EXPECT_NEAR(sum / n, 0.0, 5 * ScanWorld::kNoiseSigma / std::sqrt(n));
    EXPECT_NEAR(std::sqrt(squares / n), ScanWorld::kNoiseSigma, 0.15 * ScanWorld::kNoiseSigma);
    // The wall right of the platform (y = 0, 1.5 m away) at ray 750 (270°).
    ASSERT_FALSE(exact.ray.empty());
    for (std::size_t i = 0; i < exact.points.size(); ++i)
        if (exact.ray[i] == 750) {
            EXPECT_NEAR(exact.points[i].x, 0.0f, 1e-5);
            EXPECT_NEAR(exact.points[i].y, -1.5f, 1e-5);
            EXPECT_EQ(exact.wall[i], 0);
        }
}

TEST(ScanWorld, FreePosesAndWallPieces)
{
    const ScanWorld world = ScanWorld::Load("loop");
    EXPECT_TRUE(world.IsFree({1.5f, 1.5f, 0}, 0.3f));
    EXPECT_FALSE(world.IsFree({6, 4, 0}, 0.3f)); // inside the block
    EXPECT_FALSE(world.IsFree({13, 4, 0}, 0.3f)); // outside the room
    EXPECT_FALSE(world.IsFree({0.2f, 4, 0}, 0.3f)); // too near a wall
    // From the room's south-west corridor facing east: the block's south
    // wall and the room's south wall are long pieces in view.
    const Scan scan = world.ScanAt(Pose(1.5f, 1.5f, 0.0f), 3, 0.0);
    bool south = false, block = false;
    for (const WallPiece& piece : ScanWorld::PiecesInView(scan, 0.5f, 0.05f)) {
        EXPECT_GT(piece.length, 0.5f);
        south = south || piece.wall == 0;
        block = block || piece.wall == 4 || piece.wall == 7;
    }
    EXPECT_TRUE(south);
    EXPECT_TRUE(block);
}

TEST(ScanWorld, TrajectoryAndDriftingOdometry)
{
    const std::vector<TrajectoryStep> steps = Drive(LoopCorridor(), 42);
    ASSERT_GT(steps.size(), 500u);
    const Pose& first = steps.front().truth;
    EXPECT_EQ(first, steps.front().odometry);
    EXPECT_NEAR(first.heading, 0.0f, 1e-6);
    // Back at the start, facing north after the last leg.
    const Pose& last = steps.back().truth;
    EXPECT_NEAR(last.position.x, 1.5f, 1e-4);
    EXPECT_NEAR(last.position.y, 1.5f, 1e-4);
    // The true increments: at most 5 cm or 4.5° per 100 ms.
    double driven = 0;
    for (std::size_t i = 1; i < steps.size(); ++i) {
        const double d = steps[i].truth.Distance(steps[i - 1].truth);
        const double turn = std::remainder(static_cast<double>(steps[i].truth.heading) - steps[i - 1].truth.heading,
                                           2 * std::numbers::pi);
        EXPECT_LE(d, 0.05 + 1e-5);
        EXPECT_LE(std::fabs(turn), std::numbers::pi / 40 + 1e-5);
        driven += d;
    }
    EXPECT_NEAR(driven, 28.0, 1e-3);
    // The odometry drifts: scale 1 % (0.28 m over the loop) and heading bias.
    const PoseError drift = ComparePoses(steps.back().odometry, last);
    EXPECT_GT(drift.distance, 0.2);
    EXPECT_GT(drift.heading, 4 * 0.2 * std::numbers::pi / 180);
    // Seeded: the same seed gives the same odometry, another seed another.
    EXPECT_EQ(Drive(LoopCorridor(), 42).back().odometry, steps.back().odometry);
    EXPECT_NE(Drive(LoopCorridor(), 43).back().odometry, steps.back().odometry);
    // Without drift the odometry is the truth.
    const std::vector<TrajectoryStep> exact = Drive(LoopCorridor(), 42, OdometryDrift{1.0, 1.0, 0.0, 0.0, 0.0});
    EXPECT_LT(ComparePoses(exact.back().odometry, exact.back().truth).distance, 1e-4);
}

TEST(ScanWorld, LineErrors)
{
    const DataTypes::Line wall(0, 0, 4, 0);
    const Zorvan::Navigation::SLAM::LineSegment on = WallLine(DataTypes::Line(1, 0.01f, 3, 0.01f));
    const LineError e = CompareLine(on, wall);
    EXPECT_NEAR(e.rho, 0.01, 1e-6);
    EXPECT_NEAR(e.theta, 0.0, 1e-6);
    EXPECT_NEAR(e.endPoint, 0.01, 1e-6);
    EXPECT_NEAR(e.covered, 2.0, 1e-6);
    // Either side of slope −1 (θ almost π apart, ρ negated): the same line.
    const DataTypes::Line diagonal(0, 2, 2, 0);
    Zorvan::Navigation::SLAM::LineSegment flipped = WallLine(diagonal);
    flipped.m_Theta += static_cast<float>(std::numbers::pi);
    flipped.m_Rho = -flipped.m_Rho;
    EXPECT_LT(CompareLine(flipped, diagonal).theta, 1e-6);
    EXPECT_LT(CompareLine(flipped, diagonal).rho, 1e-6);
    const PoseError p = ComparePoses(Pose(1, 1, 3.1f), Pose(1, 2, -3.1f));
    EXPECT_NEAR(p.distance, 1.0, 1e-9);
    EXPECT_NEAR(p.heading, 2 * std::numbers::pi - 6.2, 1e-6);
}

} // namespace
