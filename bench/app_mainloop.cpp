// The supervisory main loop on the simulated demo arm (its control cycle
// running at 4 ms) and the real CRI server manager:
//  - one loop pass (without its sleeps, housekeeping not due) with no client
//    and with five loopback clients that read everything;
//  - the control cycle's wait for its publish lock, 99th percentile over
//    two seconds, alone and while the loop copies the state every 25 ms
//    (with five clients), and their ratio;
//  - the state copy and the jog merge: time and heap allocations per pass.

#include "SourcePaths.h"
#include "app/ConsoleRobotBinding.h"
#include "app/Display4DS.h"
#include "app/Gamepad.h"
#include "app/MainLoop.h"
#include "app/MainLoopLive.h"
#include "app/ProcessGlobals.h"
#include "config/StateSingleton.h"
#include "cri/CRIServerManager.h"
#include "robot/RobotMaster.h"

#include "bench/ManagerBench.h"
#include "bench/TimeBatches.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Zorvan::CRIServerManager;

// The demo arm in a folder of its own, its cycle running.
std::shared_ptr<Zorvan::RobotMaster> Robot()
{
    static const auto robot = [] {
        const auto root = std::filesystem::temp_directory_path() / ("zorvan-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "Data");
        std::filesystem::copy(std::filesystem::path(ZORVAN_SOURCE_DIR) / "Data/Robots", root / "Data/Robots",
                              std::filesystem::copy_options::recursive |
                                  std::filesystem::copy_options::overwrite_existing);
        Zorvan::StateSingleton::Instance().m_RootPath = root;
        auto master = std::make_shared<Zorvan::RobotMaster>(0, true);
        master->Init("Corvane", "Arms/C6", "Arms/C6/C6.xml");
        master->FinishInit();
        master->EnableMotors(true);
        return master;
    }();
    return robot;
}

CRIServerManager& Manager()
{
    static CRIServerManager& manager = ZorvanBench::StartManager(Robot());
    return manager;
}

// Loopback clients that read everything the server sends.
struct Clients : ZorvanBench::ManagerClients {
    explicit Clients(int count) : ManagerClients(Manager(), count) {}
};

// A loop on the live system; sleeps as given, a still clock (housekeeping
// never due) unless realTime.
struct Loop {
    explicit Loop(bool realTime)
        : system(Zorvan::BindConsoleRobot(Robot()), nullptr, Zorvan::Display(),
                 Zorvan::PkgJoystick::Joystick::Instance()),
          loop(system, Zorvan::Keys(), stop)
    {
        Manager();
        if (!realTime) {
            const auto now = Clock::now();
            loop.SetClock([now] { return now; });
            loop.SetSleepFunction([](std::chrono::nanoseconds) {});
        }
        loop.Start();
    }
    Zorvan::LiveMainLoopSystem system;
    std::atomic<bool> stop{false};
    Zorvan::MainLoop loop;
};

void BM_LoopPass(benchmark::State& state)
{
    Loop loop(false);
    Clients clients(static_cast<int>(state.range(0)));
    ZorvanBench::CallTimer timer;
    for (auto _ : state)
        timer.Time(state, [&] { loop.loop.Pass(); });
    timer.Report(state);
    state.SetLabel(std::to_string(state.range(0)) + " clients");
}
BENCHMARK(BM_LoopPass)->Arg(0)->Arg(5)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The cycle's publish-lock waits over two seconds, 99th percentile.
double PublishWaitP99()
{
    const auto robot = Robot();
    std::vector<double> waits;
    const auto end = Clock::now() + 2s;
    while (Clock::now() < end)
        if (robot->WaitForNewRobotState(100ms))
            waits.push_back(static_cast<double>(robot->GetLastPublishWait().count()));
    if (waits.empty())
        return 0;
    std::sort(waits.begin(), waits.end());
    return waits[static_cast<std::size_t>(static_cast<double>(waits.size() - 1) * 0.99)];
}

void BM_PublishWaitWithLoop(benchmark::State& state)
{
    double alone = 0;
    double withLoop = 0;
    for (auto _ : state) {
        alone = PublishWaitP99();
        Loop loop(true);
        Clients clients(5);
        std::thread passes([&] { loop.loop.Run(); });
        withLoop = PublishWaitP99();
        loop.stop = true;
        passes.join();
    }
    state.counters["p99_alone_ns"] = alone;
    state.counters["p99_with_loop_ns"] = withLoop;
    state.counters["ratio"] = alone > 0 ? withLoop / alone : 0;
}
BENCHMARK(BM_PublishWaitWithLoop)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StateCopyAndJogMerge(benchmark::State& state)
{
    const auto robot = Robot();
    DataTypes::RobotState copy;
    robot->UpdateRobotState(copy); // the strings reach their size once
    Zorvan::MainLoop::JogValues console{}, display{}, gamepad{}, client{}, out{};
    client[0] = 10;
    std::size_t allocations = 0;
    std::int64_t passes = 0;
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        ZorvanTest::AllocationCounter counter;
        robot->UpdateRobotState(copy);
        Zorvan::MainLoop::MergeJogValues(console, display, gamepad, &client, out);
        allocations += counter.Count();
        ++passes;
    });
    state.counters["allocs_per_pass"] =
        static_cast<double>(allocations) / static_cast<double>(std::max<std::int64_t>(1, passes));
}
BENCHMARK(BM_StateCopyAndJogMerge)->UseManualTime();

} // namespace
