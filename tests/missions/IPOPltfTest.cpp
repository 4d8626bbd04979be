// The mission interpreter stepped by hand: runs, ends, repeats, step mode,
// stops and pauses with their reasons, the run lock, resume against a fresh
// start, and the step's error report.

#include "MissionTestSupport.h"

#include "support/FakeClock.h"
#include "support/StepSleep.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace ZorvanTest {
namespace {

using Level = Zorvan::Logging::LogLevel;
using Zorvan::MissionInterpreter;

// Steps a mission interpreter by hand, one Step() for a control cycle, and compares what the cycle
// leaves behind: events, messages, relay log lines, run state and stop reason. A typical test
// loads a mission of waits, sets the replay mode, calls Start and then steps. Reading the events,
// the messages or the relay also empties them, so a check covers what came since the last read.
// The run's report lines come from a worker thread, so tests wait for it before looking for them.
// The lock tests hold a second thread inside a faked sleep.
constexpr int ACK = 10;
// An END event carries -1 as its index when the mission is over, and 0 when it repeats from the
// first command.
constexpr int END = 12;

TEST_F(MissionTest, TheRobotMasterBuildsItThroughTheInstalledFactory)
{
    // The factory is set on the class, not on one robot master, so it has to be installed before
    // the robot below is constructed.
    Zorvan::RobotMaster::SetMissionInterpreterFactory(&Zorvan::ProgramsPltf::MakeMissionInterpreter);
    {
        Zorvan::RobotMaster robot(0, false);
        auto* mission = dynamic_cast<Zorvan::ProgramsPltf::IPOPltf*>(robot.GetMissionInterpreter());
        ASSERT_NE(mission, nullptr);
        // Its link reaches this robot master.
        EXPECT_EQ(&mission->GetRobot().GetIPO(), &robot.GetIPO());
    }
    // Clearing the factory keeps robot masters built later in this process from getting this
    // interpreter. The robot above is already destroyed, because its block has closed.
    Zorvan::RobotMaster::SetMissionInterpreterFactory({});
}

TEST_F(MissionTest, OneCommandInSingleModeEndsTheMission)
{
    // A wait of zero seconds ends in its first cycle, since the cycle's time already exceeds 0.
    // One Step therefore runs the whole mission.
    Load(ZeroWaits(1));
    m_Ipo->SetReplayMode(0);
    ASSERT_TRUE(m_Ipo->Start());
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::INFO), "IPOPltf: Starting program with 1 points"));
    Step();
    EXPECT_FALSE(m_Ipo->IsRunning());
    EXPECT_EQ(Events(), (std::vector<MissionEvent>{{END, -1, 0, "m.xml", "PLAN"}}));
    EXPECT_EQ(Messages(), std::vector<std::string>{"Mission done"});
    // The run's report lines are written by the missions' worker.
    ASSERT_TRUE(m_Ipo->GetPlanningWorker().WaitIdle(std::chrono::seconds(30)));
    // Draining before the worker is idle could miss the line, because it is written on another
    // thread.
    const auto info = TextsOf(DrainRelay(), Level::INFO);
    EXPECT_TRUE(Has(info, "IPOPltf: Mission done"));
    // Run state 1 means ended, so the next Start begins afresh. State 0 means paused, and Start
    // then resumes.
    EXPECT_EQ(m_Ipo->GetRunState(), 1);
    EXPECT_EQ(m_Ipo->GetStopReason(), MissionInterpreter::PLAN);
}

// Command 0 is never acknowledged at a fresh start; command 1 once, in its
// first cycle that keeps the mission on it.
TEST_F(MissionTest, ACommandIsAcknowledgedOnceInItsFirstContinuingCycle)
{
    // With cycles of 10 ms, command 0 ends in cycle 1. Command 1 sums 10, 20 and 30 ms in cycles 2
    // to 4 and ends when 30 exceeds 25.
    Load(WaitElement(0) + WaitElement(0.025));
    m_Ipo->SetReplayMode(0);
    m_Ipo->Start();
    // Cycle 2 is the first to leave the mission on command 1, so it carries the acknowledgement.
    // Cycle 3 stays on the same command and adds no event.
    const std::vector<std::vector<MissionEvent>> perCycle = {{},
                                                             {{ACK, 1, 0, "m.xml", "PLAN"}},
                                                             {},
                                                             {{END, -1, 0, "m.xml", "PLAN"}}};
    for (std::size_t i = 0; i < perCycle.size(); ++i) {
        Step();
        EXPECT_EQ(Events(), perCycle[i]) << "cycle " << i + 1;
    }
    EXPECT_FALSE(m_Ipo->IsRunning());
}

