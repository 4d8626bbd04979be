// The cyclic exchange's cases against emulated drives and I/O modules,
// ticked by hand on a fake clock in the order of the robot master's cycle:
// the skips, the IPO re-arm, the watchdogs, faults from the bus, drives
// that are not ready or leave operational, and a cycle beside a front end.

#include "CanOpenCycleSupport.h"

#include "hardware/can/SocketCanInterface.h"

#include "support/hardware/CanSeamPeer.h"

#include <algorithm>
#include <functional>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace ZorvanTest::CanOpenCycle;

class CanOpenCycleCaseTest : public ZorvanTest::CanOpenTest {};

// The cycle sends nothing without a bus or while a sequence holds the
// mutex; one drive not ready gets no set-point while the others that are
// ready get theirs, the velocity drives halt, and outputs still go.
TEST_F(CanOpenCycleCaseTest, Skips)
{
    Cell cell(AxisModuleCanOpen::CSP, true, true);
    auto& rig = cell.rig;
    DataTypes::RobotState state;
    state.dOuts[30] = true;
    for (int i = 0; i < 3; ++i)
        cell.Tick(state);

    rig.bus->Disconnect();
    EXPECT_THAT(cell.Tick(state), IsEmpty()) << "disconnected";
    ASSERT_TRUE(rig.bus->Connect());

    std::promise<void> locked, release;
    std::thread holder([&] {
        std::lock_guard lock(rig.protocol->Mutex());
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    EXPECT_THAT(cell.Tick(state), IsEmpty()) << "mutex held: no set-point, no SYNC";
    release.set_value();
    holder.join();
    // The reconnected bus has no transmit PDO yet: the first cycle finds every
    // drive dead, its SYNC brings them.
    cell.Tick(state);
    auto trace = cell.Tick(state);
    EXPECT_TRUE(Has(trace, "205" + Le(cell.Counts(0, state.targetJointPos[0]))));

    // Drive 6 drops to switched_on.
    rig.protocol->SDO().SendSDO(CanId(6u), 0x6040, 0, 2, 0x07);
    rig.protocol->SDO().RequestSDO(CanId(6u), 0x6041, 0);
    ASSERT_FALSE(rig.Axis(1)->is_enabled());
    rig.TakeTrace();
    trace = cell.Tick(state);
    // It takes no set-point; the others that are ready take theirs (the
    // robot's controlled stop), the velocity drive halts.
    for (unsigned node : cell.nodes)
        EXPECT_EQ(FramesOn(trace, 0x200 + node), node == 6 || node == 12 ? 0u : 1u) << node;
    EXPECT_TRUE(HasRun(trace, {"60C 2B 40 60 00 0F 01 00 00", "60C 23 FF 60 00 00 00 00 00"})) << "velocity halted";
    EXPECT_TRUE(Has(trace, "215 01 00")) << "outputs still go";
    EXPECT_EQ(trace.back(), "080");
}

// IPO: the interpolation bit goes off with a set-point, and on again with
// the set-point of the first cycle at least 5 ms later; no cycle waits.
TEST_F(CanOpenCycleCaseTest, IpoReArm)
{
    Cell cell(AxisModuleCanOpen::IPO, true, false, NoGaps, {}, {1.5});
    DataTypes::RobotState state;
    state.targetJointPos[0] = 1.5f;
    const std::string control = "605 2B 40 60 00 ";
    const std::string point = "205" + Le(cell.Counts(0, 1.5f));
    auto trace = cell.Tick(state);
    EXPECT_TRUE(HasRun(trace, {control + "0F 00 00 00", point}));
    for (int step = 1; step <= 2; ++step) {
        trace = cell.Tick(state, 2ms);
        EXPECT_TRUE(Has(trace, point));
        EXPECT_EQ(CountWith(trace, control), 0u) << step * 2 << " ms later: not yet";
        EXPECT_EQ(Waited(trace), 0ms);
    }
    trace = cell.Tick(state, 2ms);
    EXPECT_TRUE(HasRun(trace, {control + "1F 00 00 00", point})) << "6 ms later";
    EXPECT_EQ(Waited(trace), 0ms);
    trace = cell.Tick(state, 2ms);
    EXPECT_EQ(CountWith(trace, control), 0u) << "running: the set-point only";
    EXPECT_EQ(cell.rig.emulator.Position(5), cell.Counts(0, 1.5f));

    // A drive that never shows bit 12 is re-armed again and again, without
    // a wait.
    cell.rig.emulator.Update(5, [](auto& node) { node.interpolationBlocked = true; });
    cell.rig.protocol->SDO().SendSDO(CanId(5u), 0x6040, 0, 2, 0x0F);
    std::vector<std::string> words;
    for (int tick = 0; tick < 6; ++tick) {
        trace = cell.Tick(state);
        EXPECT_EQ(Waited(trace), 0ms);
        for (const std::string& entry : trace)
            if (entry.rfind(control, 0) == 0)
                words.push_back(entry.substr(control.size(), 2));
    }
    // The first cycle still has the last statusword of a running interpolation.
    EXPECT_THAT(words, ElementsAre("0F", "1F", "0F", "1F", "0F"));
}

// The transmit-PDO watchdog: a drive whose first transmit PDO misses so
// many SYNCs in a row (the robot file's PDOTimeoutSyncs, 5 without it) is
// dead at once, whatever the time, the whole code replaced; an I/O
// module's older than 1,999,999,999 ns is dead. A fresh frame brings either
// back.
TEST_F(CanOpenCycleCaseTest, TransmitPdoWatchdog)
{
    for (const int syncs : {5, 3}) {
        SCOPED_TRACE(syncs);
        ProtocolRig rig;
        const std::string file = NoGaps(ZorvanTest::ValidRobotFile()); // the clock moves only by hand
        rig.InitText(syncs == 5
                         ? file
                         : ZorvanTest::Mutated(file, "UsePDOs=\"true\"", "UsePDOs=\"true\" PDOTimeoutSyncs=\"3\""));
        ASSERT_EQ(rig.protocol->GetPdoTimeoutSyncs(), syncs);
        rig.protocol->AddDIOModule(CanId(20u), 8, 8, -1);
        rig.Dio(0)->m_InputBytes.store(1);
        const DataTypes::RobotState state;
        const auto start = rig.clock.Now();
        rig.protocol->SendSync();
        rig.Inject(0x185, {0x37, 0x02, 0, 0, 0, 0, 0, 0x08}); // the answer to that SYNC
        rig.Inject(0x194, {0x01});
        EXPECT_EQ(rig.Axis(0)->m_ErrorCode.load(), JointErrorCode::NoError);
        EXPECT_EQ(rig.Dio(0)->m_ErrorCode.load(), JointErrorCode::NoError);
        rig.Axis(0)->m_ErrorCode.store(JointErrorCode::CommWatchdog);

        for (int n = 1; n < syncs; ++n)
            rig.protocol->SendSync();
        rig.clock.Set(start + 1999999999ns);
        rig.protocol->SetJoints(state);
        EXPECT_EQ(rig.Axis(0)->m_ErrorCode.load(), JointErrorCode::CommWatchdog) << syncs - 1 << " SYNCs missed";
        EXPECT_EQ(rig.Dio(0)->m_ErrorCode.load(), JointErrorCode::NoError);
        EXPECT_EQ(rig.Axis(1)->m_ErrorCode.load(), JointErrorCode::ModuleDead) << "never sent one";
        rig.protocol->SendSync();
        rig.protocol->SetJoints(state);
        EXPECT_EQ(rig.Axis(0)->m_ErrorCode.load(), JointErrorCode::ModuleDead) << "the whole code replaced";
        EXPECT_EQ(rig.Dio(0)->m_ErrorCode.load(), JointErrorCode::NoError) << "an I/O module goes by time";
        rig.clock.Advance(1ns);
        rig.protocol->SetJoints(state);
        EXPECT_EQ(rig.Dio(0)->m_ErrorCode.load(), JointErrorCode::ModuleDead);
        rig.Inject(0x185, {0x37, 0x02, 0, 0, 0, 0, 0, 0x08});
        rig.Inject(0x194, {0x01});
        EXPECT_EQ(rig.Axis(0)->m_ErrorCode.load(), JointErrorCode::NoError);
        EXPECT_EQ(rig.Dio(0)->m_ErrorCode.load(), JointErrorCode::NoError);
        // Time alone does not kill a drive: without SYNCs no answer is due.
        rig.clock.Advance(10s);
        rig.protocol->SetJoints(state);
        EXPECT_EQ(rig.Axis(0)->m_ErrorCode.load(), JointErrorCode::NoError);
    }
}

// No frame for more than 2 s: the 101st late cycle gives the bus up; a
// frame in between starts the count again.
TEST_F(CanOpenCycleCaseTest, BusWatchdog)
{
    ProtocolRig rig;
    rig.InitValid();
    const DataTypes::RobotState state;
    rig.Inject(0x705, {0x05});
    rig.clock.Advance(2s);
    rig.protocol->SetJoints(state);
    EXPECT_EQ(rig.protocol->GetTimeoutCount(), 0) << "2 s is not late";
    rig.clock.Advance(1ns);
    for (int i = 0; i < 100; ++i)
        rig.protocol->SetJoints(state);
    EXPECT_EQ(rig.protocol->GetTimeoutCount(), 100);
    rig.Inject(0x705, {0x05});
    EXPECT_EQ(rig.protocol->GetTimeoutCount(), 0);
    DrainRelay();
    rig.clock.Advance(2001ms);
    for (int i = 0; i < 100; ++i)
        rig.protocol->SetJoints(state);
    EXPECT_TRUE(rig.bus->IsConnected());
    EXPECT_THAT(Lines(LogLevel::INFO), IsEmpty());
    rig.protocol->SetJoints(state);
    EXPECT_FALSE(rig.bus->IsConnected()) << "the main loop connects again";
    EXPECT_THAT(Lines(LogLevel::INFO), ElementsAre("CANopen: Connection timed out, disconnecting"));
    EXPECT_EQ(rig.protocol->GetTimeoutCount(), 0);
}

// SDO mode: a drive whose answers stop is dead within the bound; it may
// still hear, so its set-points go on (its last statusword said enabled);
// its answers back, it is alive again.
TEST_F(CanOpenCycleCaseTest, SdoModeWatchdog)
{
    Cell cell(AxisModuleCanOpen::CSP, false, false);
    auto& rig = cell.rig;
    DataTypes::RobotState state;
    for (int i = 0; i < 3; ++i)
        cell.Tick(state);
    rig.emulator.Update(7, [](auto& node) { node.sdo = false; });
    const auto silent = rig.clock.Now();
    std::vector<std::string> trace;
    while (!HasError(rig.Axis(2)->m_ErrorCode.load(), JointErrorCode::ModuleDead)) {
        trace = cell.Tick(state);
        if (!HasError(rig.Axis(2)->m_ErrorCode.load(), JointErrorCode::ModuleDead)) {
            EXPECT_TRUE(Has(trace, "605 23 7A 60 00" + Le(cell.Counts(0, state.targetJointPos[0]))));
        }
        ASSERT_LT(rig.clock.Now() - silent, 2100ms) << "marked within 2 s and a cycle";
    }
    EXPECT_GE(rig.clock.Now() - silent, 2s);
    trace = cell.Tick(state);
    EXPECT_EQ(CountWith(trace, " 23 7A 60 00"), 6u) << "silent, it may still hear: its set-point goes on";
    EXPECT_EQ(trace.back(), "080");
    rig.emulator.Update(7, [](auto& node) { node.sdo = true; });
    for (int i = 0; i < 6; ++i)
        trace = cell.Tick(state);
    EXPECT_EQ(rig.Axis(2)->m_ErrorCode.load(), JointErrorCode::NoError) << "its statusword poll answered";
    EXPECT_EQ(CountWith(trace, " 23 7A 60 00"), 6u);
}

// Faults of the bus: nodes that answer no SDO or nothing at all never make a
// cycle longer than its own pauses; short transmit PDOs are dropped with
// their line; a restarted node loses its PDO set-up and goes dead.
TEST_F(CanOpenCycleCaseTest, FaultsFromTheBus)
{
    for (const bool pdo : {true, false}) {
        for (const bool silent : {true, false}) {
            SCOPED_TRACE(testing::Message() << (pdo ? "PDO" : "SDO") << (silent ? " silent" : " no SDO"));
            Cell cell(AxisModuleCanOpen::CSP, pdo, false);
            DataTypes::RobotState state;
            for (unsigned node : cell.nodes)
                cell.rig.emulator.Update(node, [&](auto& n) {
                    n.silent = silent;
                    n.sdo = false;
                });
            bool timedOut = false;
            for (int tick = 1; tick <= 250 && !timedOut; ++tick) {
                const auto trace = cell.Tick(state);
                EXPECT_LE(Waited(trace), 1ms + 8 * 500us + 6 * 500us);
                timedOut = !cell.rig.bus->IsConnected();
            }
            // Silent drives: only the I/O modules keep the bus alive.
            EXPECT_FALSE(timedOut);
        }
    }

    Cell cell(AxisModuleCanOpen::CSP, true, false);
    auto& rig = cell.rig;
    DataTypes::RobotState state;
    for (int i = 0; i < 3; ++i)
        cell.Tick(state);
    DrainRelay();
    const double before = rig.Axis(0)->m_PositionActual.load();
    rig.emulator.Update(5, [](auto& node) { node.pdoLength = 6; });
    state.targetJointPos[0] = 10;
    cell.Tick(state);
    EXPECT_EQ(rig.Axis(0)->m_PositionActual.load(), before);
    EXPECT_THAT(Lines(LogLevel::ERROR), ElementsAre("CANopen: Dropped short TPDO from node 0x05 (ID 0x185, length 6)"));

    rig.emulator.Restart(6);
    EXPECT_THAT(Lines(LogLevel::WARN),
                testing::Contains("CANopen: Device 6 restarted, its configuration is written again at the next "
                                  "reset before it may be enabled"));
    EXPECT_TRUE(rig.Axis(1)->m_Restarted.load());
    EXPECT_FALSE(rig.Axis(1)->m_PDOSetUp.load());
    const auto restarted = rig.clock.Now();
    while (!HasError(rig.Axis(1)->m_ErrorCode.load(), JointErrorCode::ModuleDead)) {
        cell.Tick(state);
        ASSERT_LT(rig.clock.Now() - restarted, 2100ms);
    }
    const auto trace = cell.Tick(state);
    for (unsigned node : cell.nodes)
        EXPECT_EQ(FramesOn(trace, 0x200 + node), node == 6 ? 0u : 1u) << "none to the dead drive, the others' go";
}

// A drive whose mode of operation is not the one its set-up asked for
// (the write of 0x6060 refused, or another mode shown in 0x6061 or in its
// first transmit PDO) is not ready: it is not enabled, it takes no
// set-point (the others take theirs), and the error names it with both
// modes.
TEST_F(CanOpenCycleCaseTest, DriveInAnotherModeIsNotReady)
{
    struct Case {
        const char* name;
        std::function<void(ZorvanTest::CanOpenNodeEmulator&)> prepare;
        const char* line;
        const char* shortText;
    };
    const Case cases[] = {
        {"0x6060 refused", [](auto& emulator) { emulator.SetObject(10, 0x6502, 0, 4, 0x165, false); }, // no CSP
         "mode of operation 8 asked (refused), 0 reported", "MODE_0x0A_ASKED_8_REPORTED_0"},
        {"another mode shown", [](auto& emulator) { emulator.Update(10, [](auto& node) { node.displayedMode = 7; }); },
         "mode of operation 8 asked, 7 reported", "MODE_0x0A_ASKED_8_REPORTED_7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cell cell(AxisModuleCanOpen::CSP, true, false, {}, c.prepare);
        auto& rig = cell.rig;
        const auto errors = TextsOf(cell.setUpLines, LogLevel::ERROR);
        EXPECT_THAT(errors, testing::Contains(std::string("CANopen: Joint 0x0A not ready: ") + c.line));
        EXPECT_THAT(errors, testing::Contains(std::string("CANopen: Joint 0x0A not enabled: ") + c.line));
        EXPECT_NE(rig.emulator.GetObject(10, 0x6041, 0) & 0x6F, 0x27u) << "not enabled";
        EXPECT_EQ(rig.emulator.GetObject(5, 0x6041, 0) & 0x6F, 0x27u) << "the others are";
        EXPECT_FALSE(rig.protocol->IsMotorsEnabled());
        DataTypes::RobotState state;
        for (int tick = 1; tick <= 5; ++tick) {
            state.targetJointPos[0] = 0.001f * static_cast<float>(tick);
            const auto trace = cell.Tick(state);
            EXPECT_FALSE(cell.SetPointTo(trace, 10)) << tick;
            EXPECT_TRUE(cell.SetPointTo(trace, 5)) << tick;
        }
        EXPECT_EQ(cell.ErrorShort(), c.shortText);
        EXPECT_EQ(cell.Code(5),
                  JointErrorCode::NotReady | JointErrorCode::DriverError | JointErrorCode::MotorNotEnabled);
    }

    // A drive that shows another mode while it runs: held from the SYNC that
    // brings it, logged once.
    Cell cell(AxisModuleCanOpen::CSP, true, false);
    auto& rig = cell.rig;
    DataTypes::RobotState state;
    for (int tick = 1; tick <= 3; ++tick)
        cell.Tick(state);
    EXPECT_TRUE(cell.AnySetPoint(cell.Tick(state)));
    rig.emulator.Update(10, [](auto& node) { node.dictionary[{0x6061, 0}].value = 1; });
    EXPECT_TRUE(cell.AnySetPoint(cell.Tick(state))) << "its SYNC brings the mode";
    for (int tick = 1; tick <= 3; ++tick) {
        const auto trace = cell.Tick(state);
        EXPECT_FALSE(cell.SetPointTo(trace, 10)) << tick;
        EXPECT_TRUE(cell.SetPointTo(trace, 9)) << tick;
    }
    EXPECT_THAT(Lines(LogLevel::ERROR),
                ElementsAre("CANopen: Joint 0x0A not ready: mode of operation 8 asked, 1 reported"));
    EXPECT_EQ(cell.ErrorShort(), "MODE_0x0A_ASKED_8_REPORTED_1");
    EXPECT_FALSE(rig.protocol->IsMotorsEnabled());
}

// A drive that leaves NMT operational (a heartbeat says pre-operational or
// stopped, or a boot-up) takes no set-point from the next tick on (the
// others take theirs: the robot stops along a controlled stop), the motors
// count as off, and the error names the drive. An error reset starts it
// again.
TEST_F(CanOpenCycleCaseTest, DriveThatLeavesOperationalTakesNoSetPointAtOnce)
{
    struct Case {
        const char* name;
        std::function<void(ZorvanTest::CanOpenNodeEmulator&)> leave;
        const char* shortText;
    };
    const Case cases[] = {
        {"pre-operational", [](auto& emulator) { emulator.ChangeNmtState(6, 0x7F); }, "NMT_0x06_PRE-OPERATIONAL"},
        {"stopped", [](auto& emulator) { emulator.ChangeNmtState(6, 0x04); }, "NMT_0x06_STOPPED"},
        {"boot-up", [](auto& emulator) { emulator.Restart(6); }, "NMT_0x06_BOOT-UP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cell cell(AxisModuleCanOpen::CSP, true, false, NoGaps);
        auto& rig = cell.rig;
        DataTypes::RobotState state;
        for (int tick = 1; tick <= 3; ++tick)
            cell.Tick(state, 10ms);
        ASSERT_TRUE(cell.AnySetPoint(cell.Tick(state, 10ms)));
        ASSERT_TRUE(rig.protocol->IsMotorsEnabled());
        c.leave(rig.emulator);
        for (int tick = 1; tick <= 10; ++tick) {
            state.targetJointPos[0] = 0.001f * static_cast<float>(tick);
            const auto trace = cell.Tick(state, 10ms);
            EXPECT_FALSE(cell.SetPointTo(trace, 6)) << tick;
            EXPECT_TRUE(cell.SetPointTo(trace, 5)) << tick;
            EXPECT_EQ(trace.back(), "080");
        }
        EXPECT_FALSE(rig.protocol->IsMotorsEnabled());
        EXPECT_EQ(cell.ErrorShort(), c.shortText);
        constexpr auto Held = JointErrorCode::NotReady | JointErrorCode::CommWatchdog | JointErrorCode::MotorNotEnabled;
        EXPECT_EQ(cell.Code(1) & Held, Held);

        // The reset starts the drive again and sets it up; then it runs,
        // from where the drives stand: A1 stays at 0.01 while commanded to 1.
        DrainRelay();
        rig.protocol->ResetError();
        EXPECT_THAT(Lines(LogLevel::INFO), testing::Contains("CANopen: NMT-Request ENTER_OPERATIONAL for device 0x06"));
        EXPECT_EQ(rig.emulator.Get(6).nmtState, 0x05);
        state.targetJointPos[0] = 1.0f;
        cell.Tick(state, 10ms);
        rig.protocol->EnableMotors(true);
        const std::int32_t held = rig.emulator.Position(5);
        cell.Tick(state, 10ms);
        EXPECT_EQ(rig.emulator.Position(5), held) << "a command elsewhere is not taken";
        EXPECT_EQ(cell.ErrorShort(), "HELD_0x05") << "and says so";
        state.targetJointPos = state.actualJointPos;
        cell.Tick(state, 10ms);
        const auto trace = cell.Tick(state, 10ms);
        for (unsigned node : cell.nodes)
            EXPECT_EQ(FramesOn(trace, 0x200 + node), 1u) << node;
        EXPECT_EQ(cell.ErrorShort(), "operation_enabled");
        EXPECT_EQ(rig.emulator.Position(5), cell.Counts(0, 0.01f));
    }
}

// PDO mode: a drive whose first transmit PDO misses 5 SYNCs in a row is dead
// at the next tick, whatever the cycle time; its set-points still go (it may
// still hear them).
TEST_F(CanOpenCycleCaseTest, DriveWithoutTransmitPdosIsDeadAfterFiveSyncs)
{
    Cell cell(AxisModuleCanOpen::CSP, true, false, NoGaps);
    auto& rig = cell.rig;
    DataTypes::RobotState state;
    for (int tick = 1; tick <= 3; ++tick)
        cell.Tick(state, 10ms);
    rig.emulator.Update(6, [](auto& node) { node.pdo = false; });
    // Silent, it may still hear: the others' controlled stop goes to it too
    // (its last statusword said enabled).
    std::vector<bool> setPoints;
    for (int tick = 1; tick <= 10; ++tick) {
        const auto trace = cell.Tick(state, 10ms);
        setPoints.push_back(cell.SetPointTo(trace, 6));
        EXPECT_TRUE(cell.SetPointTo(trace, 5)) << "the others take theirs";
    }
    EXPECT_THAT(setPoints, ElementsAre(true, true, true, true, true, true, true, true, true, true));
    EXPECT_EQ(cell.Code(1), JointErrorCode::ModuleDead);
    EXPECT_EQ(cell.ErrorShort(), "DEAD");
    EXPECT_FALSE(rig.protocol->IsMotorsEnabled());
    rig.emulator.Update(6, [](auto& node) { node.pdo = true; });
    cell.Tick(state, 10ms);
    EXPECT_TRUE(cell.AnySetPoint(cell.Tick(state, 10ms))) << "its PDOs back";
}

// Handed back after the cycle idled (another master drove the bus and
// moved A1, still enabled): no drive takes a set-point before two transmit
// PDOs agree on where it stands, none while A1's command from before is
// elsewhere (held there without a complaint: the robot master takes it
// there), and A1's first one is where it reported it stands.
TEST_F(CanOpenCycleCaseTest, AfterTheCycleIdledNoDriveTakesASetPointBeforeItReported)
{
    Cell cell(AxisModuleCanOpen::CSP, true, false, NoGaps);
    auto& rig = cell.rig;
    DataTypes::RobotState state;
    for (int tick = 1; tick <= 3; ++tick)
        cell.Tick(state, 10ms);
    const std::int32_t moved = cell.Counts(0, 2.0f);
    rig.emulator.SetObject(5, 0x6064, 0, 4, static_cast<std::uint32_t>(moved), false);
    rig.protocol->ForgetDriveReports();
    DrainRelay();
    EXPECT_FALSE(cell.AnySetPoint(cell.Tick(state, 10ms))) << "none heard since";
    EXPECT_FALSE(cell.AnySetPoint(cell.Tick(state, 10ms))) << "one report: the next tells whether it glitched";
    EXPECT_FALSE(cell.AnySetPoint(cell.Tick(state, 10ms))) << "A1 commanded elsewhere";
    EXPECT_FALSE(rig.Axis(0)->FollowsSetPoints());
    EXPECT_EQ(cell.ErrorShort(), "operation_enabled");
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR), testing::IsEmpty());
    state.targetJointPos[0] = 2.0f;
    const auto trace = cell.Tick(state, 10ms);
    for (unsigned node : cell.nodes)
        EXPECT_TRUE(cell.SetPointTo(trace, node)) << node;
    EXPECT_EQ(rig.emulator.Position(5), moved);
    EXPECT_TRUE(rig.Axis(0)->FollowsSetPoints());
}

// The first cycle after the connect finds no transmit PDO yet (the SYNC
// that brings the first is sent at its end) and reads every drive as dead.
// An enable then asks each such drive where it stands and enables the ones
// that answer; one that answers nothing stays off, with its line.
TEST_F(CanOpenCycleCaseTest, EnableBeforeTheFirstTransmitPdosAsksTheDrives)
{
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "A3 answers" : "A3 silent");
        Cell cell(AxisModuleCanOpen::CSP, true, false, NoGaps);
        auto& rig = cell.rig;
        rig.protocol->EnableMotors(false);
        if (!answers)
            rig.emulator.Update(7, [](auto& node) {
                node.sdo = false;
                node.pdo = false;
            });
        DataTypes::RobotState state;
        rig.protocol->SetJoints(state);
        ASSERT_TRUE(rig.Axis(0)->IsSilent()) << "no transmit PDO yet";
        DrainRelay();
        rig.protocol->EnableMotors(true);
        const auto errors = TextsOf(DrainRelay(), LogLevel::ERROR);
        for (unsigned node : cell.nodes)
            EXPECT_EQ((rig.emulator.GetObject(node, 0x6041, 0) & 0x6F) == 0x27u, answers || node != 7) << node;
        EXPECT_EQ(testing::Matches(testing::Contains(
                      "CANopen: Joint 0x07 not enabled: it does not answer, where it stands is unknown"))(errors),
                  !answers)
            << testing::PrintToString(errors);
    }
}

