// Where a QTX axis starts when it follows set-points again, and how soon a
// module that went silent, does not get our frames or lost its power is
// reported: against emulated modules that record every position frame they
// receive, judged (none away from where an axis stands while it does not
// follow, none beyond the joint's velocity or acceleration limit once it
// does). The caller commands the joints as the robot master would: smooth
// moves, a braking ramp once an error is reported, and its commanded joints
// re-synced to the actual ones when it enables.

#include "QtxTestRig.h"

#include "support/hardware/ReceivedSetPoints.h"

#include <array>
#include <cmath>

namespace {

using ZorvanTest::AxisSetPointLimits;
using ZorvanTest::JudgeReceived;

constexpr auto CycleTime = 10ms; // the fixture's CycleTimeMS
constexpr double Velocity = 50; // degrees per second: above the moves below
constexpr double Acceleration = 500; // degrees per second squared
constexpr double Braking = 400; // the caller's braking ramp
constexpr unsigned Axes = 6;
constexpr unsigned Ids[Axes] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60};

class QtxStartTest : public QtxTest {
protected:
    void SetUp() override
    {
        QtxTest::SetUp();
        rig.StartEmulated("Robot6.xml");
        rig.EnableWhereTheyStand();
        for (unsigned id : Ids)
            rig.emulator.Update(id, [](auto& module) { module.recordSetPoints = true; });
        DrainRelay();
    }

    // One cycle, CycleTime after the last.
    void Tick()
    {
        previous = commanded;
        commanded = rig.state.targetJointPos;
        rig.clock.Advance(CycleTime);
        rig.Cycle();
    }
    // Joints 0 and 1 together: a smooth move by `by` degrees over `ticks`
    // cycles from the commanded positions, of which the first `run` cycles.
    void Move(double by, int ticks, int run = -1)
    {
        const std::array<float, 9> from = rig.state.targetJointPos;
        for (int t = 1; t <= (run < 0 ? ticks : run); ++t) {
            const double s = static_cast<double>(t) / ticks;
            for (unsigned j : {0u, 1u})
                rig.state.targetJointPos[j] = static_cast<float>(from[j] + by * s * s * (3 - 2 * s));
            Tick();
        }
    }
    // The caller goes on as it was moving, for `ticks` cycles.
    void Continue(int ticks)
    {
        for (int t = 0; t < ticks; ++t) {
            const std::array<float, 9> now = rig.state.targetJointPos;
            for (unsigned j = 0; j < 9; ++j)
                rig.state.targetJointPos[j] = now[j] + (now[j] - previous[j]);
            Tick();
        }
    }
    // The caller's stop: every joint's step shrinks by the braking ramp
    // until it stands.
    void Brake()
    {
        std::array<double, 9> step{};
        for (unsigned j = 0; j < 9; ++j)
            step[j] = static_cast<double>(rig.state.targetJointPos[j]) - previous[j];
        const double change = Braking * std::pow(std::chrono::duration<double>(CycleTime).count(), 2);
        for (bool moving = true; moving;) {
            moving = false;
            for (unsigned j = 0; j < 9; ++j) {
                step[j] = step[j] > 0 ? std::max(0.0, step[j] - change) : std::min(0.0, step[j] + change);
                rig.state.targetJointPos[j] = static_cast<float>(rig.state.targetJointPos[j] + step[j]);
                moving = moving || step[j] != 0.0;
            }
            Tick();
        }
    }
    // The caller's enable: the commanded joints from where the axes stand.
    void EnableAndResync()
    {
        rig.qtx->EnableMotors(true);
        Tick();
        rig.state.targetJointPos = rig.state.actualJointPos;
        Tick();
    }
    // Cycles, the caller going on as it was moving, until the error text
    // reports an error (as the robot master asks for it every cycle); how
    // many (at most 50).
    int TicksUntilReported()
    {
        for (int t = 1; t <= 50; ++t) {
            Continue(1);
            if (rig.qtx->GetErrorShort() != "NoError")
                return t;
        }
        return 99;
    }
    // Every module's set-points judged; those of `except` only before
    // `from` and after `to` (a module that lost its link stops at once
    // where it was last sent: a fault's stop, not a set-point's).
    void ExpectJudged(unsigned except = 0, std::size_t from = 0, std::size_t to = 0)
    {
        const AxisSetPointLimits limits{100, 0, Velocity, Acceleration, CycleTime};
        for (unsigned id : Ids) {
            auto received = rig.emulator.Get(id).received;
            if (id == except) {
                EXPECT_THAT(JudgeReceived({received.begin(), received.begin() + static_cast<long>(from)}, limits),
                            IsEmpty());
                received.erase(received.begin(), received.begin() + static_cast<long>(to));
            }
            EXPECT_THAT(JudgeReceived(received, limits), IsEmpty()) << std::hex << id;
        }
    }
    std::size_t Received(unsigned id) const { return rig.emulator.Get(id).received.size(); }
    ZorvanTest::ReceivedSetPoint LastReceived(unsigned id) const { return rig.emulator.Get(id).received.back(); }

