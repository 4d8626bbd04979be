// The cloud client's telemetry and pictures under every thread that touches
// them at once: the updater publishing each pass, a loader replacing the
// program list every 50 ms, a protocol whose texts change, the library's
// callback thread sending the basic data on each of the connections a
// toggling thread makes, a Sim camera producing pictures and a CRI thread
// renaming the cloud's cameras. Run in the ThreadSanitizer build with
// ZORVAN_MQTT_STRESS_SECONDS for longer.

#include "MqttBrokerRig.h"
#include "VisionTestSupport.h"

#include "hardware/simulation/HardwareProtocolSimulation.h"
#include "vision/CameraManager.h"
#include "vision/CameraSimulated.h"
#include "vision/MqttClient.h"

#include "support/StressDuration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace ZorvanTest {
namespace {

using Zorvan::Cloud::MqttClient;
using Zorvan::Cloud::ProgramSnapshot;

class ChangingProtocol : public Zorvan::Hardware::HardwareProtocolSimulation {
public:
    ChangingProtocol() : HardwareProtocolSimulation(0, 0) {}
    void GetError(std::string& text, std::string& shortText) override
    {
        const int n = m_Counter++;
        text = n % 2 ? "Status: _MNE" : "Status: no error";
        shortText = n % 2 ? "MNE" : "NoError";
    }
    unsigned GetRobotAxisCount() const override { return 6; }
    std::atomic<int> m_Counter{0};
};

class LoadingRobot : public Zorvan::Cloud::CloudRobotLink {
public:
    std::shared_ptr<Zorvan::Hardware::HardwareProtocol> GetHardwareProtocol() const override { return m_Protocol; }
    std::string GetRobotType() const override { return "Arms/ArmX"; }
    ProgramSnapshot GetProgramState() const override
    {
        std::lock_guard lock(m_Mutex);
        return m_State;
    }
    // What a loader does: a whole new list, or none.
    void Load(int round)
    {
        ProgramSnapshot state;
        if (round % 2) {
            auto list = std::make_shared<Zorvan::Programs::ProgramList>();
            list->emplace_back("main" + std::to_string(round) + ".xml");
            list->back().m_Commands.resize(static_cast<std::size_t>(round % 7));
            list->emplace_back("sub.xml");
            state = {"main" + std::to_string(round) + ".xml", list, round % 3 - 1, round % 5};
        }
        std::lock_guard lock(m_Mutex);
        m_State = std::move(state);
    }

    std::shared_ptr<ChangingProtocol> m_Protocol = std::make_shared<ChangingProtocol>();
    mutable std::mutex m_Mutex;
    ProgramSnapshot m_State;
};

TEST(CloudTelemetryStress, UpdaterLoaderCallbacksCameraAndRenamesAtOnce)
{
    TempDir bin("bin");
    const auto oldBinary = Zorvan::StateSingleton::Instance().m_BinaryPath;
    Zorvan::StateSingleton::Instance().m_BinaryPath = bin.Path();
    TempDir folder("mqtt");
    MqttBroker broker(folder);
    broker.Start();
    std::filesystem::copy_file(broker.CA(), bin / "ISRG_Root_X1.pem");
    MqttSubscriber watcher(broker, "user/+/robot/+/Pictures/#");

    auto& registry = Zorvan::Camera::CameraManager::Instance();
    registry.StopUpdater();
    auto* sim = new Zorvan::Camera::CameraSimulated("stresssim");
    sim->m_produceImages = true;
    sim->SetPicturePause(100ms);
    registry.Add(sim);
    registry.ApplyPending(); // starts its picture thread

    auto robot = std::make_shared<LoadingRobot>();
    MqttClient client(nullptr);
    client.SetRobotLink(robot);
    client.SetServerURI("ssl://localhost:" + std::to_string(broker.Port()));
    client.SetClientId("robot-7");
    client.SetCredentials(MqttBroker::User, MqttBroker::Password);
    client.SetSleep([](std::chrono::milliseconds) { std::this_thread::sleep_for(5ms); });
    client.SetCameraEnvironment("stresssim");
    client.SetEnabled(true);

    std::atomic<bool> running{true};
    std::atomic<long> loads{0}, renames{0}, toggles{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] { // loader
        for (int round = 0; running; ++round) {
            robot->Load(round);
            ++loads;
            std::this_thread::sleep_for(50ms);
        }
    });
    threads.emplace_back([&] { // CRI connection renaming the cameras
        for (int round = 0; running; ++round) {
            client.SetCameraWorkarea(round % 2 ? "stresssim" : "");
            client.SetCameraEnvironment(round % 3 ? "stresssim" : "gone");
            ++renames;
            std::this_thread::sleep_for(30ms);
        }
    });
    threads.emplace_back([&] { // reconnections: basic data on the library's thread
        while (running) {
            std::this_thread::sleep_for(700ms);
            client.SetEnabled(false);
            client.SetEnabled(true);
            ++toggles;
        }
    });
    std::atomic<long> pictures{0};
    std::thread reader([&] {
        while (running) {
            const std::string line = watcher.Next(500ms);
            if (line.find("/Pictures/") != std::string::npos)
                ++pictures;
        }
    });
    const bool seen = StressUntil(StressDuration("ZORVAN_MQTT_STRESS_SECONDS", 3s),
                                  [&] { return loads > 20 && renames > 20 && toggles > 2 && pictures > 2; });
    running = false;
    for (std::thread& thread : threads)
        thread.join();
    reader.join();
    client.SetEnabled(false);
    registry.Remove("stresssim");
    registry.ApplyPending();
    Zorvan::StateSingleton::Instance().m_BinaryPath = oldBinary;
    EXPECT_TRUE(seen) << loads << " loads, " << renames << " renames, " << toggles << " reconnections, " << pictures
                      << " pictures";
}

} // namespace
} // namespace ZorvanTest
