// One CRI connection over loopback with the robot master in simulation:
//  - ALIVEJOG frames per second and the reader thread's CPU per frame, beside
//    a bare recv loop over the same bytes (ratio);
//  - one frame of 204,795 bytes from the client's send to its row;
//  - heap allocations per ALIVEJOG frame in the frame reader and dispatcher;
//  - the idle CPU of five connections with silent clients, beside none;
//  - the latency from SendToClient to the frame at the client (mean, worst);
//  - AUDIO ListWaves of 1000 names of 255 bytes on the reader thread (mean,
//    worst, and its CPU "reader_cpu_us"; the client takes each reply whole
//    before it asks again) beside the same work done plainly: a thread
//    joining the same names into one reserved string and handing it to a
//    writer thread that sends it over loopback ("plain_us", "plain_cpu_us",
//    "ratio", "cpu_ratio"), and beside the join alone on the benchmark's
//    thread ("join_us", "join_ratio"); the share of lists during which the
//    reader was preempted ("preempted") or waited ("waited"). The reader
//    wakes the writer once the read's last frame is served, after the end
//    marker: "reader_round_cpu_us" is its CPU from one start marker to the
//    next, the wake, poll and receive included.

#include "cri/CRIFrame.h"
#include "cri/CRIRobotBinding.h"
#include "cri/CRIServer.h"
#include "robot/RobotMaster.h"
#include "sound/SoundSingleton.h"

#include "bench/LoopbackBench.h"
#include "bench/TimeBatches.h"
#include "support/AllocationCounter.h"
#include "support/TempDir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using ZorvanBench::LoopbackPair;
using ZorvanBench::SendAll;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Zorvan::CRIServer;

double CpuSeconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A connected loopback pair: {server side, client side}.
std::shared_ptr<Zorvan::RobotMaster> Robot()
{
    static const auto robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    return robot;
}

// What the marker rows saw on the reader thread.
struct Markers {
    std::mutex mutex;
    std::condition_variable changed;
    int ends = 0;
    double startCpu = 0, endCpu = 0;
    // The reader's context switches between the markers: waits it chose,
    // and preemptions by another thread on its core.
    long startWaits = 0, endWaits = 0, startPreempted = 0, endPreempted = 0;
    Clock::time_point startTime, endTime;

    static std::pair<long, long> Switches()
    {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return {usage.ru_nvcsw, usage.ru_nivcsw};
    }
    // The reader's CPU from one start marker to the next: the whole round,
    // also what it does after the end marker (waking the writer, polling).
    double roundsCpu = 0;
    int cpuRounds = 0;
    void Start()
    {
        std::lock_guard lock(mutex);
        std::tie(startWaits, startPreempted) = Switches();
        const double cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        if (startCpu > 0) {
            roundsCpu += cpu - startCpu;
            ++cpuRounds;
        }
        startCpu = cpu;
        startTime = Clock::now();
    }
    void End()
    {
        std::lock_guard lock(mutex);
        endCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        endTime = Clock::now();
        std::tie(endWaits, endPreempted) = Switches();
        ++ends;
        changed.notify_all();
    }
    void WaitForEnds(int count)
    {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, 30s, [&] { return ends >= count; });
    }
};

// A running connection whose CMD BenchStart and BenchEnd rows mark the
// reader thread's time and CPU.
struct Bench {
    Markers markers;
    std::unique_ptr<CRIServer> connection;
    int client = -1;

