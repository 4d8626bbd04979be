// Whole programs on every kinematic family of the rig (KinematicFamilyRig.h)
// at each robot's full Cartesian speed, every set-point judged at the
// drives' side against the robot's own limits:
// - blended programs that used to hang the path generator or crawl (a line
//   to the pose the robot stands at, as taught to three decimals; a line out
//   and straight back; a corner of 179 degrees; very short legs between
//   blended corners; a raster whose blends turn nearly back) end within a
//   ceiling of cycles that the limits bound;
// - a full circle keeps the TCP within its acceleration;
// - a path into a pose the kinematic refuses (a joint's range, out of reach,
//   a singularity, a delta's linkage) is refused before the robot moves,
//   with EXECERROR naming the command and the reason.

#include "KinematicFamilyRig.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

using ::testing::StartsWith;

class RobotPathFamilyTest : public KinematicFamilyRig, public testing::WithParamInterface<KinematicFamily> {
protected:
    // A Cartesian program: its text (after a joint move home as command
    // 1), the lengths of its legs (mm) and how many of its corners may stop.
    struct Program {
        std::string name;
        std::string text;
        std::vector<double> legs;
        // The Cartesian commands' indices (from 0) where the program has
        // more than its legs (1 to the number of legs without).
        std::vector<int> cartesian = {};
        int startAt = -1; // the command CMD StartAt starts it at; -1: from the start
    };

    // The cycles a program may take at most: the joint move home, then each
    // leg from rest to rest at the TCP's speed and acceleration (a stop at
    // every corner is allowed), twice over, and a second of slack. A blend
    // that crawls, or a path that never ends, passes it.
    int Ceiling(const std::vector<double>& legs, const SetPointLimits& limits) const
    {
        double seconds = 1.0;
        for (const double leg : legs)
            seconds += leg / limits.cartVel + 2.0 * limits.cartVel / limits.cartAcc + 0.1;
        return static_cast<int>(2.0 * seconds / limits.cycleSeconds);
    }

    // Runs the program, which must end (EXECEND) within its ceiling with
    // every set-point within the joints' limits and, on its Cartesian
    // commands (2 on), the TCP within its acceleration.
    void RunAndJudge(const Program& program)
    {
        SCOPED_TRACE(program.name);
        const SetPointLimits limits = Limits();
        const std::string text = Joint(HomeJoints(), 1, 100, 100, 0) + program.text;
        const ProgramRun run = RunProgram("family.xml", text, 100, Ceiling(program.legs, limits), program.startAt);
        ASSERT_TRUE(run.ended) << "no end event within " << run.cycles << " cycles";
        ASSERT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
        if (program.startAt >= 0) {
            const auto first = std::find_if(run.command.begin(), run.command.end(), [](int c) { return c >= 0; });
            ASSERT_NE(first, run.command.end());
            EXPECT_EQ(*first, program.startAt) << "the run did not start where it was positioned";
        }
        const SetPointVerdict joints = Judge(run.points, limits);
        std::vector<int> cartesian = program.cartesian;
        for (int c = 1; cartesian.empty() && c <= static_cast<int>(program.legs.size()); ++c)
            cartesian.push_back(c);
        const TcpVerdict tcp = JudgeTcp(TcpOf(run.points), limits, 1.0, 1.0, During(run, cartesian));
        EXPECT_EQ(tcp.violations, std::vector<std::string>{}) << "TCP at " << tcp.worstAcc << " of its acceleration";
    }
};

TEST_P(RobotPathFamilyTest, BlendedProgramsThatTurnBackRepeatAPointOrHaveShortLegsEndWithinTheLimits)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    const float vel = static_cast<float>(Limits().cartVel);
    std::vector<Program> programs = {
        {"a line to where the robot stands, as taught to three decimals, then lines",
         Linear(0.0004f, -0.0003f, 0.0002f, vel, 100, 2) + Linear(40, 0, 0, vel, 100, 3) + Linear(40, 40, 0, vel, 0, 4),
         {0, 40, 40}},
        {"out and straight back", Linear(60, 0, 0, vel, 80, 2) + Linear(0, 0, 0, vel, 0, 3), {60, 60}},
        {"a corner of 179 degrees",
         Linear(60, 0, 0, vel, 80, 2) + Linear(0, 60 * std::tan(1.0f * 3.14159265f / 180), 0, vel, 0, 3),
         {60, 60}},
    };
    for (const float leg : {0.01f, 0.1f}) {
        programs.push_back({"a blended leg of " + std::to_string(leg) + " mm",
                            Linear(40, 0, 0, vel, 50, 2) + Linear(40, leg, 0, vel, 50, 3) + Linear(0, 40, 0, vel, 0, 4),
                            {40, leg, 57}});
    }
    Program raster{"a raster of 60 mm rows 5 mm apart, smoothing 100 %", "", {}};
    for (int row = 0; row < 4; ++row) {
        raster.text += Linear(row % 2 == 0 ? 60.0f : 0.0f, 5.0f * static_cast<float>(row), 0, vel,
                              row < 3 ? 100.0f : 0.0f, row + 2);
        raster.legs.push_back(60);
    }
    programs.push_back(raster);
    for (const Program& program : programs) {
        RunAndJudge(program);
    }
}

