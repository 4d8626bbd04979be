/*
 * Checks a bounded sample store with minimum, maximum and average, first in one thread and then
 * under concurrent use. Samples arrive through push, which drops them once the store is full, and
 * a reader empties the store by swapping in an empty one. Swap exchanges the samples but leaves
 * each object its own capacity, and the threaded tests depend on it being atomic with respect to
 * push and to other swaps.
 */
#include "core/VariableFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

namespace {
// The smallest normalised positive double, expected as the maximum of an empty filter. It lies
// above zero, so it cannot double as the starting value when real samples are negative.
constexpr double kLowestPositive = 2.2250738585072014e-308;
constexpr double kLargest = 1.7976931348623157e308;
} // namespace

TEST(VariableFilter, CapacityAndStatistics)
{
    Utils::VariableFilter filter(2);
    filter.push(1);
    filter.push(2);
    // The store is full at two samples, so 3 is dropped and the oldest sample stays.
    filter.push(3);
    EXPECT_EQ(filter.GetSamples(), (std::vector<double>{1, 2}));
    EXPECT_DOUBLE_EQ(filter.GetAverage(), 1.5);
    EXPECT_EQ(filter.GetMin(), 1);
    EXPECT_EQ(filter.GetMax(), 2);
    filter.clear();
    EXPECT_TRUE(filter.empty());
}

TEST(VariableFilter, EmptyValues)
{
    Utils::VariableFilter filter(10);
    EXPECT_EQ(filter.GetAverage(), 0.0);
    EXPECT_EQ(filter.GetMin(), kLargest);
    EXPECT_EQ(filter.GetMax(), kLowestPositive);
}

TEST(VariableFilter, MaxOfNegativeSamples)
{
    Utils::VariableFilter filter(10);
    filter.push(-5);
    // A maximum search started from kLowestPositive would never take -5, since every negative
    // sample is below it.
    EXPECT_EQ(filter.GetMax(), -5);
    filter.push(-7);
    filter.push(-2.5);
    EXPECT_EQ(filter.GetMax(), -2.5);
    EXPECT_EQ(filter.GetMin(), -7);
}

TEST(VariableFilter, SwapKeepsCapacities)
{
    Utils::VariableFilter a(1);
    Utils::VariableFilter b(3);
    a.push(1);
    b.push(2);
    b.push(3);
    a.swap(b);
    // a now holds two samples with a capacity of 1: swap neither trims the contents nor raises the
    // limit.
    EXPECT_EQ(a.GetSamples(), (std::vector<double>{2, 3}));
    EXPECT_EQ(b.GetSamples(), (std::vector<double>{1}));
    a.push(4); // a keeps capacity 1: dropped
    b.push(5);
    b.push(6); // b keeps capacity 3
    EXPECT_EQ(a.size(), 2u);
    EXPECT_EQ(b.GetSamples(), (std::vector<double>{1, 5, 6}));
    a.swap(a);
    EXPECT_EQ(a.size(), 2u);
}

TEST(VariableFilter, CopyAndMove)
{
    Utils::VariableFilter a(2);
    a.push(1);
    Utils::VariableFilter copy(a);
    copy.push(2);
    // The copy has inherited capacity 2, so after 1 and 2 this push is dropped.
    copy.push(3);
    EXPECT_EQ(copy.GetSamples(), (std::vector<double>{1, 2}));
    EXPECT_EQ(a.GetSamples(), (std::vector<double>{1}));
    Utils::VariableFilter moved(std::move(a));
    EXPECT_EQ(moved.GetSamples(), (std::vector<double>{1}));
    EXPECT_TRUE(a.empty()); // NOLINT(bugprone-use-after-move): documented state
}

// The bus thread pushes while readers drain by swapping an empty filter in:
// every sample must come out exactly once.
TEST(VariableFilter, SwapDrainUnderConcurrentPushes)
{
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 20000;
    // Room for all 80000 samples, so nothing is dropped even if no reader drains before the
    // producers finish.
    Utils::VariableFilter member(kProducers * kPerProducer);
    std::atomic<int> running{kProducers};

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p)
        producers.emplace_back([&member, &running, p] {
            // Producer p writes the range from p * 20000 up to (p + 1) * 20000 - 1, so the four
            // producers together yield each integer from 0 to 79999 once.
            for (int i = 0; i < kPerProducer; ++i)
                member.push(static_cast<double>(p * kPerProducer + i));
            // Counted down after the last push, so a reader that sees 0 knows that no further
            // sample will come.
            running.fetch_sub(1);
        });

    auto drainOnce = [&member](std::vector<double>& into) {
        Utils::VariableFilter temporary(100000);
        temporary.swap(member);
        // temporary belongs to this call alone, so reading it does not hold up the producers.
        const std::vector<double> samples = temporary.GetSamples();
        into.insert(into.end(), samples.begin(), samples.end());
    };
    // Two readers drain at the same time.
    std::vector<double> drained, drainedOther;
    std::thread other([&] {
        while (running.load() > 0)
            drainOnce(drainedOther);
    });
    while (running.load() > 0)
        drainOnce(drained);
    for (std::thread& t : producers)
        t.join();
    other.join();
    // Samples pushed between a reader's last drain and the end of its loop are still in member;
    // this picks them up after all threads have joined.
    drainOnce(drained);
    drained.insert(drained.end(), drainedOther.begin(), drainedOther.end());

    ASSERT_EQ(drained.size(), static_cast<std::size_t>(kProducers * kPerProducer));
    std::sort(drained.begin(), drained.end());
    // After sorting, value i must stand at index i; a lost or doubled sample shifts the rest.
    for (int i = 0; i < kProducers * kPerProducer; ++i)
        ASSERT_EQ(drained[static_cast<std::size_t>(i)], static_cast<double>(i));
}

// Two threads swapping the same pair in opposite order must not deadlock.
TEST(VariableFilter, OppositeSwapsDoNotDeadlock)
{
    Utils::VariableFilter a(10);
    Utils::VariableFilter b(10);
    a.push(1);
    std::thread t1([&] {
        for (int i = 0; i < 20000; ++i)
            a.swap(b);
    });
    std::thread t2([&] {
        for (int i = 0; i < 20000; ++i)
            b.swap(a);
    });
    t1.join();
    t2.join();
    // Whichever filter ends up with the single sample, the sum stays 1. A deadlock would show as a
    // hang in join, not as a failed check.
    EXPECT_EQ(a.size() + b.size(), 1u);
}
