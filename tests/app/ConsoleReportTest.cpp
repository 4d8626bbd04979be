// The console's status reports against golden lines: a robot master holding
// the QTX protocol on the tests' CAN bus (module emulator, fake clock) or a
// CANopen protocol with drive records, on fixed robot states. The extended
// states and the base board's readings arrive as frames over the bus.

#include "app/ConsoleReport.h"
#include "app/ConsoleRobotBinding.h"

#include "core/Timer.h"
#include "hardware/canopen/AxisModuleCanOpen.h"
#include "hardware/canopen/HardwareProtocolCANopen.h"
#include "hardware/qtx/HardwareProtocolQTXCANV2.h"
#include "hardware/simulation/HardwareProtocolSimulation.h"
#include "robot/RobotMaster.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/RobotMasterTestAccess.h"
#include "support/SeriousFailTest.h"
#include "support/TempDir.h"
#include "support/hardware/ProtocolTestModules.h"
#include "support/hardware/QtxModuleEmulator.h"
#include "support/hardware/TestCanBus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

namespace H = Zorvan::Hardware;
using testing::ElementsAre;
using Zorvan::Logging::LogLevel;

// The CANopen protocol with drive records as robot axes (its own module
// registry comes with the CANopen work).
class CanOpenWithDrives : public H::HardwareProtocolCANopen {
public:
    // CSP goes to the base class for each instance. The profiles in the report come from the drive
    // records instead, so a test sets them through AddDrive.
    explicit CanOpenWithDrives(std::shared_ptr<H::CANInterface> bus)
        : HardwareProtocolCANopen(std::move(bus), H::AxisModuleCanOpen::CSP)
    {
    }
    // The index is the position in drives, counted from 0. at() throws std::out_of_range past the
    // end, so callers have to stay below GetRobotAxisCount.
    std::shared_ptr<H::AxisModule> GetRobotAxis(unsigned n) override { return drives.at(n); }
    unsigned GetRobotAxisCount() const override { return static_cast<unsigned>(drives.size()); }

    // Appends a drive record with fixed words and profiles; no bus traffic is needed to fill it.
    // The axis number follows from the order of the calls and not from id. m_ErrorCode keeps its
    // initial value, which the report shows as 0x0200 (ModuleDead), so a test that wants a clean
    // axis has to store NoError itself. The returned pointer shares the record with drives, and
    // later changes through it show in the next report.
    std::shared_ptr<H::AxisModuleCanOpen> AddDrive(unsigned id, H::AxisModuleCanOpen::CANopenProfile target,
                                                   H::AxisModuleCanOpen::CANopenProfile actual,
                                                   std::uint16_t controlWord, std::uint16_t statusWord)
    {
        auto drive = std::make_shared<H::AxisModuleCanOpen>(H::CanId(id));
        drive->m_TargetProfile.store(target);
        drive->m_ActualProfile.store(actual);
        drive->m_ControlWord.store(controlWord);
        drive->m_StatusWord.store(statusWord);
        drives.push_back(drive);
        return drive;
    }

    // Public, so that a test can change a record after adding it; the index is the axis number
    // that GetRobotAxis takes.
    std::vector<std::shared_ptr<H::AxisModuleCanOpen>> drives;
};

class ConsoleReportTest : public SeriousFailTest {
protected:
    void SetUp() override
    {
        // The base class is set up first because the log capture used below belongs to it. The bus
        // then takes its time from the fake clock, and the drain drops whatever was logged up to
        // here, so that tests counting log lines start from none.
        SeriousFailTest::SetUp();
        bus->SetClock(clock.Function());
        DrainRelay();
    }
    void TearDown() override
    {
        // The robot goes first because it shares ownership of the protocol; dropping qtx
        // afterwards releases the fixture's own reference. Both are gone while the bus, the
        // emulator and the clock still exist, which matters because the protocol's wait function
        // captures this fixture.
        robot.reset();
        qtx.reset();
        SeriousFailTest::TearDown();
    }

