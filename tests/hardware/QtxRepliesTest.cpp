// Reading the QTX modules' replies, temperatures, the base board and the
// main board back into the records and the robot state.

#include "QtxTestRig.h"

#include <tinyxml2.h>

namespace {

// Returns the command bytes sent to one module, in sending order. A command here is a two-byte
// frame whose first byte is 0x01, so {0x01, 0x06} yields 0x06. Other frames to the same ID are
// skipped, and the length is tested before any byte is read.
std::vector<int> CommandsTo(const std::vector<CanMessage>& sent, int id)
{
    std::vector<int> commands;
    for (const CanMessage& frame : sent)
        if (frame.GetId().GetValue() == id && frame.GetLength() == 2 && frame[0] == 0x01)
            commands.push_back(frame[1]);
    return commands;
}

} // namespace

TEST(QtxRepliesTest, AxisReplyDecoding)
{
    // One reply with the record contents it must produce. The reply holds the error byte, a
    // big-endian signed 32-bit position in bytes 1 to 4, the current in bytes 5 and 6, and the
    // status byte last.
    struct Case {
        const char* name;
        QTXCANVersion version;
        std::vector<std::uint8_t> reply;
        AxisModule::ControlMode mode;
        // With this set, a reply without the ready bit turns into JointErrorCode::NotReady, but a
        // reported error takes precedence: the "errors" case expects no NotReady bit. The error
        // text follows the error byte alone, so it stays "NoError" for a module that is merely not
        // ready.
        bool checkReady;
        JointErrorCode code;
        const char* text;
        double position, current;
        // These come from status bits 0x80, 0x40 and 0x10. 0x90 therefore means referenced and
        // ready but not aligned. In velocity mode the axis counts as referenced even without 0x80.
        bool referenced, aligned, ready;
    };
    // Positions are divided by the gear scale of 10: 00 00 10 00 is 4096 and gives 409.6, FF FF FF
    // F6 is -10 and gives -1. Version 3 reads the current as signed 16 bits, so FF FE is -2;
    // version 2 takes byte 6 alone as unsigned, so the same bytes give 254.
    const Case cases[] = {
        {"version 2",
         QTXCANVersion::V2,
         {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x2A, 0x90},
         AxisModule::Position,
         false,
         JointErrorCode::NoError,
         "NoError",
         409.6,
         42,
         true,
         false,
         true},
        {"version 3",
         QTXCANVersion::V3,
         {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x2A, 0x90},
         AxisModule::Position,
         false,
         JointErrorCode::NoError,
         "NoError",
         409.6,
         42,
         true,
         false,
         true},
        {"version 3 negative current",
         QTXCANVersion::V3,
         {0x00, 0xFF, 0xFF, 0xFF, 0xF6, 0xFF, 0xFE, 0x40},
         AxisModule::Position,
         false,
         JointErrorCode::NoError,
         "NoError",
         -1,
         -2,
         false,
         true,
         false},
        {"version 2 current unsigned",
         QTXCANVersion::V2,
         {0x00, 0, 0, 0, 0, 0xFF, 0xFE, 0x10},
         AxisModule::Position,
         false,
         JointErrorCode::NoError,
         "NoError",
         0,
         254,
         false,
         false,
         true},
        {"not ready, checked",
         QTXCANVersion::V2,
         {0x00, 0, 0, 0, 0, 0, 0, 0x00},
         AxisModule::Position,
         true,
         JointErrorCode::NotReady,
         "NoError",
         0,
         0,
         false,
         false,
         false},
        {"not ready, unchecked",
         QTXCANVersion::V2,
         {0x00, 0, 0, 0, 0, 0, 0, 0x00},
         AxisModule::Position,
         false,
         JointErrorCode::NoError,
         "NoError",
         0,
         0,
         false,
         false,
         false},
        {"errors",
         QTXCANVersion::V2,
         {0x44, 0, 0, 0, 0, 0, 0, 0x00},
         AxisModule::Position,
         true,
         JointErrorCode::MotorNotEnabled | JointErrorCode::OverCurrent,
         "_MNE_OC",
         0,
         0,
         false,
         false,
         false},
        {"velocity mode is referenced",
         QTXCANVersion::V2,
         {0x00, 0, 0, 0, 0, 0, 0, 0x10},
         AxisModule::Velocity,
         false,
         JointErrorCode::NoError,
         "NoError",
         0,
         0,
         true,
         false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new rig for each case keeps a frame from an earlier case from being read as this one's
        // reply.
        QtxRig rig;
        rig.bus->Connect();
        AxisModuleCanV2 axis(CanId(0x10u), JointErrorCode::ModuleDead, c.version);
        axis.m_GearScale = 10;
        axis.m_ControlMode = c.mode;
        axis.m_CheckReady = c.checkReady;
        // An axis answers on its own ID plus one, so module 0x10 is read from 0x11. The timestamp
        // must come from the rig's clock because the age of a reply decides whether it counts.
        CanMessage reply(CanId(0x11u), 8, c.reply.data(), rig.clock.Now());
        rig.bus->Inject(reply);
        EXPECT_TRUE(rig.qtx->ReadAxisResponse(axis));
        EXPECT_EQ(axis.m_ErrorCode.load(), c.code);
        EXPECT_TRUE(axis.m_ErrorText == c.text) << axis.m_ErrorText.Get();
        EXPECT_DOUBLE_EQ(axis.m_ActualPosition, c.position);
        EXPECT_EQ(axis.m_Current, c.current);
        EXPECT_EQ(axis.m_Referenced.load(), c.referenced);
        EXPECT_EQ(axis.m_Aligned.load(), c.aligned);
        EXPECT_EQ(axis.m_Ready.load(), c.ready);
        // The status byte is also stored whole, next to the flags decoded from it.
        EXPECT_EQ(axis.m_DigitalInputs.load(), c.reply[7]);
    }
}

// A frame that is too short must be handled like no frame at all: the read fails or stores its
// "missing" value, and no field is filled from the bytes that did arrive.
TEST(QtxRepliesTest, TruncatedFramesCountAsMissing)
{
    QtxRig rig;
    rig.StartOnBus("Complete.xml");
    const auto axis = rig.Axis(0);
    axis->m_ActualPosition = 5;
    rig.bus->Inject(CanId(0x11u), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}); // one byte short
    EXPECT_FALSE(rig.qtx->ReadAxisResponse(*axis));
    EXPECT_EQ(axis->m_ErrorCode.load(), JointErrorCode::ModuleDead);
    EXPECT_EQ(axis->m_ActualPosition, 5); // not read as position 0
    rig.bus->Inject(CanId(0x02u), {0x00, 0x5D, 0xC0, 0x01});
    EXPECT_FALSE(rig.qtx->ReadBaseResponse());
    // Temperatures arrive on the module ID plus three. With six bytes the frame is ignored and the
    // motor temperature becomes -1, the value for "not received".
    rig.bus->Inject(CanId(0x13u), {0x12, 0, 0, 0, 1, 0});
    rig.qtx->ReadTemp();
    EXPECT_EQ(axis->m_TemperatureMotor, -1);
    rig.bus->Inject(CanId(6u), {0, 0, 0x09, 0x60});
    rig.qtx->ReadMainDIO();
    EXPECT_EQ(rig.qtx->m_SupplyVoltage, 0);
    // Empties the log first, so that the match below sees just the message about the short startup
    // frame.
    DrainRelay();
    // A startup message comes on the module's own ID and is handled as it arrives; no read call
    // follows here. Six bytes are too few, so the hardware info stays invalid and an error is
    // logged.
    rig.bus->Inject(CanId(0x10u), {0x01, 0x02, 0x03, 0x04, 0x00, 'C'});
    EXPECT_FALSE(axis->m_HardwareInfo.load().valid);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: Startup message ID: 0x10 DLC: 6 MSG: 01 02 03 04 00 43 too short, ignored"));
}

