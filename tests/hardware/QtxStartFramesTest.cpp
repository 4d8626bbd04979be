// The first cycles after a connect, frame by frame: a module never heard
// gets a frame that carries no position (it answers where it stands), one
// that stands not enabled gets the very tick it reported; no frame carries
// a position the module did not report or the arm was not commanded to,
// also when its first reply comes late and the bus's clock was changed
// after the bus was built.

#include "QtxTestRig.h"

using testing::ElementsAreArray;
using ZorvanTest::FramesTo;

namespace {

class QtxStartFramesTest : public QtxTest {};

// The modules standing at 1234, 1334, ... ticks (12.34, 13.34, ...), the
// arm commanded there; the protocol connected.
void StartStanding(QtxRig& rig)
{
    rig.InitFixture("Robot6.xml");
    rig.EmulateConfiguredModules();
    for (unsigned j = 0; j < 6; ++j) {
        rig.emulator.Update(16 * (j + 1), [&](auto& m) { m.positionTicks = 1234 + 100 * static_cast<int>(j); });
        rig.state.targetJointPos[j] = (1234.0f + 100.0f * static_cast<float>(j)) / 100.0f;
    }
}

// The bus's table made afresh while its clock stood an hour ahead of the
// one it then runs on.
void RebuildTableAhead(QtxRig& rig)
{
    const Zorvan::SteadyTime start = rig.clock.Now();
    rig.clock.Advance(std::chrono::hours(1));
    rig.bus->SetMessageBufferSize(2048);
    rig.clock.Set(start);
}

// The frames to a module (A1, 0x10, unless named) in the next three
// cycles; silent in the first, it answers from the second on.
std::vector<Bytes> ThreeCyclesToA1(QtxRig& rig, unsigned id = 0x10)
{
    std::vector<Bytes> frames;
    for (int c = 0; c < 3; ++c) {
        rig.Cycle();
        for (const Bytes& frame : FramesTo(rig.TakeSent(), static_cast<int>(id)))
            frames.push_back(frame);
        rig.emulator.Update(id, [](auto& m) { m.silent = false; });
    }
    return frames;
}

// The frames to A1 in the first cycles after a connect; its first reply
// late when asked.
std::vector<Bytes> FirstCyclesToA1(QtxRig& rig, bool firstReplyLate)
{
    rig.Connect();
    rig.qtx->SetMessageCounter(0);
    rig.emulator.Update(0x10, [&](auto& m) { m.silent = firstReplyLate; });
    return ThreeCyclesToA1(rig);
}

TEST_F(QtxStartFramesTest, AModuleGetsOnlyWhereItStandsUntilItIsEnabled)
{
    const Bytes noPosition1{0x16, 0, 0, 1};
    const Bytes noPosition2{0x16, 0, 0, 2};
    const Bytes standing2{0x14, 128, 0x00, 0x00, 0x04, 0xD2, 2, 0};
    const Bytes standing3{0x14, 128, 0x00, 0x00, 0x04, 0xD2, 3, 0};
    const Bytes standing1{0x14, 128, 0x00, 0x00, 0x04, 0xD2, 1, 0};
    struct Case {
        const char* name;
        bool reconnect; // connected and heard once before
        bool clockChanged; // the bus's table stamped by a clock ahead
        bool firstReplyLate;
        std::vector<Bytes> frames;
    };
    const Case cases[] = {
        {"first connect", false, false, false, {noPosition1, standing2, standing3}},
        {"first reply late", false, false, true, {noPosition1, noPosition2, standing3}},
        {"first reply late, clock changed", false, true, true, {noPosition1, noPosition2, standing3}},
        {"reconnect, first reply late, clock changed", true, true, true, {standing1, standing2, standing3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QtxRig rig;
        StartStanding(rig);
        if (c.reconnect) {
            FirstCyclesToA1(rig, false);
            rig.qtx->Disconnect();
            rig.clock.Advance(std::chrono::seconds(1));
        }
        if (c.clockChanged)
            RebuildTableAhead(rig);
        EXPECT_THAT(FirstCyclesToA1(rig, c.firstReplyLate), ElementsAreArray(c.frames));
        EXPECT_EQ(rig.state.actualJointPos[0], 12.34f);
        EXPECT_EQ(rig.qtx->GetRobotAxis(0)->m_ErrorCode.load(), JointErrorCode::MotorNotEnabled);
    }
}

} // namespace

namespace {

// A reply the module sent before its restart, read only after its start-up
// frame (both stamped alike: the bus's clock stood still), is no report of
// where it stands after the restart: it gets frames without a position
// until a reply it sent after its start-up frame has come, then the tick
// it reported.
TEST_F(QtxStartFramesTest, AReplyFromBeforeARestartIsNoReportAfterIt)
{
    StartStanding(rig);
    rig.Connect();
    rig.EnableWhereTheyStand();
    rig.qtx->SetMessageCounter(0);
    rig.clock.Advance(std::chrono::seconds(1)); // no ping is due
    rig.emulator.SendReply(0x10); // sent before the restart, read after it
    rig.emulator.Update(0x10, [](auto& m) {
        m.errorBits = 0x04;
        m.positionTicks = 1300; // where the restart left it
        m.silent = true;
    });
    rig.emulator.SendStartUp(0x10);
    EXPECT_THAT(ThreeCyclesToA1(rig),
                ElementsAre(Bytes{0x16, 0, 0, 1}, Bytes{0x16, 0, 0, 2},
                            Bytes{0x14, 128, 0x00, 0x00, 0x05, 0x14, 3, 0}));
    EXPECT_FALSE(rig.qtx->GetRobotAxis(0)->FollowsSetPoints());
}

// Handed back after the cycle idled (another master drove the bus and
// moved the module, and may have left it enabled): its reply from before is
// no report of where it stands now. Until it has answered it gets velocity
// 0, which carries no position and neither moves nor lets go of an enabled
// axis (zero torque would let a vertical axis sag); then the tick it
// reported, held there without a complaint until the stale command comes
// there. One that announces a restart after the hand-back came up switched
// off: zero torque, as after any restart.
TEST_F(QtxStartFramesTest, AfterTheCycleIdledAModuleGetsNoPositionUntilItAnswers)
{
    struct Case {
        const char* name;
        bool restartAfter; // its start-up frame after the hand-back
        std::vector<Bytes> frames;
    };
    const Bytes standing3{0x14, 128, 0x00, 0x00, 0x05, 0x14, 3, 0};
    const Case cases[] = {
        {"handed back", false, {Bytes{0x25, 0, 0, 1}, Bytes{0x25, 0, 0, 2}, standing3}},
        {"restarted after the hand-back", true, {Bytes{0x16, 0, 0, 1}, Bytes{0x16, 0, 0, 2}, standing3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QtxRig rig;
        StartStanding(rig);
        rig.Connect();
        rig.EnableWhereTheyStand();
        rig.qtx->SetMessageCounter(0);
        rig.clock.Advance(std::chrono::seconds(1));
        rig.emulator.SendReply(0x10); // to the other master, read after the hand-back
        rig.emulator.Update(0x10, [&](auto& m) {
            m.positionTicks = 1300; // where the other master left it
            m.silent = true;
            if (c.restartAfter)
                m.errorBits = 0x04;
        });
        rig.qtx->ForgetDriveReports();
        if (c.restartAfter)
            rig.emulator.SendStartUp(0x10);
        EXPECT_THAT(ThreeCyclesToA1(rig), ElementsAreArray(c.frames));
        const auto axis = rig.qtx->GetRobotAxis(0);
        EXPECT_FALSE(axis->FollowsSetPoints());
        if (c.restartAfter)
            continue; // enabled again only by the operator
        EXPECT_EQ(axis->m_ErrorCode.load(), JointErrorCode::NoError);
        // The command taken there: it follows again.
        rig.state.targetJointPos[0] = 13.0f;
        rig.Cycle();
        EXPECT_THAT(FramesTo(rig.TakeSent(), 0x10), ElementsAre(Bytes{0x14, 128, 0x00, 0x00, 0x05, 0x14, 4, 0}));
        EXPECT_TRUE(axis->FollowsSetPoints());
    }
}

} // namespace

namespace {

// A gripper (tool axis) or a wheel (platform axis) follows the same rules
// as a joint: never heard, restarted, or handed back after the cycle idled
// (moved meanwhile), it gets frames without a position until it has
// answered, then the tick it reported, and holds there until the command
// comes there (a restarted one until it is enabled again as well).
TEST_F(QtxStartFramesTest, AToolOrPlatformAxisGetsNoPositionUntilItAnswers)
{
    enum class Event { NeverHeard, Restart, Idle };
    struct Case {
        const char* name;
        bool wheel;
        Event event;
    };
    const Case cases[] = {
        {"gripper never heard", false, Event::NeverHeard}, {"wheel never heard", true, Event::NeverHeard},
        {"gripper restarted", false, Event::Restart},      {"wheel restarted", true, Event::Restart},
        {"gripper handed back", false, Event::Idle},       {"wheel handed back", true, Event::Idle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QtxRig rig;
        StartStanding(rig);
        const unsigned id = c.wheel ? 0xA0 : 0x90;
        float& command = c.wheel ? rig.state.targetPlatformAxes[0] : rig.state.targetToolAxes[0];
        if (c.wheel)
            rig.qtx->AddPlatform(std::make_shared<Wheels>(std::vector<int>{0xA0}, 100.0f));
        else
            rig.qtx->AddTool(DeviceID(0x90u), 100, 0, 0);
        rig.emulator.AddAxis(id);
        rig.emulator.Update(id, [](auto& m) { m.positionTicks = 1234; });
        command = 12.34f;
        rig.Connect();
        if (c.event == Event::NeverHeard) {
            rig.emulator.Update(id, [](auto& m) { m.positionTicks = 1300; });
        } else {
            rig.EnableWhereTheyStand();
            rig.clock.Advance(std::chrono::seconds(1)); // no ping is due
            rig.emulator.SendReply(id); // sent before, read after the event
            rig.emulator.Update(id, [&](auto& m) {
                m.positionTicks = 1300; // where the event left it
                if (c.event == Event::Restart)
                    m.errorBits = 0x04;
            });
            if (c.event == Event::Restart)
                rig.emulator.SendStartUp(id);
            else
                rig.qtx->ForgetDriveReports();
        }
        rig.qtx->SetMessageCounter(0);
        rig.emulator.Update(id, [](auto& m) { m.silent = true; });
        // Handed back it may be enabled: velocity 0, not zero torque.
        const int noPosition = c.event == Event::Idle ? 0x25 : 0x16;
        EXPECT_THAT(ThreeCyclesToA1(rig, id),
                    ElementsAre(Bytes{noPosition, 0, 0, 1}, Bytes{noPosition, 0, 0, 2},
                                Bytes{0x14, 128, 0x00, 0x00, 0x05, 0x14, 3, 0}));
        const auto axis = rig.Axis(6); // after the six joints
        EXPECT_FALSE(axis->FollowsSetPoints());
        // Still commanded where it stood before: held where it stands.
        rig.Cycle();
        EXPECT_THAT(FramesTo(rig.TakeSent(), static_cast<int>(id)),
                    ElementsAre(Bytes{0x14, 128, 0x00, 0x00, 0x05, 0x14, 4, 0}));
        // The command taken there (and a restarted one enabled again): it
        // follows again.
        if (c.event != Event::Idle)
            rig.qtx->EnableMotors(true);
        command = 13.0f;
        rig.Cycle();
        rig.Cycle();
        rig.TakeSent();
        command = 13.5f;
        rig.Cycle();
        EXPECT_THAT(FramesTo(rig.TakeSent(), static_cast<int>(id)),
                    ElementsAre(Bytes{0x14, 128, 0x00, 0x00, 0x05, 0x46, 7, 0}));
        EXPECT_TRUE(axis->FollowsSetPoints());
    }
}

} // namespace

namespace {

// A module that restarted while it ran (its start-up frame) came up
// switched off, whatever its replies say after it: one whose replies still
// report it enabled (its firmware reports the switch-off late, or not at
// all) follows nothing until it is enabled again: it gets where it
// stands, also once the command has come there and moves on.
TEST_F(QtxStartFramesTest, ARestartedModuleFollowsNothingUntilEnabledWhateverItsRepliesSay)
{
    StartStanding(rig);
    rig.Connect();
    rig.EnableWhereTheyStand();
    rig.clock.Advance(std::chrono::seconds(1)); // no ping is due
    rig.emulator.SendStartUp(0x10); // its replies still say enabled
    rig.Cycle();
    rig.Cycle();
    rig.TakeSent();
    const auto axis = rig.qtx->GetRobotAxis(0);
    const Bytes standing{0x14, 128, 0x00, 0x00, 0x04, 0xD2};
    for (const float command : {12.34f, 12.40f, 12.50f}) {
        SCOPED_TRACE(command);
        rig.state.targetJointPos[0] = command;
        rig.Cycle();
        const std::vector<Bytes> frames = FramesTo(rig.TakeSent(), 0x10);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(Bytes(frames[0].begin(), frames[0].begin() + 6), standing);
        EXPECT_FALSE(axis->FollowsSetPoints());
    }

    // Enabled again where it stands, it follows.
    rig.state.targetJointPos[0] = 12.34f;
    rig.qtx->EnableMotors(true);
    rig.Cycle();
    rig.state.targetJointPos[0] = 12.5f;
    rig.Cycle();
    const std::vector<Bytes> frames = FramesTo(rig.TakeSent(), 0x10);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(Bytes(frames.back().begin(), frames.back().begin() + 6), (Bytes{0x14, 128, 0x00, 0x00, 0x04, 0xE2}));
    EXPECT_TRUE(axis->FollowsSetPoints());
}

} // namespace
