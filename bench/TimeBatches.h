#pragma once
// Timing of benchmarks registered with UseManualTime(). TimeBatches times
// body(index) in batches of kBatch calls, index cycling through
// 0 .. ring - 1, and reports per call the mean (as the manual iteration
// time) and the slowest batch ("worst_ns"), for calls too short to time one
// by one. CallTimer times each call on its own.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace ZorvanBench {

constexpr int kBatch = 64;

template <typename Body>
void TimeBatches(benchmark::State& state, int ring, Body body)
{
    double worstSeconds = 0;
    int index = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            body(index);
            index = (index + 1) % ring;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        worstSeconds = std::max(worstSeconds, seconds);
        state.SetIterationTime(seconds / kBatch);
    }
    state.counters["worst_ns"] = worstSeconds / kBatch * 1e9;
}

// Times every call on its own, so that the worst call shows beside the
// mean: Report gives calls per second ("solves_per_s") and the worst call
// ("worst_us"), and, when any were counted, the mean and largest number of
// iterations per call.
class CallTimer {
public:
    template <typename Call>
    void Time(benchmark::State& state, Call&& call)
    {
        const auto start = std::chrono::steady_clock::now();
        call();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        m_TotalSeconds += seconds;
        m_WorstSeconds = std::max(m_WorstSeconds, seconds);
    }
    // The iterations of the call just timed.
    void CountIterations(int iterations)
    {
        m_CountsIterations = true;
        m_TotalIterations += iterations;
        m_MaxIterations = std::max(m_MaxIterations, iterations);
    }
    void Report(benchmark::State& state) const
    {
        const double calls = static_cast<double>(state.iterations());
        if (m_TotalSeconds > 0.0)
            state.counters["solves_per_s"] = calls / m_TotalSeconds;
        state.counters["worst_us"] = m_WorstSeconds * 1e6;
        if (m_CountsIterations) {
            state.counters["iterations_mean"] = calls > 0 ? static_cast<double>(m_TotalIterations) / calls : 0.0;
            state.counters["iterations_max"] = m_MaxIterations;
        }
    }

private:
    double m_TotalSeconds = 0.0;
    double m_WorstSeconds = 0.0;
    bool m_CountsIterations = false;
    long m_TotalIterations = 0;
    int m_MaxIterations = 0;
};

} // namespace ZorvanBench
