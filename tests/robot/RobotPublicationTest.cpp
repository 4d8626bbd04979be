// The tick publishes the robot state without waiting for its readers: a
// reader held in the middle of its copy does not hold up the cycle.

#include "RobotCycleTestSupport.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ZorvanTest {
namespace {

class RobotPublicationTest : public ArmTest {};

TEST_F(RobotPublicationTest, TheTickPublishesWhileAReaderIsPausedInItsCopy)
{
    Build();
    Enable();
    std::mutex mutex;
    std::condition_variable changed;
    bool paused = false;
    bool release = false;
    std::atomic<bool> armed{true};
    // Only the first copy pauses (on the reader thread below).
    robot->SetPublishedReadHook([&] {
        if (!armed.exchange(false))
            return;
        std::unique_lock lock(mutex);
        paused = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    DataTypes::RobotState seen;
    std::thread reader([&] { robot->UpdateRobotState(seen); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return paused; });
    }

    const std::uint64_t before = robot->GetPublicationCount();
    for (int i = 1; i <= 100; ++i) {
        robot->SetOverride(static_cast<float>(i));
        Tick();
        // Each publication is there at once for the other readers.
        ASSERT_EQ(Published().velocityOverride, static_cast<float>(i));
    }
    EXPECT_EQ(robot->GetPublicationCount() - before, 100u);

    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    reader.join();
    EXPECT_EQ(seen.hardwareStateString, "NoError") << "the paused reader finished a whole copy";
}

TEST_F(RobotPublicationTest, AWaitingReaderWakesOnTheNextPublication)
{
    Build();
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        robot->WaitForNewRobotState();
        woke = true;
    });
    // Ticks until the waiter, which may start late, has seen one.
    while (!woke.load()) {
        Tick();
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_FALSE(robot->WaitForNewRobotState(std::chrono::milliseconds(1))) << "no tick, no publication";
}

} // namespace
} // namespace ZorvanTest