TEST(QtxRepliesTest, CurrentScaleAndZeroApply)
{
    QtxRig rig;
    rig.bus->Connect();
    AxisModuleCanV2 axis(CanId(0x20u), JointErrorCode::ModuleDead, QTXCANVersion::V2);
    axis.m_GearScale = 1;
    axis.m_CurrentScale = 2;
    axis.m_CurrentZero = -1;
    rig.bus->Inject(CanId(0x21u), {0, 0, 0, 0, 0, 0, 42, 0});
    rig.qtx->ReadAxisResponse(axis);
    // The scale applies before the zero offset is added: 42 * 2 + (-1) = 83. The other order would
    // give (42 - 1) * 2 = 82.
    EXPECT_EQ(axis.m_Current, 83);
}

// A reply stays usable while it is younger than two seconds, and reading does not use it up: the
// same frame is accepted at 1500 ms and 1999 ms, then rejected at exactly 2000 ms.
TEST(QtxRepliesTest, RepliesAgeOutAfterTwoSeconds)
{
    QtxRig rig;
    rig.bus->Connect();
    AxisModuleCanV2 axis(CanId(0x10u), JointErrorCode::ModuleDead, QTXCANVersion::V2);
    axis.m_GearScale = 1;
    rig.bus->Inject(CanId(0x11u), {0x00, 0, 0, 0, 7, 0, 0, 0x80});
    rig.clock.Advance(1500ms);
    EXPECT_TRUE(rig.qtx->ReadAxisResponse(axis));
    EXPECT_EQ(axis.m_ActualPosition, 7);
    rig.clock.Advance(499ms);
    EXPECT_TRUE(rig.qtx->ReadAxisResponse(axis));
    rig.clock.Advance(1ms); // 2 s
    EXPECT_FALSE(rig.qtx->ReadAxisResponse(axis));
    rig.clock.Advance(500ms);
    EXPECT_FALSE(rig.qtx->ReadAxisResponse(axis));
    EXPECT_EQ(axis.m_ErrorCode.load(), JointErrorCode::ModuleDead);
    // Only the error code changes; the module keeps its last state.
    EXPECT_EQ(axis.m_ActualPosition, 7);
    EXPECT_TRUE(axis.m_Referenced);
    EXPECT_TRUE(axis.m_ErrorText == "NoError");

    // The protocol's own clock, when given, measures the age.
    rig.bus->Inject(CanId(0x11u), {0x00, 0, 0, 0, 8, 0, 0, 0x80});
    EXPECT_TRUE(rig.qtx->ReadAxisResponse(axis));
    ZorvanTest::FakeClock later;
    // Sets the second clock exactly two seconds ahead of the rig's clock, whatever time it started
    // from. The new frame is fresh by the rig's clock but expired by this one.
    later.Advance(rig.clock.Now() - later.Now() + 2s);
    rig.qtx->SetClock(later.Function());
    EXPECT_FALSE(rig.qtx->ReadAxisResponse(axis));
    rig.qtx->SetClock(nullptr);

    // With the other clock removed the last frame is fresh again, so the failure comes from the
    // closed bus. It is reported as BusDead, not as ModuleDead.
    rig.bus->Disconnect();
    EXPECT_FALSE(rig.qtx->ReadAxisResponse(axis));
    EXPECT_EQ(axis.m_ErrorCode.load(), JointErrorCode::BusDead);
}

