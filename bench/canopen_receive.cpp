// The CANopen receive hook per frame (a heartbeat, a position answer)
// through the CAN interface's receive path, beside the same path with an
// empty hook in the same run, while another thread adds and removes an I/O
// module every millisecond. Mean, slowest batch per frame ("worst_ns") and
// heap allocations per frame ("allocs_per_call", expected 0).

#include "hardware/canopen/HardwareProtocolCANopen.h"

#include "bench/TimeBatches.h"
#include "support/AllocationCounter.h"
#include "support/hardware/TestCanBus.h"

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include <atomic>
#include <memory>
#include <thread>

using Zorvan::Hardware::CanId;
using Zorvan::Hardware::CanMessage;
using Zorvan::Hardware::HardwareProtocolCANopen;
using ZorvanBench::TimeBatches;

namespace {

// Joint0 is node 5, the sender of both frame kinds in Hook (0x700 + 5 and 0x580 + 5), so a new ID
// here needs new frame ids there.
constexpr const char* Robot = R"(<Robot>
  <BusConfiguration CycleTimeMS="20" GapMS="0" SyncGapMS="0" UsePDOs="true">
    <Joints NrOfJoints="6"/>
    <Joint0 ID="5" GearScale="1000" GearZero="500"/>
    <Joint1 ID="6" GearScale="1000" GearZero="0"/>
    <Joint2 ID="7" GearScale="1000" GearZero="0"/>
    <Joint3 ID="8" GearScale="1000" GearZero="0"/>
    <Joint4 ID="9" GearScale="1000" GearZero="0"/>
    <Joint5 ID="10" GearScale="1000" GearZero="0"/>
  </BusConfiguration>
  <Referencing Mandatory="true"/>
</Robot>)";

// Adds and removes an I/O module every millisecond while it lives.
class Reconfigurer {
public:
    // The thread starts in the initializer and holds the protocol by reference, so the protocol
    // must outlive this object.
    explicit Reconfigurer(HardwareProtocolCANopen& protocol)
        : m_Thread([this, &protocol] {
              // The flag is read once per round, so a round that has begun still runs its remove
              // before the thread ends.
              while (!m_Stop.load()) {
                  protocol.AddDIOModule(CanId(20u), 8, 8, -1);
                  std::this_thread::sleep_for(std::chrono::microseconds(500));
                  protocol.RemoveDIOModule(-1);
                  std::this_thread::sleep_for(std::chrono::microseconds(500));
              }
          })
    {
    }
    // Waits for the current round, about a millisecond at most plus the two calls; destroying the
    // thread without the join would terminate the program.
    ~Reconfigurer()
    {
        m_Stop = true;
        m_Thread.join();
    }

private:
    // Must stay declared before m_Thread: members are initialized in this order, and the thread
    // reads the flag as soon as it runs.
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

// The array length of two matches the ring size passed to TimeBatches, whose index picks the
// frame.
void Measure(benchmark::State& state, ZorvanTest::TestCanBus& bus, const CanMessage (&frames)[2])
{
    std::size_t allocations = 0;
    std::int64_t calls = 0;
    TimeBatches(state, 2, [&](int i) {
        ZorvanTest::AllocationCounter counter;
        bus.ConsumeReceivedMessage(frames[i]);
        allocations += counter.Count();
        ++calls;
    });
    state.counters["allocs_per_call"] = calls > 0 ? static_cast<double>(allocations) / static_cast<double>(calls) : 0;
}

// Both frames get their timestamp here, once, and are then fed in again and again unchanged.
void Frames(ZorvanTest::TestCanBus& bus, unsigned id, const std::uint8_t* a, const std::uint8_t* b, unsigned length,
            CanMessage (&frames)[2])
{
    frames[0] = CanMessage(CanId(id), length, a, bus.Now());
    frames[1] = CanMessage(CanId(id), length, b, bus.Now());
}

// The protocol is configured but not connected; frames enter through the bus on the measuring
// thread while the second thread changes the modules.
void Hook(benchmark::State& state, bool heartbeat)
{
    auto bus = std::make_shared<ZorvanTest::TestCanBus>();
    bus->SetRecordSent(false);
    bus->Connect();
    HardwareProtocolCANopen protocol(bus, Zorvan::Hardware::AxisModuleCanOpen::CSP);
    tinyxml2::XMLDocument document;
    document.Parse(Robot);
    protocol.ReadConfig(document);
    CanMessage frames[2];
    const std::uint8_t beat[1] = {0x05};
    // An SDO upload answer for object 0x6064, low byte first: D0 07 is 2000 and D1 07 below is
    // 2001, so the position changes from frame to frame.
    const std::uint8_t a[8] = {0x43, 0x64, 0x60, 0x00, 0xD0, 0x07, 0x00, 0x00};
    const std::uint8_t b[8] = {0x43, 0x64, 0x60, 0x00, 0xD1, 0x07, 0x00, 0x00};
    if (heartbeat)
        Frames(*bus, 0x705, beat, beat, 1, frames);
    else
        Frames(*bus, 0x585, a, b, 8, frames);
    bus->ConsumeReceivedMessage(frames[0]); // the first heartbeat logs its state
    // Declared after the protocol, so it is destroyed first and its thread is joined while the
    // protocol still exists.
    Reconfigurer reconfigurer(protocol);
    Measure(state, *bus, frames);
}

void EmptyHook(benchmark::State& state)
{
    auto bus = std::make_shared<ZorvanTest::TestCanBus>();
    bus->SetRecordSent(false);
    bus->Connect();
    int handled = 0;
    // The count is at least 1 after the increment, so the hook reports each frame as handled.
    bus->SetReceiveCallback([&](const CanMessage&) { return ++handled > 0; });
    CanMessage frames[2];
    const std::uint8_t a[8] = {0x43, 0x64, 0x60, 0x00, 0xD0, 0x07, 0x00, 0x00};
    Frames(*bus, 0x585, a, a, 8, frames);
    Measure(state, *bus, frames);
    benchmark::DoNotOptimize(handled);
}

} // namespace

BENCHMARK(EmptyHook)->UseManualTime();
BENCHMARK_CAPTURE(Hook, Heartbeat, true)->UseManualTime();
BENCHMARK_CAPTURE(Hook, PositionAnswer, false)->UseManualTime();
