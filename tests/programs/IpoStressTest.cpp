// Start, Pause, Stop, loads and start-at from three threads while a fourth
// reads the accessors; a run stopped from another thread while the cycle
// reports its commands. Short in the sanitizer builds of the suite; run it
// under ThreadSanitizer (-DZORVAN_TSAN=ON) for races.

#include "IpoCycleTestSupport.h"
#include "IpoTestSupport.h"
#include "support/WaitForEvent.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace ZorvanTest {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kRounds = 120;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kRounds = 60;
#else
constexpr int kRounds = 300;
#endif

class IpoStress : public IpoTest {};

TEST_F(IpoStress, ControlLoadsAndStartAtFromThreeThreadsWhileAFourthReads)
{
    auto ipo = MakeIpo(IPO::MOTION);
    std::atomic<int> events{0};
    ipo->SetEventHook([&](CRIEventType, int, int, const std::string&, const std::string&) { ++events; });
    // Stop's pause shortened, the lock still held across it.
    ipo->SetSleepFunction([](std::chrono::milliseconds) { std::this_thread::yield(); });
    ASSERT_EQ(ipo->LoadProgramSynchronous("sub_main.xml", true), 0);

    auto control = [&] {
        for (int i = 0; i < kRounds; ++i) {
            ipo->Start();
            ipo->Pause(i % 2 ? IPO::USER : IPO::PLC);
            ipo->Start();
            if (i % 3 == 0)
                ipo->ErrorState(IPO::IPO_ERROR, true, "stress");
            else
                ipo->Stop(IPO::USER, "");
        }
    };
    auto loads = [&] {
        const char* files[] = {"sub_main.xml", "loop.xml", "folder/main.xml", "missing.xml"};
        for (int i = 0; i < kRounds; ++i) {
            const char* file = files[i % 4];
            if (i % 2)
                ipo->LoadProgramAsync(file, true);
            else
                ipo->LoadProgramSynchronous(file, true);
            if (i % 7 == 0)
                ipo->DeleteAll();
        }
    };
    auto startAt = [&] {
        const char* files[] = {"sub_caller.xml", "sequence.xml", "folder/helper.xml"};
        for (int i = 0; i < kRounds; ++i) {
            try {
                ipo->StartAt(files[i % 3], i % 3, i % 5 == 0);
            } catch (const std::runtime_error&) {
                // A running program or a refused load: both expected here.
            }
            ipo->StartAtInternal(i % 2, 0);
        }
    };
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const IPO::RunState state = ipo->GetRunState();
            EXPECT_TRUE(state == IPO::RUNNING || state == IPO::PAUSED || state == IPO::STOPPED);
            ipo->IsProgramLoaded();
            ipo->IsProgramLoading();
            const std::string main = ipo->GetMainProgramFile();
            const std::string active = ipo->GetActiveProgramFile();
            const int count = ipo->GetActiveProgramCommandCount();
            EXPECT_GE(count, 0);
            ipo->GetCurrentCommandIdx();
            ipo->GetStopReason();
            ipo->GetLastProgramDuration();
            ipo->GetLoadedProgramName();
            const std::shared_ptr<const ProgramList> programs = ipo->GetPrograms();
            for (const RobotProgram& program : *programs)
                for (const auto& command : program.m_Commands)
                    EXPECT_FALSE(command->ToString().empty());
            ++reads;
        }
    });

    std::future<void> workers[] = {std::async(std::launch::async, control), std::async(std::launch::async, loads),
                                   std::async(std::launch::async, startAt)};
    for (std::future<void>& worker : workers) {
        if (worker.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            std::fprintf(stderr, "deadlock: a stress thread did not finish\n");
            std::_Exit(1);
        }
        worker.get();
    }
    done = true;
    reader.join();

    // Whatever the threads left, the interpreter still answers: a stop ends
    // every run and a load loads.
    ipo->Stop(IPO::USER, "");
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    // Loads accepted before are still reading, start-at workers may still
    // wait for the loader lock: the load is retried while refused.
    int code = -1;
    EXPECT_TRUE(WaitForEvent([&] { return (code = ipo->LoadProgramSynchronous("sequence.xml", true)) == 0; }));
    ASSERT_EQ(code, 0);
    EXPECT_EQ(ipo->GetMainProgramFile(), "sequence.xml");
    EXPECT_TRUE(ipo->Start());
    EXPECT_GT(events.load(), 0);
    EXPECT_GT(reads.load(), 0);
}

