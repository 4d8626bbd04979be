// The logic commands in whole program files: read through the element
// table into interpreters wired as the robot master wires them, linked by
// the program reader, and stepped by hand the way the cycle step runs logic
// commands.

#include "CommandProgramSupport.h"
#include "support/MotionLimitsSupport.h"

#include "programs/commands/CommandGripper.h"
#include "programs/commands/CommandMatrix.h"
#include "programs/commands/CommandSetVelocity.h"
#include "programs/commands/CommandStoreData.h"

#include "config/UserFramesSingleton.h"

namespace {

using namespace ZorvanTest;
using namespace Zorvan::Programs;
using Zorvan::EXECERROR;
using Zorvan::UserFramesSingleton;

// Adds two helpers to the program harness. Loads replaces the same file on each call and always
// uses the motion interpreter; Errors empties the relay as it reads, so call it once after a load
// and keep the result.
class CommandProgramFileTest : public CommandProgramTest {
protected:
    std::vector<std::string> Errors() { return TextsOf(DrainRelay(), Zorvan::Logging::LogLevel::ERROR); }
    // Whether the element loads in a program of its own.
    bool Loads(const std::string& element)
    {
        WriteProgram("one.xml", element + "\n");
        return Load(*m_Motion, "one.xml");
    }
};

// Pairs refused elements with accepted neighbours, so that a check that grows too strict fails
// here as well as one that grows too lax.
TEST_F(CommandProgramFileTest, ElementsThatAreRefusedFailTheLoad)
{
    // Each pair holds an element and the command name its error must quote. The entries lack a
    // required attribute or hold a value out of range: a SetVel joint outside 0 to 2, an output
    // channel with no number or too high a one, a grid count of 0.
    const std::pair<std::string, std::string> refused[] = {
        {R"(<SetVel Nr="1" Joint="3" Vel="1" Acc="1"/>)", "SetVel"},
        {R"(<SetVel Nr="1" Joint="-1" Vel="1" Acc="1"/>)", "SetVel"},
        {R"(<SetVel Nr="1" Joint="1" Vel="1"/>)", "SetVel"},
        {R"(<Output Nr="1" Channel="DOut" State="true"/>)", "Output"},
        {R"(<Output Nr="1" Channel="DOutx" State="true"/>)", "Output"},
        {R"(<Output Nr="1" Channel="DOut65" State="true"/>)", "Output"},
        {R"(<Output Nr="1" Channel="GSig101" State="true"/>)", "Output"},
        {R"(<Store Nr="1" Type="text" Name="n"/>)", "Store"},
        {R"(<MathOperator Nr="1" Function="add" FirstOperand="n"/>)", "MathOperator"},
        {R"(<MatrixDefinition Nr="1" CntX="0" CntY="2" Name="m" VarPointA="a" VarPointB="b" VarPointC="c"/>)",
         "MatrixDefinition"},
        {R"(<MatrixQuery Nr="1" Name="m" VarIndex="i" VarTargetPos="t" VarCntX="x"/>)", "MatrixQuery"},
        {R"(<Matrix Nr="1" CntX="3" CntY="0" VarPointA="a" VarPointB="b" VarPointC="c" VarTargetPos="t" )"
         R"(VarCntX="x" VarCntY="y"/><MatrixEnd/>)",
         "Matrix"},
        {R"(<CopyUserFrame Nr="1" Source="a"/>)", "CopyUserFrame"},
        {R"(<Camera Nr="1" VarTargetPos="p" VarModelClass="c"/>)", "Camera"},
        {R"(<Camera Nr="1" CameraName="cam" VarModelClass="c"/>)", "Camera"},
        {R"(<Camera Nr="1" CameraName="cam" VarTargetPos="p"/>)", "Camera"},
        {R"(<CameraTrigger Nr="1"/>)", "CameraTrigger"},
        {R"(<App App="DemoApp" Name="pick"/>)", "App"},
    };
    for (const auto& [element, name] : refused) {
        SCOPED_TRACE(element);
        EXPECT_FALSE(Loads(element));
        const std::vector<std::string> errors = Errors();
        // Guards the back() below, which is undefined on an empty vector. An ASSERT leaves the
        // whole test, so the elements after a failing one are not tried.
        ASSERT_FALSE(errors.empty());
        // A find result of 0 means the text starts with this prefix; a reason may follow it. The
        // closing quote belongs to the prefix, so an error about 'MatrixDefinition' cannot pass
        // for one about 'Matrix'.
        EXPECT_EQ(errors.back().find("Could not parse program one.xml, line 3: Unknown or invalid command '" + name +
                                     "'"),
                  0u)
            << errors.back();
    }
    // Joints 0 and 2 are the two ends of the accepted range. DOut7x loads although a letter
    // follows its digits, whereas DOutx above, with no digit at all, does not.
    for (const char* element :
         {R"(<SetVel Nr="1" Joint="0" Vel="1" Acc="1"/>)", R"(<SetVel Nr="1" Joint="2" Vel="1" Acc="1"/>)",
          R"(<Output Nr="1" Channel="DOut7x" State="1"/>)", R"(<Gripper/>)",
          R"(<CopyUserFrame Source="#tool" Destination="#base"/>)",
          R"(<Camera Nr="1" CameraName="cam" VarTargetPos="p" VarModelClass="c"/>)",
          R"(<CameraTrigger CameraName="cam"/>)"}) {
        SCOPED_TRACE(element);
        EXPECT_TRUE(Loads(element));
    }
}

// What a program cannot do whole is refused when it loads, with an EXECERROR
// that names why, instead of running on a part of it: a condition read only
// in part (an interlock's second half dropped), a Store that would break a
// system variable, a persistent value whose name the variables file cannot
// keep, a motion command in the logic program.
TEST_F(CommandProgramFileTest, WhatAProgramCannotDoWholeIsRefusedAtLoadWithItsReason)
{
    struct Case {
        const char* elements;
        bool logic; // loaded into the logic interpreter
        const char* reason; // the end of the EXECERROR text
    };
    const Case cases[] = {
        {R"(<If Nr="1" Condition="gsig1 &amp; gsig2"/><Store Type="number" Name="n" Value="1"/><EndIf/>)", false,
         "Unknown or invalid command 'If' in program: BooleanParser: Condition \"gsig1 & gsig2\" cannot be read "
         "whole, unread: '&', \"gsig2\""},
        {R"(<Wait Nr="1" Type="Conditional" Condition="R = 1 r = 2"/>)", true,
         "Unknown or invalid command 'Wait' in program: BooleanParser: Condition \"r = 1 r = 2\" cannot be read "
         "whole, unread: \"r = 2\""},
        {R"(<Loop Nr="1" Mode="DIn" Condition="din1 | din2"/><EndLoop/>)", false,
         "Unknown or invalid command 'Loop' in program: BooleanParser: Condition \"din1 | din2\" cannot be read "
         "whole, unread: '|', \"din2\""},
        {R"(<Store Nr="1" Type="number" Name="#position" Value="5"/>)", false,
         "Unknown or invalid command 'Store' in program: \"#position\" is a system variable the controller keeps "
         "current: a program cannot store into it"},
        {R"(<Store Nr="1" Type="number" Name="#ProgramRunning" Value="1"/>)", true,
         "Unknown or invalid command 'Store' in program: \"#programrunning\" is a system variable the controller "
         "keeps current: a program cannot store into it"},
        {R"(<Store Nr="1" Type="position" Name="#parts-good" Value="1 2 3 0 0 0"/>)", false,
         "Unknown or invalid command 'Store' in program: \"#parts-good\" is a number system variable: a program "
         "cannot store a position into it"},
        {R"(<Store Nr="1" Type="number" Name="#userframe-a" Value="3"/>)", false,
         "Unknown or invalid command 'Store' in program: \"#userframe-a\" is a position system variable: a program "
         "cannot store a number into it"},
        {R"(<Store Nr="1" Type="number" Name="1abc" Value="8" Persistent="true"/>)", false,
         "Unknown or invalid command 'Store' in program: persistent variable name \"1abc\" cannot be kept: it must "
         "begin with a letter or '_' and hold only letters, digits, '_', '-' or '.'"},
        {R"(<Store Nr="1" Type="position" Name="my var" Value="1 2 3 0 0 0" Persistent="true"/>)", true,
         "Unknown or invalid command 'Store' in program: persistent variable name \"my var\" cannot be kept: it "
         "must begin with a letter or '_' and hold only letters, digits, '_', '-' or '.'"},
        {R"(<Joint Nr="1" velPercent="30" a1="10"/><Store Nr="2" Type="number" Name="after" Value="1"/>)", true,
         "motion command 'Joint' cannot run in a logic program"},
    };
    // The Wait case reads r, so the variable exists before the loads and only the unread second
    // half of the condition is left to refuse.
    Memory().SetVariableSingle("r", 1.0, true, false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elements);
        WriteProgram("refused.xml", std::string(c.elements) + "\n");
        IPO& ipo = c.logic ? *m_Logic : *m_Motion;
        // The three interpreters share one recorder. Emptying it here keeps the error of the
        // previous case from satisfying the checks of this one.
        TakeEvents();
        EXPECT_FALSE(Load(ipo, "refused.xml"));
        std::vector<RecordedEvent> events = TakeEvents();
        ASSERT_FALSE(events.empty());
        const RecordedEvent& error = events.back();
        EXPECT_EQ(error.event, EXECERROR);
        const std::string start = "Could not parse program refused.xml, line 3: ";
        // Compared whole, unlike the prefix check of the test above, so any change in the wording
        // of a reason has to be made in the table too.
        EXPECT_EQ(error.text, start + c.reason);
    }
    // Nothing of it ran: the system variables keep their types, no value
    // waits for a storage that will never hold it.
    EXPECT_EQ(Memory().GetVariableType("#position"), MemoryPosition::TypePosition);
    EXPECT_EQ(Memory().GetVariableType("#parts-good"), MemoryPosition::TypeNumber);
    // Must stay ahead of allowed.xml, which stores an ordinary variable of this same name and
    // would make the check fail.
    EXPECT_FALSE(Memory().HasVariable("1abc"));
    EXPECT_FALSE(Memory().HasVariable("after"));

