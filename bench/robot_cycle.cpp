// The control cycle of the simulated six-axis arm (the robot file of the
// control-cycle tests, 4 ms).
//
// SetPointMonitor: the monitor's judgement alone, per cycle.
//
// Tick: one tick called by hand, idle and while jogging Cartesian in the
// base frame: time per tick (mean, worst) and heap allocations per tick on
// the calling thread in steady state; each with the set-point monitor and
// without it (switched off through the tests' access), so that its cost
// per cycle is the difference of two rows of the same run.
//
// RealCycle: the robot master's own timer for about 2000 cycles in
// Simulation and in Normal precision, jogging as the main loop does (jog
// values every 25 ms): tick-start lateness p50, p99 and maximum, measured
// against each cycle's due time on the grid of whole periods through the
// earliest-aligned start (never against the previous start, which hides
// drift; a skipped period counts as a period late); the longest tick; the
// timer thread's CPU share; heap allocations on the timer thread in steady
// state. The "WithReset" row idles the cycle for a few cycles in between, so
// that its first normal cycle resets the robot on the timer thread (a
// blocking operation of 21 ms the cycle calls itself): its longest tick
// shows it.
//
// Baselines in the same run, measured the same way: a bare clock_nanosleep
// loop on absolute deadlines with the timer's scheduling, and cyclictest of
// rt-tests when it is installed.

#include "config/StateSingleton.h"
#include "core/Process.h"
#include "core/StringUtils.h"
#include "hardware/HardwareProtocol.h"
#include "robot/RobotMaster.h"
#include "robot/SetPointMonitor.h"
#include "support/RobotMasterTestAccess.h"

#include "BenchDataFolder.h"
#include "CycleBaselines.h"
#include "TimeBatches.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Zorvan::RobotMaster;
using Precision = Zorvan::Timer::TimerPrecision;
using ZorvanBench::ReportLateness;

constexpr int kCycles = 2000;
constexpr int kWarmUp = 200;
constexpr std::int64_t kPeriodNs = 4'000'000;

std::int64_t Ns(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }

// The arm built from its robot file, its simulated bus connected, enabled.
std::unique_ptr<RobotMaster> MakeArm(Precision precision, RobotMaster::TickObserver observer)
{
    auto robot = std::make_unique<RobotMaster>(0, false);
    robot->SetTimerPrecision(precision);
    robot->SetHomePos({0, -20, 30, 0, 45, 0, 0, 0, 0});
    robot->Init("Bench", "Arm6", "Arm6.xml");
    robot->GetHardwareProtocol()->Connect();
    robot->EnableMotors(true);
    if (observer)
        robot->SetTickObserver(std::move(observer));
    return robot;
}

// Jog values as the main loop sends them: back and forth along x and y.
std::array<float, 9> JogValues(int step)
{
    const float sign = (step / 200) % 2 == 0 ? 1.0f : -1.0f;
    return {20 * sign, -10 * sign, 0, 0, 0, 0, 0, 0, 0};
}

// ---- One tick by hand ---------------------------------------------------------

