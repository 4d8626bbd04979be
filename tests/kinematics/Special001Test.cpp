// Cylindrical machine: the forward formula, the inverse's choice of the A4
// turn and of A3 within its limits, and forward and inverse agreeing also
// with the offsets set and with a travel axis carrying the machine.

#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematicSpecial001.h"

#include "KinematicFileTest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace ZorvanTest;

namespace {

// std::cos and std::sin take radians while targets are written in degrees, so each polar angle is
// multiplied by this first.
constexpr double kDeg = 3.14159265358979323846 / 180.0;

// A target at the polar angle (degrees) and radius in the x-y plane.
Matrix44 PolarTarget(double polarDeg, double radius, double z, double a)
{
    return Pose(radius * std::cos(polarDeg * kDeg), radius * std::sin(polarDeg * kDeg), z, a, 0, 0);
}

// Fixture that ties the shared kinematic test base to this class and its machine file. Each test
// builds its own machine with Make, so joints set in one test don't reach another.
class Special001Test : public KinematicClassTest<RobotKinematicSpecial001> {
protected:
    Special001Test() : KinematicClassTest("special001.xml") {}
};

// Passed to Make as an edit of the machine's XML before the test uses it. SetAttribute returns a
// callable that is applied to the document here.
void WithOffsets(tinyxml2::XMLDocument& d)
{
    SetAttribute("Kinematic", "xOffset", "15")(d);
    SetAttribute("Kinematic", "yOffset", "40")(d);
    SetAttribute("Kinematic", "zOFfset", "-7")(d);
}

} // namespace

TEST_F(Special001Test, ForwardFormulaAndItsInverse)
{
    auto k = Make();
    // The second argument asks for the checked variant, so these joints must also lie within the
    // limits. A1 = 200 gives a radius of 100 and A2 = 300 a height of 90.
    k->SetJoints(Joints(200, 300, 0, 0), true);
    EXPECT_TRUE(k->m_Tcp.Equals(Pose(100, 0, 90, 180, 0, 0), 1e-4f)) << k->m_Tcp.ToString();
    const Matrix44 pose = k->m_Tcp;

    // A4 turns against the polar angle: +90 takes the TCP from +x to -y. The cases of the next
    // test depend on this sign.
    k->SetJoints(Joints(200, 300, 0, 90), true);
    EXPECT_NEAR(k->m_Tcp(0, 3), 0.0f, 1e-4f);
    EXPECT_NEAR(k->m_Tcp(1, 3), -100.0f, 1e-4f);
    EXPECT_NEAR(k->m_Tcp(2, 3), 90.0f, 1e-4f);

    // Moves the machine away first, so that the joints read back must come from the inverse and
    // can't be left over from the forward call.
    k->SetJoints(Joints(150, 250, 10, 20), true);
    k->SetPosition(pose, JointArray{});
    JointArray back{};
    k->GetJoints(back);
    const JointArray expected = Joints(200, 300, 0, 0);
    for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(back[j], expected[j], 1e-3f) << JointsText(back);
}

TEST_F(Special001Test, A4StaysInTheTurnOfItsCurrentValue)
{
    auto k = Make();
    struct Case {
        float currentA4;
        double polarDeg;
        float a4;
    };
    // With the sign reversed, polar 10 asks for A4 = -10, which is the same direction as 350. The
    // current value 350 decides between them and the answer stays 350; from -350, polar -10 gives
    // -350 instead of 10 in the same way.
    for (const Case& c : {Case{350, 10, 350}, Case{10, -170, -190}, Case{-350, -10, -350}, Case{170, -175, 175}}) {
        SCOPED_TRACE(testing::Message() << "current " << c.currentA4 << " polar " << c.polarDeg);
        k->SetJoints(Joints(200, 300, 0, c.currentA4), false);
        JointArray q{};
        k->InverseKin(PolarTarget(c.polarDeg, 100, 90, 180), q);
        EXPECT_NEAR(q[3], c.a4, 1e-3f);
    }
}

TEST_F(Special001Test, A3IsBroughtIntoItsLimitsByATurn)
{
    auto k = Make();
    k->SetJoints(Joints(200, 300, 0, 350), false);
    JointArray q{};
    // A = 30 with A4 = 350 gives A3 = 200, beyond the limit 180.
    k->InverseKin(PolarTarget(10, 100, 90, 30), q);
    // A4 keeps its turn, and A3 alone is corrected: 30 - 180 + 350 = 200, less one turn of 360, is
    // -160. The tool orientation is the same for both values.
    EXPECT_NEAR(q[3], 350.0f, 1e-3f);
    EXPECT_NEAR(q[2], -160.0f, 1e-3f);
}

