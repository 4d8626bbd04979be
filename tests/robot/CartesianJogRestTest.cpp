// In a Cartesian jog mode the arm stands still exactly while nothing is
// jogged, after a line and after a jog let go, on every kinematic family of
// the rig: the set-point does not change, so that the arm reads as standing and what waits for it
// (a tool, limit or program change) is not refused for a creep of
// rounding.

#include "RobotMotionEdgeTestSupport.h"

namespace ZorvanTest {
namespace {

using Zorvan::MotionType;

class CartesianJogRestTest : public RobotMotionEdgeFixture, public testing::WithParamInterface<KinematicFamily> {};

TEST_P(CartesianJogRestTest, AJogLetGoStandsStillExactly)
{
    for (const MotionType mode : {MotionType::CartBase, MotionType::CartTool}) {
        SCOPED_TRACE(mode == MotionType::CartBase ? "CartBase" : "CartTool");
        BuildFamily(GetParam());
        ASSERT_FALSE(HasFatalFailure());
        robot->SetMotionMode(mode);
        // A line first: the arm stands where its inverse solution put it.
        const ProgramRun line = RunProgram("line.xml", Linear(20, 10, -10, 100, 0, 1));
        ASSERT_TRUE(line.ended);
        Record();
        Jog({}, 100);
        Jog({0, 0, 30, 0, 0, 20}, 100); // up (in the plane arm's plane too) and about z
        Jog({}, 400);
        const Points points = SetPoints();
        ASSERT_GT(points.size(), 100u);
        EXPECT_EQ(points.back(), points[points.size() - 100]) << "the set-point creeps on";
        EXPECT_TRUE(robot->IsStanding());
        EXPECT_EQ(Violations(points, Limits(), 1.0, 1.0), std::vector<std::string>{});
        robot.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Families, CartesianJogRestTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
