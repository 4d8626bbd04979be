// The camera and cloud relays and the referencing-offset workers against
// the connection's reader: a client changes cameras and cloud settings
// while another thread sends the camera and cloud lines as the server
// manager's relays do, and clients that start referencing-offset workers
// leave at once. Short in the normal suite; the ThreadSanitizer build runs
// it longer (ZORVAN_CRI_STRESS_SECONDS=30).

#include "ConfigTestSupport.h"
#include "support/StressDuration.h"

#include <cstdlib>

namespace ZorvanTest {
namespace {

TEST_F(ConfigTest, RelaysAndReferencingWorkersAgainstTheReader)
{
    Zorvan::Camera::CameraManager& registry = Zorvan::Camera::CameraManager::Instance();
    std::atomic<bool> stop{false};
    const auto until = std::chrono::steady_clock::now() + StressDuration("ZORVAN_CRI_STRESS_SECONDS", 1000ms);

    // The relays: the camera registry's and the cloud client's change hooks
    // reach every connection on their own threads.
    std::thread relays([&] {
        while (!stop) {
            registry.ApplyPending();
            m_ActiveConnection->SendCameraConfig();
            m_ActiveConnection->PublishCloudInfo();
            m_PassiveConnection->PublishCloudInfo();
            std::this_thread::sleep_for(200us);
        }
    });
    // Clients that start referencing-offset workers and leave at once.
    std::atomic<int> leavers{0};
    std::thread leaving([&] {
        while (!stop) {
            Zorvan::CRIServer* connection = nullptr;
            std::unique_ptr<Client> client = OpenShared(connection, 10 + static_cast<unsigned>(leavers % 50));
            connection->SetActive(true, true);
            client->SendFrame(1, "CONFIG GetRefOffsets");
            client->SendFrame(2, "CONFIG SetRefOffset A1 5");
            client->SendFrame(3, "CONFIG GetRefOffsets");
            client.reset();
            WaitFor([&] { return connection->IsClosed(); }, 2000ms);
            // The manager lets go; the workers may still hold it.
            m_Shared.pop_back();
            ++leavers;
        }
    });

    int round = 0;
    // At least the duration, and until a leaving client has gone through.
    const auto cap = until + std::chrono::minutes(3);
    while (std::chrono::steady_clock::now() < until ||
           (leavers.load() == 0 && std::chrono::steady_clock::now() < cap)) {
        const std::string n = std::to_string(round % 4);
        m_Active->SendFrame(round, "CONFIG SetCamera USB cam" + n + " True " + n + " true");
        m_Active->SendFrame(round, "CONFIG GetCameras");
        m_Active->SendFrame(round, "CONFIG SetCloudInfo \"robot " + n + "\" \"owner\"");
        m_Active->SendFrame(round, "CONFIG SetCloudConnection " + std::string(round % 2 ? "true" : "false"));
        m_Passive->SendFrame(round, "CONFIG GetCloud");
        if (round % 8 == 0)
            m_Active->SendFrame(round, "CONFIG ClearCameras");
        m_Active->Ping();
        m_Passive->Ping();
        ++round;
    }
    stop = true;
    relays.join();
    leaving.join();
    EXPECT_GT(leavers.load(), 0);
    EXPECT_TRUE(m_ActiveConnection->IsRunning());
    registry.ApplyPending();
    m_Passive->Ping(); // the relays' last lines
    EXPECT_EQ(AskPassive("CONFIG GetCloud").size(), 1u);
}

} // namespace
} // namespace ZorvanTest
