// The If, Loop and SwitchCase blocks at command level: their elements, and
// small programs linked by hand as the reader links them, stepped at 4 ms.

#include "CommandTestSupport.h"

#include "programs/commands/CommandComment.h"
#include "programs/commands/CommandIf.h"
#include "programs/commands/CommandLoop.h"
#include "programs/commands/CommandSwitchCase.h"

#include "support/ExpectThrowText.h"

#include <functional>
#include <stdexcept>

namespace {

using namespace ZorvanTest;
using namespace Zorvan::Programs;

// A body command that runs a probe and hands on.
class Probe : public LogicCommand {
public:
    // The probe is optional; without one the command only passes control on.
    explicit Probe(std::function<void()> probe = {}) : m_Probe(std::move(probe)) { m_TypeName = "Probe"; }
    std::string ToString() const override { return "Probe"; }
    void ReadXMLSpecific(tinyxml2::XMLElement*, bool) override {}
    // Finishes in a single evaluation, so each visit adds one entry to a trace. A successor of 0
    // leads back to the block head, which the programs below keep at index 0.
    int EvaluateLogic(int, DataTypes::RobotState*) override
    {
        // Calling an empty std::function would throw std::bad_function_call.
        if (m_Probe)
            m_Probe();
        return m_Successor1;
    }
    bool IsCombinable() const override { return true; }

private:
    std::function<void()> m_Probe;
};

// The successor is what links a body into a program: 0 returns to the head, -2 ends the program.
std::shared_ptr<Probe> Body(int successor, std::function<void()> probe = {})
{
    auto body = std::make_shared<Probe>(std::move(probe));
    Link(*body, -42, successor);
    return body;
}

class CommandBlockTest : public CommandTest {
protected:
    template <typename C>
    std::shared_ptr<C> Block(const std::string& xml)
    {
        // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function that
        // returns void. A failed read is therefore reported, but the test goes on with the
        // command.
        auto command = std::make_shared<C>();
        EXPECT_TRUE(Read(*command, xml, true)) << xml;
        return SetUp(command);
    }
};

// ---- If -------------------------------------------------------------------

TEST_F(CommandBlockTest, IfTakesOneBranchAndLeavesThroughTheHead)
{
    struct Case {
        const char* name;
        // successor1 is the way out of the block, successor2 the first branch and successor3 the
        // second. A branch without commands gets 0, the head's own index.
        int successor1, successor2, successor3; // of the If at 0
        double flag;
        // The indices visited, closed by the -2 that ends the program. In the first row the If
        // picks 1, the body returns to 0, the second visit of the If leaves to 3, and the command
        // there ends the program.
        std::vector<int> trace;
    };
    // 0 If, 1 first branch, 2 second branch (or the end), 3 after EndIf.
    const Case cases[] = {
        {"true with else", 3, 1, 2, 1, {0, 1, 0, 3, -2}},        {"false with else", 3, 1, 2, 0, {0, 2, 0, 3, -2}},
        {"true without else", 3, 1, 0, 1, {0, 1, 0, 3, -2}},     {"false without else", 3, 1, 0, 0, {0, 0, 3, -2}},
        {"true, empty first branch", 3, 0, 2, 1, {0, 0, 3, -2}}, {"EndIf last in the file", -2, 1, 2, 1, {0, 1, 0, -2}},
    };
    // With an empty branch the If names itself as next: {0, 0, 3, -2} is one visit to choose and
    // one to leave. With EndIf last in the file, the second visit returns -2 directly.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetNumber("flag", c.flag);
        auto head = Block<CommandIf>(R"(<If Condition="flag = 1"/>)");
        Link(*head, -42, c.successor1, c.successor2, c.successor3);
        Stepper program({head, Body(0), Body(0), Body(-2)});
        EXPECT_EQ(program.Run(0, m_Cycle), c.trace);
        // The next pass through the block starts afresh.
        EXPECT_EQ(program.Run(0, m_Cycle), c.trace);
    }
}

