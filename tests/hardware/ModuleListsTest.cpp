// The module-list snapshot: readers never see a half-made or released
// snapshot while a writer publishes, and a replaced snapshot is released.

#include "hardware/ModuleLists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using Zorvan::Hardware::ModuleSnapshot;

namespace {

// Stands for a protocol's lists: every entry holds the snapshot's number.
struct Numbered {
    // Stays empty in a freshly made snapshot, which the readers below count as number 0.
    std::vector<int> values;
};

} // namespace

TEST(ModuleSnapshot, ReadersSeeWholeSnapshotsInOrderWhileAWriterPublishes)
{
    ModuleSnapshot<Numbered> snapshot;
    std::atomic<bool> done{false};
    std::atomic<long> torn{0};
    // The reader threads do no more than count what they see. The expectations run on the main
    // thread after the joins, when the counters are final.
    std::atomic<long> backwards{0};
    std::atomic<long> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            // Starts below 0, so the first snapshot, which is empty and counts as 0, is not taken
            // for a step backwards.
            int last = -1;
            while (!done) {
                const std::shared_ptr<const Numbered> lists = snapshot.Get();
                const int number = lists->values.empty() ? 0 : lists->values.front();
                for (const int value : lists->values)
                    torn += value != number ? 1 : 0;
                backwards += number < last ? 1 : 0;
                last = number;
                ++reads;
            }
        });
    }
    // Waits for a first read before publishing. Without it all 3000 snapshots could be out before
    // a reader thread had started, and the test would pass without overlap.
    while (reads == 0)
        std::this_thread::yield();
    for (int n = 1; n <= 3000; ++n) {
        std::shared_ptr<Numbered> next = snapshot.Copy();
        // Eight equal values give a torn read something to show: a reader meeting a mix of n and n
        // - 1 would count the odd ones.
        next->values.assign(8, n);
        snapshot.Publish(std::move(next));
    }
    done = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_EQ(snapshot.Get()->values.front(), 3000);
}

TEST(ModuleSnapshot, AReplacedSnapshotIsReleasedUnlessAReaderHoldsIt)
{
    ModuleSnapshot<Numbered> snapshot;
    // A weak pointer watches the snapshot without keeping it alive, so expired() tells whether the
    // last owner has gone. Here held is that owner for first, while second has none after the next
    // Publish.
    std::weak_ptr<const Numbered> first = snapshot.Get();
    const std::shared_ptr<const Numbered> held = snapshot.Get();
    snapshot.Publish(std::make_shared<const Numbered>());
    std::weak_ptr<const Numbered> second = snapshot.Get();
    snapshot.Publish(std::make_shared<const Numbered>());
    EXPECT_FALSE(first.expired()); // its reader keeps it
    EXPECT_TRUE(second.expired());
}
