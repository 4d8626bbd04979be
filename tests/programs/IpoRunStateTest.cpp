// Run states, control operations and events of the three interpreters.

#include "IpoTestSupport.h"
#include "support/MotionLimitsSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace ZorvanTest {
namespace {

using Zorvan::EXECACK;
using Zorvan::EXECEND;
using Zorvan::EXECERROR;
using Zorvan::EXECPAUSE;
using Zorvan::SystemVar;
using Zorvan::Logging::LogLevel;

const std::string kProbeFile = "probe2.xml";

// The event when expected, else none.
std::vector<IpoEvent> Only(bool expected, const IpoEvent& event)
{
    // An empty vector makes the comparison with m_Events.Take() demand silence, so an event sent
    // where the table says none fails the test just as a missing one does.
    return expected ? std::vector<IpoEvent>{event} : std::vector<IpoEvent>{};
}

// Tests here follow one pattern: Loaded() gives an interpreter with empty records, the test acts
// on it, then takes the records and compares them. Taking empties a record, so each later check
// sees only what happened since the one before. A step whose records don't matter is followed by
// Clear().
class IpoRunState : public IpoTest {
protected:
    // An interpreter with two probe commands loaded (quietly), every record
    // emptied.
    std::unique_ptr<IPO> Loaded(IPO::IpoType type)
    {
        WriteProgram(kProbeFile, ProgramText("<Probe Nr=\"1\"/>\n<Probe Nr=\"2\"/>\n"));
        auto ipo = MakeIpo(type);
        // EXPECT, not ASSERT: the ASSERT macros return without a value and so can't be used in a
        // function that returns the interpreter.
        EXPECT_EQ(ipo->LoadProgramSynchronous(kProbeFile, true), 0);
        EXPECT_TRUE(ipo->IsProgramLoaded());
        Clear();
        return ipo;
    }
    void Clear()
    {
        m_Events.Take();
        TakeMessages();
        TakeSleeps();
        DrainRelay();
    }
    // The counters inits, stores and clears belong to the command itself and add up over its life.
    // Clear() does not reset them, so a test that needs an exact count of new calls takes the old
    // value first.
    static ProbeCommand& Probe(const IPO& ipo, int index) { return CommandAt<ProbeCommand>(ipo, 0, index); }
    // The counter lives in a singleton shared by the tests of one process, so its absolute value
    // depends on what ran earlier. Callers remember it before acting and check the difference.
    static int Starts() { return StateSingleton::Instance().GetSystemVar(SystemVar::ProgramStarts); }

    // Runs fn on a thread and fails (ending the process) when it does not
    // return within a few seconds: a deadlock must not hang the suite.
    static void MustReturn(std::future<void>& done, const char* what)
    {
        // The task must already be running when its future comes in. Ending the process is
        // deliberate: the destructor of a future from std::async waits for its task, so an
        // ordinary test failure would hang while leaving the test. _Exit runs no destructors.
        if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            std::fprintf(stderr, "deadlock: %s did not return\n", what);
            std::_Exit(1);
        }
        // Rethrows an exception that ended the task, which wait_for alone would hide.
        done.get();
    }
};

// ---- The behaviour-by-type table --------------------------------------------

