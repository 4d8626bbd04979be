// The QTX module commands the module lists and the cycle rely on: the
// motors' enabled state, enabling and disabling, the ready-flag sequence
// and the status light.

#include "QtxTestRig.h"

namespace {

// (identifier, command) of every module command frame.
std::vector<std::pair<int, int>> Commands(const std::vector<CanMessage>& sent)
{
    std::vector<std::pair<int, int>> commands;
    for (const CanMessage& frame : sent)
        if (frame.GetLength() == 2 && frame[0] == 0x01)
            commands.emplace_back(frame.GetId().GetValue(), frame[1]);
    return commands;
}

} // namespace

TEST(QtxEnableTest, MotorsEnabledOnlyWithAxesAllFreeOfErrors)
{
    QtxRig rig;
    rig.qtx->AddDIOModule(DeviceID(0x200u), 8, 8, -1);
    rig.Dio(0)->m_ErrorCode = JointErrorCode::NoError;
    EXPECT_FALSE(rig.qtx->IsMotorsEnabled()); // no axes

    rig.InitFixture("Robot6.xml");
    for (unsigned j = 0; j < 6; ++j)
        rig.Axis(j)->m_ErrorCode = JointErrorCode::NoError;
    EXPECT_TRUE(rig.qtx->IsMotorsEnabled());
    rig.Axis(2)->m_ControlMode = AxisModule::ZeroTorque;
    EXPECT_FALSE(rig.qtx->IsMotorsEnabled());
    rig.Axis(2)->m_ControlMode = AxisModule::Torque;
    EXPECT_TRUE(rig.qtx->IsMotorsEnabled());
    rig.Dio(0)->m_ErrorCode = JointErrorCode::CommWatchdog;
    EXPECT_FALSE(rig.qtx->IsMotorsEnabled());
}

TEST(QtxEnableTest, EnableAndDisableByDOutBehaviour)
{
    QtxRig rig;
    rig.InitFixture("Complete.xml"); // nodisable, base module on 1, ready-flag sequence
    rig.qtx->AddDIOModule(DeviceID(0x200u), 8, 8, -1);
    rig.qtx->AddDIOModule(DeviceID(0x210u), 8, 8, -1);
    for (unsigned id : {0x10u, 0x20u, 0x30u})
        rig.emulator.AddAxis(id);
    rig.Connect();
    rig.Cycle(); // the axes answer: they can be enabled where they stand
    rig.TakeSent();
    rig.waits.clear();
    rig.Dio(1)->m_ErrorCode = JointErrorCode::NoError;

    rig.qtx->EnableMotors(false);
    EXPECT_THAT(Commands(rig.TakeSent()),
                ElementsAre(std::pair{0x10, 0x0A}, std::pair{0x20, 0x0A}, std::pair{0x30, 0x0A},
                            std::pair{0x01, 0x0A}));
    EXPECT_EQ(rig.waits.size(), 4u); // 2 ms after each

    rig.qtx->SetDOutBehaviorValue(0); // always
    DrainRelay();
    rig.qtx->EnableMotors(false);
    EXPECT_THAT(Commands(rig.TakeSent()),
                ElementsAre(std::pair{0x10, 0x0A}, std::pair{0x20, 0x0A}, std::pair{0x30, 0x0A}, std::pair{0x200, 0x0A},
                            std::pair{0x210, 0x0A}, std::pair{0x01, 0x0A}));
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("Disabling DIO module 1", "Disabling DIO module 2"));

    // Sequenced: the I/O modules with an error and the base module at once.
    rig.qtx->EnableMotors(true);
    EXPECT_THAT(Commands(rig.TakeSent()), ElementsAre(std::pair{0x200, 0x09}, std::pair{0x01, 0x09}));
    EXPECT_EQ(rig.qtx->SequencedEnableStep(), 0);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("Enabling DIO module 1"));

    rig.qtx->SetSequencedEnableByReadyFlag(false);
    rig.qtx->EnableMotors(true);
    EXPECT_THAT(Commands(rig.TakeSent()),
                ElementsAre(std::pair{0x10, 0x09}, std::pair{0x20, 0x09}, std::pair{0x30, 0x09}, std::pair{0x200, 0x09},
                            std::pair{0x01, 0x09}));
}

