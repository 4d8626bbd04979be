// Timer jitter: how late each control cycle starts against the absolute
// grid (whole periods, counting the periods the timer skipped, from the
// earliest-aligned start), in Simulation, Normal and BusyWaitTimeSlot mode, with the timer
// thread's CPU share, next to a bare clock_nanosleep loop measured in the
// same run. About 2000 cycles at 4 ms each (some 8 s per row).

#include "core/Timer.h"

#include "CycleBaselines.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <vector>

namespace {

using Zorvan::Timer;
using Precision = Timer::TimerPrecision;

constexpr int kCycles = 2000;
constexpr int64_t kPeriodNs = 4'000'000;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Timer::Clock::now().time_since_epoch()).count();
}

void BM_TimerLateness(benchmark::State& state)
{
    const auto precision = static_cast<Precision>(state.range(0));
    std::vector<int64_t> starts(kCycles + 1);
    std::vector<int64_t> skipped(kCycles + 1);
    double cpuStart = 0;
    double cpuEnd = 0;
    for (auto _ : state) {
        std::atomic<int> count{0};
        std::atomic<const Timer*> running{nullptr};
        auto timer = Timer::Create([&] {
            const int n = count.load();
            if (n <= kCycles) {
                starts[n] = NowNs();
                const Timer* t = running.load();
                skipped[n] = t ? t->skippedPeriods.load() : 0;
                if (n == 0)
                    cpuStart = ZorvanBench::ThreadCpuSeconds();
                if (n == kCycles)
                    cpuEnd = ZorvanBench::ThreadCpuSeconds();
            }
            count.store(n + 1);
        });
        running.store(timer.get());
        timer->SetPeriod(std::chrono::nanoseconds(kPeriodNs));
        timer->precision = precision;
        timer->Start();
        while (count.load() <= kCycles)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        timer->Stop();
    }
    std::vector<int64_t> lateness;
    if (precision == Precision::BusyWaitTimeSlot) {
        for (int i = 1; i <= kCycles; ++i)
            lateness.push_back(starts[i] % kPeriodNs);
    } else {
        std::vector<int64_t> grid;
        for (int i = 0; i <= kCycles; ++i)
            grid.push_back(i + skipped[i] - skipped[0]);
        lateness = ZorvanBench::GridLateness(starts, grid, kPeriodNs);
    }
    state.SetLabel(std::string(Timer::TimerPrecisionToString(precision)));
    ZorvanBench::ReportLateness(state, lateness);
    const double wall = static_cast<double>(starts[kCycles] - starts[0]) * 1e-9;
    state.counters["cpu_share"] = wall > 0 ? (cpuEnd - cpuStart) / wall : 0.0;
    state.counters["skipped_periods"] = static_cast<double>(skipped[kCycles] - skipped[0]);
}
BENCHMARK(BM_TimerLateness)
    ->Arg(static_cast<int>(Precision::Simulation))
    ->Arg(static_cast<int>(Precision::Normal))
    ->Arg(static_cast<int>(Precision::BusyWaitTimeSlot))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The reference: absolute clock_nanosleep on the monotonic clock, on a
// thread with the same scheduling the timer asks for.
void BM_ClockNanosleepLateness(benchmark::State& state)
{
    ZorvanBench::ClockNanosleepBaseline(state, kCycles, kPeriodNs);
}
BENCHMARK(BM_ClockNanosleepLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