    // The QTX protocol of a fixture below tests/data/app/reports, held by
    // the robot master; emulated modules answer once Connect ran.
    H::HardwareProtocolQTXCANV2& Qtx(const std::string& fixture)
    {
        // A second call within one test replaces the earlier protocol, so a reference returned
        // before must not be used after it.
        qtx = std::make_shared<H::HardwareProtocolQTXCANV2>(bus, H::QTXCANVersion::V2);
        // Waits inside the protocol move the fake clock forward by the requested duration instead
        // of sleeping. Connect therefore runs without real delays, and its timing is the same in
        // each run.
        qtx->SetWaitFunction([this](std::chrono::nanoseconds duration, auto) { clock.Advance(duration); });
        qtx->Init("Robot", "QTX", TestDataPath("app/reports/" + fixture).string());
        // The protocol goes to the robot that is current at this moment. A test that wants another
        // RobotMaster has to replace robot before calling Qtx.
        robot->SetHardwareProtocol(qtx);
        return *qtx;
    }
    void Connect()
    {
        // The emulator is filled from the protocol's own module lists, so joints, tools, platforms
        // and I/O modules have to be added before Connect. A module added later would have no
        // emulated counterpart to answer it.
        const auto lists = qtx->GetModuleLists();
        lists->ForEachModule(
            [this](const H::AxisModuleCanV2& axis) {
                // The emulated axis gets the protocol version of its record, so that both sides of
                // the bus agree on the frames they exchange.
                emulator.AddAxis(static_cast<unsigned>(axis.m_CanId.GetValue()),
                                 static_cast<int>(axis.m_ProtocolVersion));
            },
            [this](const H::DigitalIOModuleCanV2& module) {
                emulator.AddDigitalIO(static_cast<unsigned>(module.m_CanId.GetValue()));
            });
        // The base board is optional: QtxMixed.xml has one, Qtx6.xml has none.
        if (lists->m_BaseModule)
            emulator.AddBase(static_cast<unsigned>(lists->m_BaseModule->m_CanId.GetValue()));
        // The emulated modules have to be registered by now, since they are what answers on the
        // bus while the protocol connects. The drain after it keeps the connection's log lines out
        // of a later check.
        qtx->Connect();
        DrainRelay();
    }
    void Cycles(int count)
    {
        // The cycles work on a state of their own, so the fixture's state, which the golden lines
        // are compared with, keeps the values a test gave it.
        DataTypes::RobotState scratch;
        scratch.velocityOverride = 100;
        for (int i = 0; i < count; ++i) {
            // One pass is a set followed by a get, the pair that makes up a protocol cycle here.
            qtx->SetJoints(scratch);
            qtx->GetJoints(&scratch);
        }
    }
    void SetErrorCodes(std::initializer_list<H::JointErrorCode> codes)
    {
        // The codes go to the protocol's flat axis numbers: robot axes first, then external axes,
        // tool axes and platform axes. Axes past the end of the list keep the code they have; the
        // list must not be longer than the axis count.
        unsigned n = 0;
        for (const H::JointErrorCode code : codes)
            qtx->GetAxis(n++)->m_ErrorCode.store(code);
    }

    // Declared before the emulator, which is constructed from *bus. Members are destroyed in
    // reverse order, so the bus also outlives the emulator.
    std::shared_ptr<TestCanBus> bus = std::make_shared<TestCanBus>();
    QtxModuleEmulator emulator{*bus};
    FakeClock clock;
    // Null until Qtx has run. Connect, Cycles and SetErrorCodes use it unchecked, so they must
    // come after that call.
    std::shared_ptr<H::HardwareProtocolQTXCANV2> qtx;
    // The console's view of robot, for one report call.
    std::shared_ptr<Zorvan::ConsoleRobotLink> Console() const { return Zorvan::BindConsoleRobot(robot); }

