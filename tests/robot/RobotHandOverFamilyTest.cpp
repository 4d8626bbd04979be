// Move-to and StartAt hand-overs on every kinematic family of the rig
// (KinematicFamilyRig.h), every set-point judged against the robot's own
// limits:
// - a move-to replaced midway by another ends through the controlled stop
//   with its end event, and the next one starts from rest;
// - a move-to while the program runs or is paused is refused and says why;
//   one right after StopProgram runs once the program's path has come to
//   rest, and ends with its event;
// - StartAt during a move-to, a jog or a stream hands over as StartProgram
//   does: the arm brakes to rest, a move-to ends with its event, and the
//   program then starts from rest at the command it was positioned at;
// - a program paused while its arm still brakes resumes once it stands.

#include "RobotMotionEdgeTestSupport.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

using Ends = std::vector<std::string>;

// A1 of every family's home has room for these (degrees, or mm on the
// gantry and on the SCARA's linear A1).
constexpr double Out = 40;
constexpr double Back = -20;

class RobotHandOverFamilyTest : public RobotMotionEdgeFixture, public testing::WithParamInterface<KinematicFamily> {
protected:
    // A joint move-to of A1 by a1 from home at full speed, loaded and
    // started as every front end starts one.
    bool MoveTo(double a1, std::string* refusal = nullptr)
    {
        robot->GetMoveToIPO().MoveJoint(HomeWithA1(a1), 100, -1);
        return robot->StartMoveTo(refusal);
    }
    // Cycles, with these jog values before each, until A1's set-point has
    // gone past home + a1 (or at most max).
    void RunUntilA1Past(double a1, const std::array<float, 9>& jog = {}, int max = 2000)
    {
        const double mark = m_Family.home[0] + a1;
        for (int c = 0; c < max && (Published().targetJointPos[0] - mark) * a1 < 0; ++c)
            Jog(jog, 1);
    }
    void ExpectWithinTheLimits()
    {
        const SetPointVerdict verdict = Judge(SetPoints(), Limits());
        EXPECT_EQ(verdict.violations, std::vector<std::string>{}) << Figures(verdict);
    }
};

// A second move-to while the first moves A1 at speed: the first ends with
// its end event through the controlled stop, the second starts from rest
// and ends at its target.
TEST_P(RobotHandOverFamilyTest, AMoveToReplacedMidwayEndsWithItsEventAndTheNextStartsFromRest)
{
    BuildFamily(GetParam());
    Record();
    m_Events.Take();
    ASSERT_TRUE(MoveTo(Out));
    RunUntilA1Past(Out / 3);
    ASSERT_TRUE(A1AtSpeed());
    ASSERT_TRUE(MoveTo(Back));
    RunToRest();
    EXPECT_EQ(EndsOf(m_Events.Take(), "MoveTo"), (Ends{"USER", "PLAN"}));
    EXPECT_NEAR(Published().targetJointPos[0], m_Family.home[0] + Back, 1e-3);
    ExpectWithinTheLimits();
}

// A move-to is refused while the program runs and while it is paused, and
// the program goes on; one right after StopProgram waits for the program's
// path to come to rest, then runs to its target and ends with its event.
TEST_P(RobotHandOverFamilyTest, AMoveToBesideAProgramIsRefusedAndRunsAfterItsStop)
{
    BuildFamily(GetParam());
    std::array<double, 6> to = HomeJoints();
    to[0] += Out;
    Load(robot->GetIPO(), "joint.xml", Joint(to, 1, 30, 100, 0));
    Record();
    m_Events.Take();
    ASSERT_TRUE(robot->StartProgram(nullptr));
    RunUntilA1Past(Out / 10);
    std::string refusal;
    EXPECT_FALSE(MoveTo(Back, &refusal));
    EXPECT_EQ(refusal, "program is running");
    robot->PauseProgram(IPO::USER);
    Run(5);
    EXPECT_FALSE(MoveTo(Back, &refusal));
    EXPECT_EQ(refusal, "program is paused");
    ASSERT_TRUE(robot->StartProgram(nullptr));
    RunUntilA1Past(Out / 3);
    ASSERT_TRUE(A1AtSpeed());
    EXPECT_TRUE(EndsOf(m_Events.Peek(), "joint.xml").empty()) << "the program went on";

    robot->StopProgram(IPO::USER);
    ASSERT_TRUE(MoveTo(Back, &refusal)) << refusal;
    RunToRest();
    const std::vector<RobotEvent> events = m_Events.Take();
    EXPECT_EQ(EndsOf(events, "joint.xml"), (Ends{"USER"}));
    EXPECT_EQ(EndsOf(events, "MoveTo"), (Ends{"PLAN"}));
    EXPECT_NEAR(Published().targetJointPos[0], m_Family.home[0] + Back, 1e-3);
    ExpectWithinTheLimits();
}

// What moves the arm when a client positions the program with StartAt.
enum class Moving { MoveTo, Jog, Stream };

struct StartAtCase {
    const char* name;
    Moving source;
};

