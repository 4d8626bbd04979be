// The control cycle of the simulated six-axis arm (the robot file of the
// control-cycle tests, 4 ms, Simulation precision) while it runs a program
// on the robot master's own timer.
//
// The motion program loops (a Loop on an input that never comes) over four
// Linear moves around the home TCP at 100 mm/s, blended at 50 % except
// after the second and the fourth, so that every pass hands two new blocks
// to the path generator on the timer thread; the path itself is computed on
// the path thread. The "with logic" row runs the logic program of the
// logic-command tests beside it: a loop over Store, MathOperator and If,
// ten evaluations per cycle. The "with override changes" row switches the
// override between 100 % and 20 % every 0.4 s, so that the path's rate
// ramps (on trial samples of the path) much of the time.
//
// Reported over about 3000 cycles after a warm-up: the tick time's mean,
// p99 and maximum beside the cycle time, the heap allocations on the timer
// thread in steady state (in total and per cycle), the passes of the motion
// program and the blocks handed to the path generator meanwhile.
//
// ProgramOnTheGrid runs the same program for a minute (15,000 cycles) in
// Simulation and in Normal precision and reports each tick's lateness
// against the absolute grid (p50, p99, max), the ticks, the wall time
// beside the nominal one, the timer thread's CPU share and the timer's
// overruns, beside a bare clock_nanosleep(TIMER_ABSTIME) loop and
// cyclictest for the same minute in the same run.

#include "config/StateSingleton.h"
#include "core/RobotState.h"
#include "hardware/HardwareProtocol.h"
#include "robot/RobotMaster.h"

#include "support/AllocationCounter.h"

#include "BenchDataFolder.h"
#include "CycleBaselines.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Zorvan::RobotMaster;
using Zorvan::Programs::IPO;

constexpr int kWarmUp = 500;
constexpr int kCycles = 3000;
constexpr double kCycleUs = 4000.0;
constexpr int kBlocksPerPass = 2;

// The arm's robot file and the logic program in a data folder of its own.
struct ProgramFolder : ZorvanBench::DataFolder {
    ProgramFolder() : DataFolder("program")
    {
        Copy(ZORVAN_ARM6_ROBOT_FILE, "Data/Robots/Arm6.xml");
        Copy(ZORVAN_LOGIC_LOOP_PROGRAM, "Data/Programs/bench/logic.xml");
    }
};

std::string Linear(const DataTypes::RobotState& home, int nr, float dx, float dy, float smooth)
{
    const DataTypes::Vector3 p = home.tcp.GetTranslation();
    char text[512];
    std::snprintf(text, sizeof text,
                  "<Linear Nr=\"%d\" x=\"%.4f\" y=\"%.4f\" z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" e1=\"0\" "
                  "e2=\"0\" e3=\"0\" vel=\"100\" acc=\"100\" smooth=\"%.0f\" AbortCondition=\"false\" "
                  "UserFrame=\"#base\" Source=\"numerical\"/>\n",
                  nr, double(p.x + dx), double(p.y + dy), double(p.z), double(home.a), double(home.b), double(home.c),
                  double(smooth));
    return text;
}

std::string MotionProgram(const DataTypes::RobotState& home)
{
    return "<?xml version=\"1.0\"?>\n<Program>\n<Loop Nr=\"1\" Mode=\"DIn\" Condition=\"din64\"/>\n" +
        Linear(home, 2, 40, 0, 50) + Linear(home, 3, 40, 40, 0) + Linear(home, 4, 0, 40, 50) +
        Linear(home, 5, 0, 0, 0) + "<EndLoop Nr=\"6\"/>\n</Program>\n";
}

struct CycleRecord {
    std::vector<double> durationUs = std::vector<double>(kCycles);
    std::atomic<int> count{0};
    std::optional<ZorvanTest::AllocationCounter> allocations; // the timer thread's
    std::atomic<long> steadyAllocations{-1};
    std::atomic<int> passes{0};
    std::atomic<int> passesAtStart{0};
};

