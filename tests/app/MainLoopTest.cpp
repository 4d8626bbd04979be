// The supervisory main loop on a recording system and a fake clock: the bus
// budget, the housekeeping periods, the modes, the jog merge, the command
// pick, the gamepad retry, the status lines and the exits.

#include "MainLoopTestSupport.h"

#include "support/AllocationCounter.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using Zorvan::MainLoop;
using Zorvan::OperatorCommand;
using Zorvan::Logging::LogLevel;
using JogValues = MainLoop::JogValues;

// Shared by all the tests here. The relayed log is drained before each test, so whatever an
// earlier test logged cannot count in this one. Logged() drains as well, so a second call returns
// only what came after the first. A test that needs two counts of the same entries has to keep the
// returned vector.
class MainLoopTest : public ::testing::Test {
protected:
    void SetUp() override { DrainRelay(); }
    std::vector<RelayedEntry> Logged() { return DrainRelay(); }
    // Counts entries, not occurrences: an entry that holds the needle twice still adds one.
    static int CountText(const std::vector<RelayedEntry>& entries, const std::string& needle)
    {
        int n = 0;
        for (const RelayedEntry& entry : entries)
            if (entry.text.find(needle) != std::string::npos)
                ++n;
        return n;
    }
};

// ConnectBus leaves the bus down here because connectSucceeds stays false, so each try uses up one
// of the five in the budget. Sixty seconds leave ample room for a sixth try, which must not come.
TEST_F(MainLoopTest, UnreachableBusIsTriedFiveTimesAtLeastASecondApartThenNeverAgain)
{
    LoopRig rig;
    rig.system.busConnected = false;
    rig.RunFor(60s);
    const auto connects = rig.system.TimesOf("Connect");
    ASSERT_EQ(connects.size(), 5u);
    // Starts at 1 because each time is compared with the one before it. Five tries give four gaps.
    for (std::size_t i = 1; i < connects.size(); ++i)
        EXPECT_GE(connects[i] - connects[i - 1], 1s) << "attempt " << i;
    EXPECT_EQ(CountText(Logged(), "Connecting CAN bus..."), 5);
    EXPECT_EQ(rig.loop->GetConnectBudget(), 0);
}

// One pass must connect without sleeping the second that a real bus is given. The successful try
// sets busConnected, so twenty further passes find nothing to do and the budget stays at 5 - 1 =
// 4.
TEST_F(MainLoopTest, SimulatedRobotConnectsWithoutThePauseAndAConnectedBusIsLeftAlone)
{
    LoopRig rig;
    rig.system.simulation = true;
    rig.system.busConnected = false;
    rig.system.connectSucceeds = true;
    rig.Passes(1);
    ASSERT_EQ(rig.system.Count("Connect"), 1);
    EXPECT_LT(rig.slept, 1s);
    rig.Passes(20);
    EXPECT_EQ(rig.system.Count("Connect"), 1);
    EXPECT_EQ(rig.loop->GetConnectBudget(), 4);
}

// Each block runs only once strictly more than its period has passed since
// it last ran.
TEST_F(MainLoopTest, HousekeepingRunsOnlyAfterStrictlyMoreThanItsPeriod)
{
    struct Case {
        const char* call;
        std::chrono::nanoseconds period;
    };
    for (const Case& c : {Case{"WriteVariables", 1s}, Case{"SaveProject", 4s}, Case{"SaveRobotFile", 4s},
                          Case{"ConnectGamepad", 4s}, Case{"PrintReports", 20s}}) {
        SCOPED_TRACE(c.call);
        LoopRig rig;
        // The loop's own pauses would move the time past the boundary by an unknown amount. With
        // them switched off, only Advance moves the clock and the period can be met to the
        // nanosecond.
        rig.sleepsAdvanceClock = false;
        // WriteVariables needs this flag as well as its period. The other four calls do not look
        // at it, so it is set for every case alike.
        rig.system.variableWriteDue = true;
        rig.clock.Advance(c.period);
        rig.Passes(1);
        EXPECT_EQ(rig.system.Count(c.call), 0) << "at exactly the period";
        rig.clock.Advance(1ns);
        rig.Passes(1);
        EXPECT_EQ(rig.system.Count(c.call), 1) << "just after it";
        // The recording system clears the flag in WriteVariables, so it must be raised again or
        // the last count would stay at 1.
        rig.system.variableWriteDue = true;
        // With period P the first run was at P + 1ns, so the time is now 2P + 1ns and exactly P
        // has passed since. A timer counting from the start in fixed steps would fire here; one
        // counting from the last run waits one more nanosecond.
        rig.clock.Advance(c.period);
        rig.Passes(1);
        EXPECT_EQ(rig.system.Count(c.call), 1) << "the period counts from the last run";
        rig.clock.Advance(1ns);
        rig.Passes(1);
        EXPECT_EQ(rig.system.Count(c.call), 2);
    }
}

