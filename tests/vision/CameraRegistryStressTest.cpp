// The registry under every thread that uses it at once: CRI connections
// adding, removing and clearing, the CRI publisher building the three line
// lists, a program thread taking a camera and its target pose, the main
// loop's status text, and simulated cameras producing pictures. Run in the
// ThreadSanitizer build with ZORVAN_VISION_STRESS_SECONDS for longer.

#include "vision/CameraManager.h"
#include "vision/CameraSimulated.h"

#include "VisionTestSupport.h"

#include "core/Vector3.h"

#include "support/StressDuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace ZorvanTest;
using Zorvan::Camera::CameraManager;
using Zorvan::Camera::CameraSimulated;

CameraSimulated* PictureCamera(const std::string& name)
{
    auto* camera = new CameraSimulated(name);
    camera->m_produceImages = true;
    camera->m_orientation = {270, -200, 600};
    // A picture every few milliseconds instead of every second.
    camera->SetPictureSleep([](std::chrono::nanoseconds) { std::this_thread::sleep_for(3ms); });
    return camera;
}

TEST(CameraRegistryStress, EveryUserAtOnce)
{
    CameraManager registry;
    std::atomic<int> changes{0};
    registry.m_onConfigChanged = [&] { ++changes; };
    std::atomic<bool> running{true};
    std::atomic<long> lines{0};
    std::atomic<long> poses{0};

    std::vector<std::thread> threads;
    for (int client = 0; client < 2; ++client)
        threads.emplace_back([&, client] {
            for (unsigned i = 0; running; ++i) {
                const std::string name = "cam" + std::to_string((i + client) % 3);
                switch (i % 5) {
                case 0:
                case 1: registry.Add(PictureCamera(name)); break;
                case 2: {
                    auto* scripted = new ScriptedCamera(name);
                    scripted->m_HasResult = true;
                    registry.Add(scripted);
                    break;
                }
                case 3: registry.Remove(name); break;
                default:
                    if (i % 25 == 4)
                        registry.Clear();
                }
                std::this_thread::sleep_for(7ms);
            }
        });
    threads.emplace_back([&] { // the CRI publisher
        while (running) {
            lines += static_cast<long>(registry.GetCRIConfigStrings().size());
            lines += static_cast<long>(registry.GetCRIResultStrings().size());
            for (const auto& camera : {registry.Get("cam0"), registry.Get("cam1")})
                if (camera) {
                    // An encoding as the smart camera's encoder makes them.
                    camera->SetImage(GreyBitmap(16, 4, 9));
                    camera->CheckEncodeCRIImage();
                }
            lines += static_cast<long>(registry.GetCRIImageStrings().size());
            std::this_thread::sleep_for(2ms);
        }
    });
    threads.emplace_back([&] { // a program's Camera command
        while (running) {
            if (const auto camera = registry.Get("CAM2")) {
                DataTypes::Vector3 position{}, orientation{};
                int result = 0;
                if (camera->GetTargetPos(position, orientation, result))
                    ++poses;
            }
            std::this_thread::sleep_for(1ms);
        }
    });

    const auto end = std::chrono::steady_clock::now() + StressDuration("ZORVAN_VISION_STRESS_SECONDS", 1500ms);
    std::size_t status = 0;
    // At least the duration, and until the publisher has read something
    // (the change hook runs when the pending changes are applied, below).
    const auto cap = end + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < end || (lines.load() == 0 && std::chrono::steady_clock::now() < cap)) {
        status += registry.GetCLIStateString().size(); // the main loop
        std::this_thread::sleep_for(25ms);
    }
    running = false;
    for (std::thread& thread : threads)
        thread.join();
    registry.StopUpdater();
    registry.ApplyPending();
    EXPECT_GT(changes.load(), 0);
    EXPECT_GT(lines.load(), 0);
    (void)status;
}

} // namespace