struct TypeRow {
    IPO::IpoType type;
    // Serves three purposes: the expected GetIPOName(), the prefix of the start and offset log
    // lines, and the suffix of the test name. GoogleTest allows only letters, digits and
    // underscores in that suffix.
    const char* name;
    // The run-state hook's variable ("" for none).
    const char* runningVariable;
    // Fresh start: EXECACK and a counted program start.
    bool startEvent;
    // Kept apart from startEvent because the two differ for MOVETO, which sends EXECACK and counts
    // the start but shows no message.
    bool startMessage;
    // Resume: log, message, resume state, new path, EXECACK.
    bool resumes;
    // Pause: reason, EXECPAUSE, message, log.
    bool pauseReports;
    bool pathGenLogs;
    bool offsetLogs;
    // When false, a user variable set before DeleteAll() is still there afterwards.
    bool unloadClearsVariables;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of TypeRow.
// Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const TypeRow& row, std::ostream* out) { *out << row.name; }

class IpoByType : public IpoRunState, public ::testing::WithParamInterface<TypeRow> {};

// One interpreter goes through the whole life cycle, and each stage builds on the state the last
// one left: the resume needs the pause at command 1, and the stop event needs the resumed
// position. The records are taken stage by stage, so moving a stage or dropping a Take() shifts
// events into the next check.
TEST_P(IpoByType, RunsThroughStartPauseResumeStopAndUnload)
{
    const TypeRow row = GetParam();
    auto ipo = Loaded(row.type);
    EXPECT_STREQ(ipo->GetIPOName(), row.name);
    auto runningFlags = [&] { return std::pair(Number("#programrunning"), Number("#logicprogramrunning")); };
    // Checks both variables each time, so a type that sets the other type's flag fails too. For
    // LOGIC the running pair is (0, 1), for MOTION (1, 0); MOVETO has an empty name that matches
    // neither, so it expects (0, 0) even while running.
    auto expectRunning = [&](bool running) {
        const double value = running ? 1.0 : 0.0;
        const std::string variable = row.runningVariable;
        EXPECT_EQ(runningFlags(),
                  std::pair(variable == "#programrunning" ? value : 0.0,
                            variable == "#logicprogramrunning" ? value : 0.0));
    };
    const int starts = Starts();

    // Fresh start.
    ASSERT_TRUE(ipo->Start());
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNNING);
    EXPECT_EQ(ipo->GetCurrentCommandIdx(), 0);
    // The fields of an event are type, command index, program index, program file and text. An
    // EXECACK with empty text means that the start succeeded.
    EXPECT_EQ(m_Events.Take(), Only(row.startEvent, {EXECACK, 0, 0, kProbeFile, ""}));
    EXPECT_EQ(TakeMessages(),
              row.startMessage ? std::vector<std::string>{"Starting robot program"} : std::vector<std::string>{});
    EXPECT_EQ(Starts() - starts, row.startEvent ? 1 : 0);
    EXPECT_TRUE(Has(Logs(LogLevel::INFO),
                    std::string(row.name) + ": Starting program with 2 points and 0 subprograms, first: CommandProbe"));
    EXPECT_EQ(Probe(*ipo, 0).inits, 1);
    // Start initialises the commands of the program up front, not each one when its turn comes, so
    // the second probe is already counted while the index is still 0.
    EXPECT_EQ(Probe(*ipo, 1).inits, 1);
    expectRunning(true);

    // Pause at the second command.
    ipo->m_CurrentCommandIdx = 1;
    ipo->Pause(IPO::USER);
    EXPECT_EQ(ipo->GetRunState(), IPO::PAUSED);
    EXPECT_EQ(m_Events.Take(), Only(row.pauseReports, {EXECPAUSE, 1, 0, kProbeFile, "USER"}));
    EXPECT_EQ(TakeMessages(),
              row.pauseReports ? std::vector<std::string>{"Pausing Program"} : std::vector<std::string>{});
    EXPECT_EQ(Has(Logs(LogLevel::INFO), "IPO:    Pausing Program"), row.pauseReports);
    // A type that does not report its pause does not store the reason either: it keeps SHUTDOWN,
    // the value held before any pause or stop.
    EXPECT_EQ(ipo->GetStopReason(), row.pauseReports ? IPO::USER : IPO::SHUTDOWN);
    expectRunning(false);

