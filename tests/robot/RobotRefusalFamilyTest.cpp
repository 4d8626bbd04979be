// Every refusal of a kinematic brakes, whatever it threw: a Cartesian jog
// that turns into a direction the robot cannot move in (the two-rail
// delta throws a plain exception for y) comes to rest within the joints'
// limits instead of the set-point freezing, and the refusal is logged once
// while it repeats, not every cycle. On every kinematic family of the rig:
// where the robot takes the direction, the jog goes on within its limits.

#include "RobotMotionEdgeTestSupport.h"

#include <algorithm>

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

INSTANTIATE_TEST_SUITE_P(Families, RobotRefusalFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
