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
//   paused path continues from where it stands to its end;
// - a path or a point sequence into the end of a joint's range brakes to
//   rest before it and stops there with the joint-limit error, also where
//   the tool turns in place into it, and where such a turn was paused;
// - a turn of the tool in place ramps within every joint's limits, also
//   crept over thousands of cycles at a low override.

#include "KinematicFamilyRig.h"

#include "programs/commands/CommandPathSupport.h"
#include "support/PathLeastTime.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

class RobotPathFileFamilyTest : public KinematicFamilyRig, public testing::WithParamInterface<KinematicFamily> {
protected:
    // The PointSequence's acc attributes its runs are judged at (percent of
    // the robot's linear acceleration).
    static constexpr double kSequenceAccelerations[] = {50, 100};
    // The Path command refuses a robot that cannot move along both x and y
    // (the two-rail delta): nothing to judge there.
    bool RefusesPaths() const
    {
        return !Published().cartesianAxisAvailable[0] || !Published().cartesianAxisAvailable[1];
    }
    static constexpr const char* kRefused = "the robot cannot move along x and y: the Path command refuses it";

    // A PointSequence's time (from its first step to its last) and the
    // least time its path allows within each joint's velocity and
    // acceleration and the TCP's speed vel and acceleration (acc percent
    // of AccLin; the profile keeps no jerk), from rest to rest at each
    // corner.
    struct SequenceTiming {
        double seconds = 0;
        double least = 0;
    };
    SequenceTiming TimeSequence(const ProgramRun& run, double vel, double acc) const
    {
        SequenceTiming timing;
        std::size_t first = 0, last = 0;
        for (std::size_t i = 1; i < run.points.size(); ++i)
            if (run.command[i] == 1 && run.points[i] != run.points[i - 1]) {
                first = first == 0 ? i : first;
                last = i;
            }
        if (last <= first)
            return timing;
        const SetPointLimits limits = Limits();
        timing.seconds = static_cast<double>(last - first + 1) * limits.cycleSeconds;
        LeastTimeLimits least;
        least.joints = limits.joints;
        least.vel = limits.vel;
        least.acc = limits.acc;
        least.tcpVel = vel;
        least.tcpAcc = limits.cartAcc * acc / 100.0;
        least.jerkOnStraights = false;
        const std::vector<SetPoint> path(run.points.begin() + static_cast<std::ptrdiff_t>(first - 1),
                                         run.points.begin() + static_cast<std::ptrdiff_t>(last + 1));
        timing.least = LeastPathSeconds(path, TcpOf(path), least);
        return timing;
    }
    // Timed against the whole path, whose reference passes the sharp
    // corners at some speed (its grid is coarser than the steps near a
    // corner): 1.17 to 1.35 times it on the legs of 20 and 30 mm of the
    // corner test, where the profile braked two cycles early, crept onto
    // each corner and stood a cycle at each point (1.26 to 1.55 times),
    // or kept half of each joint's acceleration (up to 1.9 times). The
    // path-time table times the same legs from rest to rest
    // (RobotPathTimeFamilyTest, sequence_*).
    static constexpr double kSequenceTimeBound = 1.45;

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

    // Points spacing mm apart from the home TCP along x, length mm.
    static std::vector<std::array<double, 3>> Straight(double length, double spacing)
    {
        std::vector<std::array<double, 3>> points;
        const int count = static_cast<int>(std::lround(length / spacing));
        for (int i = 0; i <= count; ++i)
            points.push_back({std::min(length, i * spacing), 0, 0});
        return points;
    }

    // The points moved by x mm along x.
    static std::vector<std::array<double, 3>> From(double x, std::vector<std::array<double, 3>> points)
    {
        for (std::array<double, 3>& p : points)
            p[0] += x;
        return points;
    }