    // Resume there.
    ASSERT_TRUE(ipo->Start());
    EXPECT_EQ(ipo->GetRunState(), IPO::RUNNING);
    EXPECT_EQ(ipo->GetCurrentCommandIdx(), 1);
    // MOVETO acknowledges a fresh start but not a resume, which is why resumes is a column of its
    // own beside startEvent.
    EXPECT_EQ(m_Events.Take(), Only(row.resumes, {EXECACK, 1, 0, kProbeFile, ""}));
    EXPECT_EQ(TakeMessages(),
              row.resumes ? std::vector<std::string>{"Resuming robot program"} : std::vector<std::string>{});
    // Log lines count points from one, so command index 1 of two commands reads "point 2 of 2".
    EXPECT_EQ(Has(Logs(LogLevel::INFO), "IPO: Resuming program at point 2 of 2"), row.resumes);
    EXPECT_EQ(Probe(*ipo, 1).stores, row.resumes ? 1 : 0);
    EXPECT_EQ(ipo->m_ResumeStateStored.load(), row.resumes);
    EXPECT_EQ(Probe(*ipo, 1).inits, 1) << "a resume initialises nothing";
    EXPECT_EQ(Starts() - starts, row.startEvent ? 1 : 0);
    expectRunning(true);

    // Stop: the same for every interpreter.
    ipo->Stop(IPO::USER, "");
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(ipo->GetCurrentCommandIdx(), -1);
    EXPECT_EQ(ipo->GetActiveProgramIdx(), 0);
    EXPECT_EQ(ipo->GetStopReason(), IPO::USER);
    // The event still carries command 1 although the index reads -1 once Stop has returned: the
    // position has to be picked up for the event before it is reset.
    EXPECT_EQ(m_Events.Take(), (std::vector<IpoEvent>{{EXECEND, 1, 0, kProbeFile, "USER"}}));
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Stopping Program"});
    // The prefix is "IPO:" for all three types here, unlike the start line, which begins with the
    // name of the interpreter.
    EXPECT_TRUE(Has(Logs(LogLevel::INFO), "IPO:    Stopping Program by USER"));
    EXPECT_EQ(TakeSleeps(), std::vector<int>{50});
    // Only a lower bound, because the counter covers the whole life of the command. The exact step
    // of one for each Stop is checked in the test that stops a stopped interpreter.
    EXPECT_GE(Probe(*ipo, 0).clears, 1);
    EXPECT_FALSE(ipo->m_ResumeStateStored.load());
    expectRunning(false);

    // Offsets and the path generator's parameter lines.
    ipo->OffsetSet({1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 20, 30, 40, 50, 60});
    ipo->InitPathGen(Zorvan::Programs::PathGenType::Linear02, 5, 2, 3);
    const std::array<float, 9> limits{10, 10, 10, 10, 10, 10, 10, 10, 10};
    ipo->SetMotionLimits(MakeLimits(limits.data(), limits.data(), limits.data(), 100, 200, 300, 10, 20, 30));
    const std::vector<std::string> infos = Logs(LogLevel::INFO);
    EXPECT_EQ(Has(infos,
                  std::string(row.name) +
                      ": Offset defined: joint 1.0 2.0 3.0   4.0 5.0 6.0   7.0 8.0 9.0   cart 10.0 20.0 30.0   "
                      "40.0 50.0 60.0 "),
              row.offsetLogs);
    EXPECT_EQ(Has(infos, "PGLinear: Optimize: 0 LookAhead: 3"), row.pathGenLogs);

    // Unloading.
    m_Memory.SetVariableSingle("userVar", 3, true, false);
    ipo->DeleteAll();
    EXPECT_FALSE(ipo->IsProgramLoaded());
    // Set as "userVar" but looked up as "uservar": the variable is found under its lower-case
    // spelling. For MOVETO it must survive the unloading.
    EXPECT_EQ(m_Memory.HasVariable("uservar"), !row.unloadClearsVariables);
    EXPECT_EQ(Has(Logs(LogLevel::INFO), "IPO:    Deleting All Programs"), row.type != IPO::MOVETO);
    EXPECT_TRUE(m_Events.Take().empty()) << "unloading sends no event";
}