TEST(QtxRepliesTest, BaseReply)
{
    QtxRig rig;
    EXPECT_FALSE(rig.qtx->ReadBaseResponse()); // no base module
    rig.StartOnBus("Complete.xml");
    const auto base = rig.qtx->GetBaseModule();
    // The module is configured now but has not answered, so the read fails and marks it dead.
    // Without a base module there was no record to mark.
    EXPECT_FALSE(rig.qtx->ReadBaseResponse());
    EXPECT_EQ(base->m_ErrorCode.load(), JointErrorCode::ModuleDead);

    // Bytes 1 and 2 hold the voltage in thousandths: 0x5DC0 = 24000 gives 24.0. Bytes 3 and 4 hold
    // the current unscaled: 0x01F4 = 500.
    rig.bus->Inject(CanId(0x02u), {0x00, 0x5D, 0xC0, 0x01, 0xF4, 0, 0, 0});
    EXPECT_TRUE(rig.qtx->ReadBaseResponse());
    EXPECT_EQ(base->m_ErrorCode.load(), JointErrorCode::NoError);
    EXPECT_DOUBLE_EQ(base->GetBaseInputVoltage(), 24.0);
    EXPECT_EQ(base->GetBaseInputCurrent(), 500);
    // The first sample sets the filtered average directly; it is not pulled down by a start value
    // of 0.
    EXPECT_DOUBLE_EQ(base->GetBaseInputVoltageFilteredAvg(), 24.0);
}