    // What may be written still runs: the counters and frames by their own
    // type, an ordinary variable of any name, a persistent one of a name the
    // file can hold, read whole conditions.
    WriteProgram("allowed.xml", R"(<Store Nr="1" Type="number" Name="#parts-good" Value="4"/>
<Store Nr="2" Type="position" Name="#userframe-a" Value="1 2 3 0 0 0"/>
<Store Nr="3" Type="number" Name="1abc" Value="8"/>
<Store Nr="4" Type="number" Name="_kept-1.a" Value="9" Persistent="true"/>
<If Nr="5" Condition="gsig1 &amp;&amp; gsig2 or 1abc = 8"/><Store Nr="6" Type="number" Name="branch" Value="1"/><EndIf/>
)");
    ASSERT_TRUE(LoadAndStart(*m_Logic, "allowed.xml"));
    RunLogic(*m_Logic, m_Cycle);
    EXPECT_EQ(Number("#parts-good"), 4.0);
    EXPECT_EQ(Memory().GetVariableType("#userframe-a"), MemoryPosition::TypePosition);
    EXPECT_EQ(Number("1abc"), 8.0);
    // The third Store has set 1abc to 8, which makes the part behind "or" true, so the block of
    // the If runs and writes branch.
    EXPECT_EQ(Number("branch"), 1.0);
    const auto stored = m_State.GetPersistentNumberVariables();
    ASSERT_EQ(stored.count("_kept-1.a"), 1u);
    EXPECT_EQ(stored.at("_kept-1.a"), 9.0);
}

