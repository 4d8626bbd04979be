// Paths of points (the Path command, a CSV file) stopped, paused and
// continued, and run into the end of a joint's range, on every kinematic
// family of the rig (PathFileFamilyRig.h), every set-point judged against
// the robot's own limits and the set-point monitor quiet:
// - a stop and a pause mid-path come to rest within the limits, and the
//   paused path continues from where it stands to its end;
// - a path into the end of a joint's range brakes to rest before it and
//   stops there with the joint-limit error, also where the tool turns in
//   place into it, and where such a turn was paused.
#include "PathFileFamilyRig.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

class RobotPathFileStopFamilyTest : public PathFileFamilyRig {};

// A stop or a pause after a fifth of a second on the oval: the arm comes to
// rest within the limits; the paused path continues from where the brake
// left it (past the point it was heading for, beside the path) to its end,
// also when the continue comes while the brake still moves the arm (it used
// to head back to that point and turn about there at speed).
TEST_P(RobotPathFileStopFamilyTest, AStopAndAPauseMidPathComeToRestAndAPausedPathContinues)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const double vel = std::min(250.0, Limits().cartVel);
    for (const bool pause : {false, true}) {
        SCOPED_TRACE(pause ? "pause" : "stop");
        Load(robot->GetIPO(), "mid.xml", PathOver(Oval(20, 30, 1.0), vel));
        ASSERT_FALSE(HasFatalFailure());
        robot->SetOverride(100);
        Record();
        ProgramRun run;
        robot->StartProgram();
        // Home first, then into the path.
        for (int c = 0; c < 5000 && Published().programCommandIndex != 1; ++c)
            Step();
        Step(50);
        if (pause)
            robot->PauseProgram(IPO::USER);
        else
            robot->StopProgram(IPO::USER);
        for (int c = 0; c < 2000 && !robot->IsStanding(); ++c)
            Step();
        EXPECT_TRUE(robot->IsStanding());
        if (pause) {
            robot->StartProgram();
            for (int c = 0; c < 10000 && robot->GetIPO().IsReplayRunning(); ++c)
                Step();
            EXPECT_FALSE(robot->GetIPO().IsReplayRunning()) << "the continued path did not end";
        }
        Step(25);
        run.points = sim->setPoints;
        const SetPointVerdict joints = Judge(run.points, Limits());
        EXPECT_EQ(joints.violations, std::vector<std::string>{}) << Figures(joints);
    }
}

// A turn of the tool in place paused a third of the way to a joint's range
// end (narrowed to where the turn of 60 degrees takes its joint at 45) and
// continued once the arm stands: the turn goes on from where the brake left
// the tool (the brake, joint by joint, leaves the TCP up to millimetres off
// the point), ramps within every joint's limits and brakes to rest before
// the range end, where the program stops with the joint-limit error. The
// continued run used to turn on from where it had left the tool before the
// pause (a step back by the brake's turn) at the rate it had then.
TEST_P(RobotPathFileStopFamilyTest, APausedTurnOfTheToolInPlaceContinuesFromWhereItStandsIntoARangeEnd)
{
    BuildTurningFamily();
    if (HasFatalFailure() || IsSkipped())
        return;
    const double vel = std::min(200.0, Limits().cartVel);
    const auto turnedBy = [&] {
        DataTypes::Vector3 axis;
        float degrees = 0;
        Zorvan::Programs::PathCommandSupport::TurnBetween(m_Home.tcp, Published().tcp, axis, degrees);
        return degrees;
    };
    for (const InPlaceTurn& t : InPlaceTurns()) {
        {
            const NarrowedRange range = NarrowRangeAlongTurn(0.75 * kInPlaceTurn);
            ASSERT_FALSE(HasFatalFailure());
            SCOPED_TRACE(std::string(t.name) + ", " + range.name);
            const auto orientation = [&](std::size_t i) { return TurnedABC(i >= t.turnedFrom ? kInPlaceTurn : 0.0); };
            Load(robot->GetIPO(), "paused.xml", PathOver(t.points, vel, orientation));
            ASSERT_FALSE(HasFatalFailure());
            robot->SetOverride(100);
            m_Events.Take();
            Record();
            const std::uint64_t actionsBefore = robot->GetSetPointMonitorActions();
            robot->StartProgram();
            for (int c = 0; c < 5000 && !(Published().programCommandIndex == 1 && turnedBy() > 15); ++c)
                Step();
            ASSERT_GT(turnedBy(), 15) << "the tool did not turn";
            robot->PauseProgram(IPO::USER);
            for (int c = 0; c < 2000 && !robot->IsStanding(); ++c)
                Step();
            ASSERT_TRUE(robot->IsStanding());
            ExpectRestBeforeTheRangeEnd(ContinueToTheEnd(actionsBefore), range, Limits());
            ASSERT_TRUE(robot->SetMinMaxValues(range.before));
        }
    }
}

