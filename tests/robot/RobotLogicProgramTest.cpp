// Logic commands and move-to programs on the simulated arm, stepped by the
// robot master's own cycle: the whole-program fixtures of the logic-command
// tests run by the interpreter's cycle step, and the move-to operations
// started on the move-to interpreter bring the arm where they say.

#include "RobotProgramTestSupport.h"

#include "config/UserFramesSingleton.h"
#include "support/TempDir.h"

#include <gmock/gmock.h>

#include <cmath>
#include <functional>

namespace ZorvanTest {
namespace {

using ::testing::ElementsAre;
using Zorvan::EXECACK;
using Zorvan::EXECEND;
using Zorvan::EXECERROR;
using Zorvan::Logging::LogLevel;

class RobotLogicProgramTest : public RobotProgramTest {
protected:
    void SetUp() override
    {
        RobotProgramTest::SetUp();
        std::filesystem::copy(TestDataPath("programs/logic"), m_Root / "Data/Programs/logic",
                              std::filesystem::copy_options::recursive);
    }
    double Number(const std::string& name) { return robot->GetProgramMemory().GetVariable(name).m_Value; }
    // Loads and starts on the motion interpreter, then steps until the run
    // ends; the cycles it took.
    int Run(const std::string& file)
    {
        EXPECT_EQ(robot->LoadProgramAndStart(file), 0);
        m_Events.Take();
        return StepWhileRunning(robot->GetIPO(), 200);
    }
};

// Output, gripper and frame copy behind a Store: one cycle, and the cycle
// publishes the outputs they set.
TEST_F(RobotLogicProgramTest, OutputsGripperAndFrameCopyRunInOneCycle)
{
    BuildArm();
    EXPECT_EQ(Run("logic/outputs.xml"), 1);
    const DataTypes::RobotState state = Published();
    EXPECT_TRUE(state.dOuts[2]);
    EXPECT_TRUE(state.gSigs[2]);
    EXPECT_EQ(Number("step"), 1.0);
    EXPECT_TRUE(Zorvan::UserFramesSingleton::Instance()->IsUserFrameDefined("copied"));
    Zorvan::UserFramesSingleton::Instance()->DeleteUserFrame("copied");
    EXPECT_THAT(m_Events.Take(),
                ElementsAre(RobotEvent{EXECACK, 1, 0, "logic/outputs.xml", ""},
                            RobotEvent{EXECACK, 2, 0, "logic/outputs.xml", ""},
                            RobotEvent{EXECACK, 3, 0, "logic/outputs.xml", ""},
                            RobotEvent{EXECACK, 4, 0, "logic/outputs.xml", ""},
                            RobotEvent{EXECEND, -1, 0, "logic/outputs.xml", "PLAN"}));
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::PLAN);
}

// Three SetVel in a row: one cycle, each writing its external axis.
TEST_F(RobotLogicProgramTest, SetVelocitiesRunInOneCycle)
{
    BuildArm();
    EXPECT_EQ(Run("logic/setvel.xml"), 1);
    const std::shared_ptr<const Zorvan::Programs::ProgramList> programs = robot->GetIPO().GetPrograms();
    const DataTypes::RobotState state = Published();
    EXPECT_THAT(m_Events.Take(),
                ElementsAre(RobotEvent{EXECACK, 1, 0, "logic/setvel.xml", ""},
                            RobotEvent{EXECACK, 2, 0, "logic/setvel.xml", ""},
                            RobotEvent{EXECEND, -1, 0, "logic/setvel.xml", "PLAN"}));
    // What each command computed from the arm's limits reached the cycle.
    DataTypes::RobotState expected;
    for (const auto& command : programs->at(0).m_Commands)
        dynamic_cast<Zorvan::Programs::LogicCommand&>(*command).EvaluateLogic(4, &expected);
    for (std::size_t axis = 6; axis < 9; ++axis)
        EXPECT_EQ(state.setpointJointVel[axis], expected.setpointJointVel[axis]) << axis;
    EXPECT_NE(expected.setpointJointVel[8], 0.0f);
}

// The 3 x 2 pallet block: six passes in row order and the query of the
// opposite corner; the next run starts the grid at (0, 0) again.
TEST_F(RobotLogicProgramTest, PalletProgramRunsItsSixPassesInTheCycle)
{
    BuildArm();
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        EXPECT_LT(Run("logic/pallet.xml"), 200);
        EXPECT_EQ(Number("passes"), 6.0);
        EXPECT_NEAR(Number("sumx"), 1200.0, 1e-3);
        EXPECT_EQ(Number("lastx"), 2.0);
        EXPECT_EQ(Number("lasty"), 1.0);
        EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::PLAN);
    }
}