    Bench()
    {
        Zorvan::CRIRowTable table = Zorvan::CRIRowTable::Build();
        auto& rows = table.Of(Zorvan::CRIKind::CMD).rows;
        rows.insert(rows.begin(),
                    {Zorvan::CRIRow{"BenchStart", [this](CRIServer&, Zorvan::CRIRequest&) { markers.Start(); },
                                    Zorvan::CRIGuard::Any},
                     Zorvan::CRIRow{"BenchEnd", [this](CRIServer&, Zorvan::CRIRequest&) { markers.End(); },
                                    Zorvan::CRIGuard::Any}});
        const auto [server, clientFd] = LoopbackPair();
        client = clientFd;
        connection =
            std::make_unique<CRIServer>(1, Zorvan::BindCRIRobot(Robot()), std::weak_ptr<Zorvan::ProjectManager>(),
                                        std::weak_ptr<Zorvan::Cloud::MqttClient>(), server);
        connection->SetRowTable(std::make_shared<const Zorvan::CRIRowTable>(std::move(table)));
        connection->SetIgnoreTimeout(true);
        connection->StartServer();
    }
    ~Bench()
    {
        connection->StopServer();
        ::close(client);
    }
};

std::string AliveJogFrames(int count)
{
    std::string bytes;
    for (int i = 0; i < count; ++i)
        bytes += "CRISTART " + std::to_string(i % 1000) + " ALIVEJOG 12.5 -3 0 0 0 0 0 0 " + std::to_string(i % 100) +
            " CRIEND\n";
    return bytes;
}

// The bare baseline: recv in 4096-byte reads on a thread of its own until
// expected bytes came; its thread CPU in seconds.
double BareRecvCpu(int fd, std::size_t expected)
{
    double cpu = 0;
    std::thread reader([&] {
        const double start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        char chunk[4096];
        std::size_t total = 0;
        while (total < expected) {
            pollfd descriptor{fd, POLLIN, 0};
            if (::poll(&descriptor, 1, 1000) != 1)
                break;
            const ssize_t received = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
            if (received <= 0)
                break;
            total += static_cast<std::size_t>(received);
        }
        cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
    });
    reader.join();
    return cpu;
}