// For ThreadSanitizer: a 4 ms cycle over the SocketCAN binding's seam,
// the emulated nodes answering every SYNC with their transmit PDOs on the
// binding's reader, while a front end switches the motors on and off (the
// cycle holding back meanwhile, as under the robot master's hardware-busy
// flag) and adds and removes an I/O module.
TEST_F(CanOpenCycleCaseTest, CycleBesideFrontEnd)
{
    ZorvanTest::CanSeamPeer peer;
    ZorvanTest::CanOpenNodeEmulator emulator(peer.Bus());
    emulator.AddDrive(5);
    emulator.AddDrive(6);
    emulator.AddDigitalIO(9, 2, 1);
    emulator.AddDigitalIO(12, 1, 1);
    auto can = std::make_shared<Zorvan::Hardware::CANInterfaceSocketCAN>([&] { return peer.Open(); });
    HardwareProtocolCANopen protocol(can, AxisModuleCanOpen::CSP);
    protocol.SetWaitFunction([&](std::chrono::nanoseconds pause) {
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, std::chrono::milliseconds(2)));
        emulator.Poll();
    });
    protocol.AddExternalJoint(External(5), -1);
    protocol.AddExternalJoint(External(6, ExternalAxis::Velocity, 10), -1);
    protocol.AddDIOModule(CanId(9u), 16, 8, -1);
    protocol.Connect();
    ASSERT_TRUE(protocol.GetConnectionStatus());

    std::atomic<bool> stop{false};
    std::atomic<bool> busy{false}; // the robot master's hardware-busy flag
    std::atomic<int> ticks{0};
    std::thread tick([&] {
        DataTypes::RobotState state;
        HardwareProtocol::ErrorCodes codes{};
        std::string text, shortText;
        while (!stop.load()) {
            if (busy.load()) { // the exchange waits while the front end enables
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
                continue;
            }
            state.targetJointPos[6] = static_cast<float>(ticks.load() % 100) * 0.01f;
            state.dOuts[20] = !state.dOuts[20];
            protocol.SetJoints(state);
            protocol.GetJoints(&state);
            protocol.SendSync();
            protocol.GetErrorCodes(codes);
            protocol.GetErrorShort(shortText, text);
            protocol.SetDigitalOutputs(state.dOuts);
            protocol.GetDigitalInputs(state.dIns);
            ++ticks;
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    });
    for (int round = 0; round < 3; ++round) {
        // (a list change switches enabled motors off first)
        protocol.AddDIOModule(CanId(12u), 8, 8, -1);
        DrainRelay();
        busy = true;
        protocol.EnableMotors(true);
        busy = false;
        // The enable is taken, also when it comes before the cycle has
        // heard the drives' first transmit PDOs (the cycle may have read
        // them as silent): no drive refused, the position drive reports
        // operation enabled.
        std::vector<std::string> refused;
        for (const std::string& line : TextsOf(DrainRelay(), LogLevel::ERROR))
            if (line.find("not enabled") != std::string::npos)
                refused.push_back(line);
        EXPECT_THAT(refused, testing::IsEmpty()) << "round " << round;
        if (!refused.empty())
            break;
        EXPECT_TRUE(WaitUntil([&] { return (emulator.GetObject(5, 0x6041, 0) & 0x6Fu) == 0x27u; }));
        // Set-points flow once the cycle has seen the enabled drive and its
        // command has come to where the drive was enabled.
        const unsigned taken = emulator.Get(5).pdosTaken;
        EXPECT_TRUE(WaitUntil([&] { return emulator.Get(5).pdosTaken > taken + 2; }));
        busy = true;
        protocol.EnableMotors(false);
        busy = false;
        protocol.RemoveDIOModule(1);
    }
    EXPECT_TRUE(WaitUntil([&] { return ticks.load() > 20; }));
    stop = true;
    tick.join();
    EXPECT_GT(emulator.Get(9).pdosTaken, 0u) << "outputs arrived by PDO";
    protocol.Disconnect();
}

} // namespace