// The values follow the field order of TypeRow, and the flags are plain booleans, so a new field
// in the middle of the struct would silently shift the rest of each row.
INSTANTIATE_TEST_SUITE_P(
    Types, IpoByType,
    ::testing::Values(TypeRow{IPO::MOTION, "IPO", "#programrunning", true, true, true, true, true, true, true},
                      TypeRow{IPO::LOGIC, "LogicIPO", "#logicprogramrunning", false, false, false, false, false, false,
                              true},
                      TypeRow{IPO::MOVETO, "MoveToIPO", "", true, false, false, false, false, false, false}),
    [](const ::testing::TestParamInfo<TypeRow>& info) { return std::string(info.param.name); });

TEST(IpoName, OfAnUnknownTypeIsIpo)
{
    // The cast makes a value that selects neither of the special names, so the result is the same
    // name that MOTION has.
    IPO ipo(static_cast<IPO::IpoType>(7));
    EXPECT_STREQ(ipo.GetIPOName(), "IPO");
}

// ---- Start refusals ----------------------------------------------------------

TEST_F(IpoRunState, StartWithoutProgramIsRefused)
{
    // The refusal is reported to the user and in the log, but sends no event.
    auto ipo = MakeIpo(IPO::MOTION);
    EXPECT_FALSE(ipo->Start());
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"No program loaded"});
    EXPECT_EQ(Logs(LogLevel::ERROR), std::vector<std::string>{"IPO: Cannot start, no program loaded"});
    EXPECT_TRUE(m_Events.Take().empty());
}