// A client reads a run from its events: a start, the commands, one end.
// Stopped from a front end's thread while the control cycle steps from
// command to command on its own, a run's end is its last event and the run
// stays stopped: the cycle may have taken the next command just before the
// stop, but it neither reports it after the end nor steps the run on while
// the stop reports (a client would take either for a run going on, one the
// next stop no longer ends).
TEST_F(IpoCycleTest, AStopFromAnotherThreadIsTheRunsLastEvent)
{
    Make();
    // Two commands jumping to each other: a new command every cycle.
    Load("pingpong.xml",
         "<Result Nr=\"1\" Code=\"1\" Combinable=\"false\"/>\n"
         "<Result Nr=\"2\" Code=\"0\" Combinable=\"false\"/>\n");
    std::atomic<bool> done{false};
    std::atomic<long> cycles{0};
    // The cycle as fast as it goes, on its own thread; no path is involved.
    std::thread cycle([&] {
        DataTypes::RobotState state = m_State;
        while (!done.load()) {
            m_Ipo->GetNextPosition(CycleMs, 100.0f, &state);
            ++cycles;
        }
    });
    // Ended on every way out, a failed assertion's too.
    struct Joined {
        std::atomic<bool>& done;
        std::thread& thread;
        ~Joined()
        {
            done = true;
            thread.join();
        }
    } joined{done, cycle};
    const auto afterTwoCycles = [&] {
        const long now = cycles.load();
        return WaitForEvent([&] { return cycles.load() >= now + 2; });
    };
    // The cycle's report and the stop meet in a narrow window: many runs.
    constexpr int runs = 400;
    int stale = 0;
    std::string first;
    for (int round = 0; round < runs; ++round) {
        ASSERT_TRUE(afterTwoCycles());
        m_Events.Take();
        ASSERT_TRUE(m_Ipo->Start());
        // Running: the cycle has reported a command of its own.
        std::vector<IpoEvent> events;
        ASSERT_TRUE(WaitForEvent([&] {
            bool stepped = false;
            for (const IpoEvent& e : m_Events.Take()) {
                events.push_back(e);
                stepped = stepped || (e.event == Zorvan::EXECACK && e.command == 1);
            }
            return stepped;
        }));
        m_Ipo->Stop(IPO::USER, "");
        // Whatever the cycle was doing as the stop came has been reported.
        ASSERT_TRUE(afterTwoCycles());
        for (const IpoEvent& e : m_Events.Take())
            events.push_back(e);
        const auto end = std::find_if(events.begin(), events.end(), [](const IpoEvent& e) {
            return e.event == Zorvan::EXECEND || e.event == Zorvan::EXECERROR;
        });
        ASSERT_NE(end, events.end()) << "round " << round << ": no end event";
        const bool stopped = m_Ipo->GetRunState() == IPO::STOPPED;
        if (end + 1 != events.end() || !stopped) {
            if (stale++ == 0) {
                first = "round " + std::to_string(round) + (stopped ? ", stopped:" : ", not stopped:");
                for (auto e = end; e != events.end() && e - end < 12; ++e)
                    first += " {" + std::to_string(static_cast<int>(e->event)) + " " + std::to_string(e->command) + "}";
            }
        }
    }
    EXPECT_EQ(stale, 0) << "of " << runs << " runs, the first: " << first;
}

} // namespace
} // namespace ZorvanTest
