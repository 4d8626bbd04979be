// The CRI server manager with five clients over loopback and the robot
// master in simulation:
//  - PublishData per connection (the main loop's publication pass divided
//    by the connections), with the allocations of STATUS formatting alone
//    beside those of a whole pass (the queued texts);
//  - the cost of relaying one interpreter event on the calling thread (the
//    control cycle) to five connections, beside the same relay with none;
//  - the lateness of a 4 ms timer tick that relays one event per tick (the
//    99th percentile), without clients and with five busy ones (ALIVEJOG
//    every millisecond, reading everything, the main loop publishing), and
//    their ratio;
//  - 1000 log lines relayed to five clients, beside the same batch taken
//    with no client.

#include "core/CriLogWriter.h"
#include "core/Timer.h"
#include "cri/CRIServerManager.h"
#include "robot/RobotMaster.h"

#include "bench/ManagerBench.h"
#include "bench/TimeBatches.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Zorvan::CRIServerManager;

std::shared_ptr<Zorvan::RobotMaster> Robot()
{
    static const auto robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    return robot;
}

// The manager on a free port with the robot master; started once.
CRIServerManager& Manager()
{
    static CRIServerManager& manager = ZorvanBench::StartManager(Robot());
    return manager;
}

// Clients of the manager; busy ones also send ALIVEJOG every millisecond.
struct Clients : ZorvanBench::ManagerClients {
    Clients(int count, bool busy) : ManagerClients(Manager(), count, busy) {}
};

// The main loop's CRI work every 25 ms.
class MainLoop {
public:
    MainLoop()
    {
        m_Thread = std::thread([this] {
            DataTypes::RobotState state;
            while (!m_Stop) {
                Robot()->UpdateRobotState(state);
                Manager().CallSetCurrentPos(state);
                Manager().CallPublishData();
                Manager().CallSendServerMessage();
                Manager().CallPublishLogMessage();
                std::this_thread::sleep_for(25ms);
            }
        });
    }
    ~MainLoop()
    {
        m_Stop = true;
        m_Thread.join();
    }

private:
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

DataTypes::RobotState SampleState()
{
    DataTypes::RobotState state;
    state.targetJointPos = {10, 20, 30, 40, 50, 60, 0, 0, 0};
    state.actualJointPos = state.targetJointPos;
    state.SetABC(30, 20, 10);
    state.hardwareStateString = "MNE";
    return state;
}

void BM_PublishDataPerConnection(benchmark::State& state)
{
    Clients clients(5, false);
    Manager().CallSetCurrentPos(SampleState());
    const auto connections = Manager().GetInstances();
    double seconds = 0;
    long passes = 0;
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        const auto start = Clock::now();
        Manager().CallPublishData();
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        ++passes;
    });
    state.counters["per_connection_ns"] =
        seconds / static_cast<double>(std::max(1L, passes)) / static_cast<double>(connections.size()) * 1e9;

    // Allocations: STATUS formatting alone, and one whole pass of one
    // connection (the queued texts).
    Zorvan::CRIPublishPass pass;
    connections.front()->FormatStatus(pass);
    std::size_t formatting = 0;
    {
        ZorvanTest::AllocationCounter counter;
        connections.front()->FormatStatus(pass);
        formatting = counter.Count();
    }
    std::size_t publishing = 0;
    {
        ZorvanTest::AllocationCounter counter;
        connections.front()->PublishData(pass);
        publishing = counter.Count();
    }
    state.counters["allocs_status_format"] = static_cast<double>(formatting);
    state.counters["allocs_pass"] = static_cast<double>(publishing);
}
BENCHMARK(BM_PublishDataPerConnection)->UseManualTime()->MinTime(1.0);

void BM_RelayEvent(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    std::unique_ptr<Clients> clients;
    if (count > 0)
        clients = std::make_unique<Clients>(count, false);
    const std::string program = "main.xml";
    const std::string empty;
    ZorvanBench::TimeBatches(state, 1000, [&](int index) {
        CRIServerManager::IpoResultsCallback(Zorvan::EXECACK, index, 0, program, empty);
    });
    state.SetLabel(std::to_string(count) + " connections");
}
BENCHMARK(BM_RelayEvent)->Arg(0)->Arg(5)->UseManualTime()->MinTime(0.5);

// Lateness of each tick of a 4 ms timer behind its due time, in
// microseconds, over seconds; the tick relays one event like an
// interpreter on the control cycle.
std::vector<double> TickLateness(std::chrono::seconds duration)
{
    std::mutex mutex;
    std::vector<double> lateness;
    lateness.reserve(4096);
    Clock::time_point previous{};
    int index = 0;
    const std::string program = "main.xml";
    const std::string empty;
    const auto period = 4ms;
    auto timer = Zorvan::Timer::Create([&] {
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard lock(mutex);
            if (previous != Clock::time_point{} && lateness.size() < lateness.capacity())
                lateness.push_back(std::chrono::duration<double, std::micro>(now - (previous + period)).count());
        }
        previous = now;
        CRIServerManager::IpoResultsCallback(Zorvan::EXECACK, index++, 0, program, empty);
    });
    timer->precision.store(Zorvan::Timer::TimerPrecision::Normal);
    timer->SetPeriod(period);
    timer->Start();
    std::this_thread::sleep_for(duration);
    timer->Stop();
    std::lock_guard lock(mutex);
    return lateness;
}

double Percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

void BM_TickLatenessWithBusyClients(benchmark::State& state)
{
    double idle = 0, busy = 0;
    for (auto _ : state) {
        idle = Percentile(TickLateness(2s), 0.99);
        {
            Clients clients(5, true);
            MainLoop loop;
            busy = Percentile(TickLateness(2s), 0.99);
        }
    }
    state.counters["p99_idle_us"] = idle;
    state.counters["p99_busy_us"] = busy;
    state.counters["ratio"] = idle > 0 ? busy / idle : 0;
}
BENCHMARK(BM_TickLatenessWithBusyClients)->Iterations(1)->Unit(benchmark::kMillisecond);

// 1000 lines taken from the logger's CRI writer and relayed: to five
// clients, or (range 0) with none.
void BM_LogLines(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    std::unique_ptr<Clients> clients;
    if (count > 0)
        clients = std::make_unique<Clients>(count, false);
    Zorvan::Logging::CriLogWriter& writer = *Zorvan::Log::instance()->criLogWriter;
    for (auto _ : state) {
        state.PauseTiming();
        Manager().CallPublishLogMessage();
        for (int i = 0; i < 1000; ++i)
            writer.Write("RobotMaster: a line of the log relay number " + std::to_string(i),
                         Zorvan::Logging::LogLevel::INFO);
        state.ResumeTiming();
        Manager().CallPublishLogMessage();
    }
    state.SetLabel(std::to_string(count) + " connections, 1000 lines");
}
BENCHMARK(BM_LogLines)->Arg(0)->Arg(5)->Unit(benchmark::kMicrosecond);

} // namespace