    // Writes the points (offsets from the home TCP, taken InPlane) as the
    // CSV file oval.csv, with the orientation columns A, B, C (degrees) of
    // point i where orientation gives them.
    void WritePoints(const std::vector<std::array<double, 3>>& offsets,
                     const std::function<std::array<double, 3>(std::size_t)>& orientation = {})
    {
        const DataTypes::Vector3 home = HomeTcp();
        std::string csv;
        char line[160];
        for (std::size_t i = 0; i < offsets.size(); ++i) {
            const std::array<double, 3> o = InPlane(offsets[i]);
            std::snprintf(line, sizeof line, "%.4f;%.4f;%.4f", home.x + o[0], home.y + o[1], home.z + o[2]);
            csv += line;
            if (orientation) {
                const std::array<double, 3> abc = orientation(i);
                std::snprintf(line, sizeof line, ";%.4f;%.4f;%.4f", abc[0], abc[1], abc[2]);
                csv += line;
            }
            csv += "\n";
        }
        m_Root.WriteFile("Data/Programs/oval.csv", csv);
    }
    // The points written, the Path element over them (command 2 after the
    // joint move home) with the further attributes given.
    std::string PathOver(const std::vector<std::array<double, 3>>& offsets, double vel,
                         const std::function<std::array<double, 3>(std::size_t)>& orientation = {},
                         const std::string& attributes = "")
    {
        WritePoints(offsets, orientation);
        char element[256];
        std::snprintf(element, sizeof element, "<Path Nr=\"2\" File=\"oval.csv\" VelMMS=\"%g\" %s/>\n", vel,
                      attributes.c_str());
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

    // A joint's range narrowed to end where a way from home (the poses of
    // its TCP, home first) takes the joint that moves fastest along it,
    // relative to the joint's velocity; the range as it was in before.
    struct NarrowedRange {
        std::size_t joint = 0;
        double from = 0, to = 0; // the joint at home and at the end
        std::string error; // the start of the kinematic's error text
        std::string name;
        Zorvan::Kinematic::JointLimits before{};
    };
    NarrowedRange NarrowRangeAlong(const std::vector<DataTypes::Matrix44>& poses)
    {
        NarrowedRange range;
        robot->CloneKinematic()->GetMinMaxValues(range.before);
        std::vector<Zorvan::Kinematic::JointArray> along;
        {
            const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = robot->CloneKinematic();
            Zorvan::Kinematic::JointArray joints = m_Home.targetJointPos;
            kinematic->SetJoints(joints, false);
            for (const DataTypes::Matrix44& pose : poses) {
                kinematic->SetPosition(pose, joints);
                kinematic->GetJoints(joints);
                along.push_back(joints);
            }
        }
        const SetPointLimits limits = Limits();
        double fastest = 0;
        for (std::size_t j = 0; j < limits.joints; ++j) {
            const double rate = std::fabs(along.back()[j] - along.front()[j]) / limits.vel[j];
            if (rate > fastest) {
                fastest = rate;
                range.joint = j;
            }
        }
        range.from = along.front()[range.joint];
        range.to = along.back()[range.joint];
        const bool up = range.to > range.from;
        Zorvan::Kinematic::JointLimits minMax = range.before;
        minMax[range.joint][up ? 1 : 0] = static_cast<float>(range.to);
        EXPECT_TRUE(robot->SetMinMaxValues(minMax));
        const std::string axis = "A" + std::to_string(range.joint + 1);
        range.error = std::string(up ? "Joint limit max reached in " : "Joint limit min reached in ") + axis + " (";
        range.name = axis + (up ? " up to " : " down to ") + std::to_string(range.to);
        return range;
    }
    // Along the straight along x from home, end mm out.
    NarrowedRange NarrowRangeAlongX(double end)
    {
        std::vector<DataTypes::Matrix44> poses;
        for (const std::array<double, 3>& offset : Straight(end, 1.0))
            poses.push_back(HomePose(offset, 0));
        return NarrowRangeAlong(poses);
    }
    // Along a turn of the tool in place at home, by degrees about TurnAxis.
    NarrowedRange NarrowRangeAlongTurn(double degrees)
    {
        std::vector<DataTypes::Matrix44> poses;
        for (int d = 0; d <= static_cast<int>(std::ceil(degrees)); ++d)
            poses.push_back(HomePose({0, 0, 0}, std::min<double>(d, degrees)));
        return NarrowRangeAlong(poses);
    }
    // The axis the tool turns about: the base's z, or its y on a robot that
    // moves in its x-z plane.
    DataTypes::Vector3 TurnAxis() const
    {
        return m_Family.planeXZ ? DataTypes::Vector3{0, 1, 0} : DataTypes::Vector3{0, 0, 1};
    }
    // The home pose moved by offset (taken InPlane) and its tool turned by
    // degrees about TurnAxis.
    DataTypes::Matrix44 HomePose(const std::array<double, 3>& offset, double degrees) const
    {
        DataTypes::Matrix44 pose = m_Home.tcp;
        if (degrees != 0)
            pose.RotateAxisAngle(TurnAxis(), static_cast<float>(degrees));
        const std::array<double, 3> o = InPlane(offset);
        const DataTypes::Vector3 p = HomeTcp();
        pose.SetTranslation(static_cast<float>(p.x + o[0]), static_cast<float>(p.y + o[1]),
                            static_cast<float>(p.z + o[2]));
        return pose;
    }
    // Paths whose tool turns in place by kInPlaceTurn degrees from home's
    // orientation: between two points at the same position, and to a first
    // point at the arm's position; each goes on 20 mm along x.
    static constexpr double kInPlaceTurn = 60;
    struct InPlaceTurn {
        const char* name;
        std::vector<std::array<double, 3>> points;
        std::size_t turnedFrom; // the first point turned, the rest keep home's
    };
    static std::vector<InPlaceTurn> InPlaceTurns()
    {
        return {{"turning in place between two points at the same position", {{0, 0, 0}, {0, 0, 0}, {20, 0, 0}}, 1},
                {"turning in place to a first point at the arm's position", {{0, 0, 0}, {20, 0, 0}}, 0}};
    }
    // The orientation columns (A, B, C) of the home tool turned by degrees.
    std::array<double, 3> TurnedABC(double degrees) const
    {
        DataTypes::RobotState turned = m_Home;
        turned.tcp.RotateAxisAngle(TurnAxis(), static_cast<float>(degrees));
        turned.UpdateABC();
        return {turned.a, turned.b, turned.c};
    }
    // The tool can turn about TurnAxis: a turn of 10 degrees moves a joint
    // (a robot without a tool axis keeps its joints and ignores the turn).
    bool TurnsItsTool() const
    {
        const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = robot->CloneKinematic();
        Zorvan::Kinematic::JointArray joints = m_Home.targetJointPos;
        const Zorvan::Kinematic::JointArray home = joints;
        try {
            kinematic->SetJoints(joints, false);
            kinematic->SetPosition(HomePose({0, 0, 0}, 10), joints);
            kinematic->GetJoints(joints);
        } catch (const std::exception&) {
            return false;
        }
        for (std::size_t j = 0; j < joints.size(); ++j)
            if (std::fabs(joints[j] - home[j]) > 1.0f)
                return true;
        return false;
    }

    // The family of the test's parameter, skipped where no turn of the tool
    // can run (the Path command refuses the robot, or it has no tool axis).
    void BuildTurningFamily()
    {
        BuildFamily(GetParam());
        ASSERT_FALSE(HasFatalFailure());
        if (RefusesPaths())
            GTEST_SKIP() << kRefused;
        if (!TurnsItsTool())
            GTEST_SKIP() << "the robot cannot turn its tool: the turn is no motion";
    }

    // Continues the paused program and steps until its end event (and 25
    // cycles on): the set-points recorded since Record() and the monitor's
    // actions since actionsBefore.
    ProgramRun ContinueToTheEnd(std::uint64_t actionsBefore)
    {
        robot->StartProgram();
        ProgramRun run;
        for (int c = 0; c < 20000 && !run.ended; ++c) {
            Step();
            for (const RobotEvent& e : m_Events.Take())
                if (!run.ended && (e.event == Zorvan::EXECEND || e.event == Zorvan::EXECERROR)) {
                    run.ended = true;
                    run.end = e;
                }
        }
        Step(25);
        run.points = sim->setPoints;
        run.monitorActions = robot->GetSetPointMonitorActions() - actionsBefore;
        return run;
    }

    // The run ended with the joint-limit error, at rest just before the end
    // of the range (not short of it), every set-point within the limits
    // and the monitor quiet.
    void ExpectRestBeforeTheRangeEnd(const ProgramRun& run, const NarrowedRange& range, const SetPointLimits& limits)
    {
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.end.event, Zorvan::EXECERROR);
        EXPECT_THAT(run.end.text, testing::HasSubstr(range.error));
        const SetPointVerdict joints = Judge(run.points, limits);
        EXPECT_EQ(joints.violations, std::vector<std::string>{}) << Figures(joints);
        EXPECT_EQ(run.monitorActions, 0u);
        ASSERT_FALSE(run.points.empty());
        const double shortBy = std::fabs(range.to - run.points.back()[range.joint]);
        EXPECT_LT(shortBy, 0.03 * std::fabs(range.to - range.from))
            << "came to rest at " << run.points.back()[range.joint];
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

// A turn of the tool in place paused a third of the way to a joint's range
// end (narrowed to where the turn of 60 degrees takes its joint at 45) and
// continued once the arm stands: the turn goes on from where the brake left
// the tool (the brake, joint by joint, leaves the TCP up to millimetres off
// the point), ramps within every joint's limits and brakes to rest before
// the range end, where the program stops with the joint-limit error. The
// continued run used to turn on from where it had left the tool before the
// pause (a step back by the brake's turn) at the rate it had then.
TEST_P(RobotPathFileFamilyTest, APausedTurnOfTheToolInPlaceContinuesFromWhereItStandsIntoARangeEnd)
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
TEST_P(RobotPathFileFamilyTest, APathContinuedWhileThePausesBrakeStillMovesTheArmKeepsEveryJointsLimits)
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
    cases.push_back({"on the oval", PathOver(Oval(20, 30, 1.0), vel),
                     [&] { return Published().programCommandIndex == 1 && ++cycles > 50; }});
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
TEST_P(RobotPathFileFamilyTest, AProgramStartedAfreshWhileItsStoppedPathStillBrakesKeepsTheLimits)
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
        Step(50);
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
TEST_P(RobotPathFileFamilyTest, AJointRunIntoItsRangeEndBrakesToRestBeforeItAndStopsWithTheLimitError)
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
TEST_P(RobotPathFileFamilyTest, ALookAheadThatMeetsARefusedPoseLogsNoErrorForItsProbes)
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
TEST_P(RobotPathFileFamilyTest, APathThatTurnsBackAtAPointBeyondARangeEndBrakesBeforeItAndLogsTheRefusalOnce)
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

// The same for a PointSequence, which moves by a profile of its own: a
// joint's range end on the way to a point, between two points, and on the
// way to the approach DeltaZ above a point. The sequence used to run into
// the end at speed: the stop took the joint up to 0.65 degrees (0.76 mm on
// the gantry) beyond it, on every family. At half and at all of the
// robot's linear acceleration.
TEST_P(RobotPathFileFamilyTest, APointSequenceIntoAJointsRangeEndBrakesToRestBeforeItAndStopsWithTheLimitError)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const double vel = std::min(400.0, Limits().cartVel);
    const NarrowedRange range = NarrowRangeAlongX(40);
    ASSERT_FALSE(HasFatalFailure());
    const SetPointLimits limits = Limits();

    const struct {
        const char* name;
        std::vector<double> points; // mm along x from home
        double deltaZ;
    } cases[] = {{"on the way to the point", {80}, 0},
                 {"between two points", {20, 80}, 0},
                 {"on the way to above the point", {80}, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + range.name);
        std::vector<std::array<double, 3>> points;
        for (const double x : c.points)
            points.push_back({x, 0, 0});
        WritePoints(points);
        char element[256];
        for (const double acc : kSequenceAccelerations) {
            SCOPED_TRACE("acc " + std::to_string(acc));
            std::snprintf(element, sizeof element,
                          "<PointSequence Nr=\"2\" File=\"oval.csv\" VelMMS=\"%g\" acc=\"%g\" OffsetX=\"0\" "
                          "OffsetY=\"0\" OffsetZ=\"0\" Frame=\"base\" DeltaZ=\"%g\"/>\n",
                          vel, acc, c.deltaZ);
            ExpectRestBeforeTheRangeEnd(RunProgram("sequence.xml", Joint(HomeJoints(), 1, 100, 100, 0) + element, 100,
                                                   20000),
                                        range, limits);
        }
    }
}

// A PointSequence over a few points of a square, down from the approach
// DeltaZ above each and up again, at the robot's full linear acceleration
// and at half of it: every set-point within the joints' limits, the monitor
// quiet, the program at its end. The profile used to count the way on past
// the corner above a point, so the tool turned there at full speed (at half
// the acceleration 15.5 times a joint's acceleration on the six-axis arm,
// 56 on the SCARA, 23 on the gantry). Its profile kept the TCP's
// acceleration only: on the straights between the corners the SCARAs' A1
// went to 1.25 to 1.34 times its acceleration at half the linear
// acceleration, the gantry's A3 and the linear delta's A1 to 1.33 and 1.2
// times at all of it. The time is held against the least time the path
// allows.
TEST_P(RobotPathFileFamilyTest, APointSequenceComesToRestAtEachCornerAboveAPointWithinEveryJointsLimits)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const double vel = std::min(400.0, Limits().cartVel);
    WritePoints({{0, 0, 0}, {30, 0, 0}, {30, 30, 0}, {0, 30, 0}});
    for (const double acc : kSequenceAccelerations) {
        SCOPED_TRACE("acc " + std::to_string(acc));
        char element[256];
        std::snprintf(element, sizeof element,
                      "<PointSequence Nr=\"2\" File=\"oval.csv\" VelMMS=\"%g\" acc=\"%g\" OffsetX=\"0\" "
                      "OffsetY=\"0\" OffsetZ=\"0\" Frame=\"base\" DeltaZ=\"20\"/>\n",
                      vel, acc);
        const ProgramRun run = RunProgram("corners.xml", Joint(HomeJoints(), 1, 100, 100, 0) + element, 100, 20000);
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
        const SetPointVerdict joints = Judge(run.points, Limits());
        EXPECT_EQ(joints.violations, std::vector<std::string>{}) << Figures(joints);
        EXPECT_EQ(run.monitorActions, 0u);
        const SequenceTiming timing = TimeSequence(run, vel, acc);
        EXPECT_LE(timing.seconds, kSequenceTimeBound * timing.least)
            << "least " << timing.least << " s; " << Figures(joints);
    }
}

