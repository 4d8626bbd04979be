// Programs on every kinematic family of the rig timed against the least
// time their limits allow (PathTimeRig.h holds the programs and their
// timing; bench_programs_pathtime reports the same figures), with a
// look-ahead that plans each program as one path. Every set-point is
// judged by the set-point monitor (the rig fails a test in which it
// acted), and the TCP of the Cartesian commands within its speed and
// acceleration.
//
// What used to hold them back: every line and blend started and ended its
// speed change at rest acceleration, so a line written as 50 blended moves
// of 2 mm took 2.2 to 3.8 times as long as the same line in one move; a
// joint corner whose velocity change did not fit into a third of a short
// leg stopped, and 50 blended joint moves took 1.7 to 8.9 times the least
// time with the monitor acting; the path's time scale compounded the
// slowing it asked for round a place where a joint ran a hair too fast,
// cycle by cycle, and held lines at full speed to 1.2 to 1.5 times it; a
// run's ramps all took the jerk of its weakest stretch (a first short move
// that turns the orientation), so 100 moves of 2 mm after one took 2.2
// times the least time.
//
// A PointSequence (its own profile, legs from rest to rest) took 1.06 to
// 1.21 times the least time of its legs, with one to four standing cycles
// (1.25 to 1.71 against a reference that passed its corners at speed): it
// braked two cycles early, crept onto each corner, stood a cycle at each
// point and kept a tenth of each joint's acceleration and velocity in
// hand; now 1.01 to 1.07.
//
// The least time counts the jerk between corners (along the straights of
// lines and joint moves, and each joint's travel between its turns): a
// blended square took 1.35 to 1.5 times the least time without it, 1.09
// to 1.16 with it; joint moves into lines 1.43 to 1.77 and 1.06 to 1.29.

#include "PathTimeRig.h"

#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

namespace ZorvanTest {
namespace {

class RobotPathTimeFamilyTest : public PathTimeRig, public testing::WithParamInterface<KinematicFamily> {
protected:
    void SetUp() override
    {
        PathTimeRig::SetUp();
        BuildFor(GetParam());
    }
};

// A line of 100 mm written as 50 blended moves of 2 mm takes the time of
// the same line as one move: the speed and its change run across the
// moves' boundaries.
TEST_P(RobotPathTimeFamilyTest, ALineWrittenAsShortBlendedMovesRunsAsFastAsOneMove)
{
    const PathTimeProgram line = OneLine();
    const ProgramRun one = Run(line);
    ExpectEndedWithinTheTcpLimits(one, line);
    const PathTiming single = Measure(one, line);
    const PathTimeProgram moves = SplitLine();
    const ProgramRun split = Run(moves);
    ExpectEndedWithinTheTcpLimits(split, moves);
    const PathTiming timing = Measure(split, moves);
    ASSERT_GT(single.seconds, 0.0);
    EXPECT_LE(timing.seconds, 1.1 * single.seconds) << "one move " << single.seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(Families, RobotPathTimeFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

// Each program of the table on each family: within its bound of the least
// time, ended, the TCP within its limits on the lines, and blended moves
// never standing on the way.
class RobotPathTimeCaseTest : public PathTimeRig,
                              public testing::WithParamInterface<std::tuple<KinematicFamily, PathTimeRig::Case>> {
protected:
    void SetUp() override
    {
        PathTimeRig::SetUp();
        BuildFor(std::get<0>(GetParam()));
    }
};

TEST_P(RobotPathTimeCaseTest, RunsWithinItsBoundOfTheLeastTime)
{
    const Case& row = std::get<1>(GetParam());
    const PathTimeProgram program = (this->*row.build)();
    if (!program.skip.empty())
        GTEST_SKIP() << program.skip;
    const ProgramRun run = Run(program);
    ExpectEndedWithinTheTcpLimits(run, program);
    if (HasFatalFailure())
        return;
    const PathTiming timing = Measure(run, program);
    ASSERT_GT(timing.least, 0.0);
    EXPECT_LE(timing.Factor(), row.bound) << timing.seconds << " s against the least time " << timing.least << " s";
    if (program.alongPath) {
        EXPECT_GE(timing.Factor(), PathTimeProgram::kLeastTimeFloor)
            << timing.seconds << " s against the least time " << timing.least << " s";
        const AlongVerdict along = Along(run, program);
        std::printf("%s %s: %.2f x the least time (%.2f without the jerk at speed changes); along the way %.2f of "
                    "AccLin, its change %.2f of AccLinInc (%.1f from one cycle to the next)\n",
                    m_Family.name, row.name, timing.Factor(), Measure(run, program, false).Factor(), along.worstAcc,
                    along.worstJerk, Along(run, program, 1).worstJerk);
    }
    if (row.flowing) {
        EXPECT_EQ(timing.standing, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, RobotPathTimeCaseTest,
                         testing::Combine(testing::ValuesIn(KinematicFamilies()),
                                          testing::ValuesIn(PathTimeRig::Cases())),
                         [](const testing::TestParamInfo<RobotPathTimeCaseTest::ParamType>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

} // namespace
} // namespace ZorvanTest