// One refused App element logs more than one text: the command's own comes first and the reader's
// last, hence front() and back(). The fixture drained the relay when it was built, so front()
// belongs to this load.
TEST_F(CommandProgramFileTest, AnAppCommandWhoseAppIsNotInstalledFailsTheLoadWithItsText)
{
    EXPECT_FALSE(Loads(R"(<App Nr="1" App="DemoApp" Name="pick" Param_count="3"/>)"));
    const std::vector<std::string> errors = Errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), "Could not read command app, app DemoApp is not installed or enabled");
    EXPECT_NE(errors.back().find("App \"DemoApp\" is not installed"), std::string::npos) << errors.back();
}

TEST_F(CommandProgramFileTest, SetVelocitiesRunInOneCycleWithTheRobotsLimits)
{
    // Indices 6 to 8 hold the limits 50, 60 and 70. The setpoints expected at the end, 40, -60 and
    // 2.5, sit at the same indices and stay within them, the second exactly at its limit.
    const float velocities[9] = {10, 10, 10, 10, 10, 10, 50, 60, 70};
    const float zero[9] = {};
    m_Motion->SetMotionLimits(MakeLimits(velocities, zero, zero, 100, 0, 0, 0, 0, 0));
    ASSERT_TRUE(LoadAndStart(*m_Motion, "setvel.xml"));
    // Read before the first cycle: the command already holds the interpreter's limits once the
    // program is loaded and started, which is why SetMotionLimits comes first.
    EXPECT_EQ(CommandAt<CommandSetVelocity>(*m_Motion, 1).m_Limits.jointVel[7], 60.0);
    // All three commands are combinable, so one step evaluates them in a row. The last one ends
    // the program, which clears the running flag in the same step; no second cycle is needed.
    EXPECT_EQ(StepLogicCycle(*m_Motion, m_Cycle), (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(m_Motion->IsReplayRunning());
    EXPECT_EQ(m_Cycle.setpointJointVel[6], 40.0f);
    EXPECT_EQ(m_Cycle.setpointJointVel[7], -60.0f);
    EXPECT_EQ(m_Cycle.setpointJointVel[8], 2.5f);
}

TEST_F(CommandProgramFileTest, PalletProgramRunsSixPassesAndQueriesTheOppositeCorner)
{
    ASSERT_TRUE(LoadAndStart(*m_Motion, "pallet.xml"));
    // Matrix at 5: block 6..7, the last of it back to the Matrix, out to 8.
    EXPECT_EQ(Links(*m_Motion, 5), (std::array<int, 4>{4, 8, 6, -2}));
    EXPECT_EQ(Links(*m_Motion, 7), (std::array<int, 4>{6, 5, -2, -2}));
    // The command behind the block has the Matrix as its predecessor, not command 7, because the
    // loop is left from the Matrix.
    EXPECT_EQ(Links(*m_Motion, 8)[0], 5);
    RunLogic(*m_Motion, m_Cycle);
    EXPECT_EQ(Number("passes"), 6.0);
    // x of the passes: 100, 200, 300 in both rows.
    EXPECT_NEAR(Number("sumx"), 1200.0, 1e-3);
    // The indices count from 0, so the last cell of the 3 by 2 grid is (2, 1).
    EXPECT_EQ(Number("placex"), 2.0);
    EXPECT_EQ(Number("placey"), 1.0);
    const DataTypes::Vector3 last = Memory().GetVariable("last").m_State.tcp.GetTranslation();
    EXPECT_NEAR(last.x, 300.0f, 1e-3f);
    EXPECT_NEAR(last.y, 80.0f, 1e-3f);
    EXPECT_NEAR(last.z, 50.0f, 1e-3f);
    EXPECT_EQ(Number("lastx"), 2.0);
    EXPECT_EQ(Number("lasty"), 1.0);

    // A second run starts the grid again at (0, 0).
    ASSERT_TRUE(m_Motion->Start());
    RunLogic(*m_Motion, m_Cycle);
    // Six again means that grid and counter both began anew; a counter carried over would end at
    // 12.
    EXPECT_EQ(Number("passes"), 6.0);
}

TEST_F(CommandProgramFileTest, MatrixBlocksAtTheEndEmptyOrMissingAPoint)
{
    // These four Stores take the indices 0 to 3, which makes the Matrix command 4 in the link
    // checks below. The last program leaves them out to provoke the missing point.
    const std::string points = R"(<Store Type="position" Name="a" Value="0 0 0 0 0 0"/>
<Store Type="position" Name="b" Value="10 0 0 0 0 0"/>
<Store Type="position" Name="c" Value="0 10 0 0 0 0"/>
<Store Type="number" Name="n" Value="0"/>
)";
    const std::string matrix = R"(<Matrix CntX="2" CntY="2" VarPointA="a" VarPointB="b" VarPointC="c" )"
                               R"(VarTargetPos="t" VarCntX="x" VarCntY="y"/>)";

    // At the end of the file: the program ends when the grid is done.
    WriteProgram("end.xml",
                 points + matrix +
                     "\n<MathOperator Function=\"add\" FirstOperand=\"n\" "
                     "SecondOperand=\"1\"/>\n<MatrixEnd/>\n");
    ASSERT_TRUE(LoadAndStart(*m_Motion, "end.xml"));
    // With nothing behind the block the way out is -2, no successor, while the way in leads to the
    // MathOperator at 5.
    EXPECT_EQ(Links(*m_Motion, 4), (std::array<int, 4>{3, -2, 5, -2}));
    // RunLogic gives up after 1000 cycles, so a smaller count proves that the program ended by
    // itself. The 2 by 2 grid adds 1 per pass, hence 4.
    EXPECT_LT(RunLogic(*m_Motion, m_Cycle), 1000);
    EXPECT_EQ(Number("n"), 4.0);

    // An empty block: the passes run on the Matrix itself.
    WriteProgram("empty.xml", points + matrix + "\n<MatrixEnd/>\n<Store Type=\"number\" Name=\"n\" Value=\"9\"/>\n");
    ASSERT_TRUE(LoadAndStart(*m_Motion, "empty.xml"));
    // The way into the block is the Matrix's own index 4, so each pass evaluates it again until
    // the grid is done and control goes on to 5.
    EXPECT_EQ(Links(*m_Motion, 4), (std::array<int, 4>{3, 5, 4, -2}));
    RunLogic(*m_Motion, m_Cycle);
    EXPECT_EQ(Number("n"), 9.0);
    EXPECT_EQ(Number("x"), 1.0);
    EXPECT_EQ(Number("y"), 1.0);

    // A missing point stops the program with the command's text.
    WriteProgram("missing.xml", matrix + "\n<MatrixEnd/>\n");
    // The load succeeds because the point is looked up only when the Matrix is evaluated. The
    // variable a stored by the two earlier programs must be gone by then, or no error would arise.
    ASSERT_TRUE(LoadAndStart(*m_Motion, "missing.xml"));
    // Drops the events of loading and starting, since the comparison below allows exactly one
    // event.
    TakeEvents();
    StepLogicCycle(*m_Motion, m_Cycle);
    EXPECT_FALSE(m_Motion->IsReplayRunning());
    EXPECT_EQ(TakeEvents(),
              (std::vector<RecordedEvent>{
                  {EXECERROR, 0, 0, "missing.xml", "CommandMatrix: Variable 'a' is not defined."}}));
}

TEST_F(CommandProgramFileTest, LogicProgramStoresAndDefinitionsSurviveUnloadingTheMotionProgram)
{
    WriteProgram("logic.xml", R"(<Store Type="position" Name="pa" Value="0 0 0 0 0 0"/>
<Store Type="position" Name="pb" Value="10 0 0 0 0 0"/>
<Store Type="position" Name="pc" Value="0 10 0 0 0 0"/>
<MatrixDefinition Nr="1" CntX="2" CntY="2" Name="FromLogic" VarPointA="pa" VarPointB="pb" VarPointC="pc"/>
)");
    // This definition names the points stored by the logic program, which is therefore run first.
    WriteProgram("motion.xml", R"(<Store Type="number" Name="motionvar" Value="1"/>
<MatrixDefinition Nr="1" CntX="2" CntY="2" Name="FromMotion" VarPointA="pa" VarPointB="pb" VarPointC="pc"/>
)");
    ASSERT_TRUE(LoadAndStart(*m_Logic, "logic.xml"));
    // The logic program's commands act on the motion interpreter; they
    // still know they run in the logic program.
    EXPECT_EQ(CommandAt(*m_Logic, 0).m_IPO, m_Motion.get());
    RunLogic(*m_Logic, m_Cycle);
    ASSERT_TRUE(LoadAndStart(*m_Motion, "motion.xml"));
    RunLogic(*m_Motion, m_Cycle);
    // Both interpreters write into one program memory; m_IsSystem tells the logic program's
    // variables from the motion program's, although the commands of both act on the motion
    // interpreter.
    EXPECT_TRUE(Memory().GetVariable("pa").m_IsSystem);
    EXPECT_FALSE(Memory().GetVariable("motionvar").m_IsSystem);

    m_Motion->DeleteAll();
    EXPECT_TRUE(Memory().HasVariable("pa"));
    // Defined as "FromLogic" and found in lower case.
    EXPECT_TRUE(Memory().HasMatrixDefinition("fromlogic"));
    EXPECT_FALSE(Memory().HasVariable("motionvar"));
    EXPECT_FALSE(Memory().HasMatrixDefinition("frommotion"));
}

TEST_F(CommandProgramFileTest, OutputsGripperAndFrameCopyRunInOneCycle)
{
    ASSERT_TRUE(LoadAndStart(*m_Motion, "outputs.xml"));
    EXPECT_EQ(StepLogicCycle(*m_Motion, m_Cycle), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(m_Cycle.dOuts[2]);
    EXPECT_TRUE(m_Cycle.gSigs[2]);
    EXPECT_EQ(m_Cycle.targetToolAxes, (std::array<float, 3>{100, 0, 0}));
    EXPECT_TRUE(UserFramesSingleton::Instance()->IsUserFrameDefined("copied"));
    // The frame registry is a singleton that outlives the fixture, so the copied frame is removed
    // here to keep it out of later tests in the same process.
    UserFramesSingleton::Instance()->DeleteUserFrame("copied");
}

TEST_F(CommandProgramFileTest, ACopyOntoTheBaseFrameStopsTheProgramWithTheRegistrysText)
{
    ASSERT_TRUE(LoadAndStart(*m_Motion, "copybase.xml"));
    TakeEvents();
    // The step records an index before evaluating it, so the failing command 1 is in the list.
    EXPECT_EQ(StepLogicCycle(*m_Motion, m_Cycle), (std::vector<int>{0, 1}));
    EXPECT_FALSE(m_Motion->IsReplayRunning());
    EXPECT_EQ(m_Motion->GetStopReason(), IPO::IPO_ERROR);
    // The stop undoes nothing: the output set before the failure stays on, and no command behind
    // the failing one is evaluated.
    EXPECT_TRUE(m_Cycle.dOuts[0]);
    EXPECT_FALSE(m_Cycle.dOuts[1]);
    EXPECT_EQ(TakeEvents(),
              (std::vector<RecordedEvent>{
                  {EXECERROR, 1, 0, "copybase.xml", "Built-in reference frame \"#base\" cannot be overwritten."}}));
}

TEST_F(CommandProgramFileTest, LogicLoopRunsTenEvaluationsPerCycle)
{
    ASSERT_TRUE(LoadAndStart(*m_Logic, "logicloop.xml"));
    m_Cycle.tcp.SetTranslation(1, 2, 3);
    // No command in this loop waits or ends the cycle, so only the limit of ten stops each step;
    // 30 cycles make 300 evaluations.
    for (int cycle = 0; cycle < 30; ++cycle)
        EXPECT_EQ(StepLogicCycle(*m_Logic, m_Cycle).size(), 10u) << cycle;
    EXPECT_TRUE(m_Logic->IsReplayRunning());
    // The cut after ten evaluations can fall inside a pass of the loop, so tick is held to a range
    // and not to one value.
    EXPECT_GE(Number("tick"), 0.0);
    EXPECT_LE(Number("tick"), 10.0);
    EXPECT_TRUE(Memory().GetVariable("seen").m_IsSystem);
    // This input lets the loop finish. Without it RunLogic would return at its limit of 1000
    // cycles with the program still running, and the last check would fail.
    m_Cycle.dIns[63] = true;
    RunLogic(*m_Logic, m_Cycle);
    EXPECT_FALSE(m_Logic->IsReplayRunning());
}

} // namespace