TEST(QtxRepliesTest, TemperaturesEvery101Cycles)
{
    QtxRig rig;
    rig.InitFixture("Robot6.xml");
    rig.EmulateConfiguredModules();
    // Raw values convert as raw * 0.3125 - 25.6: 0x100 = 256 gives 54.4 and 0xA0 = 160 gives 24.4.
    rig.emulator.Update(0x10, [](auto& module) {
        module.temperatureMotorRaw = 0x100;
        module.temperatureBoardRaw = 0xA0;
    });
    rig.emulator.Update(0x20, [](auto& module) { module.sendTemperature = false; });
    rig.Connect();
    rig.bus->Inject(CanId(0x33u), {0x13, 0, 0, 0, 1, 0, 0, 0xA0}); // not a temperature frame
    // Module 0x30 must not send a temperature of its own, or a valid frame on 0x33 would replace
    // the injected one.
    rig.emulator.Update(0x30, [](auto& module) { module.sendTemperature = false; });

    for (int cycle = 0; cycle < 100; ++cycle)
        rig.Cycle();
    // Still the initial 0 after 100 cycles, not -1, which shows that no temperature read has taken
    // place yet. The next cycle does the first one.
    EXPECT_EQ(rig.Axis(0)->m_TemperatureMotor, 0);
    rig.Cycle();
    EXPECT_FLOAT_EQ(static_cast<float>(rig.Axis(0)->m_TemperatureMotor), 54.4f);
    EXPECT_FLOAT_EQ(static_cast<float>(rig.Axis(0)->m_TemperatureBoard), 24.4f);
    EXPECT_EQ(rig.Axis(1)->m_TemperatureMotor, -1); // never received
    EXPECT_EQ(rig.Axis(2)->m_TemperatureBoard, -1); // first byte not 0x12
    // A raw value of 0 converts to -25.6, so a negative temperature can be a real reading and
    // differs from the -1 for a missing one.
    EXPECT_FLOAT_EQ(static_cast<float>(rig.Axis(3)->m_TemperatureMotor), -25.6f);

    Zorvan::Hardware::HardwareProtocol::ModuleTemperatures board{}, motor{};
    rig.qtx->GetTemperatures(board, motor);
    EXPECT_FLOAT_EQ(motor[0], 54.4f);
}