TEST_F(CommandBlockTest, IfElement)
{
    CommandIf command;
    // Without a Condition the read fails with an error line instead of throwing.
    EXPECT_FALSE(Read(command, R"(<If Nr="2"/>)"));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Could not read CommandIf, incomplete arguments"});

    CommandIf read;
    ASSERT_TRUE(Read(read, R"(<If Nr="2" Condition="din1 and flag = 1"/>)"));
    EXPECT_EQ(Infos(), std::vector<std::string>{"   Nr. 2: If Condition din1 and flag = 1"});
    EXPECT_EQ(read.m_Condition, "din1 and flag = 1");
    // The third argument makes the read quiet, which drops the info line of a valid If. The same
    // object may be read again.
    ASSERT_TRUE(Read(read, R"(<If Nr="2" Condition="true"/>)", true));
    EXPECT_TRUE(Infos().empty());
    Link(read, 4, 9, 5, 7);
    EXPECT_EQ(read.ToString(), "Command IF - Pre: 4 - Succ: 9 5 7");
    EXPECT_TRUE(read.IsCombinable());
}

TEST_F(CommandBlockTest, AConditionThatCannotBeEvaluatedThrowsWhenTheIfRuns)
{
    // Block() has already checked that this element reads as valid: names in a condition are
    // resolved only when the If is evaluated, so a misspelt variable is noticed at run time.
    auto head = Block<CommandIf>(R"(<If Condition="missing = 1"/>)");
    EXPECT_THROW(head->EvaluateLogic(kCycleMs, &m_Cycle), std::exception);
}

// ---- Loop -----------------------------------------------------------------

TEST_F(CommandBlockTest, ACountingLoopRunsItsBodyAndCountsIntoTheStorageVariable)
{
    struct Case {
        int times;
        std::vector<double> seen; // the storage variable during the passes
    };
    // With 0 times the body is never entered; the head leaves on its first evaluation.
    const Case cases[] = {{0, {}}, {1, {1}}, {3, {1, 2, 3}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.times);
        // A leftover value that no pass could produce, so the checks show that the loop sets the
        // variable itself instead of counting on from it.
        SetNumber("cnt", 99);
        auto loop = Block<CommandLoop>(R"(<Loop Mode="Count" Times=")" + std::to_string(c.times) +
                                       R"(" storageVariable="cnt"/>)");
        // 0 Loop, 1 body, 2 after EndLoop.
        Link(*loop, -42, 2, 1);
        std::vector<double> seen;
        // The probe samples the variable while the body runs. The count is raised before each
        // pass, so the first pass already sees 1.
        Stepper program({loop, Body(0, [&] { seen.push_back(Number("cnt")); }), Body(-2)});
        // Each pass adds the body and the return to the head. Three times give {0, 1, 0, 1, 0, 1,
        // 0, 2, -2}.
        std::vector<int> trace = {0};
        for (int pass = 0; pass < c.times; ++pass)
            trace.insert(trace.end(), {1, 0});
        trace.insert(trace.end(), {2, -2});
        EXPECT_EQ(program.Run(0, m_Cycle), trace);
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(Number("cnt"), c.times); // 0 before the first pass, the last count after
        // Entering the loop again starts from 0.
        seen.clear();
        EXPECT_EQ(program.Run(0, m_Cycle), trace);
        EXPECT_EQ(seen, c.seen);
    }
}