TEST_F(MissionTest, RepeatModeRestartsWithEndEventCounterAndAcknowledgement)
{
    Load(WaitElement(0) + WaitElement(0.025));
    m_Ipo->SetReplayMode(1);
    m_Ipo->Start();
    // The counter is read after Start, so the first start is already in it and each lap must add
    // exactly one.
    const int starts = StartCounter();
    for (int lap = 1; lap <= 3; ++lap) {
        SCOPED_TRACE(lap);
        // Lap 1 starts fresh; later laps start with command 0 acknowledged.
        Step(10);
        // There is no event in any lap: a fresh start does not acknowledge command 0, and later
        // laps had that acknowledgement in the cycle that closed the lap before.
        EXPECT_TRUE(Events().empty());
        Step(10);
        EXPECT_EQ(Events(), (std::vector<MissionEvent>{{ACK, 1, 0, "m.xml", "PLAN"}}));
        Step(10);
        Step(10);
        // The wrap-around happens within one cycle. The end of the old lap is reported before
        // command 0 of the new one, and a front end following the events relies on that order.
        EXPECT_EQ(Events(), (std::vector<MissionEvent>{{END, 0, 0, "m.xml", "PLAN"}, {ACK, 0, 0, "m.xml", "PLAN"}}));
        EXPECT_EQ(Messages(), std::vector<std::string>{"Mission restarting"});
        ASSERT_TRUE(m_Ipo->GetPlanningWorker().WaitIdle(std::chrono::seconds(30)));
        EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::INFO), "IPOPltf: Mission done, restarting"));
        EXPECT_EQ(StartCounter(), starts + lap);
        EXPECT_TRUE(m_Ipo->IsRunning());
        EXPECT_EQ(m_Ipo->getCurrentCommand(), 0);
    }
}

TEST_F(MissionTest, StepModePausesAfterEachCommandAndResumesAtTheNext)
{
    Load(ZeroWaits(3));
    // Mode 2 is step mode: the interpreter pauses itself when a command finishes and another one
    // follows.
    m_Ipo->SetReplayMode(2);
    m_Ipo->Start();
    for (int next = 1; next <= 2; ++next) {
        Step();
        EXPECT_FALSE(m_Ipo->IsRunning());
        EXPECT_EQ(m_Ipo->GetRunState(), 0);
        // The index has already moved on when the pause takes hold. Otherwise the next Start would
        // run the finished command again.
        EXPECT_EQ(m_Ipo->getCurrentCommand(), next);
        EXPECT_EQ(m_Ipo->GetStopReason(), MissionInterpreter::REPLAY_STEP);
        EXPECT_EQ(Messages(), std::vector<std::string>{"Pausing Program"});
        DrainRelay();
        EXPECT_TRUE(m_Ipo->Start());
        // The log counts points from one while the index counts from zero, so index 1 reads "point
        // 2 of 3".
        EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::INFO),
                        "IPOPltf: Resuming program at point " + std::to_string(next + 1) + " of 3"));
    }
    Step();
    // After the last command there is nothing to pause for, so the mission ends with state 1
    // instead of 0.
    EXPECT_EQ(m_Ipo->GetRunState(), 1);
    // Events were not read inside the loop, so those of the earlier commands are still queued and
    // just the last one is compared.
    EXPECT_EQ(Events().back(), (MissionEvent{END, -1, 0, "m.xml", "PLAN"}));
}