TEST_F(Special001Test, ForwardAndInverseAgreeWithAndWithoutOffsets)
{
    for (bool offsets : {false, true}) {
        SCOPED_TRACE(offsets ? "with offsets" : "without offsets");
        auto k = offsets ? Make(WithOffsets) : Make();
        // The fixed seed gives both passes the same series of joints, so a failure repeats and can
        // be compared with and without offsets.
        std::mt19937 random(206u);
        std::uniform_real_distribution<float> radial(150.0f, 550.0f);
        std::uniform_real_distribution<float> height(0.0f, 600.0f);
        // Within 170 either way, and even after the shift by 5 below, the angles stay inside one
        // turn around zero. The inverse can therefore return the drawn value itself and not an
        // equivalent one 360 away.
        std::uniform_real_distribution<float> angle(-170.0f, 170.0f);
        for (int i = 0; i < 200; ++i) {
            const JointArray q = Joints(radial(random), height(random), angle(random), angle(random));
            k->SetJoints(q, false);
            const Matrix44 pose = k->m_Tcp;
            // A start close to the solution but not equal to it: the inverse has to compute the
            // joints, while the current A4 still points to the right turn.
            k->SetJoints(Joints(q[0] - 5, q[1] - 5, q[2] - 5, q[3] - 5), false);
            k->SetPosition(pose, JointArray{});
            JointArray back{};
            k->GetJoints(back);
            for (int j = 0; j < 4; ++j)
                ASSERT_NEAR(back[j], q[j], 2e-3f) << "joints " << JointsText(q) << " came back as " << JointsText(back);
            ASSERT_TRUE(k->m_Tcp.Equals(pose, 1e-3f)) << pose.ToString() << k->m_Tcp.ToString();
        }
    }
}

TEST_F(Special001Test, PointsTheArmCannotReachAcrossItsLateralOffset)
{
    auto k = Make(WithOffsets); // lateral offset 40
    k->SetJoints(Joints(200, 300, 0, 0), true);
    const JointArray joints = k->m_Joints;
    // With a lateral offset of 40 the TCP can't come closer to the column's axis than 40, whatever
    // the radial stroke, so a target at radius 39 has no solution.
    EXPECT_THROW(k->SetPosition(PolarTarget(0, 39, 90, 180), JointArray{}), OutOfReachException);
    // A refused target must leave the joints as they were; the copy above was taken before the
    // call for this comparison.
    EXPECT_EQ(k->m_Joints, joints);
}

TEST_F(Special001Test, ATravelAxisCarryingTheMachineShiftsBothWays)
{
    auto k = OnTravelAxis(Make(), -90, 50.0, 1000.0);
    JointArray joints = Joints(200, 300, 10, 20);
    // Index 6 holds the travel axis, behind the machine's own four joints.
    joints[6] = 250.0f;
    k->SetJoints(joints, false);
    const Matrix44 pose = k->m_Tcp;
    k->SetJoints(Joints(210, 310, 20, 30), false);
    // One TCP pose can be met from many travel positions, so the joints passed along with it
    // settle where the machine stands: 250.
    k->SetPosition(pose, joints);
    JointArray back{};
    k->GetJoints(back);
    for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(back[j], joints[j], 1e-3f) << JointsText(back);
    // Compared exactly, because the travel value is handed through and not solved for.
    EXPECT_EQ(back[6], 250.0f);
}

TEST_F(Special001Test, SetJointsNeverTestsTheVirtualBox)
{
    auto k = Make();
    k->m_VirtualBoxActive = true;
    k->m_VirtualBoxMin = {-10, -10, -10};
    k->m_VirtualBoxMax = {10, 10, 10};
    // The TCP is at x = 100, z = 90, far outside the box of 10 either way, and yet nothing is
    // thrown.
    EXPECT_NO_THROW(k->SetJoints(Joints(200, 300, 0, 0), true));
    // The Cartesian call does test the box. Both x = 120 and z = 90 lie outside it, and the
    // exception reported is the one for x.
    EXPECT_THROW(k->SetPosition(Pose(120, 0, 90, 180, 0, 0), JointArray{}), VirtualBoxExceptionXPos);
    // The joint checks do run.
    EXPECT_THROW(k->SetJoints(Joints(700, 300, 0, 0), true), JointMaxException);
}
