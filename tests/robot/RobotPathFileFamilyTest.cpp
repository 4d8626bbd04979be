// Programs with a Path command (a CSV file of points) on every kinematic
// family of the rig (PathFileFamilyRig.h), every set-point judged against
// the robot's own limits and the set-point monitor quiet:
// - from rest around an oval of points 1 mm apart at 250 mm/s: the first
//   cycle used to jump to the full speed (A1 at several times its
//   acceleration), and on the arcs the cycles alternated between a full
//   step and almost none (a cycle ended at each point it reached): now it
//   ramps, no cycle stands mid-path and the TCP keeps AccLin;
// - points 0.05 mm apart at 50 mm/s: the cycles moved one to three points
//   (the path took about twice its least time); now within a small factor
//   of the least time;
// - a turn of the tool in place ramps within every joint's limits, also
//   crept over thousands of cycles at a low override;
// - sharp corners and a way that unfolds the arm keep every joint's
//   acceleration.
// Stops, pauses and range ends are in RobotPathFileStopFamilyTest.cpp, the
// PointSequence in RobotPointSequenceFamilyTest.cpp.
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

class RobotPathFileFamilyTest : public PathFileFamilyRig {};

TEST_P(RobotPathFileFamilyTest, AnOvalOfPointsOneMillimetreApartRunsFromRestWithoutStandingCycles)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const double vel = std::min(250.0, Limits().cartVel);
    const ProgramRun run = RunProgram("oval.xml", PathOver(Oval(20, 30, 1.0), vel), 100, 20000);
    ASSERT_TRUE(run.ended);
    ASSERT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
    ExpectWithinLimits(run);
    EXPECT_EQ(PathCycles(run).standing, 0);
}

TEST_P(RobotPathFileFamilyTest, DensePointsRunWithinASmallFactorOfTheLeastTime)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const SetPointLimits limits = Limits();
    // A straight of 60 mm out and back round half circles of 30 mm.
    const double radius = 30, straight = 60, vel = 50;
    const ProgramRun run = RunProgram("dense.xml", PathOver(Oval(radius, straight, 0.05), vel), 100, 40000);
    ASSERT_TRUE(run.ended);
    ASSERT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
    ExpectWithinLimits(run);
    // The least time: the whole length at the speed, plus a ramp in and out.
    const double length = 2 * (M_PI * radius + straight);
    const double least = length / vel + vel / limits.cartAcc;
    const double took = PathCycles(run).moving * limits.cycleSeconds;
    EXPECT_LT(took, 1.3 * least) << took << " s against " << least << " s least";
    EXPECT_EQ(PathCycles(run).standing, 0);
}

// Points that carry the orientation the tool already has (as a CSV of a
// taught path prints it) run as fast as points without: the rounding of a
// constant orientation (about 1e-5 degrees) used to count as a turn and
// held the speed to about one point per cycle (7.6 times the least time on
// a straight of 200 mm with points 0.2 mm apart).
TEST_P(RobotPathFileFamilyTest, PointsKeepingTheToolsOrientationRunAsFastAsPointsWithout)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const SetPointLimits limits = Limits();
    const double length = 80, vel = std::min(200.0, limits.cartVel);
    const DataTypes::RobotState home = Published();
    double took[2] = {};
    for (const bool oriented : {false, true}) {
        SCOPED_TRACE(oriented ? "with the tool's orientation" : "without an orientation");
        std::function<std::array<double, 3>(std::size_t)> orientation;
        if (oriented)
            orientation = [&](std::size_t) { return std::array<double, 3>{home.a, home.b, home.c}; };
        const ProgramRun run = RunProgram("kept.xml", PathOver(Straight(length, 0.2), vel, orientation), 100, 20000);
        ASSERT_TRUE(run.ended);
        ASSERT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
        ExpectWithinLimits(run);
        EXPECT_EQ(PathCycles(run).standing, 0);
        took[oriented] = PathCycles(run).moving * limits.cycleSeconds;
    }
    EXPECT_LE(took[1], 1.02 * took[0]) << took[1] << " s against " << took[0] << " s without an orientation";
}

