// The CANopen cycle while Connect holds the protocol's mutex: SetJoints and
// SendSync find the mutex taken and return at once (ns per tick, slowest
// batch "worst_ns", heap allocations per tick "allocs_per_call", expected
// 0), beside the same tick on a closed interface in the same run. And the
// virtual duration of Connect for six drives and two I/O modules (its
// fixed pauses; no node answers), printed as "connect_ms".

#include "hardware/canopen/HardwareProtocolCANopen.h"

#include "bench/TimeBatches.h"
#include "support/AllocationCounter.h"
#include "support/hardware/TestCanBus.h"

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

using Zorvan::Hardware::AxisModuleCanOpen;
using Zorvan::Hardware::CanId;
using Zorvan::Hardware::HardwareProtocolCANopen;
using ZorvanBench::TimeBatches;

namespace {

std::unique_ptr<HardwareProtocolCANopen> Protocol(const std::shared_ptr<ZorvanTest::TestCanBus>& bus)
{
    auto protocol = std::make_unique<HardwareProtocolCANopen>(bus, AxisModuleCanOpen::CSP);
    for (int node = 5; node <= 7; ++node) {
        Zorvan::Hardware::ExternalAxis axis;
        axis.m_CanId = node;
        axis.m_GearScale = 1000;
        protocol->AddExternalJoint(axis, -1);
    }
    protocol->AddDIOModule(CanId(20u), 8, 8, -1);
    return protocol;
}

void MeasureTicks(benchmark::State& state, HardwareProtocolCANopen& protocol)
{
    const DataTypes::RobotState robot;
    std::size_t allocations = 0;
    std::int64_t calls = 0;
    TimeBatches(state, 1, [&](int) {
        ZorvanTest::AllocationCounter counter;
        protocol.SetJoints(robot);
        protocol.SendSync();
        allocations += counter.Count();
        ++calls;
    });
    state.counters["allocs_per_call"] = calls > 0 ? static_cast<double>(allocations) / static_cast<double>(calls) : 0;
}

// Connect runs on its own thread and stays in its first pause until the
// measurement is over.
void TickDuringConnect(benchmark::State& state)
{
    auto bus = std::make_shared<ZorvanTest::TestCanBus>();
    bus->SetRecordSent(false);
    bus->Connect();
    auto protocol = Protocol(bus);
    std::mutex mutex;
    std::condition_variable changed;
    bool paused = false;
    bool release = false;
    protocol->SetWaitFunction([&](std::chrono::nanoseconds) {
        std::unique_lock lock(mutex);
        paused = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    std::thread connect([&] { protocol->Connect(); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return paused; });
    }
    MeasureTicks(state, *protocol);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    connect.join();
}

void TickDisconnected(benchmark::State& state)
{
    auto bus = std::make_shared<ZorvanTest::TestCanBus>();
    auto protocol = Protocol(bus);
    MeasureTicks(state, *protocol);
}

// Six drives and two I/O modules that never answer: every pause counted,
// none slept.
void ConnectVirtualDuration(benchmark::State& state)
{
    auto bus = std::make_shared<ZorvanTest::TestCanBus>();
    bus->SetRecordSent(false);
    bus->Connect();
    HardwareProtocolCANopen protocol(bus, AxisModuleCanOpen::CSP);
    for (int node = 5; node <= 7; ++node) {
        Zorvan::Hardware::ExternalAxis axis;
        axis.m_CanId = node;
        axis.m_GearScale = 1000;
        protocol.AddExternalJoint(axis, -1);
    }
    std::chrono::nanoseconds total{0};
    protocol.SetWaitFunction([&](std::chrono::nanoseconds pause) { total += pause; });
    tinyxml2::XMLDocument document;
    document.Parse(R"(<Robot><BusConfiguration CycleTimeMS="20" GapMS="0" SyncGapMS="0" UsePDOs="true">
      <Joints NrOfJoints="3"/><Joint0 ID="8" GearScale="1" GearZero="0"/>
      <Joint1 ID="9" GearScale="1" GearZero="0"/><Joint2 ID="10" GearScale="1" GearZero="0"/>
      </BusConfiguration><Referencing Mandatory="true"/></Robot>)");
    protocol.ReadConfig(document);
    protocol.AddDIOModule(CanId(20u), 8, 8, -1);
    protocol.AddDIOModule(CanId(21u), 8, 8, -1);
    for (auto _ : state) {
        total = std::chrono::nanoseconds(0);
        protocol.Connect();
    }
    state.counters["connect_ms"] = std::chrono::duration<double, std::milli>(total).count();
}

} // namespace

BENCHMARK(TickDisconnected)->UseManualTime();
BENCHMARK(TickDuringConnect)->UseManualTime();
BENCHMARK(ConnectVirtualDuration)->Iterations(3);
