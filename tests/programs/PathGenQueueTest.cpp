// The command queue of the linear path generator: look-ahead, the motion
// type rule, queueing during a computation, the start state, and the
// parameter logs of Init and InitVelAcc.

#include "PathGenTestSupport.h"
#include "support/MotionLimitsSupport.h"

#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ZorvanTest;

// Tests how the linear path generator fills and guards its queue of set points. Helpers build
// scripted Cartesian or joint commands, and the tests queue them from a shared start state, then
// read the generator's fields directly. Where planning matters, the path is computed in place or
// on the path thread, so queueing comes before computing. Log output passes through a shared
// relay, which has to be emptied before a test can compare its own lines.
class PathGenQueueTest : public ::testing::Test {
protected:
    // Lines left in the relay by earlier tests would otherwise be counted in this test's log
    // expectations.
    PathGenQueueTest() { DrainRelay(); }
    std::shared_ptr<ScriptedMotion> Cartesian(float x)
    {
        return std::make_shared<ScriptedMotion>(MotionCommand::CARTESIAN, PoseState(x, 0, 0));
    }
    std::shared_ptr<ScriptedMotion> JointMotion(float a1)
    {
        RobotState target;
        target.targetJointPos[0] = a1;
        return std::make_shared<ScriptedMotion>(MotionCommand::JOINT, target);
    }
    RobotState m_Start = PoseState(0, 0, 0);
};

