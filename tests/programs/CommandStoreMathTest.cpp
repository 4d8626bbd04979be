// Store and MathOperator: their elements, what they write into the program
// variables, and their run-time errors.

#include "CommandLogicSupport.h"

#include "programs/commands/CommandMathFunction.h"
#include "programs/commands/CommandStoreData.h"

#include "support/AllocationCounter.h"
#include "support/ExpectThrowText.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace {

using namespace ZorvanTest;
using namespace Zorvan::Programs;

// Nine different values, so a joint that lands at the wrong index shows up in a comparison; index
// 6, which is E1, holds 7.
constexpr std::array<float, 9> kJoints{1, 2, 3, 4, 5, 6, 7, 8, 9};

// Store and Math run their command at once against the test's own memory, so a later command in
// the same test sees what an earlier one wrote. Results are read back with Var or Number.
class CommandStoreMathTest : public LogicCommandTest {
protected:
    CommandStoreMathTest()
    {
        // The cycle's state: a pose, joints and some members no position keeps.
        m_Cycle = PositionState(10, 20, 30, 5, 6, 7, {11, 12, 13, 14, 15, 16, 17, 18, 19});
        // 42 differs from the target joints 11 to 19, so a stored position that carries 42 here
        // can be told to have taken its actual joints from the cycle.
        m_Cycle.actualJointPos.fill(42.0f);
    }

    // Reads and runs one Store in the given interpreter.
    void Store(const std::string& xml, IPO* ipo = nullptr)
    {
        // The ipo decides whether the stored variable counts as a system variable: m_Logic makes
        // it one, m_Motion does not.
        auto store = Make<CommandStoreData>(xml, ipo);
        // Successor 1 is set to 7 so that the result code 7 below proves the command finished and
        // moved on to its successor.
        Link(*store, 0, 7);
        EXPECT_EQ(store->EvaluateLogic(kCycleMs, &m_Cycle), 7) << xml;
    }
    // Reads and runs one MathOperator.
    void Math(const std::string& function, const std::string& first, const std::string& second)
    {
        // The result code is dropped because the command is not linked. A run-time error leaves
        // here as an exception and fails the calling test.
        MathCommand(function, first, second)->EvaluateLogic(kCycleMs, &m_Cycle);
    }
    // Reads the command without running it, so a caller can run it repeatedly, run it where a
    // throw is expected, or call CalculateScalar on it directly.
    std::shared_ptr<CommandMathFunction> MathCommand(const std::string& function, const std::string& first,
                                                     const std::string& second)
    {
        // The texts go into the XML unescaped, so an operand must not contain a quote, an
        // ampersand or a less-than sign.
        return Make<CommandMathFunction>("<MathOperator Nr=\"1\" Function=\"" + function + "\" FirstOperand=\"" +
                                         first + "\" SecondOperand=\"" + second + "\"/>");
    }
    void ExpectMathThrows(const std::string& function, const std::string& first, const std::string& second,
                          const char* text)
    {
        SCOPED_TRACE(function + " " + first + " " + second);
        // Reading happens outside the lambda, so only an exception from EvaluateLogic can satisfy
        // the expectation, not one from reading the element.
        auto math = MathCommand(function, first, second);
        ExpectThrowText([&] { math->EvaluateLogic(kCycleMs, &m_Cycle); }, text);
    }
    // Returns a copy taken at the time of the call. Call it again after a further command to see
    // that command's effect.
    MemoryPosition Var(const std::string& name) { return Memory().GetVariable(name); }
};

// ---- Store -----------------------------------------------------------------

