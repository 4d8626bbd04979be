// One CRI connection over loopback with the robot master in simulation:
//  - ALIVEJOG frames per second and the reader thread's CPU per frame, beside
//    a bare recv loop over the same bytes (ratio);
//  - one frame of 204,795 bytes from the client's send to its row;
//  - heap allocations per ALIVEJOG frame in the frame reader and dispatcher;
//  - the idle CPU of five connections with silent clients, beside none;
//  - the latency from SendToClient to the frame at the client (mean, worst);
//  - AUDIO ListWaves of 1000 names of 255 bytes on the reader thread (mean,
//    worst) beside joining the same names into one string ("join_us",
//    "ratio").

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
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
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
    Clock::time_point startTime, endTime;

    void Start()
    {
        std::lock_guard lock(mutex);
        startCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        startTime = Clock::now();
    }
    void End()
    {
        std::lock_guard lock(mutex);
        endCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        endTime = Clock::now();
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

    Bench bench;
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        char chunk[65536];
        while (!stop) {
            pollfd descriptor{bench.client, POLLIN, 0};
            if (::poll(&descriptor, 1, 50) == 1 && ::recv(bench.client, chunk, sizeof chunk, 0) <= 0)
                break;
        }
    });
    const std::string request =
        "CRISTART 1 CMD BenchStart CRIEND\nCRISTART 2 AUDIO ListWaves CRIEND\nCRISTART 3 CMD BenchEnd CRIEND\n";
    double listTotal = 0, listWorst = 0, joinTotal = 0;
    int rounds = 0;
    std::size_t joinedSize = 0;
    for (auto _ : state) {
        SendAll(bench.client, request);
        bench.markers.WaitForEnds(++rounds);
        const double list = std::chrono::duration<double>(bench.markers.endTime - bench.markers.startTime).count();
        state.SetIterationTime(list);
        listTotal += list;
        listWorst = std::max(listWorst, list);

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
    state.counters["join_us"] = joinTotal / rounds * 1e6;
    state.counters["ratio"] = joinTotal > 0 ? listTotal / joinTotal : 0;
    state.counters["bytes"] = static_cast<double>(joinedSize);
    Zorvan::PkgSound::SoundSingleton::ResetForTests(settings);
}
BENCHMARK(BM_ListWavesThousandNames)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

} // namespace
