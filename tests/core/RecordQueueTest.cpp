// The bounded record queue: records of any size come out whole and in
// order across the ring's end, a record that does not fit is refused
// without harm, and a reserve keeps room for what comes behind.

#include "core/RecordQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using Zorvan::RecordQueue;

TEST(RecordQueue, RecordsComeOutWholeAndInOrderAcrossTheRingsEnd)
{
    RecordQueue queue(256);
    EXPECT_EQ(queue.Capacity(), 256u);
    std::uint32_t kind = 0;
    std::string data;
    EXPECT_FALSE(queue.Pop(kind, data));
    // Sizes that do and do not fill their 8-byte steps, round and round.
    for (int round = 0; round < 50; ++round) {
        const std::string a(static_cast<std::size_t>(round % 23), static_cast<char>('a' + round % 26));
        const std::string b = "record " + std::to_string(round);
        ASSERT_TRUE(queue.Push(1, a));
        ASSERT_TRUE(queue.Push(2, b));
        ASSERT_TRUE(queue.Pop(kind, data));
        EXPECT_EQ(kind, 1u);
        EXPECT_EQ(data, a);
        ASSERT_TRUE(queue.Pop(kind, data));
        EXPECT_EQ(kind, 2u);
        EXPECT_EQ(data, b);
    }
    EXPECT_EQ(queue.Pushed(), 100u);
    EXPECT_EQ(queue.Popped(), 100u);
}

TEST(RecordQueue, AFullRingRefusesAndAReserveKeepsRoom)
{
    RecordQueue queue(128); // 16 records of 8 bytes each with their headers
    const std::string eight = "12345678";
    int pushed = 0;
    while (queue.Push(0, eight, 32))
        ++pushed;
    EXPECT_EQ(pushed, 6); // 96 of 128 bytes: 32 kept
    EXPECT_FALSE(queue.Push(0, std::string(200, 'x'))); // larger than the ring
    EXPECT_TRUE(queue.Push(7, eight));
    EXPECT_TRUE(queue.Push(7, eight));
    EXPECT_FALSE(queue.Push(7, ""));
    std::uint32_t kind = 0;
    std::string data;
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(queue.Pop(kind, data));
        EXPECT_EQ(kind, i < 6 ? 0u : 7u);
        EXPECT_EQ(data, eight);
    }
    EXPECT_FALSE(queue.Pop(kind, data));
    EXPECT_TRUE(queue.Push(0, ""));
}

// One producer and one consumer at once (for the ThreadSanitizer build):
// every record arrives once, in order, unchanged.
TEST(RecordQueue, ProducerAndConsumerOnTwoThreads)
{
    RecordQueue queue(1024);
    constexpr int kRecords = 20000;
    std::atomic<bool> mismatch{false};
    std::thread consumer([&] {
        std::uint32_t kind = 0;
        std::string data;
        for (int expected = 0; expected < kRecords;) {
            if (!queue.Pop(kind, data)) {
                std::this_thread::yield();
                continue;
            }
            if (kind != static_cast<std::uint32_t>(expected % 3) || data != std::to_string(expected))
                mismatch = true;
            ++expected;
        }
    });
    for (int i = 0; i < kRecords;) {
        if (queue.Push(static_cast<std::uint32_t>(i % 3), std::to_string(i)))
            ++i;
        else
            std::this_thread::yield();
    }
    consumer.join();
    EXPECT_FALSE(mismatch.load());
}

} // namespace