TEST_F(IpoRunState, StartWhileLoadingIsRefused)
{
    auto ipo = Loaded(IPO::LOGIC);
    std::promise<void> held, release;
    // The second thread plays the loader and keeps the lock until released. Waiting for held makes
    // sure that the lock is taken before the checks. Start must refuse at once and not wait for
    // the lock, since release is only set after Start has returned.
    std::thread loader([&] {
        IPO::LoaderLock lock(*ipo);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_TRUE(ipo->IsProgramLoading());
    // A held loader lock hides a program that is there: IsProgramLoaded() turns false, and is true
    // again below once the lock is gone.
    EXPECT_FALSE(ipo->IsProgramLoaded());
    EXPECT_FALSE(ipo->Start());
    release.set_value();
    loader.join();
    EXPECT_EQ(Logs(LogLevel::ERROR), std::vector<std::string>{"LogicIPO: Cannot start while loading!"});
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_TRUE(ipo->IsProgramLoaded());
    EXPECT_TRUE(ipo->Start());
}

TEST_F(IpoRunState, StartWhileStoppingIsRefused)
{
    auto ipo = Loaded(IPO::MOTION);
    ASSERT_TRUE(ipo->Start());
    std::promise<void> sleeping, wake;
    std::shared_future<void> woken = wake.get_future().share();
    // The sleep inside Stop is used to hold it halfway. A promise can be set only once, so this
    // works for a single sleep; a second one would throw from set_value.
    ipo->SetSleepFunction([&](std::chrono::milliseconds) {
        sleeping.set_value();
        woken.wait();
    });
    std::thread stopper([&] { ipo->Stop(IPO::USER, ""); });
    sleeping.get_future().wait();
    // Drops the records of the first start and of the part of Stop that has already run, so that
    // the error log holds the refusal alone.
    Clear();
    EXPECT_FALSE(ipo->Start());
    wake.set_value();
    stopper.join();
    EXPECT_EQ(Logs(LogLevel::ERROR), std::vector<std::string>{"IPO: Cannot start while stopping!"});
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
}

TEST_F(IpoRunState, CommandWhoseInitThrowsAbortsTheStart)
{
    // The second command throws, not the first, so the failure comes when one command is already
    // initialised.
    WriteProgram("throws.xml", ProgramText("<Probe Nr=\"1\"/>\n<Probe Nr=\"2\" ThrowOnInit=\"boom\"/>\n"));
    auto ipo = MakeIpo(IPO::MOTION);
    ASSERT_EQ(ipo->LoadProgramSynchronous("throws.xml", true), 0);
    std::vector<bool> told;
    ipo->SetRunStateHook([&](bool running) { told.push_back(running); });
    Clear();
    const int starts = Starts();

    EXPECT_FALSE(ipo->Start());
    const std::string text = "could not start program: initializing command failed: boom";
    // A failed start is reported as EXECACK, not EXECERROR. Receivers tell it from a success by
    // the command index -1 and the text, which is empty for a successful start.
    EXPECT_EQ(m_Events.Take(), (std::vector<IpoEvent>{{EXECACK, -1, 0, "throws.xml", text}}));
    EXPECT_TRUE(Has(Logs(LogLevel::ERROR), "IPO: " + text));
    // The hook hears false once and true not at all, so the run is not announced before the
    // commands have been initialised.
    EXPECT_EQ(told, std::vector<bool>{false});
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_EQ(ipo->GetCurrentCommandIdx(), -1);
    EXPECT_EQ(Starts(), starts);
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Starting robot program"}) << "nothing after the failure";
}

// ---- Edge cases ------------------------------------------------------------------

TEST_F(IpoRunState, StartWhileRunningTakesTheResumeBranch)
{
    // A second Start neither restarts nor fails: it acknowledges again at the current command, and
    // the probe's init count stays at 1.
    auto ipo = Loaded(IPO::MOTION);
    ASSERT_TRUE(ipo->Start());
    Clear();
    ASSERT_TRUE(ipo->Start());
    EXPECT_EQ(m_Events.Take(), (std::vector<IpoEvent>{{EXECACK, 0, 0, kProbeFile, ""}}));
    EXPECT_TRUE(Has(Logs(LogLevel::INFO), "IPO: Resuming program at point 1 of 2"));
    EXPECT_EQ(Probe(*ipo, 0).inits, 1);
}

TEST_F(IpoRunState, PauseWhenStoppedSendsNothingAndPauseWhenPausedReportsAgain)
{
    auto ipo = Loaded(IPO::MOTION);
    ipo->Pause(IPO::USER);
    EXPECT_TRUE(m_Events.Take().empty());
    EXPECT_TRUE(TakeMessages().empty());
    // The ignored pause must not overwrite the stop reason either.
    EXPECT_EQ(ipo->GetStopReason(), IPO::SHUTDOWN);

    ASSERT_TRUE(ipo->Start());
    ipo->Pause(IPO::USER);
    Clear();
    ipo->Pause(IPO::PLC);
    EXPECT_EQ(m_Events.Take(), (std::vector<IpoEvent>{{EXECPAUSE, 0, 0, kProbeFile, "PLC"}}));
    EXPECT_EQ(ipo->GetStopReason(), IPO::PLC);
    EXPECT_EQ(ipo->GetRunState(), IPO::PAUSED);
}

TEST_F(IpoRunState, PauseTextsAndMessagesByReason)
{
    struct Row {
        IPO::StopReason reason;
        const char* text;
        bool message;
    };
    // The message goes with the text: reasons reported as "ERROR" show none, the others do, even
    // REPLAY_STEP and SHUTDOWN with their empty text. PLAN and REFERENCING count as errors here,
    // though not when stopping.
    const Row rows[] = {
        {IPO::PLAN, "ERROR", false},      {IPO::USER, "USER", true},
        {IPO::PLC, "PLC", true},          {IPO::MODBUS, "MODBUS", true},
        {IPO::PROGRAM, "PROGRAM", true},  {IPO::REPLAY_STEP, "", true},
        {IPO::SHUTDOWN, "", true},        {IPO::REFERENCING, "ERROR", false},
        {IPO::ERROR, "ERROR", false},     {IPO::PATHGEN_ERROR, "ERROR", false},
        {IPO::IPO_ERROR, "ERROR", false}, {IPO::APP, "APP", true},
    };
    auto ipo = Loaded(IPO::MOTION);
    ASSERT_TRUE(ipo->Start());
    // There is no restart between the rows. From the second row on the interpreter is already
    // paused, so the loop relies on a repeated pause reporting again.
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.reason));
        Clear();
        ipo->Pause(row.reason);
        EXPECT_EQ(m_Events.Take(), (std::vector<IpoEvent>{{EXECPAUSE, 0, 0, kProbeFile, row.text}}));
        EXPECT_EQ(TakeMessages(),
                  row.message ? std::vector<std::string>{"Pausing Program"} : std::vector<std::string>{});
        EXPECT_EQ(ipo->GetStopReason(), row.reason);
    }
}