// A copy onto "#base" stops the run in its cycle with the registry's text;
// the output before it was set, the one after it never runs.
TEST_F(RobotLogicProgramTest, CopyOntoTheBaseFrameStopsTheRunWithTheRegistrysText)
{
    BuildArm();
    EXPECT_EQ(Run("logic/copybase.xml"), 1);
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::IPO_ERROR);
    // The step's event with its composed text, then the stop's with the
    // registry's own.
    const std::string text = "Built-in reference frame \"#base\" cannot be overwritten.";
    EXPECT_THAT(Only(EXECERROR),
                ElementsAre(RobotEvent{EXECERROR, 1, 0, "logic/copybase.xml",
                                       "IPO Error in program 'logic/copybase.xml', command 2 / 3: " + text},
                            RobotEvent{EXECERROR, 1, 0, "logic/copybase.xml", text}));
    EXPECT_FALSE(Published().dOuts[1]);
}

// The move-to operations on the move-to interpreter, started: the arm ends
// where they say, with the move-to's events and "IPO: MoveTo done".
TEST_F(RobotLogicProgramTest, MoveToOperationsBringTheArmThere)
{
    const std::array<float, 9> joints{10, -10, 40, 5, 30, 10, 0, 0, 0};
    struct Case {
        const char* name;
        std::function<void(IPO&)> load;
        bool jointTarget;
        DataTypes::Vector3 toolOffset; // in the home TCP's frame
        DataTypes::Vector3 baseOffset;
    };
    const Case cases[] = {
        {"MoveJoint", [&](IPO& ipo) { ipo.MoveJoint(joints, 50, 100); }, true, {}, {}},
        {"MoveRelativeBase",
         [](IPO& ipo) {
             ipo.MoveRelativeBase({10, 0, 0}, {}, {}, 50, "#base", 100);
         },
         false,
         {},
         {10, 0, 0}},
        {"MoveRelativeTool",
         [](IPO& ipo) {
             ipo.MoveRelativeTool({0, 0, 10}, {}, {}, 50, 100);
         },
         false,
         {0, 0, 10},
         {}},
        {"MoveLinear", nullptr, false, {}, {0, -15, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildArm();
        if (c.load) {
            c.load(robot->GetMoveToIPO());
        } else {
            const DataTypes::Vector3 target = HomePlus(0, -15, 5);
            robot->GetMoveToIPO().MoveLinear(target, {m_Home.a, m_Home.b, m_Home.c}, {0, 0, 0}, 50, "#base", 100);
        }
        ASSERT_TRUE(robot->GetMoveToIPO().IsProgramLoaded());
        m_Events.Take();
        DrainRelay();
        ASSERT_TRUE(robot->GetMoveToIPO().Start());
        EXPECT_LT(StepWhileRunning(robot->GetMoveToIPO()), 3000);
        Step(2);
        const DataTypes::RobotState state = Published();
        if (c.jointTarget) {
            for (std::size_t j = 0; j < 6; ++j)
                EXPECT_NEAR(state.targetJointPos[j], joints[j], 1e-3f) << j;
        } else {
            const DataTypes::Vector3 expected =
                m_Home.tcp.GetTranslation() + c.baseOffset + m_Home.tcp * c.toolOffset - m_Home.tcp.GetTranslation();
            EXPECT_LT((state.tcp.GetTranslation() - expected).Length(), 1e-3f) << state.tcp.GetTranslation().ToString();
            // The same orientation (180 and -180 are one angle).
            const auto turn = [](float from, float to) { return std::remainder(to - from, 360.0f); };
            EXPECT_NEAR(turn(m_Home.a, state.a), 0.0f, 1e-3f);
            EXPECT_NEAR(turn(m_Home.b, state.b), 0.0f, 1e-3f);
            EXPECT_NEAR(turn(m_Home.c, state.c), 0.0f, 1e-3f);
        }
        EXPECT_THAT(m_Events.Take(),
                    ElementsAre(RobotEvent{EXECACK, 0, 0, "MoveTo", ""}, RobotEvent{EXECEND, -1, 0, "MoveTo", "PLAN"}));
        EXPECT_EQ(CountOf(TextsOf(DrainRelay(), LogLevel::INFO), "IPO: MoveTo done"), 1);
        robot.reset();
    }
}

} // namespace
} // namespace ZorvanTest