// StartAt at the program's second command while a move-to, a full-speed
// jog or a stream moves A1: the arm brakes to rest (a move-to ends with its
// event), the program is positioned there, and StartProgram then runs it
// from rest to its end.
TEST_P(RobotHandOverFamilyTest, StartAtDuringAMoveToAJogOrAStreamBrakesToRestThenStartsThere)
{
    const StartAtCase cases[] = {
        {"during a move-to", Moving::MoveTo},
        {"during a jog", Moving::Jog},
        {"during a stream", Moving::Stream},
    };
    for (const StartAtCase& c : cases) {
        SCOPED_TRACE(c.name);
        BuildFamily(GetParam());
        std::array<double, 6> first = HomeJoints();
        first[0] += Out / 2;
        std::array<double, 6> second = HomeJoints();
        second[0] += Back;
        Load(robot->GetIPO(), "at.xml", Joint(first, 1, 100, 100, 0) + Joint(second, 2, 100, 100, 0));
        std::unique_ptr<StreamClient> client;
        if (c.source == Moving::Stream) {
            client = StartStream();
            robot->UsePositionInterface(true);
        }
        Record();
        m_Events.Take();
        switch (c.source) {
        case Moving::MoveTo:
            ASSERT_TRUE(MoveTo(Out));
            RunUntilA1Past(Out / 3);
            break;
        case Moving::Jog: RunUntilA1Past(Out / 3, {100}); break;
        case Moving::Stream: StreamJoint(*client, 0, 0.32, 40); break;
        }
        ASSERT_TRUE(A1AtSpeed());

        EXPECT_TRUE(robot->StartAt("at.xml", 1, true));
        EXPECT_FALSE(robot->IsPositionInterfaceInUse());
        // A jog key still held is refused; the arm brakes all the same.
        Jog(c.source == Moving::Jog ? std::array<float, 9>{100} : std::array<float, 9>{}, 150);
        Jog({}, 1);
        EXPECT_TRUE(robot->IsStanding());
        EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::PAUSED);
        EXPECT_EQ(robot->GetIPO().GetCurrentCommandIdx(), 1);
        const std::vector<RobotEvent> handedOver = m_Events.Take();
        if (c.source == Moving::MoveTo) {
            EXPECT_EQ(EndsOf(handedOver, "MoveTo"), (Ends{"USER"}));
        }

        ASSERT_TRUE(robot->StartProgram(nullptr));
        RunToRest();
        EXPECT_EQ(EndsOf(m_Events.Take(), "at.xml"), (Ends{"PLAN"}));
        EXPECT_NEAR(Published().targetJointPos[0], m_Family.home[0] + Back, 1e-3) << "ran from its second command";
        ExpectWithinTheLimits();
        client.reset();
        robot->StopPositionInterface();
        robot.reset();
    }
}

// A move-to at speed handed over to a program (which brakes the arm, its
// own path let go unfinished), the program stopped, then a move-to started
// while the arm still brakes and replaced by another before the next
// cycle: the stop of the second found the first one's path still marked
// as moving the arm and began a controlled stop along it, and the third
// took the arm over from a path it was not on, holding the set-point in
// one cycle (A1 of the two-rail delta at 1.5 to 2.2 times its
// acceleration in the storm, where the request's wait ran no cycle under
// load). The arm brakes to rest and the last move-to runs to its target.
TEST_P(RobotHandOverFamilyTest, AMoveToReplacedWhileItStillBrakesAnotherSourceBrakesToRestFirst)
{
    BuildFamily(GetParam());
    std::array<double, 6> to = HomeJoints();
    to[0] += Out;
    Load(robot->GetIPO(), "joint.xml", Joint(to, 1, 30, 100, 0));
    Record();
    m_Events.Take();
    ASSERT_TRUE(MoveTo(Out));
    RunUntilA1Past(Out / 3);
    ASSERT_TRUE(A1AtSpeed());
    ASSERT_TRUE(robot->StartProgram(nullptr));
    Run(2);
    robot->StopProgram(IPO::USER);
    Run(2);
    ASSERT_TRUE(MoveTo(Back));
    Run(2);
    ASSERT_TRUE(A1AtSpeed()) << "the arm still brakes";
    ASSERT_TRUE(MoveTo(Out / 2));
    RunToRest();
    EXPECT_EQ(EndsOf(m_Events.Take(), "MoveTo"), (Ends{"USER", "USER", "PLAN"}));
    EXPECT_NEAR(Published().targetJointPos[0], m_Family.home[0] + Out / 2, 1e-3);
    ExpectWithinTheLimits();
}

// A program paused where its path cannot bring the arm to rest (as a
// sample that failed leaves it, with the program set to pause on errors)
// while A1 moves at speed: the set-point brakes, and a resume meanwhile
// waits until the arm stands, then plans afresh from there and runs to the
// target. Before, the resume planned at once and held the set-point still
// while the arm was braking (A1's step fell to nothing in one cycle).
TEST_P(RobotHandOverFamilyTest, AResumeWhileAPausedProgramsArmStillBrakesWaitsForRest)
{
    BuildFamily(GetParam());
    std::array<double, 6> to = HomeJoints();
    to[0] += Out;
    Load(robot->GetIPO(), "joint.xml", Joint(to, 1, 100, 100, 0));
    Record();
    m_Events.Take();
    ASSERT_TRUE(robot->StartProgram(nullptr));
    RunUntilA1Past(Out / 3);
    ASSERT_TRUE(A1AtSpeed());
    robot->PauseProgram(IPO::USER);
    robot->GetIPO().CancelHalt();
    Run(2);
    ASSERT_TRUE(A1AtSpeed()) << "the arm no longer brakes";
    ASSERT_TRUE(robot->StartProgram(nullptr));
    RunToRest();
    EXPECT_EQ(EndsOf(m_Events.Take(), "joint.xml"), (Ends{"PLAN"}));
    EXPECT_NEAR(Published().targetJointPos[0], to[0], 1e-3);
    ExpectWithinTheLimits();
}

INSTANTIATE_TEST_SUITE_P(Families, RobotHandOverFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