    // The second argument switches simulation; with true the extended line stays empty even for a
    // QTX robot.
    std::shared_ptr<Zorvan::RobotMaster> robot = std::make_shared<Zorvan::RobotMaster>(0, false);
    DataTypes::RobotState state;
};

// With six robot axes and nothing else, the lines have no Grp, Ext, Pltf, DIO or Base section, and
// the reference line has no Ready State part.
TEST_F(ConsoleReportTest, SixQtxAxesGiveOnlyTheRobotGroupAndTheStateParts)
{
    Qtx("Qtx6.xml");
    SetErrorCodes({H::JointErrorCode::NoError, H::JointErrorCode::NoError, H::JointErrorCode::NoError,
                   H::JointErrorCode::NoError, H::JointErrorCode::NoError, H::JointErrorCode::NoError});
    qtx->GetAxis(1)->m_Referenced.store(true);
    // Supply and current are given in thousandths: 24000 becomes 24 V and is filled to 0024, 1234
    // becomes 1.234 A and prints as 1.2. The stop value 5 is 101 in binary.
    state.supplyVoltage = 24000;
    state.currentAll = 1234;
    state.eStop = 5;
    // Temperatures are right-aligned in six places after a blank. The width is a minimum: 100.125
    // needs seven characters, is printed whole and shifts what follows.
    state.temperatureBoard = {25.5f, 30.0f, -5.25f, 100.125f, 0.0f, 7.0f};
    state.temperatureMotor = {40.0f, 41.5f, 42.0f, 43.0f, 44.0f, 45.0f};
    state.temperatureCPU = 48.5f;

    EXPECT_THAT(Zorvan::FormatHardwareStatus(*Console(), state),
                ElementsAre("Error Codes Robot: 0x0000 0x0000 0x0000 0x0000 0x0000 0x0000 - Supply: 0024 - "
                            "Current: 1.2 - EStop bits: 101",
                            "Temps Board Robot:   25.5     30  -5.25 100.125      0      7 Temps Motor Robot:     "
                            "40   41.5     42     43     44     45 Temp CPU: 48.5",
                            "Ref State: Overall 0 Detailed:  Robot: 0 1 0 0 0 0"));

    // Printed as three INFO lines.
    DrainRelay();
    // The drain just before removes older messages, so the count of three below covers the lines
    // of this call alone.
    Zorvan::PrintHardwareStatus(*Console(), state);
    const auto info = TextsOf(DrainRelay(), LogLevel::INFO);
    ASSERT_EQ(info.size(), 3u);
    // rfind with start position 0 can match at the very beginning only, which makes this a prefix
    // check.
    EXPECT_EQ(info[0].rfind("Error Codes Robot: 0x0000", 0), 0u);
}

// The tail of the error line: supply in volts (width 4, zero-filled),
// current in amperes with two significant digits, the lowest three
// emergency-stop bits.
struct StateCase {
    int supply;
    int current;
    int eStop;
    const char* tail;
};

// Adds a parameter to the fixture and keeps its helpers. Being a suite of its own, it leaves the
// plain tests above and below without a parameter.
class ConsoleReportStateTest : public ConsoleReportTest, public testing::WithParamInterface<StateCase> {};

TEST_P(ConsoleReportStateTest, ErrorLineEndsWithSupplyCurrentAndEStop)
{
    const StateCase& c = GetParam();
    Qtx("Qtx6.xml");
    state.supplyVoltage = c.supply;
    state.currentAll = c.current;
    state.eStop = c.eStop;
    // The error line is the first of the returned lines.
    const std::string line = Zorvan::FormatHardwareStatus(*Console(), state).front();
    const std::string tail = c.tail;
    // Has to be an ASSERT: with a line shorter than the tail, the unsigned subtraction below would
    // wrap around and substr would throw instead of reporting a mismatch.
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    // The error codes are not set in this test, so any four hex digits pass. MatchesRegex has to
    // match the whole text, so a further group or a DIO or Base section would fail it.
    EXPECT_THAT(line.substr(0, line.size() - tail.size()),
                testing::MatchesRegex("Error Codes Robot:( 0x[0-9a-f]{4}){6}"))
        << "nothing but the six axes before the state parts";
}

