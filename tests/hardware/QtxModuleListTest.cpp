// The QTX protocol's module lists: look-ups, adding, replacing, updating and
// removing modules, the I/O numbering and the wheels' zero position.

#include "QtxTestRig.h"

#include "config/StateSingleton.h"

#include "support/ExpectThrowText.h"

using ZorvanTest::ExpectThrowText;

namespace {

// Frames of one command (0x01 <command>), by target identifier.
std::vector<int> CommandTargets(const std::vector<CanMessage>& sent, std::uint8_t command)
{
    // Targets are kept in sending order and with duplicates, so a test can check the order of the
    // commands too. The length is tested first because shorter frames have no command byte to
    // read.
    std::vector<int> ids;
    for (const CanMessage& frame : sent)
        if (frame.GetLength() >= 2 && frame[0] == 0x01 && frame[1] == command)
            ids.push_back(frame.GetId().GetValue());
    return ids;
}

// Fixture with the six axes of Robot6.xml loaded but not connected; tests that need enabled motors
// call EnableEverything. The set-up drains the relay so that the lines from loading do not mix
// with those a test expects.
class QtxModuleListTest : public QtxTest {
protected:
    void SetUp() override
    {
        QtxTest::SetUp();
        rig.InitFixture("Robot6.xml");
        DrainRelay();
    }

    // Every module answering without error: the motors count as enabled.
    void EnableEverything()
    {
        // The modules must be emulated before connecting, or nothing would answer. Only modules
        // configured by now are included, so axes a test needs enabled have to be added before
        // this helper runs.
        rig.EmulateConfiguredModules();
        rig.Connect();
        rig.EnableWhereTheyStand();
        // A failing ASSERT leaves only this helper, not the calling test, which would go on with
        // motors that are not enabled.
        ASSERT_TRUE(rig.qtx->IsMotorsEnabled());
        // Dropping the frames and lines of the start-up lets a test check that a later call sends
        // or logs nothing.
        rig.TakeSent();
        DrainRelay();
    }
};

} // namespace

// The second half of each text is the message of libstdc++'s vector::at, so these expectations
// hold for that library only. For tool and platform axes just the exception type is checked.
TEST_F(QtxModuleListTest, LookUpsBeyondAListNameItAndTheRange)
{
    ZorvanTest::TestQtx& qtx = *rig.qtx;
    ExpectThrowText<std::out_of_range>([&] { qtx.GetRobotAxis(6); },
                                       "tried to access invalid robot axis number: vector::_M_range_check: __n (which "
                                       "is 6) >= this->size() (which is 6)");
    ExpectThrowText<std::out_of_range>([&] { qtx.GetExternalAxis(0); },
                                       "tried to access invalid external axis number: vector::_M_range_check: __n "
                                       "(which is 0) >= this->size() (which is 0)");
    EXPECT_THROW(qtx.GetToolAxis(0), std::out_of_range);
    EXPECT_THROW(qtx.GetPlatformAxis(0), std::out_of_range);
    ExpectThrowText<std::out_of_range>([&] { qtx.GetDigitalIOModule(2); },
                                       "tried to access invalid digital IO module number: vector::_M_range_check: __n "
                                       "(which is 2) >= this->size() (which is 0)");
    // Number 5 is the last valid one with six axes, the counterpart to the refused 6.
    EXPECT_EQ(qtx.GetRobotAxis(5)->m_GearScale, 100);
}

