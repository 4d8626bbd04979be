// Outputs, global signals and simulated inputs written from another thread
// while a blocking hardware operation holds the cycle's lock: the writer
// does not wait, the getters see the value at once, and the next cycle puts
// it into the working and the published state.

#include "RobotCycleTestSupport.h"

#include <future>

namespace ZorvanTest {
namespace {

TEST_F(ArmTest, IOWrittenDuringABlockingOperationReachesTheNextCycle)
{
    Build();
    std::future<std::array<bool, 3>> seen;
    onSleep = [&](std::chrono::nanoseconds) {
        if (seen.valid())
            return;
        // Reset holds the cycle's lock while it sleeps.
        seen = std::async(std::launch::async, [&] {
            robot->SetManualDOut(5, true);
            robot->SetGlobalSignal(7, true);
            robot->SetSimulatedDIn(3, true);
            return std::array<bool, 3>{robot->GetDOut(5), robot->GetGlobalSignal(7), robot->GetDOut(6)};
        });
        ASSERT_EQ(seen.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the writer waited";
    };
    robot->Reset();
    ASSERT_TRUE(seen.valid());
    EXPECT_EQ(seen.get(), (std::array<bool, 3>{true, true, false}));

    Tick();
    const DataTypes::RobotState published = Published();
    EXPECT_TRUE(published.dOuts[5]);
    EXPECT_TRUE(published.gSigs[7]);
    EXPECT_FALSE(published.dOuts[6]);
    EXPECT_TRUE(robot->GetWorkingState().dOuts[5]);

    // Without a holder the write goes straight into the working state.
    robot->SetManualDOut(5, false);
    EXPECT_FALSE(robot->GetWorkingState().dOuts[5]);
    EXPECT_FALSE(robot->GetDOut(5));
}

} // namespace
} // namespace ZorvanTest