// 24500 gives 24.5, which already fills four places, and 48123 gives 48.123, which exceeds them,
// so neither is padded. With two significant digits 12.345 A becomes 12, while 123.456 A has three
// digits before the point and switches to the exponent form 1.2e+02. Stop value 15 loses its
// fourth bit and shows 111; 8 has nothing but that bit and shows 000.
INSTANTIATE_TEST_SUITE_P(
    Values, ConsoleReportStateTest,
    testing::Values(StateCase{0, 0, 0, " - Supply: 0000 - Current: 0 - EStop bits: 000"},
                    StateCase{24000, 1234, 5, " - Supply: 0024 - Current: 1.2 - EStop bits: 101"},
                    StateCase{24500, 12345, 2, " - Supply: 24.5 - Current: 12 - EStop bits: 010"},
                    StateCase{48123, 500, 15, " - Supply: 48.123 - Current: 0.5 - EStop bits: 111"},
                    StateCase{5000, 123456, 8, " - Supply: 0005 - Current: 1.2e+02 - EStop bits: 000"}));

// The file supplies three robot axes and the base board; the calls below add one external axis,
// one tool axis, two platform wheels and two I/O modules. That makes seven axes, numbered 0 to 2
// robot, 3 external, 4 tool, 5 and 6 platform.
TEST_F(ConsoleReportTest, EveryGroupDioBaseReadyCheckAndOperationMode)
{
    H::HardwareProtocolQTXCANV2& protocol = Qtx("QtxMixed.xml");
    H::ExternalAxis bldc = External(0x70);
    bldc.m_ControllerType = H::ExternalAxis::BLDC;
    protocol.AddExternalJoint(bldc, -1);
    protocol.AddTool(H::DeviceID(0x90u), 10.0f, 0.0f, -1);
    protocol.AddPlatform(std::make_shared<Wheels>(std::vector<int>{0xA0, 0xB0}, 1.0f));
    protocol.AddDIOModule(H::DeviceID(0x200u), 7, 7, -1);
    protocol.AddDIOModule(H::DeviceID(0x210u), 7, 7, -1);
    Connect();
    // Fixed records: error bits, referencing and readiness per module.
    SetErrorCodes({H::JointErrorCode::NoError, H::JointErrorCode::MotorNotEnabled,
                   H::JointErrorCode::NotReady | H::JointErrorCode::PositionLag, H::JointErrorCode::BusDead,
                   H::JointErrorCode::OverTemperature, H::JointErrorCode::NoError, H::JointErrorCode::ModuleDead});
    // These records are written after Connect and no cycle follows, so the values are still in
    // place when the lines are formatted.
    protocol.GetDigitalIOModule(0)->m_ErrorCode.store(H::JointErrorCode::NoError);
    protocol.GetDigitalIOModule(1)->m_ErrorCode.store(H::JointErrorCode::CommWatchdog);
    protocol.GetBaseModule()->m_ErrorCode.store(H::JointErrorCode::EStopLowSupply);
    // Axes 0, 2 and 3 are referenced, which prints as Robot 1 0 1, Grp 0, Ext 1, Pltf 0 0. Axes 1,
    // 2 and 5 are ready; parentheses aside, that prints as Robot 0 1 1, Grp 0, Ext 0, Pltf 1 0.
    for (unsigned n = 0; n < 7; ++n) {
        protocol.GetAxis(n)->m_Referenced.store(n == 0 || n == 2 || n == 3);
        protocol.GetAxis(n)->m_Ready.store(n == 1 || n == 2 || n == 5);
    }
    // Overall is printed from this flag and not worked out from the axes: it shows 1 although four
    // of the seven are unreferenced.
    state.allReferenced = true;
    state.supplyVoltage = 24000;
    state.currentAll = 1000;
    // Robot 1..3, external 1, tool 1, platform 1..2 in the state's order.
    state.temperatureBoard = {1, 2, 3, 4, 5, 6, 7};
    state.temperatureMotor = {11, 12, 13, 14, 15, 16, 17};

    const auto lines = Zorvan::FormatHardwareStatus(*Console(), state);
    ASSERT_EQ(lines.size(), 3u);
    // The printed order differs from the axis numbers: the tool (Grp) comes before the external
    // axis, so the fifth code, 0x0001, stands ahead of the fourth, 0x0100. Codes combine bitwise:
    // NotReady and PositionLag on the third axis give 0x1010.
    EXPECT_EQ(lines[0],
              "Error Codes Robot: 0x0000 0x0004 0x1010 Grp: 0x0001 Ext: 0x0100 Pltf: 0x0000 0x0200 DIO: "
              "0x0000 0x0008 Base: 0x0002 - Supply: 0024 - Current: 1 - EStop bits: 000");
    // The same swap applies to temperatures: axis 4 is the external one with 4 and 14, axis 5 the
    // tool with 5 and 15, and the tool is printed first.
    EXPECT_EQ(lines[1],
              "Temps Board Robot:      1      2      3 Grp:      5 Ext:      4 Pltf:      6      7 Temps "
              "Motor Robot:     11     12     13 Grp:     15 Ext:     14 Pltf:     16     17 Temp CPU: 0");
    EXPECT_EQ(lines[2],
              "Ref State: Overall 1 Detailed:  Robot: 1 0 1 Grp: 0 Ext: 1 Pltf: 0 0 Ready State:  Robot: (0) "
              "(1) 1 Grp: (0) Ext: (0) Pltf: (1) (0)");

    // Operation-mode supervision adds the cycle's mode to the error line.
    Zorvan::RobotMasterTestAccess::SetOperationModes(*robot, true);
    // Modes 0 to 2 have a text. A number outside them, here 3, adds nothing at all, not even the
    // label.
    const std::pair<int, const char*> modes[] = {{0, " - OpMode: NoLimit"},
                                                 {1, " - OpMode: VelocityLimited"},
                                                 {2, " - OpMode: NoMotion"},
                                                 {3, ""}};
    for (const auto& [mode, suffix] : modes) {
        Zorvan::RobotMasterTestAccess::SetOperationMode(*robot, mode);
        EXPECT_EQ(Zorvan::FormatHardwareStatus(*Console(), state)[0],
                  "Error Codes Robot: 0x0000 0x0004 0x1010 Grp: 0x0001 Ext: 0x0100 Pltf: 0x0000 0x0200 DIO: 0x0000 "
                  "0x0008 Base: 0x0002 - Supply: 0024 - Current: 1 - EStop bits: 000" +
                      std::string(suffix))
            << mode;
    }
    Zorvan::RobotMasterTestAccess::SetOperationModes(*robot, false);
}

