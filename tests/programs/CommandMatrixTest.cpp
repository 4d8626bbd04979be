// MatrixDefinition, MatrixQuery and the Matrix grid block at command level:
// their elements, the pallet positions they compute, the order of a grid
// run and their errors.

#include "CommandLogicSupport.h"

#include "programs/commands/CommandMatrix.h"
#include "programs/commands/CommandMatrixDefinition.h"
#include "programs/commands/CommandMatrixQuery.h"

#include "support/AllocationCounter.h"
#include "support/ExpectThrowText.h"

#include <cmath>
#include <stdexcept>

namespace {

using namespace ZorvanTest;
using namespace Zorvan::Programs;

// The pallet of the tests: A at the origin, B 300 mm along x, C 200 mm
// along y, the same orientation, joints as taught.
const DataTypes::RobotState kA = PositionState(0, 0, 0, 10, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0});
// Point B differs from A in x, A1 (index 0) and E1 (index 6), while C differs in y, A2 and E2. An
// interpolated joint value therefore tells which grid axis it came from: in a 4x3 pallet one step
// in x adds 30 / 3 = 10 to A1 and 3 / 3 = 1 to E1.
const DataTypes::RobotState kB = PositionState(300, 0, 0, 10, 0, 0, {30, 0, 0, 0, 0, 0, 3, 0, 0});
const DataTypes::RobotState kC = PositionState(0, 200, 0, 10, 0, 0, {0, 20, 0, 0, 0, 0, 0, 2, 0});

// The three corner points go into the program memory before the body of a test runs, because the
// definition and the grid look them up by variable name when they are evaluated, not when they are
// read.
class CommandMatrixTest : public LogicCommandTest {
protected:
    CommandMatrixTest()
    {
        SetPosition("pa", kA);
        SetPosition("pb", kB);
        SetPosition("pc", kC);
    }

    // Reads and attaches a definition but does not run it. The matrix is known to the memory only
    // after EvaluateLogic, so a test has to evaluate the result before a query can find the name.
    // The owning interpreter matters too: passing m_Logic instead of the default m_Motion decides
    // whether the matrix outlives Memory().Clear().
    std::shared_ptr<CommandMatrixDefinition> Definition(int cntX, int cntY, IPO* ipo = nullptr,
                                                        const std::string& name = "Pallet")
    {
        return Make<CommandMatrixDefinition>("<MatrixDefinition Nr=\"1\" CntX=\"" + std::to_string(cntX) +
                                                 "\" CntY=\"" + std::to_string(cntY) + "\" Name=\"" + name +
                                                 "\" VarPointA=\"pa\" VarPointB=\"pb\" VarPointC=\"pc\"/>",
                                             ipo);
    }
    // The default name is written in lower case while Definition uses "Pallet", so tests that
    // combine the two defaults also rely on matrix names matching without regard to case. The
    // variables idx, target, qx and qy are not created here.
    std::shared_ptr<CommandMatrixQuery> Query(const std::string& name = "pallet")
    {
        return Make<CommandMatrixQuery>("<MatrixQuery Nr=\"2\" Name=\"" + name +
                                        "\" VarIndex=\"idx\" VarTargetPos=\"target\" VarCntX=\"qx\" VarCntY=\"qy\"/>");
    }
    // Runs the query with idx = index.
    void QueryAt(CommandMatrixQuery& query, double index)
    {
        // The index goes in as a double, so fractional and negative values reach the command
        // unchanged and its own conversion is what gets tested.
        SetNumber("idx", index);
        // Successor 9 is an arbitrary mark: getting it back from EvaluateLogic shows that the
        // query finished and handed on, rather than staying on itself.
        Link(query, 0, 9);
        EXPECT_EQ(query.EvaluateLogic(kCycleMs, &m_Cycle), 9);
    }
    // Reads the variable anew at every call, so it shows what the last query wrote. The variable
    // has to exist, which is the case after a successful query.
    DataTypes::Vector3 TargetTranslation() { return Memory().GetVariable("target").m_State.tcp.GetTranslation(); }
};

// The tolerance absorbs float rounding of divisions such as 300 / 3. Coordinates are in mm, so
// 1e-4 is far below a grid step.
void ExpectTranslation(const DataTypes::Vector3& actual, float x, float y, float z)
{
    EXPECT_NEAR(actual.x, x, 1e-4f);
    EXPECT_NEAR(actual.y, y, 1e-4f);
    EXPECT_NEAR(actual.z, z, 1e-4f);
}