void BM_Tick(benchmark::State& state)
{
    const bool jogging = state.range(0) != 0;
    const bool monitor = state.range(1) != 0;
    ZorvanBench::DataFolder folder("cycle");
    folder.Copy(ZORVAN_ARM6_ROBOT_FILE, "Data/Robots/Arm6.xml");
    std::unique_ptr<RobotMaster> robot = MakeArm(Precision::Default, {});
    robot->FinishInit(false);
    Zorvan::RobotMasterTestAccess::SetSetPointMonitorActive(*robot, monitor);
    if (jogging)
        robot->SetMotionMode(Zorvan::MotionType::CartBase);
    int step = 0;
    for (int i = 0; i < kWarmUp; ++i) {
        robot->SetJogValues(jogging ? JogValues(step++) : std::array<float, 9>{});
        robot->tick();
    }
    ZorvanBench::CallTimer timer;
    std::size_t allocations = 0;
    for (auto _ : state) {
        robot->SetJogValues(jogging ? JogValues(step++) : std::array<float, 9>{});
        ZorvanTest::AllocationCounter counter;
        timer.Time(state, [&] { robot->tick(); });
        allocations += counter.Count();
    }
    timer.Report(state);
    state.counters.erase("solves_per_s");
    state.counters["allocs_per_tick"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
    DataTypes::RobotState published;
    robot->UpdateRobotState(published);
    state.counters["monitor_actions"] = static_cast<double>(robot->GetSetPointMonitorActions());
    state.SetLabel(std::string(jogging ? "Cartesian jogging" : "idle") + (monitor ? ", monitor" : ", no monitor") +
                   ", state " + published.hardwareStateString + ", kinematic " +
                   std::to_string(published.kinematicState));
}
BENCHMARK(BM_Tick)
    ->Args({0, 1})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Args({1, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(5000);

// The set-point monitor alone on nine joints moving within their limits (what
// it adds to every tick): time per judgement, worst case beside the mean.
void BM_SetPointMonitor(benchmark::State& state)
{
    Zorvan::SetPointMonitor monitor;
    Zorvan::SetPointMonitor::Limits limits{};
    for (Zorvan::SetPointMonitor::JointLimit& limit : limits) {
        limit.judged = true;
        limit.most = 45.0 * 0.004;
        limit.change = 300.0 * 0.004 * 0.004;
        limit.hasRange = true;
        limit.min = -170.0;
        limit.max = 170.0;
    }
    std::array<float, 9> point{};
    double step = 0.0;
    std::int64_t now = 0;
    ZorvanBench::CallTimer timer;
    std::size_t allocations = 0;
    for (auto _ : state) {
        // Accelerating and braking back and forth at 0.9 of the limits.
        const std::int64_t cycle = now / 4'000'000;
        step = std::clamp(step + ((cycle / 200) % 2 == 0 ? 1.0 : -1.0) * 0.9 * limits[0].change, -0.9 * limits[0].most,
                          0.9 * limits[0].most);
        for (float& p : point)
            p = static_cast<float>(p + step);
        std::array<float, 9> judged = point;
        ZorvanTest::AllocationCounter counter;
        timer.Time(state, [&] { monitor.Judge(judged, limits, "bench", now); });
        allocations += counter.Count();
        now += 4'000'000;
    }
    timer.Report(state);
    state.counters.erase("solves_per_s");
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations));
    state.counters["actions"] = static_cast<double>(monitor.Actions());
}
BENCHMARK(BM_SetPointMonitor)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(20000);

// ---- The real cycle on the timer ---------------------------------------------

struct CycleRecord {
    std::vector<std::int64_t> startNs = std::vector<std::int64_t>(kCycles + 1);
    std::vector<std::int64_t> durationNs = std::vector<std::int64_t>(kCycles + 1);
    std::atomic<int> count{0};
    std::timespec cpuStart{};
    std::timespec cpuEnd{};
    std::optional<ZorvanTest::AllocationCounter> allocations; // the timer thread's
    std::atomic<long> steadyAllocations{-1};
};

double Seconds(const std::timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

void BM_RealCycle(benchmark::State& state)
{
    const auto precision = static_cast<Precision>(state.range(0));
    const bool withReset = state.range(1) != 0;
    ZorvanBench::DataFolder folder("cycle");
    folder.Copy(ZORVAN_ARM6_ROBOT_FILE, "Data/Robots/Arm6.xml");
    CycleRecord record;
    for (auto _ : state) {
        // Runs on the timer thread after every tick; allocates nothing.
        auto observer = [&record](Zorvan::SteadyTime start, Zorvan::SteadyTime end) {
            const int n = record.count.load(std::memory_order_relaxed);
            if (n > kCycles)
                return;
            record.startNs[static_cast<std::size_t>(n)] = Ns(start);
            record.durationNs[static_cast<std::size_t>(n)] = Ns(end) - Ns(start);
            if (n == 0)
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &record.cpuStart);
            if (n == kWarmUp)
                record.allocations.emplace();
            if (n == kCycles) {
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &record.cpuEnd);
                record.steadyAllocations.store(static_cast<long>(record.allocations->Count()));
                record.allocations.reset();
            }
            record.count.store(n + 1, std::memory_order_release);
        };
        std::unique_ptr<RobotMaster> robot = MakeArm(precision, observer);
        robot->SetMotionMode(Zorvan::MotionType::CartBase);
        robot->FinishInit();
        // The main loop's pass every 25 ms.
        int step = 0;
        bool idled = false;
        while (record.count.load(std::memory_order_acquire) <= kCycles) {
            robot->SetJogValues(JogValues(step));
            step += 6;
            if (withReset && !idled && record.count.load() > kCycles / 2) {
                Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::CANBridge);
                std::this_thread::sleep_for(10ms);
                Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::Normal);
                idled = true;
            }
            std::this_thread::sleep_for(25ms);
        }
        robot.reset();
    }
    const int cycles = std::min(record.count.load(), kCycles + 1);
    std::vector<std::int64_t> starts(record.startNs.begin(), record.startNs.begin() + cycles);
    std::vector<std::int64_t> grid;
    std::int64_t longest = 0;
    for (int n = 0; n < cycles; ++n) {
        grid.push_back(n);
        longest = std::max(longest, record.durationNs[static_cast<std::size_t>(n)]);
    }
    ReportLateness(state, ZorvanBench::GridLateness(starts, grid, kPeriodNs));
    state.counters["longest_tick_us"] = static_cast<double>(longest) / 1000.0;
    const double wall =
        static_cast<double>(record.startNs[static_cast<std::size_t>(cycles - 1)] - record.startNs[0]) * 1e-9;
    state.counters["cpu_share"] = wall > 0 ? (Seconds(record.cpuEnd) - Seconds(record.cpuStart)) / wall : 0.0;
    if (!withReset)
        state.counters["steady_allocs"] = static_cast<double>(record.steadyAllocations.load());
    state.SetLabel(std::string(Zorvan::Timer::TimerPrecisionToString(precision)) + (withReset ? ", with reset" : ""));
}
BENCHMARK(BM_RealCycle)
    ->Args({static_cast<int>(Precision::Simulation), 0})
    ->Args({static_cast<int>(Precision::Normal), 0})
    ->Args({static_cast<int>(Precision::Normal), 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- Baselines ---------------------------------------------------------------

void BM_ClockNanosleepLoop(benchmark::State& state) { ZorvanBench::ClockNanosleepBaseline(state, kCycles, kPeriodNs); }
BENCHMARK(BM_ClockNanosleepLoop)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Cyclictest(benchmark::State& state) { ZorvanBench::CyclictestBaseline(state, kCycles, kPeriodNs); }
BENCHMARK(BM_Cyclictest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