TEST_F(ConsoleReportTest, ExtendedStateOfVersionThreeAxesFromTheirFrames)
{
    // The stepper is added first and the BLDC axis second, so the one version-3 external axis is
    // E2. The number counts within its group, including axes that are not shown.
    H::HardwareProtocolQTXCANV2& protocol = Qtx("QtxMixed.xml");
    H::ExternalAxis bldc = External(0x70);
    bldc.m_ControllerType = H::ExternalAxis::BLDC; // version 3
    protocol.AddExternalJoint(External(0x80), -1); // a stepper: version 2
    protocol.AddExternalJoint(bldc, -1);
    Connect();
    // Before a frame has come in, the seven values of a version-3 axis show as zeros, and the axis
    // is already listed. Robot axis 2 is missing because it is version 2.
    EXPECT_EQ(Zorvan::FormatExtendedStatus(*Console()),
              "Extended Axis State: Robot: A1: 00 00 00 00 00 00 00 A3: 00 00 00 00 00 00 00 External: E2: 00 00 00 "
              "00 00 00 00");

    // The advanced error frames of axis 1 and of external axis 2, on their
    // identifier + 2; version-2 axes never show.
    bus->Inject(H::CanId(0x12u), {0xE0, 0x00, 0x07, 0x0A, 0x63, 0x64, 0xFF, 0x10});
    bus->Inject(H::CanId(0x72u), {0xE0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07});
    // 0x22 is 0x20 + 2, the second robot axis. Its nines must not turn up in the line below.
    bus->Inject(H::CanId(0x22u), {0xE0, 0x09, 0x09, 0x09, 0x09, 0x09, 0x09, 0x09});
    DrainRelay();
    // The first data byte, 0xE0, is not shown. The other seven are printed in decimal with at
    // least two digits: 0x07 gives 07, 0x0A gives 10, 0x64 gives 100 and 0xFF gives 255.
    EXPECT_EQ(Zorvan::FormatExtendedStatus(*Console()),
              "Extended Axis State: Robot: A1: 00 07 10 99 100 255 16 A3: 00 00 00 00 00 00 00 External: E2: 01 02 "
              "03 04 05 06 07");
    Zorvan::PrintExtendedStatus(*Console());
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("Extended Axis State: Robot: A1: 00 07 10 99 100 255 16 A3: 00 00 00 00 00 00 00 External: "
                            "E2: 01 02 03 04 05 06 07"));
}

