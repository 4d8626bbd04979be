// A front end's Stop returns once the drives have had time to settle, but
// it waits holding no lock: a pause or a stop of the same interpreter that
// the control cycle makes meanwhile returns at once (a start is still
// refused until the stop is over), and a stop the control cycle makes
// itself does not wait at all.

#include "IpoTestSupport.h"

#include "support/Gate.h"

#include <future>
#include <thread>

namespace ZorvanTest {
namespace {

using Zorvan::EXECEND;
using Zorvan::EXECERROR;

class IpoStopWait : public IpoTest {
protected:
    // The motion interpreter running a program of two probe commands.
    std::unique_ptr<IPO> Running()
    {
        WriteProgram("probes.xml", ProgramText("<Probe Nr=\"1\"/>\n<Probe Nr=\"2\"/>\n"));
        auto ipo = MakeIpo(IPO::MOTION);
        EXPECT_EQ(ipo->LoadProgramSynchronous("probes.xml", true), 0);
        EXPECT_TRUE(ipo->Start());
        m_Events.Take();
        TakeSleeps();
        return ipo;
    }
    std::vector<CRIEventType> Ends()
    {
        std::vector<CRIEventType> ends;
        for (const IpoEvent& e : m_Events.Take())
            if (e.event == EXECEND || e.event == EXECERROR)
                ends.push_back(e.event);
        return ends;
    }
};

TEST_F(IpoStopWait, TheCycleNeverWaitsForAFrontEndsStop)
{
    auto ipo = Running();
    Gate waiting;
    ipo->SetSleepFunction([&](std::chrono::milliseconds) { waiting.Enter(); });
    std::thread frontEnd([&] { ipo->Stop(IPO::USER, ""); });
    ASSERT_TRUE(waiting.WaitEntered());
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED) << "stopped before the wait";

    std::future<void> cycle = std::async(std::launch::async, [&] {
        const IPO::ControlCycleScope onCycle;
        ipo->Pause(IPO::PROGRAM);
        ipo->Stop(IPO::ERROR, "Kinematic error");
    });
    // A ceiling for a test that fails, not a pace.
    const bool returned = cycle.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_FALSE(ipo->Start()) << "no start while a stop is in progress";
    waiting.Release();
    frontEnd.join();
    cycle.get();
    EXPECT_TRUE(returned) << "the cycle waited for the front end's stop";
    EXPECT_EQ(Ends(), std::vector<CRIEventType>{EXECEND}) << "one end, the front end's";
    EXPECT_TRUE(ipo->Start()) << "the stop is over";
}

TEST_F(IpoStopWait, TheCyclesOwnStopDoesNotWaitAFrontEndsDoes)
{
    auto ipo = Running();
    {
        const IPO::ControlCycleScope onCycle;
        ipo->Stop(IPO::ERROR, "Kinematic error");
    }
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(TakeSleeps(), std::vector<int>{});
    ASSERT_TRUE(ipo->Start());
    ipo->Stop(IPO::USER, "");
    EXPECT_EQ(TakeSleeps(), std::vector<int>{50});
}

} // namespace
} // namespace ZorvanTest
