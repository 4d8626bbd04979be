// Start, Pause, Stop, loads and start-at from three threads while a fourth
// reads the accessors; a run stopped from another thread while the cycle
// reports its commands; a run that ends by itself while a front end starts,
// pauses or stops it. Short in the sanitizer builds of the suite; run it
// under ThreadSanitizer (-DZORVAN_TSAN=ON) for races.

#include "IpoCycleTestSupport.h"
#include "IpoTestSupport.h"
#include "support/WaitForEvent.h"

#include <gmock/gmock.h>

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
// The control cycle on a thread of its own, as fast as it goes (no path is
// involved), until the object ends, a failed assertion's way out included.
class CycleThread {
public:
    CycleThread(IPO& ipo, int cycleMs, const DataTypes::RobotState& start)
        : m_Thread([this, &ipo, cycleMs, state = start]() mutable {
              while (!m_Done.load()) {
                  ipo.GetNextPosition(cycleMs, 100.0f, &state);
                  ++m_Cycles;
              }
          })
    {
    }
    ~CycleThread()
    {
        m_Done = true;
        m_Thread.join();
    }
    CycleThread(const CycleThread&) = delete;
    CycleThread& operator=(const CycleThread&) = delete;
    // True once two more cycles have run: whatever the cycle was doing when
    // asked has ended.
    std::thread::id Id() const { return m_Thread.get_id(); }
    [[nodiscard]] bool AfterTwoCycles() const
    {
        const long now = m_Cycles.load();
        return WaitForEvent([&] { return m_Cycles.load() >= now + 2; });
    }

private:
    std::atomic<bool> m_Done{false};
    std::atomic<long> m_Cycles{0};
    std::thread m_Thread;
};