// Points whose orientation turns the tool steadily (by 20 degrees about the
// base's z axis along a straight of 80 mm, points 0.2 mm apart): the turn
// spreads over the points, and the path runs about as fast as without it.
// Each point's turn used to end the cycle's step there, and the speed came
// down to about one point per cycle (a 40 mm circle of 10,000 points took
// 20 times its least time).
TEST_P(RobotPathFileFamilyTest, ATurnOfTheToolSpreadsOverThePoints)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const SetPointLimits limits = Limits();
    const double length = 80, turn = 20, vel = std::min(200.0, limits.cartVel);
    const std::vector<std::array<double, 3>> points = Straight(length, 0.2);
    // About the base's y axis on a robot that moves in its x-z plane (the
    // axis its tool turns about).
    const DataTypes::Vector3 axis = m_Family.planeXZ ? DataTypes::Vector3{0, 1, 0} : DataTypes::Vector3{0, 0, 1};
    const DataTypes::RobotState home = Published();
    const double last = static_cast<double>(points.size() - 1);
    double took[2] = {};
    for (const bool turning : {false, true}) {
        SCOPED_TRACE(turning ? "turning" : "without an orientation");
        std::function<std::array<double, 3>(std::size_t)> orientation;
        if (turning)
            orientation = [&](std::size_t i) {
                DataTypes::RobotState turned = home;
                turned.tcp.RotateAxisAngle(axis, static_cast<float>(turn * i / last));
                turned.UpdateABC();
                return std::array<double, 3>{turned.a, turned.b, turned.c};
            };
        const ProgramRun run = RunProgram("turn.xml", PathOver(points, vel, orientation), 100, 20000);
        ASSERT_TRUE(run.ended);
        ASSERT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
        ExpectWithinLimits(run);
        EXPECT_EQ(PathCycles(run).standing, 0);
        took[turning] = PathCycles(run).moving * limits.cycleSeconds;
    }
    EXPECT_LT(took[1], 1.15 * took[0]) << took[1] << " s against " << took[0] << " s without an orientation";
}

// A turn of the tool in place (no travel with it) by 60 degrees, then on
// along x: the turn ramps up and down within the orientation's and every
// joint's limits, and the path runs to its end. It used to turn at the
// full orientation velocity from the first cycle and stop in one (A4 of the
// SCARA at 12.5 times its acceleration). At a tenth of the override the
// turn takes thousands of cycles, each turning the orientation of the one
// before: their float rounding carried it off a rotation, until the
// six-axis arm's solution missed it and the run stopped "Out of reach"
// (after 750 cycles).
TEST_P(RobotPathFileFamilyTest, ATurnOfTheToolInPlaceRampsWithinEveryJointsLimits)
{
    BuildTurningFamily();
    if (HasFatalFailure() || IsSkipped())
        return;
    const double vel = std::min(200.0, Limits().cartVel);
    for (const float override : {100.0f, 10.0f}) {
        for (const InPlaceTurn& t : InPlaceTurns()) {
            SCOPED_TRACE(std::string(t.name) + " at an override of " + std::to_string(static_cast<int>(override)) +
                         "%");
            const auto orientation = [&](std::size_t i) { return TurnedABC(i >= t.turnedFrom ? kInPlaceTurn : 0.0); };
            const ProgramRun run = RunProgram("inplace.xml", PathOver(t.points, vel, orientation), override, 20000);
            ASSERT_TRUE(run.ended);
            ASSERT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
            const SetPointVerdict joints = Judge(run.points, Limits());
            EXPECT_EQ(joints.violations, std::vector<std::string>{}) << Figures(joints);
            EXPECT_EQ(run.monitorActions, 0u);
            // The tool ends turned as its last point asks.
            const DataTypes::RobotState end = Published();
            DataTypes::Vector3 axis;
            float off = 0;
            DataTypes::Matrix44 wanted = m_Home.tcp;
            wanted.RotateAxisAngle(TurnAxis(), static_cast<float>(kInPlaceTurn));
            Zorvan::Programs::PathCommandSupport::TurnBetween(end.tcp, wanted, axis, off);
            EXPECT_LT(off, 0.01) << "degrees off the last point's orientation";
        }
    }
}