TEST(QtxRepliesTest, MainBoardSupplyAndEStop)
{
    QtxRig rig;
    rig.bus->Connect();
    // Bytes 2 and 3 are the supply voltage in steps of ten: 0x0960 = 2400 gives 24000. Bytes 4 and
    // 5 are the current with an offset of 3300: 0x0CE4 = 3300 gives 0, and 0x0DE4 = 3556 below
    // gives 256.
    rig.bus->Inject(CanId(6u), {0, 0, 0x09, 0x60, 0x0C, 0xE4, 0x80, 0x00});
    rig.qtx->ReadMainDIO();
    EXPECT_EQ(rig.qtx->m_SupplyVoltage, 24000);
    EXPECT_EQ(rig.qtx->m_TotalCurrent, 0);
    // The top bit of byte 6 becomes bit 0 of the state and the top bit of byte 7 becomes bit 1, so
    // one set gives 1 and both give 3. The emulated board below sets just the second, which gives
    // 2.
    EXPECT_EQ(rig.qtx->m_EStopState, 1);
    rig.bus->Inject(CanId(6u), {0, 0, 0x09, 0x00, 0x0D, 0xE4, 0x80, 0x80});
    rig.qtx->ReadMainDIO();
    EXPECT_EQ(rig.qtx->m_SupplyVoltage, 23040);
    EXPECT_EQ(rig.qtx->m_TotalCurrent, 256);
    EXPECT_EQ(rig.qtx->m_EStopState, 3);
    rig.bus->Inject(CanId(6u), {0, 0, 0, 0, 0, 0, 0, 0});
    rig.clock.Advance(2s);
    rig.qtx->ReadMainDIO(); // too old: nothing changes
    EXPECT_EQ(rig.qtx->m_SupplyVoltage, 23040);
    EXPECT_EQ(rig.qtx->m_EStopState, 3);

    // Through the cycle, from the emulated main board.
    rig.InitFixture("Robot6.xml");
    rig.EmulateConfiguredModules();
    rig.emulator.SetMainBoard({true, 2500, 3400, false, true});
    rig.Cycle();
    EXPECT_EQ(rig.qtx->m_SupplyVoltage, 25000);
    EXPECT_EQ(rig.qtx->m_TotalCurrent, 100);
    EXPECT_EQ(rig.qtx->m_EStopState, 2);
}

TEST(QtxRepliesTest, JointsAndInputsIntoTheState)
{
    QtxRig rig;
    rig.InitFixture("Complete.xml");
    rig.qtx->AddExternalJoint(External(0x70, ExternalAxis::Position, 0, 1), -1);
    for (unsigned j = 0; j < 6; ++j)
        rig.qtx->AddDIOModule(DeviceID(0x200u + 0x10u * j), 8, 8, -1);
    rig.Axis(0)->m_ActualPosition = 1.5;
    rig.Axis(1)->m_ActualPosition = 2.25;
    rig.Axis(2)->m_ActualPosition = 3;
    rig.Axis(3)->m_ActualPosition = -4;
    DataTypes::RobotState state;
    // A marker value that shows which entries GetJoints leaves untouched. The three robot axes
    // fill entries 0 to 2, the external axis goes to entry 6, and the rest must still be 99.
    state.actualJointPos.fill(99);
    rig.qtx->GetJoints(&state);
    EXPECT_THAT(state.actualJointPos, ElementsAre(1.5f, 2.25f, 3.0f, 99.0f, 99.0f, 99.0f, -4.0f, 99.0f, 99.0f));
    // A null state must be tolerated; the test passes if the call returns.
    rig.qtx->GetJoints(nullptr);

    // Module n maps its inputs from 20 + 10 * n. 0x81 on module 0 sets 20 and 27; module 4 starts
    // at 60 and is cut off after 63; module 5 would start at 70 and must write nothing.
    rig.Dio(0)->m_DigitalInputs = 0x81;
    rig.Dio(4)->m_DigitalInputs = 0xFF;
    rig.Dio(5)->m_DigitalInputs = 0xFF;
    rig.Axis(0)->m_DigitalInputs = 0xFF; // axis status bits are no inputs
    Zorvan::Hardware::HardwareProtocol::DigitalValues inputs;
    // Starts with all inputs true, so the result also proves that GetDigitalInputs clears entries
    // that no module supplies, such as 0 to 19.
    inputs.fill(true);
    rig.qtx->GetDigitalInputs(inputs);
    std::vector<int> set;
    for (int n = 0; n < 64; ++n)
        if (inputs[static_cast<unsigned>(n)])
            set.push_back(n);
    EXPECT_THAT(set, ElementsAre(20, 27, 60, 61, 62, 63));

    // Through the cycle: the emulated I/O module's inputs.
    rig.EmulateConfiguredModules();
    rig.emulator.Update(0x210, [](auto& module) { module.inputs = 0x06; });
    rig.Connect();
    rig.Cycle();
    rig.qtx->GetDigitalInputs(inputs);
    EXPECT_TRUE(inputs[31]);
    EXPECT_TRUE(inputs[32]);
    // The 0x81 written by hand is gone because the cycle replaced it with the emulated module's
    // own reply.
    EXPECT_FALSE(inputs[20]);
}