// Lines out and straight back, blended at both turns, in a counted loop:
// run from the start, and entered by CMD StartAt on the return leg while
// the robot stands where that leg ends (so the leg has no length and the
// loop turns back out from there). Both used to keep the path generator
// busy without end.
TEST_P(RobotPathFamilyTest, BlendedLinesBackAndForthInALoopEndAlsoWhenStartedOnTheReturnLeg)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    const float vel = static_cast<float>(Limits().cartVel);
    // Commands from 0: the joint move home, the loop, out, back, its end.
    const std::string loop = "<Loop Nr=\"2\" Mode=\"Count\" Times=\"3\"/>\n" + Linear(0, 30, 0, vel, 80, 3) +
        Linear(0, 0, 0, vel, 80, 4) + "<EndLoop Nr=\"5\"/>\n";
    RunAndJudge({"three times out and back", loop, {30, 30, 30, 30, 30, 30}, {2, 3}});
    RunAndJudge({"entered on the return leg", loop, {0, 30, 30, 30, 30, 30, 30, 30}, {2, 3}, 3});
}

// A full circle at the robot's full speed: the turn (speed² / radius) and
// the change of speed together keep the TCP within its acceleration: the
// gantry's circle of radius 100 mm at 548 mm/s turns at 1.5 times it, the
// delta's of 150 mm at 2000 mm/s at 2.7 times (and used to run at 1.10
// times it, its joints being fast enough).
TEST_P(RobotPathFamilyTest, AFullCircleAtFullSpeedKeepsTheTcpWithinItsAcceleration)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    const std::string family = GetParam().name;
    const double radius = family == "Gantry3" ? 100 : family == "DeltaRot" ? 150 : 40;
    const float vel = family == "Gantry3" ? 548.0f : static_cast<float>(Limits().cartVel);
    const float r = static_cast<float>(radius);
    RunAndJudge({"a full circle of radius " + std::to_string(radius) + " mm",
                 Linear(r, 0, 0, vel, 0, 2) + Circular({0, radius, 0}, {-radius, 0, 0}, vel, 0, 3, 360) +
                     Linear(0, 0, 0, vel, 0, 4),
                 {radius, 2 * M_PI * radius, radius}});
}

// A line to the point where the robot already stands (a point taught
// twice), blended into a circle, runs as it does before a line: the line
// has no length and so no direction, and the blend at its stopped corner
// used to stand still at its start ("the blend of command 3 cannot be
// taken, its curve stands still").
TEST_P(RobotPathFamilyTest, APointTaughtTwiceBlendedIntoACircleRunsAsBeforeALine)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    const float vel = static_cast<float>(Limits().cartVel);
    const double arc = 20 * M_PI;
    RunAndJudge({"a line to where the robot stands, blended into a circle",
                 Linear(0, 0, 0, vel, 100, 2) + Circular({20, 20, 0}, {40, 0, 0}, vel, 0, 3),
                 {0, arc}});
    RunAndJudge(
        {"a point taught twice, blended into a circle",
         Linear(40, 0, 0, vel, 100, 2) + Linear(40, 0, 0, vel, 100, 3) + Circular({60, 20, 0}, {80, 0, 0}, vel, 0, 4),
         {40, 0, arc}});
    RunAndJudge({"the same before a line",
                 Linear(40, 0, 0, vel, 100, 2) + Linear(40, 0, 0, vel, 100, 3) + Linear(80, 0, 0, vel, 0, 4),
                 {40, 0, 40}});
}

