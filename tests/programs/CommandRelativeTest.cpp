// The Relative motion: its element, the targets of the three modes, what the
// robot cannot do, and the remembered start that makes a continued program
// end where the interrupted motion would have ended (also for the circular
// motion), while a loop starts each pass from where the robot is.

#include "CommandTestSupport.h"
#include "IpoCycleTestSupport.h"

#include "programs/commands/CommandRelative.h"

#include "config/UserFramesSingleton.h"
#include "kinematics/RobotKinematicCartesian.h"
#include "support/ExpectThrowText.h"

#include <cmath>

namespace ZorvanTest {
namespace {

using Zorvan::Logging::LogLevel;
using Zorvan::Programs::CommandRelative;

class CommandRelativeTest : public CommandTest {
protected:
    // A command on a clone of the arm, set up against the test's memory.
    std::shared_ptr<CommandRelative> Make(std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = SixAxisArm())
    {
        auto command = SetUp(std::make_shared<CommandRelative>(nullptr, nullptr, "#base", std::move(kinematic)));
        DrainRelay(); // the kinematic's own lines
        return command;
    }
    // The arm at its home pose.
    static RobotState Start()
    {
        auto arm = SixAxisArm();
        RobotState state;
        state.targetJointPos = ArmHomeJoints;
        arm->SetJoints(state.targetJointPos, false);
        arm->GetPosition(state);
        state.UpdateABC();
        return state;
    }
    static RobotState Target(CommandRelative& command, const RobotState& start)
    {
        RobotState from = start;
        RobotState target;
        float vel = 0, velPercent = 0, acc = 0, smooth = 0;
        command.GetTargetPosition(&from, &target, vel, velPercent, acc, smooth);
        return target;
    }
};

// MoType is compared lower-cased: "joint" selects joint mode, "cartbase"
// base mode, "carttool", an empty value and every other text tool mode.
TEST_F(CommandRelativeTest, MoTypeTable)
{
    struct Case {
        const char* moType;
        CommandRelative::RelMoType type;
        MotionCommand::MotionType motion;
    };
    const Case cases[] = {
        {"joint", CommandRelative::joint, MotionCommand::JOINT},
        {"Joint", CommandRelative::joint, MotionCommand::JOINT},
        {"JOINT", CommandRelative::joint, MotionCommand::JOINT},
        {"cartbase", CommandRelative::cartbase, MotionCommand::CARTESIAN},
        {"CartBase", CommandRelative::cartbase, MotionCommand::CARTESIAN},
        {"carttool", CommandRelative::carttool, MotionCommand::CARTESIAN},
        {"", CommandRelative::carttool, MotionCommand::CARTESIAN},
        {"sideways", CommandRelative::carttool, MotionCommand::CARTESIAN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.moType);
        auto command = Make();
        EXPECT_TRUE(Read(*command,
                         std::string("<Relative Nr=\"1\" AbortCondition=\"false\" MoType=\"") + c.moType + "\"/>",
                         true));
        EXPECT_EQ(command->m_MoType, c.type);
        EXPECT_EQ(command->GetMotionType(), c.motion);
    }
}

// The required attributes, the defaults and the INFO lines.
TEST_F(CommandRelativeTest, ElementAttributesAndTexts)
{
    auto command = Make();
    EXPECT_FALSE(Read(*command, "<Relative Nr=\"1\" MoType=\"joint\"/>"));
    EXPECT_EQ(Errors(), (std::vector<std::string>{"Could not read CommandRelative, incomplete arguments"}));
    command = Make();
    EXPECT_FALSE(Read(*command, "<Relative Nr=\"1\" AbortCondition=\"false\"/>"));
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{"Command Relative: Attribute \"MoType\" not found! Cannot read command!"}));

