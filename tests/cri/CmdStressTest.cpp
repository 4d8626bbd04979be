// CMD requests of two clients (the active one commanding, the passive one
// asking) while the control cycle runs and a main-loop stand-in takes the
// pending commands and publishes the status of both connections, which
// sends the zero-torque state whenever it changed. Short in the normal
// suite; the ThreadSanitizer build runs it longer
// (ZORVAN_CRI_STRESS_SECONDS=30).

#include "CRITestSupport.h"

#include "hardware/HardwareProtocol.h"
#include "support/StressDuration.h"

#include <cstdlib>

namespace ZorvanTest {
namespace {

using Zorvan::CRIServer;

TEST_F(CRITest, CmdRequestsOfTwoClientsBesideTheCycleAndTheMainLoop)
{
    ASSERT_NO_FATAL_FAILURE(UseArm6());
    m_Robot->GetHardwareProtocol()->Connect();
    m_Robot->EnableMotors(true);
    CRIServer* active = nullptr;
    CRIServer* passive = nullptr;
    auto activeClient = Open(active);
    active->SetActive(true, false);
    auto passiveClient = Open(passive, true, nullptr, 2);

    std::atomic<bool> stop{false};
    std::atomic<long> acks{0};
    std::atomic<long> taken{0};
    std::vector<std::thread> threads;
    const auto requester = [&](Client& client, const std::vector<std::string>& bodies) {
        return [&, bodies] {
            int id = 0;
            while (!stop.load()) {
                // One batch at a time: the blocking rows hold the reader, so
                // a client that did not wait would queue far more than runs.
                for (const std::string& body : bodies)
                    client.SendFrame(++id % 1000, body);
                client.SendFrame(Client::PingId, "NAVIGATION Ping");
                while (const std::optional<Frame> frame = client.Read(10000ms)) {
                    if (frame->payload.rfind("CMDACK", 0) == 0)
                        ++acks;
                    if (frame->id == Client::PingId && frame->payload == "INFO SLAMState 0")
                        break;
                }
            }
        };
    };
    threads.emplace_back(
        requester(*activeClient,
                  {"CMD Override 40", "CMD Override 60", "CMD DOUT 3 true", "CMD DOUT 3 false", "CMD GSIG 5 true",
                   "CMD ProgramReplayMode 1", "CMD ReferenceAllJoints", "CMD ZeroTorque true", "CMD ZeroTorque false",
                   "CMD Move Joint 5 -20 30 0 45 0 0 0 0 20", "CMD Move Stop", "CMD GetReferencingInfo",
                   "CMD MotionTypeCartBase", "CMD MotionTypeJoint", "CMD Gripper 3", "CMD GetPositionInterface",
                   "CMD Move Cart 300 10 400 180 0 180 0 0 0 50", "CMD Move Stop", "CMD ReferenceSingleJoint A1"}));
    threads.emplace_back(
        requester(*passiveClient,
                  {"CMD ZeroTorque", "CMD GetReferencingInfo", "CMD GetActive", "CMD GetPositionInterface",
                   "CMD DOUT 1 true", "CMD Override 10", "CMD ProgramReplayMode 2"}));
    // The main loop: takes the pending commands and publishes.
    threads.emplace_back([&] {
        int code = 0, parameter = 0;
        float value = 0;
        while (!stop.load()) {
            for (CRIServer* connection : {active, passive}) {
                if (connection->TakeCommand(code, parameter, value))
                    ++taken;
                connection->PublishData();
            }
            std::this_thread::sleep_for(2ms);
        }
    });
    // At least the duration, and until what is asserted below has happened.
    StressUntil(StressDuration("ZORVAN_CRI_STRESS_SECONDS", 1500ms),
                [&] { return acks.load() > 0 && taken.load() > 0; });
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
    m_Robot->GetMoveToIPO().Stop(Zorvan::Programs::IPO::USER, "");

    EXPECT_GT(acks.load(), 0);
    EXPECT_GT(taken.load(), 0);
    activeClient->Ping(10000ms);
    passiveClient->Ping(10000ms);
    EXPECT_FALSE(active->IsClosed());
    EXPECT_FALSE(passive->IsClosed());
    // The passive client changed nothing it may not.
    EXPECT_FALSE(m_Robot->GetDOut(1));
    EXPECT_NE(m_Robot->GetOverride(), 10.0f);
}

} // namespace
} // namespace ZorvanTest