TEST_F(IpoCycleTest, AStopFromAnotherThreadIsTheRunsLastEvent)
{
    Make();
    // Two commands jumping to each other: a new command every cycle.
    Load("pingpong.xml",
         "<Result Nr=\"1\" Code=\"1\" Combinable=\"false\"/>\n"
         "<Result Nr=\"2\" Code=\"0\" Combinable=\"false\"/>\n");
    const CycleThread cycle(*m_Ipo, CycleMs, m_State);
    // The cycle's report and the stop meet in a narrow window: many runs.
    constexpr int runs = 400;
    int stale = 0;
    std::string first;
    for (int round = 0; round < runs; ++round) {
        ASSERT_TRUE(cycle.AfterTwoCycles());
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
        ASSERT_TRUE(cycle.AfterTwoCycles());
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

// Until condition() holds, asked again at once (a front end that acts the
// moment it sees a state); false when the event limit passed first.
template <typename Condition>
[[nodiscard]] bool AsSoonAs(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + EventLimit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        std::this_thread::yield();
    }
    return true;
}

// A run that ends by itself while a front end acts on it at once: started
// again the moment the run state reads stopped, or stopped the moment the
// run reports its last command. A client reads each run from its events:
// the start, the commands, one end, and only then the next run's start.
// The run state's reader on the cycle ("#programrunning") is slow when the
// run stops: it takes its time until the run's end or the next run's start
// has been sent, so a start that the stopped state lets in comes before
// an end still to be sent.
TEST_F(IpoCycleTest, ARunsOwnEndIsSentOnceBeforeTheNextRun)
{
    enum class FrontEnd { StartsAgainWhenStopped, StopsAtTheLastCommand };
    for (const FrontEnd frontEnd : {FrontEnd::StartsAgainWhenStopped, FrontEnd::StopsAtTheLastCommand}) {
        const bool restarts = frontEnd == FrontEnd::StartsAgainWhenStopped;
        SCOPED_TRACE(restarts ? "starts again when stopped" : "stops at the last command");
        Make();
        // Command 0 goes to 1 in one cycle, command 1 ends the run the next.
        Load("two.xml", "<Result Nr=\"1\" Combinable=\"false\"/>\n<Result Nr=\"2\" Combinable=\"false\"/>\n");
        std::mutex mutex;
        std::vector<IpoEvent> events;
        std::atomic<int> lastCommandReports{0};
        m_Ipo->SetEventHook(
            [&](CRIEventType event, int command, int program, const std::string& file, const std::string& text) {
                {
                    std::lock_guard lock(mutex);
                    events.push_back({event, command, program, file, text});
                }
                if (event == Zorvan::EXECACK && command == 1)
                    ++lastCommandReports;
            });
        const auto isStart = [](const IpoEvent& e) { return e.event == Zorvan::EXECACK && e.command == 0; };
        const auto isEnd = [](const IpoEvent& e) { return e.event == Zorvan::EXECEND || e.event == Zorvan::EXECERROR; };
        std::atomic<bool> slowReaderGaveUp{false};
        std::atomic<bool> frontEndDone{false};
        const CycleThread cycle(*m_Ipo, CycleMs, m_State);
        m_Ipo->SetRunStateHook([&, cycleId = cycle.Id()](bool running) {
            if (running || std::this_thread::get_id() != cycleId)
                return;
            if (!WaitForEvent([&] {
                    std::lock_guard lock(mutex);
                    return frontEndDone.load() || (!events.empty() && (isEnd(events.back()) || isStart(events.back())));
                }))
                slowReaderGaveUp = true;
        });
        const auto stopped = [&] { return m_Ipo->GetRunState() == IPO::STOPPED; };
        // The end and the front end's act meet in a narrow window: many runs.
        constexpr int runs = 400;
        for (int round = 0; round < runs; ++round) {
            ASSERT_TRUE(AsSoonAs(stopped)) << "round " << round;
            const int reported = lastCommandReports.load();
            std::string refusal;
            ASSERT_TRUE(m_Ipo->Start(&refusal)) << "round " << round << ": " << refusal;
            if (!restarts) {
                ASSERT_TRUE(AsSoonAs([&] { return lastCommandReports.load() > reported; })) << "round " << round;
                m_Ipo->Stop(IPO::USER, "");
            }
        }
        frontEndDone = true;
        ASSERT_TRUE(AsSoonAs(stopped));
        // Whatever the cycle was doing as the last run ended has been sent.
        ASSERT_TRUE(cycle.AfterTwoCycles());

        // Each run: its start (command 0), its commands, one end; nothing
        // between an end and the next start.
        std::lock_guard lock(mutex);
        int starts = 0;
        int faults = 0;
        std::string first;
        bool ended = true;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const IpoEvent& e = events[i];
            const bool start = isStart(e);
            const bool end = isEnd(e);
            starts += start ? 1 : 0;
            const bool fault = ended ? !start : start;
            if (fault && faults++ == 0) {
                first = "run " + std::to_string(starts) + ":";
                for (std::size_t j = i >= 3 ? i - 3 : 0; j < events.size() && j < i + 4; ++j)
                    first += " {" + std::to_string(static_cast<int>(events[j].event)) + " " +
                        std::to_string(events[j].command) + " " + events[j].text + "}";
            }
            if (start)
                ended = false;
            else if (end)
                ended = true;
        }
        EXPECT_FALSE(slowReaderGaveUp.load());
        EXPECT_EQ(starts, runs);
        EXPECT_TRUE(ended) << "the last run sent no end";
        EXPECT_EQ(faults, 0) << "of " << runs << " runs, the first (from three events before): " << first;
    }
}