// --- Re-enabling an I/O module after an error ---

class QtxReenableTest : public QtxTest {
protected:
    // Brings the module to a healthy state before each test. The error bits are cleared before the
    // first cycle so that it does not start a re-enable, and the frames and log lines from
    // start-up are dropped so that tests see just their own.
    void SetUp() override
    {
        QtxTest::SetUp();
        rig.InitFixture("Robot6.xml");
        rig.qtx->AddDIOModule(DeviceID(0x200u), 8, 8, -1);
        rig.EmulateConfiguredModules();
        rig.emulator.Update(0x200, [](auto& module) { module.errorBits = 0; });
        rig.Connect();
        rig.Cycle();
        rig.TakeSent();
        DrainRelay();
    }
    // Changes the emulated module alone; the protocol learns of the error when the next Cycle
    // reads the reply.
    void ReportError(std::uint8_t bits)
    {
        rig.emulator.Update(0x200, [bits](auto& module) { module.errorBits = bits; });
    }
    // 0 is idle, 1 waits for the reset to take effect, 2 waits for the enable to take effect.
    int State() { return rig.Dio(0)->m_ReenableState; }
};

TEST_F(QtxReenableTest, WatchdogErrorResetsAndEnablesTheModule)
{
    ASSERT_EQ(rig.qtx->GetDOutBehavior(), 2); // reenable_com
    ReportError(0x08);
    rig.Cycle(); // reads 0x08: reset
    EXPECT_EQ(State(), 1);
    EXPECT_THAT(CommandsTo(rig.TakeSent(), 0x200), ElementsAre(0x06));
    EXPECT_THAT(rig.waits, Contains(QtxRig::Wait{2ms, QtxRig::WaitKind::Sleep}));
    rig.Cycle(); // the reset module reports 0x04: enable
    EXPECT_EQ(State(), 2);
    EXPECT_THAT(CommandsTo(rig.TakeSent(), 0x200), ElementsAre(0x09));
    rig.Cycle(); // enabled: 0
    EXPECT_EQ(State(), 0);
    EXPECT_EQ(rig.Dio(0)->m_ErrorCode.load(), JointErrorCode::NoError);
    const auto log = DrainRelay();
    EXPECT_THAT(TextsOf(log, LogLevel::WARN),
                ElementsAre(
                    "QTXCANv2: DIO reenable: DIO module with ID 0x200 reports error 0x8 (before 0x0), trying to "
                    "reenable"));
    EXPECT_THAT(TextsOf(log, LogLevel::INFO),
                ElementsAre("QTXCANv2: DIO reenable: Resetting DIO module with ID 0x200...",
                            "QTXCANv2: DIO reenable: Enabling DIO module with ID 0x200...",
                            "QTXCANv2: DIO reenable: DIO module with ID 0x200 is reenabled"));
}

