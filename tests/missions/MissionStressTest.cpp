// The mission step on a tick thread every 4 ms while CRI-like threads load
// missions, three threads start, pause, stop and delete, and the main loop
// writes the replay mode. Run under ThreadSanitizer (and AddressSanitizer,
// which catches a command used after its mission was replaced) with
// ZORVAN_MISSION_STRESS_SECONDS for a longer run.

#include "MissionTestSupport.h"

#include "support/StressDuration.h"

#include <atomic>
#include <thread>

namespace ZorvanTest {
namespace {

TEST_F(MissionTest, StepLoadsAndRunControlFromManyThreads)
{
    m_Ipo->m_CRIServerCallback.store(nullptr);
    // Stop's pause lets a step that began before the stop end before anyone
    // starts again (a step takes microseconds, the pause 50 ms). Here it
    // waits for exactly that instead of the time: the tick thread marks
    // itself before it looks whether the mission runs, so a step that saw
    // the run before the stop is seen here.
    std::atomic<bool> inStep{false};
    m_Ipo->SetSleepFunction([&](std::chrono::milliseconds) {
        while (inStep.load())
            std::this_thread::yield();
    });
    WriteMission("a.xml", ZeroWaits(5) + WaitElement(0.012));
    WriteMission("b.xml", WaitElement(0.008) + ZeroWaits(20));
    WriteMission("bad.xml", ZeroWaits(3) + "<wait/>");
    ASSERT_EQ(m_Ipo->LoadProgramSynchronous("a.xml", true), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> steps{0}, loads{0}, starts{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        DataTypes::RobotState state;
        while (!stop.load()) {
            inStep.store(true);
            if (m_Ipo->IsRunning()) {
                m_Ipo->GetNextPosition(4, 100.0f, &state);
                ++steps;
            }
            inStep.store(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            const char* names[] = {"a.xml", "b.xml", "bad.xml"};
            for (int i = 0; !stop.load(); ++i) {
                if (m_Ipo->LoadDirectoryOrProgram(names[(i + t) % 3]) == 0)
                    ++loads;
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; !stop.load(); ++i) {
                switch ((i + t) % 4) {
                case 0:
                    if (m_Ipo->Start())
                        ++starts;
                    break;
                case 1: m_Ipo->Pause(Zorvan::MissionInterpreter::USER); break;
                case 2: m_Ipo->Stop(Zorvan::MissionInterpreter::PLC, ""); break;
                default: m_Ipo->DeleteAll(); break;
                }
                (void)m_Ipo->GetRunState();
                (void)m_Ipo->getProgramFile();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; !stop.load(); ++i) {
            m_Ipo->SetReplayMode(i % 3);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    const bool seen = StressUntil(StressDuration("ZORVAN_MISSION_STRESS_SECONDS", std::chrono::milliseconds(1500)),
                                  [&] { return steps.load() > 20 && loads.load() > 5 && starts.load() > 5; });
    stop.store(true);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(seen) << steps.load() << " steps, " << loads.load() << " loads, " << starts.load() << " starts";
}

} // namespace
} // namespace ZorvanTest
