// Every refusal of a kinematic brakes, whatever it threw: a Cartesian jog
// that turns into a direction the robot cannot move in (the two-rail
// delta throws a plain exception for y) comes to rest within the joints'
// limits instead of the set-point freezing, and the refusal is logged once
// while it repeats, not every cycle. On every kinematic family of the rig:
// where the robot takes the direction, the jog goes on within its limits.
// A program or a move-to whose step the virtual box refuses brakes on
// beyond the box's face within the joints' limits.

#include "RobotMotionEdgeTestSupport.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

namespace ZorvanTest {
namespace {

using Zorvan::MotionType;
using Zorvan::Logging::LogLevel;

class RobotRefusalFamilyTest : public RobotMotionEdgeFixture, public testing::WithParamInterface<KinematicFamily> {};

std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& part)
{
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(part) != std::string::npos;
    }));
}

TEST_P(RobotRefusalFamilyTest, AJogIntoADirectionTheKinematicRefusesBrakesAndIsLoggedOnce)
{
    for (const MotionType mode : {MotionType::CartBase, MotionType::CartTool}) {
        const bool tool = mode == MotionType::CartTool;
        SCOPED_TRACE(tool ? "CartTool" : "CartBase");
        BuildFamily(GetParam());
        ASSERT_FALSE(HasFatalFailure());
        robot->SetMotionMode(mode);
        Record();
        DrainRelay();
        Jog({25, 0, 25}, 150); // in every plane arm's plane, at speed
        Jog({25, 30, 25}, 150); // now with y
        Jog({}, 300);
        const Points points = SetPoints();
        EXPECT_EQ(Violations(points, Limits(), 1.0, 1.0), std::vector<std::string>{});
        const auto errors = Lines(LogLevel::ERROR);
        const std::string line = tool ? "Error during cart-tool motion:" : "Error during cart-base motion:";
        EXPECT_LE(CountContaining(errors, line), 1u) << "a refusal repeated every cycle is logged once";
        if (std::string(GetParam().name) == "Delta2Lin") {
            EXPECT_EQ(CountContaining(errors, line + std::string(" Kinematics Error Delta2: Y motion is not allowed")),
                      1u);
            EXPECT_EQ(Published().kinematicState, 0) << "the refusal ended with the jog";
        }
        EXPECT_TRUE(robot->IsStanding());
        robot.reset();
    }
}

// A program's and a move-to's joint move of A1 at full speed runs into the
// virtual box (its face across the TCP's way where A1 moves at speed): the
// box refuses the step and the run ends in that error, and the arm brakes
// on beyond the face within its joints' limits. Before, the brake's own
// steps were refused by the box as well and the set-point froze (A2 of the
// six-axis arm at 35 times its acceleration, kept from the drives by the
// set-point monitor).
TEST_P(RobotRefusalFamilyTest, AProgramOrAMoveToIntoTheVirtualBoxBrakesBeyondItsFaceWithinTheLimits)
{
    // The move once without the box: the face goes where it is at speed.
    std::size_t axis = 0;
    float face = 0, way = 0;
    for (const char* run : {"the way", "a program", "a move-to"}) {
        SCOPED_TRACE(run);
        const bool program = std::string(run) == "a program";
        const bool box = std::string(run) != "the way";
        BuildFamily(GetParam());
        ASSERT_FALSE(HasFatalFailure());
        const std::array<float, 9> to = HomeWithA1(40);
        std::array<double, 6> target{};
        std::copy_n(to.begin(), target.size(), target.begin());
        if (box) {
            DataTypes::Vector3 min = HomeTcp() - DataTypes::Vector3{5000, 5000, 5000};
            DataTypes::Vector3 max = HomeTcp() + DataTypes::Vector3{5000, 5000, 5000};
            float* bound = axis == 0 ? (way > 0 ? &max.x : &min.x)
                : axis == 1          ? (way > 0 ? &max.y : &min.y)
                                     : (way > 0 ? &max.z : &min.z);
            *bound = face;
            robot->SetVirtualBox(true, min, max);
        }
        if (program)
            Load(robot->GetIPO(), "box.xml", Joint(target, 1, 100, 100, 0));
        else
            robot->GetMoveToIPO().MoveJoint(to, 100, -1);
        Record();
        m_Events.Take();
        std::string refusal;
        ASSERT_TRUE(program ? robot->StartProgram(&refusal) : robot->StartMoveTo(&refusal)) << refusal;
        if (!box) {
            const double third = m_Family.home[0] + 40.0 / 3;
            for (int c = 0; c < 2000 && Published().targetJointPos[0] < third; ++c)
                Run();
            ASSERT_TRUE(A1AtSpeed());
            const DataTypes::Vector3 step = tcp.back() - tcp[tcp.size() - 2];
            const float d[3] = {step.x, step.y, step.z};
            const float p[3] = {tcp.back().x, tcp.back().y, tcp.back().z};
            axis = static_cast<std::size_t>(
                std::max_element(d, d + 3, [](float a, float b) { return std::fabs(a) < std::fabs(b); }) - d);
            way = d[axis];
            face = p[axis];
        }
        RunToRest();
        const SetPointVerdict verdict = Judge(SetPoints(), Limits());
        EXPECT_EQ(verdict.violations, std::vector<std::string>{}) << Figures(verdict);
        if (box) {
            const std::vector<std::string> ends = EndsOf(m_Events.Take(), program ? "box.xml" : "MoveTo");
            ASSERT_EQ(ends.size(), 1u);
            EXPECT_THAT(ends[0], testing::HasSubstr("Virtual box violated"));
            const DataTypes::Vector3 rest = Tcp();
            const float r[3] = {rest.x, rest.y, rest.z};
            EXPECT_GT((r[axis] - face) * way, 0.0f) << "braked on beyond the face";
        }
        robot.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RobotRefusalFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
