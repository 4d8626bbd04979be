// Drives that roll on by themselves from their first report on: under a
// bus protocol just set (switched off mid-motion by a fault or another
// controller), connected again, or handed back by another master (CAN
// bridge mode) while the arm coasts (moved by another controller
// meanwhile). Where they stand is unknown until their own reports have
// stood still: an enable pressed right after the connect is refused with
// the usual text, and pressed again once they stand it enables where they
// stand. The reset that follows the bridge mode waits for them as well.
// An arm that stood enabled when the cycle idled (bridge mode, serious
// failure) gets no set-point from before the idle mode after it: each
// drive's first is where it reports it stands.

#include "RobotDriveRig.h"

#include "config/StateSingleton.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

enum class ConnectKind {
    NewProtocol, // the bus protocol set and connected
    Reconnect, // the same protocol disconnected and connected again
    HandedBack, // the bus another master's (CAN bridge mode), then back
};

struct ConnectCase {
    DriveBus bus;
    ConnectKind kind;
};

std::string ConnectCaseName(const testing::TestParamInfo<ConnectCase>& info)
{
    const ConnectKind kind = info.param.kind;
    return std::string(BusName(info.param.bus)) +
        (kind == ConnectKind::NewProtocol     ? "_new_protocol"
             : kind == ConnectKind::Reconnect ? "_reconnect"
                                              : "_handed_back");
}

void PrintTo(const ConnectCase& c, std::ostream* out) { *out << ConnectCaseName({c, 0}); }

// A bus protocol's drives moved meanwhile without the controller hearing.
class RobotDriveUnheardTest : public RobotDriveTest {
protected:
    void TearDown() override
    {
        SetMode(Zorvan::operationMode::Normal);
        RobotDriveTest::TearDown();
    }
    static void SetMode(Zorvan::operationMode mode) { Zorvan::StateSingleton::Instance().m_OperationMode.store(mode); }
    // Every drive moved by units (A1 one way, A2 the other, ...) while the
    // controller does not hear it, from away on: a set-point sent to a
    // drive that does not follow may lag by that until it is heard again.
    void MovedUnheard(Zorvan::SteadyTime away, double units)
    {
        for (unsigned j = 0; j < joints; ++j) {
            const auto moved = static_cast<std::int32_t>(std::lround((j % 2 == 0 ? units : -units) * CountsPerUnit));
            SetDrivePosition(j, (DrivePosition(j) + moved) / CountsPerUnit);
            rolled[j].push_back({clock.Now(), moved});
            unheard[j].push_back({away, Zorvan::SteadyTime::max()});
        }
    }
    void HeardAgain()
    {
        for (unsigned j = 0; j < joints; ++j)
            unheard[j].back().second = clock.Now();
    }
};

class RobotDriveConnectTest : public RobotDriveUnheardTest, public testing::WithParamInterface<ConnectCase> {};

TEST_P(RobotDriveConnectTest, AnEnableRightAfterTheConnectWaitsForTheDrivesToStand)
{
    const ConnectCase c = GetParam();
    if (c.kind == ConnectKind::NewProtocol) {
        ASSERT_NO_FATAL_FAILURE(PrepareOn(c.bus));
        robot->SetHardwareProtocol(protocol);
        protocol->Connect();
    } else {
        ASSERT_NO_FATAL_FAILURE(BuildOn(c.bus));
        MotorsOff();
        ASSERT_TRUE(RunToRest());
        const Zorvan::SteadyTime away = clock.Now();
        if (c.kind == ConnectKind::Reconnect) {
            protocol->Disconnect();
            ASSERT_FALSE(protocol->GetConnectionStatus());
        } else {
            Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::CANBridge);
        }
        // The main loop sees the bus away and connects again a few cycles
        // later (or the other master hands it back); another controller
        // moved the arm meanwhile.
        Tick(5);
        MovedUnheard(away, 3.0);
        if (c.kind == ConnectKind::Reconnect)
            protocol->Connect();
        else
            Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::Normal);
        HeardAgain();
    }
    ASSERT_TRUE(protocol->GetConnectionStatus());
    StartRecording();
    RollAll(0.5);

    DrainRelay();
    std::string refusal;
    EXPECT_FALSE(robot->EnableMotors(true, &refusal));
    EXPECT_EQ(refusal, "the arm still brakes");
    EXPECT_THAT(DrainRelayTexts(Zorvan::Logging::LogLevel::ERROR),
                testing::Contains("RobotMaster: enable refused, the arm still brakes"));
    // Pressed in every cycle from then on: refused while they roll, it
    // enables once they stand.
    std::vector<RelayedEntry> lines;
    for (int cycle = 0; cycle < 2000; ++cycle) {
        Tick();
        if (Ready())
            break;
        robot->EnableMotors(true);
        for (RelayedEntry& line : DrainRelay())
            lines.push_back(std::move(line));
    }
    Tick(3);
    for (RelayedEntry& line : DrainRelay())
        lines.push_back(std::move(line));
    EXPECT_TRUE(Ready()) << Published().hardwareStateString;
    if (c.kind == ConnectKind::HandedBack) {
        // The reset after the bridge mode came once they stood, not refused.
        EXPECT_THAT(TextsOf(lines, Zorvan::Logging::LogLevel::INFO),
                    testing::Contains("RobotMaster: Resetting Joints"));
        EXPECT_THAT(TextsOf(lines, Zorvan::Logging::LogLevel::ERROR),
                    testing::Not(testing::Contains("RobotMaster: reset refused, the arm moves")));
    }
    // Nothing enabled while it still rolled (Roll's finding), nothing sent
    // beyond a limit.
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

