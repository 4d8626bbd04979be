// The position interface steering the simulated arm through the robot
// master's own control cycle against a python3 client on loopback: a
// streamed joint sine is played about 20 ms late, a jump is refused with
// kinematic state 51 while the arm stays, and a client that leaves hands
// the motion back. The cycle, the interface's arrival stamps and its
// playback run on the test's clock, 4 ms per cycle, and each frame leaves
// when that clock says it is due (support/SteppedSineStream.h).

#include "RobotProgramTestSupport.h"

#include "support/SteppedSineStream.h"

#include <cmath>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;

class RobotPositionStream : public RobotProgramTest {
protected:
    void TearDown() override
    {
        if (robot)
            robot->StopPositionInterface();
        RobotProgramTest::TearDown();
    }
};

TEST_F(RobotPositionStream, TheArmsCycleFollowsAStreamedSineRefusesAJumpAndHandsBackWhenTheClientLeaves)
{
    // A1 (2 degrees at 0.5 Hz around the home pose) at its 45 degrees per
    // second: the sine needs 6.3; the jump of 88 degrees right after the
    // stream would need about 2 s.
    BuildArm();
    const unsigned port = FreeLoopbackPort();
    robot->GetPositionInterface().SetClock(clock.Function());
    robot->SetPositionInterfacePort(port);
    robot->StartPositionInterface();
    ASSERT_TRUE(WaitUntil([&] { return robot->IsPositionInterfaceStarted(); }));

    SteppedSineClient client(port, 2.0, " -20 30 0 45 0");
    ASSERT_TRUE(WaitUntil([&] { return robot->GetPositionInterface().IsAvailable(); }, 10s)) << client.Errors();
    // A CRI client or an app switches position-interface control on; one
    // cycle publishes the pose the stream starts from.
    robot->UsePositionInterface(true);
    Tick();

    const SteppedSineRun run = RunSteppedSineThenJump(
        client, clock, [&] { Tick(); },
        [&] {
            const DataTypes::RobotState state = Published();
            return std::pair{state.targetJointPos[0], state.kinematicState};
        });
    ExpectSineFollowedAndJumpRefused(run, 0.005);

    // The client has closed: the cycle hands the motion back to jogging.
    EXPECT_TRUE(WaitUntil(
        [&] {
            Tick();
            return !robot->IsPositionInterfaceInUse();
        },
        10s));
    EXPECT_LT(std::fabs(Published().targetJointPos[0]), 2.5f);
    EXPECT_NEAR(Published().targetJointPos[1], -20.0f, 1e-3f);
}

} // namespace
} // namespace ZorvanTest
