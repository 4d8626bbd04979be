// Start, Pause, Stop, loads and start-at from three threads while a fourth
// reads the accessors. Short in the sanitizer builds of the suite; run it
// under ThreadSanitizer (-DZORVAN_TSAN=ON) for races.

#include "IpoTestSupport.h"
#include "support/WaitForEvent.h"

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

} // namespace
} // namespace ZorvanTest