    command = Make();
    ASSERT_TRUE(Read(*command,
                     "<Relative Nr=\"7\" AbortCondition=\"x &gt; 1\" MoType=\"cartbase\" x=\"1\" y=\"2\" "
                     "z=\"3\" A=\"4\" B=\"5\" C=\"6\" e1=\"7\" vel=\"55\" UserFrame=\"\"/>"));
    EXPECT_EQ(command->m_UserFrame, "#base");
    EXPECT_EQ(command->m_Acc, 50.0f);
    EXPECT_EQ(command->m_Smooth, 20.0f);
    EXPECT_EQ(command->m_Vel, 55.0f);
    EXPECT_EQ(command->m_Offset.c, 6.0f);
    EXPECT_EQ(command->m_Offset.targetJointPos[6], 7.0f);
    EXPECT_EQ(Infos(),
              (std::vector<std::string>{"   Nr. 7: Relative CartBase 1.0 2.0 3.0 4.0 5.0 6.0 with 55.0 mm/s, "
                                        "acc 50.0%, smooth 20.0%, abortcond x > 1"}));
    EXPECT_EQ(command->ToString(),
              "Command Relative Pos 1.0 2.0 3.0 Ori 4.0 5.0 6.0 Ext 7.0 0.0 0.0- Pre: -42 - "
              "Succ: -2 -2 -2");

    // Quiet: the same command, no INFO line.
    auto quiet = Make();
    ASSERT_TRUE(Read(*quiet,
                     "<Relative Nr=\"7\" AbortCondition=\"x &gt; 1\" MoType=\"cartbase\" x=\"1\" y=\"2\" "
                     "z=\"3\" A=\"4\" B=\"5\" C=\"6\" e1=\"7\" vel=\"55\" UserFrame=\"\"/>",
                     true));
    EXPECT_TRUE(Infos().empty());
    EXPECT_EQ(quiet->ToString(), command->ToString());

    EXPECT_THROW(CommandRelative(nullptr, nullptr, Vector3{}, Vector3{}, {}, CommandRelative::joint, "#base", nullptr),
                 std::logic_error);
}

// Joint mode with only a2 = 10 moves joint 2 by 10 and leaves the others;
// velPercent is 0 when the element has none.
TEST_F(CommandRelativeTest, JointModeMovesOnlyTheJointsGiven)
{
    auto command = Make();
    ASSERT_TRUE(Read(*command, "<Relative Nr=\"1\" AbortCondition=\"false\" MoType=\"Joint\" a2=\"10\"/>", true));
    EXPECT_EQ(command->m_VelPercent, 0.0f);
    const RobotState start = Start();
    const RobotState target = Target(*command, start);
    std::array<float, 9> expected = start.targetJointPos;
    expected[1] += 10.0f;
    EXPECT_EQ(target.targetJointPos, expected);
    EXPECT_EQ(command->GetMotionType(), MotionCommand::JOINT);
}

// Base mode x = 10 in "#base": the start moved 10 mm along base x, the
// orientation kept. Tool mode z = 10: 10 mm along the start's tool z axis.
TEST_F(CommandRelativeTest, BaseAndToolModeOffsets)
{
    const RobotState start = Start();
    const Vector3 p = start.tcp.GetTranslation();

    auto base = Make();
    ASSERT_TRUE(Read(*base,
                     "<Relative Nr=\"1\" AbortCondition=\"false\" MoType=\"cartbase\" x=\"10\" "
                     "UserFrame=\"#base\"/>",
                     true));
    const RobotState moved = Target(*base, start);
    EXPECT_NEAR(Distance(moved.tcp.GetTranslation(), {p.x + 10, p.y, p.z}), 0.0f, 1e-3f);
    EXPECT_LT(RotationBetweenDeg(moved.tcp, start.tcp), 1e-3);
    EXPECT_EQ(moved.targetJointPos, start.targetJointPos); // no inverse kinematics here

    auto tool = Make();
    ASSERT_TRUE(Read(*tool, "<Relative Nr=\"1\" AbortCondition=\"false\" MoType=\"carttool\" z=\"10\"/>", true));
    const RobotState along = Target(*tool, start);
    const Vector3 z{start.tcp(0, 2), start.tcp(1, 2), start.tcp(2, 2)};
    EXPECT_NEAR(Distance(along.tcp.GetTranslation(), p + z * 10.0f), 0.0f, 1e-3f);
    EXPECT_LT(RotationBetweenDeg(along.tcp, start.tcp), 1e-3);
    // The tool axis of this pose is not a base axis: the two differ.
    EXPECT_GT(Distance(along.tcp.GetTranslation(), {p.x, p.y, p.z + 10}), 1.0f);
}