INSTANTIATE_TEST_SUITE_P(Families, RobotPathFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

// A path into a pose the robot's kinematic refuses is refused while it is
// planned: EXECERROR names the command and the reason, and no set-point
// moves. (The robot used to run along it at full speed and stop dead where
// the pose was refused.)
class RobotPathRefusalTest;

struct Refusal {
    const char* family;
    const char* name;
    // The program: command 1, from where the robot stands.
    std::string (*program)(const RobotPathRefusalTest& rig);
    const char* text; // the EXECERROR text up to the reason's details
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.family << ": " << refusal.name; }

class RobotPathRefusalTest : public KinematicFamilyRig, public testing::WithParamInterface<Refusal> {
public:
    // A line to an offset from where the robot stands, as command 1.
    std::string Line(float dx, float dy, float dz, float vel) const { return Linear(dx, dy, dz, vel, 0, 1); }
    DataTypes::Vector3 Home() const { return HomeTcp(); }
};

TEST_P(RobotPathRefusalTest, APathIntoARefusedPoseIsRefusedBeforeTheRobotMoves)
{
    const Refusal& c = GetParam();
    BuildFamily(FamilyNamed(c.family));
    ASSERT_FALSE(HasFatalFailure());
    const SetPointLimits limits = Limits();
    const ProgramRun run = RunProgram("refused.xml", c.program(*this), 100, 2000);
    ASSERT_TRUE(run.ended) << "no end event within " << run.cycles << " cycles";
    EXPECT_EQ(run.end.event, Zorvan::EXECERROR);
    EXPECT_EQ(run.end.command, 0);
    EXPECT_THAT(run.end.text, StartsWith(c.text));
    ASSERT_FALSE(run.points.empty());
    for (const SetPoint& point : run.points)
        ASSERT_EQ(point, run.points.front()) << "the robot moved";
    EXPECT_EQ(Judge(run.points, limits).violations, std::vector<std::string>{});
}

const Refusal kRefusals[] = {
    // The TCP stands at z = 300 + A1 and A1 reaches down to -200 mm.
    {"ScaraTool", "a vertical line from z 200 down to z 50",
     [](const RobotPathRefusalTest& rig) { return rig.Line(0, 0, -150, 1000); },
     "PathGen ERROR: command 1 (CommandLinear) leads into a pose the robot refuses: Joint limit min reached in A1 ("},
    // It reaches about 510 mm from its A2 axis.
    {"Arm4", "a line out of reach",
     [](const RobotPathRefusalTest& rig) { return rig.Line(rig.Home().x * 0.5f + 300, 0, 0, 400); },
     "PathGen ERROR: command 1 (CommandLinear) leads into a pose the robot refuses: Out of reach"},
    // Across its base axis, within 100 mm of which it has no solution.
    {"Arm5", "a line across the base axis",
     [](const RobotPathRefusalTest& rig) { return rig.Line(-2 * rig.Home().x, -2 * rig.Home().y, 0, 500); },
     "PathGen ERROR: command 1 (CommandLinear) leads into a pose the robot refuses: Center singularity"},
    // Every joint within its range, a lower arm leaning too far.
    {"DeltaRot", "a joint move into its linkage's limit",
     [](const RobotPathRefusalTest&) {
         return Joint({-20, 30, 60, 0, 0, 0}, 1, 100, 100, 0);
     },
     "PathGen ERROR: command 1 (CommandJoint) leads into a pose the robot refuses: Ball joints limited in linkage"},
};

// Blended lines recorded where a joint turns round inside the blend, its
// acceleration peaking between the points a coarse look at the path takes
// cycles apart: from rest at the start joints, each line to its absolute
// TCP position (the start's orientation) at its speed, smoothing 20 %. The
// set-point monitor must not act.
struct RecordedRun {
    const char* family;
    const char* name;
    std::array<double, 9> start;
    std::vector<std::array<float, 4>> lines; // x, y, z (mm), vel (mm/s)
};

void PrintTo(const RecordedRun& run, std::ostream* out) { *out << run.family << ": " << run.name; }

class RobotPathRecordedRunTest : public KinematicFamilyRig, public testing::WithParamInterface<RecordedRun> {};

TEST_P(RobotPathRecordedRunTest, KeepsEveryJointWithinItsLimits)
{
    const RecordedRun& c = GetParam();
    KinematicFamily family = FamilyNamed(c.family);
    family.home = c.start;
    BuildFamily(family);
    ASSERT_FALSE(HasFatalFailure());
    const DataTypes::Vector3 at = HomeTcp();
    std::string text;
    int nr = 1;
    for (const auto& [x, y, z, vel] : c.lines)
        text += RobotProgramTest::Linear(x - at.x, y - at.y, z - at.z, vel, 20, nr++);
    const ProgramRun run = RunProgram("recorded.xml", text, 100, 5000);
    ASSERT_TRUE(run.ended) << "no end event within " << run.cycles << " cycles";
    EXPECT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
    const SetPointVerdict verdict = Judge(run.points, Limits());
    EXPECT_EQ(verdict.violations, std::vector<std::string>{}) << Figures(verdict);
}

const RecordedRun kRecordedRuns[] = {
    // A1 turns round in the blend of a line at 105.7 mm/s into one at
    // 48.8 mm/s; it was stepped at 1.03 times its acceleration.
    {"ScaraTool",
     "A1 turning round in a blend between two speeds",
     {-95.93993, 30.28138, -93.99448, -3.52375, 0, 0, 0, 0, 0},
     {{392.6148f, -94.6099f, 191.9723f, 105.7f}, {451.3315f, -79.3728f, 199.6423f, 48.8f}}},
};

INSTANTIATE_TEST_SUITE_P(Recorded, RobotPathRecordedRunTest, testing::ValuesIn(kRecordedRuns),
                         [](const testing::TestParamInfo<RecordedRun>& info) {
                             return std::string(info.param.family);
                         });

INSTANTIATE_TEST_SUITE_P(Kinematics, RobotPathRefusalTest, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.family); });

} // namespace
} // namespace ZorvanTest