// Five seconds with nothing due give no write although the period has passed several times. Once
// due, 1100ms is enough for one period of 1s, and the write clears the flag, so there cannot be a
// second one.
TEST_F(MainLoopTest, VariablesAreWrittenOnlyWhenDue)
{
    LoopRig rig;
    rig.RunFor(5s);
    EXPECT_EQ(rig.system.Count("WriteVariables"), 0);
    rig.system.variableWriteDue = true;
    rig.RunFor(1100ms);
    EXPECT_EQ(rig.system.Count("WriteVariables"), 1);
}

TEST_F(MainLoopTest, NetworkReportOnceAfterTheDeadlineNeverBefore)
{
    LoopRig rig;
    rig.loop->SetNetworkReportDeadline(rig.clock.Now() + 60s);
    // RunFor counts from the present fake time, so this stops about a second before the deadline.
    // The next 2s carry the clock across it, and the 120s after that show that the report is not
    // repeated.
    rig.RunFor(59s);
    EXPECT_EQ(rig.system.Count("NetworkReport"), 0);
    EXPECT_FALSE(rig.loop->IsNetworkReportDone());
    rig.RunFor(2s);
    EXPECT_EQ(rig.system.Count("NetworkReport"), 1);
    rig.RunFor(120s);
    EXPECT_EQ(rig.system.Count("NetworkReport"), 1);
}

// Each bridge pass takes its own pause of at least 2s, so 10s hold the passes starting near 0, 2,
// 4, 6 and 8s. A display command and an active client's jog of 50 are set up beforehand to show
// that neither reaches the robot in this mode.
TEST_F(MainLoopTest, CanBridgeModePassesEveryTwoSecondsAndOnlyKeepsTheBus)
{
    LoopRig rig;
    rig.system.mode = Zorvan::operationMode::CANBridge;
    rig.system.busConnected = false;
    rig.system.displayCommand = {OperatorCommand::Reset, 0, 0.0f};
    rig.system.clientActive = true;
    rig.system.clientJog[0] = 50.0f;
    rig.RunFor(10s);
    const auto messages = rig.system.TimesOf("Message");
    ASSERT_EQ(messages.size(), 5u);
    for (std::size_t i = 1; i < messages.size(); ++i)
        EXPECT_GE(messages[i] - messages[i - 1], 2s);
    // Count accepts a whole call text as well as a first word, so this checks the wording of the
    // message together with its number.
    EXPECT_EQ(rig.system.Count("Message CAN Bridge Mode"), 5);
    EXPECT_EQ(rig.system.Count("Connect"), 5) << "every bridge pass, outside the budget";
    const auto logged = Logged();
    EXPECT_EQ(CountText(logged, "CAN Bridge Mode"), 5);
    EXPECT_EQ(rig.system.Count("SetValues"), 0);
    EXPECT_TRUE(rig.executed.empty());
    // lastJog starts as zeros and is overwritten by SetJogValues, so zeros here mean that the
    // client's 50 was not passed on.
    EXPECT_EQ(rig.system.lastJog, JogValues{});

    // The bus is still down, so only the simulation flag can keep the further passes from
    // connecting. The count stays at the 5 from before.
    rig.system.simulation = true;
    rig.RunFor(4s);
    EXPECT_EQ(rig.system.Count("Connect"), 5) << "never in simulation";
}

