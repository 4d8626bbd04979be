// VAR and KINEMATIC messages of a CRI connection with the robot master in
// simulation:
//  - a TranslateToCart / TranslateToJoint request from the client's send to
//    its reply at the client, beside the same forward / inverse call on a
//    clone of the kinematic in the same run ("clone_ns", "ratio");
//  - one changed variable pushed to five connections (what the manager's
//    relay does per change), clients draining their sockets;
//  - the checked scanner reading a TranslateToCart frame: time and heap
//    allocations per scan (numbers only: none expected).

#include "cri/CRIScan.h"
#include "cri/CRIServer.h"
#include "kinematics/RobotKinematic.h"
#include "programs/MemoryPosition.h"
#include "robot/RobotMaster.h"

#include "bench/CRIBenchConnection.h"
#include "bench/LoopbackBench.h"
#include "bench/TimeBatches.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
    // The function-local static builds the robot on the first call only, so all benchmarks,
    // connections and kinematic clones here share one instance and its state.
    static const auto robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    return robot;
}

// The number tells the connections of one run apart; the push benchmark opens numbers 1 to 5.
// Unlike a client that sends CMD requests, this one is not made active.
struct Connection : ZorvanBench::CRIBenchConnection {
    explicit Connection(unsigned number) : CRIBenchConnection(Robot(), number)
    {
        // Must come before Start(), otherwise the configuration messages could reach the client
        // ahead of the replies being timed.
        server->SkipConfigurationBurst();
        Start();
    }
};

// Times the request over the socket first, then runs `direct` on a private clone in a plain loop.
// The two parts run one after the other, not interleaved, so a change in machine load between them
// shows up in the ratio.
template <typename Direct>
void RequestBesideClone(benchmark::State& state, const std::string& request, Direct direct)
{
    Connection connection(1);
    std::this_thread::sleep_for(50ms);
    ZorvanBench::CallTimer timer;
    // The expected text is the beginning shared by both Translate replies, so one helper serves
    // both directions.
    for (auto _ : state)
        timer.Time(state, [&] { connection.RoundTrip(request, "KINEMATIC Translate"); });
    // Report has to run before solves_per_s is read below: indexing a missing counter creates it
    // as 0, and the ratio would then be left out.
    timer.Report(state);
    const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> clone = Robot()->CloneKinematic();
    // Averaging over many calls keeps the two clock reads from weighing on a short solve.
    constexpr int calls = 2000;
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
        direct(*clone);
    const double cloneNs = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / calls;
    state.counters["clone_ns"] = cloneNs;
    const double perSecond = state.counters["solves_per_s"];
    // 1e9 / perSecond is nanoseconds per request. For example, 20000 solves per second are 50000
    // ns; beside a clone time of 500 ns the ratio is 100.
    if (perSecond > 0 && cloneNs > 0)
        state.counters["ratio"] = 1e9 / perSecond / cloneNs;
}

void BM_TranslateToCartRequest(benchmark::State& state)
{
    // The same joints as in the request text, with the axes it leaves out at zero, so both sides
    // solve the same pose.
    const Zorvan::Kinematic::JointArray joints{10, 20, 30, 0, 0, 0, 0, 0, 0};
    RequestBesideClone(state, "CRISTART 7 KINEMATIC TranslateToCart 10 20 30 CRIEND",
                       [&](Zorvan::Kinematic::RobotKinematic& kinematic) {
                           kinematic.SetJoints(joints, false);
                           DataTypes::RobotState out;
                           kinematic.GetPosition(out);
                           out.UpdateABC();
                           benchmark::DoNotOptimize(out);
                       });
}
BENCHMARK(BM_TranslateToCartRequest)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