// C = 90 in a turned frame: seen in the frame the target's rotation is
// Rz(A)·Ry(B)·Rx(C + 90) of the start's angles there, its position the
// start's.
TEST_F(CommandRelativeTest, AnglesAreAddedAsSeenInTheFrame)
{
    ScopedUserFrame frame("turned", TurnedFrame());
    const RobotState start = Start();
    auto command = Make();
    ASSERT_TRUE(Read(*command,
                     "<Relative Nr=\"1\" AbortCondition=\"false\" MoType=\"cartbase\" C=\"90\" "
                     "UserFrame=\"turned\"/>",
                     true));
    const RobotState target = Target(*command, start);
    const DataTypes::UserFrame f = TurnedFrame();
    Vector3 startPosition, startAngles, position, angles;
    f.GetPose(start.tcp, startPosition, startAngles);
    f.GetPose(target.tcp, position, angles);
    Matrix44 expected, seen;
    expected.SetRotationABCDeg(startAngles.x, startAngles.y, startAngles.z + 90);
    seen.SetRotationABCDeg(angles.x, angles.y, angles.z);
    EXPECT_LT(RotationBetweenDeg(seen, expected), 1e-2);
    EXPECT_NEAR(Distance(position, startPosition), 0.0f, 1e-3f);
    // The stored angles follow the matrix.
    RobotState check = target;
    check.UpdateABC();
    EXPECT_FLOAT_EQ(check.a, target.a);

    // An unknown frame fails when the motion is planned.
    auto unknown = Make();
    ASSERT_TRUE(Read(*unknown,
                     "<Relative Nr=\"1\" AbortCondition=\"false\" MoType=\"cartbase\" C=\"90\" "
                     "UserFrame=\"nosuchframe\"/>",
                     true));
    EXPECT_ANY_THROW(Target(*unknown, start));
}

// Joints and base directions the robot does not have are zeroed before use.
TEST_F(CommandRelativeTest, WhatTheRobotLacksIsZeroed)
{
    auto plane = KinematicFromFixture<Zorvan::Kinematic::RobotKinematicCartesian2AxisPlane>("gantry_plane.xml");
    RobotState start;
    start.targetJointPos = {100, 50, 0, 0, 0, 0, 0, 0, 0};
    plane->SetJoints(start.targetJointPos, false);
    plane->GetPosition(start);
    start.UpdateABC();

    auto joints = Make(plane->clone());
    joints->m_NrRobotJoints = 2;
    joints->m_NrExternalJoints = 1;
    ASSERT_TRUE(Read(*joints,
                     "<Relative Nr=\"1\" AbortCondition=\"false\" MoType=\"joint\" a1=\"1\" a2=\"2\" "
                     "a3=\"3\" a4=\"4\" a5=\"5\" a6=\"6\" e1=\"7\" e2=\"8\" e3=\"9\"/>",
                     true));
    const RobotState moved = Target(*joints, start);
    EXPECT_EQ(moved.targetJointPos, (std::array<float, 9>{101, 52, 0, 0, 0, 0, 7, 0, 0}));
    EXPECT_EQ(joints->m_Offset.targetJointPos, (std::array<float, 9>{1, 2, 0, 0, 0, 0, 7, 0, 0}));

    for (const char* mode : {"cartbase", "carttool"}) {
        SCOPED_TRACE(mode);
        auto cartesian = Make(plane->clone());
        ASSERT_TRUE(Read(*cartesian,
                         std::string("<Relative Nr=\"1\" AbortCondition=\"false\" MoType=\"") + mode +
                             "\" x=\"5\" y=\"6\" z=\"10\"/>",
                         true));
        const RobotState target = Target(*cartesian, start);
        const Vector3 p = start.tcp.GetTranslation();
        const Vector3 q = target.tcp.GetTranslation();
        EXPECT_NEAR(q.z, p.z, 1e-3f); // no z direction
        EXPECT_NEAR(std::fabs(q.x - p.x) + std::fabs(q.y - p.y), 11.0f, 1e-3f);
    }
}

// ---- In a running program ------------------------------------------------------

class RelativeRunTest : public IpoCycleTest {
protected:
    // Runs n cycles, pauses, idles, resumes and runs to the end.
    void RunPausedAndContinued(int beforePause)
    {
        ASSERT_TRUE(m_Ipo->Start());
        for (int i = 0; i < beforePause; ++i)
            Cycle();
        ASSERT_TRUE(m_Ipo->IsReplayRunning());
        m_Ipo->Pause(IPO::USER);
        for (int i = 0; i < 5; ++i)
            Cycle();
        ASSERT_TRUE(m_Ipo->Start());
        RunWhileRunning();
        EXPECT_EQ(m_Ipo->GetStopReason(), IPO::PLAN);
    }
};

