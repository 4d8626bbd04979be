// The network clients under their real threads: each loop against the
// emulated process while a control-cycle thread asks for the contour and
// hands the pose every 4 ms, a CRI thread reads the cloud and a third sets
// the state texts, then stops and destroys the clients. Meant for the
// ThreadSanitizer build (ZORVAN_PLATFORM_STRESS_SECONDS makes it longer).

#include "platform/sensors/SensorClient.h"
#include "platform/sensors/SensorClientContour.h"
#include "platform/sensors/SensorClientDisplay.h"
#include "platform/sensors/SensorClientPointcloud.h"

#include "SensorServer.h"
#include "support/StressDuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using DataTypes::Vector3;
using namespace Zorvan::Sensors;

TEST(SensorClientThreads, LoopsBesideTheirCallers)
{
    // The servers are declared before the clients and so outlive them, even if the test ends
    // early.
    ZorvanTest::SensorServer contourServer({"--reply", "2DSTART*1 0*0 2*2DEND*"});
    ZorvanTest::SensorServer cloudServer({"--reply", "3DSTART*1 2 3*3DEND*"});
    ZorvanTest::SensorServer genericServer({"--reply", "CRISTART#V 1#CRIEND"});
    ZorvanTest::SensorServer displayServer({"--reply", "DisplaySTART 1 2 DisplayEND"});
    // The clients are held by pointer so that the test can destroy them at a chosen moment, after
    // their callers have been joined.
    auto contour = std::make_unique<SensorClientContour>();
    auto cloud = std::make_unique<SensorClientPointcloud>();
    auto generic = std::make_unique<SensorClient>();
    auto display = std::make_unique<SensorClientDisplay>();
    contour->Init("C", "127.0.0.1", contourServer.Port(), false, "");
    cloud->Init("P", "127.0.0.1", cloudServer.Port());
    // This client skips Init and gets just its address, so the test needs no platform file.
    generic->SetAddress("127.0.0.1", genericServer.Port());
    display->Init("D", "127.0.0.1", displayServer.Port());
    contour->Start();
    cloud->Start();
    generic->Start();
    display->Start();

    std::atomic<bool> done{false};
    std::atomic<int> contours{0};
    std::thread cycle([&] {
        std::vector<Vector3> points;
        points.reserve(16);
        bool fresh = false;
        float x = 0;
        while (!done.load()) {
            contour->GetData(points, fresh);
            contours += fresh ? 1 : 0;
            // The pose changes with every cycle, so the client's thread and this one work on
            // changing data and not on a constant.
            contour->UpdatePose(DataTypes::Pose(x += 0.001f, 0, 0));
            (void)contour->m_ClosestDistance.load();
            std::this_thread::sleep_for(4ms);
        }
    });
    std::thread cri([&] {
        while (!done.load()) {
            // A new vector each time: GetData appends, and a kept one would grow with every round.
            std::vector<Vector3> points;
            cloud->GetData(points);
            (void)display->GetVoltageMV();
            (void)generic->GetValues();
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto end =
        std::chrono::steady_clock::now() + ZorvanTest::StressDuration("ZORVAN_PLATFORM_STRESS_SECONDS", 1500ms);
    int n = 0;
    // Runs for the set time and, on a slow machine, longer until two contours have come through.
    // The limit of 30 s beyond the end keeps a client that never delivers from holding the test
    // forever.
    while (std::chrono::steady_clock::now() < end || contours.load() < 2) {
        // Cycles through mode0, mode1 and mode2, so the client threads read texts that are being
        // replaced.
        const std::string text = "mode" + std::to_string(n++ % 3);
        generic->SetMotionMode(text);
        generic->SetErrorState(text);
        display->SetMotionMode(text);
        display->SetErrorState(text);
        std::this_thread::sleep_for(5ms);
        if (std::chrono::steady_clock::now() > end + 30s)
            break;
    }
    EXPECT_GE(contours.load(), 2);
    // The clients are stopped while the cycle and CRI threads are still calling them, since done
    // is set afterwards. That overlap of Stop with running callers is part of what is tested.
    contour->Stop();
    cloud->Stop();
    generic->Stop();
    display->Stop();
    done = true;
    cycle.join();
    cri.join();
    // Destroyed after both callers are joined: the threads use the clients through these pointers,
    // which must stay valid until then.
    contour.reset();
    cloud.reset();
    generic.reset();
    display.reset();
}

} // namespace
