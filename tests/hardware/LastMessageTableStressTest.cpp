// One writer (as the bus reader) overwrites table entries while several
// readers (as the tick and front ends) copy them. Every frame written is
// self-consistent, so a reader that ever copies half of one frame and half
// of another sees it. Run it in the ThreadSanitizer build as well.

#include "support/FakeClock.h"
#include "support/hardware/TestCanBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

using Zorvan::Hardware::CanId;
using Zorvan::Hardware::CanMessage;
using ZorvanTest::FakeClock;
using ZorvanTest::TestCanBus;

namespace {

constexpr unsigned Identifiers = 4;

// Frame k: identifier k mod 4, length 1 + k mod 8, its bytes all k mod 256,
// stamped k nanoseconds after base.
CanMessage FrameNumber(std::uint64_t k, std::chrono::steady_clock::time_point base)
{
    CanMessage::Data data{};
    const unsigned length = 1 + static_cast<unsigned>(k % 8);
    for (unsigned j = 0; j < length; ++j)
        data[j] = static_cast<std::uint8_t>(k);
    return CanMessage(CanId(static_cast<unsigned>(k % Identifiers)), length, data, base + std::chrono::nanoseconds(k));
}

// Empty when the copy is one whole frame, else what is wrong with it.
std::string Check(const CanMessage& frame, unsigned id, std::chrono::steady_clock::time_point base)
{
    const auto k = static_cast<std::uint64_t>((frame.m_TimeStamp - base).count());
    if (k % Identifiers != id || frame.GetId() != CanId(id))
        return "identifier and stamp differ: " + frame.ToString();
    const std::uint8_t value = frame[0];
    if (value != static_cast<std::uint8_t>(k))
        return "bytes and stamp differ: " + frame.ToString();
    if (frame.GetLength() != 1 + k % 8)
        return "length and stamp differ: " + frame.ToString();
    for (unsigned j = 0; j < 8; ++j)
        if (frame[j] != (j < frame.GetLength() ? value : 0))
            return "mixed bytes: " + frame.ToString();
    return {};
}

} // namespace

TEST(LastMessageTable, ReadersNeverSeeATornFrame)
{
    FakeClock clock;
    TestCanBus bus;
    bus.SetClock(clock.Function());
    ASSERT_TRUE(bus.Connect());
    const auto base = clock.Now() + std::chrono::seconds(1);
    for (unsigned id = 0; id < Identifiers; ++id)
        bus.Inject(FrameNumber(id, base));

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> copies{0};
    std::atomic<int> failures{0};
    std::string firstFailure;
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            CanMessage frame;
            std::uint64_t local = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const unsigned id = static_cast<unsigned>(local + r) % Identifiers;
                if (!bus.GetLastMessage(CanId(id), frame)) {
                    failures++;
                    continue;
                }
                const std::string problem = Check(frame, id, base);
                if (!problem.empty() && failures++ == 0)
                    firstFailure = problem;
                ++local;
            }
            copies += local;
        });
    }

    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    std::uint64_t k = Identifiers;
    while (std::chrono::steady_clock::now() < end) {
        for (int burst = 0; burst < 1000; ++burst, ++k)
            bus.Inject(FrameNumber(k, base));
    }
    stop = true;
    for (std::thread& reader : readers)
        reader.join();

    EXPECT_EQ(failures.load(), 0) << firstFailure;
    EXPECT_GT(copies.load(), 0u);
    EXPECT_GT(k, 1000u);
}