TEST_F(IpoRunState, StopTextsEventsAndMessagesByReason)
{
    struct Row {
        // An int, so that the last row can hold 42, a value outside the listed reasons, which is
        // reported as "PROGRAM".
        int reason;
        CRIEventType event;
        const char* text;
        bool message;
    };
    // IPO_ERROR shares the text of PATHGEN_ERROR. The message is left out for the three reasons
    // that send EXECERROR and also for REPLAY_STEP, which still ends with EXECEND.
    const Row rows[] = {
        {IPO::PLAN, EXECEND, "PLAN", true},
        {IPO::USER, EXECEND, "USER", true},
        {IPO::PLC, EXECEND, "PLC", true},
        {IPO::MODBUS, EXECEND, "MODBUS", true},
        {IPO::PROGRAM, EXECEND, "PROGRAM", true},
        {IPO::REPLAY_STEP, EXECEND, "REPLAY_STEP", false},
        {IPO::SHUTDOWN, EXECEND, "SHUTDOWN", true},
        {IPO::REFERENCING, EXECEND, "REFERENCING", true},
        {IPO::ERROR, EXECERROR, "ERROR", false},
        {IPO::PATHGEN_ERROR, EXECERROR, "PATHGEN_ERROR", false},
        {IPO::IPO_ERROR, EXECERROR, "PATHGEN_ERROR", false},
        {IPO::APP, EXECEND, "APP", true},
        {42, EXECEND, "PROGRAM", true},
    };
    auto ipo = Loaded(IPO::LOGIC);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reason);
        // Needed for each row, because stopping an interpreter that is already stopped sends
        // nothing.
        ASSERT_TRUE(ipo->Start());
        Clear();
        ipo->Stop(static_cast<IPO::StopReason>(row.reason), "");
        EXPECT_EQ(m_Events.Take(), (std::vector<IpoEvent>{{row.event, 0, 0, kProbeFile, row.text}}));
        EXPECT_EQ(TakeMessages(),
                  row.message ? std::vector<std::string>{"Stopping Program"} : std::vector<std::string>{});
        EXPECT_TRUE(Has(Logs(LogLevel::INFO), std::string("IPO:    Stopping Program by ") + row.text));
        EXPECT_EQ(TakeSleeps(), std::vector<int>{50});
    }
}

TEST_F(IpoRunState, StopWithAMessageSendsAndLogsIt)
{
    auto ipo = Loaded(IPO::MOTION);
    ASSERT_TRUE(ipo->Start());
    Clear();
    ipo->Stop(IPO::USER, "operator left");
    // The message takes the place of the reason text in the event, while the log line keeps both.
    EXPECT_EQ(m_Events.Take(), (std::vector<IpoEvent>{{EXECEND, 0, 0, kProbeFile, "operator left"}}));
    EXPECT_TRUE(Has(Logs(LogLevel::INFO), "IPO:    Stopping Program by USER, reason: operator left"));
}

TEST_F(IpoRunState, StopWhenStoppedSendsNothingSleepsNotButClearsResumeState)
{
    auto ipo = Loaded(IPO::MOTION);
    const int clears = Probe(*ipo, 0).clears;
    // Set by hand, as nothing was resumed here; it shows that the clean-up does not depend on a
    // run being active.
    ipo->m_ResumeStateStored = true;
    ipo->Stop(IPO::USER, "");
    EXPECT_TRUE(m_Events.Take().empty());
    EXPECT_TRUE(TakeMessages().empty());
    EXPECT_TRUE(TakeSleeps().empty());
    EXPECT_EQ(Probe(*ipo, 0).clears, clears + 1);
    EXPECT_EQ(Probe(*ipo, 1).clears, clears + 1);
    EXPECT_FALSE(ipo->m_ResumeStateStored.load());
}