TEST_F(ConsoleReportTest, ExtendedStateShowsOnlyTheGroupsThatHaveSuchAnAxis)
{
    Qtx("Qtx6.xml"); // version 2 throughout
    // Without a version-3 axis the text is empty; the heading is left out too.
    EXPECT_EQ(Zorvan::FormatExtendedStatus(*Console()), "");
    // The axis is built in a lambda called on the spot, since its controller type has to be set
    // before it is handed over. Connect is not needed: the line is formatted from the records
    // alone.
    qtx->AddExternalJoint(
        [] {
            H::ExternalAxis axis = External(0x70);
            axis.m_ControllerType = H::ExternalAxis::BLDC;
            return axis;
        }(),
        -1);
    EXPECT_EQ(Zorvan::FormatExtendedStatus(*Console()), "Extended Axis State: External: E1: 00 00 00 00 00 00 00");
    DrainRelay();
}

TEST_F(ConsoleReportTest, BaseBoardReadingsFromTheBusInAmperes)
{
    Qtx("QtxMixed.xml");
    Connect();
    // Module 1 is the base board, registered by Connect. The readings are given in thousandths and
    // the temperature in hundredths: 24500 mV prints as 24.50V, 1500 mA as 1.50A and 3550 as
    // 35.5C.
    emulator.Update(1, [](QtxModuleEmulator::Module& base) {
        base.sendBaseReadings = true;
        base.inputMillivolts = 24500;
        base.inputCurrent = 1500; // mA
        base.inputCurrentMax = 2500; // mA
        base.motorBusMillivolts = 47250;
        base.motorCurrentMax = 3250; // mA
        base.dioCurrentMax = 750; // mA
        base.temperatureCentidegrees = 3550;
    });
    // The emulated board's readings reach the protocol during cycles, so some have to run before
    // the line is formatted.
    Cycles(5);
    // The error frame comes on the board's identifier + 2, so 1 + 2 = 3. After the leading 0xE1,
    // 0x09 is the low-voltage byte, printed as VIN,Logic, and 0x02 the overcurrent byte, printed
    // as Motor.
    bus->Inject(H::CanId(0x03u), {0xE1, 0x09, 0x02});
    DrainRelay();
    EXPECT_EQ(Zorvan::FormatBaseStatus(*Console()),
              "Base stats: LowVoltErr=VIN,Logic (0x09), OCErr=Motor (0x02), Temp=35.5C, Input Volt avg=24.50V Current "
              "avg=1.50A max=2.50A, Motor Volt avg=47.25V Current avg=3.25A, DIO Current max=0.75A");
}

