// The controller executable as an operator starts it (simulation, the
// bundled demo project copied to a temporary folder):
//  - exec to listening: from posix_spawn until a connect to the CRI port
//    succeeds, rounds alternating with a bare listener process started the
//    same way ("ours_ms", "bare_ms" as medians, "ours_worst_ms",
//    "extra_ms" = ours - bare), and the controller's CPU time and time
//    waiting for a CPU until then ("ours_cpu_ms", "ours_cpu_wait_ms",
//    "ours_without_wait_ms" = ours - its wait, medians);
//  - a CRI command's round trip: "CMD Override" with the project's value
//    (no log line, no save) from the client's send to its own CMDACK,
//    status lines and other frames in between skipped, interleaved call by
//    call with a bare echo thread on loopback (PairedTiming.h: "ours_us",
//    "peer_us", "ratio"), and the process's resident memory at the end
//    ("rss_mb").

#include "bench/LoopbackBench.h"
#include "bench/PairedTiming.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A copy of the bundled Data folder to run the controller in.
class RunFolder {
public:
    RunFolder()
        : m_Root(std::filesystem::temp_directory_path() / ("zorvan-bench-process-" + std::to_string(::getpid())))
    {
        std::filesystem::create_directories(m_Root);
        std::filesystem::copy(ZORVAN_DATA_FOLDER, m_Root / "Data", std::filesystem::copy_options::recursive);
    }
    ~RunFolder()
    {
        std::error_code error;
        std::filesystem::remove_all(m_Root, error);
    }
    const std::filesystem::path& Path() const { return m_Root; }

private:
    std::filesystem::path m_Root;
};

// A connected socket to 127.0.0.1:port, -1 while nobody listens there.
int TryConnect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    ::close(fd);
    return -1;
}

// A child process with its output thrown away; killed and reaped at the end.
class Child {
public:
    Child(const std::vector<std::string>& arguments, const std::filesystem::path& folder)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const int failed = ::posix_spawn(&m_Pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0)
            throw std::runtime_error("cannot start " + arguments[0]);
    }
    ~Child()
    {
        ::kill(m_Pid, SIGKILL);
        int status = 0;
        ::waitpid(m_Pid, &status, 0);
    }
    pid_t Pid() const { return m_Pid; }
    bool Running() const
    {
        int status = 0;
        return ::waitpid(m_Pid, &status, WNOHANG) == 0;
    }

private:
    pid_t m_Pid = -1;
};

// A process's CPU time and its time waiting for a CPU, summed over its
// threads (/proc/<pid>/task/*/schedstat), in milliseconds.
struct SchedulerTimes {
    double cpuMs = 0;
    double waitMs = 0;
};

SchedulerTimes SchedulerTimesOf(pid_t pid)
{
    SchedulerTimes times;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "schedstat");
        double cpuNs = 0, waitNs = 0;
        if (stat >> cpuNs >> waitNs) {
            times.cpuMs += cpuNs * 1e-6;
            times.waitMs += waitNs * 1e-6;
        }
    }
    return times;
}

struct Listening {
    double ms = -1; // negative when the process ended or took 10 s
    SchedulerTimes times; // until then
};

// Milliseconds from the start of the process until its port accepts a
// connection (polled every 100 us), and its scheduler times until then.
Listening TimeToListen(const std::vector<std::string>& arguments, const std::filesystem::path& folder, int port)
{
    const auto start = Clock::now();
    Child child(arguments, folder);
    for (;;) {
        const int fd = TryConnect(port);
        if (fd >= 0) {
            Listening listening;
            listening.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
            listening.times = SchedulerTimesOf(child.Pid());
            ::close(fd);
            return listening;
        }
        if (!child.Running() || Clock::now() - start > 10s)
            return {};
        std::this_thread::sleep_for(100us);
    }
}