// A short leg (a few tenths of a millimetre) that turns the tool a little,
// between straights of 20 mm that keep its orientation, at the robot's full
// speed: the turn ramps within the tool's orientation acceleration and
// every joint's limits, and the path runs to its end. The turn's start and
// end on the leg were passed at speed: the tool's orientation velocity
// jumped within a cycle (2.3 times its acceleration on the SCARA with a
// tool axis) and the monitor held back joints of five families (A5 of the
// five-axis arm at 24 times its acceleration, A1 of the six-axis arm at 11).
TEST_P(RobotPathFileFamilyTest, ASmallTurnOnAShortLegRampsWithinTheToolsAndEveryJointsLimits)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const SetPointLimits limits = Limits();
    const double vel = std::min(400.0, limits.cartVel);
    const struct {
        double leg; // mm
        double turn; // degrees
    } cases[] = {{0.3, 1.0}, {0.2, 0.5}, {0.5, 2.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("a leg of " + std::to_string(c.leg) + " mm turning by " + std::to_string(c.turn) + " degrees");
        std::vector<std::array<double, 3>> points = Straight(20, 1.0);
        const std::size_t turned = points.size();
        for (const std::array<double, 3>& p : From(20 + c.leg, Straight(20, 1.0)))
            points.push_back(p);
        const auto orientation = [&](std::size_t i) { return TurnedABC(i >= turned ? c.turn : 0.0); };
        const ProgramRun run = RunProgram("short.xml", PathOver(points, vel, orientation), 100, 40000);
        ASSERT_TRUE(run.ended);
        ASSERT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
        ExpectWithinLimits(run);
        const OrientationVerdict tool = JudgeOrientation(RotationsOf(run.points), limits, During(run, {1}));
        EXPECT_EQ(tool.violations, std::vector<std::string>{})
            << "the tool at " << tool.worstAcc << " of its orientation acceleration";
        std::printf("%s: leg %.1f mm, turn %.1f deg: %d cycles, tool %.2f of its orientation acceleration\n",
                    m_Family.name, c.leg, c.turn, PathCycles(run).moving, tool.worstAcc);
    }
}

// Sharp corners of a path of points at the robot's full speed, in towards
// the robot's base axis and out away from it: every joint keeps its
// acceleration where the path turns and where it ends. A joint's response
// per mm grows on the way (the SCARA's elbow stretching out) and changes at
// a corner, which the TCP's acceleration alone does not bound: on the
// SCARA the path was still braking where it turned or ended, and A2 took
// up to 2.5 times its acceleration.
TEST_P(RobotPathFileFamilyTest, SharpCornersOfPointsKeepEveryJointsAcceleration)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const double vel = std::min(400.0, Limits().cartVel);
    // Towards the base axis (in the robot's plane), most of the way.
    const DataTypes::Vector3 home = HomeTcp();
    const double across = std::hypot(home.x, m_Family.planeXZ ? 0.0 : home.y);
    std::array<double, 2> in{-1, 0};
    if (across > 50)
        in = {-home.x / across, m_Family.planeXZ ? 0.0 : -home.y / across};
    const struct {
        const char* name;
        double sign, reach;
    } ways[] = {{"in", 1, std::clamp(0.45 * across, 30.0, 150.0)}, {"out", -1, 80}};
    for (const auto& way : ways) {
        const std::array<double, 2> along{in[0] * way.sign, in[1] * way.sign};
        for (const double turn : {59.0, 90.0, 120.0}) {
            SCOPED_TRACE(std::string(way.name) + ", turning by " + std::to_string(turn) + " degrees");
            const double r = turn * M_PI / 180;
            const std::array<double, 2> out{along[0] * std::cos(r) - along[1] * std::sin(r),
                                            along[0] * std::sin(r) + along[1] * std::cos(r)};
            const std::array<double, 2> corner{along[0] * way.reach, along[1] * way.reach};
            const std::array<double, 2> corners[] = {{0, 0},
                                                     corner,
                                                     {corner[0] + out[0] * 30, corner[1] + out[1] * 30},
                                                     {0, 0}};
            std::vector<std::array<double, 3>> points;
            for (std::size_t c = 0; c + 1 < std::size(corners); ++c) {
                const std::array<double, 2> a = corners[c], b = corners[c + 1];
                const int count = static_cast<int>(std::ceil(std::hypot(b[0] - a[0], b[1] - a[1])));
                for (int i = 0; i < count; ++i)
                    points.push_back({a[0] + (b[0] - a[0]) * i / count, a[1] + (b[1] - a[1]) * i / count, 0});
            }
            points.push_back({0, 0, 0});
            const ProgramRun run = RunProgram("corners.xml", PathOver(points, vel), 100, 20000);
            ASSERT_TRUE(run.ended);
            ASSERT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
            const SetPointVerdict joints = Judge(run.points, Limits());
            EXPECT_EQ(joints.violations, std::vector<std::string>{}) << Figures(joints);
            EXPECT_EQ(run.monitorActions, 0u);
        }
        // And straight out to the end of the path, where it comes to rest.
        SCOPED_TRACE(std::string(way.name) + ", ending there");
        const ProgramRun run = RunProgram("straight.xml",
                                          PathOver({{0, 0, 0},
                                                    {along[0] * way.reach * 0.5, along[1] * way.reach * 0.5, 0},
                                                    {along[0] * way.reach, along[1] * way.reach, 0}},
                                                   vel),
                                          100, 20000);
        ASSERT_TRUE(run.ended);
        ASSERT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
        EXPECT_EQ(Judge(run.points, Limits()).violations, std::vector<std::string>{});
        EXPECT_EQ(run.monitorActions, 0u);
    }
}

