// The scanning thread against the emulated scanner while a control-cycle
// thread takes the scan every 4 ms and another thread stops, configures and
// starts the scanner again. Meant for the ThreadSanitizer build
// (ZORVAN_PLATFORM_STRESS_SECONDS makes it longer).

#include "platform/sensors/SensorLidar.h"

#include "SerialPair.h"
#include "support/StressDuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace Zorvan::Sensors;

TEST(SensorLidarThreads, ScanningBesideTheCycleAndRestarts)
{
    ZorvanTest::SerialPair pair;
    pair.StartEmulator("lidar_emulator.py", {});
    LidarConfiguration c;
    c.name = "Stress";
    c.comPort = pair.Device();
    c.rangeLow = 0.1f;
    c.rangeHigh = 10.0f;
    SensorLidar lidar;
    lidar.Init(c);
    lidar.SetFallbackPorts((pair.Dir() / "none%d").string(), {});
    lidar.SetSafetyDistance({0.7f, 0.3f});
    lidar.Start();
    std::atomic<bool> done{false};
    std::atomic<int> scans{0};
    std::thread cycle([&] {
        std::vector<DataTypes::Vector3> points;
        bool fresh = false;
        while (!done.load()) {
            lidar.GetLatestScan(points, fresh);
            scans += fresh ? 1 : 0;
            (void)lidar.GetInnerSafetyRadius();
            std::this_thread::sleep_for(4ms);
        }
    });
    const auto end =
        std::chrono::steady_clock::now() + ZorvanTest::StressDuration("ZORVAN_PLATFORM_STRESS_SECONDS", 1500ms);
    int restarts = 0;
    while (std::chrono::steady_clock::now() < end || restarts < 2) {
        const int before = scans.load();
        ZorvanTest::WaitFor([&] { return scans.load() > before; });
        lidar.Stop();
        lidar.Init(c);
        lidar.Start();
        ++restarts;
    }
    const int before = scans.load();
    if (!ZorvanTest::WaitFor([&] { return scans.load() > before; })) {
        // What the scanner was asked last tells a lost command from a
        // stream that never arrived.
        const std::vector<std::string> records = pair.Records();
        std::string tail;
        for (std::size_t i = records.size() > 20 ? records.size() - 20 : 0; i < records.size(); ++i)
            tail += records[i] + "\n";
        ADD_FAILURE() << "no scan after restart " << restarts << "; the scanner's last records:\n" << tail;
    }
    lidar.Stop();
    done = true;
    cycle.join();
}

} // namespace