// A drive that restarts (QTX: its start-up frame; CANopen: its boot-up)
// under an arm that stands, its first report after it where it stood, and
// rolls on from then: its earlier reports say nothing of where it goes now.
// The reset and enable pressed right after are refused until it stands.
class RobotDriveRestartStandTest : public RobotDriveTest, public testing::WithParamInterface<DriveBus> {};

TEST_P(RobotDriveRestartStandTest, AResetAndEnableRightAfterADriveRestartWaitForItToStand)
{
    ASSERT_NO_FATAL_FAILURE(BuildOn(GetParam()));
    Tick(50); // standing a while: no answer to the connect's ping any more
    Inject(DriveFault::Restart, 1);
    Tick();
    RollAll(0.5);
    for (unsigned j = 0; j < joints; ++j)
        if (j != 1)
            rolls[j] = DriveRoll{};

    DrainRelay();
    std::string refusal;
    EXPECT_FALSE(robot->ResetEnableMotors(&refusal));
    EXPECT_EQ(refusal, "the arm still brakes");
    EXPECT_THAT(DrainRelayTexts(Zorvan::Logging::LogLevel::ERROR),
                testing::AnyOf(testing::Contains("RobotMaster: reset refused, the arm still brakes"),
                               testing::Contains("RobotMaster: enable refused, the arm still brakes")));
    // (QTX: the state may say the restart a few replies late.)
    bool restartSeen = !Ready();
    for (int cycle = 0; cycle < 2000; ++cycle) {
        Tick();
        restartSeen = restartSeen || !Ready();
        if (restartSeen && Ready())
            break;
        robot->ResetEnableMotors();
    }
    Tick(3);
    EXPECT_TRUE(Ready()) << Published().hardwareStateString;
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

// The arm stands on a bus protocol, enabled or switched off, while the
// cycle idles (CAN bridge: another master drives the bus; serious failure:
// the bus let go, connected again by the main loop), and every joint is
// moved meanwhile.
// The protocols heard nothing of it: their last reports are as stale as
// the set-point, so no drive gets a position after it until it has
// reported again, and then where it reported it stands. The reset that
// follows the idle mode takes the targets there.
struct HandBackCase {
    DriveBus bus;
    Zorvan::operationMode idle;
    bool motorsOn = true;
};

std::string HandBackCaseName(const testing::TestParamInfo<HandBackCase>& info)
{
    return std::string(BusName(info.param.bus)) +
        (info.param.idle == Zorvan::operationMode::CANBridge ? "_bridge" : "_serious_fail") +
        (info.param.motorsOn ? "" : "_motors_off");
}

void PrintTo(const HandBackCase& c, std::ostream* out) { *out << HandBackCaseName({c, 0}); }

class RobotDriveHandBackTest : public RobotDriveUnheardTest, public testing::WithParamInterface<HandBackCase> {
protected:
    // At rest (enabled, or switched off); idle in mode for a few cycles,
    // every joint moved by 3 meanwhile; back to normal (connected again),
    // recording.
    void IdleWhileMoved(DriveBus bus, Zorvan::operationMode mode, bool motorsOn = true)
    {
        ASSERT_NO_FATAL_FAILURE(BuildOn(bus));
        if (!motorsOn)
            MotorsOff();
        ASSERT_TRUE(RunToRest());
        ASSERT_EQ(Ready(), motorsOn) << Published().hardwareStateString;
        const Zorvan::SteadyTime away = clock.Now();
        SetMode(mode);
        Tick(5);
        MovedUnheard(away, 3.0);
        SetMode(Zorvan::operationMode::Normal);
        if (mode == Zorvan::operationMode::SeriousFail) {
            ASSERT_FALSE(protocol->GetConnectionStatus());
            protocol->Connect();
        }
        HeardAgain();
        StartRecording();
        DrainRelay();
    }
    // Cycles until the reset after the idle mode (or max); the lines logged.
    std::vector<RelayedEntry> TickUntilTheReset(int max = 500)
    {
        std::vector<RelayedEntry> lines;
        for (int cycle = 0; cycle < max && !Contains(lines, "RobotMaster: Resetting Joints"); ++cycle) {
            Tick();
            for (RelayedEntry& line : DrainRelay())
                lines.push_back(std::move(line));
        }
        return lines;
    }
    static bool Contains(const std::vector<RelayedEntry>& lines, const std::string& text)
    {
        const std::vector<std::string> info = TextsOf(lines, Zorvan::Logging::LogLevel::INFO);
        return std::find(info.begin(), info.end(), text) != info.end();
    }
};

TEST_P(RobotDriveHandBackTest, TheFirstSetPointAfterTheIdleModeIsWhereEachDriveStands)
{
    const HandBackCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(IdleWhileMoved(c.bus, c.idle, c.motorsOn));
    const std::vector<RelayedEntry> lines = TickUntilTheReset();
    ASSERT_TRUE(Contains(lines, "RobotMaster: Resetting Joints"));
    // The command from before is stale, not refused: nothing to report.
    EXPECT_THAT(TextsOf(lines, Zorvan::Logging::LogLevel::ERROR), testing::IsEmpty());
    // The reset leaves QTX modules switched off, as the CANopen connect
    // after the bus was let go leaves the drives: the operator enables.
    Tick(3);
    robot->EnableMotors(true);
    Tick(20);
    EXPECT_TRUE(Ready()) << Published().hardwareStateString;
    for (unsigned j = 0; j < joints; ++j) {
        const std::vector<ReceivedSetPoint> points = Received(j);
        ASSERT_FALSE(points.empty()) << "A" << j + 1;
        EXPECT_LE(std::abs(points.front().target - points.front().standing), 1) << "A" << j + 1;
    }
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

// A2 answers nothing after the hand-back (it still hears): it gets no
// position, neither the one from before nor the reset's (taken from its
// stale report), and the others none beyond a limit.
class RobotDriveHandBackSilentTest : public RobotDriveHandBackTest {};

TEST_P(RobotDriveHandBackSilentTest, ADriveSilentAfterTheHandBackGetsNoPosition)
{
    ASSERT_NO_FATAL_FAILURE(IdleWhileMoved(GetParam().bus, Zorvan::operationMode::CANBridge));
    Inject(DriveFault::Silence, 1);
    TickUntilTheReset(300);
    Tick(50);
    DrainRelay();
    robot->ResetEnableMotors();
    Tick(50);
    EXPECT_THAT(DrainRelayTexts(Zorvan::Logging::LogLevel::ERROR),
                testing::Contains(testing::EndsWith(" not enabled: it does not answer, where it stands is unknown")));
    EXPECT_FALSE(Ready()) << Published().hardwareStateString;
    EXPECT_THAT(Received(1), testing::IsEmpty());
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

const HandBackCase HandBackCases[] = {
    {DriveBus::CanOpen, Zorvan::operationMode::CANBridge},
    {DriveBus::Qtx, Zorvan::operationMode::CANBridge},
    {DriveBus::CanOpen, Zorvan::operationMode::SeriousFail},
    {DriveBus::Qtx, Zorvan::operationMode::SeriousFail},
    {DriveBus::CanOpen, Zorvan::operationMode::CANBridge, false},
    {DriveBus::Qtx, Zorvan::operationMode::CANBridge, false},
};

const ConnectCase ConnectCases[] = {
    {DriveBus::CanOpen, ConnectKind::NewProtocol}, {DriveBus::Qtx, ConnectKind::NewProtocol},
    {DriveBus::CanOpen, ConnectKind::Reconnect},   {DriveBus::Qtx, ConnectKind::Reconnect},
    {DriveBus::CanOpen, ConnectKind::HandedBack},  {DriveBus::Qtx, ConnectKind::HandedBack},
};

INSTANTIATE_TEST_SUITE_P(Drives, RobotDriveConnectTest, testing::ValuesIn(ConnectCases), ConnectCaseName);
INSTANTIATE_TEST_SUITE_P(Drives, RobotDriveHandBackTest, testing::ValuesIn(HandBackCases), HandBackCaseName);
INSTANTIATE_TEST_SUITE_P(Drives, RobotDriveHandBackSilentTest,
                         testing::Values(HandBackCase{DriveBus::CanOpen, Zorvan::operationMode::CANBridge},
                                         HandBackCase{DriveBus::Qtx, Zorvan::operationMode::CANBridge}),
                         HandBackCaseName);
INSTANTIATE_TEST_SUITE_P(Drives, RobotDriveRestartStandTest, testing::Values(DriveBus::CanOpen, DriveBus::Qtx),
                         [](const testing::TestParamInfo<DriveBus>& info) { return std::string(BusName(info.param)); });

} // namespace
} // namespace ZorvanTest