// Takes one slot through its three cases: appending a new module, updating it under the same
// identifier, and replacing it when the identifier differs.
TEST_F(QtxModuleListTest, ExternalAxisAppendUpdateReplace)
{
    ZorvanTest::TestQtx& qtx = *rig.qtx;
    ExternalAxis first = External(0x70);
    first.m_VelMax = 30;
    first.m_CurrentScale = 2;
    first.m_TempScale = 0.01f;
    first.m_TempZero = 1;
    qtx.AddExternalJoint(first, 5); // beyond the end: appended as number 0
    ASSERT_EQ(qtx.GetExternalAxisCount(), 1u);
    auto axis = std::dynamic_pointer_cast<AxisModuleCanV2>(qtx.GetExternalAxis(0));
    EXPECT_EQ(axis->m_CanId, CanId(0x70u));
    EXPECT_EQ(axis->m_ErrorCode.load(), JointErrorCode::BusDead);
    EXPECT_TRUE(axis->m_ErrorText == "na");
    EXPECT_EQ(axis->m_ProtocolVersion, QTXCANVersion::V2); // Stepper
    EXPECT_EQ(axis->m_MaxVelocity, 30);
    EXPECT_EQ(axis->m_GearZero, 0);
    EXPECT_EQ(axis->m_CurrentScale, 2);
    // The f suffix matters: the stored float 0.01f is not equal to the double 0.01.
    EXPECT_EQ(axis->m_TempScale, 0.01f);

    // Same identifier: the settings change, the module's state stays.
    axis->m_ErrorCode = JointErrorCode::MotorNotEnabled;
    // These two values stand for the module's live state. A freshly built module would not have
    // them, so finding them after the update proves the record was kept.
    axis->m_ActualPosition = 12.5;
    ExternalAxis update = External(0x70, ExternalAxis::Velocity, 0, 50);
    update.m_ControllerType = ExternalAxis::BLDC;
    update.m_VelMax = 90;
    update.m_TempZero = -3;
    qtx.AddExternalJoint(update, 0);
    ASSERT_EQ(qtx.GetExternalAxisCount(), 1u);
    // Compares pointers: the update works on the same object, so anyone holding it sees the new
    // settings.
    EXPECT_EQ(qtx.GetExternalAxis(0), axis);
    // The controller type is now BLDC, but an update leaves the protocol version chosen when the
    // module was created.
    EXPECT_EQ(axis->m_ProtocolVersion, QTXCANVersion::V2);
    EXPECT_EQ(axis->m_ErrorCode.load(), JointErrorCode::MotorNotEnabled);
    EXPECT_EQ(axis->m_ActualPosition, 12.5);
    EXPECT_EQ(axis->m_ControlMode.load(), AxisModule::Velocity);
    EXPECT_EQ(axis->m_GearScale, 50);
    EXPECT_EQ(axis->m_MaxVelocity, 90);
    EXPECT_EQ(axis->m_TempZero, -3.0f);

    // Another identifier: a new module in the slot.
    ExternalAxis other = External(0x80, ExternalAxis::Torque);
    other.m_ControllerType = ExternalAxis::Other;
    qtx.AddExternalJoint(other, 0);
    // Controller type Other gives a new module version 3, where Stepper gave version 2 above.
    const auto replaced = std::dynamic_pointer_cast<AxisModuleCanV2>(qtx.GetExternalAxis(0));
    EXPECT_NE(replaced, axis);
    EXPECT_EQ(replaced->m_ProtocolVersion, QTXCANVersion::V3);
    EXPECT_EQ(replaced->m_ControlMode.load(), AxisModule::Torque);

    EXPECT_THAT(
        TextsOf(DrainRelay(), LogLevel::INFO),
        ElementsAre("   External Joint 0: CAN ID 0x70 - GearScale 100.000 - Type position - Ctrl Stepper",
                    "   Updating External Joint 0: CAN ID 0x70 - GearScale 50.000 - Type velocity - Ctrl BLDC",
                    "   Replacing External Joint 0: CAN ID 0x80 - GearScale 100.000 - Type torque - Ctrl Other"));
}

// Refused axes take no slot: after the first two refusals the loop still gets 0x70, 0x80 and 0x90
// in, and only the fourth, 0xA0, exceeds the limit of three. Refusals are logged, not thrown.
TEST_F(QtxModuleListTest, ExternalAxesOutsideTheLimitsAreRefused)
{
    ZorvanTest::TestQtx& qtx = *rig.qtx;
    qtx.AddExternalJoint(External(2045), -1);
    qtx.AddExternalJoint(External(0x70, ExternalAxis::Position, 0, 0), -1);
    for (int j = 0; j < 4; ++j)
        qtx.AddExternalJoint(External(0x70 + 0x10 * j), -1);
    EXPECT_EQ(qtx.GetExternalAxisCount(), 3u);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: External Joint CAN ID 2045 out of range (0 to 2044), axis not added!",
                            "QTXCANv2: External Joint CAN ID 0x70 has GearScale 0, axis not added!",
                            "QTXCANv2: Cannot add more than 3 external axes, CAN ID 0xA0 not added!"));
}

// Changing the lists while the motors are enabled sends the disable command 0x0A to the six axes
// in list order, and the log shows the disabling before the module is added.
TEST_F(QtxModuleListTest, ChangesDisableEnabledMotorsFirst)
{
    EnableEverything();
    rig.qtx->AddDIOModule(DeviceID(0x200u), 8, 8, -1);
    const auto sent = rig.TakeSent();
    EXPECT_THAT(CommandTargets(sent, 0x0A), ElementsAre(0x10, 0x20, 0x30, 0x40, 0x50, 0x60));
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("Disabling motors due to configuration change",
                            "QTXCANv2: Adding DIO module with CAN ID 0x200, 8 inputs, 8 outputs"));
}

