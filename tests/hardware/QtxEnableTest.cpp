// The QTX module commands the module lists and the cycle rely on: the
// motors' enabled state, enabling and disabling, the ready-flag sequence
// and the status light.

#include "QtxTestRig.h"

#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::ElementsAre;
using testing::IsEmpty;
using Zorvan::Hardware::AxisModule;
using Zorvan::Hardware::CanMessage;
using Zorvan::Hardware::DeviceID;
using Zorvan::Hardware::JointErrorCode;
using Zorvan::Logging::LogLevel;
using ZorvanTest::DrainRelay;
using ZorvanTest::QtxRig;
using ZorvanTest::TextsOf;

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
    rig.Dio(1)->m_ErrorCode = JointErrorCode::NoError;
    rig.Connect();

    rig.qtx->EnableMotors(false);
    EXPECT_THAT(Commands(rig.TakeSent()), ElementsAre(std::pair{0x10, 0x0A}, std::pair{0x20, 0x0A},
                                                      std::pair{0x30, 0x0A}, std::pair{0x01, 0x0A}));
    EXPECT_EQ(rig.waits.size(), 4u); // 2 ms after each

    rig.qtx->SetDOutBehaviorValue(0); // always
    DrainRelay();
    rig.qtx->EnableMotors(false);
    EXPECT_THAT(Commands(rig.TakeSent()),
                ElementsAre(std::pair{0x10, 0x0A}, std::pair{0x20, 0x0A}, std::pair{0x30, 0x0A},
                            std::pair{0x200, 0x0A}, std::pair{0x210, 0x0A}, std::pair{0x01, 0x0A}));
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("Disabling DIO module 1", "Disabling DIO module 2"));

    // Sequenced: the I/O modules with an error and the base module at once.
    rig.qtx->EnableMotors(true);
    EXPECT_THAT(Commands(rig.TakeSent()), ElementsAre(std::pair{0x200, 0x09}, std::pair{0x01, 0x09}));
    EXPECT_EQ(rig.qtx->SequencedEnableStep(), 0);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("Enabling DIO module 1"));

    rig.qtx->SetSequencedEnableByReadyFlag(false);
    rig.qtx->EnableMotors(true);
    EXPECT_THAT(Commands(rig.TakeSent()),
                ElementsAre(std::pair{0x10, 0x09}, std::pair{0x20, 0x09}, std::pair{0x30, 0x09},
                            std::pair{0x200, 0x09}, std::pair{0x01, 0x09}));
}

TEST(QtxEnableTest, SequencedEnableOneAxisPerCycleAfterTheReadyFlag)
{
    QtxRig rig;
    rig.InitFixture("Complete.xml"); // A2 checks ready
    rig.EmulateConfiguredModules();
    rig.emulator.Update(0x20, [](auto& module) { module.status = 0; }); // not ready yet
    rig.Connect();
    rig.Cycle();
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
                testing::IsSupersetOf({"QTXCANv2: Enabling axis 1", "QTXCANv2: Enabling axis 2", "QTXCANv2: Enabling axis 3",
                                       "QTXCANv2: Sequenced enable finished"}));

    // A hardware error aborts it.
    rig.qtx->EnableMotors(true);
    rig.emulator.Update(0x30, [](auto& module) { module.errorBits = 0x10; });
    rig.Cycle(); // step 0 goes out, the lag is read
    rig.Cycle();
    EXPECT_EQ(rig.qtx->SequencedEnableStep(), -1);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: Hardware error 0x10 occured on axis 3 during sequenced enable; aborting enable."));
}

TEST(QtxEnableTest, StatusLightColours)
{
    QtxRig rig;
    rig.bus->Connect();
    const std::pair<int, std::array<std::uint8_t, 3>> cases[] = {
        {0x0, {0, 150, 0}},    {0x100, {0, 150, 0}}, {0x4, {220, 95, 0}}, {0x1104, {220, 95, 0}},
        {0x5, {150, 0, 0}},    {0x8, {150, 0, 0}},   {0x1000, {150, 0, 0}},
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