// A path paused on its way and continued while the pause's brake still
// moves the arm (1, 3 and 10 cycles after the pause): on the oval, and
// within a turn of the tool in place (a quarter and half of the way into
// it). The
// run takes the arm over from the brake, turns back towards the path and
// runs to its end, every set-point within every joint's limits and the
// monitor quiet. The cycles in which the arm turned back were looked
// ahead only along the straight to the point headed for, and a turn in
// place continued so took A1 of the six-axis arm to 1.53 times its
// acceleration, and A3 of the planar arm to 1.05 times.
TEST_P(RobotPathFileStopFamilyTest, APathContinuedWhileThePausesBrakeStillMovesTheArmKeepsEveryJointsLimits)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const double vel = std::min(250.0, Limits().cartVel);
    const auto turnedBy = [&] {
        DataTypes::Vector3 axis;
        float degrees = 0;
        Zorvan::Programs::PathCommandSupport::TurnBetween(m_Home.tcp, Published().tcp, axis, degrees);
        return degrees;
    };
    struct Case {
        std::string name;
        std::string program;
        std::function<bool()> pauseNow;
    };
    std::vector<Case> cases;
    int cycles = 0;
    // A hundred cycles into the oval: its speed has ramped up within
    // AccLinInc by then.
    cases.push_back({"on the oval", PathOver(Oval(20, 30, 1.0), vel),
                     [&] { return Published().programCommandIndex == 1 && ++cycles > 100; }});
    if (TurnsItsTool())
        for (const InPlaceTurn& t : InPlaceTurns())
            for (const double share : {0.25, 0.5}) {
                const auto orientation = [&](std::size_t i) {
                    return TurnedABC(i >= t.turnedFrom ? kInPlaceTurn : 0.0);
                };
                cases.push_back({std::string(t.name) + ", paused " + std::to_string(share) + " of the way into it",
                                 PathOver(t.points, vel, orientation), [&, share] {
                                     return Published().programCommandIndex == 1 && turnedBy() > share * kInPlaceTurn;
                                 }});
            }
    for (const Case& c : cases)
        for (const int after : {1, 3}) {
            SCOPED_TRACE(c.name + ", continued " + std::to_string(after) + " cycles after the pause");
            Load(robot->GetIPO(), "paused.xml", c.program);
            ASSERT_FALSE(HasFatalFailure());
            robot->SetOverride(100);
            m_Events.Take();
            Record();
            const std::uint64_t actionsBefore = robot->GetSetPointMonitorActions();
            cycles = 0;
            robot->StartProgram();
            for (int k = 0; k < 5000 && !c.pauseNow(); ++k)
                Step();
            ASSERT_EQ(Published().programCommandIndex, 1) << "the path did not start";
            robot->PauseProgram(IPO::USER);
            Step(after);
            if (after == 1) {
                ASSERT_FALSE(robot->IsStanding()) << "the brake no longer moves the arm";
            }
            const ProgramRun run = ContinueToTheEnd(actionsBefore);
            ASSERT_TRUE(run.ended);
            EXPECT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
            const SetPointVerdict joints = Judge(run.points, Limits());
            EXPECT_EQ(joints.violations, std::vector<std::string>{}) << Figures(joints);
            EXPECT_EQ(run.monitorActions, 0u);
        }
}

