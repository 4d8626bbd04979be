// Linear delta: the forward point of the default geometry, forward and
// inverse agreeing at the given and at random joints, the fourth axis, and
// failures that leave joints and pose as they were.

#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematicDeltaLinear.h"

#include "KinematicFileTest.h"
#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <random>

using namespace ZorvanTest;

namespace {

class DeltaLinearTest : public KinematicClassTest<RobotKinematicDeltaLinear> {
protected:
    DeltaLinearTest() : KinematicClassTest("deltalinear.xml") {}
};

} // namespace

TEST_F(DeltaLinearTest, ZeroJointsHangTheFlangeBelowTheCentre)
{
    auto k = Make();
    k->SetJoints(Joints(0, 0, 0), true);
    EXPECT_NEAR(k->m_Tcp(0, 3), 0.0f, 1e-4f);
    EXPECT_NEAR(k->m_Tcp(1, 3), 0.0f, 1e-4f);
    EXPECT_NEAR(k->m_Tcp(2, 3), 245.93f, 5e-3f);
    // Tool pointing down: 180 degrees about x.
    const Matrix44 down({1, 0, 0}, {0, -1, 0}, {0, 0, -1}, k->m_Tcp.GetTranslation());
    EXPECT_TRUE(k->m_Tcp.Equals(down, 1e-6f)) << k->m_Tcp.ToString();
    // The carriages sit at the rail starts.
    EXPECT_NEAR(k->linAxisPos[0].x, 250.0f, 1e-4f);
    EXPECT_NEAR(k->linAxisPos[0].z, 600.0f, 1e-4f);

    const Matrix44 zero = k->m_Tcp;
    k->SetJoints(Joints(50, 80, 120), true);
    k->SetPosition(zero, Joints(50, 80, 120));
    JointArray back{};
    k->GetJoints(back);
    for (int j = 0; j < 3; ++j)
        EXPECT_NEAR(back[j], 0.0f, 1e-3f) << JointsText(back);
}

TEST_F(DeltaLinearTest, ForwardAndInverseAgree)
{
    auto k = Make();
    std::vector<JointArray> joints = {Joints(50, 80, 120), Joints(150, 100, 20)};
    std::mt19937 random(203u);
    std::uniform_real_distribution<float> travel(-5.0f, 300.0f);
    for (int i = 0; i < 300; ++i)
        joints.push_back(Joints(travel(random), travel(random), travel(random)));

    int solved = 0;
    for (const JointArray& q : joints) {
        try {
            k->SetJoints(q, false);
        } catch (const TrilaterationException&) {
            continue; // the arms cannot meet there
        }
        ++solved;
        const Matrix44 pose = k->m_Tcp;
        k->SetJoints(Joints(100, 100, 100), false);
        k->SetPosition(pose, q);
        JointArray back{};
        k->GetJoints(back);
        for (int j = 0; j < 3; ++j)
            ASSERT_NEAR(back[j], q[j], 2e-3f) << "joints " << JointsText(q) << " came back as " << JointsText(back);
        ASSERT_TRUE(k->m_Tcp.Equals(pose, 0.0f));
    }
    EXPECT_GT(solved, 250);
}

// Carriages at one height put the centres of the forward computation level
// within a thousandth of a millimetre for targets a few micrometres beside
// that pose; their forward point used to miss there by up to 0.0026 mm,
// beyond the forward check's 0.001 mm, and such targets were refused as
// out of reach.
TEST_F(DeltaLinearTest, PosesBesideLevelCarriagesAreReached)
{
    auto k = Make();
    const Vector3 directions[] = {{1, 0, 0}, {0, 1, 0}, {0.6f, -0.8f, 0}};
    for (const float home : {50.0f, 100.0f, 200.0f}) {
        k->SetJoints(Joints(home, home, home), false);
        const Matrix44 start = k->m_Tcp;
        for (const Vector3& direction : directions) {
            for (int i = 0; i <= 30; ++i) {
                Matrix44 beside = start;
                beside.SetTranslation(start.GetTranslation() + direction * (i * 1e-4f));
                const std::unique_ptr<RobotKinematic> copy = k->clone();
                EXPECT_NO_THROW(copy->SetPosition(beside, JointArray{}))
                    << "home " << home << ", " << i * 0.1 << " micrometres along " << direction.ToString();
            }
        }
    }
}

