// App supervision, UI state and function calls.
// - Output lines: a child writing 20 MiB of 80-byte lines through the
//   monitor into a counting log writer: lines per second and the process's
//   CPU (the monitor thread; the benchmark thread only waits), beside a bare
//   poll and read loop draining the same writer (ratio).
// - AddUpdatedUIElements over 200 saved elements with nothing new: time per
//   pass and heap allocations, beside a bare loop over two maps doing the
//   same look-ups.
// - How long StartAppFunction holds the function mutex, seen by a thread
//   whose FunctionIsDone waits for that mutex while another thread starts
//   and answers calls: p99 and worst call, beside the same calls with no
//   starts running.

#include "apps/App.h"

#include "core/Log.h"
#include "core/LogWriter.h"
#include "core/Process.h"

#include "bench/TimeBatches.h"
#include "support/AllocationCounter.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Zorvan::Apps::App;
using Zorvan::Logging::LogLevel;

constexpr long WriterLines = 64 * 4096;

double ProcessCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double ThreadCpuSeconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Counts the app's output lines and wakes the waiter at a target.
class CountingWriter : public Zorvan::Logging::ILogWriter {
public:
    void Write(const std::string&, LogLevel level) override
    {
        if (level != LogLevel::APP_INFO)
            return;
        std::lock_guard lock(m_Mutex);
        if (++m_Lines >= m_Target)
            m_Reached.notify_all();
    }
    void Reset(long target)
    {
        std::lock_guard lock(m_Mutex);
        m_Lines = 0;
        m_Target = target;
    }
    bool Wait(std::chrono::seconds timeout)
    {
        std::unique_lock lock(m_Mutex);
        return m_Reached.wait_for(lock, timeout, [&] { return m_Lines >= m_Target; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Reached;
    long m_Lines = 0;
    long m_Target = 0;
};

// The writer: 20 MiB of 80-byte lines at once, then it waits to be ended.
std::filesystem::path WriteWriter(const ZorvanTest::TempDir& dir)
{
    return dir.WriteFile("writer.py",
                         "import sys, time\n"
                         "block = ('x' * 79 + '\\n') * 4096\n"
                         "for _ in range(64):\n"
                         "    sys.stdout.write(block)\n"
                         "sys.stdout.flush()\n"
                         "time.sleep(3600)\n");
}

void BM_OutputLinesBesideBareReadLoop(benchmark::State& state)
{
    ::setenv("PATH", (std::string("/usr/bin:") + (std::getenv("PATH") ? std::getenv("PATH") : "")).c_str(), 1);
    ZorvanTest::TempDir dir("monitor");
    const std::filesystem::path writer = WriteWriter(dir);
    auto counting = std::make_shared<CountingWriter>();
    auto& writers = Zorvan::Log::instance()->writers;
    const auto kept = writers;
    writers = {counting};

    double oursSeconds = 0, oursCpu = 0, bareSeconds = 0, bareCpu = 0;
    for (auto _ : state) {
        // Ours: start to the last line logged.
        App app("Bench", "", "1", {writer}, {}, dir.Path());
        counting->Reset(WriterLines);
        const double cpuBefore = ProcessCpuSeconds();
        const auto start = Clock::now();
        app.Start();
        if (!counting->Wait(120s)) {
            state.SkipWithError("the monitor did not log every line");
            break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        oursCpu += ProcessCpuSeconds() - cpuBefore;
        oursSeconds += seconds;
        app.Stop();
        state.SetIterationTime(seconds);

        // The peer: the same writer drained by poll and read.
        System::Process child;
        System::ProcessOptions options;
        options.nullStdin = true;
        const double bareCpuBefore = ThreadCpuSeconds();
        const auto bareStart = Clock::now();
        child.Start("python3", {"python3", "-u", writer.string()}, options);
        long lines = 0;
        char buffer[16 * 1024];
        while (lines < WriterLines) {
            pollfd fd{child.StdoutFd(), POLLIN, 0};
            if (::poll(&fd, 1, 500) <= 0)
                continue;
            const ssize_t n = ::read(child.StdoutFd(), buffer, sizeof buffer);
            if (n <= 0)
                break;
            for (const char* at = buffer;
                 (at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(buffer + n - at)))) !=
                 nullptr;
                 ++at)
                ++lines;
        }
        bareSeconds += std::chrono::duration<double>(Clock::now() - bareStart).count();
        bareCpu += ThreadCpuSeconds() - bareCpuBefore;
        child.Terminate();
    }
    writers = kept;
    const double runs = static_cast<double>(state.iterations());
    if (runs > 0 && oursSeconds > 0 && bareSeconds > 0) {
        state.counters["lines_per_s"] = WriterLines * runs / oursSeconds;
        state.counters["bare_lines_per_s"] = WriterLines * runs / bareSeconds;
        state.counters["rate_ratio"] = bareSeconds / oursSeconds;
        state.counters["monitor_cpu_s"] = oursCpu / runs;
        state.counters["bare_cpu_s"] = bareCpu / runs;
    }
}
BENCHMARK(BM_OutputLinesBesideBareReadLoop)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// 200 textboxes, each changed once and already sent to the stream.
struct SavedUi {
    ZorvanTest::TempDir dir{"ui"};
    App app{"Panel", dir.Path()};
    App::SentTimes sent;
    SavedUi()
    {
        std::string xml = "<?xml version=\"1.0\"?>\n<ui>";
        for (int i = 0; i < 200; ++i)
            xml += "<textbox name=\"t" + std::to_string(i) + "\"/>";
        std::ofstream(dir / "ui.xml") << xml << "</ui>\n";
        app.LoadUi(dir / "ui.xml");
        for (int i = 0; i < 200; ++i) {
            zorvanapp::AppUIElement change;
            change.set_element_name("t" + std::to_string(i));
            change.mutable_state()->mutable_textfield_state()->set_current_text("v");
            app.SaveUIChange(change);
        }
        zorvanapp::Event event;
        app.AddUpdatedUIElements(event, sent);
    }
};

void BM_UpdatedUIElementsNothingNew(benchmark::State& state)
{
    SavedUi ui;
    zorvanapp::Event event;
    std::size_t allocations = 0;
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        ZorvanTest::AllocationCounter counter;
        ui.app.AddUpdatedUIElements(event, ui.sent);
        allocations += counter.Count();
    });
    state.counters["allocs_per_pass"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * ZorvanBench::kBatch);
    state.counters["updates"] = event.ui_updates_size();
}
BENCHMARK(BM_UpdatedUIElementsNothingNew)->UseManualTime();

