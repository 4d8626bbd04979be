// KINEMATIC, VAR and PROG requests of two clients while the kinematic is
// renewed, variables change from other threads (the control cycle writes
// "#position" every cycle) and the robot's limits change. Short in the
// normal suite; the ThreadSanitizer build runs it longer
// (ZORVAN_CRI_STRESS_SECONDS=30).

#include "CRITestSupport.h"

#include "kinematics/RobotKinematic.h"
#include "programs/MemoryPosition.h"
#include "support/StressDuration.h"

#include <cstdlib>

namespace ZorvanTest {
namespace {

using Zorvan::CRIServer;

TEST_F(CRITest, TranslationsAndVariablePushesAgainstKinematicAndVariableChanges)
{
    StartCycle(*m_Robot);
    // The variable has to exist before the threads start: the writer thread below passes false
    // where this call passes true, and a SetVariableSingle request for an unknown name is refused.
    m_Robot->GetProgramMemory().SetVariableSingle("count", 0, true, false);
    CRIServer* active = nullptr;
    CRIServer* passive = nullptr;
    auto activeClient = Open(active);
    active->SetActive(true, false);
    auto passiveClient = Open(passive, true, nullptr, 2);
    // Both callbacks follow the two raw pointers without a null check, so they go in after both
    // Open calls have filled them.
    m_Robot->m_KinematicsChangedCallback = [&] {
        active->OnKinematicsChanged();
        passive->OnKinematicsChanged();
    };
    m_Robot->GetProgramMemory().SetVariableChangedCallback(
        [&](std::shared_ptr<const Zorvan::Programs::MemoryPosition> variable) {
            active->SendVariable(variable);
            passive->SendVariable(variable);
        });

    Zorvan::Kinematic::JointLimits limits{};
    m_Robot->GetKinematic()->GetMinMaxValues(limits);
    std::atomic<bool> stop{false};
    std::atomic<long> results{0};
    std::vector<std::thread> threads;
    // Builds the body of a client thread. The client is used by reference and must outlive the
    // join; the bodies are copied into the returned lambda, because the temporary vector passed at
    // the call is gone before the thread is done with it.
    const auto requester = [&](Client& client, const std::vector<std::string>& bodies) {
        return [&, bodies] {
            int id = 0;
            while (!stop.load()) {
                for (const std::string& body : bodies)
                    client.SendFrame(++id % 1000, body);
                // Empties the connection until 5 ms pass without a frame, so replies do not pile
                // up between rounds. Translation errors and other payloads are read but not
                // counted.
                while (const std::optional<Frame> frame = client.Read(5ms))
                    if (frame->payload.rfind("KINEMATIC Translate Result", 0) == 0)
                        ++results;
            }
        };
    };
    threads.emplace_back(
        requester(*activeClient,
                  {"KINEMATIC TranslateToCart 10 20 30", "KINEMATIC TranslateToJoint 200 100 50 0 0 180",
                   "VAR SetVariableSingle count 4", "PROG 1 WAIT 5"}));
    threads.emplace_back(
        requester(*passiveClient,
                  {"KINEMATIC TranslateToCart 40 50 60", "VAR GetNrVariable count", "VAR GetNrVariableList"}));
    threads.emplace_back([&] {
        while (!stop.load()) {
            m_Robot->UpdateKinematics();
            std::this_thread::sleep_for(2ms);
        }
    });
    threads.emplace_back([&] {
        for (double value = 0; !stop.load(); value += 1) {
            m_Robot->GetProgramMemory().SetVariableSingle("count", value, false, false);
            std::this_thread::sleep_for(1ms);
        }
    });
    threads.emplace_back([&] {
        for (int n = 0; !stop.load(); ++n) {
            // Once the threads run, this one alone touches limits. The entry climbs from 400 to
            // 449 and wraps back to 400, so each call brings a value different from the one
            // before.
            limits[0][1] = 400.0f + static_cast<float>(n % 50);
            m_Robot->SetMinMaxValues(limits);
            std::this_thread::sleep_for(3ms);
        }
    });
    // At least the duration, and until what is asserted below has happened.
    StressUntil(StressDuration("ZORVAN_CRI_STRESS_SECONDS", 1500ms), [&] { return results.load() > 0; });
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
    // The callbacks capture locals of this test by reference, so they must be gone before it
    // returns. Clearing them after the join means none of the joined threads can still be calling
    // through them.
    m_Robot->GetProgramMemory().SetVariableChangedCallback(nullptr);
    m_Robot->m_KinematicsChangedCallback = nullptr;

    EXPECT_GT(results.load(), 0);
    // Both connections are still there and answer.
    activeClient->Ping(10000ms);
    passiveClient->Ping(10000ms);
    EXPECT_FALSE(active->IsClosed());
    EXPECT_FALSE(passive->IsClosed());
}

} // namespace
} // namespace ZorvanTest
