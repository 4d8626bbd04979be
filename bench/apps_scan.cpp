// The app manager's process scan (which processes carry an app token),
// beside a bare walk of /proc that reads every process's stat and
// environment once, with nothing else done.
// - "scan_ms" / "bare_ms": one scan over the machine's processes, with
//   `processes` extra programs running whose environment is empty
//   (env -i sleep, as an app may start them) and as many ordinary ones;
//   the mean per scan, the slowest ("scan_worst_ms") and the ratio.
// A scan that paused for every empty environment cost about 20 ms per
// such process (200 of them: 4 s a scan).

#include "apps/AppProcessRecord.h"

#include "core/Process.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using Zorvan::Apps::AppProcessOwner;

// Reads a /proc file whole (bounded); what a bare scan needs of it.
std::size_t ReadProcFile(const std::string& file, char* buffer, std::size_t size)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::size_t total = 0;
    ssize_t n;
    while (total < size && (n = ::read(fd, buffer, size - total)) > 0)
        total += static_cast<std::size_t>(n);
    ::close(fd);
    return total;
}

// Every process's stat and environment read once, no pause, no check.
std::size_t BareWalk()
{
    static char buffer[256 * 1024];
    std::size_t bytes = 0;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        const std::string folder = std::string("/proc/") + entry->d_name;
        bytes += ReadProcFile(folder + "/stat", buffer, 4096);
        bytes += ReadProcFile(folder + "/environ", buffer, sizeof buffer);
    }
    ::closedir(proc);
    return bytes;
}

// count programs with an empty environment and count ordinary ones, ended
// when it goes.
class Crowd {
public:
    explicit Crowd(int count)
    {
        for (int i = 0; i < count; ++i) {
            auto empty = std::make_unique<System::Process>();
            empty->Start("env", {"env", "-i", "sleep", "600"}, Options());
            m_Processes.push_back(std::move(empty));
            auto ordinary = std::make_unique<System::Process>();
            ordinary->Start("sleep", {"sleep", "600"}, Options());
            m_Processes.push_back(std::move(ordinary));
        }
        // Until every env has become its sleep.
        for (const auto& process : m_Processes)
            while (!HasExeced(process->Pid()))
                ::usleep(1000);
    }
    ~Crowd()
    {
        for (auto& process : m_Processes)
            process->RequestTerminate();
        for (auto& process : m_Processes)
            process->Terminate();
    }

private:
    static System::ProcessOptions Options()
    {
        System::ProcessOptions options;
        options.pipeStdout = false;
        options.nullStdin = true;
        return options;
    }
    static bool HasExeced(pid_t pid)
    {
        char buffer[64] = {};
        const std::size_t n = ReadProcFile("/proc/" + std::to_string(pid) + "/comm", buffer, sizeof buffer - 1);
        return std::string(buffer, n).starts_with("sleep");
    }
    std::vector<std::unique_ptr<System::Process>> m_Processes;
};

void BM_ProcessScan(benchmark::State& state)
{
    const Crowd crowd(static_cast<int>(state.range(0)));
    AppProcessOwner owner;
    const AppProcessOwner::TokenMatch none = AppProcessOwner::StartingWith(owner.RunToken() + ".");
    double scanTotal = 0, scanWorst = 0, bareTotal = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(owner.AnyCarries(none));
        const auto middle = Clock::now();
        benchmark::DoNotOptimize(BareWalk());
        const auto end = Clock::now();
        const double scan = std::chrono::duration<double, std::milli>(middle - start).count();
        scanTotal += scan;
        scanWorst = std::max(scanWorst, scan);
        bareTotal += std::chrono::duration<double, std::milli>(end - middle).count();
        state.SetIterationTime(scan / 1000.0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["scan_ms"] = scanTotal / n;
    state.counters["scan_worst_ms"] = scanWorst;
    state.counters["bare_ms"] = bareTotal / n;
    state.counters["ratio"] = bareTotal > 0 ? scanTotal / bareTotal : 0;
}
BENCHMARK(BM_ProcessScan)->Arg(0)->Arg(200)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

} // namespace
