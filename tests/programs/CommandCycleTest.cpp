// What the control cycle calls of the commands allocates nothing once each
// command has run once: conditions are parsed once and kept, variables are
// read into reused storage.

#include "CommandTestSupport.h"

#include "programs/commands/CommandIf.h"
#include "programs/commands/CommandJoint.h"
#include "programs/commands/CommandLoop.h"
#include "programs/commands/CommandSwitchCase.h"
#include "programs/commands/CommandWait.h"

#include "support/AllocationCounter.h"

namespace {

using namespace ZorvanTest;
using namespace Zorvan::Programs;

// Builds one command of each kind that the cycle evaluates, from inline XML or a constructor, and
// binds them all through SetUp before the first evaluation. A shared lambda then steps every
// command once per call. Two calls warm the commands up, and an allocation counter created after
// them watches 100 more. The variables are never changed by the test, so the same paths are taken
// each time.
TEST_F(CommandTest, CycleEvaluationsAllocateNothingInSteadyState)
{
    SetNumber("stop", 0);
    SetNumber("cnt", 0);
    SetPosition("p1", PositionState(7, 0, 0, 0, 0, 0));

    CommandIf branch;
    ASSERT_TRUE(Read(branch, R"(<If Condition="p1.x > 5 and not din1"/>)", true));
    CommandLoop loop;
    ASSERT_TRUE(Read(loop, R"(<Loop Mode="DIn" Condition="stop = 1" storageVariable="cnt"/>)", true));
    CommandSwitchCase selection;
    ASSERT_TRUE(Read(selection, R"(<SwitchCase Variable="p1.x" ValueMin="5" ValueMax="10"/>)", true));
    Element defaultCase("<DefaultCase/>");
    ASSERT_TRUE(selection.ReadXMLforCase(defaultCase.get(), true, true));
    // One index for each case: the 5 to 10 range read first, then the default added after it.
    selection.m_CaseIndices = {0, 1};
    CommandWait wait;
    ASSERT_TRUE(Read(wait, R"(<Wait Type="Conditional" Condition="gsig3 or stop = 1"/>)", true));
    CommandWait timed(1000000);
    CommandJoint motion(nullptr, nullptr);
    ASSERT_TRUE(Read(motion, R"(<Joint AbortCondition="stop = 1 or din5" a1="10"/>)", true));
    for (Command* command : std::initializer_list<Command*>{&branch, &loop, &selection, &wait, &timed, &motion})
        SetUp(*command);

    // -1 means stay on this command. The long wait sees only 102 * 4 = 408 ms of its 1000000, so
    // it never ends.
    const auto round = [&] {
        EXPECT_GE(branch.EvaluateLogic(kCycleMs, &m_Cycle), -2);
        EXPECT_GE(loop.EvaluateLogic(kCycleMs, &m_Cycle), -2);
        EXPECT_GE(selection.EvaluateLogic(kCycleMs, &m_Cycle), -2);
        EXPECT_EQ(wait.EvaluateLogic(kCycleMs, &m_Cycle), -1);
        EXPECT_EQ(timed.EvaluateLogic(kCycleMs, &m_Cycle), -1);
        EXPECT_EQ(motion.EvaluateAbortCondition(kCycleMs, &m_Cycle), -1);
    };
    round();
    round();
    // Must come after the warm-up calls, or their first-time parsing would be counted.
    AllocationCounter counter;
    for (int tick = 0; tick < 100; ++tick)
        round();
    EXPECT_EQ(counter.Count(), 0u);
    EXPECT_EQ(Number("cnt"), 102.0); // every evaluation started another pass
}

} // namespace