TEST_F(ConsoleReportTest, NoExtendedOrBaseLineInSimulationOrWithCanOpenOrWithoutABaseBoard)
{
    // A QTX robot with a base board and a version-3 axis, but simulated.
    robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    // Called after the robot was replaced, so that the simulated one receives the protocol.
    Qtx("QtxMixed.xml");
    EXPECT_EQ(Zorvan::FormatExtendedStatus(*Console()), "");
    robot->SetHardwareProtocol(std::make_shared<H::HardwareProtocolSimulation>(7, 7));
    EXPECT_EQ(Zorvan::FormatBaseStatus(*Console()), "");
    EXPECT_EQ(Zorvan::FormatExtendedStatus(*Console()), "");

    // Back to a robot that is not simulated, so that the empty texts below come from the CANopen
    // protocol.
    robot = std::make_shared<Zorvan::RobotMaster>(0, false);
    auto canOpen = std::make_shared<CanOpenWithDrives>(bus);
    // With a drive present, the empty extended line cannot come from a lack of axes.
    canOpen->AddDrive(1, H::AxisModuleCanOpen::CSP, H::AxisModuleCanOpen::CSP, 0, 0);
    robot->SetHardwareProtocol(canOpen);
    EXPECT_EQ(Zorvan::FormatExtendedStatus(*Console()), "");
    EXPECT_EQ(Zorvan::FormatBaseStatus(*Console()), "");

    // Qtx6.xml has no base board and no version-3 axis, so both texts are empty for the print
    // calls that follow.
    Qtx("Qtx6.xml");
    EXPECT_EQ(Zorvan::FormatBaseStatus(*Console()), "");
    DrainRelay();
    Zorvan::PrintExtendedStatus(*Console());
    Zorvan::PrintBaseStatus(*Console());
    // For an empty text the print functions log nothing, not even a blank line.
    EXPECT_TRUE(DrainRelay().empty());
}

TEST_F(ConsoleReportTest, CanOpenWordsAndProfilesWithAMismatchMarked)
{
    auto canOpen = std::make_shared<CanOpenWithDrives>(bus);
    canOpen->AddDrive(1, H::AxisModuleCanOpen::CSP, H::AxisModuleCanOpen::CSP, 0x000F, 0x0237);
    auto second = canOpen->AddDrive(2, H::AxisModuleCanOpen::CSP, H::AxisModuleCanOpen::Position, 0x001F, 0x1637);
    // The second drive keeps its initial error code, which is where 0x0200 in the golden line
    // comes from.
    canOpen->drives[0]->m_ErrorCode.store(H::JointErrorCode::NoError);
    robot->SetHardwareProtocol(canOpen);
    state.supplyVoltage = 48000;

    // A CANopen protocol adds two lines to the usual three. The words are hex without padding or
    // separators: 0x000F and 0x001F join to f1f, 0x0237 and 0x1637 to 2371637. A drive whose
    // actual profile differs from its target is marked (!), and the heading then says MISMATCH.
    EXPECT_THAT(Zorvan::FormatHardwareStatus(*Console(), state),
                ElementsAre("Error Codes Robot: 0x0000 0x0200 - Supply: 0048 - Current: 0 - EStop bits: 000",
                            "Temps Board Robot:      0      0 Temps Motor Robot:      0      0 Temp CPU: 0",
                            "Ref State: Overall 0 Detailed:  Robot: 0 0",
                            "CANopen controlword (hex): Robot:f1f statusword (hex): Robot:2371637",
                            "CANopen profiles (MISMATCH!):  Robot:CSPPosition (!)"));

    // second shares its record with the protocol, so this store alone removes both marks. Profile
    // names are joined without a separator as well.
    second->m_ActualProfile.store(H::AxisModuleCanOpen::CSP);
    EXPECT_EQ(Zorvan::FormatHardwareStatus(*Console(), state).back(), "CANopen profiles:  Robot:CSPCSP");
}