// The cycle finds the run's end while a front end's pause holds the event
// order (it is reporting the pause): the end is sent after the pause has
// reported, once, and the last command is not run again.
TEST_F(IpoCycleTest, AnEndMetWhileAPauseReportsIsSentAfterItOnce)
{
    Make();
    Load("two.xml", "<Result Nr=\"1\" Combinable=\"false\"/>\n<Result Nr=\"2\" Combinable=\"false\"/>\n");
    std::mutex mutex;
    std::vector<IpoEvent> events;
    std::atomic<bool> pausing{false};
    std::atomic<bool> pauseWaitedInVain{false};
    std::size_t sentWhilePausing = 0;
    std::unique_ptr<CycleThread> cycle;
    m_Ipo->SetEventHook(
        [&](CRIEventType event, int command, int program, const std::string& file, const std::string& text) {
            std::size_t before = 0;
            {
                std::lock_guard lock(mutex);
                events.push_back({event, command, program, file, text});
                before = events.size();
            }
            // The pause reports while the cycle runs the last command and
            // meets the end, and a cycle more.
            if (event == Zorvan::EXECPAUSE) {
                pausing = true;
                if (!cycle->AfterTwoCycles())
                    pauseWaitedInVain = true;
                std::lock_guard lock(mutex);
                sentWhilePausing = events.size() - before;
            }
        });
    auto& last = At<ResultCommand>(0, 1);
    // The last command runs only once the pause has begun to report.
    last.onEvaluate = [&] { AwaitOrFail([&] { return pausing.load(); }, "the pause"); };
    cycle = std::make_unique<CycleThread>(*m_Ipo, CycleMs, m_State);

    ASSERT_TRUE(m_Ipo->Start());
    ASSERT_TRUE(WaitForEvent([&] { return last.evaluations.load() > 0; }));
    m_Ipo->Pause(IPO::USER);
    EXPECT_FALSE(pauseWaitedInVain.load());
    ASSERT_TRUE(WaitForEvent([&] { return m_Ipo->GetRunState() == IPO::STOPPED; }));
    ASSERT_TRUE(cycle->AfterTwoCycles());
    std::lock_guard lock(mutex);
    EXPECT_EQ(sentWhilePausing, 0u);
    EXPECT_THAT(events,
                ::testing::ElementsAre(IpoEvent{Zorvan::EXECACK, 0, 0, "two.xml", ""},
                                       IpoEvent{Zorvan::EXECACK, 1, 0, "two.xml", ""},
                                       IpoEvent{Zorvan::EXECPAUSE, 1, 0, "two.xml", "USER"},
                                       IpoEvent{Zorvan::EXECEND, -1, 0, "two.xml", "PLAN"}));
    EXPECT_EQ(last.evaluations.load(), 1);
    EXPECT_EQ(m_Ipo->GetStopReason(), IPO::PLAN);
}

// A step still running the old run's command when a front end stops the
// run and starts it anew: its failure belongs to the stopped run. Logged,
// it neither stops the new run nor reports an error against it.
TEST_F(IpoCycleTest, AFailureOfAStepWhoseRunWasReplacedLeavesTheNewRunGoing)
{
    Make();
    Load("two.xml", "<Result Nr=\"1\" Combinable=\"false\"/>\n<Result Nr=\"2\" Combinable=\"false\"/>\n");
    std::mutex mutex;
    std::vector<IpoEvent> events;
    m_Ipo->SetEventHook(
        [&](CRIEventType event, int command, int program, const std::string& file, const std::string& text) {
            std::lock_guard lock(mutex);
            events.push_back({event, command, program, file, text});
        });
    std::atomic<bool> replaced{false};
    auto& first = At<ResultCommand>(0, 0);
    // The first run's step fails once the run has been replaced under it.
    first.onEvaluate = [&] {
        if (first.evaluations.load() != 1)
            return;
        AwaitOrFail([&] { return replaced.load(); }, "the new run");
        throw std::runtime_error("the old run's command failed");
    };
    const CycleThread cycle(*m_Ipo, CycleMs, m_State);

    ASSERT_TRUE(m_Ipo->Start());
    ASSERT_TRUE(WaitForEvent([&] { return first.evaluations.load() > 0; }));
    m_Ipo->Stop(IPO::USER, "");
    std::string refusal;
    ASSERT_TRUE(m_Ipo->Start(&refusal)) << refusal;
    replaced = true;
    // The new run goes to its own end (an error would stop it too).
    ASSERT_TRUE(WaitForEvent([&] { return m_Ipo->GetRunState() == IPO::STOPPED; }));
    ASSERT_TRUE(cycle.AfterTwoCycles());
    std::lock_guard lock(mutex);
    EXPECT_TRUE(
        std::none_of(events.begin(), events.end(), [](const IpoEvent& e) { return e.event == Zorvan::EXECERROR; }));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (IpoEvent{Zorvan::EXECEND, -1, 0, "two.xml", "PLAN"}));
    EXPECT_EQ(m_Ipo->GetStopReason(), IPO::PLAN);
}

} // namespace
} // namespace ZorvanTest