TEST_F(IpoRunState, ErrorStateStopsOrPausesAndTellsTheErrorHook)
{
    struct Row {
        bool stopOnError;
        bool flag;
        IPO::RunState state;
        bool told;
    };
    // The hook is called once in every row, and its argument is true only when both stopOnError
    // and flag are true. The resulting state depends on stopOnError alone.
    const Row rows[] = {
        {true, true, IPO::STOPPED, true},
        {true, false, IPO::STOPPED, false},
        {false, true, IPO::PAUSED, false},
        {false, false, IPO::PAUSED, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.stopOnError << " " << row.flag);
        auto ipo = Loaded(IPO::MOTION);
        std::vector<bool> hook;
        ipo->SetErrorHook([&](IPO* source, bool stopped) {
            EXPECT_EQ(source, ipo.get());
            hook.push_back(stopped);
        });
        ipo->m_StopOnError = row.stopOnError;
        ASSERT_TRUE(ipo->Start());
        Clear();
        ipo->ErrorState(IPO::PATHGEN_ERROR, row.flag, "PathGen ERROR: no");
        EXPECT_EQ(ipo->GetRunState(), row.state);
        EXPECT_EQ(hook, std::vector<bool>{row.told});
        // A stop passes the given text on in its event. A pause has no place for it and reports
        // only "ERROR", the text of the reason.
        const IpoEvent expected = row.stopOnError ? IpoEvent{EXECERROR, 0, 0, kProbeFile, "PathGen ERROR: no"}
                                                  : IpoEvent{EXECPAUSE, 0, 0, kProbeFile, "ERROR"};
        EXPECT_EQ(m_Events.Take(), std::vector{expected});
    }
}

TEST_F(IpoRunState, EventsOfAProgramIndexOutsideCarryNoFileAndWithoutHookAreDropped)
{
    auto ipo = Loaded(IPO::MOTION);
    ipo->SendCRIServerCallback(EXECACK, 3, 1, "");
    // Only program 0 is loaded, so 1 and -1 both lie outside and give an empty file name. The
    // command index is passed on unchecked: 3 arrives as it is, though the program has two
    // commands.
    ipo->SendCRIServerCallback(EXECACK, 3, -1, "");
    ipo->SendCRIServerCallback(EXECACK, 3, 0, "x");
    EXPECT_EQ(m_Events.Take(),
              (std::vector<IpoEvent>{{EXECACK, 3, 1, "", ""},
                                     {EXECACK, 3, -1, "", ""},
                                     {EXECACK, 3, 0, kProbeFile, "x"}}));
    ipo->SetEventHook({});
    ipo->SendCRIServerCallback(EXECACK, 3, 0, "");
    EXPECT_TRUE(m_Events.Take().empty());
}

// ---- StartAtInternal -------------------------------------------------------------

TEST_F(IpoRunState, StartAtInternalPositionsPausedAndStartResumesThere)
{
    auto ipo = Loaded(IPO::MOTION);
    // Never marked running on the way: a cycle in between would step the
    // first command or stop the run on a standing hardware error.
    std::vector<bool> told;
    ipo->SetRunStateHook([&](bool running) { told.push_back(running); });
    EXPECT_EQ(ipo->StartAtInternal(0, 1), 1);
    EXPECT_EQ(ipo->GetRunState(), IPO::PAUSED);
    EXPECT_EQ(ipo->GetCurrentCommandIdx(), 1);
    EXPECT_EQ(std::count(told.begin(), told.end(), true), 0);
    // Both events name command 0, because the position moves to 1 only after the start and the
    // pause. Index 1 first shows up in the EXECACK of the resume below.
    EXPECT_EQ(m_Events.Take(),
              (std::vector<IpoEvent>{{EXECACK, 0, 0, kProbeFile, ""}, {EXECPAUSE, 0, 0, kProbeFile, ""}}));
    Clear();
    ASSERT_TRUE(ipo->Start());
    EXPECT_TRUE(Has(Logs(LogLevel::INFO), "IPO: Resuming program at point 2 of 2"));
    EXPECT_EQ(m_Events.Take(), (std::vector<IpoEvent>{{EXECACK, 1, 0, kProbeFile, ""}}));
}

