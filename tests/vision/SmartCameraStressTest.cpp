// The smart camera under every thread that uses it at once: its loop with
// the emulator (results on every trigger, a picture on every picture
// request), a program thread triggering and reading the target pose, the
// CRI publisher building result, image and configuration lines, and the
// registry stopping and starting the camera. Run in the ThreadSanitizer
// build with ZORVAN_VISION_STRESS_SECONDS for longer.

#include "vision/CameraIFMO2D.h"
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
using Zorvan::Camera::CameraIFMO2D;
using Zorvan::Camera::CameraManager;

// Passes only if reads, pictures and restarts all move forward while the threads overlap, so a
// deadlock or a starved caller fails it as well as a data race. The emulator listens first, the
// settings are written before the loop starts, and only then do the threads begin. They share the
// camera and the registry; the counters and the stop flag are atomic.
TEST(SmartCameraStress, LoopProgramPublisherAndRegistryAtOnce)
{
    const int port = FreeLoopbackPort();
    // The size matters: 54 + 1024 + 256 = 1334 bytes is 0x536, and its low byte 0x36 is the "6" of
    // the "BM6" signature by which the camera's bitmaps are found.
    const std::vector<unsigned char> bitmap = GreyBitmapBytes(16, 16, 40);
    const std::string hex = Hex(bitmap);
    PythonScenario emulator("import sys\nsys.path.insert(0, '" ZORVAN_SOURCE_DIR "/tests/vision')\n"
                            "from smart_camera_emulator import SmartCamera\n",
                            "SmartCamera(" + std::to_string(port) +
                                ", results=[b'0000startPASS#1#2#7#100#200#190#3\\r\\n', "
                                "b'0000start#1#0#10#20#0.5#12.5#100#200#0.9#stop\\r\\n'], picture=bytes.fromhex('" +
                                hex + "')).serve()\n");
    ASSERT_EQ(emulator.ReadLine(), "LISTENING");

    CameraManager registry;
    auto* created = new CameraIFMO2D("Smart");
    created->m_active = true;
    created->m_imageEnabled = true;
    created->m_ip = "127.0.0.1";
    created->m_port = port;
    created->m_scaleX = created->m_scaleY = 0.5;
    created->m_up = {1, 0, 0};
    created->m_look = {0, 0, -1};
    created->m_zDistance = 500;
    created->m_pictureInterval = 20ms;
    // A failed connection attempt would otherwise pause for 5 s, longer than the default 3 s run.
    created->SetReconnectPause(10ms);
    registry.Add(created);
    registry.StopUpdater();
    registry.ApplyPending(); // starts the camera
    // Added as "Smart" and looked up as "smart": the lookup has to ignore case.
    const std::shared_ptr<Zorvan::Camera::CameraInterface> camera = registry.Get("smart");
    ASSERT_NE(camera, nullptr);

    std::atomic<bool> running{true};
    std::atomic<long> results{0};
    std::atomic<long> imageLines{0};
    std::atomic<long> restarts{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { // program
        for (unsigned i = 0; running; ++i) {
            // With the 2 ms sleep this triggers about every 50 ms; the 24 passes between only
            // read.
            if (i % 25 == 0)
                camera->TriggerImageRecognition();
            DataTypes::Vector3 position, orientation;
            int result = 0;
            // A trigger resets the result to -1 until the answer arrives. Id 0 is a found object,
            // and one answer read repeatedly counts each time.
            if (camera->GetTargetPos(position, orientation, result) && result >= 0)
                ++results;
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
    // More than 2 restarts take three rounds of at least 300 ms, about 0.9 s of the default 3 s.
    const bool seen = StressUntil(StressDuration("ZORVAN_VISION_STRESS_SECONDS", 3s),
                                  [&] { return results > 10 && imageLines > 0 && restarts > 2; });
    // Must precede the joins, since each thread loops until it sees this.
    running = false;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(seen) << results << " results, " << imageLines << " image lines, " << restarts << " restarts";
}

} // namespace
