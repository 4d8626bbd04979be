// Odometry over whole runs: the pose reconstructed from the wheel targets
// fed back as measured positions, and the commanded odometry, against a
// double-precision oracle (tests/data/platform/odometry_oracle.py).

#include "platform/PlatformKinematicDifferential.h"
#include "platform/PlatformKinematicMecanum.h"
#include "platform/SensorMaster.h"

#include "core/Process.h"
#include "support/PlatformFiles.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;
using Zorvan::MobilePlatform::PlatformKinematic;

struct OraclePose {
    double x = 0, y = 0, headingDeg = 0;
};

// The oracle's poses by name ("arc", "midpoint", "endpoint").
std::map<std::string, OraclePose> Oracle(double vx, double omega, double dt, int cycles)
{
    const std::string script = ZorvanTest::TestDataPath("platform/odometry_oracle.py").string();
    const std::string output =
        System::Exec(0, 60s, "/usr/bin/python3", "python3", script.c_str(), "--vx", std::to_string(vx).c_str(),
                     "--omega", std::to_string(omega).c_str(), "--dt", std::to_string(dt).c_str(), "--cycles",
                     std::to_string(cycles).c_str());
    std::map<std::string, OraclePose> poses;
    std::istringstream lines(output);
    std::string name;
    OraclePose pose;
    while (lines >> name >> pose.x >> pose.y >> pose.headingDeg)
        poses[name] = pose;
    return poses;
}

// One control cycle as the robot master runs it: the measured wheel
// positions (last cycle's targets) into the reconstruction, then the step.
void Cycle(PlatformKinematic& platform, std::array<float, 4>& measured)
{
    platform.ReconstructPoseFromTics(measured);
    platform.UpdatePlatform(false, false);
    platform.GetJoints(measured);
}

TEST(PlatformOdometry, DifferentialQuarterCircleAgainstTheOracle)
{
    ZorvanTest::PlatformRoot root;
    root.Write("D", ZorvanTest::PlatformFixture("Differential.xml"));
    Zorvan::MobilePlatform::PlatformKinematicDifferential platform;
    ASSERT_EQ(platform.Init("Differential", nullptr, "D", 10), 0);
    std::array<float, 4> measured{};
    platform.m_TicsValid = true;
    platform.ResetLastJoints(measured);
    for (int cycle = 0; cycle < 300; ++cycle) {
        platform.JogPlatform(40, 0, 100, 100); // 200 mm/s, 30 deg/s
        Cycle(platform, measured);
    }
    platform.ReconstructPoseFromTics(measured);

    const auto oracle = Oracle(200, 30, 0.01, 300);
    ASSERT_EQ(oracle.size(), 3u);
    const OraclePose& arc = oracle.at("arc");
    DataTypes::Pose rec;
    platform.GetPoseReconstructed(rec);
    const std::string where = "reconstructed " + rec.position.ToString() + " " + std::to_string(rec.heading);
    EXPECT_NEAR(rec.position.x, arc.x, 0.05e-3) << where;
    EXPECT_NEAR(rec.position.y, arc.y, 0.05e-3) << where;
    EXPECT_NEAR(rec.heading * 180 / M_PI, arc.headingDeg, 1e-3) << where;

    // The commanded odometry steps along the end-of-cycle heading: within
    // 1.5 mm of the arc, and what that integration gives.
    DataTypes::Pose odo;
    platform.GetPoseOdo(odo);
    EXPECT_LT(std::hypot(odo.position.x - arc.x, odo.position.y - arc.y), 1.5e-3);
    const OraclePose& end = oracle.at("endpoint");
    EXPECT_NEAR(odo.position.x, end.x, 0.01e-3);
    EXPECT_NEAR(odo.position.y, end.y, 0.01e-3);
    EXPECT_NEAR(odo.heading * 180 / M_PI, end.headingDeg, 1e-3);
}

TEST(PlatformOdometry, MecanumSquareTurnsWhole)
{
    // The default 271.14 x 363 mm platform, where the diagonal lever arm
    // made every reconstructed turn 1 % short.
    ZorvanTest::PlatformRoot root;
    root.Write("M", ZorvanTest::PlatformFixture("Mecanum.xml"));
    Zorvan::MobilePlatform::PlatformKinematicMecanum platform;
    ASSERT_EQ(platform.Init("Mecanum", nullptr, "M", 10), 0);
    std::array<float, 4> measured{};
    platform.m_TicsValid = true;
    platform.ResetLastJoints(measured);
    auto move = [&](float vx, float omega, int cycles) {
        for (int c = 0; c < cycles; ++c) {
            platform.ReconstructPoseFromTics(measured);
            platform.MovePlatform(vx, 0, omega, true);
            platform.GetJoints(measured);
        }
    };
    for (int side = 0; side < 4; ++side) {
        move(200, 0, 500); // 1 m
        move(0, 30, 300); // 90 degrees
    }
    platform.ReconstructPoseFromTics(measured);
    DataTypes::Pose odo;
    DataTypes::Pose rec;
    platform.GetPoseOdo(odo);
    platform.GetPoseReconstructed(rec);
    EXPECT_NEAR(odo.heading, 2 * M_PI, 1e-5);
    EXPECT_NEAR(rec.heading / odo.heading, 1.0, 1e-5);
    // Back at the start, both ways.
    EXPECT_NEAR(rec.position.x, 0.0, 1e-4);
    EXPECT_NEAR(rec.position.y, 0.0, 1e-4);
    EXPECT_NEAR(odo.position.x, 0.0, 1e-4);
    EXPECT_NEAR(odo.position.y, 0.0, 1e-4);
}

} // namespace
