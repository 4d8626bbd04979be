// A project's home position on every kinematic family of the rig
// (KinematicFamilyRig.h): the nine values a project names whatever robot it
// runs (the demo project's for a six-axis arm) on robots with fewer joints.
// The values beyond the robot's joints are ignored with a WARN line each,
// and joint programs run to their end within the limits.

#include "KinematicFamilyRig.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

using Zorvan::Logging::LogLevel;

class RobotHomePositionFamilyTest : public KinematicFamilyRig, public testing::WithParamInterface<KinematicFamily> {};

TEST_P(RobotHomePositionFamilyTest, HomeValuesBeyondTheRobotsJointsAreIgnoredAndJointMovesRun)
{
    // The family's own home, and 45 for every robot joint beyond the family's.
    KinematicFamily family = GetParam();
    const std::size_t joints = [&] {
        BuildFamily(family);
        const std::size_t n = Limits().joints;
        robot.reset();
        return n;
    }();
    ASSERT_GT(joints, 0u);
    for (std::size_t j = joints; j < 6; ++j)
        family.home[j] = 45;
    DrainRelay();
    BuildFamily(family);
    ASSERT_FALSE(HasFatalFailure());

    std::vector<std::string> expected;
    for (std::size_t j = joints; j < 6; ++j)
        expected.push_back("RobotMaster: home position value 45.00 of A" + std::to_string(j + 1) +
                           " ignored, the robot has " + std::to_string(joints) + " joints");
    EXPECT_EQ(TextsOf(m_BuildLog, LogLevel::WARN), expected);
    for (std::size_t j = joints; j < 6; ++j)
        EXPECT_EQ(Published().targetJointPos[j], 0.0f) << "A" << j + 1;

    // There and back on A1, as a pick-and-return program moves.
    std::array<double, 6> out = HomeJoints();
    out[0] += 20;
    for (std::size_t j = joints; j < 6; ++j)
        out[j] = 0;
    std::array<double, 6> home = out;
    home[0] -= 20;
    const ProgramRun run = RunProgram("home.xml", Joint(out, 1, 100, 100, 0) + Joint(home, 2, 100, 100, 0));
    ASSERT_TRUE(run.ended) << "no end event within " << run.cycles << " cycles";
    EXPECT_EQ(run.end.event, Zorvan::EXECEND) << run.end.text;
    const SetPointVerdict verdict = Judge(run.points, Limits());
    EXPECT_EQ(verdict.violations, std::vector<std::string>{}) << Figures(verdict);
    EXPECT_NEAR(Published().targetJointPos[0], family.home[0], 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Families, RobotHomePositionFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