TEST_F(ConsoleReportTest, CanOpenProfileTexts)
{
    // Plain integers are cast to the profile type so that values outside the named range, 0, 8 and
    // -1, can be tried; they have to give "unknown".
    const std::pair<int, const char*> texts[] = {{0, "unknown"},  {1, "Position"},
                                                 {2, "IPO"},      {3, "CSP"},
                                                 {4, "Velocity"}, {5, "CSV"},
                                                 {6, "Homing"},   {7, "Homing (set-to-zero)"},
                                                 {8, "unknown"},  {-1, "unknown"}};
    for (const auto& [value, text] : texts)
        EXPECT_EQ(H::AxisModuleCanOpen::CANopenProfileToString(
                      static_cast<H::AxisModuleCanOpen::CANopenProfile>(value)),
                  text)
            << value;
}

TEST_F(ConsoleReportTest, FrequencyLineFromTheTimersWindowInWholeMicroseconds)
{
    // The timer's results are written directly, so no robot thread has to run. Cycle times are in
    // nanoseconds: 3987654 is 3987 whole microseconds and prints as 3.99 ms, 4123999 is 4123 and
    // prints as 4.12 ms.
    const std::shared_ptr<Zorvan::Timer>& timer = robot->GetTimer();
    timer->frequency.store(249.876f);
    timer->cycleTimeMin.store(3'987'654);
    timer->cycleTimeMax.store(4'123'999);
    EXPECT_EQ(Zorvan::FormatRobotStateFrequencyStatus(*Console()),
              "RobotThread Frequency: 249.88 Hz,  min CycleTime: 3.99 ms,  max CycleTime: 4.12 ms,  Workload 0.0%");
}

TEST_F(ConsoleReportTest, StartUpLinesAndTheErrorCodeTable)
{
    // Writable arrays, because argv holds char* and a string literal does not convert to that. The
    // list ends with a null pointer as it does for main.
    char program[] = "/opt/zorvan/zorvan";
    char option[] = "--simulate";
    char spaced[] = "two words";
    char* argv[] = {program, option, spaced, nullptr};
    // The count decides how many arguments are printed: the third is present in argv but left out
    // here. Each argument is quoted, so one containing a blank remains recognisable as one.
    EXPECT_EQ(Zorvan::FormatCommandLineArguments(2, argv), "Executed as:  \"/opt/zorvan/zorvan\" \"--simulate\"");
    EXPECT_EQ(Zorvan::FormatCommandLineArguments(3, argv),
              "Executed as:  \"/opt/zorvan/zorvan\" \"--simulate\" \"two words\"");

    DrainRelay();
    Zorvan::PrintPlatformInfo();
    Zorvan::PrintAvailableFeatures();
    Zorvan::PrintErrorCodes();
    const auto info = TextsOf(DrainRelay(), LogLevel::INFO);
    // Two platform lines, one feature line and thirteen for the error table: a blank, the heading,
    // ten codes and a blank. It is an ASSERT because the accesses below rely on that size.
    ASSERT_EQ(info.size(), 2u + 1u + 13u);
    EXPECT_EQ(info[0], "Platform: Linux");
    // The rest of this line depends on the machine running the test, so the prefix alone is
    // compared.
    EXPECT_EQ(info[1].rfind("Host system type: ", 0), 0u);
    EXPECT_EQ(info[2],
              "Available features: APPS AUDIO CAMERA_USB CLOUD GZ_COMPRESSION JPEG_COMPRESSION MODBUS "
              "SLAMTEC_LIDAR ");
    EXPECT_THAT(std::vector<std::string>(info.begin() + 3, info.end()),
                ElementsAre("", "Error codes are a bitwise combination of:", "  Overtemp         0x0001",
                            "  EStop            0x0002", "  MotorNotEnabled  0x0004", "  ComWatchdog      0x0008",
                            "  PositionLag      0x0010", "  Encoder          0x0020", "  Overcurrent      0x0040",
                            "  DriverError      0x0080", "  BusDead          0x0100", "  ModuleDead       0x0200", ""));
}

} // namespace
} // namespace ZorvanTest
