// The bin-picking client under every thread that uses it at once: its loop
// with the server (replies with and without a bitmap), a program thread
// reading the target pose and status, the CRI publisher building result,
// image and configuration lines, and the registry stopping and starting the
// camera. Run in the ThreadSanitizer build with ZORVAN_VISION_STRESS_SECONDS
// for longer.

#include "vision/CameraBinPicking.h"
#include "vision/CameraManager.h"

#include "VisionTestSupport.h"

#include "support/PythonScenario.h"
#include "support/StressDuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace ZorvanTest;
using Zorvan::Camera::CameraBinPicking;
using Zorvan::Camera::CameraManager;

TEST(BinPickingStress, LoopProgramPublisherAndRegistryAtOnce)
{
    const int port = FreeLoopbackPort();
    PythonScenario server("import sys\nsys.path.insert(0, '" ZORVAN_SOURCE_DIR "/tests/vision')\n"
                          "from binpicking_server import BinPickingServer\n",
                          "BinPickingServer(" + std::to_string(port) +
                              ", replies=[b'0000startPASS#1.0#2#3#4#5#190#7.0stop', "
                              "b'0000startPASS#1.0#2#4#4#5#6.5#7.0#BMP#308278#' + open('" +
                              TestDataPath("vision/grey640x480.bmp").string() +
                              "', 'rb').read() + b'stop', b'0000startFAIL#stop']).serve()\n");
    ASSERT_EQ(server.ReadLine(), "LISTENING");

    CameraManager registry;
    auto* created = new CameraBinPicking("Bin");
    created->m_active = true;
    created->m_imageEnabled = true;
    created->m_ip = "127.0.0.1";
    created->m_port = port;
    created->m_up = {1, 0, 0};
    created->m_look = {0, 0, -1};
    created->SetReconnectPause(10ms);
    registry.Add(created);
    registry.StopUpdater();
    registry.ApplyPending(); // starts the camera
    const std::shared_ptr<Zorvan::Camera::CameraInterface> camera = registry.Get("bin");
    ASSERT_NE(camera, nullptr);

    std::atomic<bool> running{true};
    std::atomic<long> results{0};
    std::atomic<long> imageLines{0};
    std::atomic<long> restarts{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { // program
        while (running) {
            DataTypes::Vector3 position, orientation;
            int result = 0;
            if (camera->GetTargetPos(position, orientation, result) && result >= 0)
                ++results;
            camera->GetStatus();
            std::this_thread::sleep_for(1ms);
        }
    });
    threads.emplace_back([&] { // CRI publisher
        while (running) {
            registry.GetCRIResultStrings();
            for (const std::string& line : registry.GetCRIImageStrings())
                if (line.find("NOIMAGE") == std::string::npos)
                    ++imageLines;
            registry.GetCRIConfigStrings();
            registry.GetCLIStateString();
            std::this_thread::sleep_for(1ms);
        }
    });
    threads.emplace_back([&] { // registry
        while (running) {
            std::this_thread::sleep_for(400ms);
            camera->Stop();
            camera->Start();
            ++restarts;
        }
    });
    const bool seen =
        StressUntil(StressDuration("ZORVAN_VISION_STRESS_SECONDS", 3s), [&] { return results > 10 && restarts > 2; });
    running = false;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(seen) << results << " results, " << imageLines << " image lines, " << restarts << " restarts";
}

} // namespace