TEST_F(CommandBlockTest, AConditionLoopRunsUntilItsConditionHolds)
{
    struct Case {
        const char* name;
        // The condition is tested before the first pass, so a loop whose condition already holds
        // runs its body zero times. It ends the loop by becoming true, unlike a while condition,
        // which ends it by becoming false.
        int passesBeforeTrue;
    };
    const Case cases[] = {{"true at once", 0}, {"false twice, then true", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetNumber("go", c.passesBeforeTrue == 0 ? 1 : 0);
        SetNumber("cnt", 7);
        auto loop = Block<CommandLoop>(R"(<Loop Mode="DIn" Condition="go = 1" storageVariable="cnt"/>)");
        Link(*loop, -42, 2, 1);
        std::vector<double> seen;
        int passes = 0;
        // The second pass sets go to 1. The loop notices on the return to index 0, so the trace is
        // {0, 1, 0, 1, 0, 2, -2} and the variable was seen as 1 and 2.
        auto body = Body(0, [&] {
            seen.push_back(Number("cnt"));
            if (++passes == c.passesBeforeTrue)
                Memory().SetVariableSingle("go", 1, false, false);
        });
        Stepper program({loop, body, Body(-2)});
        std::vector<int> trace = {0};
        for (int pass = 0; pass < c.passesBeforeTrue; ++pass)
            trace.insert(trace.end(), {1, 0});
        trace.insert(trace.end(), {2, -2});
        EXPECT_EQ(program.Run(0, m_Cycle), trace);
        std::vector<double> expected;
        for (int pass = 1; pass <= c.passesBeforeTrue; ++pass)
            expected.push_back(pass);
        EXPECT_EQ(seen, expected);
        // Here the two modes differ: a counting loop leaves its last count in the variable, a
        // condition loop leaves 0.
        EXPECT_EQ(Number("cnt"), 0.0); // set back on leaving
    }
}

TEST_F(CommandBlockTest, AnEmptyLoopBodyComesStraightBack)
{
    auto loop = Block<CommandLoop>(R"(<Loop Mode="Count" Times="2"/>)");
    // The loop's second successor is the start of the body, here the loop itself. Each evaluation
    // then counts as a pass: two of them return 0, and the third leaves to index 1.
    Link(*loop, -42, 1, 0);
    Stepper program({loop, Body(-2)});
    EXPECT_EQ(program.Run(0, m_Cycle), (std::vector<int>{0, 0, 0, 1, -2}));
}

TEST_F(CommandBlockTest, TheStorageVariableMustExistAndKeepsItsPersistentFlag)
{
    // storageVariable may be left out, as in the test above, but once given it must name a defined
    // variable. That is checked at the first evaluation, not while reading.
    auto loop = Block<CommandLoop>(R"(<Loop Mode="Count" Times="2" storageVariable="Cnt"/>)");
    Link(*loop, -42, 2, 1);
    ExpectThrowText<std::runtime_error>([&] { loop->EvaluateLogic(kCycleMs, &m_Cycle); },
                                        "Command Loop: Storage variable Cnt is not defined");

    // Defined as "cnt" while the element says "Cnt": the lookup ignores case.
    SetNumber("cnt", 5, true);
    // Puts the loop back to its start after the evaluation that threw.
    loop->Init();
    Stepper program({loop, Body(0), Body(-2)});
    program.Run(0, m_Cycle);
    // The loop writes the variable on each pass, so a write that dropped the flag would turn a
    // persistent variable into an ordinary one.
    const MemoryPosition counter = Memory().GetVariable("cnt");
    EXPECT_EQ(counter.m_Value, 2.0);
    EXPECT_TRUE(counter.m_IsPersistent);
    // The state object keeps the last value for the next start.
    EXPECT_EQ(m_State.GetPersistentNumberVariables().at("cnt"), 2.0);
}

TEST_F(CommandBlockTest, LoopElementTable)
{
    struct Case {
        std::string xml;
        bool valid;
        std::vector<std::string> errors;
        std::vector<std::string> infos; // also when quiet
    };
    // Mode is case-sensitive and knows only "Count" and "DIn". Times that is missing or no number
    // is treated as -1, and negative counts are refused, while 0 is a valid loop without passes. A
    // missing Mode, or DIn without a Condition, counts as incomplete arguments.
    const Case cases[] = {
        {R"(<Loop Nr="5" Mode="Count" Times="3" storageVariable="c"/>)",
         true,
         {},
         {"   Nr. 5: Loop counting: 3 iterations"}},
        {R"(<Loop Nr="5" Mode="Count" Times="0"/>)", true, {}, {"   Nr. 5: Loop counting: 0 iterations"}},
        {R"(<Loop Nr="5" Mode="DIn" Condition="din1"/>)", true, {}, {"   Nr. 5: Loop conditional: din1"}},
        {R"(<Loop Nr="5" Mode="count" Times="3"/>)", false, {"   Nr. 5: ERROR unknown loop mode: count"}, {}},
        {R"(<Loop Nr="5" Mode="Condition" Condition="din1"/>)",
         false,
         {"   Nr. 5: ERROR unknown loop mode: Condition"},
         {}},
        {R"(<Loop Nr="5" Times="3"/>)", false, {"Could not read CommandLoop, incomplete arguments"}, {}},
        {R"(<Loop Nr="5" Mode="DIn"/>)", false, {"Could not read CommandLoop, incomplete arguments"}, {}},
        {R"(<Loop Nr="5" Mode="Count"/>)", false, {"   Nr. 5: ERROR Loop counting: -1 iterations"}, {}},
        {R"(<Loop Nr="5" Mode="Count" Times="many"/>)", false, {"   Nr. 5: ERROR Loop counting: -1 iterations"}, {}},
        {R"(<Loop Nr="5" Mode="Count" Times="-3"/>)", false, {"   Nr. 5: ERROR Loop counting: -3 iterations"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        // A new loop for each row, so that no value or validity from the previous element remains.
        CommandLoop loop;
        DrainRelay();
        EXPECT_EQ(Read(loop, c.xml, true), c.valid);
        const auto [errors, infos] = ErrorsAndInfos();
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(infos, c.infos);
    }
    CommandLoop counting;
    ASSERT_TRUE(Read(counting, R"(<Loop Mode="Count" Times="3" storageVariable="c"/>)"));
    EXPECT_EQ(counting.m_StorageVariable, "c");
    Link(counting, 1, 6, 2);
    // The third successor was not given to Link and still shows its default, -2.
    EXPECT_EQ(counting.ToString(), "Command Loop counting to 3 - Pre: 1 - Succ: 6 2 -2");
    CommandLoop conditional;
    ASSERT_TRUE(Read(conditional, R"(<Loop Mode="DIn" Condition="din1 or din2"/>)"));
    EXPECT_EQ(conditional.ToString(), "Command Loop condition din1 or din2 - Pre: -42 - Succ: -2 -2 -2");
    EXPECT_TRUE(conditional.IsCombinable());
}

// ---- SwitchCase -----------------------------------------------------------

// A switch at index 0 over "v": case 0 from the element, then the given
// Case elements and a DefaultCase, read through ReadXMLforCase.
class CommandSwitchTest : public CommandBlockTest {
protected:
    // Case 0 comes from the SwitchCase element, the strings follow in order and the default is
    // last, so two strings make four cases. The caller must still fill m_CaseIndices with one
    // entry per case, the default included, before evaluating.
    std::shared_ptr<CommandSwitchCase> Switch(const std::string& range, const std::vector<std::string>& cases = {},
                                              const std::string& variable = "v")
    {
        auto command = Block<CommandSwitchCase>("<SwitchCase Variable=\"" + variable + "\" " + range + "/>");
        for (const std::string& c : cases) {
            Element element("<Case " + c + "/>");
            EXPECT_TRUE(command->ReadXMLforCase(element.get(), true, false)) << c;
        }
        Element defaultCase("<DefaultCase/>");
        EXPECT_TRUE(command->ReadXMLforCase(defaultCase.get(), true, true));
        return command;
    }
    // The index the first evaluation gives for the value.
    int Select(CommandSwitchCase& command, double value)
    {
        SetNumber("v", value);
        // Without Init an evaluation after an earlier selection would count as the return from a
        // body and leave the block instead of choosing a case.
        command.Init();
        return command.EvaluateLogic(kCycleMs, &m_Cycle);
    }
};

TEST_F(CommandSwitchTest, TheValueSelectsTheCase)
{
    // 0 Switch, 1 case 0, 2 case 1, 3 default, 4 after EndSwitchCase.
    auto command = Switch(R"(ValueMin="5" ValueMax="5")", {R"(ValueMin="10" ValueMax="20")"});
    // An entry is one less than the index where its case starts: 0, 1 and 2 stand for bodies at 1,
    // 2 and 3.
    command->m_CaseIndices = {0, 1, 2};
    Link(*command, -42, 4);
    struct Case {
        // Bounds belong to the range: 10 and 20 both select the second case. Values outside both
        // ranges, such as 9.9, go to the default at index 3.
        double value;
        int first;
    };
    // Equal bounds are widened by 0.01; the value is a float compared with
    // the double bounds, so 4.99 and 5.01 themselves fall outside.
    const Case cases[] = {{5, 1},  {4.995, 1}, {5.005, 1}, {4.99, 3}, {5.01, 3},
                          {15, 2}, {10, 2},    {20, 2},    {9.9, 3},  {-100, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(Select(*command, c.value), c.first);
        // Back from the body: the block is left.
        EXPECT_EQ(command->EvaluateLogic(kCycleMs, &m_Cycle), 4);
    }
}

TEST_F(CommandSwitchTest, RangesAreOrderedAndTheEarlierCaseWins)
{
    // Bounds given in the wrong order are swapped while reading, so 7 and 2 are stored as 2 to 7
    // and the value 3 matches.
    auto reversed = Switch(R"(ValueMin="7" ValueMax="2")", {R"(ValueMin="30" ValueMax="20")"});
    reversed->m_CaseIndices = {0, 1, 2};
    EXPECT_EQ(reversed->m_Cases[0].valueMin, 2.0);
    EXPECT_EQ(reversed->m_Cases[1].valueMax, 30.0);
    EXPECT_EQ(Select(*reversed, 3), 1);
    EXPECT_EQ(Select(*reversed, 25), 2);

    auto overlapping =
        Switch(R"(ValueMin="0" ValueMax="10")", {R"(ValueMin="5" ValueMax="15")", R"(ValueMin="5" ValueMax="8")"});
    // Four entries for three ranges and the default. 7 lies in all three ranges and takes the
    // first, 12 lies only in 5 to 15, and 16 lies in none, so it goes to the default at 3 + 1 = 4.
    overlapping->m_CaseIndices = {0, 1, 2, 3};
    EXPECT_EQ(Select(*overlapping, 7), 1);
    EXPECT_EQ(Select(*overlapping, 12), 2);
    EXPECT_EQ(Select(*overlapping, 16), 4);
}

TEST_F(CommandSwitchTest, AnEmptyCaseGivesTheSwitchItsOwnIndex)
{
    // 0 Switch, 1 case 0, case 1 empty, 2 default body, 3 after the block.
    auto command = Switch(R"(ValueMin="1" ValueMax="1")", {R"(ValueMin="2" ValueMax="2")"});
    // Two equal entries in a row mean that the earlier case has no commands. Taken as a start, 1 +
    // 1 = 2 would wrongly run the default body for the value 2, so the switch returns its own
    // index and leaves on the next visit.
    command->m_CaseIndices = {0, 1, 1};
    Link(*command, -42, 3);
    Stepper program({command, Body(0), Body(0), Body(-2)});
    SetNumber("v", 2);
    EXPECT_EQ(program.Run(0, m_Cycle), (std::vector<int>{0, 0, 3, -2}));
    SetNumber("v", 1);
    EXPECT_EQ(program.Run(0, m_Cycle), (std::vector<int>{0, 1, 0, 3, -2}));
    SetNumber("v", 9);
    EXPECT_EQ(program.Run(0, m_Cycle), (std::vector<int>{0, 2, 0, 3, -2}));
}

TEST_F(CommandSwitchTest, AnEmptyDefaultAndTheEmptyCaseBeforeIt)
{
    struct Case {
        const char* name;
        bool marked; // closed with MarkLastCaseEmpty, else -1 written directly
        bool case1Empty; // case 1 without commands
    };
    const Case cases[] = {
        {"marked, case 1 empty", true, true},
        {"marked, case 1 with a command", true, false},
        {"written, case 1 empty", false, true},
        {"written, case 1 with a command", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 0 Switch, 1 case 0, [2 case 1], default empty, then the command after the block.
        auto command = Switch(R"(ValueMin="1" ValueMax="1")", {R"(ValueMin="2" ValueMax="2")"});
        // With case 1 empty nothing stands at index 2 but the command after the block; otherwise
        // that command moves on to 3.
        const int after = c.case1Empty ? 2 : 3;
        command->m_CaseIndices = {0, 1, c.case1Empty ? 1 : 2};
        // Both ways replace the last entry by -1, and -1 + 1 = 0 is the switch's own index, as for
        // other empty cases.
        if (c.marked)
            command->MarkLastCaseEmpty();
        else
            command->m_CaseIndices.back() = -1;
        EXPECT_EQ(command->m_CaseIndices.back(), -1);
        // When -1 is written directly, the table is {0, 1, -1} whether or not case 1 has a
        // command. What differs is the first successor: case 1 would start at 2, and if the block
        // also ends at 2, the case is empty. The link must therefore be in place before the switch
        // is evaluated.
        Link(*command, -42, after);
        EXPECT_EQ(Select(*command, 1), 1);
        EXPECT_EQ(Select(*command, 2), c.case1Empty ? 0 : 2);
        // The default has no commands, so the switch names itself; the evaluation below then
        // leaves the block.
        EXPECT_EQ(Select(*command, 9), 0);
        EXPECT_EQ(command->EvaluateLogic(kCycleMs, &m_Cycle), after);
    }
}

TEST_F(CommandSwitchTest, APositionElementSelects)
{
    // x is 15 and y is 5, so the same position selects the second case through x and the first
    // through y.
    SetPosition("p1", PositionState(15, 5, 0, 0, 0, 0));
    auto command = Switch(R"(ValueMin="5" ValueMax="5")", {R"(ValueMin="10" ValueMax="20")"}, "p1.x");
    command->m_CaseIndices = {0, 1, 2};
    command->Init();
    EXPECT_EQ(command->EvaluateLogic(kCycleMs, &m_Cycle), 2);
    auto byY = Switch(R"(ValueMin="5" ValueMax="5")", {}, "P1.Y");
    // No extra Case was given, so there are two entries: case 0 and the default.
    byY->m_CaseIndices = {0, 1};
    EXPECT_EQ(byY->EvaluateLogic(kCycleMs, &m_Cycle), 1);

    auto missing = Switch(R"(ValueMin="5" ValueMax="5")", {}, "nothing");
    missing->m_CaseIndices = {0, 1};
    ExpectThrowText<std::invalid_argument>([&] { missing->EvaluateLogic(kCycleMs, &m_Cycle); },
                                           "Command: Could not find variable \"nothing\"!");
    auto mismatched = Switch(R"(ValueMin="5" ValueMax="5")");
    mismatched->m_CaseIndices = {0, 1, 2};
    EXPECT_THROW(mismatched->EvaluateLogic(kCycleMs, &m_Cycle), std::logic_error);
}

TEST_F(CommandSwitchTest, SwitchAndCaseElements)
{
    struct Case {
        std::string xml;
        bool valid;
        std::vector<std::string> errors;
    };
    // Numbers are parsed as std::stod does it: leading blanks are skipped and trailing text is
    // ignored, so "  7.5xyz" is 7.5. Text without a number and values beyond double make it throw;
    // the read turns that into an error line and an invalid command.
    const Case switches[] = {
        {R"(<SwitchCase Nr="2" Variable="v" ValueMin="  7.5xyz" ValueMax="8"/>)", true, {}},
        {R"(<SwitchCase Nr="2" ValueMin="1" ValueMax="2"/>)",
         false,
         {"Could not read CommandSwitchCase, incomplete arguments"}},
        {R"(<SwitchCase Nr="2" Variable="v" ValueMax="2"/>)",
         false,
         {"Could not read CommandSwitchCase, incomplete arguments"}},
        {R"(<SwitchCase Nr="2" Variable="v" ValueMin="low" ValueMax="2"/>)",
         false,
         {"Could not read Switch Case command: stod"}},
        {R"(<SwitchCase Nr="2" Variable="v" ValueMin="1e999" ValueMax="2"/>)",
         false,
         {"Could not read Switch Case command: stod"}},
    };
    for (const Case& c : switches) {
        SCOPED_TRACE(c.xml);
        CommandSwitchCase command;
        DrainRelay();
        EXPECT_EQ(Read(command, c.xml, true), c.valid);
        EXPECT_EQ(Errors(), c.errors);
    }

    CommandSwitchCase command;
    ASSERT_TRUE(Read(command, R"(<SwitchCase Nr="2" Variable="v" ValueMin="5" ValueMax="5"/>)"));
    // The line shows the bounds as given, without the 0.01 by which equal bounds are widened.
    EXPECT_EQ(Infos(), std::vector<std::string>{"   Nr. 2: Switch Case variable v, case range 5.000000 - 5.000000"});
    EXPECT_EQ(command.m_Cases.size(), 1u);
    // Given as 20 to 10, but logged as 10 to 20, so the bounds are ordered before the line is
    // written.
    Element range(R"(<Case Nr="3" ValueMin="20" ValueMax="10"/>)");
    EXPECT_TRUE(command.ReadXMLforCase(range.get(), false, false));
    Element defaultCase(R"(<DefaultCase Nr="4"/>)");
    EXPECT_TRUE(command.ReadXMLforCase(defaultCase.get(), false, true));
    EXPECT_EQ(Infos(),
              (std::vector<std::string>{"   Nr. 3: Switch Case: range 10.000000 - 20.000000",
                                        "   Nr. 4: Switch Case: default case"}));
    EXPECT_TRUE(command.m_Cases.back().isDefault);
    EXPECT_TRUE(command.m_Valid);

    // Refused cases leave the switch invalid and the tables as they were.
    Element second(R"(<DefaultCase Nr="5"/>)");
    // The last argument marks the element as the default case, and a switch takes only one.
    EXPECT_FALSE(command.ReadXMLforCase(second.get(), true, true));
    EXPECT_EQ(Errors(),
              std::vector<std::string>{"Could not read Switch Case command: default case is defined more than once"});
    Element open(R"(<Case Nr="6" ValueMin="1"/>)");
    EXPECT_FALSE(command.ReadXMLforCase(open.get(), true, false));
    Element letters(R"(<Case Nr="7" ValueMin="one" ValueMax="2"/>)");
    EXPECT_FALSE(command.ReadXMLforCase(letters.get(), true, false));
    EXPECT_EQ(Errors(),
              (std::vector<std::string>{"Could not read CommandSwitchCase, incomplete arguments",
                                        "Could not read Switch Case command: stod"}));
    // The range of the switch itself, the Case from 10 to 20 and the default; none of the three
    // refused elements was added.
    EXPECT_EQ(command.m_Cases.size(), 3u);
    // One refused case is enough to make the whole switch invalid, although its own element was
    // read without error.
    EXPECT_FALSE(command.m_Valid);

    Link(command, 1, 9, 3, 7);
    EXPECT_EQ(command.ToString(), "Command Switch - Pre: 1 - Succ: 9 3 7");
    EXPECT_TRUE(command.IsCombinable());
}

} // namespace