TEST_F(DeltaLinearTest, ArmsThatCannotMeetStoreNothing)
{
    auto k = Make();
    k->SetJoints(Joints(50, 80, 120), true);
    const JointArray joints = k->m_Joints;
    const Matrix44 tcp = k->m_Tcp;
    // All carriages far out beyond the rail starts: the spheres do not meet.
    EXPECT_THROW(k->SetJoints(Joints(-300, -300, -300), false), TrilaterationException);
    EXPECT_EQ(k->m_Joints, joints);
    EXPECT_EQ(k->m_Tcp, tcp);
}

TEST_F(DeltaLinearTest, TargetsOutOfReachStoreNothing)
{
    auto k = Make();
    k->SetJoints(Joints(50, 80, 120), true);
    const JointArray joints = k->m_Joints;
    const Matrix44 tcp = k->m_Tcp;
    for (const Matrix44& far : {Pose(0, 0, -900, 0, 180, 0), Pose(900, 0, 300, 0, 180, 0)}) {
        EXPECT_THROW(k->SetPosition(far, JointArray{}), OutOfReachException) << far.ToString();
        EXPECT_EQ(k->m_Joints, joints);
        EXPECT_EQ(k->m_Tcp, tcp);
    }
    try {
        k->SetPosition(Pose(0, 0, -900, 0, 180, 0), JointArray{});
    } catch (const OutOfReachException& e) {
        EXPECT_STREQ(e.what(), "Out of reach");
        EXPECT_EQ(e.GetErrorCode(), 22);
    }
}

TEST_F(DeltaLinearTest, FourthAxisTurnsTheFlange)
{
    auto k = Make([](tinyxml2::XMLDocument& d) {
        SetAttribute("Kinematic", "FourthAxis", "true")(d);
        SetAttribute("SoftwareMinMax", "A4Min", "-190")(d);
        SetAttribute("SoftwareMinMax", "A4Max", "190")(d);
    });
    EXPECT_EQ(k->m_NumRobotJoints, 4);
    EXPECT_TRUE(k->m_HasOrientation);
    EXPECT_EQ(k->m_MinMax[3], (std::array<float, 2>{-190.0f, 190.0f}));

    k->SetJoints(Joints(50, 80, 120, 0), true);
    const DataTypes::Vector3 p = k->m_Tcp.GetTranslation();
    struct Case {
        float xAxisDeg; // direction of the target's x axis in the x-y plane
        float a4;
    };
    for (const Case& c : {Case{30.0f, -30.0f}, Case{180.0f, -180.0f}, Case{-90.0f, 90.0f}}) {
        SCOPED_TRACE(c.xAxisDeg);
        const double r = c.xAxisDeg * 3.14159265358979323846 / 180.0;
        const DataTypes::Vector3 x{static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r)), 0.0f};
        const DataTypes::Vector3 z{0.0f, 0.0f, -1.0f};
        const Matrix44 target(x, DataTypes::Vector3::Cross(z, x), z, p);
        // Near the expected A4: a half turn within one cycle is a rollover.
        k->SetJoints(Joints(50, 80, 120, c.a4 + 5.0f), false);
        k->SetPosition(target, JointArray{});
        JointArray back{};
        k->GetJoints(back);
        EXPECT_NEAR(back[3], c.a4, 1e-3f);
        // The forward computation turns the flange back onto the target.
        k->SetJoints(back, false);
        EXPECT_TRUE(k->m_Tcp.Equals(target, 1e-3f)) << k->m_Tcp.ToString();
    }
}

TEST_F(DeltaLinearTest, WithoutFourthAxisA4IsIgnoredAndSetToZero)
{
    auto k = Make();
    EXPECT_FALSE(k->m_HasOrientation);
    EXPECT_EQ(k->GetDefaultOrientation(), (DataTypes::Vector3{1, -1, -1}));
    k->SetJoints(Joints(50, 80, 120, 0), false);
    const Matrix44 plain = k->m_Tcp;
    k->SetJoints(Joints(50, 80, 120, 45), false);
    EXPECT_EQ(k->m_Tcp, plain);
    k->SetPosition(plain, JointArray{});
    EXPECT_EQ(k->m_Joints[3], 0.0f);
}

TEST_F(DeltaLinearTest, ARailWithoutLengthIsRefusedAtInit)
{
    const Edit noRail = [](tinyxml2::XMLDocument& d) {
        SetAttribute("Kinematic", "radius2", "250")(d);
        SetAttribute("Kinematic", "distZ2", "0")(d);
    };
    ExpectThrowText<std::invalid_argument>([&] { Make(noRail); },
                                           "could not prepare kinematic, vector 'linAxisDirection[0]' has length 0");
}