TEST_F(MissionTest, StopAndPauseByReason)
{
    struct Case {
        const char* name;
        bool stop;
        MissionInterpreter::StopReasonPltf reason;
        const char* text;
        std::vector<std::string> shown;
        bool endEvent;
        const char* line;
    };
    // Among these cases, a stop by USER is the one that sends the END event. The log line can name
    // a reason differently from its enumerator: MOVETO_ABORT is written as PROGRAM and
    // PATHGEN_ERROR_2 as PATHGEN_ERROR. The error stops show no message to the front end, and
    // neither do the pauses by PLAN and REFERENCING.
    const Case cases[] = {
        {"stop by user",
         true,
         MissionInterpreter::USER,
         "",
         {"Stopping Program"},
         true,
         "IPOPltf:    Stopping Program by USER"},
        {"stop by error with a text",
         true,
         MissionInterpreter::ERROR,
         "x",
         {},
         false,
         "IPOPltf:    Stopping Program by ERROR, reason: x"},
        {"stop by PLC",
         true,
         MissionInterpreter::PLC,
         "",
         {"Stopping Program"},
         false,
         "IPOPltf:    Stopping Program by PLC"},
        {"stop by a move-to abort",
         true,
         MissionInterpreter::MOVETO_ABORT,
         "",
         {"Stopping Program"},
         false,
         "IPOPltf:    Stopping Program by PROGRAM"},
        {"stop by path error 9",
         true,
         MissionInterpreter::PATHGEN_ERROR_2,
         "",
         {},
         false,
         "IPOPltf:    Stopping Program by PATHGEN_ERROR"},
        {"pause 0 only logs", false, MissionInterpreter::PLAN, "", {}, false, "IPOPltf: Pausing Program"},
        {"pause by user shows",
         false,
         MissionInterpreter::USER,
         "",
         {"Pausing Program"},
         false,
         "IPOPltf: Pausing Program"},
        {"pause by referencing only logs",
         false,
         MissionInterpreter::REFERENCING,
         "",
         {},
         false,
         "IPOPltf: Pausing Program"},
    };
    // Ten seconds is far longer than the few cycles stepped here, so the mission cannot end by
    // itself between the cases.
    Load(WaitElement(10));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A pause case leaves the mission resumable. This stop makes the following Start a fresh
        // one, and after a stop case it does nothing.
        m_Ipo->Stop(MissionInterpreter::USER, "");
        m_Ipo->Start();
        Step();
        Drain();
        // The preparing stop may itself have slept, so the list is emptied before the call under
        // test.
        m_Sleeps.clear();
        if (c.stop)
            m_Ipo->Stop(c.reason, c.text);
        else
            m_Ipo->Pause(c.reason);
        EXPECT_EQ(Messages(), c.shown);
        const std::vector<MissionEvent> expected =
            c.endEvent ? std::vector<MissionEvent>{{END, -1, 0, "m.xml", "PLAN"}} : std::vector<MissionEvent>{};
        EXPECT_EQ(Events(), expected);
        EXPECT_EQ(TextsOf(DrainRelay(), Level::INFO), std::vector<std::string>{c.line});
        EXPECT_EQ(m_Ipo->GetRunState(), c.stop ? 1 : 0);
        EXPECT_EQ(m_Ipo->GetStopReason(), c.reason);
        // A stop from outside the step sleeps once for 50 ms, while a pause does not sleep at all.
        EXPECT_EQ(m_Sleeps,
                  c.stop ? std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(50)}
                         : std::vector<std::chrono::milliseconds>{});
    }
    // Idle: neither does anything.
    m_Ipo->Stop(MissionInterpreter::USER, "");
    // The last case left the mission paused, so the stop above still had something to end. Its
    // output is thrown away here, and the calls below meet an idle interpreter.
    Drain();
    m_Ipo->Stop(MissionInterpreter::USER, "");
    m_Ipo->Pause(MissionInterpreter::USER);
    EXPECT_TRUE(DrainRelay().empty());
    EXPECT_TRUE(Messages().empty());
    EXPECT_TRUE(Events().empty());
}