TEST_F(CommandStoreMathTest, StoreElementTable)
{
    // The lists are compared whole and in order, so an additional log line fails a case just as a
    // missing one does.
    struct Case {
        std::string xml;
        bool valid;
        std::vector<std::string> errors;
        std::vector<std::string> infos;
    };
    // The name is lowered (Count becomes count) but the type is matched exactly, so Number is
    // refused. A value that is not a number, such as many, reads as 0, and a position with only
    // three numbers falls back to the current position instead of being invalid.
    const Case cases[] = {
        {R"(<Store Nr="2" Type="number" Name="Count" Value="4.5"/>)",
         true,
         {},
         {"   Nr. 2: Store number Variable: count Value: 4.500000"}},
        {R"(<Store Nr="2" Type="number" Name="n" Value="many"/>)",
         true,
         {},
         {"   Nr. 2: Store number Variable: n Value: 0.000000"}},
        {R"(<Store Nr="2" Type="position" Name="P" Value="1 2 3"/>)",
         true,
         {},
         {"   Nr. 2: Store position Variable: p Value: current position"}},
        {R"(<Store Nr="2" Type="position" Name="p"/>)",
         true,
         {},
         {"   Nr. 2: Store position Variable: p Value: current position"}},
        {R"(<Store Nr="2" Type="position" Name="p" Value="1 2 3 4 5 6" ValueJoints="1 2 3 4 5 6 7 8 9"/>)",
         true,
         {},
         {"   Nr. 2: Store position Variable: p Value: X=1.0 Y=2.0 Z=3.0 A=4.0 B=5.0 C=6.0 A1=1.0 A2=2.0 A3=3.0 "
          "A4=4.0 A5=5.0 A6=6.0 E1=7.0 E2=8.0 E3=9.0"}},
        {R"(<Store Nr="2" Type="Number" Name="n" Value="1"/>)",
         false,
         {"ERROR: could not read StoreData cmd, wrong type!"},
         {}},
        {R"(<Store Nr="2" Type="number" Value="1"/>)",
         false,
         {"Could not read CommandStoreData, incomplete arguments"},
         {}},
        {R"(<Store Nr="2" Name="n" Value="1"/>)", false, {"Could not read CommandStoreData, incomplete arguments"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        // A new command for each case, so that no attribute read in one case can stand in for one
        // missing in the next.
        CommandStoreData store;
        // Empties the relay first, so the lists below hold only what this case logs.
        DrainRelay();
        // The describing line is written also when reading quietly.
        EXPECT_EQ(Read(store, c.xml, true), c.valid);
        // Both levels have to come from one drain: Errors() followed by Infos() would leave the
        // second list empty.
        const auto [errors, infos] = ErrorsAndInfos();
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(infos, c.infos);
    }
}

TEST_F(CommandStoreMathTest, StoreWritesNumbersAndPositions)
{
    // Without a Value the number is stored as 0, and the variable is found under the lowered name
    // none.
    Store(R"(<Store Type="number" Name="None"/>)");
    EXPECT_EQ(Var("none").m_Value, 0.0);
    EXPECT_EQ(Var("none").m_Type, MemoryPosition::TypeNumber);
    Store(R"(<Store Type="number" Name="n" Value="-2.5"/>)");
    EXPECT_EQ(Var("n").m_Value, -2.5);

    // Three numbers, or none, store the current state.
    Store(R"(<Store Type="position" Name="three" Value="1 2 3"/>)");
    Store(R"(<Store Type="position" Name="absent"/>)");
    // Both must equal m_Cycle. The 1 2 3 given for three are ignored altogether, not merged into
    // the pose.
    for (const char* name : {"three", "absent"}) {
        SCOPED_TRACE(name);
        const MemoryPosition p = Var(name);
        EXPECT_EQ(p.m_Type, MemoryPosition::TypePosition);
        EXPECT_TRUE(SamePosition(p.m_State, m_Cycle)) << JointsText(p.m_State.targetJointPos);
    }

    // An explicit pose without joints has nine zero joints; with eight
    // numbers too.
    Store(R"(<Store Type="position" Name="explicit" Value="100 200 300 90 0 0"/>)");
    Store(R"(<Store Type="position" Name="short" Value="100 200 300 90 0 0" ValueJoints="1 2 3 4 5 6 7 8"/>)");
    Store(R"(<Store Type="position" Name="full" Value="100 200 300 90 0 0" ValueJoints="1 2 3 4 5 6 7 8 9"/>)");
    // Only full gets kJoints; the empty braces give nine zeros for the other two. The name is
    // turned into a std::string because comparing two char pointers would compare addresses, not
    // text.
    for (const char* name : {"explicit", "short", "full"}) {
        SCOPED_TRACE(name);
        const MemoryPosition p = Var(name);
        EXPECT_TRUE(SamePosition(p.m_State,
                                 PositionState(100, 200, 300, 90, 0, 0,
                                               std::string(name) == "full" ? kJoints : std::array<float, 9>{})));
        // What a position does not stand for comes from the cycle's state.
        EXPECT_EQ(p.m_State.actualJointPos[0], 42.0f);
    }
}

TEST_F(CommandStoreMathTest, StorePersistenceFollowsTheExactSpellingAndKeepsPersistentValues)
{
    // Only the spelling true makes the variable persistent. True is no error; the variable is
    // simply stored as an ordinary one.
    Store(R"(<Store Type="number" Name="lower" Value="1" Persistent="true"/>)");
    Store(R"(<Store Type="number" Name="upper" Value="1" Persistent="True"/>)");
    EXPECT_TRUE(Var("lower").m_IsPersistent);
    EXPECT_FALSE(Var("upper").m_IsPersistent);

    // A persistent variable keeps its contents; an ordinary one is replaced.
    Store(R"(<Store Type="number" Name="lower" Value="5"/>)");
    Store(R"(<Store Type="number" Name="upper" Value="5"/>)");
    EXPECT_EQ(Var("lower").m_Value, 1.0);
    EXPECT_EQ(Var("upper").m_Value, 5.0);
    // The last argument makes the position persistent; the SetPosition helper passes false there.
    Memory().SetVariablePos("taught", PositionState(1, 2, 3, 0, 0, 0, kJoints), true, StoreContentType::Both, true);
    // An assertion, because the last check means nothing if the variable is not persistent: the
    // Store would then be free to replace it.
    ASSERT_TRUE(Var("taught").m_IsPersistent);
    Store(R"(<Store Type="position" Name="taught" Value="9 9 9 0 0 0"/>)");
    // Element (0, 3) of the TCP matrix is X: still 1 from the first position, where a replaced one
    // would show 9.
    EXPECT_EQ(Var("taught").m_State.tcp(0, 3), 1.0f);
}

TEST_F(CommandStoreMathTest, AStoreOfTheLogicProgramCreatesASystemVariableThatSurvivesClear)
{
    // The two stores differ only in name and interpreter, so the interpreter alone accounts for
    // the different m_IsSystem and for what Clear leaves behind.
    Store(R"(<Store Type="number" Name="fromlogic" Value="3"/>)", &m_Logic);
    Store(R"(<Store Type="number" Name="frommotion" Value="3"/>)", &m_Motion);
    EXPECT_TRUE(Var("fromlogic").m_IsSystem);
    EXPECT_FALSE(Var("frommotion").m_IsSystem);
    Memory().Clear();
    EXPECT_TRUE(Memory().HasVariable("fromlogic"));
    EXPECT_FALSE(Memory().HasVariable("frommotion"));
}

// ---- MathOperator ----------------------------------------------------------

TEST_F(CommandStoreMathTest, MathElementTable)
{
    CommandMathFunction math;
    ASSERT_TRUE(
        Read(math, R"(<MathOperator Nr="6" Function="Add" FirstOperand="PLACE.X" SecondOperand="Q.E1"/>)", true));
    // Function and operands are lowered while reading, element names included, which lets a
    // program write PLACE.X for place.x.
    EXPECT_EQ(math.m_Function, "add");
    EXPECT_EQ(math.m_FirstOperand, "place.x");
    EXPECT_EQ(math.m_SecondOperand, "q.e1");
    const auto [errors, infos] = ErrorsAndInfos();
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(infos, std::vector<std::string>{"   Nr. 6: Math add FirstOp: place.x SecondOp: q.e1"});
    // Link leaves successors 2 and 3 at their default of -2, which is where the two -2 at the end
    // of the text come from.
    Link(math, 2, 4);
    EXPECT_EQ(math.ToString(), "Command Math add FirstOp: place.x SecondOp: q.e1 - Pre: 2 - Succ: 4 -2 -2");

    // Each element lacks one of the three required attributes, and the same message is expected
    // for all three.
    for (const char* xml :
         {R"(<MathOperator Function="add" FirstOperand="a"/>)", R"(<MathOperator Function="add" SecondOperand="a"/>)",
          R"(<MathOperator FirstOperand="a" SecondOperand="b"/>)"}) {
        SCOPED_TRACE(xml);
        CommandMathFunction incomplete;
        EXPECT_FALSE(Read(incomplete, xml));
        EXPECT_EQ(Errors(), std::vector<std::string>{"Could not read CommandMathFunction, incomplete arguments"});
    }
}

TEST_F(CommandStoreMathTest, NumberTargetsTable)
{
    // start is the value of the target before the operation and expected its value afterwards,
    // since the result is written back to the first operand.
    struct Case {
        std::string function;
        double start;
        std::string second;
        double expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Division by zero is not an error but gives an infinity with the sign of the dividend. The
    // modulus keeps that sign too: -7 by 3 gives -1. A text with a leading number counts as that
    // number, so 1 plus 2abc is 3. Other texts name a variable or an element: PLACE.E3 is the
    // ninth joint, 19, and 3 times 19 is 57.
    const Case cases[] = {
        {"add", 2, "3", 5},         {"ADD", 2, "3", 5},
        {"subtract", 2, "3", -1},   {"set", 2, "-4.25", -4.25},
        {"multiply", 2, "1.5", 3},  {"divide", 3, "2", 1.5},
        {"divide", 3, "0", inf},    {"divide", -3, "0", -inf},
        {"modulus", 7.5, "2", 1.5}, {"modulus", -7, "3", -1},
        {"add", 1, "2abc", 3},      {"add", 1, "five", 6},
        {"add", 1, "place.y", 21},  {"multiply", 3, "PLACE.E3", 57},
        {"add", 1, " -2.5", -1.5},  {"add", 1, ".5", 1.5},
        {"add", 1, "infeed", 8},    {"add", 1, "nancy", 10},
    };
    SetNumber("five", 5);
    // Names that "%f" would read as infinity and NaN stay names.
    SetNumber("infeed", 7);
    SetNumber("nancy", 9);
    SetPosition("place", PositionState(10, 20, 30, 0, 0, 0, {11, 12, 13, 14, 15, 16, 17, 18, 19}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function + " " + std::to_string(c.start) + " " + c.second);
        // The target is set afresh because the case before has overwritten it with its result.
        SetNumber("counter", c.start);
        Math(c.function, "Counter", c.second);
        EXPECT_EQ(Number("counter"), c.expected);
    }
    // "abc" names a variable: a missing one is not a scalar.
    ExpectMathThrows("add", "counter", "abc", "Invalid second operand, must be scalar");
    // A whole position is no scalar either; a number target needs one of its elements, as in
    // place.y above.
    ExpectMathThrows("add", "counter", "place", "Invalid second operand, must be scalar");
    ExpectMathThrows("power", "counter", "2", "Unknown operation in MathOperator!");
    // Both values are handed in directly, so the variable x need not exist. NaN is unequal to
    // itself, so this case cannot go into the table, which compares with EXPECT_EQ.
    EXPECT_TRUE(std::isnan(MathCommand("modulus", "x", "0")->CalculateScalar(1.0, 0.0)));
}

TEST_F(CommandStoreMathTest, PositionTargetsTable)
{
    const DataTypes::RobotState p = PositionState(10, 20, 30, 5, 6, 7, kJoints);
    const DataTypes::RobotState q = PositionState(1, 2, 3, 1, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1});
    // pose holds X, Y, Z, A, B, C in that order.
    struct Case {
        std::string function;
        std::string second;
        std::array<float, 6> pose;
        std::array<float, 9> joints;
    };
    // A position as second operand works element by element, while a scalar applies to the six
    // pose values and the nine joints alike. Modulus 4 turns X, Y, Z of 10, 20, 30 into 2, 0, 2
    // and joint 4 into 0. q.x is 1, so dividing by it leaves p as it was.
    const Case cases[] = {
        {"add", "q", {11, 22, 33, 6, 7, 8}, {2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"subtract", "q", {9, 18, 27, 4, 5, 6}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"multiply", "2", {20, 40, 60, 10, 12, 14}, {2, 4, 6, 8, 10, 12, 14, 16, 18}},
        {"multiply", "two", {20, 40, 60, 10, 12, 14}, {2, 4, 6, 8, 10, 12, 14, 16, 18}},
        {"divide", "q.x", {10, 20, 30, 5, 6, 7}, kJoints},
        {"modulus", "4", {2, 0, 2, 1, 2, 3}, {1, 2, 3, 0, 1, 2, 3, 0, 1}},
    };
    SetNumber("two", 2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function + " " + c.second);
        // The operation overwrites p, so it is put back before each case.
        SetPosition("p", p);
        SetPosition("q", q);
        Math(c.function, "p", c.second);
        const DataTypes::RobotState result = Var("p").m_State;
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(result.tcp(k, 3), c.pose[static_cast<std::size_t>(k)]) << k;
        // The extra parentheses keep the preprocessor from taking the commas inside the braces as
        // separators of macro arguments.
        EXPECT_EQ((std::array<float, 3>{result.a, result.b, result.c}),
                  (std::array<float, 3>{c.pose[3], c.pose[4], c.pose[5]}));
        EXPECT_EQ(result.targetJointPos, c.joints);
        // Only the stored angles change, not the rotation of the TCP matrix.
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(result.tcp(r, k), p.tcp(r, k)) << r << k;
    }
    // With a position target, add and set need a position as second operand and multiply needs a
    // scalar. An unknown function is reported as unknown with either kind of operand.
    ExpectMathThrows("add", "p", "3", "Invalid operation in MathOperator");
    ExpectMathThrows("set", "p", "3", "Invalid operation in MathOperator");
    ExpectMathThrows("multiply", "p", "q", "Invalid operation in MathOperator");
    ExpectMathThrows("power", "p", "q", "Unknown operation in MathOperator");
    ExpectMathThrows("power", "p", "3", "Unknown operation in MathOperator");
}

TEST_F(CommandStoreMathTest, SetCopiesTcpAnglesAndJointsOnly)
{
    DataTypes::RobotState target = PositionState(1, 2, 3, 0, 0, 0, kJoints);
    // These values exist to be kept: actual joints of 5 against -1 in the source would give away a
    // set that copied the whole state.
    target.actualJointPos.fill(5.0f);
    target.dOuts[3] = true;
    Memory().SetVariable(MemoryPosition("target", target, false), StoreContentType::Both, true);
    DataTypes::RobotState source = PositionState(100, 200, 300, 90, 10, 20, {9, 8, 7, 6, 5, 4, 3, 2, 1});
    source.actualJointPos.fill(-1.0f);
    SetPosition("source", source);

    Math("set", "target", "source");
    const DataTypes::RobotState result = Var("target").m_State;
    // A tolerance of 0, because set copies the matrix and computes nothing that could round.
    EXPECT_TRUE(result.tcp.Equals(source.tcp, 0.0f));
    EXPECT_EQ(result.a, 90.0f);
    EXPECT_EQ(result.targetJointPos, source.targetJointPos);
    EXPECT_EQ(result.actualJointPos[0], 5.0f);
    EXPECT_TRUE(result.dOuts[3]);
}

TEST_F(CommandStoreMathTest, ElementTargetsChangeOnlyThatElement)
{
    SetPosition("place", PositionState(10, 20, 30, 5, 6, 7, kJoints));
    Math("add", "PLACE.X", "2.5");
    Math("set", "place.a", "45");
    // E2 is the eighth joint, index 7: 8 times the y of 20 gives the 160 expected below.
    Math("multiply", "place.E2", "place.y");
    const DataTypes::RobotState result = Var("place").m_State;
    EXPECT_EQ(result.tcp(0, 3), 12.5f);
    EXPECT_EQ(result.a, 45.0f);
    EXPECT_EQ(result.targetJointPos, (std::array<float, 9>{1, 2, 3, 4, 5, 6, 7, 160, 9}));
    // Neither the joints from the new x nor the rotation from the new angle.
    EXPECT_TRUE(result.tcp.Equals(PositionState(12.5f, 20, 30, 5, 6, 7).tcp, 1e-6f));
}

TEST_F(CommandStoreMathTest, OperandErrors)
{
    SetNumber("counter", 1);
    SetPosition("place", PositionState(10, 20, 30, 0, 0, 0));
    // Operands without an element after the dot, or an unknown element.
    ExpectMathThrows("add", "place.", "1", "GetFromMemory: wrong element access");
    // Splitting drops the empty piece before the dot, so just x is left and no variable name goes
    // with it.
    ExpectMathThrows("add", ".x", "1", "GetFromMemory: wrong element access");
    ExpectMathThrows("add", "place.q", "1", "GetFromMemory: wrong element access");
    ExpectMathThrows("add", "counter", "place.", "GetFromMemory: wrong element access");
    // An element can be taken only from a position, and counter is a number.
    ExpectMathThrows("add", "counter.x", "1", "GetFromMemory: wrong variable type");
    ExpectMathThrows("add", "nosuch.x", "1", "Command: Could not find variable \"nosuch\"!");
    // The target is never created.
    ExpectMathThrows("add", "nosuch", "1", "Variable name \"nosuch\" not defined!");
    // With a position target a missing second operand is reported as not defined, whereas a number
    // target reports it as not scalar.
    ExpectMathThrows("add", "place", "nosuch", "Variable name \"nosuch\" not defined!");
    EXPECT_FALSE(Memory().HasVariable("nosuch"));
    // "place..x" splits into place and x.
    Math("add", "place..x", "1");
    // 10 plus 1. It also shows that the failed commands before left X untouched.
    EXPECT_EQ(Var("place").m_State.tcp(0, 3), 11.0f);
}

TEST_F(CommandStoreMathTest, MathOverwritesAPersistentTargetWhichStaysPersistent)
{
    SetNumber("kept", 1, true);
    // Persistence holds off a Store but not a MathOperator: 1 plus 1 is written, and the flag
    // stays set.
    Math("add", "kept", "1");
    EXPECT_EQ(Var("kept").m_Value, 2.0);
    EXPECT_TRUE(Var("kept").m_IsPersistent);
}

TEST_F(CommandStoreMathTest, SplitStringDropsEmptyPieces)
{
    // The second argument is a set of separator characters, not one separator string: a blank and
    // a comma each split. The number of pieces can be smaller than the dots suggest, down to none,
    // so check the size before indexing.
    EXPECT_EQ(SplitString("place..x", "."), (std::vector<std::string>{"place", "x"}));
    EXPECT_EQ(SplitString(".x.", "."), (std::vector<std::string>{"x"}));
    EXPECT_EQ(SplitString("a b,c", " ,"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(SplitString("..", ".").empty());
}

TEST_F(CommandStoreMathTest, StoreAndMathAllocateNothingOnceTheirVariablesExist)
{
    // The names are too long for the inline buffer of common std::string implementations, so a
    // command that copied one while running would allocate and be counted.
    SetNumber("a_rather_long_counter_name", 0);
    SetPosition("a_rather_long_position_name", PositionState(1, 2, 3, 0, 0, 0));
    // The five commands are built before counting starts, since parsing and reading an element
    // allocate.
    auto storeNumber = Make<CommandStoreData>(R"(<Store Type="number" Name="a_rather_long_number_store" Value="2"/>)");
    auto storePosition = Make<CommandStoreData>(R"(<Store Type="position" Name="a_rather_long_position_store"/>)");
    auto math = MathCommand("add", "a_rather_long_counter_name", "a_rather_long_position_name.x");
    auto element = MathCommand("multiply", "a_rather_long_position_name.y", "1.0001");
    auto scale = MathCommand("multiply", "a_rather_long_position_name", "a_rather_long_counter_name");
    const auto round = [&] {
        // The list type is spelled out because the pointers are of two different classes, from
        // which no common type would be deduced.
        for (LogicCommand* command : std::initializer_list<LogicCommand*>{storeNumber.get(), storePosition.get(),
                                                                          math.get(), element.get(), scale.get()})
            command->EvaluateLogic(kCycleMs, &m_Cycle);
    };
    // The first round creates the variables of the two stores, which may allocate. It has to run
    // before the counter is set up.
    round();
    AllocationCounter counter;
    // The values are of no interest here and grow fast: the counter takes on X and then scales the
    // position, so it goes 1, 2, 4, 12 over the first four rounds.
    for (int i = 0; i < 50; ++i) {
        m_Cycle.tcp(0, 3) += 1.0f; // a changing position is stored each time
        round();
    }
    EXPECT_EQ(counter.Count(), 0u);
}

} // namespace
