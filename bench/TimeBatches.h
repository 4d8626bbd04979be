#pragma once
// Times body(index) in batches of kBatch calls, index cycling through
// 0 .. ring - 1, and reports per call the mean (as the manual iteration
// time) and the slowest batch ("worst_ns"). For benchmarks registered with
// UseManualTime().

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

} // namespace ZorvanBench