    std::array<float, 9> previous{}; // commanded in the cycle before the last
    std::array<float, 9> commanded{}; // commanded in the last cycle
};

} // namespace

// A module that stops answering mid-motion is dead after three cycles and
// reported a few cycles later (the robot file's IgnoreErrors, 5), not after
// 2 s. It may still hear: as long as its last answer said enabled it is
// sent what the others are (the caller's braking), and comes to rest with
// them instead of at once; answering again, it goes on from there. (One
// that does not hear trips its own watchdog: see the next test.)
TEST_F(QtxStartTest, SilentModuleIsReportedWithinAFewCycles)
{
    Move(10, 100, 50); // half-way: 15 degrees/s
    rig.emulator.Update(0x20, [](auto& module) { module.silent = true; });
    int dead = 0;
    while (rig.Axis(1)->m_ErrorCode.load() != JointErrorCode::ModuleDead && dead < 50) {
        Continue(1);
        ++dead;
    }
    EXPECT_EQ(dead, Zorvan::Hardware::HardwareProtocolQTXCANV2::SilentCycles);
    const int reported = dead + TicksUntilReported();
    EXPECT_LE(reported, dead + rig.qtx->GetIgnoreErrors() + 1) << "tens of milliseconds";
    EXPECT_EQ(rig.qtx->GetErrorShort(), "_DEAD");
    Brake();
    const auto last = LastReceived(0x20);
    EXPECT_EQ(last.target, last.standing) << "it came to rest where it was sent";

    rig.emulator.Update(0x20, [](auto& module) { module.silent = false; });
    DrainRelay();
    Tick();
    Tick();
    EXPECT_EQ(rig.qtx->GetErrorShort(), "NoError");
    EXPECT_TRUE(rig.qtx->IsMotorsEnabled());
    Move(-5, 100);
    ExpectJudged();
}

// Frames that do not reach a module (300 ms) make it dead within three
// cycles; when they reach it again its watchdog has tripped and says so; a
// reset and an enable start it where it stands.
TEST_F(QtxStartTest, UnreachableModuleIsReportedAndStartsWhereItStands)
{
    rig.emulator.Update(0x10, [](auto& module) { module.watchdog = 50ms; });
    Move(10, 100, 50);
    const std::size_t before = Received(0x10);
    rig.emulator.Update(0x10, [](auto& module) { module.deaf = true; });
    const int reported = TicksUntilReported();
    EXPECT_LE(reported, Zorvan::Hardware::HardwareProtocolQTXCANV2::SilentCycles + rig.qtx->GetIgnoreErrors() + 1);
    EXPECT_EQ(rig.Axis(0)->m_ErrorCode.load(), JointErrorCode::ModuleDead);
    Brake();
    for (int t = 0; t < 30; ++t)
        Tick();
    rig.emulator.Update(0x10, [](auto& module) { module.deaf = false; });
    DrainRelay();
    Tick();
    Tick();
    EXPECT_EQ(rig.Axis(0)->m_ErrorCode.load(), JointErrorCode::CommWatchdog | JointErrorCode::MotorNotEnabled);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                Contains("QTXCANv2: Communication watch dog timer event on ID 0x12 (axis 1)! 0: 0 - 0: 0"));
    EXPECT_EQ(rig.qtx->GetErrorShort(), "_MNE_COM");

    rig.qtx->ResetError();
    EnableAndResync();
    EXPECT_TRUE(rig.qtx->IsMotorsEnabled());
    Move(-4, 100);
    ExpectJudged(0x10, before, before);
}

