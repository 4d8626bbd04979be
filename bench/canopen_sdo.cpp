// The SDO paths of the cycle and the bus reader: an upload request, a
// table-form download, and the decoding of one answer (statusword,
// position, supply voltage, I/O inputs), beside the bare WriteMessage of
// the same eight bytes on the same bus in the same run. Each reports the
// mean and the slowest batch per call ("worst_ns") and the heap
// allocations per call ("allocs_per_call", expected 0).

#include "hardware/canopen/HardwareProtocolCANopenSDO.h"

#include "bench/TimeBatches.h"
#include "support/AllocationCounter.h"
#include "support/hardware/TestCanBus.h"

#include <benchmark/benchmark.h>

#include <memory>

using Zorvan::Hardware::AxisModuleCanOpen;
using Zorvan::Hardware::CanId;
using Zorvan::Hardware::CanMessage;
using Zorvan::Hardware::CanOpenModule;
using Zorvan::Hardware::DigitalIOModuleCanOpen;
using Zorvan::Hardware::HardwareProtocolCANopenSDO;
using ZorvanBench::TimeBatches;

namespace {

constexpr int kRing = 16;

struct Setup {
    Setup() : bus(std::make_shared<ZorvanTest::TestCanBus>()), sdo(bus, false)
    {
        bus->SetRecordSent(false);
        bus->Connect();
        drive->m_TargetProfile.store(AxisModuleCanOpen::CSP);
        drive->SetGear(1000, 500);
    }
    std::shared_ptr<ZorvanTest::TestCanBus> bus;
    HardwareProtocolCANopenSDO sdo;
    std::shared_ptr<AxisModuleCanOpen> drive = std::make_shared<AxisModuleCanOpen>(CanId(5u));
    std::shared_ptr<DigitalIOModuleCanOpen> io = std::make_shared<DigitalIOModuleCanOpen>(CanId(9u));
};

template <typename Body>
void Measure(benchmark::State& state, Body body)
{
    std::size_t allocations = 0;
    std::int64_t calls = 0;
    TimeBatches(state, kRing, [&](int i) {
        ZorvanTest::AllocationCounter counter;
        body(i);
        allocations += counter.Count();
        ++calls;
    });
    state.counters["allocs_per_call"] = calls > 0 ? static_cast<double>(allocations) / static_cast<double>(calls) : 0;
}

void BareWriteMessage(benchmark::State& state)
{
    Setup s;
    const std::uint8_t bytes[8] = {0x40, 0x41, 0x60, 0, 0, 0, 0, 0};
    Measure(state, [&](int) { s.bus->WriteMessage(CanId(0x605u), 8, bytes); });
}

void RequestSDO(benchmark::State& state)
{
    Setup s;
    Measure(state, [&](int) { s.sdo.RequestSDO(CanId(5u), 0x6041, 0); });
}

// 0x60FF is near the end of the table's profile objects.
void SendSDOTableForm(benchmark::State& state)
{
    Setup s;
    Measure(state, [&](int i) { s.sdo.SendSDO(CanId(5u), 0x60FF, 0, static_cast<std::uint32_t>(i)); });
}

void ParseAnswer(benchmark::State& state, bool toIo, std::uint8_t command, int index, int sub)
{
    Setup s;
    const std::shared_ptr<CanOpenModule> module =
        toIo ? std::shared_ptr<CanOpenModule>(s.io) : std::shared_ptr<CanOpenModule>(s.drive);
    const unsigned node = toIo ? 9u : 5u;
    CanMessage frames[kRing];
    for (int i = 0; i < kRing; ++i) {
        const std::uint8_t bytes[8] = {command,
                                       static_cast<std::uint8_t>(index),
                                       static_cast<std::uint8_t>(index >> 8),
                                       static_cast<std::uint8_t>(sub),
                                       static_cast<std::uint8_t>(index == 0x6041 ? (i % 2 ? 0x37 : 0x33) : i),
                                       0x02,
                                       0xAA,
                                       0xAA};
        frames[i] = CanMessage(CanId(0x580u + node), 8, bytes, s.bus->Now());
    }
    Measure(state, [&](int i) { s.sdo.ParseSDOAnswer(module, frames[i]); });
}

} // namespace

BENCHMARK(BareWriteMessage)->UseManualTime();
BENCHMARK(RequestSDO)->UseManualTime();
BENCHMARK(SendSDOTableForm)->UseManualTime();
BENCHMARK_CAPTURE(ParseAnswer, Statusword6041, false, 0x4B, 0x6041, 0)->UseManualTime();
BENCHMARK_CAPTURE(ParseAnswer, Position6064, false, 0x43, 0x6064, 0)->UseManualTime();
BENCHMARK_CAPTURE(ParseAnswer, Voltage4014_1, false, 0x43, 0x4014, 1)->UseManualTime();
BENCHMARK_CAPTURE(ParseAnswer, Inputs6000_1, true, 0x4F, 0x6000, 1)->UseManualTime();
