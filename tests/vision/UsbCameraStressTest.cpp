// The USB camera under every thread that uses it at once: its capture
// thread on a scripted device delivering 30 frames a second, the registry
// stopping and starting it, a CRI connection clearing and setting Active,
// the CRI publisher building its lines and the cloud thread taking and
// compressing the slot's image. Run in the ThreadSanitizer build with
// ZORVAN_VISION_STRESS_SECONDS for longer.

#include "vision/CameraManager.h"
#include "vision/CameraUSB.h"

#include "support/vision/FakeVideoDevice.h"

#include "support/StressDuration.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace ZorvanTest;
using Zorvan::Camera::CameraManager;
using Zorvan::Camera::CameraUSB;

TEST(UsbCameraStress, CaptureRegistryPublisherAndCloudAtOnce)
{
    TempDir dir("usbstress");
    auto device = std::make_shared<FakeVideoDevice>(dir / "video0");
    device->framePeriod = 33ms;
    device->offers = {{V4L2_PIX_FMT_YUYV, 320, 240}};
    device->frames = {std::vector<unsigned char>(320 * 240 * 2, 90), std::vector<unsigned char>(320 * 240 * 2, 150)};
    CameraManager registry;
    auto* created = new CameraUSB("usb", 0);
    created->SetDevicePrefix((dir / "video").string());
    created->SetDevice(device);
    created->m_active = created->m_imageEnabled = true;
    registry.Add(created);
    registry.StopUpdater();
    registry.ApplyPending(); // starts the camera
    const auto camera = registry.Get("usb");
    ASSERT_NE(camera, nullptr);

    std::atomic<bool> running{true};
    std::atomic<long> images{0};
    std::atomic<long> imageLines{0};
    std::atomic<long> restarts{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { // cloud
        std::vector<unsigned char> jpeg;
        while (running) {
            if (const auto image = camera->GetImage()) {
                image->EncodeCloud(jpeg);
                if (!jpeg.empty())
                    ++images;
            }
            camera->GetStatus();
            std::this_thread::sleep_for(20ms);
        }
    });
    threads.emplace_back([&] { // CRI publisher
        while (running) {
            for (const std::string& line : registry.GetCRIImageStrings())
                if (line.find("NOIMAGE") == std::string::npos)
                    ++imageLines;
            registry.GetCRIConfigStrings();
            registry.GetCLIStateString();
            std::this_thread::sleep_for(1ms);
        }
    });
    threads.emplace_back([&] { // CRI connection toggling Active, and the registry restarting
        for (int i = 0; running; ++i) {
            std::this_thread::sleep_for(1500ms);
            if (i % 3 == 2) {
                camera->m_active = false;
                std::this_thread::sleep_for(100ms);
                camera->m_active = true;
            }
            camera->Stop();
            camera->Start();
            ++restarts;
        }
    });
    const bool seen = StressUntil(StressDuration("ZORVAN_VISION_STRESS_SECONDS", 4s),
                                  [&] { return images > 0 && imageLines > 0 && restarts > 2; });
    running = false;
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(seen) << images << " images, " << imageLines << " image lines, " << restarts << " restarts";
}

} // namespace
