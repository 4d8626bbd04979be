// The CAN paths of every cycle: the bus reader storing a received frame
// (last-message table, receive hook), the tick copying the newest frame of
// an identifier, with and without a reader overwriting the table at the
// same time, and building a frame. Each benchmark times batches of calls
// and reports, besides the mean, the slowest batch per call ("worst_ns").

#include "hardware/can/CanInterface.h"

#include "bench/TimeBatches.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

using Zorvan::Hardware::CanId;
using Zorvan::Hardware::CANInterface;
using Zorvan::Hardware::CanMessage;
using ZorvanBench::TimeBatches;

namespace {
constexpr int kRing = 64; // identifiers and frame variants cycled through

// A bus that is always connected and drops what is sent.
class NullBus : public CANInterface {
public:
    NullBus() : CANInterface(2048) {}
    using CANInterface::WriteMessage;
    void WriteMessage(CanId, unsigned, const std::uint8_t*) override {}
    void Disconnect() override {}
    bool IsConnected() const override { return true; }

protected:
    bool ConnectInternal() override { return true; }
};

CanMessage Frame(unsigned i)
{
    const std::uint8_t data[8] = {static_cast<std::uint8_t>(i), 1, 2, 3, 4, 5, 6, 7};
    return CanMessage(CanId(static_cast<unsigned>(i)), 8, data, std::chrono::steady_clock::now());
}

void ReceiveFrame(benchmark::State& state)
{
    NullBus bus;
    bus.Connect();
    int hooked = 0;
    bus.SetReceiveCallback([&](const CanMessage&) { return ++hooked > 0; });
    const CanMessage frame = Frame(17);
    TimeBatches(state, kRing, [&](int) { bus.ConsumeReceivedMessage(frame); });
    benchmark::DoNotOptimize(hooked);
}

void GetLastMessage(benchmark::State& state)
{
    NullBus bus;
    bus.Connect();
    for (unsigned id = 0; id < 64; ++id)
        bus.ConsumeReceivedMessage(Frame(id));
    CanMessage out;
    TimeBatches(state, kRing,
                [&](int i) { benchmark::DoNotOptimize(bus.GetLastMessage(CanId(static_cast<unsigned>(i)), out)); });
}

// The tick's read while the bus reader keeps overwriting the same entries.
void GetLastMessageWhileReceiving(benchmark::State& state)
{
    NullBus bus;
    bus.Connect();
    for (unsigned id = 0; id < 64; ++id)
        bus.ConsumeReceivedMessage(Frame(id));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i)
            bus.ConsumeReceivedMessage(Frame(i));
    });
    CanMessage out;
    TimeBatches(state, kRing,
                [&](int i) { benchmark::DoNotOptimize(bus.GetLastMessage(CanId(static_cast<unsigned>(i)), out)); });
    stop = true;
    reader.join();
}

void BuildFrame(benchmark::State& state)
{
    const auto now = std::chrono::steady_clock::now();
    const std::uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    TimeBatches(state, kRing, [&](int i) {
        CanMessage frame(CanId(static_cast<unsigned>(i)), 1 + static_cast<unsigned>(i) % 8, data, now);
        benchmark::DoNotOptimize(frame);
    });
}
} // namespace

BENCHMARK(ReceiveFrame)->UseManualTime();
BENCHMARK(GetLastMessage)->UseManualTime();
BENCHMARK(GetLastMessageWhileReceiving)->UseManualTime();
BENCHMARK(BuildFrame)->UseManualTime();