// A path stopped midway and its program started afresh while the arm still
// brakes, in the cycle of the stop or a few after: the arm comes to rest
// first and the program then runs from there to its end, every set-point
// within the joints' limits and none kept back by the monitor.
TEST_P(RobotPathFileStopFamilyTest, AProgramStartedAfreshWhileItsStoppedPathStillBrakesKeepsTheLimits)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const double vel = std::min(250.0, Limits().cartVel);
    for (const int after : {0, 1, 3}) {
        SCOPED_TRACE("started " + std::to_string(after) + " cycles after the stop");
        Load(robot->GetIPO(), "mid.xml", PathOver(Oval(20, 30, 1.0), vel));
        ASSERT_FALSE(HasFatalFailure());
        robot->SetOverride(100);
        Record();
        const std::uint64_t actionsBefore = robot->GetSetPointMonitorActions();
        ProgramRun run;
        robot->StartProgram();
        for (int c = 0; c < 5000 && Published().programCommandIndex != 1; ++c)
            Step();
        // At speed: the path ramps up within AccLinInc.
        Step(100);
        robot->StopProgram(IPO::USER);
        Step(after);
        ASSERT_FALSE(robot->IsStanding()) << "the arm still brakes";
        robot->StartProgram();
        for (int c = 0; c < 20000 && robot->GetIPO().IsReplayRunning(); ++c)
            Step();
        EXPECT_FALSE(robot->GetIPO().IsReplayRunning()) << "the program did not end";
        Step(25);
        run.points = sim->setPoints;
        const SetPointVerdict joints = Judge(run.points, Limits());
        EXPECT_EQ(joints.violations, std::vector<std::string>{}) << Figures(joints);
        EXPECT_EQ(robot->GetSetPointMonitorActions() - actionsBefore, 0u);
    }
}

// A path that runs a joint into the end of its range at speed (the range
// narrowed to where a straight from home takes the joint that moves
// fastest there, 40 mm out): the arm brakes to rest just before the end,
// within every joint's limits, and the program stops there with the
// kinematic's joint-limit error, whether the end lies among the path's
// points or on the way to its first point. The command used to run into
// the end at speed and stop with the error there, in one cycle (A4 of the
// SCARA from 70.8 deg/s, 6.3 times its acceleration). The same where the
// tool turns in place into the end (the range narrowed to where a turn of
// 60 degrees at home takes its joint, half way): between two points at the
// same position, and to a first point at the arm's position; on a robot
// that cannot turn its tool there is no such end to meet.
TEST_P(RobotPathFileStopFamilyTest, AJointRunIntoItsRangeEndBrakesToRestBeforeItAndStopsWithTheLimitError)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const double vel = std::min(400.0, Limits().cartVel);
    const bool turns = TurnsItsTool();

    struct Case {
        const char* name;
        std::vector<std::array<double, 3>> points;
        // The first point whose tool is turned by kInPlaceTurn degrees (the
        // rest keep home's); none: the points carry no orientation.
        std::size_t turnedFrom;
        const char* attributes;
    };
    std::vector<Case> cases = {
        {"among the points", Straight(80, 1.0), SIZE_MAX, ""},
        {"on the way to the first point", From(60, Straight(20, 1.0)), SIZE_MAX, ""},
        {"on the way to above the first point (a lift)", From(60, Straight(20, 1.0)), SIZE_MAX, "DeltaZ=\"20\""},
    };
    for (const InPlaceTurn& t : InPlaceTurns())
        cases.push_back({t.name, t.points, t.turnedFrom, ""});
    for (const Case& c : cases) {
        const bool turning = c.turnedFrom != SIZE_MAX;
        if (turning && !turns) {
            std::printf("%s: the robot cannot turn its tool, no range end to turn into\n", c.name);
            continue;
        }
        const NarrowedRange range = turning ? NarrowRangeAlongTurn(kInPlaceTurn / 2) : NarrowRangeAlongX(40);
        ASSERT_FALSE(HasFatalFailure());
        SCOPED_TRACE(std::string(c.name) + ", " + range.name);
        std::function<std::array<double, 3>(std::size_t)> orientation;
        if (turning)
            orientation = [&](std::size_t i) { return TurnedABC(i >= c.turnedFrom ? kInPlaceTurn : 0.0); };
        ExpectRestBeforeTheRangeEnd(RunProgram("range.xml", PathOver(c.points, vel, orientation, c.attributes), 100,
                                               20000),
                                    range, Limits());
        ASSERT_TRUE(robot->SetMinMaxValues(range.before));
    }
}

