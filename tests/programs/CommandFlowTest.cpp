// Wait, Pause, Stop, Sub and Comment: their elements, stepping at 4 ms, and
// what Pause and Stop ask of the interpreter.

#include "CommandTestSupport.h"

#include "programs/commands/CommandComment.h"
#include "programs/commands/CommandPause.h"
#include "programs/commands/CommandStop.h"
#include "programs/commands/CommandSub.h"
#include "programs/commands/CommandWait.h"

#include <limits>

namespace {

using namespace ZorvanTest;
using namespace Zorvan::Programs;

// Reads each command from XML or builds it directly, links it to neighbour indices, and checks the
// code that EvaluateLogic returns. That code drives the program: -1 stays on the command, -2 ends
// the program, a value from 0 up is the index of the next command, and -11 or -13 here calls
// another program. Relayed log messages and the calls recorded by the fixture's interpreter show
// the side effects. Both build up between steps, so the table tests empty them before each case
// they check.
class CommandFlowTest : public CommandTest {};

// ---- Wait -----------------------------------------------------------------

TEST_F(CommandFlowTest, WaitElementTable)
{
    // An element that fails to read leaves the duration at 0 and gives one error and no info. One
    // that reads gives one info and no error.
    struct Case {
        std::string xml;
        bool valid;
        int duration;
        std::vector<std::string> errors;
        std::vector<std::string> infos;
    };
    // Seconds become whole milliseconds by cutting off, not rounding: 0.7 gives 699, and 0.0001
    // gives 0. The result must fit an int with its maximum of 2147483647, so 2147483 s passes as
    // 2147483000 ms while 2147484 s is refused. Negative times within range are accepted. Type is
    // case sensitive, and "time" is reported as incomplete arguments, not as an invalid time.
    const Case cases[] = {
        {R"(<Wait Nr="3" Type="Time" Seconds="0.7"/>)", true, 699, {}, {"   Nr. 3: Wait 699 ms"}},
        {R"(<Wait Nr="3" Type="Time" Seconds="2.5"/>)", true, 2500, {}, {"   Nr. 3: Wait 2500 ms"}},
        {R"(<Wait Nr="3" Type="Time" Seconds="0.0001"/>)", true, 0, {}, {"   Nr. 3: Wait 0 ms"}},
        {R"(<Wait Nr="3" Type="Time" Seconds="-1.5"/>)", true, -1500, {}, {"   Nr. 3: Wait -1500 ms"}},
        {R"(<Wait Nr="3" Type="Time" Seconds="2147483"/>)", true, 2147483000, {}, {"   Nr. 3: Wait 2147483000 ms"}},
        {R"(<Wait Nr="3" Type="Time" Seconds="2147484"/>)",
         false,
         0,
         {"Could not read CommandWait, invalid time argument"},
         {}},
        {R"(<Wait Nr="3" Type="Time" Seconds="-2147484"/>)",
         false,
         0,
         {"Could not read CommandWait, invalid time argument"},
         {}},
        {R"(<Wait Nr="3" Type="Time" Seconds="inf"/>)",
         false,
         0,
         {"Could not read CommandWait, invalid time argument"},
         {}},
        {R"(<Wait Nr="3" Type="Time" Seconds="nan"/>)",
         false,
         0,
         {"Could not read CommandWait, invalid time argument"},
         {}},
        {R"(<Wait Nr="3" Type="Time" Seconds="soon"/>)",
         false,
         0,
         {"Could not read CommandWait, invalid time argument"},
         {}},
        {R"(<Wait Nr="3" Type="Time"/>)", false, 0, {"Could not read CommandWait, incomplete arguments"}, {}},
        {R"(<Wait Nr="3" Type="time" Seconds="1"/>)",
         false,
         0,
         {"Could not read CommandWait, incomplete arguments"},
         {}},
        {R"(<Wait Nr="3" Seconds="1"/>)", false, 0, {"Could not read CommandWait, incomplete arguments"}, {}},
        {R"(<Wait Nr="3" Type="Conditional"/>)", false, 0, {"Could not read CommandWait, incomplete arguments"}, {}},
        {R"(<Wait Nr="3" Type="Conditional" Condition="din4"/>)", true, 0, {}, {"   Nr. 3: Wait conditional: din4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        CommandWait wait;
        // Drops messages left by the case before, so the lists below belong to this element alone.
        DrainRelay();
        EXPECT_EQ(Read(wait, c.xml), c.valid);
        EXPECT_EQ(wait.m_Duration, c.duration);
        const auto [errors, infos] = ErrorsAndInfos();
        EXPECT_EQ(errors, c.errors);
        EXPECT_EQ(infos, c.infos);
    }
    // The last argument of Read silences the info line of an element that loads.
    CommandWait quiet;
    ASSERT_TRUE(Read(quiet, R"(<Wait Type="Time" Seconds="1"/>)", true));
    EXPECT_TRUE(Infos().empty());
}

TEST_F(CommandFlowTest, ATimeWaitEndsInTheFirstCycleBeyondItsDuration)
{
    CommandWait wait;
    ASSERT_TRUE(Read(wait, R"(<Wait Type="Time" Seconds="1"/>)", true));
    Link(wait, 0, 2);
    // The second pass proves that the wait can be entered again, as in a loop: ending puts the
    // elapsed time back to 0.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        // Each evaluation first adds its 4 ms and then compares. After 250 of them the elapsed
        // time is exactly 1000, which is not yet beyond the duration; the 251st reaches 1004 and
        // hands on.
        for (int i = 1; i <= 250; ++i)
            ASSERT_EQ(wait.EvaluateLogic(kCycleMs, &m_Cycle), -1) << "evaluation " << i;
        EXPECT_EQ(wait.EvaluateLogic(kCycleMs, &m_Cycle), 2);
        EXPECT_EQ(wait.m_Elapsed, 0);
    }
    EXPECT_FALSE(wait.IsCombinable());
}

TEST_F(CommandFlowTest, ZeroAndNegativeWaitsEndAtOnce)
{
    // The first evaluation already counts 4 ms, which is beyond 0 and beyond any negative
    // duration, even the smallest int.
    for (int ms : {0, -1500, std::numeric_limits<int>::min()}) {
        SCOPED_TRACE(ms);
        CommandWait wait(ms);
        Link(wait, 0, 5);
        EXPECT_EQ(wait.EvaluateLogic(kCycleMs, &m_Cycle), 5);
    }
    // 4 ms is not beyond 5, but 8 ms is, so the wait takes two cycles.
    CommandWait fiveMs(5);
    Link(fiveMs, 0, 1);
    EXPECT_EQ(fiveMs.EvaluateLogic(kCycleMs, &m_Cycle), -1);
    EXPECT_EQ(fiveMs.EvaluateLogic(kCycleMs, &m_Cycle), 1);
}

TEST_F(CommandFlowTest, TheLongestWaitCountsWithoutOverflow)
{
    CommandWait wait(std::numeric_limits<int>::max());
    Link(wait, 0, 3);
    EXPECT_EQ(wait.EvaluateLogic(kCycleMs, &m_Cycle), -1);
    // Jumps close to the limit instead of stepping there. Adding 4 gives the maximum less 1, still
    // within the duration. The next 4 would pass the int maximum, so the comparison has to notice
    // this without wrapping to a negative value, which would keep the wait going.
    wait.m_Elapsed = std::numeric_limits<int>::max() - 5;
    EXPECT_EQ(wait.EvaluateLogic(kCycleMs, &m_Cycle), -1);
    EXPECT_EQ(wait.EvaluateLogic(kCycleMs, &m_Cycle), 3);

    // A conditional wait counts its time but saturates.
    CommandWait conditional;
    ASSERT_TRUE(Read(conditional, R"(<Wait Type="Conditional" Condition="din1"/>)", true));
    SetUp(conditional);
    EXPECT_EQ(conditional.EvaluateLogic(kCycleMs, &m_Cycle), -1);
    // Adding 4 would overflow here, so the counter stops at the maximum. The condition alone
    // decides when this wait ends, and the time has no say in it.
    conditional.m_Elapsed = std::numeric_limits<int>::max() - 1;
    EXPECT_EQ(conditional.EvaluateLogic(kCycleMs, &m_Cycle), -1);
    EXPECT_EQ(conditional.m_Elapsed, std::numeric_limits<int>::max());
}

TEST_F(CommandFlowTest, AConditionalWaitHandsOnWhenItsConditionHolds)
{
    SetNumber("ready", 1);
    CommandWait already;
    ASSERT_TRUE(Read(already, R"(<Wait Type="Conditional" Condition="ready = 1"/>)", true));
    SetUp(already);
    Link(already, 0, 4);
    // A condition that holds on entry costs no extra cycle: the first evaluation hands on.
    EXPECT_EQ(already.EvaluateLogic(kCycleMs, &m_Cycle), 4);

    CommandWait later;
    ASSERT_TRUE(Read(later, R"(<Wait Type="Conditional" Condition="din2"/>)", true));
    SetUp(later);
    Link(later, 0, 6);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(later.EvaluateLogic(kCycleMs, &m_Cycle), -1);
    // Three evaluations of 4 ms each.
    EXPECT_EQ(later.m_Elapsed, 12);
    // Inputs are numbered from 1 in conditions but from 0 in the array, so din2 is element 1.
    m_Cycle.dIns[1] = true;
    EXPECT_EQ(later.EvaluateLogic(kCycleMs, &m_Cycle), 6);
    EXPECT_EQ(later.m_Elapsed, 0);

    // An unknown variable passes both reading and SetUp. It shows up only when the condition is
    // evaluated, as an exception that the caller of EvaluateLogic has to expect.
    CommandWait broken;
    ASSERT_TRUE(Read(broken, R"(<Wait Type="Conditional" Condition="nothing = 2"/>)", true));
    SetUp(broken);
    EXPECT_THROW(broken.EvaluateLogic(kCycleMs, &m_Cycle), std::exception);
}

TEST_F(CommandFlowTest, TwoWaitsInARowFollowEachOther)
{
    auto first = std::make_shared<CommandWait>(8);
    auto second = std::make_shared<CommandWait>(4);
    Link(*first, -42, 1);
    Link(*second, 0, -2);
    Stepper program({first, second});
    // The 8 ms wait needs three evaluations (4, 8, 12) and the 4 ms wait two (4, 8). The successor
    // -2 of the second then ends the run.
    EXPECT_EQ(program.Run(0, m_Cycle), (std::vector<int>{0, 0, 0, 1, 1, -2}));
}

// ---- Pause and Stop -----------------------------------------------------------

TEST_F(CommandFlowTest, PausePausesARunningProgramAndHandsOn)
{
    struct Case {
        int runState;
        std::vector<std::string> calls;
    };
    // Only a running program is paused. The 4 in the recorded call is the successor, not the index
    // of the pause itself, and the order of the two calls is checked as well. In the other states
    // the command makes no call but still hands on.
    const Case cases[] = {
        {InterpreterControl::RUN_STATE_RUNNING, {"Pause 4", "SetPathUnavailable"}},
        {InterpreterControl::RUN_STATE_PAUSED, {}},
        {InterpreterControl::RUN_STATE_STOPPED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runState);
        CommandPause pause;
        ASSERT_TRUE(Read(pause, R"(<Pause Nr="8"/>)", true));
        SetUp(pause);
        Link(pause, 2, 4);
        // The interpreter is shared by all cases, so calls recorded earlier are dropped just
        // before the evaluation.
        m_Interpreter.calls.clear();
        m_Interpreter.runState = c.runState;
        EXPECT_EQ(pause.EvaluateLogic(kCycleMs, &m_Cycle), 4);
        EXPECT_EQ(m_Interpreter.calls, c.calls);
    }
    // Without SetUp the pause still hands on to its successor.
    CommandPause alone;
    Link(alone, 0, 1);
    EXPECT_EQ(alone.EvaluateLogic(kCycleMs, &m_Cycle), 1);
}

TEST_F(CommandFlowTest, StopStopsUnlessStoppedAndEndsTheProgram)
{
    struct Case {
        int runState;
        std::vector<std::string> calls;
    };
    // Unlike Pause, Stop also acts on a paused program. It passes the successor 4 and an empty
    // text.
    const Case cases[] = {
        {InterpreterControl::RUN_STATE_RUNNING, {"Stop 4 \"\""}},
        {InterpreterControl::RUN_STATE_PAUSED, {"Stop 4 \"\""}},
        {InterpreterControl::RUN_STATE_STOPPED, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.runState);
        CommandStop stop;
        ASSERT_TRUE(Read(stop, R"(<Stop/>)", true));
        SetUp(stop);
        Link(stop, 2, 4);
        m_Interpreter.calls.clear();
        m_Interpreter.runState = c.runState;
        // The linked successor 4 is not returned: the program ends in every state, even when no
        // call was needed.
        EXPECT_EQ(stop.EvaluateLogic(kCycleMs, &m_Cycle), -2);
        EXPECT_EQ(m_Interpreter.calls, c.calls);
    }
    CommandStop alone;
    EXPECT_EQ(alone.EvaluateLogic(kCycleMs, &m_Cycle), -2);
}

// ---- Sub and Comment ------------------------------------------------------

TEST_F(CommandFlowTest, SubCallsItsProgramByIndex)
{
    for (int index : {1, 3}) {
        CommandSub sub;
        ASSERT_TRUE(Read(sub, R"(<Sub File="part.xml"/>)", true));
        // Set by hand, because the element names only a file and the call needs an index.
        sub.m_ProgramIndex = index;
        const int code = sub.EvaluateLogic(kCycleMs, &m_Cycle);
        // Index 1 gives -11 and index 3 gives -13, which keeps calls apart from -1 and -2.
        // CalledProgram turns the code back into the index, so the two must change together.
        EXPECT_EQ(code, -10 - index);
        EXPECT_EQ(Command::CalledProgram(code), index);
    }
}

TEST_F(CommandFlowTest, SubFileIsStoredWithSlashesAndNeverOpened)
{
    struct Case {
        std::string xml;
        bool valid;
        std::string file;
    };
    // Only the separators are changed. Parent steps stay in the path, and a file that does not
    // exist still reads as valid, so a successful read says nothing about whether the program can
    // be loaded.
    const Case cases[] = {
        {R"(<Sub Nr="6" File="parts\pick.xml"/>)", true, "parts/pick.xml"},
        {R"(<Sub Nr="6" File="a\b\c.xml"/>)", true, "a/b/c.xml"},
        {R"(<Sub Nr="6" File="..\..\outside.xml"/>)", true, "../../outside.xml"},
        {R"(<Sub Nr="6" File="missing.xml"/>)", true, "missing.xml"},
        {R"(<Sub Nr="6"/>)", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        CommandSub sub;
        DrainRelay();
        EXPECT_EQ(Read(sub, c.xml), c.valid);
        EXPECT_EQ(sub.m_File, c.file);
        const auto [errors, infos] = ErrorsAndInfos();
        if (c.valid) {
            EXPECT_EQ(infos, std::vector<std::string>{"   Nr. 6: Sub file " + c.file});
            EXPECT_TRUE(errors.empty());
        } else {
            EXPECT_EQ(errors, std::vector<std::string>{"Could not read CommandSub, incomplete arguments"});
            EXPECT_TRUE(infos.empty());
        }
    }
    CommandSub sub;
    ASSERT_TRUE(Read(sub, R"(<Sub File="x\y.xml"/>)", true));
    Link(sub, 1, 3);
    // Successors that were not linked print as -2.
    EXPECT_EQ(sub.ToString(), "Command Sub x/y.xml - Pre: 1 - Succ: 3 -2 -2");
    EXPECT_TRUE(sub.IsCombinable());
}

TEST_F(CommandFlowTest, CommentLoadsWithOrWithoutItsText)
{
    CommandComment comment;
    ASSERT_TRUE(Read(comment, R"(<Comment Nr="9" Descr="pick up"/>)"));
    EXPECT_EQ(comment.m_Description, "pick up");
    EXPECT_EQ(Infos(), std::vector<std::string>{"   Nr. 9: Comment pick up"});
    Link(comment, 8, 10);
    EXPECT_EQ(comment.EvaluateLogic(kCycleMs, &m_Cycle), 10);
    EXPECT_EQ(comment.ToString(), "Command Comment \"pick up\" - Pre: 8 - Succ: 10 -2 -2");
    EXPECT_TRUE(comment.IsCombinable());

    // A comment without text still counts as read, although it logs an error. Both messages appear
    // even when quiet is set, unlike the info line of a wait.
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        CommandComment empty;
        DrainRelay();
        EXPECT_TRUE(Read(empty, R"(<Comment Nr="9"/>)", quiet));
        const std::vector<RelayedEntry> entries = DrainRelay();
        // Compares the entries in the order they were logged, error first. This info line starts
        // with two spaces where the others have three, and the match is exact.
        EXPECT_EQ(entries,
                  (std::vector<RelayedEntry>{{Zorvan::Logging::LogLevel::ERROR,
                                              "Could not read CommandComment, incomplete arguments"},
                                             {Zorvan::Logging::LogLevel::INFO, "  Nr. 9: Comment"}}));
        EXPECT_EQ(empty.m_Description, "");
    }
}

TEST_F(CommandFlowTest, ToStringOfWaitPauseAndStop)
{
    CommandWait time(1500);
    Link(time, 3, 5);
    EXPECT_EQ(time.ToString(), "Command Wait duration: 1500 ms - Pre: 3 - Succ: 5 -2 -2");
    CommandWait conditional;
    ASSERT_TRUE(Read(conditional, R"(<Wait Type="Conditional" Condition="din1 and din2"/>)", true));
    // A command that was never linked has predecessor -42 and three successors of -2. The text
    // shows the condition for a conditional wait and the duration for a timed one.
    EXPECT_EQ(conditional.ToString(), "Command Wait condition: \"din1 and din2\" - Pre: -42 - Succ: -2 -2 -2");
    CommandPause pause;
    // Link takes up to three successors, and ToString prints them in the order given.
    Link(pause, 1, 2, 3, 4);
    EXPECT_EQ(pause.ToString(), "Command Pause - Pre: 1 - Succ: 2 3 4");
    CommandStop stop;
    EXPECT_EQ(stop.ToString(), "Command Stop - Pre: -42 - Succ: -2 -2 -2");
    EXPECT_FALSE(pause.IsCombinable());
    EXPECT_FALSE(stop.IsCombinable());
    ASSERT_TRUE(Read(pause, R"(<Pause Nr="2"/>)"));
    ASSERT_TRUE(Read(stop, R"(<Stop Nr="3"/>)"));
    // Infos returns both lines in reading order, as nothing collects them between the two reads.
    EXPECT_EQ(Infos(), (std::vector<std::string>{"   Nr. 2: Pause", "   Nr. 3: Stop"}));
}

} // namespace