void BM_TranslateToJointRequest(benchmark::State& state)
{
    // The target comes from a forward solve of known joints, so it is a pose the arm can reach.
    // UpdateABC must run before a, b and c are read for the request.
    DataTypes::RobotState pose;
    {
        const auto clone = Robot()->CloneKinematic();
        clone->SetJoints({10, 20, 30, 0, 0, 0, 0, 0, 0}, false);
        clone->GetPosition(pose);
        pose.UpdateABC();
    }
    // The fourth column of the tcp matrix holds the position.
    const float x = pose.tcp(0, 3), y = pose.tcp(1, 3), z = pose.tcp(2, 3);
    // std::to_string writes six decimals, so the request carries rounded values while the direct
    // call gets the full floats.
    const std::string request = "CRISTART 8 KINEMATIC TranslateToJoint " + std::to_string(x) + " " + std::to_string(y) +
        " " + std::to_string(z) + " " + std::to_string(pose.a) + " " + std::to_string(pose.b) + " " +
        std::to_string(pose.c) + " CRIEND";
    RequestBesideClone(state, request, [&](Zorvan::Kinematic::RobotKinematic& kinematic) {
        // Zeroed for each call, so no result is handed on to the next solve.
        Zorvan::Kinematic::JointArray joints{};
        kinematic.TranslateCartBaseToJoints({x, y, z}, {pose.a, pose.b, pose.c}, joints);
        benchmark::DoNotOptimize(joints);
    });
}
BENCHMARK(BM_TranslateToJointRequest)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

void BM_VariablePushToFiveClients(benchmark::State& state)
{
    std::vector<std::unique_ptr<Connection>> connections;
    for (unsigned i = 1; i <= 5; ++i)
        connections.push_back(std::make_unique<Connection>(i));
    std::atomic<bool> stop{false};
    std::vector<std::thread> drains;
    // Each thread copies the descriptor but refers to `stop`, so the threads must be joined while
    // both `stop` and the connections still exist.
    for (const auto& connection : connections)
        drains.emplace_back([&stop, fd = connection->client] {
            char chunk[65536];
            // MSG_DONTWAIT lets the loop return to the stop check when nothing has arrived; a
            // blocking recv on a quiet socket could hold up the join.
            while (!stop.load())
                if (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) <= 0)
                    std::this_thread::sleep_for(100us);
        });
    std::this_thread::sleep_for(50ms);
    const auto variable = std::make_shared<const Zorvan::Programs::MemoryPosition>("speed", 12.5, false);
    // One call sends to all five connections, so the time is per changed variable, not per
    // connection.
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        for (const auto& connection : connections)
            connection->server->SendVariable(variable);
    });
    stop.store(true);
    for (std::thread& drain : drains)
        drain.join();
}
BENCHMARK(BM_VariablePushToFiveClients)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_ScanTranslateToCartNumbers(benchmark::State& state)
{
    // Mixes a fraction, a negative number and plain integers, and fills all nine joint fields of
    // the format.
    const char* frame = "CRISTART 7 KINEMATIC TranslateToCart 10.5 -20.25 30 1 2 3 4 5 6 CRIEND";
    int id = 0;
    std::array<float, 9> joints{};
    std::size_t allocations = 0, scans = 0;
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        // A new counter for each scan, read right after it, keeps allocations made by the
        // benchmark loop out of the sum.
        ZorvanTest::AllocationCounter counter;
        const Zorvan::CRIScanResult read =
            Zorvan::CRIScan(frame, "CRISTART %d KINEMATIC TranslateToCart %f %f %f %f %f %f %f %f %f CRIEND", &id,
                            &joints[0], &joints[1], &joints[2], &joints[3], &joints[4], &joints[5], &joints[6],
                            &joints[7], &joints[8]);
        benchmark::DoNotOptimize(read);
        allocations += counter.Count();
        ++scans;
    });
    state.counters["allocations_per_scan"] = scans ? static_cast<double>(allocations) / static_cast<double>(scans) : 0;
}
BENCHMARK(BM_ScanTranslateToCartNumbers)->UseManualTime()->Unit(benchmark::kNanosecond);

} // namespace
