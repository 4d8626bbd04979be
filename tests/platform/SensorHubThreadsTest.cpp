// The sensor hub with all its users at once: the control cycle every 4 ms
// (UpdateRangeScan, UpdatePose, GetCollisionOverrides), a navigation-like
// thread pulling stamped contours, a CRI-like thread reading the contour and
// the cloud, switching the scanner off and on and restarting the sensors,
// the project writer rewriting the platform file, the scanner on the
// emulated scanner and the simulated contour's thread. Meant for the
// ThreadSanitizer build (ZORVAN_PLATFORM_STRESS_SECONDS makes it longer).

#include "platform/SensorMaster.h"

#include "SerialPair.h"
#include "support/PlatformFiles.h"
#include "support/StressDuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using DataTypes::Vector3;
using Stamp = std::chrono::system_clock::time_point;

TEST(SensorHubThreads, AllUsersAtOnce)
{
    ZorvanTest::PlatformRoot root;
    ZorvanTest::SerialPair pair;
    pair.StartEmulator("lidar_emulator.py", {"--front", "0.6"});
    // After ActivateLidar the built-in port is tried first, then the
    // fallback ports: port 0 is the emulated scanner.
    std::filesystem::create_symlink(pair.Device(), pair.Dir() / "port0");
    std::filesystem::create_directories(root.Path() / "Data/Maps");
    std::ofstream(root.Path() / "Data/Maps/hall.xml")
        << R"(<Map><WallSegment sx="2" sy="-5" ex="2" ey="5"/><WallSegment sx="-3" sy="-5" ex="-3" ey="5"/></Map>)";
    std::string path = root.Write("P",
                                  ZorvanTest::Replaced(ZorvanTest::PlatformFixture("Mecanum.xml"), "</MobilePlatform>",
                                                       "<Interface><Contour Name=\"Sim\" Simulated=\"true\" "
                                                       "MapName=\"hall\"/><Lidar Name=\"Stress\" ComPort=\"" +
                                                           pair.Device() +
                                                           "\" SensorRange_low=\"0.1\"/></Interface>\n"
                                                           "</MobilePlatform>"))
                           .string();
    Zorvan::SensorMaster hub;
    hub.m_Lidar.SetFallbackPorts((pair.Dir() / "port%d").string(), {});
    ASSERT_EQ(hub.Init("P", 4), 0);
    hub.SetSafetyDistance({0.7f, 0.3f});
    hub.StartLoop();

    std::atomic<bool> done{false};
    std::atomic<int> cycles{0}, contours{0}, switches{0}, saves{0};
    std::atomic<bool> stampsAdvance{true};
    std::thread tick([&] {
        float x = 0;
        while (!done.load()) {
            hub.UpdateRangeScan();
            x += 0.001f;
            hub.UpdatePose(DataTypes::Pose(x, 0, 0));
            const Zorvan::CollisionOverrides f = hub.GetCollisionOverrides();
            if (!(f.front >= 0 && f.front <= 1))
                ADD_FAILURE() << f.front;
            ++cycles;
            std::this_thread::sleep_for(4ms);
        }
    });
    std::thread navigation([&] {
        std::vector<Vector3> points;
        Stamp stamp{};
        while (!done.load()) {
            const Stamp before = stamp;
            if (hub.GetContour(points, stamp)) {
                stampsAdvance = stampsAdvance.load() && stamp > before;
                ++contours;
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    std::thread cri([&] {
        std::vector<Vector3> points;
        while (!done.load()) {
            points.clear();
            hub.GetContour(points);
            hub.GetPointcloud(points);
            (void)hub.GetSensorList();
            (void)hub.NewDataAvailable();
            hub.DeactivateLidar();
            hub.ActivateLidar();
            hub.StartLoop();
            ++switches;
            std::this_thread::sleep_for(200ms);
        }
    });
    std::thread writer([&] {
        while (!done.load()) {
            hub.Configure(path);
            ++saves;
            std::this_thread::sleep_for(50ms);
        }
    });
    const bool seen =
        ZorvanTest::StressUntil(ZorvanTest::StressDuration("ZORVAN_PLATFORM_STRESS_SECONDS", 1500ms), [&] {
            return contours.load() > 10 && switches.load() > 2 && saves.load() > 0 && cycles.load() > 0;
        });
    done = true;
    for (std::thread* t : {&tick, &navigation, &cri, &writer})
        t->join();
    hub.Stop();
    EXPECT_TRUE(seen) << contours.load() << " contours, " << switches.load() << " switches";
    EXPECT_TRUE(stampsAdvance.load());
    EXPECT_GT(saves.load(), 0);
    EXPECT_GT(cycles.load(), 0);
}

} // namespace
