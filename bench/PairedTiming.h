#pragma once
// Ours beside a peer in the same run: each iteration calls both, so both
// see the same load, in alternating order (whichever runs second finds the
// caches the first one warmed). The iteration time is both; counters give
// each one's mean and worst call and "ratio", ours over the peer, and
// "ratio_median", the median call's time of ours over the peer's (a load
// spike on a shared machine that hits a few calls moves the mean, not the
// median).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace ZorvanBench {

template <typename Ours, typename Peer>
void Paired(benchmark::State& state, Ours ours, Peer peer)
{
    double oursSeconds = 0, peerSeconds = 0, oursWorst = 0, peerWorst = 0;
    std::vector<double> oursCalls, peerCalls;
    oursCalls.reserve(static_cast<std::size_t>(state.max_iterations));
    peerCalls.reserve(static_cast<std::size_t>(state.max_iterations));
    bool oursFirst = true;
    for (auto _ : state) {
        const auto a = std::chrono::steady_clock::now();
        oursFirst ? ours() : peer();
        const auto b = std::chrono::steady_clock::now();
        oursFirst ? peer() : ours();
        const auto c = std::chrono::steady_clock::now();
        const double first = std::chrono::duration<double>(b - a).count();
        const double second = std::chrono::duration<double>(c - b).count();
        const double o = oursFirst ? first : second;
        const double p = oursFirst ? second : first;
        oursFirst = !oursFirst;
        oursSeconds += o;
        peerSeconds += p;
        oursWorst = std::max(oursWorst, o);
        peerWorst = std::max(peerWorst, p);
        oursCalls.push_back(o);
        peerCalls.push_back(p);
        state.SetIterationTime(o + p);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_us"] = oursSeconds / n * 1e6;
    state.counters["peer_us"] = peerSeconds / n * 1e6;
    state.counters["ours_worst_us"] = oursWorst * 1e6;
    state.counters["peer_worst_us"] = peerWorst * 1e6;
    state.counters["ratio"] = peerSeconds > 0 ? oursSeconds / peerSeconds : 0.0;
    auto median = [](std::vector<double>& calls) {
        if (calls.empty())
            return 0.0;
        std::nth_element(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(calls.size() / 2), calls.end());
        return calls[calls.size() / 2];
    };
    const double oursMedian = median(oursCalls), peerMedian = median(peerCalls);
    state.counters["ours_median_us"] = oursMedian * 1e6;
    state.counters["peer_median_us"] = peerMedian * 1e6;
    state.counters["ratio_median"] = peerMedian > 0 ? oursMedian / peerMedian : 0.0;
}

} // namespace ZorvanBench
