// The laser scanner against the emulated scanner on a pseudo-terminal pair:
// connection and fallback ports, revolutions of a room, the factors near a
// wall, the motor, thread life and broken streams.

#include "platform/sensors/SensorLidar.h"

#include "SerialPair.h"
#include "support/FakeClock.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace std::chrono_literals;
using DataTypes::Vector3;
using Zorvan::Logging::LogLevel;
using namespace Zorvan::Sensors;
using ZorvanTest::LogLines;
using ZorvanTest::SerialPair;
using ZorvanTest::WaitFor;

LidarConfiguration Config(const std::string& port)
{
    LidarConfiguration c;
    c.name = "Room";
    c.comPort = port;
    c.scanMode = 0;
    c.rangeLow = 0.1f;
    c.rangeHigh = 10.0f;
    c.rpm = 600;
    return c;
}

// Waits for the next new scan as the hub asks every cycle.
bool NextScan(SensorLidar& lidar, std::vector<Vector3>& points, Zorvan::CollisionOverrides* factors = nullptr)
{
    bool fresh = false;
    return WaitFor([&] {
        const auto f = lidar.GetLatestScan(points, fresh);
        if (factors != nullptr)
            *factors = f;
        if (!fresh)
            std::this_thread::sleep_for(4ms);
        return fresh;
    });
}

TEST(SensorLidarSerial, RevolutionsOfTheRoom)
{
    SerialPair pair;
    pair.StartEmulator("lidar_emulator.py", {"--front", "2.0", "--rear", "2.0", "--left", "1.5", "--right", "1.5"});
    LidarConfiguration c = Config(pair.Device());
    c.mountAngle = 180;
    c.xShift = -0.15f;
    SensorLidar lidar;
    lidar.Init(c);
    lidar.SetFallbackPorts((pair.Dir() / "none%d").string(), {});
    LogLines log;
    lidar.Start();
    lidar.Start(); // one thread
    std::vector<Vector3> points;
    ASSERT_TRUE(NextScan(lidar, points));
    ASSERT_TRUE(NextScan(lidar, points));
    EXPECT_GE(points.size(), 350u);
    // Mounted backwards 0.15 m behind the origin: the room's walls at
    // x = -2.15 and 1.85, y = -1.5 and 1.5 in the platform frame.
    int off = 0;
    for (const Vector3& p : points) {
        const double wall =
            std::min({std::fabs(p.x + 2.15), std::fabs(p.x - 1.85), std::fabs(p.y - 1.5), std::fabs(p.y + 1.5)});
        off += wall > 0.005 ? 1 : 0;
    }
    EXPECT_EQ(off, 0);
    EXPECT_TRUE(pair.Recorded("PWM 600"));
    const auto info = log.Texts(LogLevel::INFO);
    EXPECT_NE(std::find(info.begin(), info.end(), "Connected to Room on " + pair.Device() + "."), info.end());
    lidar.Stop();
    ASSERT_TRUE(WaitFor([&] { return pair.Recorded("PWM 0") && pair.Recorded("STOP"); }));
    EXPECT_FALSE(lidar.IsRunning());
}

TEST(SensorLidarSerial, WallAheadGivesItsFactor)
{
    SerialPair pair;
    pair.StartEmulator("lidar_emulator.py", {"--front", "0.4", "--rear", "3", "--left", "3", "--right", "3"});
    SensorLidar lidar;
    lidar.Init(Config(pair.Device()));
    lidar.SetFallbackPorts((pair.Dir() / "none%d").string(), {});
    lidar.SetSafetyDistance({0.7f, 0.3f}); // outer 0.5, inner 0.3
    lidar.Start();
    std::vector<Vector3> points;
    Zorvan::CollisionOverrides factors;
    ASSERT_TRUE(NextScan(lidar, points, &factors));
    // The nearest point straight ahead at 0.4: (0.4 - 0.3) / (0.5 - 0.3).
    EXPECT_NEAR(factors.front, 0.5, 0.01);
    EXPECT_EQ(factors.rear, 1.0);
    EXPECT_EQ(factors.left, 1.0);
    lidar.Stop();
}

