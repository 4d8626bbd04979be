// The platform's wheels are drives like the joints: on the QTX bus (the
// drive rig with the differential drive of Wheels.xml; CANopen drives no
// wheel) a wheel whose drive is off rolls on by itself, and while its
// reports move an enable, a reset and a referencing start are refused with
// "the platform moves" (the arm stands), as they are for a joint that rolls.
// Once the wheel's reports stood still they are carried out.

#include "RobotDriveRig.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

class RobotWheelRestTest : public RobotDriveTest {};

TEST_F(RobotWheelRestTest, AWheelRollingOnByItselfKeepsAnEnableAndAResetWaiting)
{
    ASSERT_NO_FATAL_FAILURE(BuildOn(DriveBus::Qtx));
    ASSERT_NO_FATAL_FAILURE(MountWheels());
    MotorsOff();
    Tick(3);
    // Wheel 0 coasts from 15 degrees a cycle to rest; wheel 1 stands.
    std::vector<std::string> carriedOut;
    const auto expectRefused = [&](const char* what, bool done, const std::string& why, std::int32_t ticks) {
        if (done || why != "the platform moves")
            carriedOut.push_back(std::string(what) + " with the wheel at " + std::to_string(ticks) +
                                 " ticks a cycle: " + (done ? "carried out" : why));
    };
    for (std::int32_t ticks = 300; ticks > 0; ticks -= 20) {
        qtxEmulator->Update(WheelIds[0], [ticks](auto& m) { m.positionTicks += ticks; });
        Tick();
        std::string refusal;
        expectRefused("enable", robot->EnableMotors(true, &refusal), refusal, ticks);
        refusal.clear();
        expectRefused("reset and enable", robot->ResetEnableMotors(&refusal), refusal, ticks);
        refusal.clear();
        expectRefused("reset", robot->Reset(&refusal), refusal, ticks);
        refusal.clear();
        expectRefused("referencing A1", robot->ReferenceJoint(Zorvan::Kinematic::AxisType::Robot, 0, &refusal), refusal,
                      ticks);
    }
    EXPECT_THAT(carriedOut, testing::IsEmpty());

    // Its reports stand: the wheel's targets are taken where it stopped.
    Tick(Zorvan::DriveStandstill::StillCycles + 1);
    std::string refusal;
    EXPECT_TRUE(robot->Reset(&refusal)) << refusal;
    EXPECT_TRUE(robot->EnableMotors(true, &refusal)) << refusal;
    Tick(5);
    ASSERT_TRUE(Ready()) << Published().hardwareStateString;
    EXPECT_NEAR(Published().targetPlatformAxes[0], qtxEmulator->Get(WheelIds[0]).positionTicks / 20.0, 0.1);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

} // namespace
} // namespace ZorvanTest