// A PointSequence paused on a leg at speed, a tenth of a second after it
// began moving, and continued while the arm still brakes (0, 1 or 3 cycles
// later) or once it stands: the arm brakes within the limits, and the
// sequence goes on from where the brake left the tool, from rest, to its
// end; the same for a stop and a fresh start. It used to
// go on from rest at the speed it had before the pause (1.7 to 9 times a
// joint's acceleration on every family), and then with the joints'
// response of the leg it had left (the linear delta's A1 1.2 times).
TEST_P(RobotPathFileFamilyTest, APointSequencePausedOnALegGoesOnFromRestToItsEnd)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    if (RefusesPaths())
        GTEST_SKIP() << kRefused;
    const double vel = std::min(400.0, Limits().cartVel);
    WritePoints({{0, 0, 0}, {40, 0, 0}, {40, 30, 0}});
    char element[256];
    std::snprintf(element, sizeof element,
                  "<PointSequence Nr=\"2\" File=\"oval.csv\" VelMMS=\"%g\" acc=\"100\" OffsetX=\"0\" "
                  "OffsetY=\"0\" OffsetZ=\"0\" Frame=\"base\" DeltaZ=\"10\"/>\n",
                  vel);
    constexpr int untilStanding = -1;
    for (const int wait : {0, 1, 3, untilStanding})
        for (const bool pause : {true, false}) {
            SCOPED_TRACE(
                std::string(pause ? "pause" : "stop") + ", continued " +
                (wait == untilStanding ? std::string("once the arm stands") : std::to_string(wait) + " cycles later"));
            Load(robot->GetIPO(), "paused.xml", Joint(HomeJoints(), 1, 100, 100, 0) + element);
            ASSERT_FALSE(HasFatalFailure());
            robot->SetOverride(100);
            m_Events.Take();
            Record();
            const std::uint64_t actionsBefore = robot->GetSetPointMonitorActions();
            robot->StartProgram();
            for (int c = 0; c < 5000 && Published().programCommandIndex != 1; ++c)
                Step();
            // Into the leg from above the first point to above the second.
            for (int c = 0; c < 5000 && !(Published().programCommandIndex == 1 && Published().cartesianVelocity > 50);
                 ++c)
                Step();
            Step(25);
            ASSERT_GT(Published().cartesianVelocity, 20) << "the tool does not move";
            if (pause)
                robot->PauseProgram(IPO::USER);
            else
                robot->StopProgram(IPO::USER);
            if (wait == untilStanding) {
                for (int c = 0; c < 2000 && !robot->IsStanding(); ++c)
                    Step();
                ASSERT_TRUE(robot->IsStanding());
            } else {
                Step(wait);
            }
            robot->StartProgram();
            bool ended = false;
            for (int c = 0; c < 20000 && !ended; ++c) {
                Step();
                for (const RobotEvent& e : m_Events.Take())
                    ended = ended || e.event == Zorvan::EXECEND || e.event == Zorvan::EXECERROR;
            }
            EXPECT_TRUE(ended) << "the sequence did not end";
            Step(25);
            const SetPointVerdict joints = Judge(sim->setPoints, Limits());
            EXPECT_EQ(joints.violations, std::vector<std::string>{}) << Figures(joints);
            EXPECT_EQ(robot->GetSetPointMonitorActions() - actionsBefore, 0u);
        }
}

INSTANTIATE_TEST_SUITE_P(Families, RobotPathFileFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
