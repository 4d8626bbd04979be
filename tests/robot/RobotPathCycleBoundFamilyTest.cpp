// Cartesian paths whose joints turn fast within a few cycles, on every
// kinematic family of the rig (KinematicFamilyRig.h), every set-point judged
// against each joint's velocity and acceleration limit as the drives
// receive it:
// - a line out to 2 mm short of where the robot's kinematic refuses the
//   pose (the edge of reach on an arm), and straight back: the joints are
//   fastest at the far end, in the out line's last cycle and the return
//   line's first;
// - blended lines after a joint move: a joint's velocity turns within the
//   cycle where a line meets its blend.
// The path's time scale, planned from points cycles apart, used to leave
// such steps unbounded (the SCARAs' A3 at up to 1.06 times its
// acceleration, the two-rail delta's A1 at 1.04 in its blends); the
// set-point monitor, which fails every test of the fixture when it acts,
// proves the limits as well.

#include "KinematicFamilyRig.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

class RobotPathCycleBoundFamilyTest : public KinematicFamilyRig, public testing::WithParamInterface<KinematicFamily> {
protected:
    // How far (mm, at most `most`) the TCP can go from home along the
    // offset direction (taken InPlane) before the kinematic refuses the
    // pose, followed in steps of a tenth of a millimetre as a path would.
    double Edge(const std::array<double, 3>& direction, double most) const
    {
        const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = robot->CloneKinematic();
        const std::array<double, 3> d = InPlane(direction);
        std::array<float, 9> joints = m_Home.targetJointPos;
        kinematic->SetJoints(joints, false);
        constexpr double Step = 0.1;
        double reached = 0.0;
        for (double s = Step; s <= most; s += Step) {
            DataTypes::Matrix44 pose = m_Home.tcp;
            const DataTypes::Vector3 p = HomeTcp();
            pose.SetTranslation(static_cast<float>(p.x + d[0] * s), static_cast<float>(p.y + d[1] * s),
                                static_cast<float>(p.z + d[2] * s));
            try {
                kinematic->SetPosition(pose, joints);
                kinematic->GetJoints(joints);
            } catch (const std::exception&) {
                break;
            }
            reached = s;
        }
        return reached;
    }

    // Runs the program after a joint move home; it must end (EXECEND) with
    // every set-point within each joint's limits.
    void RunAndJudge(const std::string& name, const std::string& program)
    {
        SCOPED_TRACE(name);
        const SetPointLimits limits = Limits();
        const ProgramRun run = RunProgram("bound.xml", Joint(HomeJoints(), 1, 100, 100, 0) + program, 100, 20000);
        ASSERT_TRUE(run.ended) << "no end event within " << run.cycles << " cycles";
        ASSERT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
        const SetPointVerdict verdict = Judge(run.points, limits);
        EXPECT_EQ(verdict.violations, std::vector<std::string>{}) << Figures(verdict);
        EXPECT_EQ(run.monitorActions, 0u) << Figures(verdict);
    }
};

TEST_P(RobotPathCycleBoundFamilyTest, ALineOutToTheEdgeOfReachAndStraightBackKeepsEveryJointWithinItsLimits)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    const float vel = static_cast<float>(Limits().cartVel);
    for (const std::array<double, 3>& direction :
         std::vector<std::array<double, 3>>{{1, 0, 0}, {0, 0, 1}, {0.6, 0, -0.8}}) {
        const double edge = Edge(direction, 300);
        if (edge < 10)
            continue; // the robot cannot go out that way at all
        const double out = edge >= 300 ? edge : edge - 2.0;
        const std::array<double, 3> to{direction[0] * out, direction[1] * out, direction[2] * out};
        char name[128];
        std::snprintf(name, sizeof name, "out %.1f mm along (%g, %g, %g) and back", out, direction[0], direction[1],
                      direction[2]);
        RunAndJudge(name,
                    Linear(static_cast<float>(to[0]), static_cast<float>(to[1]), static_cast<float>(to[2]), vel, 0, 2) +
                        Linear(0, 0, 0, vel, 0, 3));
    }
}

TEST_P(RobotPathCycleBoundFamilyTest, BlendedLinesAfterAJointMoveKeepEveryJointWithinItsLimits)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    const float vel = static_cast<float>(Limits().cartVel);
    for (const float smooth : {30.0f, 100.0f}) {
        RunAndJudge("a blended square, smoothing " + std::to_string(smooth),
                    Linear(40, 0, 0, vel, smooth, 2) + Linear(40, 40, 0, vel, smooth, 3) +
                        Linear(0, 40, 0, vel, smooth, 4) + Linear(0, 0, 0, vel, 0, 5));
        RunAndJudge("a blended zigzag down, smoothing " + std::to_string(smooth),
                    Linear(30, 0, -20, vel, smooth, 2) + Linear(0, 30, -40, vel, smooth, 3) +
                        Linear(30, 30, -20, vel, smooth, 4) + Linear(0, 0, 0, vel, 0, 5));
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RobotPathCycleBoundFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