// The first command takes a place in the look-ahead too: with look-ahead 3 and 5 more offered, six
// commands arrive, three are queued and three refused.
TEST_F(PathGenQueueTest, LookAheadLimitsTheQueue)
{
    struct Case {
        int lookAhead;
        int offered; // commands offered after the first
        int queued;
        int refusals;
    };
    // The cases lie below, at and beyond the limit. Look-ahead 1 leaves room for the first command
    // alone, so both later ones are refused.
    const Case cases[] = {{3, 2, 3, 0}, {3, 3, 3, 1}, {3, 5, 3, 3}, {1, 0, 1, 0}, {1, 2, 1, 2}, {10, 9, 10, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("look-ahead " + std::to_string(c.lookAhead) + ", " + std::to_string(c.offered) + " more");
        auto generator = MakeGenerator(c.lookAhead);
        std::vector<std::shared_ptr<MotionCommand>> commands;
        for (int i = 0; i <= c.offered; ++i)
            commands.push_back(Cartesian(10.0f * (i + 1)));
        Queue(*generator, commands, m_Start);
        EXPECT_EQ(generator->m_NrOfSetPoints, c.queued);
        // What is queued is the front of the offered list in its order, as the same shared
        // objects; a refusal must not overwrite an accepted entry.
        for (int i = 0; i < c.queued; ++i) {
            EXPECT_EQ(generator->m_SetPoints[static_cast<std::size_t>(i)], commands[static_cast<std::size_t>(i)]);
            EXPECT_EQ(generator->m_SetPointCommandIdx[static_cast<std::size_t>(i)], i);
            EXPECT_EQ(generator->m_SetPointSuccessor[static_cast<std::size_t>(i)], i + 1);
        }
        // One line is logged per refused command. Reading the lines also has to consume them, or
        // the next case would count this one's refusals again.
        EXPECT_EQ(ErrorLines(),
                  std::vector<std::string>(static_cast<std::size_t>(c.refusals),
                                           "PGLinear::Could not set Position, look-ahead is limited"));
        // The computed path holds exactly the queued commands.
        generator->ComputePath();
        // One element per command plus a blend between neighbours: 3 commands give 5 elements, a
        // single one gives 1.
        EXPECT_EQ(generator->m_Elements.size(), static_cast<std::size_t>(2 * c.queued - 1));
    }
}

// A command of the other motion type is dropped and closes the queue until
// the next SetFirstCmd.
TEST_F(PathGenQueueTest, TheOtherMotionTypeClosesTheQueue)
{
    auto generator = MakeGenerator(5);
    Queue(*generator, {Cartesian(10), Cartesian(20), JointMotion(5), Cartesian(30)}, m_Start);
    // The last Cartesian command has the right type but comes after the joint motion, so it is
    // dropped as well. Unlike a full queue, this logs no error.
    EXPECT_EQ(generator->m_NrOfSetPoints, 2);
    EXPECT_TRUE(generator->m_QueueClosed);
    EXPECT_TRUE(ErrorLines().empty());

    // A new path reopens it, here for joint motions.
    Queue(*generator, {JointMotion(5), JointMotion(10), Cartesian(3), JointMotion(20)}, m_Start);
    // The first command of the new path sets the motion type, so here the Cartesian command is the
    // odd one and closes the queue after two joint motions.
    EXPECT_EQ(generator->m_MotionType, MotionCommand::JOINT);
    EXPECT_EQ(generator->m_NrOfSetPoints, 2);
    Queue(*generator, {JointMotion(5), JointMotion(10), JointMotion(20)}, m_Start);
    EXPECT_FALSE(generator->m_QueueClosed);
    EXPECT_EQ(generator->m_NrOfSetPoints, 3);
}

// SetFirstCmd starts from the given state: the cycle's kinematic copy
// moves to its joints at once (the path thread's when it computes), the old
// elements and the sampling position go, the path is unavailable.
TEST_F(PathGenQueueTest, SetFirstCmdStartsAFreshPath)
{
    auto generator = MakeGenerator();
    Queue(*generator, {Cartesian(50), Cartesian(80)}, m_Start);
    generator->ComputePath();
    ASSERT_TRUE(generator->m_PathAvailable);
    // Two lines and their blend are elements 0 to 2. Standing on the last one makes a missing
    // reset of the sampling position show.
    generator->m_CurrentElement = 2;

    RobotState start = PoseState(12, 34, 56);
    // These joints belong to the pose above: the checks below expect forward kinematics to turn
    // them into (12, 34, 56).
    start.targetJointPos = {207, 284, 74};
    // Index 7 and successor 9 are deliberately not consecutive, so a successor derived as index +
    // 1 would fail.
    generator->SetFirstCmd(Cartesian(100), &start, 7, 9);
    EXPECT_FALSE(generator->m_PathAvailable);
    EXPECT_TRUE(generator->m_Elements.empty());
    EXPECT_TRUE(generator->m_ElementEndTimes.empty());
    EXPECT_EQ(generator->m_CurrentElement, 0);
    EXPECT_EQ(generator->m_NrOfSetPoints, 1);
    EXPECT_EQ(generator->m_SetPointCommandIdx[0], 7);
    EXPECT_EQ(generator->m_SetPointSuccessor[0], 9);
    EXPECT_EQ(generator->m_StartState.tcp.GetTranslation(), (Vector3{12, 34, 56}));
    // The joints must match exactly because they are taken over as given; the TCP is calculated
    // from them and gets a tolerance.
    const auto expectAtStart = [&](const Zorvan::Kinematic::RobotKinematic& kinematic) {
        std::array<float, 9> joints{};
        kinematic.GetJoints(joints);
        EXPECT_EQ(joints, start.targetJointPos);
        RobotState pose;
        kinematic.GetPosition(pose);
        EXPECT_LT(Distance(pose.tcp.GetTranslation(), {12, 34, 56}), 1e-3f);
    };
    // Checked before ComputePath, so only SetFirstCmd can have moved this copy.
    ASSERT_NE(generator->TickKinematic(), nullptr);
    expectAtStart(*generator->TickKinematic());
    generator->ComputePath();
    {
        SCOPED_TRACE("the path thread's copy");
        // The path thread's copy is guarded by this mutex; the block releases it right after the
        // check.
        std::lock_guard lock(generator->m_KinematicMutex);
        expectAtStart(*generator->m_Kinematic);
    }
}

// While the path thread computes, queueing throws instead of waiting.
TEST_F(PathGenQueueTest, QueueingDuringAComputationThrows)
{
    auto generator = MakeGenerator();
    Gate gate;
    auto held = Cartesian(10);
    // Planning the first command blocks in the gate, which keeps the computation running for as
    // long as the test needs.
    held->onPlan = [&] { gate.Enter(); };
    Queue(*generator, {held, Cartesian(20)}, m_Start);
    generator->ComputePathStartThread();
    // Without this wait the calls below could come before the computation has reached the gate.
    ASSERT_TRUE(gate.WaitEntered());

    const char* text = "tried to define new path but the pathgen is still running";
    // The gate is released only further down, so a call that waited for the path thread would hang
    // here.
    ExpectThrowText<std::logic_error>([&] { generator->SetFirstCmd(Cartesian(1), &m_Start, 0, 1); }, text);
    ExpectThrowText<std::logic_error>([&] { generator->SetNextCmd(Cartesian(1), 0, 1); }, text);
    EXPECT_EQ(generator->m_NrOfSetPoints, 2);

    // The interrupted attempts must leave no trace: the path completes with the two original
    // commands, two lines and one blend.
    gate.Release();
    ASSERT_TRUE(WaitIdle(*generator));
    EXPECT_TRUE(generator->m_PathAvailable);
    EXPECT_EQ(generator->m_Elements.size(), 3u);
}

// Init's last argument sets quiet mode, which also silences a later InitVelAcc.
TEST_F(PathGenQueueTest, InitAndInitVelAccLogUnlessQuiet)
{
    PathGenerator_02Linear generator(10, 5, 4);
    generator.Init(true, 50, false);
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::INFO), std::vector<std::string>{"PGLinear: Optimize: 1 LookAhead: 4"});
    EXPECT_FALSE(generator.m_Quiet);
    EXPECT_TRUE(generator.m_Optimize);

    // The odd last values show the rounding to one decimal: 100.25 is logged as 100.2, 1234.56 as
    // 1234.6 and 1800.04 as 1800.0.
    float vel[9] = {45, 45, 45, 60, 60, 60, 100, 100, 100.25f};
    float acc[9] = {300, 300, 300, 400, 400, 400, 500, 500, 500};
    float jerk[9] = {2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 1234.56f};
    generator.InitVelAcc(MakeLimits(vel, acc, jerk, 250, 800, 2400, 90, 600, 1800.04));
    const std::vector<std::string> expected = {
        "",
        "PGLinear - Motion base parameters:",
        "JointVel:    45.0 45.0 45.0 60.0 60.0 60.0 100.0 100.0 100.2",
        "JointAcc:    300.0 300.0 300.0 400.0 400.0 400.0 500.0 500.0 500.0",
        "JointAccInc: 2000.0 2000.0 2000.0 2000.0 2000.0 2000.0 2000.0 2000.0 1234.6",
        "Cart -  Vel: 250.0  Acc: 800.0  AccInc: 2400.0",
        "Ori  -  Vel: 90.0  Acc: 600.0  AccInc: 1800.0",
        "",
    };
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::INFO), expected);
    // Only the log is rounded; the stored limits keep the full values.
    EXPECT_EQ(generator.m_Limits, MakeLimits(vel, acc, jerk, 250, 800, 2400, 90, 600, 1800.04));

    // Quiet: the values are stored, nothing is logged.
    generator.Init(false, 0, true);
    // Differs from the first set, so the checks below cannot pass on limits left from the earlier
    // call.
    float slower[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    generator.InitVelAcc(MakeLimits(slower, acc, jerk, 50, 800, 2400, 90, 600, 1800));
    EXPECT_TRUE(DrainRelay().empty());
    EXPECT_FALSE(generator.m_Optimize);
    EXPECT_EQ(generator.m_Limits.jointVel[8], 9.0);
    EXPECT_EQ(generator.m_Limits.cartVel, 50.0);
}

} // namespace
