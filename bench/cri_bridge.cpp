// The CAN bridge on the bus reader: one received frame through the bus's
// receive path with the bridge off (table, then the protocol's hook) beside
// the same frame with the bridge on, where the server manager offers it to
// five loopback clients in turn and the last one, the active one, queues
// its "CANBridge Msg" line ("ratio"); the allocations per relayed frame
// ("allocs_per_frame": the queued text, plus the send queue's blocks).

#include "config/StateSingleton.h"
#include "cri/CRIServerManager.h"
#include "robot/RobotMaster.h"

#include "bench/ManagerBench.h"
#include "bench/TimeBatches.h"
#include "support/AllocationCounter.h"
#include "support/hardware/TestCanBus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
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
using Zorvan::Hardware::CanId;
using Zorvan::Hardware::CanMessage;

constexpr int Ring = 256;

CRIServerManager& Manager()
{
    static CRIServerManager& manager = ZorvanBench::StartManager(std::make_shared<Zorvan::RobotMaster>(0, true));
    return manager;
}

// The bus with the manager's bridge hook and a protocol hook that takes
// every frame it gets.
ZorvanTest::TestCanBus& Bus()
{
    static const auto bus = [] {
        auto made = std::make_shared<ZorvanTest::TestCanBus>();
        made->Connect();
        // The operation mode as the robot master tells it: the state object's.
        made->SetOperationModeSource([] { return Zorvan::StateSingleton::Instance().m_OperationMode.load(); });
        made->SetBridgeCallback(&CRIServerManager::CANReceiveCallback);
        made->SetReceiveCallback([](const CanMessage&) { return true; });
        return made;
    }();
    return *bus;
}

// Five clients reading everything; the last one to connect is active.
struct Clients : ZorvanBench::ManagerClients {
    Clients() : ManagerClients(Manager(), 5)
    {
        Manager().OnChangeActiveRequest(Manager().GetInstances().back().get(), true);
    }
};

std::array<CanMessage, Ring> Frames()
{
    std::array<CanMessage, Ring> frames;
    for (int i = 0; i < Ring; ++i) {
        const auto b = static_cast<std::uint8_t>(i);
        frames[static_cast<std::size_t>(i)] =
            CanMessage(CanId(static_cast<unsigned>(0x100 + i)), 8, CanMessage::Data{b, 1, 2, 3, 4, 5, 6, 7}, {});
    }
    return frames;
}

void SetBridge(bool on)
{
    Zorvan::StateSingleton::Instance().m_OperationMode.store(on ? Zorvan::operationMode::CANBridge
                                                                : Zorvan::operationMode::Normal);
}

void BM_FrameBridgeOff(benchmark::State& state)
{
    const auto frames = Frames();
    Clients clients;
    SetBridge(false);
    ZorvanBench::TimeBatches(state, Ring, [&](int i) { Bus().Inject(frames[static_cast<std::size_t>(i)]); });
    ZorvanTest::AllocationCounter counter;
    for (const CanMessage& frame : frames)
        Bus().Inject(frame);
    state.counters["allocs_per_frame"] = static_cast<double>(counter.Count()) / Ring;
}
BENCHMARK(BM_FrameBridgeOff)->UseManualTime()->Unit(benchmark::kNanosecond)->Iterations(500);

// The mean per frame of rounds passes over the frames.
double MeanNs(const std::array<CanMessage, Ring>& frames, int rounds)
{
    const auto start = Clock::now();
    for (int round = 0; round < rounds; ++round)
        for (const CanMessage& frame : frames)
            Bus().Inject(frame);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / (rounds * Ring);
}

void BM_FrameBridgeRelayFiveClients(benchmark::State& state)
{
    const auto frames = Frames();
    Clients clients;
    SetBridge(true);
    ZorvanBench::TimeBatches(state, Ring, [&](int i) { Bus().Inject(frames[static_cast<std::size_t>(i)]); });
    std::size_t allocations = 0;
    {
        ZorvanTest::AllocationCounter counter;
        for (const CanMessage& frame : frames)
            Bus().Inject(frame);
        allocations = counter.Count();
    }
    // Both means once more, side by side in this run.
    const double relayNs = MeanNs(frames, 20);
    SetBridge(false);
    const double offNs = MeanNs(frames, 20);
    state.counters["allocs_per_frame"] = static_cast<double>(allocations) / Ring;
    state.counters["relay_ns"] = relayNs;
    state.counters["off_ns"] = offNs;
    state.counters["ratio"] = offNs > 0 ? relayNs / offNs : 0;
}
BENCHMARK(BM_FrameBridgeRelayFiveClients)->UseManualTime()->Unit(benchmark::kNanosecond)->Iterations(500);

} // namespace