// A pending display command, a pending console command and a due variable write are all offered,
// and none may be taken up. With a pause of at least 2s, 8s give the four passes near 0, 2, 4 and
// 6s.
TEST_F(MainLoopTest, SeriousFailureShowsTheReasonEveryTwoSecondsAndDoesNothingElse)
{
    LoopRig rig;
    rig.system.mode = Zorvan::operationMode::SeriousFail;
    rig.system.failReason = "4 project file not found";
    rig.system.displayCommand = {OperatorCommand::Reset, 0, 0.0f};
    rig.console.SetCommand(OperatorCommand::EnableMotors, 0, 0.0f);
    rig.system.variableWriteDue = true;
    rig.RunFor(8s);
    const auto messages = rig.system.TimesOf("Message");
    ASSERT_EQ(messages.size(), 4u);
    for (std::size_t i = 1; i < messages.size(); ++i)
        EXPECT_GE(messages[i] - messages[i - 1], 2s);
    EXPECT_EQ(rig.system.Count("Message ERROR: 4 project file not found"), 4);
    // The display gets the reason with "ERROR: " in front, the log gets it bare at FATAL level.
    // Comparing the whole vector also rules out any other fatal entry.
    EXPECT_EQ(TextsOf(Logged(), LogLevel::FATAL), std::vector<std::string>(4, "4 project file not found"));
    EXPECT_EQ(rig.system.Count("PublishData"), 4) << "clients stay informed";
    for (const char* never : {"SetValues", "WriteVariables", "SaveProject", "Connect", "ConnectGamepad"})
        EXPECT_EQ(rig.system.Count(never), 0) << never;
    EXPECT_TRUE(rig.executed.empty());
    EXPECT_EQ(rig.system.lastJog, JogValues{});
}

// With an active client the configuration is saved each failure pass, but
// never a project that was not read: its settings are defaults.
TEST_F(MainLoopTest, SeriousFailureSavesWithAClientOnlyAProjectThatWasRead)
{
    for (const bool read : {true, false}) {
        SCOPED_TRACE(read ? "read" : "not read");
        LoopRig rig;
        rig.system.mode = Zorvan::operationMode::SeriousFail;
        rig.loop->SetProjectRead(read);
        rig.Passes(2);
        EXPECT_EQ(rig.system.Count("SaveProject"), 0) << "no client";
        rig.system.clientActive = true;
        // Saving is done on each failure pass, without the 4s period of normal mode, so two passes
        // give two calls of each save. For a project that was not read the count stays 0 even with
        // the client active.
        rig.Passes(2);
        EXPECT_EQ(rig.system.Count("SaveProject"), read ? 2 : 0);
        EXPECT_EQ(rig.system.Count("SaveRobotFile"), read ? 2 : 0);
        // Each acquired client must be released, also on the passes where the save is left out.
        EXPECT_EQ(rig.system.acquired, rig.system.released);
    }
}

TEST_F(MainLoopTest, FailureTextIsBoundedAndAStopEndsTheTwoSecondPauseEarly)
{
    LoopRig rig;
    rig.system.mode = Zorvan::operationMode::SeriousFail;
    rig.system.failReason = std::string(2000, 'x');
    rig.Passes(1);
    ASSERT_EQ(rig.system.Count("Message"), 1);
    // The message is the last call noted in a failure pass. The bound of 511 characters covers the
    // whole shown text, the "ERROR: " prefix included, so the 2000 characters of the reason are
    // cut.
    EXPECT_EQ(rig.system.calls[rig.system.calls.size() - 1].size(), std::string("Message ").size() + 511);

    // Passes calls Pass directly and not Run, so the pass still takes place with the flag set.
    // What is measured is its pause, which has to notice the flag and end well before 2s.
    rig.stop = true;
    const auto before = rig.clock.Now();
    rig.Passes(1);
    EXPECT_LT(rig.clock.Now() - before, 100ms);
}

// One row of the merge table. console, display and gamepad are the local inputs, client says
// whether a client is active, and clientJog is what that client would deliver if asked.
struct JogCase {
    const char* name;
    JogValues console, display, gamepad;
    bool client;
    JogValues clientJog;
    JogValues expected;
};