void BM_AliveJogFramesOverLoopback(benchmark::State& state)
{
    const int frames = static_cast<int>(state.range(0));
    const std::string stream =
        "CRISTART 1 CMD BenchStart CRIEND\n" + AliveJogFrames(frames) + "CRISTART 2 CMD BenchEnd CRIEND\n";
    Bench bench;
    double readerCpu = 0, wall = 0, bareCpu = 0;
    int rounds = 0;
    for (auto _ : state) {
        std::thread sender([&] { SendAll(bench.client, stream); });
        bench.markers.WaitForEnds(rounds + 1);
        sender.join();
        ++rounds;
        const double seconds = std::chrono::duration<double>(bench.markers.endTime - bench.markers.startTime).count();
        state.SetIterationTime(seconds);
        wall += seconds;
        readerCpu += bench.markers.endCpu - bench.markers.startCpu;

        // The same bytes through a bare recv loop.
        const auto [server, client] = LoopbackPair();
        std::thread bareSender([&, client = client] { SendAll(client, stream); });
        bareCpu += BareRecvCpu(server, stream.size());
        bareSender.join();
        ::close(server);
        ::close(client);
    }
    const double total = static_cast<double>(frames) * rounds;
    state.counters["frames_per_s"] = total / wall;
    state.counters["reader_cpu_ns_per_frame"] = readerCpu / total * 1e9;
    state.counters["bare_recv_cpu_ns_per_frame"] = bareCpu / total * 1e9;
    state.counters["cpu_ratio"] = bareCpu > 0 ? readerCpu / bareCpu : 0;
}
BENCHMARK(BM_AliveJogFramesOverLoopback)->Arg(20000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LargestFrame(benchmark::State& state)
{
    std::string frame = "CRISTART 2 CMD BenchEnd ";
    frame.append(Zorvan::CRIFrameReader::MaxFrameLength - frame.size() - 6, 'x');
    frame += "CRIEND";
    Bench bench;
    double worst = 0;
    int rounds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        SendAll(bench.client, frame);
        bench.markers.WaitForEnds(++rounds);
        const double seconds = std::chrono::duration<double>(bench.markers.endTime - start).count();
        worst = std::max(worst, seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["bytes"] = static_cast<double>(frame.size());
    state.counters["worst_us"] = worst * 1e6;
}
BENCHMARK(BM_LargestFrame)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

// Framing and dispatch of ALIVEJOG on the calling thread, as the reader runs them.
void BM_AliveJogReadAndDispatch(benchmark::State& state)
{
    CRIServer connection(1, Zorvan::BindCRIRobot(Robot()), std::weak_ptr<Zorvan::ProjectManager>(),
                         std::weak_ptr<Zorvan::Cloud::MqttClient>(), -1);
    Zorvan::CRIFrameReader reader;
    const std::string stream = AliveJogFrames(64);
    std::size_t frames = 0, allocations = 0;
    auto onFrame = [&](char* frame, std::size_t length) {
        connection.ParseMessage(frame, static_cast<int>(length));
        ++frames;
    };
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        ZorvanTest::AllocationCounter counter;
        reader.Consume(stream.data(), stream.size(), onFrame, [] {});
        allocations += counter.Count();
    });
    state.counters["frames_per_call"] = 64;
    state.counters["allocations_per_frame"] =
        frames ? static_cast<double>(allocations) / static_cast<double>(frames) : 0;
}
BENCHMARK(BM_AliveJogReadAndDispatch)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Five idle connections beside none (the process's own idle CPU).
void BM_IdleCpuOfConnections(benchmark::State& state)
{
    std::vector<std::unique_ptr<Bench>> benches;
    for (int i = 0; i < state.range(0); ++i)
        benches.push_back(std::make_unique<Bench>());
    std::this_thread::sleep_for(100ms);
    double cpu = 0, wall = 0;
    for (auto _ : state) {
        const double cpuStart = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto start = Clock::now();
        std::this_thread::sleep_for(1s);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        cpu += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
        wall += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["cpu_percent_of_one_core"] = cpu / wall * 100.0;
}
BENCHMARK(BM_IdleCpuOfConnections)->Arg(0)->Arg(5)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_QueueToSocketLatency(benchmark::State& state)
{
    Bench bench;
    const std::string payload = "STATUS " + std::string(200, 's');
    std::string received;
    char chunk[4096];
    ZorvanBench::CallTimer timer;
    for (auto _ : state) {
        timer.Time(state, [&] {
            bench.connection->SendToClient(payload);
            received.clear();
            while (received.find('\n') == std::string::npos) {
                const ssize_t n = ::recv(bench.client, chunk, sizeof chunk, 0);
                if (n <= 0)
                    return;
                received.append(chunk, static_cast<std::size_t>(n));
            }
        });
    }
    timer.Report(state);
}
BENCHMARK(BM_QueueToSocketLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

// The plain form of the same work, for the list benchmark: a thread that,
// asked, joins the names into one reserved string and hands it through a
// mutex-guarded queue to a writer thread, which sends it over loopback to a
// client that takes it whole. JoinAndQueue times the joining thread (wall
// and CPU) from the request to the hand-over, as the markers time ours.
class PlainLister {
public:
    explicit PlainLister(const std::vector<std::string>& names) : m_Names(names)
    {
        const auto [server, client] = LoopbackPair();
        m_Server = server;
        m_Client = client;
        m_Lister = std::thread([this] { ListLoop(); });
        m_Writer = std::thread([this] { WriteLoop(); });
        m_Drain = std::thread([this] { DrainLoop(); });
    }
    ~PlainLister()
    {
        {
            std::lock_guard lock(m_Mutex);
            m_Stop = true;
        }
        m_Changed.notify_all();
        m_Lister.join();
        m_Writer.join();
        ::shutdown(m_Server, SHUT_RDWR);
        m_Drain.join();
        ::close(m_Server);
        ::close(m_Client);
    }
    // One list, sent and taken whole; the joining thread's wall time and
    // CPU in seconds.
    std::pair<double, double> JoinAndQueue()
    {
        std::unique_lock lock(m_Mutex);
        ++m_Requests;
        m_Changed.notify_all();
        const long received = m_Received + static_cast<long>(m_ListBytes);
        m_Changed.wait_for(lock, 30s, [&] { return m_Answered == m_Requests && m_Received >= received; });
        return {m_Wall, m_Cpu};
    }
    std::size_t ListBytes() const { return m_ListBytes; }

private:
    void ListLoop()
    {
        int answered = 0;
        for (;;) {
            {
                std::unique_lock lock(m_Mutex);
                m_Changed.wait(lock, [&] { return m_Stop || m_Requests > answered; });
                if (m_Stop)
                    return;
            }
            const auto start = Clock::now();
            const double startCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
            std::string joined("AUDIO Waves");
            std::size_t length = joined.size();
            for (const std::string& name : m_Names)
                length += 1 + name.size();
            joined.reserve(length);
            for (const std::string& name : m_Names) {
                joined += ' ';
                joined += name;
            }
            {
                std::lock_guard lock(m_QueueMutex);
                m_Queue.push_back(std::move(joined));
            }
            m_QueueChanged.notify_one();
            const double cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - startCpu;
            const double wall = std::chrono::duration<double>(Clock::now() - start).count();
            std::lock_guard lock(m_Mutex);
            m_ListBytes = length;
            m_Wall = wall;
            m_Cpu = cpu;
            m_Answered = ++answered;
            m_Changed.notify_all();
        }
    }
    void WriteLoop()
    {
        for (;;) {
            std::string message;
            {
                std::unique_lock lock(m_QueueMutex);
                m_QueueChanged.wait_for(lock, 50ms, [&] { return !m_Queue.empty(); });
                if (m_Queue.empty()) {
                    std::lock_guard stop(m_Mutex);
                    if (m_Stop)
                        return;
                    continue;
                }
                message = std::move(m_Queue.front());
                m_Queue.pop_front();
            }
            SendAll(m_Server, message);
        }
    }
    void DrainLoop()
    {
        char chunk[65536];
        for (;;) {
            const ssize_t received = ::recv(m_Client, chunk, sizeof chunk, 0);
            if (received <= 0)
                return;
            std::lock_guard lock(m_Mutex);
            m_Received += received;
            m_Changed.notify_all();
        }
    }

    const std::vector<std::string>& m_Names;
    int m_Server = -1, m_Client = -1;
    std::mutex m_Mutex; // the request and answer fields below
    std::condition_variable m_Changed;
    bool m_Stop = false;
    int m_Requests = 0, m_Answered = 0;
    long m_Received = 0;
    std::size_t m_ListBytes = 0;
    double m_Wall = 0, m_Cpu = 0;
    std::mutex m_QueueMutex;
    std::condition_variable m_QueueChanged;
    std::deque<std::string> m_Queue;
    std::thread m_Lister, m_Writer, m_Drain;
};

void BM_ListWavesThousandNames(benchmark::State& state)
{
    ZorvanTest::TempDir data("Data");
    {
        std::ofstream xml(data / "audio.xml");
        xml << "<Audio Mute=\"false\">\n";
        for (int i = 0; i < 1000; ++i) {
            const std::string number = std::to_string(1000 + i);
            const std::string name = std::string(255 - number.size(), 'w') + number;
            xml << "<WaveFile Name=\"" << name << "\" Filename=\"" << name << ".wav\"/>\n";
        }
        xml << "</Audio>\n";
    }
    Zorvan::PkgSound::SoundSettings settings;
    settings.pullOutput = true;
    Zorvan::PkgSound::SoundSingleton::ResetForTests(settings);
    Zorvan::PkgSound::SoundSingleton::SetRootPath(data.Path());
    const std::vector<std::string> names = Zorvan::PkgSound::SoundSingleton::EnumerateWaves();

    // The client takes each reply whole before it asks again, so the
    // writer is not still sending the last list while the next is built.
    Bench bench;
    std::atomic<bool> stop{false};
    std::mutex repliesMutex;
    std::condition_variable repliesChanged;
    int replies = 0;
    std::thread drain([&] {
        // The last name's number and the frame end: once per reply, and
        // quick to find among the names' filler.
        const std::string lastName = names.back().substr(names.back().find_first_not_of('w')) + " CRIEND";
        std::string window;
        char chunk[65536];
        while (!stop) {
            pollfd descriptor{bench.client, POLLIN, 0};
            if (::poll(&descriptor, 1, 50) != 1)
                continue;
            const ssize_t received = ::recv(bench.client, chunk, sizeof chunk, 0);
            if (received <= 0)
                break;
            window.append(chunk, static_cast<std::size_t>(received));
            int ended = 0;
            for (std::size_t at = window.find(lastName); at != std::string::npos; at = window.find(lastName, at + 1))
                ++ended;
            window.erase(0, window.size() - std::min(window.size(), lastName.size() - 1));
            if (ended > 0) {
                std::lock_guard lock(repliesMutex);
                replies += ended;
                repliesChanged.notify_all();
            }
        }
    });
    const std::string request =
        "CRISTART 1 CMD BenchStart CRIEND\nCRISTART 2 AUDIO ListWaves CRIEND\nCRISTART 3 CMD BenchEnd CRIEND\n";
    PlainLister plain(names);
    double listTotal = 0, listWorst = 0, joinTotal = 0, listCpu = 0, plainTotal = 0, plainCpuTotal = 0;
    int rounds = 0, preemptedRounds = 0, waitedRounds = 0;
    std::size_t joinedSize = 0;
    for (auto _ : state) {
        SendAll(bench.client, request);
        bench.markers.WaitForEnds(++rounds);
        {
            std::unique_lock lock(repliesMutex);
            repliesChanged.wait_for(lock, 30s, [&] { return replies >= rounds; });
        }
        const double list = std::chrono::duration<double>(bench.markers.endTime - bench.markers.startTime).count();
        state.SetIterationTime(list);
        listTotal += list;
        listWorst = std::max(listWorst, list);
        listCpu += bench.markers.endCpu - bench.markers.startCpu;
        preemptedRounds += bench.markers.endPreempted > bench.markers.startPreempted;
        waitedRounds += bench.markers.endWaits > bench.markers.startWaits;

        const auto [plainWall, plainCpu] = plain.JoinAndQueue();
        plainTotal += plainWall;
        plainCpuTotal += plainCpu;

        // The join alone, on this thread.
        const auto start = Clock::now();
        std::string joined("AUDIO Waves");
        std::size_t length = joined.size();
        for (const std::string& name : names)
            length += 1 + name.size();
        joined.reserve(length);
        for (const std::string& name : names) {
            joined += ' ';
            joined += name;
        }
        benchmark::DoNotOptimize(joined.data());
        joinTotal += std::chrono::duration<double>(Clock::now() - start).count();
        joinedSize = joined.size();
    }
    stop = true;
    drain.join();
    state.counters["worst_us"] = listWorst * 1e6;
    state.counters["reader_cpu_us"] = listCpu / rounds * 1e6;
    state.counters["plain_us"] = plainTotal / rounds * 1e6;
    state.counters["plain_cpu_us"] = plainCpuTotal / rounds * 1e6;
    state.counters["ratio"] = plainTotal > 0 ? listTotal / plainTotal : 0;
    state.counters["cpu_ratio"] = plainCpuTotal > 0 ? listCpu / plainCpuTotal : 0;
    state.counters["join_us"] = joinTotal / rounds * 1e6;
    state.counters["join_ratio"] = joinTotal > 0 ? listTotal / joinTotal : 0;
    {
        std::lock_guard lock(bench.markers.mutex);
        const double roundCpu = bench.markers.cpuRounds > 0 ? bench.markers.roundsCpu / bench.markers.cpuRounds : 0;
        state.counters["reader_round_cpu_us"] = roundCpu * 1e6;
    }
    state.counters["bytes"] = static_cast<double>(joinedSize);
    state.counters["preempted"] = static_cast<double>(preemptedRounds) / rounds;
    state.counters["waited"] = static_cast<double>(waitedRounds) / rounds;
    Zorvan::PkgSound::SoundSingleton::ResetForTests(settings);
}
BENCHMARK(BM_ListWavesThousandNames)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

} // namespace
