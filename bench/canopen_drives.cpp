// The CANopen drive checks the cycle makes every tick, for six robot
// drives and three external axes: IsMotorsEnabled and CheckHomingFinished,
// in ns per call with the slowest batch ("worst_ns") and heap allocations
// per call ("allocs_per_call", expected 0), beside the QTX protocol's
// IsMotorsEnabled for as many axes in the same run.

#include "hardware/canopen/HardwareProtocolCANopen.h"
#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "bench/QtxBenchRobot.h"
#include "bench/TimeBatches.h"
#include "support/AllocationCounter.h"
#include "support/hardware/TestCanBus.h"

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include <memory>

using Zorvan::Hardware::AxisModuleCanOpen;
using Zorvan::Hardware::HardwareProtocolCANopen;
using ZorvanBench::TimeBatches;

namespace {

constexpr const char* CanOpenRobot = R"(<Robot>
  <BusConfiguration CycleTimeMS="20" GapMS="0" SyncGapMS="0" UsePDOs="true">
    <Joints NrOfJoints="6"/>
    <Joint0 ID="5" GearScale="1000" GearZero="0"/><Joint1 ID="6" GearScale="1000" GearZero="0"/>
    <Joint2 ID="7" GearScale="1000" GearZero="0"/><Joint3 ID="8" GearScale="1000" GearZero="0"/>
    <Joint4 ID="9" GearScale="1000" GearZero="0"/><Joint5 ID="10" GearScale="1000" GearZero="0"/>
  </BusConfiguration>
  <Referencing Mandatory="true"/>
</Robot>)";

template <typename Body>
void Measure(benchmark::State& state, Body body)
{
    std::size_t allocations = 0;
    std::int64_t calls = 0;
    TimeBatches(state, 1, [&](int) {
        ZorvanTest::AllocationCounter counter;
        body();
        allocations += counter.Count();
        ++calls;
    });
    state.counters["allocs_per_call"] = calls > 0 ? static_cast<double>(allocations) / static_cast<double>(calls) : 0;
}

// Nine enabled, referenced drives: every check walks all of them.
std::unique_ptr<HardwareProtocolCANopen> CanOpen(const std::shared_ptr<ZorvanTest::TestCanBus>& bus)
{
    auto protocol = std::make_unique<HardwareProtocolCANopen>(bus, AxisModuleCanOpen::CSP);
    tinyxml2::XMLDocument document;
    document.Parse(CanOpenRobot);
    protocol->ReadConfig(document);
    for (int node = 40; node <= 42; ++node) {
        Zorvan::Hardware::ExternalAxis axis;
        axis.m_CanId = node;
        axis.m_GearScale = 100;
        protocol->AddExternalJoint(axis, -1);
    }
    const auto modules = protocol->GetModules();
    modules->ForEachAxis([](AxisModuleCanOpen& axis) {
        axis.m_ErrorCode.store(Zorvan::Hardware::JointErrorCode::NoError);
        axis.StoreStatusWord(0x0237);
        axis.m_Referenced.store(true);
    });
    return protocol;
}

void CanOpenIsMotorsEnabled(benchmark::State& state)
{
    auto bus = std::make_shared<ZorvanTest::TestCanBus>();
    auto protocol = CanOpen(bus);
    bool enabled = false;
    Measure(state, [&] { enabled = protocol->IsMotorsEnabled(); });
    benchmark::DoNotOptimize(enabled);
    if (!enabled)
        state.SkipWithError("drives not enabled");
}

void CanOpenCheckHomingFinished(benchmark::State& state)
{
    auto bus = std::make_shared<ZorvanTest::TestCanBus>();
    auto protocol = CanOpen(bus);
    protocol->CheckHomingFinished(); // the one line when all are referenced
    Measure(state, [&] { protocol->CheckHomingFinished(); });
}

// The QTX protocol's check for as many axes (six robot axes, three external).
void QtxIsMotorsEnabled(benchmark::State& state)
{
    auto bus = std::make_shared<ZorvanTest::TestCanBus>();
    Zorvan::Hardware::HardwareProtocolQTXCANV2 qtx(bus, Zorvan::Hardware::QTXCANVersion::V2);
    tinyxml2::XMLDocument robot;
    robot.Parse(ZorvanBench::QtxRobot);
    qtx.ReadConfig(robot);
    for (int id = 0x100; id <= 0x120; id += 0x10) {
        Zorvan::Hardware::ExternalAxis axis;
        axis.m_CanId = id;
        axis.m_GearScale = 100;
        qtx.AddExternalJoint(axis, -1);
    }
    bool enabled = false;
    Measure(state, [&] { enabled = qtx.IsMotorsEnabled(); });
    benchmark::DoNotOptimize(enabled);
}

} // namespace

BENCHMARK(QtxIsMotorsEnabled)->UseManualTime();
BENCHMARK(CanOpenIsMotorsEnabled)->UseManualTime();
BENCHMARK(CanOpenCheckHomingFinished)->UseManualTime();