// The same look-ups without the app: 200 names, each found in the sent
// map and its time compared.
void BM_UpdatedUIElementsBareMaps(benchmark::State& state)
{
    std::map<std::string, Zorvan::SteadyTime> saved, sent;
    const auto now = Clock::now();
    for (int i = 0; i < 200; ++i) {
        saved["t" + std::to_string(i)] = now;
        sent["t" + std::to_string(i)] = now;
    }
    int fresh = 0;
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        for (const auto& [name, time] : saved) {
            const auto found = sent.find(name);
            fresh += found == sent.end() || found->second < time;
        }
        benchmark::DoNotOptimize(fresh);
    });
}
BENCHMARK(BM_UpdatedUIElementsBareMaps)->UseManualTime();

// Arg 1: a second thread starts and answers calls all the time; arg 0: it
// does not.
void BM_FunctionMutexWait(benchmark::State& state)
{
    App app("Calls");
    app.m_ConnectionCount.store(1);
    std::atomic<bool> stop{false};
    std::thread starter;
    if (state.range(0) == 1)
        starter = std::thread([&] {
            int stream = 0;
            std::vector<zorvanapp::Event> events;
            auto call = std::make_shared<zorvanapp::AppFunction>();
            call->set_name("grip");
            for (int i = 0; i < 4; ++i) {
                auto* parameter = call->add_parameters();
                parameter->set_name("p" + std::to_string(i));
                parameter->set_double_value(i);
            }
            while (!stop.load()) {
                const std::int64_t id = app.StartAppFunction(call, [](App::AppFunctionResult, const std::string&) {});
                app.FunctionIsDone(id);
                events.clear();
                app.TakeNewEvents(&stream, events);
            }
        });
    std::vector<double> waits;
    waits.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = Clock::now();
        app.FunctionIsDone(-1);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        if (waits.size() < waits.capacity())
            waits.push_back(seconds);
    }
    stop.store(true);
    if (starter.joinable())
        starter.join();
    if (!waits.empty()) {
        std::sort(waits.begin(), waits.end());
        state.counters["p99_us"] = waits[waits.size() * 99 / 100] * 1e6;
        state.counters["max_us"] = waits.back() * 1e6;
    }
}
BENCHMARK(BM_FunctionMutexWait)->Arg(0)->Arg(1)->UseManualTime()->Iterations(200000);

} // namespace