TEST(QtxEnableTest, SequencedEnableOneAxisPerCycleAfterTheReadyFlag)
{
    QtxRig rig;
    rig.InitFixture("Complete.xml"); // A2 checks ready
    rig.EmulateConfiguredModules();
    rig.emulator.Update(0x20, [](auto& module) { module.status = 0; }); // not ready yet
    rig.Connect();
    rig.Cycle();
    rig.state.targetJointPos = rig.state.actualJointPos; // commanded where they stand
    rig.qtx->EnableMotors(true);
    rig.TakeSent();
    DrainRelay();

    auto enabledAxes = [&] {
        std::vector<int> ids;
        for (const auto& [id, command] : Commands(rig.TakeSent()))
            if (command == 0x09)
                ids.push_back(id);
        return ids;
    };
    rig.Cycle();
    EXPECT_THAT(enabledAxes(), ElementsAre(0x10));
    rig.Cycle();
    EXPECT_THAT(enabledAxes(), ElementsAre(0x20)); // A1 does not check ready
    rig.Cycle();
    EXPECT_THAT(enabledAxes(), IsEmpty()); // waits for A2's ready flag
    rig.emulator.Update(0x20, [](auto& module) { module.status = 0x10; });
    rig.Cycle(); // reads the ready flag
    rig.Cycle();
    EXPECT_THAT(enabledAxes(), ElementsAre(0x30));
    EXPECT_EQ(rig.qtx->SequencedEnableStep(), 3);
    rig.Cycle();
    EXPECT_EQ(rig.qtx->SequencedEnableStep(), -1);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                testing::IsSupersetOf({"QTXCANv2: Enabling axis 1", "QTXCANv2: Enabling axis 2",
                                       "QTXCANv2: Enabling axis 3", "QTXCANv2: Sequenced enable finished"}));

    // A hardware error aborts it.
    rig.qtx->EnableMotors(true);
    rig.emulator.Update(0x30, [](auto& module) { module.errorBits = 0x10; });
    rig.Cycle(); // step 0 goes out, the lag is read
    rig.Cycle();
    EXPECT_EQ(rig.qtx->SequencedEnableStep(), -1);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre(
                    "QTXCANv2: Hardware error 0x10 occured on axis 3 during sequenced enable; aborting enable."));
}

TEST(QtxEnableTest, StatusLightColours)
{
    QtxRig rig;
    rig.bus->Connect();
    const std::pair<int, std::array<std::uint8_t, 3>> cases[] = {
        {0x0, {0, 150, 0}}, {0x100, {0, 150, 0}}, {0x4, {220, 95, 0}},   {0x1104, {220, 95, 0}},
        {0x5, {150, 0, 0}}, {0x8, {150, 0, 0}},   {0x1000, {150, 0, 0}},
    };
    for (const auto& [code, colour] : cases) {
        rig.qtx->SetLED(code);
        EXPECT_EQ(rig.emulator.GetLed(), colour) << code;
    }
    const auto sent = rig.TakeSent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].GetId().GetValue(), 1);
    EXPECT_EQ(sent[0].GetLength(), 8u);
}

TEST(QtxEnableTest, DisableAndResetByEveryDOutBehaviour)
{
    // I/O modules follow a disable and a reset only with "always".
    struct Case {
        int behaviour;
        bool ioModulesFollow;
    };
    const Case cases[] = {{0, true}, {1, false}, {2, false}, {3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        QtxRig rig;
        rig.InitFixture("Complete.xml");
        rig.qtx->AddDIOModule(DeviceID(0x200u), 8, 8, -1);
        rig.Connect();
        rig.qtx->SetDOutBehaviorValue(c.behaviour);
        for (std::uint8_t command : {0x0A, 0x06}) {
            if (command == 0x0A)
                rig.qtx->EnableMotors(false);
            else
                rig.qtx->ResetError();
            std::vector<std::pair<int, int>> expected = {{0x10, command}, {0x20, command}, {0x30, command}};
            if (c.ioModulesFollow)
                expected.emplace_back(0x200, command);
            expected.emplace_back(0x01, command);
            EXPECT_EQ(Commands(rig.TakeSent()), expected) << int(command);
            EXPECT_EQ(rig.waits, std::vector<QtxRig::Wait>(expected.size(), {2ms, QtxRig::WaitKind::Sleep}));
            rig.waits.clear();
        }
    }
}

TEST(QtxEnableTest, ResetErrorEndsReferencingAndTheEnableSequence)
{
    QtxRig rig;
    rig.StartEmulated("Complete.xml");
    rig.emulator.Update(0x20, [](auto& module) { module.errorBits = 0x14; });
    rig.Axis(1)->m_Referencing = true;
    rig.qtx->EnableMotors(true); // by ready flag: the axes follow cycle by cycle
    ASSERT_EQ(rig.qtx->SequencedEnableStep(), 0);
    rig.qtx->ResetError();
    EXPECT_EQ(rig.qtx->SequencedEnableStep(), -1);
    EXPECT_FALSE(rig.Axis(1)->m_Referencing.load());
    EXPECT_EQ(rig.emulator.Get(0x20).errorBits, 0x04); // reset, still disabled
    rig.TakeSent();
    rig.Cycle();
    EXPECT_THAT(Commands(rig.TakeSent()), IsEmpty()); // no axis enabled any more
}

TEST(QtxEnableTest, AlignRobotAndExternalAxesTwoSecondsApart)
{
    QtxRig rig;
    rig.InitFixture("Complete.xml");
    rig.qtx->AddExternalJoint(External(0x70, ExternalAxis::Position, 0, 10), -1);
    rig.qtx->AddTool(DeviceID(0x90u), 10, 0, 0);
    rig.EmulateConfiguredModules();
    rig.Connect();

    rig.qtx->AlignMotors();
    std::vector<int> aligned;
    for (const CanMessage& frame : rig.TakeSent()) {
        ASSERT_EQ(frame.GetLength(), 6u);
        EXPECT_EQ((std::vector<int>{frame[0], frame[1], frame[2], frame[3], frame[4], frame[5]}),
                  (std::vector<int>{0x01, 0x0C, 0x3C, 0x96, 0x64, 0x32}));
        aligned.push_back(frame.GetId().GetValue());
    }
    EXPECT_THAT(aligned, ElementsAre(0x10, 0x10, 0x20, 0x20, 0x30, 0x30, 0x70, 0x70)); // not the gripper
    std::vector<QtxRig::Wait> expectedWaits;
    for (int axis = 0; axis < 4; ++axis) {
        expectedWaits.emplace_back(10ms, QtxRig::WaitKind::Sleep);
        expectedWaits.emplace_back(2s, QtxRig::WaitKind::Sleep);
    }
    EXPECT_EQ(rig.waits, expectedWaits);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("QTXCANv2: Starting to align motors", "QTXCANv2: Aligning robot axis motor 0",
                            "QTXCANv2: Aligning robot axis motor 1", "QTXCANv2: Aligning robot axis motor 2",
                            "QTXCANv2: Aligning external axis motor 0"));
    rig.Cycle();
    for (unsigned j = 0; j < 4; ++j)
        EXPECT_TRUE(rig.Axis(j)->m_Aligned.load()) << j;
    EXPECT_FALSE(rig.Axis(4)->m_Aligned.load());
}

