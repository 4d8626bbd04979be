// The main loop's live system on a simulated arm: the per-pass state copy
// allocates nothing once the state's texts have their size.

#include "app/ConsoleRobotBinding.h"
#include "app/Display4DS.h"
#include "app/Gamepad.h"
#include "app/MainLoopLive.h"
#include "app/ProcessGlobals.h"
#include "config/StateSingleton.h"
#include "robot/RobotMaster.h"

#include "support/AllocationCounter.h"
#include "support/SeriousFailTest.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ZorvanTest {
namespace {

// Points the process-wide root path at the current folder, which receives a copy of the test data,
// so the robot can be set up there. The test then ticks the robot and copies its state by turns,
// counting allocations around the copies alone.
class LiveLoopTest : public SeriousFailTest {
protected:
    void SetUp() override
    {
        SeriousFailTest::SetUp();
        // Kept before the overwrite, because the singleton outlives this test and TearDown must
        // restore it.
        m_OldRoot = Zorvan::StateSingleton::Instance().m_RootPath;
        Zorvan::StateSingleton::Instance().m_RootPath = std::filesystem::current_path();
        // Without an overwrite option this throws if a file to be copied already exists under
        // Data.
        std::filesystem::copy(TestDataPath("app/Data"), "Data", std::filesystem::copy_options::recursive);
    }
    void TearDown() override
    {
        Zorvan::StateSingleton::Instance().m_RootPath = m_OldRoot;
        SeriousFailTest::TearDown();
    }
    std::filesystem::path m_OldRoot;
};

TEST_F(LiveLoopTest, StateCopyAllocatesNothingInSteadyState)
{
    auto robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    robot->Init("TestRobot", "Arm4ms", "Arm4ms.xml");
    ASSERT_FALSE(SeriousFail()) << Reason();
    robot->FinishInit(false);
    robot->tick();
    Zorvan::LiveMainLoopSystem system(Zorvan::BindConsoleRobot(robot), nullptr, Zorvan::Display(),
                                      Zorvan::PkgJoystick::Joystick::Instance());
    DataTypes::RobotState state;
    // Uncounted warm-up: this copy may allocate while the texts in state grow, and the loop reuses
    // the same object to keep their capacity.
    system.CopyPublishedState(state);
    robot->tick();
    std::size_t allocations = 0;
    for (int i = 0; i < 10; ++i) {
        {
            // Scoped to the copy, so the counter is gone before the next tick, which may allocate.
            AllocationCounter counter;
            system.CopyPublishedState(state);
            allocations += counter.Count();
        }
        robot->tick();
    }
    EXPECT_EQ(allocations, 0u);
}

} // namespace
} // namespace ZorvanTest
