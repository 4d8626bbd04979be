// The main loop's save worker: requests that come while a write waits for
// the disk are neither lost nor piled up, and a failing write does not stop
// the others.

#include "app/SaveWorker.h"

#include "support/Gate.h"
#include "support/LogCapture.h"
#include "support/WaitForEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace ZorvanTest {
namespace {

using Zorvan::Logging::LogLevel;

TEST(SaveWorkerTest, RequestsWhileAWriteIsHeldRunItOnceMoreAfterIt)
{
    Gate disk;
    std::atomic<int> writes{0};
    std::atomic<int> others{0};
    Zorvan::SaveWorker worker({[&] {
                                   ++writes;
                                   disk.Enter();
                               },
                               [&] { ++others; }});
    worker.Request(0);
    ASSERT_TRUE(disk.WaitEntered());
    // Asked again three times while the first write waits for the disk,
    // and a slot that has no job.
    for (int i = 0; i < 3; ++i)
        worker.Request(0);
    worker.Request(2);
    EXPECT_FALSE(worker.IsIdle());
    disk.Release();
    ASSERT_TRUE(WaitForEvent([&] { return worker.IsIdle(); }));
    EXPECT_EQ(writes.load(), 2) << "once for the requests made during the first write";
    EXPECT_EQ(others.load(), 0);
}

TEST(SaveWorkerTest, AFailingWriteIsLoggedAndTheNextStillRuns)
{
    DrainRelay();
    std::atomic<int> written{0};
    Zorvan::SaveWorker worker({[] { throw std::runtime_error("No space left on device"); }, [&] { ++written; }});
    worker.Request(0);
    worker.Request(1);
    ASSERT_TRUE(WaitForEvent([&] { return worker.IsIdle(); }));
    EXPECT_EQ(written.load(), 1);
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR),
              std::vector<std::string>{"SaveWorker: write 0 failed: No space left on device"});
}

} // namespace
} // namespace ZorvanTest
