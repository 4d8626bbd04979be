// The snapshot publisher's wait for a count: a publication made before the
// wait began ends it at once (none is missed between reading the count and
// waiting), one made during it ends it, a wake after its condition came
// true ends it without one, and otherwise it times out.

#include "core/SnapshotPublisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Zorvan::SnapshotPublisher;

TEST(SnapshotPublisher, WaitingForACountEndsAtEveryPublicationAndWakeAndOtherwiseTimesOut)
{
    SnapshotPublisher<int> published;
    std::atomic<bool> stop{false};
    const auto stopped = [&] { return stop.load(); };
    const std::uint64_t seen = published.Count();
    // Made between reading the count and waiting: no wait at all.
    published.Publish(1);
    EXPECT_TRUE(published.WaitForCountAfter(seen, 1h, stopped));
    EXPECT_FALSE(published.WaitForCountAfter(published.Count(), 10ms, stopped));

    // From another thread, before or while waiting: each ends the wait (an
    // hour is never reached).
    for (const bool wake : {false, true}) {
        const std::uint64_t before = published.Count();
        std::thread other([&] {
            if (wake) {
                stop = true;
                published.Wake();
            } else {
                published.Publish(2);
            }
        });
        EXPECT_EQ(published.WaitForCountAfter(before, 1h, stopped), !wake);
        other.join();
    }
    int value = 0;
    published.Read(value);
    EXPECT_EQ(value, 2);
}

} // namespace
