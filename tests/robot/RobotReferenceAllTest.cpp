// The reference-all sequence of the cycle on the simulated arm: the
// delay-driven steps with their delays and the hand-over to the referencing
// program, a module error waited for, the event-driven order with its
// conditions and start delay, and the brake that suspends the sequence.

#include "RobotPLCTestSupport.h"
#include "robot/ReferencingWithProgram.h"

namespace ZorvanTest {
namespace {

using Zorvan::ReferencingWithProgram;
using Zorvan::Hardware::JointErrorCode;
using Zorvan::Logging::LogLevel;

class ReferenceAllTest : public PLCTest {
protected:
    void BuildUnreferenced()
    {
        BuildScripted();
        m_Protocol->SetAllReferenced(false);
        DrainRelay();
    }
    // Flat axis numbers of the joints referenced so far.
    std::vector<int> Referenced() const
    {
        std::vector<int> out;
        for (const auto* axis : m_Protocol->referenced)
            for (unsigned n = 0; n < m_Protocol->GetAllAxisCount(); ++n)
                if (m_Protocol->GetAxis(n).get() == axis)
                    out.push_back(static_cast<int>(n));
        return out;
    }
};

// JointToRef0 = 2 with no delay, JointToRef1 negative: joint 2 in the first
// cycle, the end in the second, and the referencing program takes over.
TEST_F(ReferenceAllTest, DelayDrivenSequenceEndsAtANegativeStepAndHandsOver)
{
    State().m_PLCJointToRef = {2, -1, 0, 0, 0, 0, 0, 0, 0};
    BuildUnreferenced();
    robot->SetReferencingProgram("ref.xml", true);
    robot->ReferenceAllJoints(true);
    DrainRelay();
    Step();
    EXPECT_EQ(Referenced(), (std::vector<int>{2}));
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "Referencing joint 2"));
    EXPECT_TRUE(robot->IsReferenceAllRequested());
    Step();
    EXPECT_FALSE(robot->IsReferenceAllRequested());
    EXPECT_EQ(Referenced(), (std::vector<int>{2}));
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "Referencing program (program \"ref.xml\"): Starting..."));
    EXPECT_TRUE(robot->GetReferencingWithProgram().IsRunning());

    // Without the program asked for, the same end starts nothing.
    robot.reset();
    BuildUnreferenced();
    robot->SetReferencingProgram("ref.xml", true);
    robot->ReferenceAllJoints(false);
    Step(3);
    EXPECT_FALSE(robot->IsReferenceAllRequested());
    EXPECT_FALSE(robot->GetReferencingWithProgram().IsRunning());
}

// The delay of a step counts from the start of the previous step, however
// long that step's referencing took.
TEST_F(ReferenceAllTest, DelayCountsFromThePreviousStepsStart)
{
    State().m_PLCJointToRef = {0, 1, -1, 0, 0, 0, 0, 0, 0};
    State().m_PLCRefDelay = {0, 3, 0, 0, 0, 0, 0, 0, 0};
    BuildUnreferenced();
    std::vector<Zorvan::SteadyTime> starts;
    sim->onCall = [&](const std::string& call) {
        if (call != "ReferenceSingleJoint")
            return;
        starts.push_back(clock.Now());
        clock.Advance(1s); // a slow referencing
    };
    robot->ReferenceAllJoints(false);
    int cycles = 0;
    while (robot->IsReferenceAllRequested() && cycles++ < 1000)
        Step();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GE(starts[1] - starts[0], 3s);
    EXPECT_LE(starts[1] - starts[0], 3s + Cycle);
}

TEST_F(ReferenceAllTest, AModuleErrorIsWaitedForTenCycles)
{
    State().m_PLCJointToRef = {1, -1, 0, 0, 0, 0, 0, 0, 0};
    BuildUnreferenced();
    robot->ReferenceAllJoints(false);
    m_Protocol->GetAxis(1)->m_ErrorCode = JointErrorCode::PositionLag;
    DrainRelay();
    Step(10);
    EXPECT_TRUE(Referenced().empty());
    Step();
    EXPECT_EQ(Referenced(), (std::vector<int>{1}));
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "Referencing joint 1 despite error code 0x10"));
}

// Joint 1 waits for joint 0; the others start together after the five-cycle
// start delay; the sequence ends once all report referenced.
TEST_F(ReferenceAllTest, EventDrivenOrderFollowsTheConditions)
{
    State().m_PLCRefUseEvents = true;
    State().m_PLCRefJointCondition = {-1, 0, -1, -1, -1, -1, -1, -1, -1};
    BuildUnreferenced();
    m_Protocol->deferReferencing = true;
    robot->ReferenceAllJoints(false);
    Step(5);
    EXPECT_TRUE(Referenced().empty());
    Step();
    EXPECT_EQ(Referenced(), (std::vector<int>{0, 2, 3, 4, 5}));
    Step(3); // joint 0 still referencing: joint 1 waits, nothing starts twice
    EXPECT_EQ(Referenced(), (std::vector<int>{0, 2, 3, 4, 5}));
    m_Protocol->CompleteReferencing(0);
    Step();
    EXPECT_EQ(Referenced(), (std::vector<int>{0, 2, 3, 4, 5, 1}));
    EXPECT_TRUE(robot->IsReferenceAllRequested());
    for (unsigned n = 1; n < 6; ++n)
        m_Protocol->CompleteReferencing(n);
    Step();
    EXPECT_FALSE(robot->IsReferenceAllRequested());
    EXPECT_EQ(Referenced().size(), 6u);
}

TEST_F(ReferenceAllTest, AnAppliedBrakeSuspendsTheSequence)
{
    BuildUnreferenced();
    robot->m_BrakeDOut.store(7);
    robot->m_BrakeDelayMs.store(0);
    robot->SetBrake(true, true);
    robot->ReferenceAllJoints(false);
    Step(3); // the release that enabling asked for is already done
    const std::size_t before = Referenced().size();
    ASSERT_GE(before, 1u);
    robot->SetBrake(false, false);
    Step(20);
    EXPECT_EQ(Referenced().size(), before);
    EXPECT_TRUE(robot->IsReferenceAllRequested());
    robot->SetBrake(true, true);
    int cycles = 0;
    while (robot->IsReferenceAllRequested() && cycles++ < 50)
        Step();
    EXPECT_EQ(Referenced(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

} // namespace
} // namespace ZorvanTest
