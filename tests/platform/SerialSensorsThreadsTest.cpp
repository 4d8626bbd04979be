// The serial text sensors under their real threads: the ring's reader
// against the emulated ring while a CRI thread takes the cloud and another
// stops and starts it; the track poller against the emulated sensor while a
// control-cycle thread reads direction, target and markers every 4 ms and a
// mission thread writes the track selection, then Stop. Meant for the
// ThreadSanitizer build (ZORVAN_PLATFORM_STRESS_SECONDS makes it longer).

#include "platform/sensors/ToFSensor.h"
#include "platform/sensors/TrackingSensor.h"

#include "SerialPair.h"
#include "support/StressDuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace Zorvan::Sensors;

std::chrono::steady_clock::time_point End()
{
    return std::chrono::steady_clock::now() + ZorvanTest::StressDuration("ZORVAN_PLATFORM_STRESS_SECONDS", 1500ms);
}

TEST(SerialSensorsThreads, RingReaderBesideCloudReadersAndRestarts)
{
    ZorvanTest::SerialPair pair;
    std::string lines;
    for (int s = 0; s < 6; ++s) {
        lines += std::to_string(s);
        for (int z = 0; z < 64; ++z)
            lines += "," + std::to_string(300 + s * 10 + z);
        lines += "\n";
    }
    pair.StartEmulator("tof_emulator.py", {"--lines", pair.Dir().WriteFile("lines.txt", lines).string()});
    ToFSensor ring;
    ring.Init("Stress", pair.Device());
    ring.SetTiming({{}, [](std::chrono::nanoseconds, const std::atomic<bool>&) {}});
    ring.Start();
    std::atomic<bool> done{false};
    std::atomic<int> clouds{0};
    std::thread cri([&] {
        std::vector<DataTypes::Vector3> cloud;
        while (!done.load()) {
            cloud.clear();
            ring.GetData(cloud);
            clouds += cloud.size() == 384 ? 1 : 0;
            std::this_thread::sleep_for(2ms);
        }
    });
    const auto end = End();
    int restarts = 0;
    while (std::chrono::steady_clock::now() < end || restarts < 2) {
        ASSERT_TRUE(ZorvanTest::WaitFor([&] { return ring.IsRunning(); }));
        const int before = clouds.load();
        ZorvanTest::WaitFor([&] { return clouds.load() > before; });
        ring.Stop();
        ring.Start();
        ++restarts;
    }
    ring.Stop();
    done = true;
    cri.join();
    EXPECT_GT(clouds.load(), 0);
}

TEST(SerialSensorsThreads, TrackPollerBesideTheCycleAndTheMission)
{
    ZorvanTest::SerialPair pair;
    pair.StartEmulator("track_emulator.py",
                       {"--script", pair.Dir().WriteFile("script.txt", "1 0 10 40 1\n0 1 10 12 1\n").string(), "--step",
                        "0.3"});
    TrackingSensor track;
    track.Init("RoboteQ_MGS1600", pair.Device());
    track.Start();
    std::atomic<bool> done{false};
    std::atomic<int> found{0};
    std::thread cycle([&] {
        while (!done.load()) {
            (void)track.GetDirection();
            found += track.GetTargetFound() ? 1 : 0;
            (void)track.GetMarkerFound();
            (void)track.GetReplyAgeMs();
            std::this_thread::sleep_for(4ms);
        }
    });
    std::thread mission([&] {
        int i = 0;
        while (!done.load()) {
            track.m_TrackSelection = i++ % 3;
            std::this_thread::sleep_for(7ms);
        }
    });
    const auto end = End();
    ASSERT_TRUE(ZorvanTest::WaitFor([&] { return found.load() > 0; }));
    while (std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    track.Stop();
    EXPECT_FALSE(track.IsRunning());
    done = true;
    cycle.join();
    mission.join();
}

} // namespace
