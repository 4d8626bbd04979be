// Programs with a Path command (a CSV file of points) on every kinematic
// family of the rig (KinematicFamilyRig.h), every set-point judged against
// the robot's own limits and the set-point monitor quiet:
// - from rest around an oval of points 1 mm apart at 250 mm/s: the first
//   cycle used to jump to the full speed (A1 at several times its
//   acceleration), and on the arcs the cycles alternated between a full
//   step and almost none (a cycle ended at each point it reached): now it
//   ramps, no cycle stands mid-path and the TCP keeps AccLin;
// - points 0.05 mm apart at 50 mm/s: the cycles moved one to three points
//   (the path took about twice its least time); now within a small factor
//   of the least time;
// - a stop and a pause mid-path come to rest within the limits, and the
//   paused path continues from where it stands to its end.

#include "KinematicFamilyRig.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

class RobotPathFileFamilyTest : public KinematicFamilyRig, public testing::WithParamInterface<KinematicFamily> {
protected:
    // The Path command refuses a robot that cannot move along both x and y
    // (the two-rail delta): nothing to judge there.
    bool RefusesPaths() const
    {
        return !Published().cartesianAxisAvailable[0] || !Published().cartesianAxisAvailable[1];
    }
    static constexpr const char* kRefused = "the robot cannot move along x and y: the Path command refuses it";

    // An oval from the home TCP: two half circles of radius mm joined by
    // straights, points spacing mm apart along it (the last one home).
    std::vector<std::array<double, 3>> Oval(double radius, double straight, double spacing) const
    {
        const double arc = M_PI * radius;
        const double length = 2 * (arc + straight);
        const auto at = [&](double s) -> std::array<double, 3> {
            if (s < straight)
                return {s, 0, 0};
            s -= straight;
            if (s < arc) {
                const double a = s / radius;
                return {straight + radius * std::sin(a), radius - radius * std::cos(a), 0};
            }
            s -= arc;
            if (s < straight)
                return {straight - s, 2 * radius, 0};
            const double a = (s - straight) / radius;
            return {-radius * std::sin(a), radius + radius * std::cos(a), 0};
        };
        std::vector<std::array<double, 3>> points;
        const int count = static_cast<int>(std::lround(length / spacing));
        for (int i = 0; i <= count; ++i)
            points.push_back(at(std::min(length, i * spacing)));
        return points;
    }

    // Writes the points (offsets from the home TCP, taken InPlane) as a CSV
    // file; returns the Path element (command 2 after the joint move home).
    std::string PathOver(const std::vector<std::array<double, 3>>& offsets, double vel)
    {
        const DataTypes::Vector3 home = HomeTcp();
        std::string csv;
        char line[96];
        for (const std::array<double, 3>& offset : offsets) {
            const std::array<double, 3> o = InPlane(offset);
            std::snprintf(line, sizeof line, "%.4f;%.4f;%.4f\n", home.x + o[0], home.y + o[1], home.z + o[2]);
            csv += line;
        }
        m_Root.WriteFile("Data/Programs/oval.csv", csv);
        char element[128];
        std::snprintf(element, sizeof element, "<Path Nr=\"2\" File=\"oval.csv\" VelMMS=\"%g\"/>\n", vel);
        return Joint(HomeJoints(), 1, 100, 100, 0) + element;
    }

    struct PathFigures {
        int moving = 0; // cycles from the first step of the path to its last
        int standing = 0; // cycles without a step among them
    };
    // The Path's cycles (command 1 from 0) of run.
    static PathFigures PathCycles(const ProgramRun& run)
    {
        PathFigures figures;
        int first = -1, last = -1;
        for (std::size_t i = 1; i < run.points.size(); ++i)
            if (run.command[i] == 1 && run.points[i] != run.points[i - 1]) {
                first = first < 0 ? static_cast<int>(i) : first;
                last = static_cast<int>(i);
            }
        for (int i = first; i >= 0 && i <= last; ++i) {
            ++figures.moving;
            if (run.points[static_cast<std::size_t>(i)] == run.points[static_cast<std::size_t>(i) - 1])
                ++figures.standing;
        }
        return figures;
    }

    // Every set-point within the joints' limits, the TCP within AccLin on
    // the Path's cycles.
    void ExpectWithinLimits(const ProgramRun& run)
    {
        const SetPointLimits limits = Limits();
        const SetPointVerdict joints = Judge(run.points, limits);
        EXPECT_EQ(joints.violations, std::vector<std::string>{}) << Figures(joints);
        const TcpVerdict tcp = JudgeTcp(TcpOf(run.points), limits, 1.0, 1.0, During(run, {1}));
        EXPECT_EQ(tcp.violations, std::vector<std::string>{}) << "TCP at " << tcp.worstAcc << " of its acceleration";
        EXPECT_EQ(run.monitorActions, 0u);
    }
};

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

// A stop or a pause after a fifth of a second on the oval: the arm comes to
// rest within the limits; the paused path continues from where the brake
// left it (past the point it was heading for, beside the path) to its end,
// also when the continue comes while the brake still moves the arm (it used
// to head back to that point and turn about there at speed).
TEST_P(RobotPathFileFamilyTest, AStopAndAPauseMidPathComeToRestAndAPausedPathContinues)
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

INSTANTIATE_TEST_SUITE_P(Families, RobotPathFileFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
