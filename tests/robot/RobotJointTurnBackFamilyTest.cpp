// Blended joint programs whose corners turn joints back, on every kinematic
// family of the rig (KinematicFamilyRig.h), every set-point judged at the
// drives' side against the robot's own limits and the set-point monitor
// quiet: out and back to the same point (every joint reverses), a corner
// where one joint reverses, one goes on and one stops, and a corner of about
// 170 degrees in joint space. A blend joins the legs' velocities; where a
// joint reverses it needs the time its acceleration takes to turn it round,
// and a blend that took less (none at all where every joint reverses
// exactly) turned the joints in a cycle, at tens of times their
// acceleration.

#include "KinematicFamilyRig.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

class RobotJointTurnBackFamilyTest : public KinematicFamilyRig, public testing::WithParamInterface<KinematicFamily> {
protected:
    // The joints the programs move: A1 to A3, as many as the robot has.
    static std::size_t Moved(const SetPointLimits& limits) { return std::min<std::size_t>(limits.joints, 3); }
    // Joints from home by the steps (in fifths of each joint's range, A1
    // to A3), each towards the side with room for two such steps.
    std::array<double, 6> Away(const std::array<double, 3>& steps, const SetPointLimits& limits) const
    {
        std::array<double, 6> joints = HomeJoints();
        for (std::size_t j = 0; j < Moved(limits); ++j) {
            const double fifth = 0.2 * (limits.max[j] - limits.min[j]);
            const double side = joints[j] + 2.0 * fifth <= limits.max[j] ? 1.0 : -1.0;
            joints[j] += side * steps[j] * fifth;
        }
        return joints;
    }
};

struct TurnBack {
    const char* name;
    std::array<double, 3> corner; // the blended corner, steps from home (Away)
    std::array<double, 3> end; // where the program ends, steps from home
};

TEST_P(RobotJointTurnBackFamilyTest, BlendedJointCornersThatTurnJointsBackKeepEveryJointWithinItsAcceleration)
{
    BuildFamily(GetParam());
    ASSERT_FALSE(HasFatalFailure());
    const SetPointLimits limits = Limits();
    const std::vector<TurnBack> programs = {
        {"out and back to the same point: every joint reverses", {1, 1, 1}, {0, 0, 0}},
        {"A1 reverses, A2 goes on, A3 stops", {1, 1, 1}, {0, 2, 1}},
        {"a corner turning nearly back", {1, 1, 1}, {0.2, 0.2, 0}},
        {"a corner turning back by a degree or two", {1, 1, 1}, {0.05, 0.05, 0}},
    };
    // At full speed, and slower, where the legs are long enough for a
    // blend on every robot.
    for (const TurnBack& program : programs)
        for (const double vel : {100.0, 40.0}) {
            SCOPED_TRACE(std::string(program.name) + " at " + std::to_string(int(vel)) + " %");
            const std::array<double, 6> end = Away(program.end, limits);
            const std::string text = Joint(HomeJoints(), 1, 100, 100, 0) +
                Joint(Away(program.corner, limits), 2, vel, 100, 80) + Joint(end, 3, vel, 100, 0);
            const ProgramRun run = RunProgram("turnback.xml", text, 100, 5000);
            ASSERT_TRUE(run.ended) << "no end event within " << run.cycles << " cycles";
            ASSERT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
            const SetPointVerdict verdict = Judge(run.points, limits);
            EXPECT_EQ(verdict.violations, std::vector<std::string>{}) << Figures(verdict);
            EXPECT_EQ(MonitorActions(), 0u) << Figures(verdict);
            AcceptMonitorActions();
            ASSERT_FALSE(run.points.empty());
            for (std::size_t j = 0; j < Moved(limits); ++j)
                EXPECT_NEAR(run.points.back()[j], end[j], 1e-3) << "A" << j + 1 << " ends where the program does";
        }
}

INSTANTIATE_TEST_SUITE_P(Families, RobotJointTurnBackFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
