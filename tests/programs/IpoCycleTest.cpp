// The interpreter's cycle step: result codes, replay modes, the logic loop,
// sub program calls and returns, the restart pad, the look-ahead, path
// errors, the external-path step and the stops that a step in progress must
// not undo.

#include "IpoCycleTestSupport.h"

#include "programs/commands/CommandWait.h"

#include "support/HeldLock.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

using ::testing::ElementsAre;
using Zorvan::EXECACK;
using Zorvan::EXECEND;
using Zorvan::EXECERROR;
using Zorvan::EXECPAUSE;
using Zorvan::Logging::LogLevel;

std::string Results(int n, const std::string& extra = "")
{
    std::string text;
    for (int i = 0; i < n; ++i)
        text += "<Result Nr=\"" + std::to_string(i + 1) + "\"" + extra + "/>\n";
    return text;
}

// ---- Result codes as a table -------------------------------------------------

struct CodeCase {
    const char* name;
    int code;
    int command; // current command after one cycle
    int program; // active program after one cycle
    bool running; // after one cycle
};

class ResultCodeTest : public IpoCycleTest, public ::testing::WithParamInterface<CodeCase> {};

// -1 and -5 stay on the command, -11 calls program 1 at its command 0, 1
// jumps, -2 ends the main program.
TEST_P(ResultCodeTest, OneCycleMovesByTheCode)
{
    const CodeCase& c = GetParam();
    Make();
    WriteProgram("codes_sub.xml", ProgramText("<Result Nr=\"1\" Combinable=\"false\"/>\n"));
    Load("codes.xml",
         "<Result Nr=\"1\" Code=\"" + std::to_string(c.code) +
             "\" Combinable=\"false\"/>\n<Wait Nr=\"2\" Type=\"Time\" Seconds=\"1\"/>\n"
             "<Sub Nr=\"3\" File=\"codes_sub.xml\"/>\n");
    ASSERT_TRUE(m_Ipo->Start());
    m_Events.Take();
    EXPECT_EQ(Cycle(), 1);
    EXPECT_EQ(m_Ipo->GetCurrentCommandIdx(), c.command);
    EXPECT_EQ(m_Ipo->GetActiveProgramIdx(), c.program);
    EXPECT_EQ(m_Ipo->IsReplayRunning(), c.running);
    const std::vector<IpoEvent> events = m_Events.Take();
    if (c.code == -1 || c.code == -5) {
        EXPECT_TRUE(events.empty());
        Cycle();
        EXPECT_EQ(At<ResultCommand>(0, 0).evaluations.load(), 2);
    }
    if (c.code == -11) {
        EXPECT_THAT(events, ElementsAre(IpoEvent{EXECACK, 0, 1, "codes_sub.xml", ""}));
        // The return link: the calling command's successor.
        EXPECT_EQ(m_Ipo->GetPrograms()->at(1).m_ReturnProgramIdx.load(), 0);
        EXPECT_EQ(m_Ipo->GetPrograms()->at(1).m_ReturnCommandIdx.load(), 1);
    }
    if (c.code == -2) {
        EXPECT_THAT(events, ElementsAre(IpoEvent{EXECEND, -1, 0, "codes.xml", "PLAN"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Codes, ResultCodeTest,
                         ::testing::Values(CodeCase{"stay", -1, 0, 0, true}, CodeCase{"minus5", -5, 0, 0, true},
                                           CodeCase{"call1", -11, 0, 1, true}, CodeCase{"jump", 1, 1, 0, true},
                                           CodeCase{"end", -2, -1, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Logic loop -----------------------------------------------------------------

// Twelve combinable logic commands take two cycles: ten, then two, and the
// end of the program in the second.
TEST_F(IpoCycleTest, TwelveCombinableCommandsTakeTwoCycles)
{
    for (const IPO::IpoType type : {IPO::MOTION, IPO::LOGIC}) {
        SCOPED_TRACE(type);
        Make(type);
        Load("twelve.xml", Results(12));
        ASSERT_TRUE(m_Ipo->Start());
        m_Events.Take();
        EXPECT_EQ(Cycle(), type == IPO::LOGIC ? 0 : 1);
        EXPECT_EQ(m_Ipo->GetCurrentCommandIdx(), 10);
        EXPECT_EQ(At<ResultCommand>(0, 9).evaluations.load(), 1);
        EXPECT_EQ(At<ResultCommand>(0, 10).evaluations.load(), 0);
        if (type == IPO::MOTION) {
            EXPECT_EQ(Only(m_Events.Take(), EXECACK).size(), 10u);
        }
        Cycle();
        EXPECT_EQ(At<ResultCommand>(0, 11).evaluations.load(), 1);
        EXPECT_FALSE(m_Ipo->IsReplayRunning());
        EXPECT_EQ(m_Ipo->GetStopReason(), IPO::PLAN);
        if (type == IPO::MOTION) {
            EXPECT_THAT(m_Events.Take(),
                        ElementsAre(IpoEvent{EXECACK, 11, 0, "twelve.xml", ""},
                                    IpoEvent{EXECEND, -1, 0, "twelve.xml", "PLAN"}));
        }
        m_Ipo.reset();
    }
}

// A command that is not combinable ends the cycle's work.
TEST_F(IpoCycleTest, TwoWaitsInARowStartInConsecutiveCycles)
{
    Make();
    Load("waits.xml",
         "<Wait Nr=\"1\" Type=\"Time\" Seconds=\"0.012\"/>\n"
         "<Wait Nr=\"2\" Type=\"Time\" Seconds=\"0.012\"/>\n");
    ASSERT_TRUE(m_Ipo->Start());
    m_Events.Take();
    // 4, 8, 12 ms stay; the fourth cycle exceeds 12 ms and moves on.
    for (int i = 0; i < 3; ++i)
        Cycle();
    EXPECT_EQ(m_Ipo->GetCurrentCommandIdx(), 0);
    Cycle();
    EXPECT_EQ(m_Ipo->GetCurrentCommandIdx(), 1);
    EXPECT_EQ(At<Zorvan::Programs::CommandWait>(0, 1).m_Elapsed, 0);
    Cycle(); // the second wait's first cycle
    EXPECT_EQ(At<Zorvan::Programs::CommandWait>(0, 1).m_Elapsed, 4);
    EXPECT_EQ(RunWhileRunning(), 3);
    EXPECT_THAT(m_Events.Take(),
                ElementsAre(IpoEvent{EXECACK, 1, 0, "waits.xml", ""}, IpoEvent{EXECEND, -1, 0, "waits.xml", "PLAN"}));
}

// An If with an empty branch answers its own index; being combinable it is
// evaluated again in the same cycle, leaves the block and the wait after it
// runs its first cycle.
TEST_F(IpoCycleTest, IfWithAnEmptyBranchIsEvaluatedAgainInTheSameCycle)
{
    Make();
    Load("if.xml",
         "<If Nr=\"1\" Condition=\"1 &gt; 0\"/>\n<Else Nr=\"2\"/>\n"
         "<Wait Nr=\"3\" Type=\"Time\" Seconds=\"1\"/>\n<EndIf Nr=\"4\"/>\n"
         "<Wait Nr=\"5\" Type=\"Time\" Seconds=\"1\"/>\n");
    ASSERT_TRUE(m_Ipo->Start());
    m_Events.Take();
    Cycle();
    const int last = m_Ipo->GetActiveProgramCommandCount() - 1;
    EXPECT_EQ(m_Ipo->GetCurrentCommandIdx(), last);
    EXPECT_EQ(At<Zorvan::Programs::CommandWait>(0, last).m_Elapsed, 4);
    EXPECT_THAT(m_Events.Take(), ElementsAre(IpoEvent{EXECACK, last, 0, "if.xml", ""}));
}

// ---- Sub programs -------------------------------------------------------------------

// -2 from a sub program called as the caller's last command returns up the
// whole chain and ends the run.
TEST_F(IpoCycleTest, EndOfASubCalledLastEndsEveryCaller)
{
    Make();
    WriteProgram("chain_b.xml", ProgramText("<Wait Nr=\"1\" Type=\"Time\" Seconds=\"0.004\"/>\n"));
    WriteProgram("chain_a.xml", ProgramText("<Sub Nr=\"1\" File=\"chain_b.xml\"/>\n"));
    Load("chain.xml", "<Sub Nr=\"1\" File=\"chain_a.xml\"/>\n");
    ASSERT_TRUE(m_Ipo->Start());
    m_Events.Take();
    Cycle(); // two calls, then the wait of chain_b stays
    EXPECT_EQ(m_Ipo->GetActiveProgramIdx(), 2);
    EXPECT_EQ(m_Ipo->GetCurrentCommandIdx(), 0);
    Cycle();
    EXPECT_FALSE(m_Ipo->IsReplayRunning());
    EXPECT_EQ(m_Ipo->GetCurrentCommandIdx(), -1);
    EXPECT_THAT(m_Events.Take(),
                ElementsAre(IpoEvent{EXECACK, 0, 1, "chain_a.xml", ""}, IpoEvent{EXECACK, 0, 2, "chain_b.xml", ""},
                            IpoEvent{EXECEND, -1, 0, "chain.xml", "PLAN"}));
}

// A run started by StartAtInternal in a sub program ends at that program's
// end, not in the main program.
TEST_F(IpoCycleTest, RunStartedInsideASubEndsAtItsEnd)
{
    Make();
    WriteProgram("inner.xml", ProgramText(Results(2, " Combinable=\"false\"")));
    Load("outer.xml", "<Sub Nr=\"1\" File=\"inner.xml\"/>\n<Result Nr=\"2\" Combinable=\"false\"/>\n");
    ASSERT_EQ(m_Ipo->StartAtInternal(1, 1), 1);
    ASSERT_TRUE(m_Ipo->Start());
    m_Events.Take();
    Cycle();
    EXPECT_FALSE(m_Ipo->IsReplayRunning());
    EXPECT_EQ(At<ResultCommand>(0, 1).evaluations.load(), 0);
    EXPECT_THAT(Only(m_Events.Take(), EXECEND), ElementsAre(IpoEvent{EXECEND, -1, 0, "outer.xml", "PLAN"}));
}

// ---- Replay modes ----------------------------------------------------------------------

// REPEAT: a program of one short wait restarts no earlier than 500 ms after
// its previous start; the step answers 0 while the pad runs.
TEST_F(IpoCycleTest, RepeatRestartsNoEarlierThan500msAfterTheLastStart)
{
    Make();
    m_Ipo->m_ReplayMode.store(IPO::REPEAT);
    Load("repeat.xml", "<Wait Nr=\"1\" Type=\"Time\" Seconds=\"0.1\"/>\n");
    ASSERT_TRUE(m_Ipo->Start());
    DrainRelay();
    const auto& wait = At<Zorvan::Programs::CommandWait>(0, 0);
    std::vector<FakeClock::TimePoint> starts; // cycles of a pass's first evaluation
    int padCycles = 0;
    for (int i = 0; i < 400; ++i) {
        const int before = wait.m_Elapsed;
        const int result = Cycle();
        if (result == 0) {
            ++padCycles;
            EXPECT_EQ(wait.m_Elapsed, before); // nothing else happens during the pad
        } else if (wait.m_Elapsed == CycleMs) {
            starts.push_back(m_Clock.Now());
        }
    }
    ASSERT_GE(starts.size(), 3u);
    EXPECT_GT(padCycles, 0);
    for (std::size_t i = 1; i < starts.size(); ++i) {
        const auto gap = starts[i] - starts[i - 1];
        EXPECT_GE(gap, std::chrono::milliseconds(500)) << i;
        EXPECT_LE(gap, std::chrono::milliseconds(500 + 2 * CycleMs)) << i;
    }
    EXPECT_TRUE(Has(Logs(LogLevel::INFO), "IPO: Program done, restarting"));
    EXPECT_TRUE(m_Ipo->IsReplayRunning());
    EXPECT_EQ(m_Ipo->GetLastProgramDuration(), std::chrono::milliseconds(104));
}

// STEP: one logic command per cycle, every change pauses with an empty
// EXECPAUSE and then reports the new command; every motion is a block of
// its own and pauses at its end.
TEST_F(IpoCycleTest, StepModePausesAtEveryChange)
{
    Make();
    m_Ipo->m_ReplayMode.store(IPO::STEP);
    Load("step.xml", Results(2) + Linear(10, 0, 0, 100, 50, 3) + Linear(10, 10, 0, 100, 50, 4));
    const auto generator = m_Ipo->GetPathGenerator();
    ASSERT_TRUE(m_Ipo->Start());
    m_Events.Take();
    std::vector<int> blockSizes;
    for (int step = 0; step < 4; ++step) {
        SCOPED_TRACE(step);
        for (int i = 0; i < 2000 && m_Ipo->IsReplayRunning(); ++i) {
            Cycle();
            if (generator->m_PathAvailable.load())
                blockSizes.push_back(generator->m_NrOfSetPoints);
        }
        const std::vector<IpoEvent> events = m_Events.Take();
        if (step < 3) {
            // The new command is current when the pause is reported.
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0], (IpoEvent{EXECPAUSE, step + 1, 0, "step.xml", ""}));
            EXPECT_EQ(events[1], (IpoEvent{EXECACK, step + 1, 0, "step.xml", ""}));
            EXPECT_EQ(m_Ipo->GetRunState(), IPO::PAUSED);
            ASSERT_TRUE(m_Ipo->Start());
            m_Events.Take();
        } else {
            EXPECT_THAT(events, ElementsAre(IpoEvent{EXECEND, -1, 0, "step.xml", "PLAN"}));
        }
    }
    EXPECT_FALSE(blockSizes.empty());
    for (const int size : blockSizes)
        EXPECT_EQ(size, 1);
    EXPECT_NEAR(Distance(m_State.tcp.GetTranslation(), HomePlus(10, 10, 0)), 0.0f, 1e-3f);
}

// ---- Look-ahead -----------------------------------------------------------------------------

// Smoothing 0 ends the look-ahead; a Comment between two motions does not.
TEST_F(IpoCycleTest, SmoothingZeroEndsTheLookAheadAndACommentDoesNot)
{
    struct Case {
        std::string elements;
        int block;
    };
    const Case cases[] = {
        {Linear(10, 0, 0, 100, 50, 1) + Linear(10, 10, 0, 100, 50, 2) + Linear(0, 10, 0, 100, 50, 3), 3},
        {Linear(10, 0, 0, 100, 0, 1) + Linear(10, 10, 0, 100, 50, 2) + Linear(0, 10, 0, 100, 50, 3), 1},
        {Linear(10, 0, 0, 100, 50, 1) + "<Comment Nr=\"2\" Descr=\"x\"/>\n" + Linear(10, 10, 0, 100, 50, 3), 2},
        {Linear(10, 0, 0, 100, 50, 1) + "<Wait Nr=\"2\" Type=\"Time\" Seconds=\"0\"/>\n" +
             Linear(10, 10, 0, 100, 50, 3),
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elements);
        Make();
        MoveTo(ArmHomeJoints);
        Load("look.xml", c.elements);
        ASSERT_TRUE(m_Ipo->Start());
        Cycle(); // prepares the first block
        WaitPathIdle();
        EXPECT_EQ(m_Ipo->GetPathGenerator()->m_NrOfSetPoints, c.block);
        RunWhileRunning();
        EXPECT_EQ(m_Ipo->GetStopReason(), IPO::PLAN);
        m_Ipo.reset();
    }
}

// Two blended motions: the second is reported in the cycle in which the
// sampled path passes into its part, and the run moves on at the block's
// end.
TEST_F(IpoCycleTest, BlendedMotionsReportTheSecondWhenThePathReachesIt)
{
    Make();
    Load("blend.xml",
         Linear(20, 0, 0, 100, 50, 1) + Linear(20, 20, 0, 100, 50, 2) + "<Result Nr=\"3\" Combinable=\"false\"/>\n");
    ASSERT_TRUE(m_Ipo->Start());
    m_Events.Take();
    float distanceAtSecond = -1;
    while (m_Ipo->GetCurrentCommandIdx() == 0 && m_Cycles < 2000)
        Cycle();
    distanceAtSecond = Distance(m_State.tcp.GetTranslation(), HomePlus(20, 0, 0));
    // Into the blend: near the corner, not at it.
    EXPECT_LT(distanceAtSecond, 20.0f * 0.5f + 0.5f);
    EXPECT_GT(distanceAtSecond, 0.01f);
    RunWhileRunning();
    EXPECT_EQ(At<ResultCommand>(0, 2).evaluations.load(), 1);
    EXPECT_THAT(Only(m_Events.Take(), EXECACK),
                ElementsAre(IpoEvent{EXECACK, 1, 0, "blend.xml", ""}, IpoEvent{EXECACK, 2, 0, "blend.xml", ""}));
    EXPECT_NEAR(Distance(m_State.tcp.GetTranslation(), HomePlus(20, 20, 0)), 0.0f, 1e-3f);
}

// ---- Pause and Stop commands ------------------------------------------------------------------

// A Pause command pauses and moves to its successor; the next start
// resumes there.
TEST_F(IpoCycleTest, PauseCommandMovesToItsSuccessorAndStartResumesThere)
{
    Make();
    Load("pause.xml", "<Pause Nr=\"1\"/>\n<Result Nr=\"2\" Combinable=\"false\"/>\n");
    ASSERT_TRUE(m_Ipo->Start());
    m_Events.Take();
    Cycle();
    EXPECT_EQ(m_Ipo->GetRunState(), IPO::PAUSED);
    EXPECT_EQ(m_Ipo->GetCurrentCommandIdx(), 1);
    EXPECT_EQ(m_Ipo->GetStopReason(), IPO::PROGRAM);
    EXPECT_THAT(m_Events.Take(),
                ElementsAre(IpoEvent{EXECPAUSE, 0, 0, "pause.xml", "PROGRAM"},
                            IpoEvent{EXECACK, 1, 0, "pause.xml", ""}));
    // Paused: the step answers 1 and leaves the state alone.
    const DataTypes::RobotState before = m_State;
    EXPECT_EQ(Cycle(), 1);
    EXPECT_EQ(m_State.targetJointPos, before.targetJointPos);
    EXPECT_EQ(At<ResultCommand>(0, 1).evaluations.load(), 0);
    ASSERT_TRUE(m_Ipo->Start());
    Cycle();
    EXPECT_EQ(At<ResultCommand>(0, 1).evaluations.load(), 1);
}

// Pause and Stop commands of a logic program act on the motion
// interpreter; already paused or stopped, they only move on.
TEST_F(IpoCycleTest, PauseAndStopCommandsWhenAlreadyPausedOrStopped)
{
    struct Case {
        const char* command;
        bool motionPaused; // else stopped
        IPO::RunState after;
        std::vector<CRIEventType> motionEvents;
    };
    const Case cases[] = {
        {"<Pause Nr=\"1\"/>", true, IPO::PAUSED, {}},
        {"<Pause Nr=\"1\"/>", false, IPO::STOPPED, {}},
        {"<Stop Nr=\"1\"/>", false, IPO::STOPPED, {}},
        {"<Stop Nr=\"1\"/>", true, IPO::STOPPED, {EXECEND}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.motionPaused ? " paused" : " stopped"));
        auto motion = MakeIpo(IPO::MOTION);
        WriteProgram("motion.xml", ProgramText(Results(2, " Combinable=\"false\"")));
        ASSERT_EQ(motion->LoadProgramSynchronous("motion.xml", true), 0);
        if (c.motionPaused) {
            ASSERT_EQ(motion->StartAtInternal(0, 1), 1);
        }
        Make(IPO::LOGIC);
        m_Ipo->m_Self = motion.get();
        m_Ipo->m_ReplayMode.store(IPO::REPEAT);
        Load("logic.xml", std::string(c.command) + "\n<Result Nr=\"2\" Combinable=\"false\"/>\n");
        ASSERT_TRUE(m_Ipo->Start());
        m_Events.Take();
        Cycle();
        EXPECT_EQ(motion->GetRunState(), c.after);
        std::vector<CRIEventType> kinds;
        for (const IpoEvent& e : m_Events.Take())
            if (e.file == "motion.xml")
                kinds.push_back(e.event);
        EXPECT_EQ(kinds, c.motionEvents);
        // The logic program goes on in either case.
        EXPECT_TRUE(m_Ipo->IsReplayRunning());
        EXPECT_EQ(m_Ipo->GetCurrentCommandIdx(), c.command[1] == 'P' ? 1 : 0);
        m_Ipo.reset();
    }
}

// A Stop command of the motion program: EXECEND "PROGRAM" from the stop,
// then the end of the run as ever (EXECEND "PLAN", "Program done"), but the
// stop reason stays PROGRAM. In the logic program the stop is logged and
// the reason is PLAN.
TEST_F(IpoCycleTest, StopCommandSendsBothEndsAndKeepsItsReason)
{
    Make();
    Load("stop.xml", "<Stop Nr=\"1\"/>\n<Result Nr=\"2\" Combinable=\"false\"/>\n");
    ASSERT_TRUE(m_Ipo->Start());
    m_Events.Take();
    TakeMessages();
    Cycle();
    EXPECT_EQ(m_Ipo->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(m_Ipo->GetStopReason(), IPO::PROGRAM);
    EXPECT_THAT(m_Events.Take(),
                ElementsAre(IpoEvent{EXECEND, 0, 0, "stop.xml", "PROGRAM"},
                            IpoEvent{EXECEND, -1, 0, "stop.xml", "PLAN"}));
    EXPECT_TRUE(Has(TakeMessages(), "Program done"));
    EXPECT_EQ(At<ResultCommand>(0, 1).evaluations.load(), 0);

    Make(IPO::LOGIC);
    m_Ipo->m_ReplayMode.store(IPO::REPEAT);
    Load("stoplogic.xml", "<Stop Nr=\"1\"/>\n<Result Nr=\"2\" Combinable=\"false\"/>\n");
    ASSERT_TRUE(m_Ipo->Start());
    DrainRelay();
    EXPECT_EQ(Cycle(), 0);
    EXPECT_EQ(m_Ipo->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(m_Ipo->GetStopReason(), IPO::PLAN);
    EXPECT_TRUE(Has(Logs(LogLevel::INFO), "Logic-IPO: Program stopped by command"));
}

// ---- Stops from other threads -----------------------------------------------------------------

// A Stop from another thread while the step evaluates a command: the step
// stores nothing afterwards, the run stays stopped and nothing is reported
// after its end.
TEST_F(IpoCycleTest, StopFromAnotherThreadIsNotUndoneByTheStepInProgress)
{
    for (const bool last : {false, true}) {
        SCOPED_TRACE(last);
        Make();
        if (last)
            m_Ipo->m_ReplayMode.store(IPO::REPEAT);
        Load("race.xml",
             last ? "<Result Nr=\"1\" Combinable=\"false\"/>\n"
                  : "<Result Nr=\"1\" Combinable=\"false\"/>\n<Result Nr=\"2\"/>\n");
        At<ResultCommand>(0, 0).onEvaluate = [this] { std::thread([this] { m_Ipo->Stop(IPO::USER, ""); }).join(); };
        ASSERT_TRUE(m_Ipo->Start());
        m_Events.Take();
        Cycle();
        EXPECT_EQ(m_Ipo->GetRunState(), IPO::STOPPED);
        EXPECT_EQ(m_Ipo->GetCurrentCommandIdx(), -1);
        EXPECT_EQ(m_Ipo->GetStopReason(), IPO::USER);
        const std::vector<IpoEvent> events = m_Events.Take();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), (IpoEvent{EXECEND, 0, 0, "race.xml", "USER"}));
        for (const IpoEvent& e : events)
            EXPECT_NE(e.event, EXECACK);
        // Nothing left to run.
        Cycle();
        EXPECT_EQ(m_Ipo->GetRunState(), IPO::STOPPED);
        m_Ipo.reset();
    }
}

// ---- Failures ---------------------------------------------------------------------------------------

// A path error stops the run with PATHGEN_ERROR exactly once (or pauses
// it once when the interpreter only pauses on errors).
TEST_F(IpoCycleTest, PathErrorStopsOrPausesExactlyOnce)
{
    for (const bool stopOnError : {true, false}) {
        SCOPED_TRACE(stopOnError);
        Make();
        m_Ipo->m_StopOnError.store(stopOnError);
        Load("patherror.xml", Linear(10, 0, 0, 100, 50, 1, "nosuchframe"));
        ASSERT_TRUE(m_Ipo->Start());
        m_Events.Take();
        for (int i = 0; i < 20; ++i)
            Cycle();
        EXPECT_EQ(m_Ipo->GetStopReason(), IPO::PATHGEN_ERROR);
        EXPECT_EQ(m_Ipo->GetRunState(), stopOnError ? IPO::STOPPED : IPO::PAUSED);
        const std::vector<IpoEvent> events = m_Events.Take();
        // The path thread's report, then the stop's (or the pause's).
        const std::vector<IpoEvent> errors = Only(events, EXECERROR);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front().text.rfind("PathGen ERROR: ", 0), 0u) << errors.front().text;
        if (stopOnError) {
            EXPECT_EQ(errors.size(), 2u);
        } else {
            EXPECT_EQ(errors.size(), 1u);
            EXPECT_EQ(Only(events, EXECPAUSE).size(), 1u);
        }
        m_Ipo.reset();
    }
}

// An exception of a command: EXECERROR with the composed text, the log
// lines and an IPO_ERROR stop, once.
TEST_F(IpoCycleTest, CommandExceptionEndsInOneErrorStop)
{
    Make();
    Load("throw.xml", "<Result Nr=\"1\" Throw=\"bad thing\"/>\n");
    ASSERT_TRUE(m_Ipo->Start());
    m_Events.Take();
    TakeMessages();
    DrainRelay();
    EXPECT_EQ(Cycle(), 1);
    Cycle();
    const std::string text = "IPO Error in program 'throw.xml', command 1 / 1: bad thing";
    EXPECT_THAT(m_Events.Take(),
                ElementsAre(IpoEvent{EXECERROR, 0, 0, "throw.xml", text},
                            IpoEvent{EXECERROR, 0, 0, "throw.xml", "bad thing"}));
    EXPECT_EQ(m_Ipo->GetStopReason(), IPO::IPO_ERROR);
    const std::vector<std::string> errors = Logs(LogLevel::ERROR);
    EXPECT_TRUE(Has(errors, text));
    EXPECT_TRUE(Has(errors, "\tFailed in: " + At<ResultCommand>(0, 0).ToString()));
    EXPECT_TRUE(Has(TakeMessages(), text));
}

// An empty command slot and an external-path command of joint type put the
// run into its error state once instead of logging every cycle.
TEST_F(IpoCycleTest, EmptySlotAndJointExternalPathFailOnce)
{
    for (const bool external : {false, true}) {
        SCOPED_TRACE(external);
        Make();
        if (external) {
            Load("ext.xml", "<ExternalLine Nr=\"1\" MotionType=\"0\"/>\n");
        } else {
            // A published program whose slot holds no command.
            auto programs = std::make_shared<ProgramList>();
            programs->emplace_back("empty.xml");
            programs->back().m_Commands.push_back(nullptr);
            {
                IPO::LoaderLock loader(*m_Ipo);
                m_Ipo->PublishPrograms(programs);
            }
        }
        ASSERT_TRUE(m_Ipo->Start());
        DrainRelay();
        m_Events.Take();
        for (int i = 0; i < 10; ++i)
            Cycle();
        EXPECT_EQ(m_Ipo->GetRunState(), IPO::STOPPED);
        EXPECT_EQ(m_Ipo->GetStopReason(), IPO::IPO_ERROR);
        EXPECT_EQ(Only(m_Events.Take(), EXECERROR).size(), 2u);
        const std::vector<std::string> errors = Logs(LogLevel::ERROR);
        int mentions = 0;
        for (const std::string& line : errors)
            if (line.find(external ? "External Path Joint not implemented" : "EvaluateAbortCondition") !=
                std::string::npos)
                ++mentions;
        EXPECT_GE(mentions, 1);
        EXPECT_LE(mentions, 2);
        m_Ipo.reset();
    }
}

// A Cartesian external-path command writes the pose; the joints follow by
// inverse kinematics and the run moves on with its result.
TEST_F(IpoCycleTest, ExternalPathCommandDrivesTheJointsByItsPose)
{
    Make();
    Load("extline.xml",
         "<ExternalLine Nr=\"1\" MotionType=\"1\" Step=\"0.5\" Cycles=\"10\"/>\n"
         "<Result Nr=\"2\" Combinable=\"false\"/>\n");
    ASSERT_TRUE(m_Ipo->Start());
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Cycle(), 1);
        EXPECT_NEAR(Distance(m_State.tcp.GetTranslation(), HomePlus(0.5f * (i + 1), 0, 0)), 0.0f, 1e-3f) << i;
    }
    EXPECT_EQ(m_Ipo->GetCurrentCommandIdx(), 1);
}

// The external path converts on the cycle's own kinematic copy: a front
// end holding the generator's copy (a program edit cloning it) never makes
// the cycle wait, and every cycle makes its one step; a new copy handed
// over meanwhile takes over with no step lost or doubled.
TEST_F(IpoCycleTest, ExternalPathNeverWaitsForTheGeneratorsKinematic)
{
    Make();
    Load("extline.xml",
         "<ExternalLine Nr=\"1\" MotionType=\"1\" Step=\"0.5\" Cycles=\"30\"/>\n"
         "<Result Nr=\"2\" Combinable=\"false\"/>\n");
    ASSERT_TRUE(m_Ipo->Start());
    int step = 0;
    const auto cycle = [&] {
        EXPECT_EQ(Cycle(), 1);
        ++step;
        EXPECT_NEAR(Distance(m_State.tcp.GetTranslation(), HomePlus(0.5f * step, 0, 0)), 0.0f, 1e-3f) << step;
    };
    const std::shared_ptr<Zorvan::Programs::PathGenerator> generator = m_Ipo->GetPathGenerator();
    ASSERT_TRUE(generator);
    EXPECT_TRUE(CallsEndWhileHeld(std::unique_lock(generator->m_KinematicMutex), 10, cycle))
        << "the cycle waited for the path generator's kinematic";
    m_Ipo->SetPathGenKinematics(SixAxisArm());
    for (int i = 0; i < 10; ++i)
        cycle();
    EXPECT_TRUE(CallsEndWhileHeld(std::unique_lock(generator->m_KinematicMutex), 9, cycle))
        << "the cycle waited for the path generator's kinematic";
    EXPECT_EQ(Cycle(), 1);
    EXPECT_EQ(m_Ipo->GetCurrentCommandIdx(), 1);
    EXPECT_EQ(step, 29);
}

// Motions that cannot do what they say end the run in EXECERROR with the
// arm where it stood: before, each ended in EXECEND as if done.
TEST_F(IpoCycleTest, MotionsThatCannotBeMadeEndInAnErrorUnmoved)
{
    // Helper and end 25 and 50 mm along x from where the arm stands, as a
    // program written there would name them.
    const std::string circular = Circular(HomePlus(25, 0, 0), HomePlus(50, 0, 0), 50);
    struct Case {
        const char* name;
        std::string program;
        std::string error;
    };
    const Case cases[] = {
        {"circle through three points in line", circular,
         "PathGen ERROR: command 1 (CommandCircular): CommandCircular: Invalid definition of circle, points are in "
         "line"},
        // x / 0 gives inf without an error, as the arithmetic always did;
        // the line to it is what cannot be made.
        {"line to a position divided by 0",
         "<Store Nr=\"1\" Type=\"position\" Name=\"p\"/>\n"
         "<MathOperator Nr=\"2\" Function=\"divide\" FirstOperand=\"p.x\" SecondOperand=\"0\"/>\n"
         "<Linear Nr=\"3\" Source=\"variable\" VariableName=\"p\" vel=\"100\" acc=\"100\" smooth=\"0\" "
         "AbortCondition=\"false\"/>\n",
         "PathGen ERROR: command 3 (CommandLinear): NAN value in Cartesian position in X"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make();
        MoveTo(ArmHomeJoints);
        Load("cannot.xml", c.program);
        ASSERT_TRUE(m_Ipo->Start());
        m_Events.Take();
        RunWhileRunning(500);
        EXPECT_FALSE(m_Ipo->IsReplayRunning());
        EXPECT_EQ(m_Ipo->GetStopReason(), IPO::PATHGEN_ERROR);
        const std::vector<IpoEvent> events = m_Events.Take();
        EXPECT_TRUE(Only(events, EXECEND).empty());
        const std::vector<IpoEvent> errors = Only(events, EXECERROR);
        EXPECT_EQ(errors.empty() ? std::string() : errors.front().text, c.error);
        for (std::size_t j = 0; j < 9; ++j)
            EXPECT_NEAR(m_State.targetJointPos[j], ArmHomeJoints[j], 1e-3f) << "A" << j + 1;
        m_Ipo.reset();
    }
    DrainRelay();
}

// OffsetSet on the logic or move-to interpreter stores without a log line.
TEST_F(IpoCycleTest, OffsetsOfTheOtherInterpretersAreSilent)
{
    for (const IPO::IpoType type : {IPO::LOGIC, IPO::MOVETO}) {
        Make(type);
        DrainRelay();
        m_Ipo->OffsetSet({1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6});
        EXPECT_EQ(m_Ipo->m_JointOffset[8], 9.0f);
        EXPECT_TRUE(Logs(LogLevel::INFO).empty());
        m_Ipo.reset();
    }
}

} // namespace
} // namespace ZorvanTest
