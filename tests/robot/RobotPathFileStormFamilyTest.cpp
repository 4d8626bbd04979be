// The path-file storm (PathFileStormRig.h): a joint move and a path file of
// twelve points, interrupted by pauses, continues, stops, fresh starts,
// overrides and jogs, on every kinematic family; the set-point monitor
// quiet on every cycle and the program at its end with the arm at rest. A
// few seeds run here on every family; the search (scripts/storm.sh
// --path-files) runs many more, on variants of the robot files too, and
// shrinks a failing case to the fewest interruptions. Every fault it found
// is a named case below.
#include "PathFileStormRig.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>

namespace ZorvanTest {
namespace {

std::string DescribePathStorm(const PathStormCase& c, const PathStormOutcome& outcome)
{
    return outcome.What() + "\n" + ToText(c);
}

class RobotPathFileStormFamilyTest : public PathFileStormRig {};

// Seeds drawn on the family's own robot file and on variants of it, with
// and without interruptions.
TEST_P(RobotPathFileStormFamilyTest, SeedsKeepTheMonitorQuietAndEnd)
{
    for (const std::uint64_t seed : {1u, 2u, 3u, 4u}) {
        const PathStormCase c = PathStormDraw(seed, GetParam().name);
        const PathStormOutcome outcome = RunPathStorm(c);
        if (outcome.refused)
            GTEST_SKIP() << kRefused;
        EXPECT_FALSE(outcome.Broken()) << "seed " << seed << ": " << DescribePathStorm(c, outcome);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RobotPathFileStormFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

// ---- Named cases: faults the search found, shrunk ------------------------------------------

class PathFileStormCaseTest : public PathFileStormRig {
protected:
    void Replay(const std::string& text)
    {
        const PathStormCase c = PathStormFromText(text);
        const PathStormOutcome outcome = RunPathStorm(c);
        ASSERT_FALSE(outcome.refused);
        EXPECT_FALSE(outcome.Broken()) << DescribePathStorm(c, outcome);
    }
};

// A turn of the tool in place onto the first point, braked by the joints'
// response the look-ahead had found so far; the poses further on found it
// larger, too late for the turn's rate to come down at the planned
// change, and the turn's last step was cut short at the point's
// orientation: A3 at 1.26 times its acceleration.
TEST_F(PathFileStormCaseTest, ATurnInPlaceComesToRestWithinItsJointsWhereTheirResponseGrowsAhead)
{
    Replay("Plane3 0 423884063\n");
}

// Points a hair apart that turn the tool by 14 and 24 degrees (turns in
// place): the step that reached a point ran on into the turn ahead and
// turned the tool at once by its share of that way, and the turn then
// started from rest. The guard found no shorter share that kept the
// joints and let the step pass: 1.0591 times the acceleration at the
// guard, A6 at 1.05 times at the monitor; on the planar arm A3 at 1.07.
TEST_F(PathFileStormCaseTest, AStepEndsAtAPointWhereTheToolTurnsInPlace)
{
    Replay("Arm6 0 3262614235\n");
    Replay("Plane3 0 3690915537\n");
}

// A five-axis arm paused on its way to the first point and continued while
// the pause's brake, joint by joint, still turned A5 (the flange: the TCP
// stood): the path took its run up where it had left the TCP and
// commanded the orientation it had left, A5 back by 0.15 degrees in one
// cycle, 10 times its acceleration.
TEST_F(PathFileStormCaseTest, APathContinuedAfterThePausesBrakeTurnedTheFlangeTakesTheArmOverWhereItStands)
{
    Replay("Arm5 0 1337331808\n"
           "Start 236 100226469\n"
           "Pause 0 2628837224\n"
           "Continue 4 2065338337\n");
}

// A path on the numeric six-axis arm into a singularity (the look-ahead
// found the pose refused 0.02 mm ahead): A2's response per mm of the crawl
// grew so steeply that no share of the step kept its acceleration, and the
// shortest went out: A2 at 2.27 times its acceleration. The joints are
// held within their limits off the way instead, and the run stops at the
// refusal.
TEST_F(PathFileStormCaseTest, AWayIntoASingularityHoldsTheJointsWithinTheirLimits)
{
    Replay("Numeric6 0 1111569570\n");
}

// Robot files whose joints take less than AccLin asks at a corner of the
// way: the gantry's first sharp corner (A3 at 1.63 times its
// acceleration), a SCARA paused, stopped and started again (A4 at 5.5
// times).
TEST_F(PathFileStormCaseTest, CornersTheJointsCannotTakeAtTheTcpsSpeedKeepTheirLimits)
{
    Replay("Gantry3 50036019 2566242389\n");
    Replay("ScaraTool 3202275125 1021467055\n"
           "Stop 0 2530344205\n"
           "Override 0 2059339045\n"
           "Continue 0 3294187948\n"
           "Continue 232 4048358103\n"
           "Pause 0 1671880964\n"
           "Override 10 2689634557\n");
}

// Crawls that never ended: the six-axis arm's last 0.0003 mm to a point,
// whose joints' float rounding no share of the step from rest kept within
// the limits (the guard took none of it, for good), and the numeric arm's
// last 0.0003 mm to the end of its path, within its solution's tolerance
// (every step solved to the joints it had).
TEST_F(PathFileStormCaseTest, ACrawlOntoAPointWithinTheSetPointsResolutionEnds)
{
    Replay("Arm6 951766819 658498198\n"
           "Override 35 3459407956\n"
           "Start 8 3627084054\n"
           "Override 53 1506469591\n"
           "Jog 41 2370557714\n"
           "Continue 21 3131779941\n");
    Replay("Numeric6 2750979615 1050309276\n"
           "Pause 2 4084116038\n"
           "Override 29 636285935\n"
           "Override 26 3103901696\n"
           "Override 33 2540965577\n"
           "Pause 27 2548590336\n");
}

// ---- The search (scripts/storm.sh --path-files) ------------------------------------------------

class PathFileStormSearch : public PathFileStormRig {};

// Seeds from ZORVAN_PATH_STORM_FIRST on (default 1000), as many as
// ZORVAN_PATH_STORM_SEEDS or for ZORVAN_PATH_STORM_MINUTES, on every
// family (or ZORVAN_PATH_STORM_FAMILY); stops at the first broken case and
// prints it shrunk (with ZORVAN_PATH_STORM_SURVEY: every broken case and
// every run with steps held off the way one line, nothing shrunk; with
// ZORVAN_PATH_STORM_TIMES: each run that held, the cycles its program took
// to its end, to compare the path's speed between builds).
// ZORVAN_PATH_STORM_REPLAY names a file of a case to run once instead.
TEST_F(PathFileStormSearch, DISABLED_Search)
{
    const auto env = [](const char* name, const char* otherwise) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr && *value != '\0' ? value : otherwise);
    };
    if (const std::string replay = env("ZORVAN_PATH_STORM_REPLAY", ""); !replay.empty()) {
        std::ifstream in(replay);
        const PathStormCase c =
            PathStormFromText(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        const PathStormOutcome outcome = RunPathStorm(c);
        std::cout << "PATH STORM " << (outcome.Broken() ? "FAILED on replay: " : "HELD: ")
                  << DescribePathStorm(c, outcome) << "held " << outcome.held << " steps off the way\n"
                  << "PATH STORM END\n";
        EXPECT_FALSE(outcome.Broken());
        return;
    }
    const std::string only = env("ZORVAN_PATH_STORM_FAMILY", "");
    std::vector<std::string> families;
    for (const KinematicFamily& family : KinematicFamilies())
        if (only.empty() || only == family.name)
            families.push_back(family.name);
    ASSERT_FALSE(families.empty()) << "no family " << only;
    const std::uint64_t first = std::stoull(env("ZORVAN_PATH_STORM_FIRST", "1000"));
    const long seeds = std::stol(env("ZORVAN_PATH_STORM_SEEDS", "0"));
    const double minutes = std::stod(env("ZORVAN_PATH_STORM_MINUTES", "0"));
    const bool survey = !env("ZORVAN_PATH_STORM_SURVEY", "").empty();
    const bool times = !env("ZORVAN_PATH_STORM_TIMES", "").empty();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double, std::ratio<60>>(minutes);
    long tried = 0, broken = 0, heldRuns = 0;
    for (std::uint64_t seed = first;; ++seed) {
        if (seeds > 0 ? seed - first >= static_cast<std::uint64_t>(seeds) : std::chrono::steady_clock::now() > deadline)
            break;
        for (const std::string& family : families) {
            const PathStormCase c = PathStormDraw(seed, family);
            const PathStormOutcome outcome = RunPathStorm(c);
            if (outcome.refused)
                continue;
            ++tried;
            const std::string robotFile = c.robot == 0 ? " own" : " variant";
            if (outcome.held > 0) {
                ++heldRuns;
                if (survey)
                    std::cout << "PATH STORM SEED " << seed << " " << family << robotFile << " held " << outcome.held
                              << " steps within the joints' limits off the way" << std::endl;
            }
            if (times && !outcome.Broken())
                std::cout << "PATH STORM TIME " << seed << " " << family << robotFile << " " << outcome.cycles
                          << " cycles" << std::endl;
            if (!outcome.Broken())
                continue;
            ++broken;
            if (survey) {
                std::cout << "PATH STORM SEED " << seed << " " << family << robotFile << ": " << outcome.What()
                          << std::endl;
                continue;
            }
            int runs = 0;
            const PathStormCase shrunk = Shrink(c, runs);
            const PathStormOutcome again = RunPathStorm(shrunk);
            std::cout << "PATH STORM FAILED after " << tried << " runs (seed " << seed << "), shrunk in " << runs
                      << " runs\n"
                      << DescribePathStorm(again.Broken() ? shrunk : c, again.Broken() ? again : outcome)
                      << "PATH STORM END\n";
            FAIL() << "seed " << seed << " on " << family << " fails";
        }
    }
    std::cout << "PATH STORM " << (broken == 0 ? "PASSED " : "SURVEYED ") << tried << " runs from seed " << first
              << ", " << broken << " broken, " << heldRuns << " with steps held off the way\n";
}

} // namespace
} // namespace ZorvanTest