TEST_F(IpoRunState, StartAtInternalOutsideTheProgramStopsWithError)
{
    // With two commands the valid indexes are 0 and 1, so 2 tests the first value past the end.
    for (int index : {2, -1, 100}) {
        SCOPED_TRACE(index);
        auto ipo = Loaded(IPO::MOTION);
        EXPECT_EQ(ipo->StartAtInternal(0, index), 0);
        EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
        EXPECT_TRUE(Has(Logs(LogLevel::ERROR), "IPO: Could not set start command, command index is not in program"));
        const std::vector<IpoEvent> events = m_Events.Take();
        ASSERT_FALSE(events.empty());
        // Only the last event is compared, as a start may have been acknowledged before the index
        // was rejected. Its text is the log line without the "IPO: " prefix.
        EXPECT_EQ(events.back(),
                  (IpoEvent{EXECERROR, 0, 0, kProbeFile,
                            "Could not set start command, command index is not in program"}));
    }
}

TEST_F(IpoRunState, StartAtInternalRefusesWithoutProgramOrForAProgramNotLoaded)
{
    auto ipo = MakeIpo(IPO::MOTION);
    EXPECT_EQ(ipo->StartAtInternal(0, 0), 0);
    EXPECT_EQ(Logs(LogLevel::ERROR), std::vector<std::string>{"IPO: Could not set start command, program not loaded"});
    // Now program 0 exists, so the refusals below come from the program index and not from an
    // empty interpreter.
    ipo = Loaded(IPO::MOTION);
    EXPECT_EQ(ipo->StartAtInternal(1, 0), 0);
    EXPECT_EQ(ipo->StartAtInternal(-1, 0), 0);
    EXPECT_EQ(ipo->GetRunState(), IPO::STOPPED);
    EXPECT_TRUE(m_Events.Take().empty());
}

// StartAtInternal holds the loader lock and waits for the run-state lock
// (in Pause, having seen the run going); a Stop holding the run-state lock
// must finish without waiting for the loader lock.
TEST_F(IpoRunState, StopAndStartAtInternalDoNotDeadlock)
{
    auto ipo = Loaded(IPO::MOTION);
    ASSERT_TRUE(ipo->Start());
    std::promise<void> inHook, go;
    std::shared_future<void> going = go.get_future().share();
    // Stop reports before it clears the running flag: held there, the
    // start-at below sees the run going and waits in Pause.
    ipo->SetEventHook([&](CRIEventType event, int, int, const std::string&, const std::string&) {
        if (event == EXECEND) {
            inHook.set_value();
            going.wait();
        }
    });
    // launch::async forces a real thread. A deferred task would not run before get(), and the wait
    // for inHook would not end.
    std::future<void> stopped = std::async(std::launch::async, [&] { ipo->Stop(IPO::USER, ""); });
    inHook.get_future().wait();
    std::future<void> positioned = std::async(std::launch::async, [&] { EXPECT_EQ(ipo->StartAtInternal(0, 1), 1); });
    // IsProgramLoading() turns true once the start-at holds the loader lock, the first half of the
    // lock order under test.
    while (!ipo->IsProgramLoading())
        std::this_thread::yield();
    // Give the start-at time to block on the run-state lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    go.set_value();
    // Stop comes first because it must finish by itself; the start-at may need the run-state lock
    // that Stop gives up.
    MustReturn(stopped, "Stop");
    MustReturn(positioned, "StartAtInternal");
    // The start-at takes effect after the stop: the program ends up paused at the requested
    // command, not stopped.
    EXPECT_EQ(ipo->GetRunState(), IPO::PAUSED);
    EXPECT_EQ(ipo->GetCurrentCommandIdx(), 1);
}

} // namespace
} // namespace ZorvanTest