TEST(QtxEnableTest, RestartMotorControllers)
{
    QtxRig rig;
    rig.InitFixture("Robot6.xml");
    rig.EmulateConfiguredModules();
    DrainRelay();

    rig.qtx->RestartMotorController(2u);
    EXPECT_THAT(DrainRelay(),
                ElementsAre(ZorvanTest::RelayedEntry{LogLevel::ERROR,
                                                     "QTXCANv2: Can not restart motor controller before connecting."}));

    rig.Connect();
    rig.qtx->RestartMotorController(7u); // six axes
    EXPECT_THAT(rig.TakeSent(), IsEmpty());
    EXPECT_THAT(DrainRelay(), IsEmpty());

    rig.qtx->RestartMotorController(2u);
    EXPECT_THAT(Commands(rig.TakeSent()), ElementsAre(std::pair{0x30, 0xCF}, std::pair{0x30, 0xCF}));
    EXPECT_EQ(rig.waits, (std::vector<QtxRig::Wait>{{10ms, QtxRig::WaitKind::Sleep}}));
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                testing::Contains("QTXCANv2: Sent restart request to motor controller 2"));

    // All modules: reset first, then every axis restarted.
    rig.qtx->RestartModules();
    std::vector<std::pair<int, int>> expected;
    for (int id = 0x10; id <= 0x60; id += 0x10)
        expected.emplace_back(id, 0x06);
    for (int id = 0x10; id <= 0x60; id += 0x10) {
        expected.emplace_back(id, 0xCF);
        expected.emplace_back(id, 0xCF);
    }
    EXPECT_EQ(Commands(rig.TakeSent()), expected);
}

// An error reset switches a module off (or leaves it on, by its firmware):
// until it has answered after the reset, its last answer no longer tells.
// The motors then count as not enabled (an enable right after the reset is
// sent, not skipped as done), and a list change still switches them off.
TEST(QtxEnableTest, AfterAResetTheMotorsAreEnabledOnlyOnceEveryModuleAnsweredAgain)
{
    struct Case {
        const char* name;
        bool keepsEnabled; // its firmware leaves it on through a reset
        bool enabledAfter; // after the first cycle that follows
    };
    for (const Case c : {Case{"switched off", false, false}, Case{"left on", true, true}}) {
        SCOPED_TRACE(c.name);
        QtxRig rig;
        rig.StartEmulated("Robot6.xml");
        rig.EnableWhereTheyStand();
        rig.Cycle();
        ASSERT_TRUE(rig.qtx->IsMotorsEnabled());
        for (unsigned j = 0; j < 6; ++j)
            rig.emulator.Update(16 * (j + 1), [&](auto& m) { m.resetKeepsEnabled = c.keepsEnabled; });
        rig.qtx->ResetError();
        EXPECT_FALSE(rig.qtx->IsMotorsEnabled());
        // A list change before any answer: the disable goes out all the same.
        rig.TakeSent();
        rig.qtx->DisableIfEnabled("configuration change");
        EXPECT_THAT(Commands(rig.TakeSent()), Contains(std::pair<int, int>{0x10, 0x0A}));
        rig.qtx->EnableMotors(true);
        rig.qtx->ResetError();
        rig.Cycle();
        EXPECT_EQ(rig.qtx->IsMotorsEnabled(), c.enabledAfter);
    }
}