TEST_F(QtxModuleListTest, RemovingNothingLeavesTheMotorsEnabled)
{
    rig.qtx->AddExternalJoint(External(0x70), -1);
    rig.qtx->AddExternalJoint(External(0x80), -1);
    EnableEverything();
    // An external axis number beyond the end removes nothing, unlike with tools and I/O modules,
    // where it removes the last one. As nothing changes, no frame is sent.
    rig.qtx->RemoveExternalJoint(5);
    EXPECT_EQ(rig.qtx->GetExternalAxisCount(), 2u);
    EXPECT_THAT(rig.TakeSent(), IsEmpty());
    EXPECT_TRUE(rig.qtx->IsMotorsEnabled());

    // Removing number 0 moves 0x80 down into its place. The removed 0x70 must be among the
    // disabled targets, so the disabling has to come before the removal.
    rig.qtx->RemoveExternalJoint(0);
    ASSERT_EQ(rig.qtx->GetExternalAxisCount(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<AxisModuleCanV2>(rig.qtx->GetExternalAxis(0))->m_CanId, CanId(0x80u));
    EXPECT_THAT(CommandTargets(rig.TakeSent(), 0x0A), Contains(0x70));
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("Disabling motors due to configuration change",
                            "QTXCANv2: Removing external axis with ID 0x70"));
    // -1 stands for the last axis, here the only one left.
    rig.qtx->RemoveExternalJoint(-1);
    EXPECT_EQ(rig.qtx->GetExternalAxisCount(), 0u);
    rig.qtx->RemoveExternalJoint(-1); // empty: nothing
}

TEST_F(QtxModuleListTest, GripperAxis)
{
    EnableEverything();
    ZorvanTest::TestQtx& qtx = *rig.qtx;
    // Both identifiers are invalid: 0 is refused, and 70000 is shown as 0x11170. The check comes
    // before the disabling, so a refused tool leaves the motors enabled.
    qtx.AddTool(DeviceID(0u), 10, 0, 0);
    qtx.AddTool(DeviceID(70000u), 10, 0, 0);
    EXPECT_EQ(qtx.GetToolAxisCount(), 0u);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: Could not add tool axis: invalid CAN ID 0x00",
                            "QTXCANv2: Could not add tool axis: invalid CAN ID 0x11170"));
    EXPECT_TRUE(qtx.IsMotorsEnabled());

    qtx.AddTool(DeviceID(0x90u), 10.5f, 2, 0);
    ASSERT_EQ(qtx.GetToolAxisCount(), 1u);
    const auto gripper = std::dynamic_pointer_cast<AxisModuleCanV2>(qtx.GetToolAxis(0));
    EXPECT_EQ(gripper->m_ErrorCode.load(), JointErrorCode::BusDead);
    EXPECT_EQ(gripper->m_GearScale, 10.5);
    EXPECT_EQ(gripper->m_GearZero, 2);
    EXPECT_EQ(gripper->m_CurrentScale, 1);
    EXPECT_EQ(gripper->m_TempScale, 0.3125f);
    EXPECT_EQ(gripper->m_ProtocolVersion, QTXCANVersion::V2);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("Disabling motors due to configuration change",
                            "   Gripper Joint: CAN ID 0x90 - GearScale 10.500 - GearZero 2.000"));

    // The same gripper again: nothing at all, not even disabling.
    rig.emulator.AddAxis(0x90);
    rig.EnableWhereTheyStand();
    ASSERT_TRUE(qtx.IsMotorsEnabled());
    rig.TakeSent();
    DrainRelay();
    qtx.AddTool(DeviceID(0x90u), 10.5f, 2, 0);
    EXPECT_THAT(rig.TakeSent(), IsEmpty());
    EXPECT_THAT(DrainRelay(), IsEmpty());

    // Only the gear scale differs, so the same object is updated; the new identifier 0xA0 below
    // puts a new object into the slot instead.
    qtx.AddTool(DeviceID(0x90u), 20, 2, 0);
    EXPECT_EQ(qtx.GetToolAxis(0), gripper);
    EXPECT_EQ(gripper->m_GearScale, 20);
    qtx.AddTool(DeviceID(0xA0u), 20, 2, 0);
    EXPECT_NE(qtx.GetToolAxis(0), gripper);
    // The records learn of the disabling only from the next replies.
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("Disabling motors due to configuration change",
                            "   Updating Gripper Joint 0: CAN ID 0x90 - GearScale 20.000 - GearZero 2.000",
                            "Disabling motors due to configuration change",
                            "   Replacing Gripper Joint 0: CAN ID 0xA0 - GearScale 20.000 - GearZero 2.000"));

    // -1 appends a second tool, which gives the removal below a choice between two.
    qtx.AddTool(DeviceID(0xB0u), 1, 0, -1);
    qtx.RemoveTool(5); // beyond the end: the last one
    ASSERT_EQ(qtx.GetToolAxisCount(), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<AxisModuleCanV2>(qtx.GetToolAxis(0))->m_CanId, CanId(0xA0u));
    qtx.RemoveTool(0);
    EXPECT_EQ(qtx.GetToolAxisCount(), 0u);
}

