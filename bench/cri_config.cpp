// CONFIG GetPLCInterface over loopback with the robot master in
// simulation: the time from the client's send to the whole reply at the
// client (mean and worst), beside a bare echo server that sends the same
// request bytes back over the same kind of socket pair (ratio). These rows
// are off the hot paths; the ratio shows what the reader, the row chain
// and the writer add to a round trip.

#include "bench/LoopbackBench.h"
#include "cri/CRIRobotBinding.h"
#include "cri/CRIServer.h"
#include "robot/RobotMaster.h"

#include <benchmark/benchmark.h>

#include <algorithm>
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

using Clock = std::chrono::steady_clock;

// Reads up to and with the next line end.
bool ReadLine(int fd, std::string& line)
{
    line.clear();
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1) {
        line += c;
        if (c == '\n')
            return true;
    }
    return false;
}

const std::string Request = "CRISTART 7 CONFIG GetPLCInterface CRIEND\n";

void BM_ConfigGetPLCInterfaceBesideEcho(benchmark::State& state)
{
    const auto robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    const auto [server, client] = LoopbackPair();
    auto connection =
        std::make_unique<Zorvan::CRIServer>(1, Zorvan::BindCRIRobot(robot), std::weak_ptr<Zorvan::ProjectManager>(),
                                            std::weak_ptr<Zorvan::Cloud::MqttClient>(), server);
    connection->SetIgnoreTimeout(true);
    connection->SkipConfigurationBurst();
    connection->StartServer();

    // The bare peer: one thread that sends every byte back.
    ZorvanBench::LoopbackEcho echo;

    double ours = 0, oursWorst = 0, bare = 0, bareWorst = 0;
    std::string line;
    for (auto _ : state) {
        auto start = Clock::now();
        SendAll(client, Request);
        ReadLine(client, line);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (line.find("CONFIG PLCInterface") == std::string::npos) {
            state.SkipWithError("unexpected reply");
            break;
        }
        state.SetIterationTime(seconds);
        ours += seconds;
        oursWorst = std::max(oursWorst, seconds);

        start = Clock::now();
        echo.RoundTrip(Request);
        const double echoSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        bare += echoSeconds;
        bareWorst = std::max(bareWorst, echoSeconds);
    }
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["config_us"] = ours / n * 1e6;
    state.counters["config_worst_us"] = oursWorst * 1e6;
    state.counters["echo_us"] = bare / n * 1e6;
    state.counters["echo_worst_us"] = bareWorst * 1e6;
    state.counters["ratio"] = bare > 0 ? ours / bare : 0;

    connection->StopServer();
    ::close(client);
}
BENCHMARK(BM_ConfigGetPLCInterfaceBesideEcho)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace
