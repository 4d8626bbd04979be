// Connecting the QTX protocol, pinging the modules and their start-up frames.

#include "QtxTestRig.h"

#include "support/TempDir.h"

#include <filesystem>

using Zorvan::Hardware::CanV2Module;

namespace {

// Keeps the order in which the frames were sent, so a caller can check the order as well as the
// set of receivers.
std::vector<int> Ids(const std::vector<CanMessage>& frames)
{
    std::vector<int> ids;
    for (const CanMessage& frame : frames)
        ids.push_back(frame.GetId().GetValue());
    return ids;
}

// The length is compared first, which keeps the index within both sequences and rejects a longer
// frame that merely begins with the same bytes.
bool IsFrame(const CanMessage& frame, std::vector<std::uint8_t> bytes)
{
    if (frame.GetLength() != bytes.size())
        return false;
    for (unsigned j = 0; j < bytes.size(); ++j)
        if (frame[j] != bytes[j])
            return false;
    return true;
}

// Every call loads the information anew, so a value read before a later start-up frame does not go
// stale in a test.
CanV2Module::HardwareInfo Info(const CanV2Module& module) { return module.m_HardwareInfo.load(); }

} // namespace

TEST(QtxConnectionTest, ConnectPingsInModuleOrderWithTheBaseLast)
{
    QtxRig rig;
    rig.InitFixture("Complete.xml"); // three axes, base module on 1, absolute-encoder log on
    rig.qtx->AddExternalJoint(External(0x70, ExternalAxis::Position, 0, 1), -1);
    rig.qtx->AddTool(DeviceID(0x90u), 1, 0, 0);
    // The identifier 0x1A4 is deliberately wider than a byte: the ping expected below goes to
    // 0xA4, its low eight bits.
    rig.qtx->AddPlatform(std::make_shared<Wheels>(std::vector<int>{0x1A4}, 1.0f));
    rig.qtx->AddDIOModule(DeviceID(0x200u), 8, 8, -1);
    rig.EmulateConfiguredModules();
    // 'C' is 0x43, the type reported in this module's start-up frame; the stepper and zero-torque
    // checks on A2 further down depend on it.
    rig.emulator.Update(0x20, [](auto& module) {
        module.hardwareId = 'C';
        module.firmwareMajor = 7;
        module.firmwareMinor = 12;
    });
    DrainRelay();

    rig.qtx->Connect();
    const auto sent = rig.TakeSent();
    // Seven modules and the base module get one ping each, and the light frame makes nine. The
    // base module and the light share identifier 0x01, which therefore ends the list twice.
    ASSERT_EQ(sent.size(), 9u);
    EXPECT_THAT(Ids(sent), ElementsAre(0x10, 0x20, 0x30, 0x70, 0x90, 0xA4, 0x200, 0x01, 0x01));
    for (std::size_t j = 0; j < 8; ++j)
        EXPECT_TRUE(IsFrame(sent[j], {0x01, 0xCC})) << j;
    EXPECT_TRUE(IsFrame(sent[8], {0x01, 0x30, 0x00, 150, 0, 0, 0, 0})); // red light
    // One wait per ping: eight waits for nine frames, so the light frame adds none.
    EXPECT_EQ(rig.waits.size(), 8u);
    for (const auto& wait : rig.waits)
        EXPECT_EQ(wait, QtxRig::Wait(5ms, QtxRig::WaitKind::Sleep));

    const auto info = TextsOf(DrainRelay(), LogLevel::INFO);
    // Only a minimum is required, because further INFO lines may follow the three checked here.
    ASSERT_GE(info.size(), 3u);
    EXPECT_EQ(info[0], "QTXCANv2: Connecting...");
    EXPECT_EQ(info[1], "QTXCANv2: Connection succeeded");
    // The count covers three axes, the external axis, the tool, one wheel and the I/O module. The
    // base module is pinged too but not counted.
    EXPECT_EQ(info[2], "QTXCANv2: Sending Ping to 7 modules...");

    // Every module answered its ping with its start-up frame.
    const auto a2 = rig.Axis(1);
    EXPECT_TRUE(Info(*a2).valid);
    EXPECT_EQ(Info(*a2).type, 'C');
    EXPECT_FALSE(a2->IsZeroTorqueSupported());
    EXPECT_TRUE(a2->IsStepperXC());
    EXPECT_EQ(Info(*rig.Dio(0)).type, 0x20);
    EXPECT_FALSE(Info(*rig.qtx->GetBaseModule()).valid); // the base module is not searched

    // The absolute-encoder log starts with its header.
    EXPECT_EQ(ZorvanTest::ReadWholeFile("absoluteEncoder.csv"),
              "time; MotorPos1; AbsEncPos1; Delta1; MotorPos2; AbsEncPos2; Delta2; MotorPos3; AbsEncPos3; Delta3; "
              "MotorPos4; AbsEncPos4; Delta4; MotorPos5; AbsEncPos5; Delta5; MotorPos6; AbsEncPos6; Delta6; \n");

    // Connecting again pings again, without opening the bus again.
    rig.qtx->Connect();
    EXPECT_EQ(rig.bus->GetConnectCount(), 1);
    // TakeSent was already called after the first connect, so these nine frames belong to the
    // second one alone.
    EXPECT_EQ(rig.TakeSent().size(), 9u);
}

TEST(QtxConnectionTest, WithoutModulesOnlyTheLightGoesOut)
{
    QtxRig rig;
    rig.qtx->Connect();
    const auto sent = rig.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    // The light frame goes to identifier 0x01 even though no base module is configured.
    EXPECT_TRUE(IsFrame(sent[0], {0x01, 0x30, 0x00, 150, 0, 0, 0, 0}));
    EXPECT_EQ(rig.emulator.GetLedFrames(), 1u);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), Contains("QTXCANv2: Sending Ping to 0 modules..."));
    EXPECT_FALSE(std::filesystem::exists("absoluteEncoder.csv"));
}

TEST(QtxConnectionTest, NoBusNoFrames)
{
    QtxRig rig;
    rig.InitFixture("Complete.xml");
    rig.bus->SetConnectResult(false);
    // Discards what loading the configuration logged; the exact list compared below would
    // otherwise not match.
    DrainRelay();
    rig.qtx->Connect();
    EXPECT_FALSE(rig.qtx->GetConnectionStatus());
    EXPECT_THAT(rig.TakeSent(), IsEmpty());
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("QTXCANv2: Connecting...", "QTXCANv2: No connection!"));
    EXPECT_FALSE(std::filesystem::exists("absoluteEncoder.csv"));

    rig.bus->SetConnectResult(true); // a later call tries again
    rig.qtx->Connect();
    EXPECT_TRUE(rig.qtx->GetConnectionStatus());
    // The failed attempt counts as well, hence two.
    EXPECT_EQ(rig.bus->GetConnectCount(), 2);

    // Set beforehand so that the last check proves that Disconnect clears it.
    rig.qtx->SetNoError(true);
    rig.qtx->Disconnect();
    EXPECT_FALSE(rig.qtx->GetConnectionStatus());
    EXPECT_FALSE(rig.qtx->NoError());
}

TEST(QtxConnectionTest, StartUpFramesUpdateTheirModule)
{
    QtxRig rig;
    rig.InitFixture("Robot6.xml");
    rig.qtx->AddTool(DeviceID(0x10u), 1, 0, 0); // same identifier as A1: A1 comes first
    // Connects the bus directly instead of through the protocol, so no pings go out and the log
    // holds just what the injected frames cause.
    rig.bus->Connect();
    DrainRelay();

    // The frame comes from 0x13, yet A1 on 0x10 takes it. The last three bytes are type, major and
    // minor version: 0x43, 7 and 12, logged together as 0x70C (7 * 256 + 12).
    rig.bus->Inject(CanId(0x13u), {0x01, 0x02, 0x03, 0x04, 0x00, 0x43, 7, 12});
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("QTXCANv2: Received startup message on ID 0x13 (axis 1?): HW-ID '0x43' 'DIN rail stepper "
                            "driver XC, open loop', version 7.12 (0x70C)"));
    const auto a1 = rig.Axis(0);
    EXPECT_EQ(Info(*a1).type, 'C');
    EXPECT_EQ(Info(*a1).versionMajor, 7);
    EXPECT_EQ(Info(*a1).versionMinor, 12);
    EXPECT_FALSE(a1->IsZeroTorqueSupported());
    const auto gripper = std::dynamic_pointer_cast<AxisModuleCanV2>(rig.qtx->GetToolAxis(0));
    // The tool shares A1's identifier but stays untouched, as the first matching module alone
    // takes the frame.
    EXPECT_FALSE(Info(*gripper).valid);

    // A restarted module announces itself again.
    rig.bus->Inject(CanId(0x10u), {0x01, 0x02, 0x03, 0x04, 0x00, 0x44, 8, 0});
    EXPECT_EQ(Info(*a1).type, 0x44);
    // The new type replaces the old one together with what follows from it: zero torque was
    // unsupported with 0x43 and is supported with 0x44, although the log calls this type unknown.
    EXPECT_TRUE(a1->IsZeroTorqueSupported());
    rig.bus->Inject(CanId(0x20u), {0x01, 0x02, 0x03, 0x04, 0x00, 0x8D, 1, 0});
    rig.bus->Inject(CanId(0x30u), {0x01, 0x02, 0x03, 0x04, 0x00, 0x8B, 1, 0});
    rig.bus->Inject(CanId(0x7F0u), {0x01, 0x02, 0x03, 0x04, 0x00, 0x52, 1, 0}); // no such module
    const auto lines = TextsOf(DrainRelay(), LogLevel::INFO);
    // One line per injected frame, including the one from 0x7F0 that no module takes.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_THAT(lines[0], testing::HasSubstr("HW-ID '0x44' 'unknown', version 8.0 (0x800)"));
    // Cutting off everything before "HW-ID" leaves the rest of the line to be compared exactly, to
    // its end.
    EXPECT_EQ(lines[1].substr(lines[1].find("HW-ID")),
              "HW-ID '0x8D' 'bootloader dsPIC33EP128MC506', version 1.0 (0x100)");
    EXPECT_EQ(lines[2].substr(lines[2].find("HW-ID")),
              "HW-ID '0x8B' 'bootloader dsPIC33EP128MC506', version 1.0 (0x100)");
    // The axis number in the log is derived from the identifier, not from a module found: 0x7F0 /
    // 16 = 127.
    EXPECT_THAT(lines[3], testing::StartsWith("QTXCANv2: Received startup message on ID 0x7F0 (axis 127?)"));

    // Frames that only look alike are not start-up frames.
    rig.bus->Inject(CanId(0x40u), {0x01, 0x02, 0x03, 0x05, 0x00, 0x52, 1, 0});
    // The fourth byte was 0x05 instead of 0x04, which is enough for A4 on 0x40 to ignore the
    // frame.
    EXPECT_FALSE(Info(*rig.Axis(3)).valid);
}