// Numbering depends on a module's place, not its counts: inputs and outputs of place n start at 20
// + 10 * n, so place 2 starts at 40 although the modules before it have only 8 and 4 inputs.
TEST_F(QtxModuleListTest, DigitalIOModulesAndTheirNumbering)
{
    ZorvanTest::TestQtx& qtx = *rig.qtx;
    // A negative count is taken as 0.
    qtx.AddDIOModule(DeviceID(0x200u), 8, -3, -1);
    qtx.AddDIOModule(DeviceID(0x210u), 4, 4, -1);
    qtx.AddDIOModule(DeviceID(0x220u), 2, 2, -1);
    EXPECT_EQ(rig.Dio(1)->m_OutputCount, 4);
    EXPECT_EQ(rig.Dio(0)->m_OutputCount, 0);
    EXPECT_EQ(rig.Dio(2)->m_FirstInputIndex, 40);
    EXPECT_EQ(rig.Dio(0)->m_ErrorCode.load(), JointErrorCode::ModuleDead);

    qtx.AddDIOModule(DeviceID(0x210u), 1, 1, 1); // same module: counts stay
    EXPECT_EQ(rig.Dio(1)->m_InputCount, 4);

    DrainRelay();
    // Another identifier replaces the module and takes the new counts, while the numbering of the
    // place stays. The log counts from 1, so place 1 is module 2.
    qtx.AddDIOModule(DeviceID(0x230u), 6, 6, 1);
    EXPECT_EQ(rig.Dio(1)->m_CanId, CanId(0x230u));
    EXPECT_EQ(rig.Dio(1)->m_FirstOutputIndex, 30);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("QTXCANv2: Replacing DIO module 2, CAN ID old: 0x210 new: 0x230, 6 inputs, 6 outputs"));

    // Held to show that a removal renumbers the remaining modules in place: this object moves from
    // place 2 to 1 and its first input from 40 to 30.
    const auto kept = rig.Dio(2);
    qtx.RemoveDIOModule(0);
    ASSERT_EQ(qtx.GetDigitalIOModuleCount(), 2u);
    EXPECT_EQ(rig.Dio(0)->m_FirstInputIndex, 20);
    EXPECT_EQ(rig.Dio(1)->m_FirstInputIndex, 30);
    EXPECT_EQ(rig.Dio(1), kept);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("QTXCANv2: Removing DIO module with ID 0x200"));
    // Only places 0 and 1 exist, so 5 removes the last module, 0x220, and 0x230 remains.
    qtx.RemoveDIOModule(5);
    ASSERT_EQ(qtx.GetDigitalIOModuleCount(), 1u);
    EXPECT_EQ(rig.Dio(0)->m_CanId, CanId(0x230u));
    EXPECT_EQ(qtx.ReconfigureDIONumbers(), 1);

    qtx.AddDIOModule(DeviceID(2045u), 1, 1, -1);
    EXPECT_EQ(qtx.GetDigitalIOModuleCount(), 1u);
}

TEST_F(QtxModuleListTest, PlatformWheels)
{
    ZorvanTest::TestQtx& qtx = *rig.qtx;
    // 0x123 becomes 0x23, as only its low byte is used; 0x24 already fits and stays.
    qtx.AddPlatform(std::make_shared<Wheels>(std::vector<int>{0x123, 0x24}, 12.5f));
    ASSERT_EQ(qtx.GetPlatformAxisCount(), 2u);
    const auto wheel = std::dynamic_pointer_cast<AxisModuleCanV2>(qtx.GetPlatformAxis(0));
    EXPECT_EQ(wheel->m_CanId, CanId(0x23u));
    EXPECT_EQ(wheel->m_GearScale, 12.5);
    EXPECT_EQ(wheel->m_ErrorCode.load(), JointErrorCode::ModuleDead);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("HWProtocolCANV2::AddPlatform()",
                            "   Platform Joint 0: CAN ID 0x23 - GearScale 12.500 - GearZero 0.000",
                            "   Platform Joint 1: CAN ID 0x24 - GearScale 12.500 - GearZero 0.000"));

    // Five wheels exceed the limit and throw. The two wheels from before are gone as well, so a
    // failed call leaves an empty list, not the old one.
    ExpectThrowText<std::out_of_range>(
        [&] {
            qtx.AddPlatform(std::make_shared<Wheels>(std::vector<int>{1, 2, 3, 4, 5}, 1));
        },
        "Can not add more than 4 platform axes");
    EXPECT_EQ(qtx.GetPlatformAxisCount(), 0u);
    EXPECT_EQ(wheel->m_GearScale, 12.5); // a holder keeps a released record

    // A gear scale of 0 adds no wheels, here without an exception.
    qtx.AddPlatform(std::make_shared<Wheels>(std::vector<int>{1, 2}, 0));
    EXPECT_EQ(qtx.GetPlatformAxisCount(), 0u);
}