namespace {

using namespace std::chrono_literals;
using namespace ZorvanTest::CanOpenCycle;

// A drive that answered no SDO while the controller connected (its
// heartbeat, identification, parameters and PDO mapping never taken) reads
// dead; once it answers again, the reset sets up what it did not confirm
// and the enable brings it back: it sends its transmit PDOs and takes its
// set-points.
TEST_F(CanOpenCycleCaseTest, DriveThatMissedItsStartUpComesBackAfterReset)
{
    Cell cell(AxisModuleCanOpen::CSP, true, false, NoGaps,
              [](auto& emulator) { emulator.Update(7, [](auto& node) { node.sdo = false; }); });
    auto& rig = cell.rig;
    EXPECT_THAT(TextsOf(cell.setUpLines, LogLevel::ERROR),
                testing::Contains("CANopen: PDOs of joint 0x07 not confirmed (0 of 29 writes): set up again at the "
                                  "next reset"));
    EXPECT_THAT(TextsOf(cell.setUpLines, LogLevel::WARN),
                ElementsAre("CANopen: Device 7 confirmed nothing while connecting: its configuration is written at "
                            "the next reset before it may be enabled"));
    DataTypes::RobotState state;
    for (int tick = 1; tick <= 8; ++tick)
        cell.Tick(state, 10ms);
    EXPECT_EQ(cell.Code(2), JointErrorCode::ModuleDead);
    EXPECT_EQ(cell.ErrorShort(), "DEAD");

    rig.emulator.Update(7, [](auto& node) { node.sdo = true; });
    rig.protocol->ResetError();
    cell.Tick(state, 10ms);
    rig.protocol->EnableMotors(true);
    for (int tick = 1; tick <= 3; ++tick)
        cell.Tick(state, 10ms);
    EXPECT_EQ(cell.Code(2), JointErrorCode::NoError);
    EXPECT_TRUE(rig.Axis(2)->is_enabled());
    EXPECT_TRUE(rig.Axis(2)->m_PDOSetUp.load());
    EXPECT_FALSE(rig.Axis(2)->m_StartUpMissed.load());
    EXPECT_EQ(cell.ErrorShort(), "operation_enabled");
    EXPECT_EQ(rig.emulator.GetObject(7, 0x1017, 0), 1000u) << "its heartbeat";
    EXPECT_EQ(rig.Axis(2)->m_SoftwareVersion.Get(), "FW-1.0");
    state.targetJointPos = state.actualJointPos;
    state.targetJointPos[2] += 0.01f;
    const auto trace = cell.Tick(state, 10ms);
    EXPECT_EQ(FramesOn(trace, 0x207), 1u) << "its set-point";
    cell.Tick(state, 10ms);
    EXPECT_EQ(rig.emulator.Position(7), cell.Counts(2, state.targetJointPos[2]));
}

} // namespace