// The decision is made on the sums, not on the single inputs: 10 from the console and -10 from the
// display cancel to 0, so the client's values are used although two local inputs were non-zero.
// One non-zero sum in any of the nine places hides the client in all nine; the values are not
// mixed place by place.
TEST_F(MainLoopTest, JogMergeAddsLocalInputsAndUsesTheClientOnlyWhenAllAreZero)
{
    const JogValues zero{};
    const JogValues a{10, 0, 0, 0, 0, 0, 0, 0, -5};
    const JogValues b{5, 0, 0, 0, 0, 0, 0, 0, 5};
    const JogValues c{0, 0, 0, 0, 0, 0, 0, 0, 0.25f};
    const JogValues cli{1, 2, 3, 4, 5, 6, 7, 8, 9};
    const JogValues cancel{10, 0, 0, 0, 0, 0, 0, 0, 0};
    const JogValues cancelNeg{-10, 0, 0, 0, 0, 0, 0, 0, 0};
    // The first place is 10 + 5 + 0 = 15 and the last is -5 + 5 + 0.25 = 0.25. These values are
    // exact in a float, so plain equality is enough.
    const JogValues cases_sum{15, 0, 0, 0, 0, 0, 0, 0, 0.25f};
    const JogCase cases[] = {
        {"local inputs add up", a, b, c, false, zero, cases_sum},
        {"any local value hides the client", zero, zero, c, true, cli, c},
        {"all zero uses the client", zero, zero, zero, true, cli, cli},
        {"sums that cancel count as zero", cancel, cancelNeg, zero, true, cli, cli},
        {"client whose watchdog ran out gives zeros", zero, zero, zero, true, zero, zero},
        {"no client, no input", zero, zero, zero, false, cli, zero},
    };
    for (const JogCase& jc : cases) {
        SCOPED_TRACE(jc.name);
        LoopRig rig;
        // The console goes through its real slot, one value at a time, while the display and
        // gamepad values are fields of the recording system. The rig is new for each row, so no
        // jog value carries over.
        for (std::size_t i = 0; i < 9; ++i)
            rig.console.SetJogValue(i, jc.console[i]);
        rig.system.displayJog = jc.display;
        rig.system.gamepadJog = jc.gamepad;
        rig.system.clientActive = jc.client;
        rig.system.clientJog = jc.clientJog;
        rig.Passes(1);
        EXPECT_EQ(rig.system.lastJog, jc.expected);
        // Acquire and release must balance in every row, also where local input means that the
        // client's values are not wanted.
        EXPECT_EQ(rig.system.acquired, rig.system.released);
    }
}

TEST_F(MainLoopTest, JogMergeAllocatesNothing)
{
    const JogValues a{10, 0, 0, 0, 0, 0, 0, 0, -5};
    const JogValues client{1, 2, 3, 4, 5, 6, 7, 8, 9};
    JogValues out{};
    // Counting starts after the arrays exist, so only the merge calls lie inside it. The loop
    // takes both branches: the first call has non-zero sums (30 and -15) and ignores the client,
    // the second has all zeros and copies it.
    AllocationCounter counter;
    for (int i = 0; i < 100; ++i) {
        MainLoop::MergeJogValues(a, a, a, &client, out);
        MainLoop::MergeJogValues(JogValues{}, JogValues{}, JogValues{}, &client, out);
    }
    EXPECT_EQ(counter.Count(), 0u);
    // Holds because the second call of each round runs last and falls back to the client.
    EXPECT_EQ(out, client);
}