TEST_F(MissionTest, StartIsRefusedWhileAFrontEndStopHoldsTheRunLock)
{
    // This sleep blocks its caller until Grant, which freezes the stop at the point where it holds
    // the run lock.
    StepSleep sleep;
    auto pause = sleep.Function();
    m_Ipo->SetSleepFunction([&](std::chrono::milliseconds d) { pause(d); });
    Load(WaitElement(10));
    m_Ipo->Start();
    std::thread stopper([&] { m_Ipo->Stop(MissionInterpreter::USER, ""); });
    // Without this wait, Start could run before the other thread has taken the lock, and the
    // result would depend on timing.
    ASSERT_TRUE(sleep.WaitForEntered(1));
    DrainRelay();
    // Start gives up at once instead of waiting for the lock. If it blocked, the test would hang,
    // because Grant comes later in this same thread.
    EXPECT_FALSE(m_Ipo->Start());
    EXPECT_EQ(TextsOf(DrainRelay(), Level::ERROR), std::vector<std::string>{"IPOPltf: Cannot start while stopping!"});
    sleep.Grant();
    // The thread uses locals of this test and holds the run lock until the stop returns, so it is
    // joined before the last Start.
    stopper.join();
    EXPECT_TRUE(m_Ipo->Start());
}

// A stop or a step-mode pause raised inside the step neither sleeps nor
// waits for a front end holding the run lock.
TEST_F(MissionTest, StopAndPauseInsideTheStepNeverWaitOrSleep)
{
    StepSleep sleep;
    auto pause = sleep.Function();
    m_Ipo->SetSleepFunction([&](std::chrono::milliseconds d) { pause(d); });
    Load(ZeroWaits(3));
    m_Ipo->SetReplayMode(2);
    m_Ipo->Start();
    std::thread stopper([&] { m_Ipo->Stop(MissionInterpreter::USER, ""); });
    ASSERT_TRUE(sleep.WaitForEntered(1));
    // The front end's stop holds the run lock in its pause; a step racing
    // it finishes a command in step mode: its Pause(4) gives way instead of
    // waiting.
    m_Ipo->SetReplayRunning(true);
    // The stop has already begun, so the run flag and the index are set by hand to give the step a
    // command to finish.
    m_Ipo->StartAtInternal(0, 0);
    Step();
    // The step completes command 0 and moves on although its pause could not get the lock.
    EXPECT_EQ(m_Ipo->getCurrentCommand(), 1);
    // The count is still the one sleep of the front end's stop, so the step added none of its own.
    EXPECT_EQ(sleep.Entered(), 1);
    sleep.Grant();
    stopper.join();
    // Once released, the stop finishes its work and resets the index, overriding where the step
    // had got to.
    EXPECT_EQ(m_Ipo->getCurrentCommand(), -1);
}

TEST_F(MissionTest, ResumeContinuesTheCommandAFreshStartRearmsAll)
{
    Load(WaitElement(2.0));
    m_Ipo->SetReplayMode(0);
    m_Ipo->Start();
    // Fifty cycles of 10 ms put 500 ms on the wait's sum.
    for (int i = 0; i < 50; ++i)
        Step(10);
    m_Ipo->Pause(MissionInterpreter::USER);
    EXPECT_EQ(m_Ipo->GetRunState(), 0);
    m_Ipo->Start();
    // 2000 ms at 10 ms end in cycle 201, counted across the pause.
    EXPECT_EQ(StepToEnd(10), 151);

    // The mission has ended by now, so this is a fresh start and not a resume.
    m_Ipo->Start();
    for (int i = 0; i < 50; ++i)
        Step(10);
    m_Ipo->Stop(MissionInterpreter::USER, "");
    EXPECT_EQ(m_Ipo->GetRunState(), 1);
    m_Ipo->Start();
    // The 500 ms from before the stop must not count. If the sum survived, this would give 151
    // again.
    EXPECT_EQ(StepToEnd(10), 201);
}