std::vector<std::string> Controller(int port, bool ignoreTimeout = false)
{
    std::vector<std::string> arguments{ZORVAN_EXECUTABLE, "--simulate", "--port", std::to_string(port)};
    // The client under measurement sends no ALIVEJOG.
    if (ignoreTimeout)
        arguments.push_back("--ignorecritimeout");
    return arguments;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

void BM_StartUpBesideBareListener(benchmark::State& state)
{
    RunFolder folder;
    std::vector<double> ours, bare, oursCpu, oursWait, oursRunning;
    bool oursFirst = true;
    for (auto _ : state) {
        Listening o, b;
        // Fresh ports each round: the last round's may still be held for a
        // moment.
        const int portA = ZorvanBench::FreeLoopbackPort();
        int portB = ZorvanBench::FreeLoopbackPort();
        if (portB == portA)
            portB = portA + 1;
        if (oursFirst) {
            o = TimeToListen(Controller(portA), folder.Path(), portA);
            b = TimeToListen({BARE_LISTENER, std::to_string(portB)}, folder.Path(), portB);
        } else {
            b = TimeToListen({BARE_LISTENER, std::to_string(portB)}, folder.Path(), portB);
            o = TimeToListen(Controller(portA), folder.Path(), portA);
        }
        oursFirst = !oursFirst;
        if (o.ms < 0 || b.ms < 0) {
            state.SkipWithError("a process did not listen");
            return;
        }
        ours.push_back(o.ms);
        bare.push_back(b.ms);
        oursCpu.push_back(o.times.cpuMs);
        oursWait.push_back(o.times.waitMs);
        oursRunning.push_back(o.ms - o.times.waitMs);
        state.SetIterationTime((o.ms + b.ms) * 1e-3);
    }
    state.counters["ours_ms"] = Median(ours);
    state.counters["bare_ms"] = Median(bare);
    state.counters["ours_worst_ms"] = *std::max_element(ours.begin(), ours.end());
    state.counters["extra_ms"] = Median(ours) - Median(bare);
    // On a busy machine the wall time holds the process's waits for a CPU;
    // the time without them estimates an idle machine's (low where threads
    // waited at once: the waits are summed over the threads).
    state.counters["ours_cpu_ms"] = Median(oursCpu);
    state.counters["ours_cpu_wait_ms"] = Median(oursWait);
    state.counters["ours_without_wait_ms"] = Median(oursRunning);
}
BENCHMARK(BM_StartUpBesideBareListener)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

// Resident memory of a process in megabytes (VmRSS).
double ResidentMegabytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

void BM_CmdRoundTripBesideEcho(benchmark::State& state)
{
    RunFolder folder;
    const int port = ZorvanBench::FreeLoopbackPort();
    Child controller(Controller(port, true), folder.Path());
    int client = -1;
    const auto start = Clock::now();
    while ((client = TryConnect(port)) < 0 && Clock::now() - start < 10s)
        std::this_thread::sleep_for(1ms);
    if (client < 0) {
        state.SkipWithError("the controller does not listen");
        return;
    }
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string received;
    // The first client is the active one; the start-up has finished once
    // the project's programs are loaded, which its role message follows.
    if (!ZorvanBench::ReadUntilReply(client, received, "CMD Active true")) {
        state.SkipWithError("no role message");
        return;
    }
    // The demo project's override: the command changes nothing.
    const std::string request = "CRISTART 7 CMD Override 40 CRIEND";
    ZorvanBench::SendAll(client, request);
    ZorvanBench::ReadUntilReply(client, received, "CMDACK 7");
    std::this_thread::sleep_for(100ms);

    // Each request its own id, so a late reply is never taken for it.
    std::vector<std::pair<std::string, std::string>> requests;
    for (int id = 100; id < 1000; ++id)
        requests.emplace_back("CRISTART " + std::to_string(id) + " CMD Override 40 CRIEND",
                              "CMDACK " + std::to_string(id));
    ZorvanBench::LoopbackEcho echo;
    bool answered = true;
    std::size_t next = 0;
    ZorvanBench::Paired(
        state,
        [&] {
            const auto& [frame, reply] = requests[next++ % requests.size()];
            ZorvanBench::SendAll(client, frame);
            answered = answered && ZorvanBench::ReadUntilReply(client, received, reply);
        },
        [&] { echo.RoundTrip(request); });
    if (!answered)
        state.SkipWithError("the connection ended");
    state.counters["rss_mb"] = ResidentMegabytes(controller.Pid());
    ::close(client);
}
BENCHMARK(BM_CmdRoundTripBesideEcho)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

} // namespace
