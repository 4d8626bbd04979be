// The network camera clients under every thread that uses them at once:
// each client's loop with its peer (the smart camera emulator: results on
// every trigger and a picture on every picture request; the bin-picking
// server: replies with and without a bitmap), a program thread triggering
// and reading the target pose and status, the CRI publisher building
// result, image and configuration lines, and the registry stopping and
// starting the camera. Run in the ThreadSanitizer build with
// ZORVAN_VISION_STRESS_SECONDS for longer.

#include "SourcePaths.h"
#include "vision/CameraBinPicking.h"
#include "vision/CameraIFMO2D.h"
#include "vision/CameraManager.h"

#include "VisionTestSupport.h"

#include "support/PythonScenario.h"
#include "support/StressDuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace ZorvanTest;
using Zorvan::Camera::CameraBinPicking;
using Zorvan::Camera::CameraIFMO2D;
using Zorvan::Camera::CameraInterface;
using Zorvan::Camera::CameraManager;

PythonScenario Peer(const std::string& module, const std::string& construction)
{
    return PythonScenario("import sys\nsys.path.insert(0, '" ZORVAN_SOURCE_DIR "/tests/vision')\nfrom " + module +
                              " import *\n",
                          construction + ".serve()\n");
}

// Runs the program, publisher and registry threads on the registered
// camera until results were seen (and pictures, when wanted).
void Stress(CameraManager& registry, CameraInterface* created, bool triggers, bool wantImages)
{
    registry.Add(created);
    registry.StopUpdater();
    registry.ApplyPending(); // starts the camera
    const std::shared_ptr<CameraInterface> camera = registry.Get(created->GetName());
    ASSERT_NE(camera, nullptr);

    std::atomic<bool> running{true};
    std::atomic<long> results{0};
    std::atomic<long> imageLines{0};
    std::atomic<long> restarts{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { // program
        for (unsigned i = 0; running; ++i) {
            if (triggers && i % 25 == 0)
                camera->TriggerImageRecognition();
            DataTypes::Vector3 position, orientation;
            int result = 0;
            if (camera->GetTargetPos(position, orientation, result) && result >= 0)
                ++results;
            camera->GetStatus();
            std::this_thread::sleep_for(2ms);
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
            std::this_thread::sleep_for(300ms);
            camera->Stop();
            camera->Start();
            ++restarts;
        }
    });
    const bool seen = StressUntil(StressDuration("ZORVAN_VISION_STRESS_SECONDS", 3s),
                                  [&] { return results > 10 && restarts > 2 && (!wantImages || imageLines > 0); });
    running = false;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(seen) << results << " results, " << imageLines << " image lines, " << restarts << " restarts";
}

TEST(CameraClientsStress, SmartCamera)
{
    const int port = FreeLoopbackPort();
    PythonScenario emulator = Peer("smart_camera_emulator",
                                   "SmartCamera(" + std::to_string(port) +
                                       ", results=[b'0000startPASS#1#2#7#100#200#190#3\\r\\n', "
                                       "b'0000start#1#0#10#20#0.5#12.5#100#200#0.9#stop\\r\\n'], "
                                       "picture=bytes.fromhex('" +
                                       Hex(GreyBitmapBytes(16, 16, 40)) + "'))");
    ASSERT_EQ(emulator.ReadLine(), "LISTENING");
    CameraManager registry;
    auto* camera = new CameraIFMO2D("Smart");
    camera->m_active = camera->m_imageEnabled = true;
    camera->m_ip = "127.0.0.1";
    camera->m_port = port;
    camera->m_scaleX = camera->m_scaleY = 0.5;
    camera->m_up = {1, 0, 0};
    camera->m_look = {0, 0, -1};
    camera->m_zDistance = 500;
    camera->m_pictureInterval = 20ms;
    camera->SetReconnectPause(10ms);
    Stress(registry, camera, true, true);
}

TEST(CameraClientsStress, BinPicking)
{
    const int port = FreeLoopbackPort();
    PythonScenario server = Peer("binpicking_server",
                                 "BinPickingServer(" + std::to_string(port) +
                                     ", replies=[b'0000startPASS#1.0#2#3#4#5#190#7.0stop', "
                                     "b'0000startPASS#1.0#2#4#4#5#6.5#7.0#BMP#308278#' + open('" +
                                     TestDataPath("vision/grey640x480.bmp").string() +
                                     "', 'rb').read() + b'stop', b'0000startFAIL#stop'])");
    ASSERT_EQ(server.ReadLine(), "LISTENING");
    CameraManager registry;
    auto* camera = new CameraBinPicking("Bin");
    camera->m_active = camera->m_imageEnabled = true;
    camera->m_ip = "127.0.0.1";
    camera->m_port = port;
    camera->m_up = {1, 0, 0};
    camera->m_look = {0, 0, -1};
    camera->SetReconnectPause(10ms);
    // No image lines: this camera's pictures are not encoded for the CRI.
    Stress(registry, camera, false, false);
}

} // namespace