// The arm with the blended Linear loop started on its own timer (and the
// logic loop beside it when withLogic); passes counts the starts of the
// loop's first move.
std::unique_ptr<RobotMaster> StartArm(benchmark::State& state, const ZorvanBench::DataFolder& folder,
                                      Zorvan::Timer::TimerPrecision precision, RobotMaster::TickObserver observer,
                                      std::atomic<int>* passes, bool withLogic)
{
    auto robot = std::make_unique<RobotMaster>(0, false);
    robot->SetTimerPrecision(precision);
    robot->SetHomePos({0, -20, 30, 0, 45, 0, 0, 0, 0});
    robot->Init("Bench", "Arm6", "Arm6.xml");
    robot->GetHardwareProtocol()->Connect();
    robot->GetHardwareProtocol()->m_ReferencingMandatory = false;
    robot->EnableMotors(true);
    robot->GetIPO().SetEventHook(
        [passes](Zorvan::CRIEventType event, int command, int program, const std::string&, const std::string&) {
            if (event == Zorvan::EXECACK && command == 1 && program == 0)
                passes->fetch_add(1, std::memory_order_relaxed);
        });
    robot->SetTickObserver(std::move(observer));
    robot->FinishInit();
    robot->UsePositionInterface(false);
    robot->WaitForNewRobotState(2s);
    robot->WaitForNewRobotState(2s);
    DataTypes::RobotState home;
    robot->UpdateRobotState(home);
    folder.Write("Data/Programs/bench/main.xml", MotionProgram(home));
    if (withLogic && robot->LoadLogicProgramAndStart("bench/logic.xml") != 0)
        state.SkipWithError("the logic program did not start");
    if (robot->LoadProgramAndStart("bench/main.xml") != 0)
        state.SkipWithError("the motion program did not start");
    return robot;
}

void BM_ProgramCycle(benchmark::State& state)
{
    const bool withLogic = state.range(0) == 1;
    const bool overrideChanges = state.range(0) == 2;
    ProgramFolder folder;
    CycleRecord record;
    for (auto _ : state) {
        // On the timer thread after every tick; allocates nothing.
        auto observer = [&record](Zorvan::SteadyTime start, Zorvan::SteadyTime end) {
            const int n = record.count.load(std::memory_order_relaxed) - kWarmUp;
            if (n >= kCycles)
                return;
            if (n == 0) {
                record.allocations.emplace();
                record.passesAtStart.store(record.passes.load());
            }
            if (n >= 0)
                record.durationUs[static_cast<std::size_t>(n)] =
                    std::chrono::duration<double, std::micro>(end - start).count();
            if (n == kCycles - 1) {
                record.steadyAllocations.store(static_cast<long>(record.allocations->Count()));
                record.allocations.reset();
            }
            record.count.fetch_add(1, std::memory_order_release);
        };
        auto robot =
            StartArm(state, folder, Zorvan::Timer::TimerPrecision::Simulation, observer, &record.passes, withLogic);
        for (int wait = 0;
             record.count.load(std::memory_order_acquire) < kWarmUp + kCycles && robot->GetIPO().IsReplayRunning();
             ++wait) {
            if (overrideChanges && wait % 20 == 0)
                robot->SetOverride(wait % 40 == 0 ? 20.0f : 100.0f);
            std::this_thread::sleep_for(20ms);
        }
        if (!robot->GetIPO().IsReplayRunning())
            state.SkipWithError("the motion program ended");
        robot.reset();
    }
    const int cycles = std::clamp(record.count.load() - kWarmUp, 0, kCycles);
    std::vector<double> durations(record.durationUs.begin(), record.durationUs.begin() + cycles);
    std::sort(durations.begin(), durations.end());
    double sum = 0;
    for (const double d : durations)
        sum += d;
    if (!durations.empty()) {
        state.counters["tick_mean_us"] = sum / static_cast<double>(durations.size());
        state.counters["tick_p99_us"] = durations[static_cast<std::size_t>(0.99 * double(durations.size() - 1))];
        state.counters["tick_max_us"] = durations.back();
    }
    state.counters["cycle_us"] = kCycleUs;
    state.counters["cycles"] = cycles;
    const long allocations = record.steadyAllocations.load();
    state.counters["steady_allocs"] = static_cast<double>(allocations);
    state.counters["allocs_per_cycle"] = cycles > 0 ? static_cast<double>(allocations) / cycles : 0.0;
    const int passes = record.passes.load() - record.passesAtStart.load();
    state.counters["passes"] = passes;
    state.counters["blocks_handed"] = passes * kBlocksPerPass;
    state.SetLabel(withLogic             ? "blended Linear loop with the logic loop"
                       : overrideChanges ? "blended Linear loop with override changes"
                                         : "blended Linear loop");
}
BENCHMARK(BM_ProgramCycle)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