// The message look-up accepts any identifier in a module's range, so 0x13 finds the axis at 0x10;
// the CAN ID look-up needs the exact one. No match gives a null pointer, not an exception.
TEST_F(QtxModuleListTest, AxesByIdentifier)
{
    ZorvanTest::TestQtx& qtx = *rig.qtx;
    qtx.AddDIOModule(DeviceID(0x200u), 8, 8, -1);
    qtx.AddTool(DeviceID(0x20u), 1, 0, -1); // shares A2's identifier: A2 comes first
    EXPECT_EQ(qtx.GetAxisByMessageID(CanId(0x13u)), qtx.GetRobotAxis(0));
    EXPECT_EQ(qtx.GetAxisByMessageID(CanId(0x10u)), qtx.GetRobotAxis(0));
    EXPECT_EQ(qtx.GetAxisByCANID(CanId(0x20u)), qtx.GetRobotAxis(1));
    EXPECT_EQ(qtx.GetAxisByCANID(CanId(0x13u)), nullptr);
    EXPECT_EQ(qtx.GetAxisByCANID(CanId(0x200u)), nullptr); // I/O modules are not searched
    EXPECT_EQ(qtx.GetAxisByMessageID(CanId(0x203u)), nullptr);
}

TEST_F(QtxModuleListTest, SnapshotsStayAsTheyWereTaken)
{
    // Changes publish a new set of lists and leave a snapshot alone, so a reader can walk one
    // without seeing it change. The new set counts 8: six robot axes, one I/O module and one
    // external axis.
    const auto before = rig.qtx->GetModuleLists();
    rig.qtx->AddDIOModule(DeviceID(0x200u), 8, 8, -1);
    rig.qtx->AddExternalJoint(External(0x70), -1);
    EXPECT_TRUE(before->m_DIOModules.empty());
    EXPECT_TRUE(before->m_ExternalAxes.empty());
    EXPECT_EQ(rig.qtx->GetModuleLists()->ModuleCount(), 8u);
}

TEST_F(QtxModuleListTest, PlatformZeroPosition)
{
    rig.qtx->AddPlatform(std::make_shared<Wheels>(std::vector<int>{0x70, 0x80}, 1));
    DrainRelay();
    // Without a connection the call logs an error and returns; it neither throws nor waits for
    // one.
    rig.qtx->SetPlatformJointsToZeroPos(); // not connected
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: Could not set platform to zero: not connected"));

    rig.Connect();
    rig.qtx->SetPlatformJointsToZeroPos();
    const auto sent = rig.TakeSent();
    // ASSERT rather than EXPECT, because the loop below indexes four frames.
    ASSERT_EQ(sent.size(), 4u);
    // Each wheel gets the same frame twice in a row before the next wheel's turn.
    const std::vector<int> ids = {0x70, 0x70, 0x80, 0x80};
    for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(sent[j].GetId().GetValue(), ids[j]);
        ASSERT_EQ(sent[j].GetLength(), 4u);
        EXPECT_EQ(sent[j][0], 0x01);
        EXPECT_EQ(sent[j][1], 0x08);
        EXPECT_EQ(sent[j][2], 0x7D);
        EXPECT_EQ(sent[j][3], 0x00);
    }
    using namespace std::chrono_literals;
    using Kind = QtxRig::WaitKind;
    // Per wheel there is one wait of 500 us and one of 1 ms, both sleeps. The list fixes their
    // number and order, but not where they fall between the frames.
    EXPECT_THAT(rig.waits,
                ElementsAre(QtxRig::Wait{500us, Kind::Sleep}, QtxRig::Wait{1ms, Kind::Sleep},
                            QtxRig::Wait{500us, Kind::Sleep}, QtxRig::Wait{1ms, Kind::Sleep}));
}