// Paused in the middle of a Relative and continued: the motion ends at the
// target it had, not at the offset added to the pause position.
TEST_F(RelativeRunTest, ContinuedRelativeEndsAtTheSameTarget)
{
    for (const char* mode : {"cartbase", "carttool", "joint"}) {
        SCOPED_TRACE(mode);
        Make();
        MoveTo(ArmHomeJoints);
        const bool joint = std::string(mode) == "joint";
        Load("relative.xml",
             std::string("<Relative Nr=\"1\" AbortCondition=\"false\" MoType=\"") + mode +
                 "\" x=\"40\" a1=\"10\" vel=\"100\" velPercent=\"30\"/>\n");
        RunPausedAndContinued(40);
        if (joint) {
            EXPECT_NEAR(m_State.targetJointPos[0], ArmHomeJoints[0] + 10.0f, 1e-3f);
        } else {
            const Vector3 along = mode == std::string("cartbase")
                ? Vector3{40, 0, 0}
                : Vector3{m_Home.tcp(0, 0), m_Home.tcp(1, 0), m_Home.tcp(2, 0)} * 40.0f;
            EXPECT_NEAR(Distance(m_State.tcp.GetTranslation(), m_Home.tcp.GetTranslation() + along), 0.0f, 1e-3f);
            EXPECT_LT(RotationBetweenDeg(m_State.tcp, m_Home.tcp), 1e-2);
        }
        m_Ipo.reset();
    }
}

// Paused in the middle of a Circular and continued: the arc ends at its end
// point with its orientation.
TEST_F(RelativeRunTest, ContinuedCircularEndsAtTheSameTarget)
{
    Make();
    const Vector3 helper = HomePlus(20, 20, 0);
    const Vector3 end = HomePlus(40, 0, 0);
    char element[600];
    std::snprintf(
        element, sizeof element,
        "<Circular Nr=\"1\" AbortCondition=\"false\" vel=\"80\" acc=\"100\" smooth=\"0\" UserFrame=\"\" "
        "useAngle=\"false\" angle=\"0\" Source=\"numerical\" p1x=\"%.4f\" p1y=\"%.4f\" p1z=\"%.4f\" "
        "p2x=\"%.4f\" p2y=\"%.4f\" p2z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" e1=\"0\" e2=\"0\" e3=\"0\"/>\n",
        double(helper.x), double(helper.y), double(helper.z), double(end.x), double(end.y), double(end.z),
        double(m_Home.a), double(m_Home.b), double(m_Home.c));
    Load("circle.xml", element);
    RunPausedAndContinued(60);
    EXPECT_NEAR(Distance(m_State.tcp.GetTranslation(), end), 0.0f, 1e-3f);
    EXPECT_LT(RotationBetweenDeg(m_State.tcp, m_Home.tcp), 1e-2);
}

// A loop that reaches the same Relative again starts each pass from where
// the robot is.
TEST_F(RelativeRunTest, ALoopStartsEachPassFromThePresentPosition)
{
    Make();
    Load("loop.xml",
         "<Loop Nr=\"1\" Mode=\"Count\" Times=\"3\"/>\n"
         "<Relative Nr=\"2\" AbortCondition=\"false\" MoType=\"cartbase\" x=\"10\" vel=\"100\" "
         "smooth=\"0\"/>\n<EndLoop Nr=\"3\"/>\n");
    ASSERT_TRUE(m_Ipo->Start());
    RunWhileRunning();
    EXPECT_EQ(m_Ipo->GetStopReason(), IPO::PLAN);
    EXPECT_NEAR(Distance(m_State.tcp.GetTranslation(), HomePlus(30, 0, 0)), 0.0f, 1e-3f);
}

// The element row builds the command on the interpreter's kinematic clone
// and passes the robot's velocity limit.
TEST_F(RelativeRunTest, TheElementRowBuildsTheCommand)
{
    Make();
    Load("row.xml", "<Relative Nr=\"1\" AbortCondition=\"false\" MoType=\"cartbase\" x=\"10\" vel=\"5000\"/>\n");
    auto& command = At<CommandRelative>(0, 0);
    EXPECT_TRUE(command.m_Kinematic != nullptr);
    EXPECT_EQ(command.m_Vel, 250.0f);
    EXPECT_EQ(command.m_Limits.jointVel[3], 60.0);
}

} // namespace
} // namespace ZorvanTest
