// Cartesian moves of programs and move-tos on every kinematic family of the
// rig (KinematicFamilyRig.h) at a quarter of the robot's Cartesian speed
// run at the speed asked: a line or an arc takes about its length over that
// speed (with the ramps the Cartesian acceleration and its rate of change
// allow), unless a joint comes close to its own velocity or acceleration
// limit on the way. A
// planner that sees a change of orientation the arm never makes (a target
// orientation other than the one the forward kinematics gives) stretches
// every move to that turn at the orientation speed: a linear delta's lines
// took 180 degrees / VelOri, whatever their length, with the joints at
// less than half of their velocity.

#include "KinematicFamilyRig.h"
#include "support/PathLeastTime.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

class RobotPathSpeedFamilyTest;

struct Move {
    const char* name;
    // The program after the joint move home (command 0), as command 1.
    std::string (*program)(const RobotPathSpeedFamilyTest& rig, float vel);
    double lengthMm;
};

class RobotPathSpeedFamilyTest : public KinematicFamilyRig, public testing::WithParamInterface<KinematicFamily> {
public:
    std::string Line(float dx, float dy, float dz, float vel) const { return Linear(dx, dy, dz, vel, 0, 1); }
    std::string Arc(float vel) const { return Circular({50, 50, 0}, {100, 0, 0}, vel, 0, 1); }

protected:
    // A quarter of the robot's Cartesian speed.
    float Speed() const { return static_cast<float>(Limits().cartVel / 4.0); }

    // Judges the move among points: the cycles where in holds, from the
    // first set-point that differs from the one before to the last one,
    // against the least time of lengthMm at vel and the joints' shares
    // during them.
    void ExpectAtSpeed(const std::vector<SetPoint>& points, const std::vector<bool>& in, double lengthMm, float vel)
    {
        const SetPointLimits limits = Limits();
        std::size_t first = 0, last = 0;
        for (std::size_t i = 1; i < points.size() && i < in.size(); ++i)
            if (in[i] && points[i] != points[i - 1]) {
                first = first == 0 ? i : first;
                last = i;
            }
        ASSERT_GT(last, first) << "the robot did not move";
        const double seconds = static_cast<double>(last - first + 1) * limits.cycleSeconds;
        const double least = LeastSCurveSeconds(lengthMm, vel, limits.cartAcc, robot->GetMotionLimits().cartAccInc);
        // The joints' shares during the move alone (a joint move home runs
        // at their full speed).
        const std::vector<SetPoint> during(points.begin() + static_cast<std::ptrdiff_t>(first - 1),
                                           points.begin() + static_cast<std::ptrdiff_t>(last + 1));
        const SetPointVerdict joints = Judge(during, limits);
        double share = 0.0;
        for (std::size_t j = 0; j < limits.joints; ++j)
            share = std::max({share, joints.worstVel[j], joints.worstAcc[j]});
        const double factor = seconds / least;
        // A quarter over the least time allows for the planner's sampling
        // and the blend of the Cartesian and the joint profile.
        EXPECT_TRUE(factor <= 1.25 || share >= 0.9)
            << lengthMm << " mm at " << vel << " mm/s took " << seconds << " s, " << factor << " times the least time "
            << least << " s, with " << Figures(joints);
    }
};

const Move kMoves[] = {
    {"a line of 100 mm along x", [](const RobotPathSpeedFamilyTest& r, float v) { return r.Line(100, 0, 0, v); },
     100.0},
    {"a line of 100 mm down and sideways",
     [](const RobotPathSpeedFamilyTest& r, float v) { return r.Line(60, 0, -80, v); }, 100.0},
    {"a half circle of radius 50 mm", [](const RobotPathSpeedFamilyTest& r, float v) { return r.Arc(v); }, M_PI * 50.0},
};

TEST_P(RobotPathSpeedFamilyTest, AMoveRunsAtTheSpeedAskedUnlessAJointIsAtItsLimit)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    const float vel = Speed();
    for (const Move& move : kMoves) {
        SCOPED_TRACE(move.name);
        const ProgramRun run = RunProgram("speed.xml", Joint(HomeJoints(), 1, 100, 100, 0) + move.program(*this, vel));
        ASSERT_TRUE(run.ended) << "no end event within " << run.cycles << " cycles";
        ASSERT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
        ExpectAtSpeed(run.points, During(run, {1}), move.lengthMm, vel);
    }
}

// A move-to a pose (as a front end's Move Cart asks for it) takes the home
// orientation it is given: the line runs at its speed as a program's does.
TEST_P(RobotPathSpeedFamilyTest, AMoveToRunsAtTheSpeedAsked)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    const float vel = Speed();
    const std::array<double, 3> offset = InPlane({100, 0, 0});
    const DataTypes::Vector3 target = HomeTcp() +
        DataTypes::Vector3{static_cast<float>(offset[0]), static_cast<float>(offset[1]), static_cast<float>(offset[2])};
    Zorvan::Programs::IPO& moveTo = robot->GetMoveToIPO();
    moveTo.MoveLinear(target, {m_Home.a, m_Home.b, m_Home.c}, {0, 0, 0}, vel, "#base", 100);
    ASSERT_TRUE(moveTo.IsProgramLoaded());
    Record();
    std::string refusal;
    ASSERT_TRUE(robot->StartMoveTo(&refusal)) << refusal;
    Step();
    EXPECT_LT(StepWhileRunning(moveTo), 3000) << "the move-to did not end";
    Step(25);
    const std::vector<SetPoint> points = sim->setPoints;
    ExpectAtSpeed(points, std::vector<bool>(points.size(), true), 100.0, vel);
}

INSTANTIATE_TEST_SUITE_P(Families, RobotPathSpeedFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
