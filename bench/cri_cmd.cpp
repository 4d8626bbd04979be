// CMD requests of a CRI connection with the robot master in simulation:
//  - "CMD Override" from the client's send to its own CMDACK at the client,
//    with an unchanged value (no log line, no save) and with alternating
//    values (log line and save request each time), interleaved call by call
//    with a bare echo of the same bytes over a loopback socket
//    ("ours_us", "peer_us", "ratio", PairedTiming.h);
//  - the checked scanner reading the Override frame: time and heap
//    allocations per scan (numbers only: none expected).

#include "cri/CRIScan.h"
#include "cri/CRIServer.h"
#include "robot/RobotMaster.h"

#include "bench/CRIBenchConnection.h"
#include "bench/LoopbackBench.h"
#include "bench/PairedTiming.h"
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

// The client's id of a request "CRISTART <id> ...".
std::string RequestId(const std::string& request) { return request.substr(9, request.find(' ', 9) - 9); }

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
    ZorvanBench::LoopbackEcho echo;
    std::this_thread::sleep_for(50ms);
    const std::string firstReply = "CMDACK " + RequestId(first), secondReply = "CMDACK " + RequestId(second);
    bool oursFlip = false, echoFlip = false;
    bool answered = true;
    ZorvanBench::Paired(
        state,
        [&] {
            const bool useSecond = oursFlip;
            oursFlip = !oursFlip;
            answered =
                answered && connection.RoundTrip(useSecond ? second : first, useSecond ? secondReply : firstReply);
        },
        [&] {
            echo.RoundTrip(echoFlip ? second : first);
            echoFlip = !echoFlip;
        });
    if (!answered)
        state.SkipWithError("the connection ended");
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
