// The snapshot publisher's wait for a count: a publication made before the
// wait began ends it at once (none is missed between reading the count and
// waiting), one made during it ends it, a wake ends it without one, and
// otherwise it times out.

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
    const std::uint64_t seen = published.Count();
    // Made between reading the count and waiting: no wait at all.
    published.Publish(1);
    EXPECT_TRUE(published.WaitForCountAfter(seen, 1h));
    EXPECT_FALSE(published.WaitForCountAfter(published.Count(), 10ms));

    // From another thread while waiting: each ends the wait (an hour is
    // never reached). A wake before the wait began is not meant to end it,
    // so wakes repeat until it has ended.
    for (const bool wake : {false, true}) {
        std::atomic<bool> ended{false};
        const std::uint64_t before = published.Count();
        std::thread other([&] {
            if (!wake) {
                published.Publish(2);
                return;
            }
            while (!ended) {
                published.Wake();
                std::this_thread::sleep_for(1ms);
            }
        });
        EXPECT_EQ(published.WaitForCountAfter(before, 1h), !wake);
        ended = true;
        other.join();
    }
    int value = 0;
    published.Read(value);
    EXPECT_EQ(value, 2);
}

} // namespace