TEST_F(QtxReenableTest, ByBehaviour)
{
    struct Case {
        int behaviour;
        std::uint8_t before, error;
        int state; // after the reply with `error`
        std::vector<int> commands;
    };
    // Behaviours 0 and 1 never react here. Behaviour 2 reacts to bit 0x08, also inside 0x0C, but
    // not to 0x20, while 3 reacts to 0x20 as well. Error 0x04 under behaviour 3 enters state 1
    // without a reset command, as it is what a module reports after a reset.
    const Case cases[] = {
        {0, 0x00, 0x08, 0, {}},     {1, 0x00, 0x08, 0, {}}, {2, 0x00, 0x0C, 1, {0x06}}, {2, 0x00, 0x20, 0, {}},
        {3, 0x00, 0x20, 1, {0x06}}, {3, 0x20, 0x20, 0, {}}, {3, 0x00, 0x04, 1, {}},     {2, 0x04, 0x08, 1, {0x06}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "behaviour " << c.behaviour << " error " << int(c.error) << " after "
                                        << int(c.before));
        rig.qtx->SetDOutBehaviorValue(c.behaviour);
        // The cases share one rig, and an earlier one may have left a re-enable running. The last
        // error read carries over too: the {3, 0x20, 0x20} case relies on the case before it
        // having read 0x20, so that its first cycle sees no new error and stays idle. Keep those
        // two in order.
        rig.Dio(0)->m_ReenableState = 0;
        ReportError(c.before);
        rig.Cycle();
        ASSERT_EQ(State(), 0);
        rig.TakeSent();
        ReportError(c.error);
        rig.Cycle();
        EXPECT_EQ(State(), c.state);
        EXPECT_EQ(CommandsTo(rig.TakeSent(), 0x200), c.commands);
    }
}

TEST_F(QtxReenableTest, ReenablingGivesUpAfterFiveSeconds)
{
    ReportError(0x08);
    rig.Cycle();
    ASSERT_EQ(State(), 1);
    for (int second = 0; second < 5; ++second) {
        // The emulated module answers a reset by reporting 0x04, so the error has to be set again
        // to look like a failed reset.
        ReportError(0x08); // the module does not recover
        rig.clock.Advance(1s);
        rig.Cycle();
        // The limit runs from the first attempt and is not renewed by the repeated errors. At
        // exactly five seconds it has not expired; one more millisecond ends it.
        EXPECT_EQ(State(), 1);
    }
    ReportError(0x08);
    rig.clock.Advance(1ms);
    DrainRelay();
    rig.Cycle();
    EXPECT_EQ(State(), 0);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: DIO reenable: Resetting DIO module with ID 0x200 timed out"));
    rig.Cycle(); // a later error starts again
    EXPECT_EQ(State(), 1);

    // Enabling that does not succeed times out the same way.
    rig.Cycle(); // reset happened: 0x04 -> enable
    ASSERT_EQ(State(), 2);
    // The enable command cleared the emulated error, so 0x04 is put back to make the module look
    // as if it had stayed disabled.
    rig.emulator.Update(0x200, [](auto& module) { module.errorBits = 0x04; });
    rig.clock.Advance(5001ms);
    DrainRelay();
    rig.Cycle();
    EXPECT_EQ(State(), 0);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: DIO reenable: Enabling DIO module with ID 0x200 timed out"));
}

TEST(QtxReferencingStatusTest, RobotStateFromTheAxes)
{
    QtxRig rig;
    rig.StartEmulated("Complete.xml"); // A2 checks ready
    for (int cycle = 0; cycle < 10; ++cycle)
        rig.Cycle();
    EXPECT_FALSE(rig.qtx->m_AllReferenced);
    EXPECT_TRUE(rig.qtx->m_AllReady);
    // 0xD0 sets the referenced, aligned and ready bits. Module 0x20 then gets 0xC0, which lacks
    // ready; as this axis checks ready, it alone makes the whole robot not ready.
    for (unsigned id : {0x10u, 0x20u, 0x30u})
        rig.emulator.Update(id, [](auto& module) { module.status = 0xD0; });
    rig.emulator.Update(0x20, [](auto& module) { module.status = 0xC0; });
    for (int cycle = 0; cycle < 10; ++cycle)
        rig.Cycle();
    EXPECT_TRUE(rig.qtx->m_AllReferenced);
    EXPECT_TRUE(rig.qtx->m_AllAligned);
    EXPECT_FALSE(rig.qtx->m_AllReady);
    // The log covers both runs of ten cycles, yet each message appears once: changes are logged,
    // not the state of every cycle.
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("QTXCANv2: robot is NOT referenced", "QTXCANv2: axes are NOT ready",
                            "QTXCANv2: robot is aligned now", "QTXCANv2: robot is referenced now"));
}
