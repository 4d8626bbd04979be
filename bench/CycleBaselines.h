#pragma once
// What a periodic cycle is compared with in the same run: a bare
// clock_nanosleep loop on absolute deadlines with the timer's scheduling
// (SCHED_FIFO 1 where allowed), and cyclictest of rt-tests when it is
// installed; lateness reported as p50, p99, maximum and mean.

#include "core/Process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ZorvanBench {

// p50, p99, maximum and mean of the lateness in microseconds, and the count.
inline void ReportLateness(benchmark::State& state, std::vector<std::int64_t> latenessNs)
{
    if (latenessNs.empty())
        return;
    std::sort(latenessNs.begin(), latenessNs.end());
    const auto at = [&](double q) {
        return static_cast<double>(
                   latenessNs[static_cast<std::size_t>(q * static_cast<double>(latenessNs.size() - 1))]) /
            1000.0;
    };
    double sum = 0;
    for (const std::int64_t l : latenessNs)
        sum += static_cast<double>(l);
    state.counters["late_p50_us"] = at(0.50);
    state.counters["late_p99_us"] = at(0.99);
    state.counters["late_max_us"] = static_cast<double>(latenessNs.back()) / 1000.0;
    state.counters["late_mean_us"] = sum / static_cast<double>(latenessNs.size()) / 1000.0;
    state.counters["cycles"] = static_cast<double>(latenessNs.size());
}

// Lateness of cycle starts on an absolute grid: start i belongs to grid point
// gridIndex[i]; the grid's origin is where the earliest start puts it (a
// start can only be late, so the earliest one is taken as on time), which
// keeps a late first start from making the others look early.
inline std::vector<std::int64_t> GridLateness(const std::vector<std::int64_t>& startNs,
                                              const std::vector<std::int64_t>& gridIndex, std::int64_t periodNs)
{
    std::vector<std::int64_t> lateness;
    if (startNs.empty())
        return lateness;
    std::int64_t origin = startNs[0] - gridIndex[0] * periodNs;
    for (std::size_t i = 0; i < startNs.size(); ++i)
        origin = std::min(origin, startNs[i] - gridIndex[i] * periodNs);
    for (std::size_t i = 0; i < startNs.size(); ++i)
        lateness.push_back(startNs[i] - gridIndex[i] * periodNs - origin);
    return lateness;
}

inline double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// `cycles` absolute clock_nanosleep waits of periodNs on the monotonic clock
// on a thread of its own, with the loop thread's CPU share.
inline void ClockNanosleepBaseline(benchmark::State& state, int cycles, std::int64_t periodNs)
{
    std::vector<std::int64_t> lateness(static_cast<std::size_t>(cycles));
    bool fifo = false;
    double cpuShare = 0;
    for (auto _ : state) {
        std::thread loop([&] {
            timespec target{};
            clock_gettime(CLOCK_MONOTONIC, &target);
            const auto wallStart = std::chrono::steady_clock::now();
            const double cpuStart = ThreadCpuSeconds();
            for (int i = 0; i < cycles; ++i) {
                target.tv_nsec += periodNs;
                while (target.tv_nsec >= 1'000'000'000) {
                    target.tv_nsec -= 1'000'000'000;
                    ++target.tv_sec;
                }
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) != 0) {
                }
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                lateness[static_cast<std::size_t>(i)] =
                    (now.tv_sec - target.tv_sec) * 1'000'000'000LL + (now.tv_nsec - target.tv_nsec);
            }
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
            cpuShare = wall > 0 ? (ThreadCpuSeconds() - cpuStart) / wall : 0.0;
        });
        sched_param parameters{};
        parameters.sched_priority = 1;
        fifo = pthread_setschedparam(loop.native_handle(), SCHED_FIFO, &parameters) == 0;
        loop.join();
    }
    state.SetLabel(fifo ? "clock_nanosleep, SCHED_FIFO 1" : "clock_nanosleep, normal scheduling");
    ReportLateness(state, lateness);
    state.counters["cpu_share"] = cpuShare;
}

// cyclictest of rt-tests, one thread at priority 1, the same interval and
// number of loops; its histogram (microseconds against the absolute
// wake-up times) gives the same percentiles. Skipped when it is not
// installed.
inline void CyclictestBaseline(benchmark::State& state, int cycles, std::int64_t periodNs)
{
    const char* const tool = "/usr/bin/cyclictest";
    if (access(tool, X_OK) != 0) {
        state.SkipWithError("cyclictest (rt-tests) is not installed");
        for (auto _ : state) {
        }
        return;
    }
    const std::string interval = "-i" + std::to_string(periodNs / 1000);
    const auto timeout = std::chrono::nanoseconds(periodNs) * cycles + std::chrono::seconds(30);
    std::string output;
    for (auto _ : state)
        output = System::Exec(0, timeout, tool, "cyclictest", "-t1", "-p1", interval, "-l" + std::to_string(cycles),
                              "-q", "-h", "100000");
    std::vector<std::int64_t> lateness;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        long micros = 0;
        long count = 0;
        if (fields >> micros >> count)
            for (long c = 0; c < count; ++c)
                lateness.push_back(micros * 1000);
    }
    state.SetLabel("cyclictest -t1 -p1 " + interval);
    ReportLateness(state, lateness);
}

} // namespace ZorvanBench
