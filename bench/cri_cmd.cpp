// CMD requests of a CRI connection with the robot master in simulation:
//  - "CMD Override" from the client's send to the CMDACK at the client,
//    with an unchanged value (no log line, no save) and with alternating
//    values (log line and save request each time), beside a bare echo of
//    the same bytes over a loopback socket in the same run ("echo_us",
//    "ratio");
//  - the checked scanner reading the Override frame: time and heap
//    allocations per scan (numbers only: none expected).

#include "cri/CRIScan.h"
#include "cri/CRIServer.h"
#include "robot/RobotMaster.h"

#include "bench/CRIBenchConnection.h"
#include "bench/LoopbackBench.h"
#include "bench/TimeBatches.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using ZorvanBench::LoopbackPair;
using ZorvanBench::SendAll;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Zorvan::CRIServer;

std::shared_ptr<Zorvan::RobotMaster> Robot()
{
    static const auto robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    return robot;
}

// The active client's connection, its "CMD Active true" read.
struct Connection : ZorvanBench::CRIBenchConnection {
    Connection() : CRIBenchConnection(Robot())
    {
        server->SkipConfigurationBurst();
        Start();
        server->SetActive(true, true);
        char chunk[256];
        ::recv(client, chunk, sizeof chunk, 0);
    }
};

void OverrideBesideEcho(benchmark::State& state, const std::string& first, const std::string& second)
{
    Robot()->SetOverride(50);
    Connection connection;
    std::this_thread::sleep_for(50ms);
    ZorvanBench::CallTimer timer;
    bool flip = false;
    for (auto _ : state) {
        const std::string& request = flip ? second : first;
        flip = !flip;
        timer.Time(state, [&] { connection.RoundTrip(request); });
    }
    timer.Report(state);

    ZorvanBench::LoopbackEcho echo;
    constexpr int trips = 3000;
    const auto start = Clock::now();
    for (int i = 0; i < trips; ++i)
        echo.RoundTrip(i % 2 ? second : first);
    const double echoUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / trips;
    state.counters["echo_us"] = echoUs;
    const double perSecond = state.counters["solves_per_s"];
    if (perSecond > 0 && echoUs > 0)
        state.counters["ratio"] = 1e6 / perSecond / echoUs;
}

void BM_OverrideUnchanged(benchmark::State& state)
{
    const std::string request = "CRISTART 7 CMD Override 50 CRIEND";
    OverrideBesideEcho(state, request, request);
}
BENCHMARK(BM_OverrideUnchanged)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

void BM_OverrideChanging(benchmark::State& state)
{
    OverrideBesideEcho(state, "CRISTART 7 CMD Override 40 CRIEND", "CRISTART 8 CMD Override 60 CRIEND");
}
BENCHMARK(BM_OverrideChanging)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

void BM_ScanOverrideNumber(benchmark::State& state)
{
    const char* frame = "CRISTART 7 CMD Override 42.5 CRIEND";
    int id = 0;
    float value = 0;
    std::size_t allocations = 0, scans = 0;
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        ZorvanTest::AllocationCounter counter;
        const Zorvan::CRIScanResult read = Zorvan::CRIScan(frame, "CRISTART %d CMD Override %f CRIEND", &id, &value);
        benchmark::DoNotOptimize(read);
        allocations += counter.Count();
        ++scans;
    });
    state.counters["allocations_per_scan"] = scans ? static_cast<double>(allocations) / static_cast<double>(scans) : 0;
}
BENCHMARK(BM_ScanOverrideNumber)->UseManualTime()->Unit(benchmark::kNanosecond);

} // namespace