// Commands of several sources in one pass are each carried out, display,
// then console, then client, each once and whole; a later one gets the
// state as the earlier one left it.
TEST_F(MainLoopTest, EveryCommandOfAPassIsCarriedOutDisplayThenConsoleThenClient)
{
    struct Case {
        const char* name;
        bool client, console, display;
        std::vector<int> expected;
    };
    const int reset = OperatorCommand::Reset;
    const int enable = OperatorCommand::EnableMotors;
    const int start = OperatorCommand::StartProgram;
    const Case cases[] = {
        {"all three", true, true, true, {reset, enable, start}},
        {"console and client", true, true, false, {enable, start}},
        {"client alone", true, false, false, {start}},
        {"display and client", true, false, true, {reset, start}},
        {"display and console", false, true, true, {reset, enable}},
        {"none", false, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopRig rig;
        // Each command leaves its code in the published state, as a reset
        // or a new mode leaves its trace in the robot's.
        std::vector<int> seen;
        // Replaces the rig's recording executor, so it has to fill rig.executed itself. It notes
        // the kinematicState it was handed and then writes its own code into the published state.
        // A loop that copied the state once per pass would hand the second command the old value.
        rig.loop->SetCommandExecutor([&](const OperatorCommand& command, const DataTypes::RobotState& state) {
            rig.executed.push_back(command);
            seen.push_back(state.kinematicState);
            rig.system.published.kinematicState = command.code;
        });
        rig.system.clientActive = c.client;
        if (c.client)
            rig.system.clientCommand = {start, 1, 2.0f};
        if (c.console)
            rig.console.SetCommand(enable, 3, 4.0f);
        if (c.display)
            rig.system.displayCommand = {reset, 5, 6.0f};
        rig.Passes(1);
        std::vector<int> codes;
        for (const OperatorCommand& command : rig.executed) {
            codes.push_back(command.code);
            // Parameters 1, 3, 5 and values 2, 4, 6 as set above.
            const int parameter = command.code == start ? 1 : command.code == enable ? 3 : 5;
            // The value was set one above the parameter for each source (1 and 2, 3 and 4, 5 and
            // 6), so a command that mixes the parts of two sources fails here.
            EXPECT_EQ(command.parameter, parameter);
            EXPECT_EQ(command.value, parameter + 1.0f);
        }
        EXPECT_EQ(codes, c.expected) << "all in the one pass";
        // The first command has no predecessor, hence the start at 1. With all three sources, the
        // second command must see the reset code and the third the enable code.
        for (std::size_t i = 1; i < seen.size(); ++i)
            EXPECT_EQ(seen[i], c.expected[i - 1]) << "command " << i << " sees the state the one before left";
        rig.Passes(2);
        EXPECT_EQ(rig.executed.size(), c.expected.size()) << "none carried out twice";
        EXPECT_FALSE(rig.console.HasCommand());
        // A code of 0 marks an empty slot, so this shows that the client's command was taken.
        EXPECT_EQ(rig.system.clientCommand.code, 0);
    }
}

TEST_F(MainLoopTest, ACommandThatThrowsIsLoggedAndTheLoopGoesOn)
{
    LoopRig rig;
    int calls = 0;
    // Reset throws; the other command raises the stop flag, which is the way out of Run. Both
    // calls are counted, so the total of 2 shows that the loop lived through the exception.
    rig.loop->SetCommandExecutor([&](const OperatorCommand& command, const DataTypes::RobotState&) {
        ++calls;
        if (command.code == OperatorCommand::Reset)
            throw std::runtime_error("reset refused");
        rig.stop = true;
    });
    rig.console.SetCommand(OperatorCommand::Reset, 0, 0.0f);
    // The second command comes two passes later and ends the loop.
    int passes = 0;
    // Takes the place of the rig's sleep function, so it must advance the clock itself. Only
    // sleeps of exactly PassPause count as a pass, because the loop may sleep for other reasons;
    // the && leaves passes untouched for those. The equality with 2 posts the command once only.
    rig.loop->SetSleepFunction([&](std::chrono::nanoseconds duration) {
        rig.clock.Advance(duration);
        if (duration == MainLoop::PassPause && ++passes == 2)
            rig.console.SetCommand(OperatorCommand::EnableMotors, 0, 0.0f);
    });
    EXPECT_EQ(rig.loop->Run(), 0);
    EXPECT_EQ(calls, 2);
    const auto errors = TextsOf(Logged(), LogLevel::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("reset refused"), std::string::npos);
}

TEST_F(MainLoopTest, AnExceptionOutsideCommandsEndsTheLoopWithMinusOne)
{
    // LoopRig holds a plain RecordingSystem by value, so the loop is put together by hand here
    // around a system whose display call throws. No clock is given to the system, so its recorded
    // times are default values; nothing in this test asks for them.
    struct Throwing : RecordingSystem {
        void DisplaySetValues(const DataTypes::RobotState&) override { throw std::runtime_error("display gone"); }
    };
    Throwing system;
    system.clientActive = true;
    Zorvan::OperatorSlot console;
    std::atomic<bool> stop{false};
    FakeClock clock;
    MainLoop loop(system, console, stop);
    loop.SetClock(clock.Function());
    loop.SetSleepFunction([&](std::chrono::nanoseconds d) { clock.Advance(d); });
    // Capture surrounds only Run, so the text of the exception line can be checked at the end of
    // whatever else was written to stderr.
    testing::internal::CaptureStderr();
    EXPECT_EQ(loop.Run(), -1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.ends_with("\nException in Main Loop: display gone\n")) << err;
    EXPECT_EQ(TextsOf(Logged(), LogLevel::FATAL), std::vector<std::string>{"MAIN LOOP EXCEPTION: display gone"});
}

TEST_F(MainLoopTest, GamepadIsRetriedEveryFourSecondsAndANewOneDisablesTheMotors)
{
    LoopRig rig;
    // With strictly more than 4s between tries, 13s give three of them, just after 4, 8 and 12s.
    // All fail, and a failed try must leave the motors alone.
    rig.RunFor(13s);
    const auto tries = rig.system.TimesOf("ConnectGamepad");
    ASSERT_EQ(tries.size(), 3u);
    for (std::size_t i = 1; i < tries.size(); ++i)
        EXPECT_GT(tries[i] - tries[i - 1], 4s);
    EXPECT_EQ(rig.system.Count("DisableMotors"), 0);
    EXPECT_EQ(CountText(Logged(), "New joystick"), 0);

    rig.system.gamepadConnectSucceeds = true;
    // The fourth try is due just after 16s and the clock now runs to about 17.1s. It succeeds,
    // which disables the motors once, and the 10s that follow must bring no further try.
    rig.RunFor(4100ms);
    EXPECT_EQ(rig.system.Count("ConnectGamepad"), 4);
    EXPECT_EQ(rig.system.Count("DisableMotors"), 1);
    EXPECT_EQ(CountText(Logged(), "New joystick connection detected: disabling motors as a safety precaution."), 1);
    rig.RunFor(10s);
    EXPECT_EQ(rig.system.Count("ConnectGamepad"), 4) << "not while connected";
}

TEST_F(MainLoopTest, ConsoleAndPlatformStatusLinesMatchGoldenText)
{
    DataTypes::RobotState state;
    // Column 3 of the matrix holds the position. The values are chosen for rounding to one
    // decimal: 350.04 gives 350.0, the exact tie -12.25 gives -12.2, and -0.04 keeps its sign as
    // -0.0.
    state.tcp(0, 3) = 350.04;
    state.tcp(1, 3) = -12.25;
    state.tcp(2, 3) = 1234.5;
    state.a = 180;
    state.b = -0.04f;
    state.c = 90.16f;
    // Gives -20, -9.5, 1, 11.5, 22, 32.5, 43, 53.5 and 64. With six robot axes the first six go
    // under Joints, and the two external axes take the next two, 43.0 and 53.5, with their
    // velocities from places 6 and 7.
    for (std::size_t i = 0; i < 9; ++i)
        state.targetJointPos[i] = static_cast<float>(i) * 10.5f - 20;
    state.setpointJointVel[6] = 1.5f;
    state.setpointJointVel[7] = -2.0f;
    state.targetToolAxes[0] = 12.5f;
    state.hardwareStateString = "NoError";
    Zorvan::StatusLineContext context;
    context.robotAxes = 6;
    context.externalAxes = 2;
    context.toolAxes = 1;
    // The flag decides first: motion {true, 2} prints Run, while logic {false, 2} prints None
    // despite the same number. Further down, {true, 0} prints Pau and {true, 1} prints Stp.
    context.motion = {true, 2};
    context.logic = {false, 2};
    EXPECT_EQ(Zorvan::FormatConsoleStatusLine(state, context),
              "Pos:   350.0   -12.2  1234.5  180.0   -0.0   90.2"
              "    Joints:   -20.0    -9.5     1.0    11.5    22.0    32.5"
              "   ExtJ:    43.0    53.5   Vel:    1.5   -2.0"
              "   Grp: 12.5   Status: NoError, KinOK   Prog: Run, None");
    // Without external and tool axes their sections vanish completely, labels included. The camera
    // text is appended as it stands, so it brings its own leading space.
    context.externalAxes = 0;
    context.toolAxes = 0;
    context.motion = {true, 0};
    context.logic = {true, 1};
    context.cameraText = " Cam: ok";
    context.robotAxes = 1;
    EXPECT_EQ(Zorvan::FormatConsoleStatusLine(state, context),
              "Pos:   350.0   -12.2  1234.5  180.0   -0.0   90.2    Joints:   -20.0"
              "   Status: NoError, KinOK   Prog: Pau, Stp Cam: ok");

    // Headings are in radians and printed in degrees: 1.5708 becomes 90.0 and -0.5 becomes -28.6.
    // The positions are printed unconverted.
    state.platformPose.heading = 1.5707963267948966;
    state.platformPose.position.x = 1.25;
    state.platformPose.position.y = -3.0;
    state.platformPoseOdometry.heading = -0.5;
    state.platformPoseOdometry.position.x = 12.345;
    state.platformPoseOdometry.position.y = 0.05;
    state.actualPlatformAxes = {1, -2.5f, 100.25f, 0};
    EXPECT_EQ(Zorvan::FormatPlatformStatusLine(state),
              "Pltf:  90.0   1.2  -3.0   PltfOdo: -28.6 12.3   0.1  Axes:      1.0     -2.5    100.2      0.0");
}

TEST_F(MainLoopTest, StatusLinesAreLoggedEveryFourSecondsThePlatformLineOnlyWithPlatformAxes)
{
    LoopRig rig;
    rig.system.published.hardwareStateString = "NoError";
    // One line falls just after 4s. The next stretch of 4.1s again holds one line, and since
    // Logged() empties the relay in between, each count belongs to its own stretch.
    rig.RunFor(4100ms);
    auto logged = Logged();
    EXPECT_EQ(CountText(logged, "Pos: "), 1);
    EXPECT_EQ(CountText(logged, "Pltf: "), 0);
    rig.system.context.platformAxes = 4;
    rig.RunFor(4100ms);
    logged = Logged();
    EXPECT_EQ(CountText(logged, "Pos: "), 1);
    EXPECT_EQ(CountText(logged, "Pltf: "), 1);
}

TEST_F(MainLoopTest, PassOrderStatusBeforeCopyThenTheClientRelays)
{
    LoopRig rig;
    rig.system.published.hardwareStateString = "NoError";
    rig.Passes(2);
    // The first six calls are the first pass, the seventh opens the second. The status is shown
    // before the state is copied, so the first pass still shows "n/a" and NoError appears one pass
    // later. This is why two passes are run.
    const std::vector<std::string> expected{"SetStatus n/a",     "SetCurrentPos",     "PublishData",
                                            "SendServerMessage", "PublishLogMessage", "SetValues",
                                            "SetStatus NoError"};
    ASSERT_GE(rig.system.calls.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(rig.system.calls.begin(), rig.system.calls.begin() + 7), expected);
}

// A producer writing commands while the loop takes them: every command is
// taken at most once and whole (its parameter and value belong to it).
TEST_F(MainLoopTest, OperatorSlotTakesEachCommandOnceAndWhole)
{
    Zorvan::OperatorSlot slot;
    constexpr int Count = 20000;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        // Starts at 1 because a code of 0 means no command. Parameter and value are derived from
        // the code, for example 7 goes with 14 and 3.5, so a command pieced together from two
        // writes is noticed.
        for (int n = 1; n <= Count; ++n) {
            slot.SetCommand(n, n * 2, static_cast<float>(n) / 2.0f);
            slot.SetJogValue(static_cast<std::size_t>(n % 9), static_cast<float>(n % 100));
        }
        done = true;
    });
    std::vector<int> taken;
    OperatorCommand command;
    JogValues jog{};
    // done is read before the slot. If it is true, the last command has already been posted and
    // HasCommand still finds it. Asked the other way round, a command posted between the two
    // checks could be left behind.
    while (!done || slot.HasCommand()) {
        if (slot.TakeCommand(command)) {
            taken.push_back(command.code);
            EXPECT_EQ(command.parameter, command.code * 2);
            EXPECT_EQ(command.value, static_cast<float>(command.code) / 2.0f);
        }
        slot.GetJogValues(jog);
    }
    producer.join();
    // Gaps are allowed, since a newer command may replace one not yet taken, but the order must
    // hold. In a sorted list equal codes stand side by side, so adjacent_find is enough to find a
    // command taken twice.
    EXPECT_TRUE(std::is_sorted(taken.begin(), taken.end()));
    EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end()) << "a command taken twice";
    EXPECT_FALSE(taken.empty());
}

// The flag is looked at before the first pass, so not a single call reaches the system and the
// result is still the normal 0.
TEST_F(MainLoopTest, AStopFlagEndsRunBeforeTheNextPass)
{
    LoopRig rig;
    rig.stop = true;
    EXPECT_EQ(rig.loop->Run(), 0);
    EXPECT_TRUE(rig.system.calls.empty());
}

} // namespace
} // namespace ZorvanTest
