// CONFIG requests that change the joint limits, the brake and emergency-stop
// monitoring, the DOut defaults and the gantry lengths while the control
// cycle runs and jogs the arm, and a passive client reads them meanwhile.
// Short in the normal suite; the ThreadSanitizer build runs it longer
// (ZORVAN_CRI_STRESS_SECONDS=30).

#include "CRITestSupport.h"

#include "hardware/HardwareProtocol.h"
#include "support/StressDuration.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace ZorvanTest {
namespace {

using Zorvan::CRIServer;

TEST_F(CRITest, LimitsAndBrakeChangeWhileTheCycleJogsTheArm)
{
    ASSERT_NO_FATAL_FAILURE(UseArm6());
    const auto protocol = m_Robot->GetHardwareProtocol();
    protocol->m_ReferencingMandatory = false;
    protocol->Connect();
    m_Robot->EnableMotors(true);
    // The cycle gates motion on the hardware state it saw last.
    ASSERT_TRUE(WaitFor([&] {
        const std::string state = m_Robot->GetWorkingState().hardwareStateString;
        return state == "NoError" || state == "operation_enabled";
    }));

    CRIServer* active = nullptr;
    CRIServer* passive = nullptr;
    auto activeClient = Open(active);
    active->SetActive(true, false);
    auto passiveClient = Open(passive, true, nullptr, 2);
    m_Robot->m_KinematicsChangedCallback = [&] {
        active->OnKinematicsChanged();
        passive->OnKinematicsChanged();
    };

    std::atomic<bool> stop{false};
    std::atomic<long> replies{0};
    std::vector<std::thread> threads;
    const auto requester = [&](Client& client, std::function<std::vector<std::string>(int)> bodies) {
        return [&, bodies] {
            // Each request of a round is answered before the next round,
            // so no backlog outlasts the test.
            for (int n = 0; !stop.load(); ++n) {
                const std::vector<std::string> round = bodies(n);
                for (const std::string& body : round)
                    client.SendFrame(n % 1000, body);
                std::size_t answered = 0;
                while (answered < round.size()) {
                    const std::optional<Frame> frame = client.Read(2000ms);
                    if (!frame)
                        break;
                    if (frame->payload.rfind("CONFIG ", 0) == 0)
                        ++answered;
                }
                replies += static_cast<long>(answered);
            }
        };
    };
    threads.emplace_back(requester(*activeClient, [](int n) {
        const std::string k = std::to_string(n % 40);
        return std::vector<std::string>{
            "CONFIG SetKinematicLimits -" + k + " " + k + " -90 90",
            "CONFIG SetBrake " + std::to_string(n % 3 - 1) + " " + k + " " + std::to_string(n % 2 ? 5 : -1) + " " + k,
            "CONFIG SetDOutDefaults " + std::to_string(n) + " 0 aaaa 1",
            "CONFIG SetGantryLength " + k,
        };
    }));
    threads.emplace_back(requester(*passiveClient, [](int) {
        return std::vector<std::string>{"CONFIG GetAxes", "CONFIG GetKinematicLimits", "CONFIG GetBrake",
                                        "CONFIG GetDOutDefaults", "CONFIG GetGantryLength"};
    }));
    // Jogging A1 and A2 back and forth: the cycle checks the limits that
    // change under it.
    std::atomic<float> farthest{0.0f};
    threads.emplace_back([&] {
        for (int n = 0; !stop.load(); ++n) {
            const float value = (n / 50) % 2 ? 60.0f : -60.0f;
            m_Robot->SetJogValues({value, value, 0, 0, 0, 0, 0, 0, 0});
            DataTypes::RobotState state;
            m_Robot->UpdateRobotState(state);
            farthest.store(std::max(farthest.load(), std::fabs(state.actualJointPos[0])));
            std::this_thread::sleep_for(2ms);
        }
    });
    // At least the duration, and until what is asserted below has happened.
    StressUntil(StressDuration("ZORVAN_CRI_STRESS_SECONDS", 1500ms),
                [&] { return replies.load() > 0 && farthest.load() > 0.05f; });
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
    m_Robot->m_KinematicsChangedCallback = nullptr;

    EXPECT_GT(replies.load(), 0);
    EXPECT_GT(farthest.load(), 0.05f) << "the arm did not move";
    activeClient->Ping(10000ms);
    passiveClient->Ping(10000ms);
    EXPECT_FALSE(active->IsClosed());
    EXPECT_FALSE(passive->IsClosed());
    // The robot file is whole after all the rewrites.
    System::Process lint;
    lint.Start("xmllint", {"xmllint", "--noout", m_Robot->GetRobotFilePath()});
    EXPECT_TRUE(lint.Wait(10s));
    EXPECT_EQ(lint.ExitCode(), 0);
}

} // namespace
} // namespace ZorvanTest