// A module back after a power loss reports itself as restarted, not as an
// ordinary disable; its encoder reads elsewhere now. It is sent where it
// stands, and enabled it starts there: a caller that does not re-sync gets
// it held and reported, one that does moves it from there. The same after
// the modules' controllers are restarted and after a disable during motion.
TEST_F(QtxStartTest, RestartedOrDisabledModuleStartsWhereItStands)
{
    Move(10, 100, 50);
    DrainRelay();
    rig.emulator.PowerCycle(0x20, 11180); // 111.8 degrees
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: Module with ID 0x20 restarted while it was running (power loss or a restart "
                            "of its controller): it is enabled again only from where it stands"));
    Continue(2);
    Brake();
    EXPECT_EQ(LastReceived(0x20).target, 11180);
    EXPECT_FALSE(rig.Axis(1)->m_Referenced.load());

    // Enabled without a re-sync: held where it stands, reported.
    rig.qtx->ResetError();
    rig.qtx->EnableMotors(true);
    Tick();
    Tick();
    EXPECT_EQ(rig.emulator.Get(0x20).positionTicks, 11180);
    EXPECT_TRUE(HasError(rig.Axis(1)->m_ErrorCode.load(), JointErrorCode::MotorNotEnabled));
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre(testing::StartsWith("QTXCANv2: Axis with ID 0x20 stands at 111.8000 since it was enabled; "
                                                "commanded ")));
    EnableAndResync();
    EXPECT_TRUE(rig.qtx->IsMotorsEnabled());
    Move(-2, 50);

    // The controllers restarted; A1 moved 12 degrees meanwhile.
    DrainRelay();
    rig.qtx->RestartModules();
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR).size(), Axes) << "each reports its restart";
    rig.emulator.Update(0x10, [](auto& module) { module.positionTicks += 1200; });
    Tick();
    Tick();
    EXPECT_EQ(LastReceived(0x10).target, LastReceived(0x10).standing);
    EnableAndResync();
    Move(3, 50);

    // Disabled during motion, A2 coasts on 0.7 degrees.
    Move(6, 100, 50);
    rig.qtx->EnableMotors(false);
    rig.emulator.Update(0x20, [](auto& module) { module.positionTicks += 70; });
    Tick();
    Brake();
    EnableAndResync();
    Move(-3, 100);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR), IsEmpty());
    ExpectJudged();
}

// Enabled one axis per cycle, an axis whose encoder reads a tick or two
// elsewhere by the time its turn comes (a standing motor's encoder jitters)
// is not taken for one that moved: it starts, no axis is held.
TEST_F(QtxStartTest, AnEncoderTickWhileWaitingForItsTurnHoldsNoAxis)
{
    rig.qtx->EnableMotors(false);
    Tick();
    Tick();
    rig.qtx->SetSequencedEnableByReadyFlag(true);
    rig.qtx->EnableMotors(true);
    rig.state.targetJointPos = rig.state.actualJointPos; // the caller's re-sync
    rig.emulator.Update(0x40, [](auto& module) { module.positionTicks += 1; });
    rig.emulator.Update(0x60, [](auto& module) { module.positionTicks -= 2; });
    for (int t = 0; t < 10; ++t)
        Tick();
    EXPECT_TRUE(rig.qtx->IsMotorsEnabled());
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR), IsEmpty());
    Move(5, 100);
    ExpectJudged();
}