// ---- MatrixDefinition and MatrixQuery --------------------------------------

TEST_F(CommandMatrixTest, DefinitionAndQueryElementTable)
{
    // One row is one element to read. The query flag picks the command class, and both message
    // lists are compared whole, so an extra message fails the row just as a missing one does.
    struct Case {
        std::string xml;
        bool query;
        bool valid;
        std::vector<std::string> errors;
        std::vector<std::string> infos;
    };
    // The refused rows separate three causes: an attribute that is absent, one that does not
    // parse, and a count that parses but lies below 1. The 1x1 row marks the smallest size
    // accepted. A refused element writes no describing line.
    const Case cases[] = {
        {R"(<MatrixDefinition Nr="3" CntX="4" CntY="3" Name="Pal" VarPointA="a" VarPointB="b" VarPointC="c"/>)",
         false,
         true,
         {},
         {"   Nr. 3: MatrixDefinition: Pal [4,3] A: a, B: b, C: c"}},
        {R"(<MatrixDefinition Nr="3" CntX="1" CntY="1" Name="Pal" VarPointA="a" VarPointB="b" VarPointC="c"/>)",
         false,
         true,
         {},
         {"   Nr. 3: MatrixDefinition: Pal [1,1] A: a, B: b, C: c"}},
        {R"(<MatrixDefinition Nr="3" CntX="4" CntY="3" Name="Pal" VarPointA="a" VarPointB="b"/>)",
         false,
         false,
         {"Error: Could not read MatrixDefinition: Could not find attribute 'VarPointC'"},
         {}},
        {R"(<MatrixDefinition Nr="3" CntX="four" CntY="3" Name="Pal" VarPointA="a" VarPointB="b" VarPointC="c"/>)",
         false,
         false,
         {"Error: Could not read MatrixDefinition: Could not parse attribute 'CntX'"},
         {}},
        {R"(<MatrixDefinition CntX="4" CntY="3" Name="Pal" VarPointA="a" VarPointB="b" VarPointC="c"/>)",
         false,
         false,
         {"Error: Could not read MatrixDefinition: Could not find attribute 'Nr'"},
         {}},
        {R"(<MatrixDefinition Nr="3" CntX="0" CntY="3" Name="Pal" VarPointA="a" VarPointB="b" VarPointC="c"/>)",
         false,
         false,
         {"Error: Could not read MatrixDefinition: counts [0,3] must be at least 1"},
         {}},
        {R"(<MatrixDefinition Nr="3" CntX="4" CntY="-2" Name="Pal" VarPointA="a" VarPointB="b" VarPointC="c"/>)",
         false,
         false,
         {"Error: Could not read MatrixDefinition: counts [4,-2] must be at least 1"},
         {}},
        {R"(<MatrixQuery Nr="5" Name="Pal" VarIndex="i" VarTargetPos="t" VarCntX="x" VarCntY="y"/>)",
         true,
         true,
         {},
         {"   Nr. 5: MatrixQuery: Pal, Index: i, Target: t, cntX: x, cntY: y"}},
        {R"(<MatrixQuery Nr="5" Name="Pal" VarIndex="i" VarTargetPos="t" VarCntX="x"/>)",
         true,
         false,
         {"Error: Could not read MatrixQuery: Could not find attribute 'VarCntY'"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        // Messages of the row before would otherwise be counted for this one.
        DrainRelay();
        std::unique_ptr<Command> command;
        if (c.query)
            command = std::make_unique<CommandMatrixQuery>();
        else
            command = std::make_unique<CommandMatrixDefinition>();
        // The describing line is written also when reading quietly.
        EXPECT_EQ(Read(*command, c.xml, true), c.valid);
        // Both lists come out of one call, so neither check can take away messages that the other
        // one needs.
        const auto [errors, infos] = ErrorsAndInfos();
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(infos, c.infos);
    }
    auto definition = Definition(4, 3);
    Link(*definition, 1, 3);
    // Successors that were not linked print as -2, the code for the end of the program.
    EXPECT_EQ(definition->ToString(),
              "Command MatrixDefinition Pallet [4,3] A: pa, B: pb, C: pc - Pre: 1 - Succ: 3 -2 -2");
    auto query = Query();
    Link(*query, 1, 3);
    EXPECT_EQ(query->ToString(),
              "Command MatrixQuery pallet, Index: idx, Target: target, cntX: qx, cntY: qy - Pre: 1 - Succ: 3 -2 -2");
}

// Walks the 4x3 pallet by index. An index splits into x = index % 4 and y = index / 4, and the
// point is A plus x / 3 of the way to B plus y / 2 of the way to C.
TEST_F(CommandMatrixTest, QueriesOfTheFourByThreePallet)
{
    auto definition = Definition(4, 3);
    Link(*definition, 0, 1);
    // Evaluating the definition is what registers the matrix; without it the queries below would
    // fail with "is not defined".
    EXPECT_EQ(definition->EvaluateLogic(kCycleMs, &m_Cycle), 1);
    auto query = Query("PALLET"); // names compare without regard to case

    struct Case {
        double index;
        float x, y;
        int gridX, gridY;
    };
    // Index 11 is 2 * 4 + 3, hence grid (3,2) and the far corner (300, 200). Index 5 is 1 * 4 + 1,
    // hence (1,1) and (100, 100). Fractions are cut towards zero, so 2.9 counts as 2 and -0.7 as
    // 0, which keeps -0.7 inside the range.
    const Case cases[] = {
        {0, 0, 0, 0, 0},     {3, 300, 0, 3, 0},  {8, 0, 200, 0, 2},   {11, 300, 200, 3, 2},
        {5, 100, 100, 1, 1}, {-0.7, 0, 0, 0, 0}, {2.9, 200, 0, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        QueryAt(*query, c.index);
        ExpectTranslation(TargetTranslation(), c.x, c.y, 0);
        EXPECT_EQ(Number("qx"), c.gridX);
        EXPECT_EQ(Number("qy"), c.gridY);
    }
    // The joints are interpolated along (no kinematic here to recompute them).
    QueryAt(*query, 5);
    const DataTypes::RobotState five = Memory().GetVariable("target").m_State;
    // Grid (1,1) lies a third of the way to B and half of the way to C: A1 = 30 / 3, A2 = 20 / 2,
    // E1 = 3 / 3. The angle a stays 10 because the three points share it.
    EXPECT_NEAR(five.targetJointPos[0], 10.0f, 1e-4f);
    EXPECT_NEAR(five.targetJointPos[1], 10.0f, 1e-4f);
    EXPECT_NEAR(five.targetJointPos[6], 1.0f, 1e-4f);
    EXPECT_NEAR(five.a, 10.0f, 1e-4f);

    // With 4 * 3 = 12 cells the last valid index is 11, so 12 is the first one refused at the
    // upper end.
    SetNumber("idx", 12);
    ExpectThrowText<std::runtime_error>([&] { query->EvaluateLogic(kCycleMs, &m_Cycle); },
                                        "Command MatrixQuery : Index for matrix PALLET is out of range: 12 >= 4x3");
    // Together with the -0.7 row this fixes the lower bound: -1 remains negative after cutting the
    // fraction and is refused.
    SetNumber("idx", -1);
    ExpectThrowText<std::runtime_error>([&] { query->EvaluateLogic(kCycleMs, &m_Cycle); },
                                        "Command MatrixQuery : Index for matrix PALLET is out of range: -1 < 0");
    // 1e12 does not fit a 32-bit integer, so it has to be caught while still a double. The message
    // shows the number alone, without comparing it to the counts.
    SetNumber("idx", 1e12);
    ExpectThrowText<std::runtime_error>([&] { query->EvaluateLogic(kCycleMs, &m_Cycle); },
                                        "Command MatrixQuery : Index for matrix PALLET is out of range: 1e+12");
}

TEST_F(CommandMatrixTest, QueryErrors)
{
    // Neither the matrix nor idx exists yet, and the error names the matrix: it is looked up
    // before the index variable.
    auto query = Query("Unknown");
    ExpectThrowText<std::runtime_error>([&] { query->EvaluateLogic(kCycleMs, &m_Cycle); },
                                        "Command MatrixQuery: Matrix Unknown is not defined");
    // The definition can be dropped once it has run, since the matrix is then held by the memory
    // and not by the command.
    Definition(2, 2)->EvaluateLogic(kCycleMs, &m_Cycle);
    auto known = Query();
    ExpectThrowText<std::runtime_error>([&] { known->EvaluateLogic(kCycleMs, &m_Cycle); },
                                        "Command MatrixQuery: Index variable idx is not defined");
    // The index variable exists now but holds a position, which gives a different exception type
    // than a variable that is absent.
    SetPosition("idx", kA);
    ExpectThrowText<std::invalid_argument>([&] { known->EvaluateLogic(kCycleMs, &m_Cycle); },
                                           "GetFromMemory: wrong variable type");
    // Nothing was written by the failed queries.
    EXPECT_FALSE(Memory().HasVariable("target"));
    // Outputs are written only after matrix and index have been accepted, so a failed query leaves
    // the memory without half a result.
    EXPECT_FALSE(Memory().HasVariable("qx"));

    // A missing point fails the definition and stores nothing.
    auto definition = Make<CommandMatrixDefinition>(
        R"(<MatrixDefinition Nr="1" CntX="2" CntY="2" Name="other" VarPointA="pa" VarPointB="nosuch" VarPointC="pc"/>)");
    ExpectThrowText<ProgramMemory::VariableNotDefined>([&] { definition->EvaluateLogic(kCycleMs, &m_Cycle); },
                                                       "Variable name \"nosuch\" not defined!");
    // The points are resolved before the matrix is stored. A definition stored with a point
    // missing would let later queries run on bad data.
    EXPECT_FALSE(Memory().HasMatrixDefinition("other"));
}

TEST_F(CommandMatrixTest, TargetAndCounterVariablesExistAfterAQueryAndTakeTheCycleState)
{
    Definition(4, 3)->EvaluateLogic(kCycleMs, &m_Cycle);
    auto query = Query();
    // The value 7 occurs in no taught point, so finding it in the target proves that the actual
    // joints were copied from the cycle's state.
    m_Cycle.actualJointPos.fill(7.0f);
    EXPECT_FALSE(Memory().HasVariable("target"));
    QueryAt(*query, 6);
    // The query creates its output variables itself, with the type each one needs; the program
    // does not have to declare them beforehand.
    EXPECT_EQ(Memory().GetVariableType("target"), MemoryPosition::TypePosition);
    EXPECT_EQ(Memory().GetVariableType("qx"), MemoryPosition::TypeNumber);
    EXPECT_EQ(Memory().GetVariableType("qy"), MemoryPosition::TypeNumber);
    EXPECT_EQ(Memory().GetVariable("target").m_State.actualJointPos[0], 7.0f);
}

// Two matrices that differ in owner and name meet the same Clear. The one defined from the logic
// interpreter stays, the one from the motion interpreter goes.
TEST_F(CommandMatrixTest, DefinitionsOfTheLogicProgramSurviveClearingTheMemory)
{
    Definition(2, 2, &m_Logic, "fromlogic")->EvaluateLogic(kCycleMs, &m_Cycle);
    Definition(2, 2, &m_Motion, "frommotion")->EvaluateLogic(kCycleMs, &m_Cycle);
    Memory().Clear();
    EXPECT_TRUE(Memory().HasMatrixDefinition("FromLogic"));
    EXPECT_FALSE(Memory().HasMatrixDefinition("frommotion"));
}

// With one row there is no distance between rows to divide by: gridY / (cntY - 1) would be 0 / 0.
// Along x the step is 300 / (3 - 1) = 150 mm.
TEST_F(CommandMatrixTest, ACountOfOneGivesOneRowWithoutNaN)
{
    Definition(3, 1)->EvaluateLogic(kCycleMs, &m_Cycle);
    auto query = Query();
    for (int index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        QueryAt(*query, index);
        ExpectTranslation(TargetTranslation(), 150.0f * static_cast<float>(index), 0, 0);
        // A2 is the joint in which C differs from A, so a NaN from the y direction would show up
        // here.
        EXPECT_FALSE(std::isnan(Memory().GetVariable("target").m_State.targetJointPos[1]));
    }
    SetNumber("idx", 3);
    ExpectThrowText<std::runtime_error>([&] { query->EvaluateLogic(kCycleMs, &m_Cycle); },
                                        "Command MatrixQuery : Index for matrix pallet is out of range: 3 >= 3x1");
}

// ---- Matrix grid block -----------------------------------------------------

class CommandMatrixGridTest : public CommandMatrixTest {
protected:
    // Builds a grid around the fixture's points with the outputs gp, gx and gy. The element is
    // read as 1x1 and the counts are overwritten afterwards, which lets CountsTable reach 0 and
    // -1.
    std::shared_ptr<CommandMatrix> Grid(int cntX, int cntY)
    {
        auto grid = Make<CommandMatrix>(R"(<Matrix Nr="1" CntX="1" CntY="1" VarPointA="pa" VarPointB="pb" )"
                                        R"(VarPointC="pc" VarTargetPos="gp" VarCntX="gx" VarCntY="gy"/>)");
        // Counts set directly: the reader refuses those below 1.
        grid->m_CntX = cntX;
        grid->m_CntY = cntY;
        return grid;
    }

    // The point is kept as a copy, because the next pass overwrites the variable gp.
    struct Pass {
        int x, y;
        DataTypes::RobotState point;
    };
    // A body that records the counters and the grid point of each pass.
    std::shared_ptr<Probe> Recorder(int successor)
    {
        // The probe captures the fixture and appends to m_Passes, so it must not be run after the
        // test has ended. It reads gx, gy and gp from the memory, just as the commands of a real
        // block would.
        auto probe = std::make_shared<Probe>([this] {
            m_Passes.push_back(
                {static_cast<int>(Number("gx")), static_cast<int>(Number("gy")), Memory().GetVariable("gp").m_State});
        });
        // The successor closes the loop: passing the index of the Matrix command makes it run
        // again after the body and choose the next pass.
        Link(*probe, 0, successor);
        return probe;
    }
    std::vector<std::pair<int, int>> Coordinates() const
    {
        std::vector<std::pair<int, int>> result;
        for (const Pass& pass : m_Passes)
            result.emplace_back(pass.x, pass.y);
        return result;
    }

    // It keeps growing across runs, so a test that runs a grid more than once has to clear it in
    // between.
    std::vector<Pass> m_Passes;
};

// The x counter runs fastest: a whole row is finished before y moves on.
const std::vector<std::pair<int, int>> kThreeByTwo{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}};

// The grid reads more leniently than MatrixDefinition. A missing Nr becomes 0, and a count that is
// missing or does not parse also becomes 0, so it is refused by the range check and not by a parse
// error.
TEST_F(CommandMatrixGridTest, ElementTable)
{
    struct Case {
        std::string xml;
        bool valid;
        std::vector<std::string> errors;
        std::vector<std::string> infos;
    };
    const std::string names = R"(VarPointA="a" VarPointB="b" VarPointC="c" VarTargetPos="t" VarCntX="x" VarCntY="y")";
    const Case cases[] = {
        {"<Matrix Nr=\"2\" CntX=\"3\" CntY=\"2\" " + names + "/>",
         true,
         {},
         {"   Nr. 2: Matrix: [3,2] A: a, B: b, C: c, Target: t, cntX: x, cntY: y"}},
        {"<Matrix CntX=\"3\" CntY=\"2\" " + names + "/>",
         true,
         {},
         {"   Nr. 0: Matrix: [3,2] A: a, B: b, C: c, Target: t, cntX: x, cntY: y"}},
        {"<Matrix Nr=\"2\" CntX=\"3\" " + names + "/>",
         false,
         {"Could not read Matrix command: counts [3,0] must be at least 1"},
         {}},
        {"<Matrix Nr=\"2\" CntX=\"three\" CntY=\"2\" " + names + "/>",
         false,
         {"Could not read Matrix command: counts [0,2] must be at least 1"},
         {}},
        {R"(<Matrix Nr="2" CntX="3" CntY="2" VarPointA="a" VarPointB="b" VarPointC="c" VarTargetPos="t" VarCntX="x"/>)",
         false,
         {"Could not read CommandMatrix, incomplete arguments"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        CommandMatrix grid;
        DrainRelay();
        EXPECT_EQ(Read(grid, c.xml, true), c.valid);
        const auto [errors, infos] = ErrorsAndInfos();
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(infos, c.infos);
    }
    CommandMatrix incomplete;
    Read(incomplete, R"(<Matrix CntX="3" CntY="2" VarPointA="a"/>)");
    EXPECT_EQ(incomplete.m_VarPointA, "myPosVar1"); // no name taken over
    auto grid = Grid(3, 2);
    // The first successor leads past the block and the second one into its body.
    Link(*grid, 4, 7, 5);
    EXPECT_EQ(grid->ToString(),
              "Command Matrix [3,2] A: pa, B: pb, C: pc, Target: gp, cntX: gx, cntY: gy - Pre: 4 - Succ: 7 5 -2");
}

// Passes and the returns to the Matrix command alternate, so six passes take 12 evaluations. With
// the leaving one and the end probe that makes 14, more than the ten of one cycle, so the run also
// has to carry its counters over a cycle boundary.
TEST_F(CommandMatrixGridTest, ThreeByTwoRunsSixPassesInRowOrderAndStartsAgainOnTheNextRun)
{
    auto grid = Grid(3, 2);
    Link(*grid, -42, 2, 1); // body at 1, after the block 2
    auto end = std::make_shared<Probe>();
    Link(*end, 1, -2);
    CycleStepper stepper({grid, Recorder(0), end});
    m_Cycle.actualJointPos.fill(7.0f);
    stepper.RunToEnd(m_Cycle);
    EXPECT_EQ(Coordinates(), kThreeByTwo);
    ASSERT_EQ(m_Passes.size(), 6u);
    // Pass (2,0) is point B and pass (0,1) point C, in translation, angles
    // and joints; the rest comes from the cycle's state.
    for (const auto& [pass, point] : {std::pair{2, kB}, std::pair{3, kC}}) {
        SCOPED_TRACE(pass);
        // Passes are recorded in row order, so entry 2 is grid (2,0) and entry 3 is grid (0,1).
        const DataTypes::RobotState& recorded = m_Passes[static_cast<std::size_t>(pass)].point;
        const DataTypes::Vector3 expected = point.tcp.GetTranslation();
        ExpectTranslation(recorded.tcp.GetTranslation(), expected.x, expected.y, expected.z);
        EXPECT_NEAR(recorded.a, point.a, 1e-4f);
        for (std::size_t j = 0; j < 9; ++j)
            EXPECT_NEAR(recorded.targetJointPos[j], point.targetJointPos[j], 1e-4f) << j;
    }
    EXPECT_EQ(m_Passes[0].point.actualJointPos[0], 7.0f);

    // The next run starts at (0,0) and reads the points afresh; a change
    // during a run has no effect before the next one.
    m_Passes.clear();
    SetPosition("pb", PositionState(600, 0, 0, 10, 0, 0));
    // This moves just the stepper back to the Matrix command and does not call Init. The grid
    // starts again at (0,0) because it left the block at the end of the run before.
    stepper.Restart();
    stepper.Cycle(m_Cycle); // Matrix (reads the points) and the first pass
    SetPosition("pb", PositionState(900, 0, 0, 10, 0, 0));
    stepper.RunToEnd(m_Cycle);
    EXPECT_EQ(Coordinates(), kThreeByTwo);
    ExpectTranslation(m_Passes[2].point.tcp.GetTranslation(), 600, 0, 0);
}

// Counts below 1 cannot come from an element, yet the loop has to end for them as well. With CntX
// 0 the next x is past the row at once, so x stays 0 and y advances; with CntY 0 or -1 the body is
// not entered at all.
TEST_F(CommandMatrixGridTest, CountsTable)
{
    struct Case {
        int cntX, cntY;
        std::vector<std::pair<int, int>> passes;
    };
    const Case cases[] = {
        {3, 2, kThreeByTwo},
        {1, 2, {{0, 0}, {0, 1}}}, // a count of 1: one column, no NaN
        {0, 3, {{0, 0}, {0, 1}, {0, 2}}}, // CntX 0 wraps after every pass
        {3, 0, {}}, // CntY 0: straight past the block
        {2, -1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cntX << "x" << c.cntY);
        // Passes of the row before would otherwise be counted as belonging to this one.
        m_Passes.clear();
        auto grid = Grid(c.cntX, c.cntY);
        Link(*grid, -42, 2, 1);
        auto after = std::make_shared<Probe>();
        Link(*after, 1, -2);
        CycleStepper stepper({grid, Recorder(0), after});
        stepper.RunToEnd(m_Cycle);
        EXPECT_EQ(Coordinates(), c.passes);
        for (const Pass& pass : m_Passes)
            EXPECT_FALSE(std::isnan(pass.point.tcp(0, 3)) || std::isnan(pass.point.targetJointPos[1]));
    }
}

TEST_F(CommandMatrixGridTest, AnEmptyBlockRunsItsPassesOnTheMatrixItselfInOneCycle)
{
    auto grid = Grid(3, 2);
    // The second successor points back at the grid itself, so the command stands in for its
    // missing body and one evaluation makes up a whole pass.
    Link(*grid, -42, 1, 0); // MatrixEnd right after Matrix
    int afterRuns = 0;
    auto after = std::make_shared<Probe>([&] { ++afterRuns; });
    Link(*after, 0, -2);
    CycleStepper stepper({grid, after});
    // Six passes and the leaving evaluation, then the command after the block.
    EXPECT_EQ(stepper.Cycle(m_Cycle), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(afterRuns, 1);
    // The leaving evaluation does not touch the variables: they keep the last pass (2,1), whose
    // point is the corner opposite A.
    EXPECT_EQ(Number("gx"), 2.0);
    EXPECT_EQ(Number("gy"), 1.0);
    ExpectTranslation(Memory().GetVariable("gp").m_State.tcp.GetTranslation(), 300, 200, 0);
}

TEST_F(CommandMatrixGridTest, ABlockAtTheEndOfTheProgramEndsItWhenDone)
{
    auto grid = Grid(2, 1);
    // Going past the block means code -2 here, the end of the program. Two passes of grid and body
    // and the leaving evaluation give 0, 1, 0, 1, 0, -2.
    Link(*grid, -42, -2, 1);
    Stepper stepper({grid, Recorder(0)});
    EXPECT_EQ(stepper.Run(0, m_Cycle), (std::vector<int>{0, 1, 0, 1, 0, -2}));
}

TEST_F(CommandMatrixGridTest, AMissingPointFailsWithItsName)
{
    // The count 0 shows the order of the checks: the points are read first, so a missing one fails
    // even a grid that would have no pass.
    for (int cntY : {2, 0}) {
        SCOPED_TRACE(cntY);
        auto grid = Grid(2, cntY);
        // The names differ between the two rounds because the variable is created further down; a
        // shared name would already exist in the second round.
        const std::string name = "missing" + std::to_string(cntY);
        grid->m_VarPointC = name;
        DrainRelay();
        const std::string text = "CommandMatrix: Variable '" + name + "' is not defined.";
        ExpectThrowText<std::invalid_argument>([&] { grid->EvaluateLogic(kCycleMs, &m_Cycle); }, text.c_str());
        EXPECT_EQ(Infos(), std::vector<std::string>{text});
        // Init (a new start) begins the run afresh.
        SetPosition(name, kC);
        // Init drops what the failed start left behind, so the next evaluation reads the points
        // again and finds the variable that now exists.
        grid->Init();
        Link(*grid, -42, 5, 6);
        // Successor 6 is the body and 5 the way past the block, so an entered grid returns 6 and
        // an empty one 5.
        EXPECT_EQ(grid->EvaluateLogic(kCycleMs, &m_Cycle), cntY > 0 ? 6 : 5);
    }
}

TEST_F(CommandMatrixGridTest, PassesAllocateNothingOnceTheVariablesExist)
{
    auto grid = Grid(4, 4);
    Link(*grid, -42, 1, 0);
    auto after = std::make_shared<Probe>();
    Link(*after, 0, -2);
    CycleStepper stepper({grid, after});
    // This first run creates gp, gx and gy. Creating variables allocates memory, so it has to
    // happen before counting starts.
    stepper.RunToEnd(m_Cycle);
    auto query = Query();
    Definition(4, 4)->EvaluateLogic(kCycleMs, &m_Cycle);
    // Creates the query's variables as well and leaves idx at 3, a valid index for the queries
    // inside the counted loop.
    QueryAt(*query, 3);
    AllocationCounter counter;
    int leaving = 0;
    // A 4x4 grid takes 16 passes and one leaving evaluation, 17 in all. Five runs are therefore 85
    // evaluations, of which exactly five return successor 1.
    for (int evaluation = 0; evaluation < 5 * 17; ++evaluation) {
        if (grid->EvaluateLogic(kCycleMs, &m_Cycle) == 1)
            ++leaving;
        query->EvaluateLogic(kCycleMs, &m_Cycle);
    }
    // The count is read before the next check, so only the evaluations in the loop are covered.
    EXPECT_EQ(counter.Count(), 0u);
    EXPECT_EQ(leaving, 5);
}

} // namespace