// A path started with the arm folded (one of its first three joints towards
// that joint's range end by up to 90 degrees; A2 and A3 together back by 66
// and 123 degrees, as a position stream left the numeric six-axis arm, and
// half of that): its way to its first point, the home TCP, at the robot's
// full speed unfolds the arm, where a joint's response per mm climbs
// steeply and its bend grows on the way, and may run a joint into its
// range end. The speed comes down ahead of the bend and the range end:
// capped by the bend measured at each step alone, it fell slower than the
// cap, and A2 of the numeric six-axis arm took 1.1 times its acceleration;
// from the folded pose A3 took 1.12 times its acceleration on the way
// into A2's range end (the kinematic refused A2 at -120.2 degrees).
TEST_P(RobotPathFileFamilyTest, AWayThatUnfoldsTheArmKeepsEveryJointsAcceleration)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const SetPointLimits limits = Limits();
    const double vel = std::min(400.0, limits.cartVel);
    WritePoints({{0, 0, 0}, {1, 0, 0}}, {});
    // Each joint's fold from home (degrees, or mm on a linear axis), held
    // to 85 percent of the way to its range end.
    const struct {
        const char* name;
        std::array<double, 6> by;
    } folds[] = {{"A1 up by 90", {90, 0, 0, 0, 0, 0}},
                 {"A2 up by 90", {0, 90, 0, 0, 0, 0}},
                 {"A3 up by 90", {0, 0, 90, 0, 0, 0}},
                 {"A2 and A3 back by 66 and 123", {0, -66, -123, 0, 0, 0}},
                 {"A2 and A3 back by 33 and 61.5", {0, -33, -61.5, 0, 0, 0}}};
    for (const auto& fold : folds) {
        std::array<double, 6> folded = HomeJoints();
        for (std::size_t j = 0; j < std::min<std::size_t>(6, limits.joints); ++j) {
            const double end = fold.by[j] < 0 ? limits.min[j] : limits.max[j];
            const double most = std::isfinite(end) ? 0.85 * std::fabs(end - folded[j]) : std::fabs(fold.by[j]);
            folded[j] += std::copysign(std::min(std::fabs(fold.by[j]), most), fold.by[j]);
        }
        SCOPED_TRACE(std::string("folded: ") + fold.name);
        const ProgramRun run = RunProgram("unfold.xml",
                                          Joint(folded, 1, 100, 100, 0) + "<Path Nr=\"2\" File=\"oval.csv\" VelMMS=\"" +
                                              std::to_string(vel) + "\"/>\n",
                                          100, 20000);
        // Where the way leaves the arm's reach or runs a joint into its
        // range end the kinematic refuses and the arm brakes before it:
        // judged all the same.
        ASSERT_TRUE(run.ended);
        const SetPointVerdict joints = Judge(run.points, limits);
        EXPECT_EQ(joints.violations, std::vector<std::string>{}) << Figures(joints);
        EXPECT_EQ(run.monitorActions, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RobotPathFileFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