// An axis that does not answer is not enabled: where it stands is unknown.
TEST(QtxStartEnableTest, AnAxisThatDoesNotAnswerIsNotEnabled)
{
    QtxRig rig;
    rig.StartEmulated("Robot6.xml");
    rig.Cycle();
    rig.emulator.Update(0x30, [](auto& module) { module.silent = true; });
    for (int t = 0; t <= Zorvan::Hardware::HardwareProtocolQTXCANV2::SilentCycles; ++t) {
        rig.clock.Advance(CycleTime);
        rig.Cycle();
    }
    rig.TakeSent();
    DrainRelay();
    rig.qtx->EnableMotors(true);
    std::vector<int> enabled;
    for (const CanMessage& frame : rig.TakeSent())
        if (frame.GetLength() == 2 && frame[0] == 0x01 && frame[1] == 0x09)
            enabled.push_back(frame.GetId().GetValue());
    EXPECT_THAT(enabled, ElementsAre(0x10, 0x20, 0x40, 0x50, 0x60));
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: Axis with ID 0x30 not enabled: it does not answer, where it stands is unknown"));
}

// An I/O module back after a power loss (its outputs off) is reported as
// restarted, gets its outputs again in the next cycle and counts as not
// enabled until an enable.
TEST(QtxStartEnableTest, IOModuleBackAfterAPowerLossIsReportedAndGetsItsOutputsAgain)
{
    QtxRig rig;
    rig.InitFixture("Robot6.xml");
    rig.qtx->AddDIOModule(DeviceID(0x200u), 8, 8, -1);
    rig.EmulateConfiguredModules();
    rig.Connect();
    rig.EnableWhereTheyStand();
    Zorvan::Hardware::HardwareProtocol::DigitalValues outputs{};
    outputs[20] = outputs[23] = true;
    rig.qtx->SetDigitalOutputs(outputs);
    rig.Cycle();
    ASSERT_EQ(rig.emulator.Get(0x200).outputs, 0x09);
    ASSERT_TRUE(rig.qtx->IsMotorsEnabled());
    DrainRelay();

    rig.clock.Advance(1s); // long after the pings of the connect
    rig.emulator.PowerCycle(0x200, 0);
    EXPECT_EQ(rig.emulator.Get(0x200).outputs, 0);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: Module with ID 0x200 restarted while it was running (power loss or a restart "
                            "of its controller): it is enabled again only from where it stands"));
    rig.Cycle();
    EXPECT_EQ(rig.emulator.Get(0x200).outputs, 0x09);
    EXPECT_FALSE(rig.qtx->IsMotorsEnabled());
    rig.qtx->EnableMotors(true);
    rig.Cycle();
    EXPECT_TRUE(rig.qtx->IsMotorsEnabled());
}

// A babbling module: ten thousand short event frames and ten thousand error
// frames within 0.1 s cost at most ten lines a second each, and the next
// line that passes tells how many were held back.
TEST(QtxStartEnableTest, BabblingModuleIsLoggedAtABoundedRate)
{
    QtxRig rig;
    rig.StartOnBus("Robot6.xml");
    for (int n = 0; n < 10000; ++n) {
        rig.bus->Inject(CanId(0x22u), {0x07, 0x00, 0x00});
        if (n % 1000 == 0)
            rig.clock.Advance(10ms);
    }
    auto errors = TextsOf(DrainRelay(), LogLevel::ERROR);
    EXPECT_EQ(errors.size(), 10u);
    rig.clock.Advance(1s);
    rig.bus->Inject(CanId(0x22u), {0x07, 0x00, 0x00});
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: Error message ID: 0x22 DLC: 3 MSG: 07 00 00 too short, ignored (9990 similar "
                            "lines suppressed)"));

    rig.clock.Advance(1s);
    for (int n = 0; n < 10000; ++n)
        rig.bus->Inject(CanId(0x22u), {0x07, 0x00, 0x00, 0x77, 0, 1, 0, 2});
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR).size(), 10u);
    rig.clock.Advance(1s);
    rig.bus->Inject(CanId(0x22u), {0x07, 0x00, 0x00, 0x77, 0, 1, 0, 2});
    const auto lines = DrainRelay();
    EXPECT_THAT(TextsOf(lines, LogLevel::WARN),
                ElementsAre("QTXCANv2: 9990 lines of frames from ID 0x22 suppressed (a babbling module?)"));
    EXPECT_THAT(TextsOf(lines, LogLevel::ERROR),
                ElementsAre("QTXCANv2: Position lag on ID 0x22 (axis 2)! actPos : 1 - cmdPos: 2"));
}
