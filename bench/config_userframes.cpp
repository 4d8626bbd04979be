// Latency of the control cycle's active-frame look-up
// (UserFramesSingleton::GetActiveUserFrameCycle) while another thread keeps
// redefining the active frame, each definition rewriting and flushing
// userFrames.xml. Every look-up is timed on its own (the two clock reads
// are included); the run reports the percentiles and the slowest look-up
// in microseconds, and how many definitions ran meanwhile. A cycle lasts
// milliseconds: max_us must stay far below that.
//
// Arguments: writer (0 idle registry, 1 a thread looping DefineUserFrame),
// active frame (0 a stored frame, 1 "#tool" from the TCP source).

#include "config/UserFramesSingleton.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using Zorvan::UserFramesSingleton;

constexpr int64_t kLookups = 2'000'000;

// The registry's file and the logger's files go to a folder of the
// benchmark's own, removed at exit.
struct BenchFolder {
    std::filesystem::path path;
    BenchFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorvan-bench-frames.XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path = pattern;
            std::filesystem::current_path(path);
        }
    }
    ~BenchFolder()
    {
        std::error_code ignored;
        if (!path.empty()) {
            std::filesystem::current_path(path.parent_path(), ignored);
            std::filesystem::remove_all(path, ignored);
        }
    }
};

DataTypes::UserFrame Frame(float x)
{
    return DataTypes::UserFrame({x, 0.0f, 0.0f}, {x + 100.0f, 0.0f, 0.0f}, {x, 100.0f, 0.0f});
}

UserFramesSingleton& Registry()
{
    static BenchFolder folder;
    static bool ready = [] {
        UserFramesSingleton* frames = UserFramesSingleton::Instance();
        frames->SetToolTcpSource([] {
            DataTypes::Matrix44 tcp;
            tcp.SetRotationABCDeg(30.0, -20.0, 45.0);
            tcp.SetTranslation(400.0f, 50.0f, 300.0f);
            return tcp;
        });
        frames->SetRootPath(folder.path);
        return true;
    }();
    (void)ready;
    return *UserFramesSingleton::Instance();
}

std::atomic<bool> g_StopWriter{false};
std::atomic<int64_t> g_Defines{0};
std::thread g_Writer;
std::vector<int64_t> g_SamplesNs;

void SetUp(const benchmark::State& state)
{
    // Every definition logs; keep the console for the results.
    std::cout.setstate(std::ios::badbit);
    std::cerr.setstate(std::ios::badbit);
    UserFramesSingleton& frames = Registry();
    frames.DefineUserFrame("station", Frame(1.0f));
    frames.SetActiveFrame(state.range(1) == 0 ? "station" : UserFramesSingleton::TOOL_FRAME);
    g_SamplesNs.assign(static_cast<std::size_t>(kLookups), 0);
    g_StopWriter = false;
    g_Defines = 0;
    if (state.range(0) != 0) {
        g_Writer = std::thread([&frames] {
            for (int i = 0; !g_StopWriter.load(); ++i) {
                frames.DefineUserFrame("station", Frame(static_cast<float>(i % 7)));
                g_Defines.fetch_add(1);
            }
        });
    }
}

void TearDown(const benchmark::State&)
{
    g_StopWriter = true;
    if (g_Writer.joinable())
        g_Writer.join();
    std::cout.clear();
    std::cerr.clear();
}

void BM_ActiveFrameLookup(benchmark::State& state)
{
    UserFramesSingleton& frames = Registry();
    DataTypes::UserFrame frame = Frame(0.0f);
    std::size_t n = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool found = frames.GetActiveUserFrameCycle(frame);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(found);
        benchmark::DoNotOptimize(frame);
        g_SamplesNs[n++] = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    }
    const int64_t defines = g_Defines.load();
    std::sort(g_SamplesNs.begin(), g_SamplesNs.begin() + static_cast<std::ptrdiff_t>(n));
    auto percentile = [n](double p) {
        const std::size_t index = std::min(n - 1, static_cast<std::size_t>(p * static_cast<double>(n)));
        return static_cast<double>(g_SamplesNs[index]) / 1000.0;
    };
    if (n > 0) {
        state.counters["p50_us"] = percentile(0.50);
        state.counters["p99_us"] = percentile(0.99);
        state.counters["p99.9_us"] = percentile(0.999);
        state.counters["p99.99_us"] = percentile(0.9999);
        state.counters["max_us"] = static_cast<double>(g_SamplesNs[n - 1]) / 1000.0;
    }
    state.counters["defines"] = static_cast<double>(defines);
}
BENCHMARK(BM_ActiveFrameLookup)
    ->ArgNames({"writer", "tool"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(kLookups)
    ->Setup(SetUp)
    ->Teardown(TearDown)
    ->UseRealTime();

} // namespace