TEST_F(MissionTest, DeleteAllUnloadsButKeepsTheName)
{
    Load(ZeroWaits(2), "tour.xml");
    EXPECT_EQ(m_Ipo->getActiveProgramCommandCount(), 2);
    m_Ipo->DeleteAll();
    EXPECT_EQ(m_Ipo->getProgramFile(), "");
    EXPECT_EQ(m_Ipo->getActiveProgramCommandCount(), 0);
    // The mission object is still there with its name. The empty program file and the count of 0
    // mark it as unloaded, and Start refuses it.
    EXPECT_EQ(m_Ipo->GetMission()->name, "tour.xml");
    EXPECT_FALSE(m_Ipo->Start());
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::INFO), "IPOPltf: No Mission loaded!"));
}

// A current index outside the mission: the range text, logged and sent
// once, then counted every 10 s while the step is retried each cycle.
TEST_F(MissionTest, AnIndexOutsideTheMissionIsReportedOnceThenCounted)
{
    // The repeat report depends on elapsed time, so the test moves the clock itself and need not
    // wait ten seconds.
    FakeClock clock;
    m_Ipo->SetClock(clock.Function());
    Load(ZeroWaits(3));
    m_Ipo->SetReplayMode(0);
    m_Ipo->Start();
    // Index 2 is valid for the three commands loaded now. The reload below leaves it in place, so
    // it then points past a mission of one command.
    m_Ipo->StartAtInternal(0, 2);
    // Replaced without a stop, as no caller should.
    Load(ZeroWaits(1));
    // The tail is the text libstdc++ puts into the exception of vector::at, so this comparison is
    // tied to that library.
    const std::string text = "IPOPltf Error in 2: IPO-Pltf-Error: Invalid command index in Interpolate: "
                             "currentPoint=2: vector::_M_range_check: __n (which is 2) >= this->size() (which is 1)";
    Step();
    EXPECT_EQ(TextsOf(DrainRelay(), Level::ERROR), std::vector<std::string>{text});
    EXPECT_EQ(Messages(), std::vector<std::string>{text});
    for (int i = 0; i < 100; ++i)
        Step();
    EXPECT_TRUE(DrainRelay().empty());
    EXPECT_TRUE(Messages().empty());
    clock.Advance(std::chrono::seconds(10));
    Step();
    // The 100 silent repeats plus the step just made give 101. The first occurrence is not
    // counted, as it was reported in full.
    EXPECT_EQ(TextsOf(DrainRelay(), Level::ERROR),
              std::vector<std::string>{"IPOPltf: the last error was repeated 101 times"});
    // The error neither stops the mission nor moves the index, which is why the step can recover
    // as soon as the index is valid.
    EXPECT_TRUE(m_Ipo->IsRunning());
    EXPECT_EQ(m_Ipo->getCurrentCommand(), 2);
    // Back inside the mission the step goes on.
    m_Ipo->StartAtInternal(0, 0);
    Step();
    EXPECT_FALSE(m_Ipo->IsRunning());
}

TEST_F(MissionTest, StartAtInternal)
{
    Load(ZeroWaits(3));
    m_Ipo->StartAtInternal(0, 1);
    // State 0 makes the next Start resume at the chosen command instead of beginning at the first.
    EXPECT_EQ(m_Ipo->GetRunState(), 0);
    EXPECT_EQ(m_Ipo->getCurrentCommand(), 1);
    Drain();
    // The valid indexes are 0 to 2. An index outside them is logged and turns into a stop by
    // ERROR, not into a start at some other command.
    m_Ipo->StartAtInternal(0, 5);
    EXPECT_TRUE(
        Has(TextsOf(DrainRelay(), Level::ERROR), "Could not set start command, command index is not in program"));
    EXPECT_EQ(m_Ipo->GetStopReason(), MissionInterpreter::ERROR);
    EXPECT_EQ(m_Ipo->GetRunState(), 1);
}

