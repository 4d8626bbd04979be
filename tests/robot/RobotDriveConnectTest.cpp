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
#include "kinematics/tools/Tool.h"
#include "support/LogCapture.h"

#include <gmock/gmock.h>

#include <string_view>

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
    // The operator's request refused: a warning, not a fault.
    const std::vector<RelayedEntry> refused = DrainRelay();
    EXPECT_THAT(TextsOf(refused, Zorvan::Logging::LogLevel::WARN),
                testing::Contains("RobotMaster: enable refused, the arm still brakes"));
    EXPECT_THAT(TextsOf(refused, Zorvan::Logging::LogLevel::ERROR),
                testing::Not(testing::Contains(testing::HasSubstr("refused"))));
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
        EXPECT_THAT(TextsOf(lines, Zorvan::Logging::LogLevel::WARN),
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
    const std::vector<RelayedEntry> refused = DrainRelay();
    EXPECT_THAT(TextsOf(refused, Zorvan::Logging::LogLevel::WARN),
                testing::AnyOf(testing::Contains("RobotMaster: reset refused, the arm still brakes"),
                               testing::Contains("RobotMaster: enable refused, the arm still brakes")));
    EXPECT_THAT(TextsOf(refused, Zorvan::Logging::LogLevel::ERROR),
                testing::Not(testing::Contains(testing::HasSubstr("refused"))));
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

// An enable pressed right after a plain reset, before a cycle has read the
// drives' answers to it: the drives the reset switched off are enabled
// again, not taken for enabled from their answers before the reset.
TEST_P(RobotDriveRestartStandTest, AnEnableRightAfterAResetEnablesTheDrives)
{
    ASSERT_NO_FATAL_FAILURE(BuildOn(GetParam()));
    Tick(10);
    ASSERT_TRUE(Ready()) << Published().hardwareStateString;
    EXPECT_TRUE(robot->Reset());
    EXPECT_TRUE(robot->EnableMotors(true));
    Tick(20);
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
// follows the idle mode takes the targets there. So for a bus gripper
// (QTX: CANopen has no tool axes), moved as well: it stays where it was
// moved, its state taken there, whatever range of hardware positions its
// states span; and for the wheels of a mobile platform.
struct HandBackCase {
    DriveBus bus;
    Zorvan::operationMode idle;
    bool motorsOn = true;
    const char* gripper = nullptr; // the bus gripper's tool file, if any
    bool platform = false; // with the wheels of Wheels.xml (QTX)
};

std::string HandBackCaseName(const testing::TestParamInfo<HandBackCase>& info)
{
    return std::string(BusName(info.param.bus)) +
        (info.param.idle == Zorvan::operationMode::CANBridge ? "_bridge" : "_serious_fail") +
        (info.param.motorsOn ? "" : "_motors_off") +
        (info.param.gripper == nullptr                                  ? ""
             : std::string_view(info.param.gripper) == "BusGripper.xml" ? "_gripper"
                                                                        : "_gripper_ranged") +
        (info.param.platform ? "_platform" : "");
}

void PrintTo(const HandBackCase& c, std::ostream* out) { *out << HandBackCaseName({c, 0}); }

// A bus gripper on the QTX bus beside the drives.
class RobotDriveGripperTest : public RobotDriveUnheardTest {
protected:
    // BusGripper.xml and BusGripperRanged.xml: a bus gripper on 24 whose
    // axis takes its state (0 to 100) at 1.5 ticks a unit, 2 ticks below
    // zero; the ranged one's states span hardware positions 10 to 60.
    static constexpr unsigned GripperId = 24;
    static constexpr double GripperMovedTo = 40.0; // the state another master left it at
    static std::int32_t GripperTicks(double state) { return static_cast<std::int32_t>(1.5 * state - 2.0); }
    // The gripper mounted, its module standing at state 0 (where the tool
    // starts), heard, the motors enabled again (the list change switched
    // them off).
    void MountGripper(const char* file)
    {
        qtxEmulator->AddAxis(GripperId);
        qtxEmulator->Update(GripperId, [](auto& m) { m.positionTicks = GripperTicks(0.0); });
        ASSERT_TRUE(robot->SetTool(file));
        ASSERT_EQ(protocol->GetToolAxisCount(), 1u);
        Tick(3);
        robot->EnableMotors(true);
        Tick(5);
        ASSERT_TRUE(Ready()) << Published().hardwareStateString;
    }
    // The mounted gripper opened, then closed (state 0) on a part at that
    // state: its module stands there, short of the command.
    void CloseOnPartAt(double state)
    {
        Zorvan::Kinematic::Tool::Tool& tool = *robot->GetKinematic()->m_Tool;
        robot->SetGripperPosition(100.0f);
        for (int cycle = 0; cycle < 200 && tool.GetCurrentState() < 100.0f; ++cycle)
            Tick();
        const std::int32_t part = GripperTicks(state);
        qtxEmulator->Update(GripperId, [&](auto& m) { m.partAtTicks = part; });
        robot->SetGripperPosition(0.0f);
        for (int cycle = 0; cycle < 200 && tool.GetCurrentState() > 0.0f; ++cycle)
            Tick();
        Tick(3);
        ASSERT_EQ(qtxEmulator->Get(GripperId).positionTicks, part);
        ASSERT_TRUE(Ready()) << Published().hardwareStateString;
    }
};

// The published actual position of a gripper is where its module reports
// it stands (in the tool's hardware units: MotionMin + scale x state), not
// the set-point it is sent.
TEST_F(RobotDriveGripperTest, ThePublishedGripperPositionIsWhereItsModuleReportsItStands)
{
    ASSERT_NO_FATAL_FAILURE(BuildOn(DriveBus::Qtx));
    // States 0 to 100 span hardware positions 10 to 60.
    ASSERT_NO_FATAL_FAILURE(MountGripper("BusGripperRanged.xml"));
    ASSERT_NO_FATAL_FAILURE(CloseOnPartAt(40.0));
    const DataTypes::RobotState state = Published();
    EXPECT_FLOAT_EQ(state.targetToolAxes[0], 0.0f);
    // 40 states up from 10 at 0.5 a state; the module's ticks are whole.
    EXPECT_NEAR(state.actualToolAxes[0], 30.0f, 0.5f);
}

// The same bus gripper set again while the motors stay on (its axis stays
// as it is, driven): the new tool goes on from where the old one was and
// with its command, standing open or half-way through closing. Its
// set-point never jumps to the new tool's first state (closed) at the
// module's own speed.
// Cycles it closes before the tool is set again (0: it stands open).
class RobotDriveGripperSetAgainTest : public RobotDriveGripperTest, public testing::WithParamInterface<int> {};

TEST_P(RobotDriveGripperSetAgainTest, TheSameGripperSetAgainGoesOnFromWhereItWas)
{
    const int closingCycles = GetParam();
    ASSERT_NO_FATAL_FAILURE(BuildOn(DriveBus::Qtx));
    ASSERT_NO_FATAL_FAILURE(MountGripper("BusGripper.xml"));
    robot->SetGripperPosition(100.0f);
    for (int cycle = 0; cycle < 200 && robot->GetKinematic()->m_Tool->GetCurrentState() < 100.0f; ++cycle)
        Tick();
    Tick(3);
    if (closingCycles > 0) {
        robot->SetGripperPosition(0.0f);
        Tick(closingCycles);
    }
    const std::int32_t before = qtxEmulator->Get(GripperId).positionTicks;
    qtxEmulator->Update(GripperId, [](auto& m) {
        m.received.clear();
        m.recordSetPoints = true;
    });
    ASSERT_TRUE(robot->SetTool("BusGripper.xml"));
    Tick(100);
    EXPECT_TRUE(Ready()) << Published().hardwareStateString;
    const std::vector<ReceivedSetPoint> points = qtxEmulator->Get(GripperId).received;
    ASSERT_FALSE(points.empty());
    // Never further than its speed (3 units, 4.5 ticks) a cycle.
    std::int32_t last = before;
    for (std::size_t k = 0; k < points.size(); ++k) {
        EXPECT_LE(std::abs(points[k].target - last), 5) << "set-point " << k;
        last = points[k].target;
    }
    const double command = closingCycles > 0 ? 0.0 : 100.0;
    EXPECT_EQ(points.back().target, GripperTicks(command));
    EXPECT_NEAR(robot->GetKinematic()->m_Tool->GetTargetState(), command, 0.01);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Qtx, RobotDriveGripperSetAgainTest, testing::Values(0, 5),
                         [](const testing::TestParamInfo<int>& info) {
                             return std::string(info.param > 0 ? "closing" : "open");
                         });

class RobotDriveHandBackTest : public RobotDriveGripperTest, public testing::WithParamInterface<HandBackCase> {
protected:
    static constexpr std::int32_t WheelsMovedBy = 500; // ticks, by another master, one each way
    // The modules besides the drives that the case has.
    static std::vector<unsigned> Extras(const HandBackCase& c)
    {
        std::vector<unsigned> ids;
        if (c.gripper != nullptr)
            ids.push_back(GripperId);
        if (c.platform)
            ids.insert(ids.end(), WheelIds.begin(), WheelIds.end());
        return ids;
    }

    // At rest (enabled, or switched off), with the gripper and the wheels
    // the case has; idle in its mode for a few cycles, every joint moved by
    // 3 meanwhile (the gripper to GripperMovedTo, the wheels by
    // WheelsMovedBy); back to normal (connected again), recording.
    void IdleWhileMoved(const HandBackCase& c)
    {
        ASSERT_NO_FATAL_FAILURE(BuildOn(c.bus));
        if (c.gripper != nullptr) {
            ASSERT_NO_FATAL_FAILURE(MountGripper(c.gripper));
        }
        if (c.platform) {
            ASSERT_NO_FATAL_FAILURE(MountWheels());
        }
        if (!c.motorsOn)
            MotorsOff();
        ASSERT_TRUE(RunToRest());
        ASSERT_EQ(Ready(), c.motorsOn) << Published().hardwareStateString;
        const Zorvan::SteadyTime away = clock.Now();
        SetMode(c.idle);
        Tick(5);
        MovedUnheard(away, 3.0);
        if (c.gripper != nullptr)
            qtxEmulator->Update(GripperId, [](auto& m) { m.positionTicks = GripperTicks(GripperMovedTo); });
        if (c.platform) {
            qtxEmulator->Update(WheelIds[0], [](auto& m) { m.positionTicks += WheelsMovedBy; });
            qtxEmulator->Update(WheelIds[1], [](auto& m) { m.positionTicks -= WheelsMovedBy; });
        }
        SetMode(Zorvan::operationMode::Normal);
        if (c.idle == Zorvan::operationMode::SeriousFail) {
            ASSERT_FALSE(protocol->GetConnectionStatus());
            protocol->Connect();
        }
        HeardAgain();
        StartRecording();
        for (unsigned id : Extras(c))
            qtxEmulator->Update(id, [](auto& m) {
                m.received.clear();
                m.recordSetPoints = true;
            });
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
    ASSERT_NO_FATAL_FAILURE(IdleWhileMoved(c));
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
    // Every position the gripper and the wheels got, the first included,
    // was where they stood: they stayed where they were moved, through the
    // reset and the enable.
    for (unsigned id : Extras(c)) {
        const std::vector<ReceivedSetPoint> points = qtxEmulator->Get(id).received;
        ASSERT_FALSE(points.empty()) << "module " << id;
        for (std::size_t k = 0; k < points.size(); ++k)
            EXPECT_LE(std::abs(points[k].target - points[k].standing), 1) << "module " << id << " set-point " << k;
    }
    if (c.gripper != nullptr) {
        EXPECT_LE(std::abs(qtxEmulator->Get(GripperId).positionTicks - GripperTicks(GripperMovedTo)), 1);
        EXPECT_NEAR(robot->GetKinematic()->m_Tool->GetCurrentState(), GripperMovedTo, 1.0);
    }
    if (c.platform) {
        EXPECT_EQ(qtxEmulator->Get(WheelIds[0]).positionTicks, WheelsMovedBy);
        EXPECT_EQ(qtxEmulator->Get(WheelIds[1]).positionTicks, -WheelsMovedBy);
    }
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

// A2 answers nothing after the hand-back (it still hears): it gets no
// position, neither the one from before nor the reset's (taken from its
// stale report), and the others none beyond a limit.
class RobotDriveHandBackSilentTest : public RobotDriveHandBackTest {};

TEST_P(RobotDriveHandBackSilentTest, ADriveSilentAfterTheHandBackGetsNoPosition)
{
    ASSERT_NO_FATAL_FAILURE(IdleWhileMoved(GetParam()));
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

// A gripper closed on a part stands short of its command (state 0,
// closed) and squeezes by the difference. The controller drove it all
// along: a plain reset (which leaves QTX modules switched off) and the
// enable after it keep its command. Its set-point starts where it stands
// (the protocol holds it there), then steps back at the gripper's speed to
// the closed command, which its frames carry again. Switched off and on by
// the operator instead, or reset after its module restarted, its command
// is stale: it stays where it stands. The same tool set again while the
// motors stay on (and stay on through the reset after it, as modules whose
// reset leaves them enabled do): that reset starts the command where the
// gripper stands, and drives it from there on; closed on the part again,
// the next reset keeps the squeeze.
enum class BeforeTheEnable { Reset, MotorsOff, RestartThenReset, ToolAgainThenReset };

struct GripperResetCase {
    const char* name;
    BeforeTheEnable before;
    bool kept; // its command kept, else taken where it stands
};

class RobotDriveGripperResetTest : public RobotDriveGripperTest,
                                   public testing::WithParamInterface<GripperResetCase> {};

TEST_P(RobotDriveGripperResetTest, AGripperHoldingAPartKeepsItsCommandThroughAPlainReset)
{
    const GripperResetCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(BuildOn(DriveBus::Qtx));
    ASSERT_NO_FATAL_FAILURE(MountGripper("BusGripper.xml"));
    ASSERT_NO_FATAL_FAILURE(CloseOnPartAt(40.0));
    const std::int32_t part = GripperTicks(40.0);

    switch (c.before) {
    case BeforeTheEnable::Reset: robot->Reset(); break;
    case BeforeTheEnable::MotorsOff: MotorsOff(); break;
    case BeforeTheEnable::RestartThenReset:
        qtxEmulator->PowerCycle(GripperId, part);
        Tick(10);
        robot->Reset();
        break;
    case BeforeTheEnable::ToolAgainThenReset: {
        const auto keepEnabled = [this](bool keep) {
            for (unsigned j = 0; j <= joints; ++j)
                qtxEmulator->Update(j < joints ? Node(j) : GripperId, [&](auto& m) { m.resetKeepsEnabled = keep; });
        };
        ASSERT_TRUE(robot->SetTool("BusGripper.xml"));
        Tick(3);
        keepEnabled(true);
        robot->Reset();
        Tick(5);
        ASSERT_TRUE(Ready()) << Published().hardwareStateString;
        robot->EnableMotors(true); // nothing to enable
        keepEnabled(false);
        ASSERT_NO_FATAL_FAILURE(CloseOnPartAt(40.0));
        robot->Reset();
        break;
    }
    }
    Tick(5);
    qtxEmulator->Update(GripperId, [](auto& m) {
        m.received.clear();
        m.recordSetPoints = true;
    });
    robot->EnableMotors(true);
    Tick(40);
    EXPECT_TRUE(Ready()) << Published().hardwareStateString;
    const Zorvan::Kinematic::Tool::Tool& tool = *robot->GetKinematic()->m_Tool; // the tool set last
    const std::vector<ReceivedSetPoint> points = qtxEmulator->Get(GripperId).received;
    ASSERT_FALSE(points.empty());
    EXPECT_EQ(points.front().target, part);
    // Never further than its speed (3 units, 4.5 ticks) a cycle.
    for (std::size_t k = 1; k < points.size(); ++k)
        EXPECT_LE(std::abs(points[k].target - points[k - 1].target), 5) << "set-point " << k;
    EXPECT_EQ(points.back().target, c.kept ? GripperTicks(0.0) : part);
    EXPECT_NEAR(tool.GetTargetState(), c.kept ? 0.0 : 40.0, 1.0);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

const HandBackCase HandBackCases[] = {
    {DriveBus::CanOpen, Zorvan::operationMode::CANBridge},
    {DriveBus::Qtx, Zorvan::operationMode::CANBridge},
    {DriveBus::CanOpen, Zorvan::operationMode::SeriousFail},
    {DriveBus::Qtx, Zorvan::operationMode::SeriousFail},
    {DriveBus::CanOpen, Zorvan::operationMode::CANBridge, false},
    {DriveBus::Qtx, Zorvan::operationMode::CANBridge, false},
    {DriveBus::Qtx, Zorvan::operationMode::CANBridge, true, "BusGripper.xml"},
    {DriveBus::Qtx, Zorvan::operationMode::SeriousFail, true, "BusGripper.xml"},
    {DriveBus::Qtx, Zorvan::operationMode::CANBridge, false, "BusGripper.xml"},
    {DriveBus::Qtx, Zorvan::operationMode::CANBridge, true, "BusGripperRanged.xml"},
    {DriveBus::Qtx, Zorvan::operationMode::CANBridge, true, nullptr, true},
    {DriveBus::Qtx, Zorvan::operationMode::SeriousFail, false, "BusGripper.xml", true},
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
INSTANTIATE_TEST_SUITE_P(Qtx, RobotDriveGripperResetTest,
                         testing::Values(GripperResetCase{"reset", BeforeTheEnable::Reset, true},
                                         GripperResetCase{"motors_off", BeforeTheEnable::MotorsOff, false},
                                         GripperResetCase{"restart", BeforeTheEnable::RestartThenReset, false},
                                         GripperResetCase{"tool_again", BeforeTheEnable::ToolAgainThenReset, true}),
                         [](const testing::TestParamInfo<GripperResetCase>& info) {
                             return std::string(info.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Drives, RobotDriveRestartStandTest, testing::Values(DriveBus::CanOpen, DriveBus::Qtx),
                         [](const testing::TestParamInfo<DriveBus>& info) { return std::string(BusName(info.param)); });

} // namespace
} // namespace ZorvanTest
