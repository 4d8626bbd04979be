// Timer jitter: how late each control cycle starts, in Normal and
// BusyWaitTimeSlot mode, next to a bare clock_nanosleep loop measured in the
// same run. About 2000 cycles at 4 ms each (some 8 s per row).

#include "core/Timer.h"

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

// p50, p99, max and mean of the lateness, in microseconds.
void Report(benchmark::State& state, std::vector<int64_t> latenessNs)
{
    std::sort(latenessNs.begin(), latenessNs.end());
    auto at = [&](double q) {
        return static_cast<double>(
                   latenessNs[static_cast<std::size_t>(q * static_cast<double>(latenessNs.size() - 1))]) /
            1000.0;
    };
    double sum = 0;
    for (int64_t l : latenessNs)
        sum += static_cast<double>(l);
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = static_cast<double>(latenessNs.back()) / 1000.0;
    state.counters["mean_us"] = sum / static_cast<double>(latenessNs.size()) / 1000.0;
    state.counters["cycles"] = static_cast<double>(latenessNs.size());
}

// Lateness against the time each cycle was due: one period after the
// previous start (Normal), or the slot boundary of the grid (time slot).
void BM_TimerLateness(benchmark::State& state)
{
    const auto precision = static_cast<Precision>(state.range(0));
    std::vector<int64_t> starts(kCycles + 1);
    for (auto _ : state) {
        std::atomic<int> count{0};
        auto timer = Timer::Create([&] {
            const int n = count.load();
            if (n <= kCycles)
                starts[n] = NowNs();
            count.store(n + 1);
        });
        timer->SetPeriod(std::chrono::nanoseconds(kPeriodNs));
        timer->precision = precision;
        timer->Start();
        while (count.load() <= kCycles)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        timer->Stop();
    }
    std::vector<int64_t> lateness;
    for (int i = 1; i <= kCycles; ++i) {
        if (precision == Precision::BusyWaitTimeSlot)
            lateness.push_back(starts[i] % kPeriodNs);
        else
            lateness.push_back(starts[i] - (starts[i - 1] + kPeriodNs));
    }
    state.SetLabel(std::string(Timer::TimerPrecisionToString(precision)));
    Report(state, lateness);
}
BENCHMARK(BM_TimerLateness)
    ->Arg(static_cast<int>(Precision::Normal))
    ->Arg(static_cast<int>(Precision::BusyWaitTimeSlot))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The reference: absolute clock_nanosleep on the monotonic clock, on a
// thread with the same scheduling the timer asks for.
void BM_ClockNanosleepLateness(benchmark::State& state)
{
    std::vector<int64_t> lateness(kCycles);
    bool fifo = false;
    for (auto _ : state) {
        std::thread loop([&] {
            timespec target{};
            clock_gettime(CLOCK_MONOTONIC, &target);
            for (int i = 0; i < kCycles; ++i) {
                target.tv_nsec += kPeriodNs;
                if (target.tv_nsec >= 1'000'000'000) {
                    target.tv_nsec -= 1'000'000'000;
                    ++target.tv_sec;
                }
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) != 0) {
                }
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                lateness[i] = (now.tv_sec - target.tv_sec) * 1'000'000'000LL + (now.tv_nsec - target.tv_nsec);
            }
        });
        sched_param parameters{};
        parameters.sched_priority = 1;
        fifo = pthread_setschedparam(loop.native_handle(), SCHED_FIFO, &parameters) == 0;
        loop.join();
    }
    state.SetLabel(fifo ? "clock_nanosleep SCHED_FIFO 1" : "clock_nanosleep normal scheduling");
    Report(state, lateness);
}
BENCHMARK(BM_ClockNanosleepLateness)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