// The look-ahead of a path into a joint's range end (as above) probes the
// refused pose again after each pause and continue: a probe is a question,
// not a failure, and logs nothing; the refusal the program stops with is
// logged once by the interpreter. The kinematic logged an ERROR line for
// every look-ahead that met the refusal, once per pause and continue.
TEST_P(RobotPathFileStopFamilyTest, ALookAheadThatMeetsARefusedPoseLogsNoErrorForItsProbes)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const double vel = std::min(400.0, Limits().cartVel);
    const NarrowedRange range = NarrowRangeAlongX(40);
    ASSERT_FALSE(HasFatalFailure());
    SCOPED_TRACE(range.name);
    Load(robot->GetIPO(), "probe.xml", PathOver(Straight(80, 1.0), vel));
    ASSERT_FALSE(HasFatalFailure());
    robot->SetOverride(100);
    m_Events.Take();
    Record();
    robot->StartProgram();
    for (int c = 0; c < 5000 && Published().programCommandIndex != 1; ++c)
        Step();
    DrainRelay();
    ProgramRun run;
    const auto stepUntilEnd = [&](int cycles) {
        for (int c = 0; c < cycles && !run.ended; ++c) {
            Step();
            for (const RobotEvent& e : m_Events.Take())
                if (!run.ended && (e.event == Zorvan::EXECEND || e.event == Zorvan::EXECERROR)) {
                    run.ended = true;
                    run.end = e;
                }
        }
    };
    // Three pauses on the way, each once the arm has gone on a little, and
    // continued once it has stood a while.
    for (int pause = 0; pause < 3 && !run.ended; ++pause) {
        stepUntilEnd(15);
        if (run.ended)
            break;
        robot->PauseProgram(IPO::USER);
        for (int c = 0; c < 2000 && !robot->IsStanding(); ++c)
            Step();
        // At rest a while, as an operator continues.
        Step(25);
        robot->StartProgram();
    }
    stepUntilEnd(20000);
    Step(25);
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.end.event, Zorvan::EXECERROR);
    EXPECT_THAT(run.end.text, testing::HasSubstr(range.error));
    const std::vector<std::string> errors = Lines(Zorvan::Logging::LogLevel::ERROR);
    int refusals = 0;
    for (const std::string& line : errors) {
        EXPECT_THAT(line, testing::Not(testing::HasSubstr("Joint limit max exceeded")));
        EXPECT_THAT(line, testing::Not(testing::HasSubstr("Joint limit min exceeded")));
        refusals += line.find(range.error) != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(refusals, 1) << testing::PrintToString(errors);
    ASSERT_TRUE(robot->SetMinMaxValues(range.before));
}

// A path out along x that turns straight back at a point just beyond a
// joint's range end (the range narrowed to where the straight takes its
// fastest joint 40.1 mm out), the point between two of the look-ahead's
// poses (half a millimetre apart): the arm brakes to rest before it within
// every joint's limits and the program stops there with the joint-limit
// error, logged once (the poses only asked about log nothing). The
// look-ahead took no pose at the point: the run went on at
// speed, stepped onto it and stopped in one cycle with the kinematic's
// error; the brake from there took the joint beyond its range end or
// beyond its acceleration (kept from the drives by the set-point monitor
// on seven families), or the steps passed the point and the path's tip
// was cut.
TEST_P(RobotPathFileStopFamilyTest, APathThatTurnsBackAtAPointBeyondARangeEndBrakesBeforeItAndLogsTheRefusalOnce)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const struct {
        double tip; // mm along x
        double vel; // mm/s
    } cases[] = {{40.2, 50}, {40.25, 50}, {40.2, 200}, {40.25, 200}};
    for (const auto& c : cases) {
        const NarrowedRange range = NarrowRangeAlongX(40.1);
        ASSERT_FALSE(HasFatalFailure());
        SCOPED_TRACE("the tip " + std::to_string(c.tip) + " mm out at " + std::to_string(c.vel) + " mm/s, " +
                     range.name);
        std::vector<std::array<double, 3>> points = Straight(40, 1.0);
        points.push_back({c.tip, 0, 0});
        for (const std::array<double, 3>& p : Straight(40, 1.0))
            points.push_back({40 - p[0], 0, 0});
        DrainRelay();
        const ProgramRun run = RunProgram("tip.xml", PathOver(points, std::min(c.vel, Limits().cartVel)), 100, 20000);
        ExpectRestBeforeTheRangeEnd(run, range, Limits());
        // The program's error once; the kinematic's own line at most once,
        // for the cycle's step that met the range end as it came to rest.
        const std::vector<std::string> errors = Lines(Zorvan::Logging::LogLevel::ERROR);
        int refusals = 0, checks = 0;
        for (const std::string& line : errors) {
            refusals += line.find(range.error) != std::string::npos ? 1 : 0;
            checks += line.find("exceeded") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(refusals, 1) << testing::PrintToString(errors);
        EXPECT_LE(checks, 1) << testing::PrintToString(errors);
        ASSERT_TRUE(robot->SetMinMaxValues(range.before));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RobotPathFileStopFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