TEST(SensorLidarSerial, FallbackPorts)
{
    SerialPair pair;
    pair.StartEmulator("lidar_emulator.py", {});
    // The fallback pattern points at the scratch folder, where the pair's
    // device end is linked as port 3; port 1 belongs to another sensor.
    const auto dir = pair.Dir().Path();
    std::filesystem::create_symlink(pair.Device(), dir / "tty3");
    std::filesystem::create_symlink(pair.Device(), dir / "tty1");
    SensorLidar lidar;
    lidar.Init(Config((dir / "absent").string()));
    lidar.SetFallbackPorts((dir / "tty%d").string(), {(dir / "tty1").string()});
    LogLines log;
    lidar.Start();
    std::vector<Vector3> points;
    ASSERT_TRUE(NextScan(lidar, points));
    std::string port;
    lidar.GetComPort(port);
    EXPECT_EQ(port, (dir / "tty3").string());
    const auto errors = log.Texts(LogLevel::ERROR);
    ASSERT_GE(errors.size(), 4u);
    EXPECT_EQ(errors[0],
              "Could not Connect to Room on port " + (dir / "absent").string() +
                  " as specified in configuration file: Operation failed Trying other ports...");
    EXPECT_EQ(errors[2],
              "Could not Connect to Room on port " + (dir / "tty1").string() + ": Reason: in use by another sensor");
    lidar.Stop();
}

TEST(SensorLidarSerial, NoScannerEndsTheThread)
{
    ZorvanTest::TempDir dir("none");
    SensorLidar lidar;
    lidar.Init(Config((dir / "absent").string()));
    lidar.SetFallbackPorts((dir / "tty%d").string(), {});
    LogLines log;
    lidar.Start();
    ASSERT_TRUE(WaitFor([&] {
        const auto e = log.Texts(LogLevel::ERROR);
        return std::find(e.begin(), e.end(), "SensorLidar: Could not connect to sensor.") != e.end();
    }));
    EXPECT_EQ(log.Count(LogLevel::ERROR, "Connection unsuccessful!"), 1);
    EXPECT_FALSE(lidar.IsRunning());
    // A new attempt reaps the ended thread.
    lidar.Start();
    ASSERT_TRUE(WaitFor([&] { return log.Count(LogLevel::ERROR, "Connection unsuccessful!") == 2; }));
    lidar.Stop();
}

TEST(SensorLidarSerial, GarbageAndStallCostNoPoints)
{
    SerialPair pair;
    pair.StartEmulator("lidar_emulator.py", {"--garbage", "--stall"});
    SensorLidar lidar;
    lidar.Init(Config(pair.Device()));
    lidar.SetFallbackPorts((pair.Dir() / "none%d").string(), {});
    LogLines log;
    lidar.Start();
    std::vector<Vector3> points;
    for (int revolution = 0; revolution < 5; ++revolution) {
        ASSERT_TRUE(NextScan(lidar, points));
        // Every point on a wall of the 4 x 3 m room.
        for (const Vector3& p : points)
            EXPECT_LT(std::min(
                          {std::fabs(p.x - 2.0), std::fabs(p.x + 2.0), std::fabs(p.y - 1.5), std::fabs(p.y + 1.5)}),
                      0.005);
    }
    // The stall's time-out is silent; the revolution it cut off is no scan
    // (and the garbage broke none).
    const std::vector<std::string> warnings = log.Texts(LogLevel::WARN);
    ASSERT_FALSE(warnings.empty());
    for (const std::string& line : warnings)
        EXPECT_EQ(line.rfind("SensorLidar: Dropped a revolution that is no whole scan: it spans a silence", 0), 0u)
            << line;
    lidar.Stop();
}

TEST(SensorLidarSerial, VanishedScannerWarnsOncePerSecond)
{
    SerialPair pair;
    pair.StartEmulator("lidar_emulator.py", {});
    SensorLidar lidar;
    ZorvanTest::FakeClock clock;
    lidar.SetClock(clock.Function());
    lidar.Init(Config(pair.Device()));
    lidar.SetFallbackPorts((pair.Dir() / "none%d").string(), {});
    LogLines log;
    lidar.Start();
    std::vector<Vector3> points;
    ASSERT_TRUE(NextScan(lidar, points));
    pair.Vanish();
    ASSERT_TRUE(WaitFor([&] { return !log.Texts(LogLevel::WARN).empty(); }));
    std::this_thread::sleep_for(300ms); // many failed grabs, one line (the clock stands still)
    EXPECT_EQ(log.Texts(LogLevel::WARN).size(), 1u);
    EXPECT_EQ(log.Texts(LogLevel::WARN)[0].rfind("Failed to get Scan data: ", 0), 0u);
    bool fresh = true;
    lidar.GetLatestScan(points, fresh);
    EXPECT_FALSE(fresh); // no partial revolution
    clock.Advance(1100ms);
    ASSERT_TRUE(WaitFor([&] { return log.Texts(LogLevel::WARN).size() == 2u; }));
    EXPECT_NE(log.Texts(LogLevel::WARN)[1].find("more in the last second"), std::string::npos);
    lidar.Stop();
}

} // namespace