TEST_F(MissionTest, StartRefusals)
{
    // Nothing has been loaded yet in this test.
    EXPECT_FALSE(m_Ipo->Start());
    EXPECT_STREQ(m_Ipo->LastStartRefusal(), "no mission loaded");
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::INFO), "IPOPltf: No Mission loaded!"));
    Load(ZeroWaits(1));
    {
        // The lock stands for a load in progress. It is held by this thread, so the calls that
        // must be refused come from another one.
        Zorvan::ProgramsPltf::IPOPltf::LoaderLock loading(*m_Ipo);
        std::thread other([&] {
            EXPECT_FALSE(m_Ipo->Start());
            EXPECT_STREQ(m_Ipo->LastStartRefusal(), "cannot start while mission is loading");
            // A mission is loaded, yet the answer is false for as long as the loader holds its
            // lock.
            EXPECT_FALSE(m_Ipo->IsProgramLoaded());
            m_Ipo->DeleteAll();
        });
        // Joining inside the block keeps the lock held for the whole run of the other thread.
        other.join();
    }
    const auto errors = TextsOf(DrainRelay(), Level::ERROR);
    EXPECT_TRUE(Has(errors, "IPOPltf: Cannot start while loading!"));
    EXPECT_TRUE(Has(errors, "IPOPltf: Could not delete programs, another program is being loaded"));
    // The refused DeleteAll has left the mission as it was.
    EXPECT_EQ(m_Ipo->getProgramFile(), "m.xml");
    // A refused mapping run leaves no mission to start.
    EXPECT_FALSE(m_Ipo->InitializeMapWithStations({{}}, {{}}, "map"));
    EXPECT_EQ(m_Ipo->getProgramFile(), "");
    EXPECT_FALSE(m_Ipo->Start());
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::INFO), "IPOPltf: No Mission loaded!"));
}

// The cycle's report lines go through the missions' worker: in order, none
// lost; a burst beyond the ring is counted, never written on the cycle.
TEST_F(MissionTest, TheCyclesLinesAreWrittenByTheWorkerAndABurstIsCounted)
{
    // This is a separate worker, so no lines of the interpreter's own missions mix with the
    // counted ones.
    Zorvan::ProgramsPltf::PlanningWorker worker;
    EXPECT_FALSE(worker.PostLine(Level::INFO, "not started")) << "the caller writes it itself";
    worker.Start();
    DrainRelay();
    // Three times the ring's size can overflow it. How many lines are dropped depends on how
    // quickly the worker empties it.
    constexpr int kPosted = 3 * static_cast<int>(Zorvan::ProgramsPltf::PlanningWorker::kLines);
    // PostLine returns true for a dropped line as well, since the started worker has taken charge
    // of counting it.
    for (int i = 0; i < kPosted; ++i)
        ASSERT_TRUE(worker.PostLine(Level::INFO, ("line " + std::to_string(i)).c_str()));
    ASSERT_TRUE(worker.WaitIdle(std::chrono::seconds(30)));
    const auto entries = DrainRelay();
    std::vector<int> written;
    int dropped = 0;
    for (const std::string& text : TextsOf(entries, Level::INFO))
        if (text.rfind("line ", 0) == 0)
            written.push_back(std::stoi(text.substr(5)));
    // The worker may report drops in several lines, so their numbers are added up.
    for (const std::string& text : TextsOf(entries, Level::WARN)) {
        int n = 0;
        if (std::sscanf(text.c_str(), "IPOPltf: %d log lines of the mission cycle were dropped", &n) == 1)
            dropped += n;
    }
    EXPECT_TRUE(std::is_sorted(written.begin(), written.end()));
    // At least one full ring gets through even if the worker writes nothing during the burst.
    EXPECT_GE(written.size(), Zorvan::ProgramsPltf::PlanningWorker::kLines);
    // Each line posted is either written or counted as dropped.
    EXPECT_EQ(static_cast<int>(written.size()) + dropped, kPosted);
    // A long text is cut, not overrun.
    const std::string longText(1000, 'x');
    ASSERT_TRUE(worker.PostLine(Level::INFO, longText.c_str()));
    ASSERT_TRUE(worker.WaitIdle(std::chrono::seconds(30)));
    // One byte of the slot goes to the terminating zero, so kLineBytes - 1 characters remain.
    EXPECT_TRUE(Has(TextsOf(DrainRelay(), Level::INFO),
                    std::string(Zorvan::ProgramsPltf::PlanningWorker::kLineBytes - 1, 'x')));
}

} // namespace
} // namespace ZorvanTest
