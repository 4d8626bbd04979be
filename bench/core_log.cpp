// Log throughput with 1, 4 and 8 threads: the file writer (line building,
// lock, write and flush per line, rotation every 10000 lines) and the CRI
// relay queue. max_us is the slowest single call of the run, which includes
// the rotations that other threads wait for.

#include "core/CriLogWriter.h"
#include "core/FileLogWriter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using Zorvan::Logging::CriLogWriter;
using Zorvan::Logging::FileLogWriter;
using Zorvan::Logging::ILogWriter;
using Zorvan::Logging::LogLevel;

// A log folder of the benchmark's own, removed at exit.
struct BenchFolder {
    std::filesystem::path path;
    BenchFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zorvan-bench-log.XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path = pattern;
    }
    ~BenchFolder()
    {
        std::error_code ignored;
        if (!path.empty())
            std::filesystem::remove_all(path, ignored);
    }
};

BenchFolder& Folder()
{
    static BenchFolder folder;
    return folder;
}

std::shared_ptr<ILogWriter> g_Writer;
std::atomic<int64_t> g_MaxNs{0};

void SetUpFileWriter(const benchmark::State&)
{
    g_Writer = std::make_shared<FileLogWriter>(Folder().path);
    g_MaxNs = 0;
}

void SetUpRelay(const benchmark::State&)
{
    g_Writer = std::make_shared<CriLogWriter>();
    g_MaxNs = 0;
}

void TearDown(const benchmark::State&) { g_Writer.reset(); }

void BM_LogWrite(benchmark::State& state)
{
    ILogWriter& writer = *g_Writer;
    const std::string text = "QTXCANv2: module 3 reports position lag, joint A" + std::to_string(state.thread_index());
    int64_t localMax = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        writer.Write(text, LogLevel::INFO);
        const int64_t ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
        if (ns > localMax) {
            localMax = ns;
            int64_t seen = g_MaxNs.load();
            while (ns > seen && !g_MaxNs.compare_exchange_weak(seen, ns)) {
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    // All threads have left the loop here; report the worst call once.
    if (state.thread_index() == 0)
        state.counters["max_us"] = static_cast<double>(g_MaxNs.load()) / 1000.0;
}
BENCHMARK(BM_LogWrite)
    ->Name("FileLogWriter")
    ->Setup(SetUpFileWriter)
    ->Teardown(TearDown)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_LogWrite)
    ->Name("CriLogWriter")
    ->Setup(SetUpRelay)
    ->Teardown(TearDown)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime();

} // namespace