namespace {

// ---- A minute on the grid ------------------------------------------------------

constexpr int kGridCycles = 15'000; // 60 s of 4 ms
constexpr std::int64_t kPeriodNs = 4'000'000;

std::int64_t Ns(Zorvan::SteadyTime t) { return t.time_since_epoch().count(); }

struct GridRecord {
    std::vector<std::int64_t> startNs = std::vector<std::int64_t>(kGridCycles);
    std::vector<std::int64_t> skipped = std::vector<std::int64_t>(kGridCycles);
    std::atomic<int> count{0};
    std::atomic<int> passes{0};
    double cpuStart = 0;
    double cpuEnd = 0;
};

// The blended program for a minute on the robot master's own timer: each
// tick's start against its point on the absolute grid (whole periods,
// counting the periods the timer skipped, from the earliest-aligned tick), the ticks, the
// wall time they took beside the nominal minute, the timer thread's CPU
// share, and the timer's overruns and skipped periods.
void BM_ProgramOnTheGrid(benchmark::State& state)
{
    const auto precision = static_cast<Zorvan::Timer::TimerPrecision>(state.range(0));
    ProgramFolder folder;
    GridRecord record;
    std::int64_t overruns = 0;
    for (auto _ : state) {
        std::atomic<const Zorvan::Timer*> timer{nullptr};
        auto observer = [&record, &timer](Zorvan::SteadyTime start, Zorvan::SteadyTime) {
            const int n = record.count.load(std::memory_order_relaxed);
            if (n >= kGridCycles)
                return;
            record.startNs[static_cast<std::size_t>(n)] = Ns(start);
            const Zorvan::Timer* running = timer.load();
            record.skipped[static_cast<std::size_t>(n)] = running ? running->skippedPeriods.load() : 0;
            if (n == 0)
                record.cpuStart = ZorvanBench::ThreadCpuSeconds();
            if (n == kGridCycles - 1)
                record.cpuEnd = ZorvanBench::ThreadCpuSeconds();
            record.count.store(n + 1, std::memory_order_release);
        };
        // The timer exists once FinishInit has run, before its first tick.
        auto robot = StartArm(state, folder, precision, observer, &record.passes, false);
        timer.store(robot->GetTimer().get());
        while (record.count.load(std::memory_order_acquire) < kGridCycles)
            std::this_thread::sleep_for(100ms);
        overruns = robot->GetTimer()->overruns.load();
        robot.reset();
    }
    const int cycles = std::min(record.count.load(), kGridCycles);
    std::vector<std::int64_t> starts(record.startNs.begin(), record.startNs.begin() + cycles);
    std::vector<std::int64_t> grid;
    for (int n = 0; n < cycles; ++n)
        grid.push_back(n + record.skipped[static_cast<std::size_t>(n)] - record.skipped[0]);
    ZorvanBench::ReportLateness(state, ZorvanBench::GridLateness(starts, grid, kPeriodNs));
    const double wall =
        static_cast<double>(record.startNs[static_cast<std::size_t>(cycles - 1)] - record.startNs[0]) * 1e-9;
    state.counters["ticks"] = cycles;
    state.counters["wall_s"] = wall;
    state.counters["nominal_s"] = static_cast<double>(cycles - 1) * static_cast<double>(kPeriodNs) * 1e-9;
    state.counters["cpu_share"] = wall > 0 ? (record.cpuEnd - record.cpuStart) / wall : 0.0;
    state.counters["overruns"] = static_cast<double>(overruns);
    state.counters["skipped_periods"] =
        static_cast<double>(record.skipped[static_cast<std::size_t>(cycles - 1)] - record.skipped[0]);
    state.counters["passes"] = record.passes.load();
    state.SetLabel(std::string(Zorvan::Timer::TimerPrecisionToString(precision)) + ", blended Linear loop");
}

void BM_GridClockNanosleep(benchmark::State& state)
{
    ZorvanBench::ClockNanosleepBaseline(state, kGridCycles, kPeriodNs);
}

void BM_GridCyclictest(benchmark::State& state) { ZorvanBench::CyclictestBaseline(state, kGridCycles, kPeriodNs); }

} // namespace

BENCHMARK(BM_ProgramOnTheGrid)
    ->Arg(static_cast<int>(Zorvan::Timer::TimerPrecision::Simulation))
    ->Arg(static_cast<int>(Zorvan::Timer::TimerPrecision::Normal))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_GridClockNanosleep)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GridCyclictest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
