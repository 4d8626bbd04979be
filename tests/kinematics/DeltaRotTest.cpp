// Rotary delta: forward points of the default geometry and their inverse,
// the sideways lean of the lower arms, the working space, and what the
// inverse keeps of the stored state.

#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematicDeltaRot.h"

#include "KinematicFileTest.h"

#include <gtest/gtest.h>

#include <random>

using namespace ZorvanTest;

namespace {

class DeltaRotTest : public KinematicClassTest<RobotKinematicDeltaRot> {
protected:
    DeltaRotTest() : KinematicClassTest("deltarot.xml") {}
};

// The index of the arm whose linkage check fails, or -1.
int FailingLinkage(RobotKinematicDeltaRot& k, const JointArray& joints)
{
    try {
        k.SetJoints(joints, false);
    } catch (const LinkageLimitedException& e) {
        EXPECT_EQ(e.GetErrorCode(), 12);
        return e.GetJoint();
    }
    return -1;
}

// Sphere about (0, 0, 1000) of radius 700, cylinder of radius 100 up to
// 600; no linkage limit in the way.
void WithWorkingSpace(tinyxml2::XMLDocument& d)
{
    SetAttribute("WorkingSpace", "SphereOffsetZ", "1000")(d);
    SetAttribute("WorkingSpace", "SphereRadius", "700")(d);
    SetAttribute("WorkingSpace", "CylinderRadius", "100")(d);
    SetAttribute("WorkingSpace", "CylinderZMax", "600")(d);
    SetAttribute("Linkage", "MaxAngle", "90")(d);
}

// The TCP position of joints, on a copy.
Vector3 ForwardPoint(const RobotKinematic& k, const JointArray& joints)
{
    const std::unique_ptr<RobotKinematic> copy = k.clone();
    copy->SetJoints(joints, false);
    return copy->m_Tcp.GetTranslation();
}

} // namespace

TEST_F(DeltaRotTest, ForwardPointsOfTheDefaultGeometryAndTheirInverse)
{
    auto k = Make();
    k->SetJoints(Joints(0, 0, 0), true);
    EXPECT_NEAR(k->m_Tcp(0, 3), 0.0f, 1e-3f);
    EXPECT_NEAR(k->m_Tcp(1, 3), 0.0f, 1e-3f);
    EXPECT_NEAR(k->m_Tcp(2, 3), 451.67f, 5e-3f);
    const Matrix44 down({-1, 0, 0}, {0, 1, 0}, {0, 0, -1}, k->m_Tcp.GetTranslation());
    EXPECT_TRUE(k->m_Tcp.Equals(down, 1e-6f));

    k->SetJoints(Joints(10, 20, 30), true);
    EXPECT_NEAR(k->m_Tcp(0, 3), 97.43f, 5e-3f);
    EXPECT_NEAR(k->m_Tcp(1, 3), 58.30f, 5e-3f);
    EXPECT_NEAR(k->m_Tcp(2, 3), 355.08f, 5e-3f);
    const Matrix44 pose = k->m_Tcp;
    k->SetJoints(Joints(0, 0, 0), true);
    k->SetPosition(pose, JointArray{});
    JointArray back{};
    k->GetJoints(back);
    EXPECT_NEAR(back[0], 10.0f, 1e-3f);
    EXPECT_NEAR(back[1], 20.0f, 1e-3f);
    EXPECT_NEAR(back[2], 30.0f, 1e-3f);
}

TEST_F(DeltaRotTest, RandomJointsComeBackThroughTheInverse)
{
    auto k = Make([](tinyxml2::XMLDocument& d) { SetAttribute("Linkage", "MaxAngle", "90")(d); });
    std::mt19937 random(204u);
    std::uniform_real_distribution<float> angle(-40.0f, 80.0f);
    for (int i = 0; i < 300; ++i) {
        const JointArray q = Joints(angle(random), angle(random), angle(random));
        try {
            k->SetJoints(q, false);
        } catch (const TrilaterationException&) {
            continue;
        }
        const Matrix44 pose = k->m_Tcp;
        k->SetJoints(Joints(20, 20, 20), false);
        try {
            k->SetPosition(pose, JointArray{});
        } catch (const OutOfReachException&) {
            continue; // within the reach margin of MaxReachRemaining
        }
        JointArray back{};
        k->GetJoints(back);
        for (int j = 0; j < 3; ++j)
            ASSERT_NEAR(back[j], q[j], 2e-3f) << "joints " << JointsText(q) << " came back as " << JointsText(back);
    }
}

TEST_F(DeltaRotTest, LowerArmsLeaningTooFarSidewaysAreRefused)
{
    auto k = Make();
    EXPECT_EQ(FailingLinkage(*k, Joints(0, 0, 0)), -1);
    // (-20, 30, 60) leans about 14.4, 34.5 and 18.6 degrees; turning the
    // robot by 120 degrees moves each lean to the next arm.
    struct Case {
        float maxAngle;
        JointArray joints;
        int failing;
    };
    const Case cases[] = {
        {30.0f, Joints(-20, 30, 60), 1}, {34.4f, Joints(-20, 30, 60), 1},  {34.6f, Joints(-20, 30, 60), -1},
        {14.3f, Joints(-20, 30, 60), 0}, {14.5f, Joints(-20, 30, 60), 1},  {18.5f, Joints(60, -20, 30), 0},
        {18.7f, Joints(60, -20, 30), 2}, {34.6f, Joints(60, -20, 30), -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "MaxAngle " << c.maxAngle << " joints " << JointsText(c.joints));
        k->MaxAngle = c.maxAngle;
        k->SetJoints(Joints(0, 0, 0), false);
        const JointArray before = k->m_Joints;
        EXPECT_EQ(FailingLinkage(*k, c.joints), c.failing);
        if (c.failing >= 0) {
            EXPECT_EQ(k->m_Joints, before);
        }
    }
}

TEST_F(DeltaRotTest, InverseChecksTheLinkageToo)
{
    auto k = Make([](tinyxml2::XMLDocument& d) { SetAttribute("Linkage", "MaxAngle", "90")(d); });
    k->SetJoints(Joints(-20, 30, 60), true);
    const Matrix44 pose = k->m_Tcp;
    k->MaxAngle = 30.0f;
    k->SetJoints(Joints(0, 0, 0), true);
    try {
        k->SetPosition(pose, JointArray{});
        FAIL() << "no exception";
    } catch (const LinkageLimitedException& e) {
        EXPECT_EQ(e.GetJoint(), 1);
        EXPECT_STREQ(e.what(), "Ball joints limited in linkage in a2");
    }
    EXPECT_EQ(k->m_Joints, JointArray{});
}

TEST_F(DeltaRotTest, WorkingSpaceIsASphereCutByACappedCylinder)
{
    auto k = Make(WithWorkingSpace);
    EXPECT_EQ(k->GetWorkingSpaceDistance({0, 0, 450}), 0.0f);
    EXPECT_EQ(k->GetWorkingSpaceDistance({0, 0, 300}), 0.0f) << "on the sphere, inside the cylinder";
    EXPECT_GT(k->GetWorkingSpaceDistance({0, 0, 299}), 0.0f) << "below the sphere";
    EXPECT_GT(k->GetWorkingSpaceDistance({101, 0, 450}), 0.0f) << "outside the cylinder";
    EXPECT_GT(k->GetWorkingSpaceDistance({0, 0, 601}), 0.0f) << "above the top";
    EXPECT_GT(k->GetWorkingSpaceDistance({0, 0, 700}), k->GetWorkingSpaceDistance({0, 0, 601}));

    // (10, 20, 30) lies 113.6 from the axis: outside. A joint motion from
    // there may come back in, but not go farther out.
    k->SetJoints(Joints(10, 20, 30), false);
    EXPECT_NO_THROW(k->SetJoints(Joints(9, 18, 27), true));
    k->SetJoints(Joints(10, 20, 30), false);
    const JointArray outside = k->m_Joints;
    EXPECT_THROW(k->SetJoints(Joints(11, 22, 33), true), OutOfWorkingSpace);
    EXPECT_EQ(k->m_Joints, outside);
    EXPECT_NO_THROW(k->SetJoints(Joints(0, 0, 0), true));

    // A Cartesian target outside always fails, even starting inside.
    k->SetJoints(Joints(11, 22, 33), false);
    const Matrix44 farOut = k->m_Tcp;
    k->SetJoints(Joints(0, 0, 0), true);
    EXPECT_THROW(k->SetPosition(farOut, JointArray{}), OutOfWorkingSpace);

    k->IgnoreInJointMode = true;
    k->SetJoints(Joints(10, 20, 30), false);
    EXPECT_NO_THROW(k->SetJoints(Joints(11, 22, 33), true));
    EXPECT_THROW(k->SetPosition(farOut, JointArray{}), OutOfWorkingSpace);
}

TEST_F(DeltaRotTest, WorkingSpaceUsesTheToolOffset)
{
    auto k = Make(WithWorkingSpace);
    k->SetJoints(Joints(0, 0, 0), true);
    const Matrix44 centre = k->m_Tcp;
    Matrix44 offset;
    offset.SetTranslation(150.0f, 0.0f, 0.0f);
    k->SetTool(MakeTool(offset));
    EXPECT_THROW(k->SetPosition(centre, JointArray{}), OutOfWorkingSpace);
}

TEST_F(DeltaRotTest, WithoutAWorkingSpaceEveryPointIsInside)
{
    auto k = Make();
    EXPECT_EQ(k->GetWorkingSpaceDistance({5000, -5000, 9000}), 0.0f);
    k->SphereRadius = 700.0f;
    EXPECT_EQ(k->GetWorkingSpaceDistance({5000, -5000, 9000}), 0.0f) << "the cylinder radius is still 0";
}

TEST_F(DeltaRotTest, InverseKeepsTheStoredRotationAndA4)
{
    auto k = Make([](tinyxml2::XMLDocument& d) { SetAttribute("Kinematic", "FourthAxis", "true")(d); });
    EXPECT_EQ(k->m_NumRobotJoints, 4);
    k->SetJoints(Joints(10, 20, 30, 25), true);
    const Matrix44 rotation = k->m_Tcp;
    k->SetJoints(Joints(0, 0, 0, 25), true);
    const Vector3 target = k->m_Tcp.GetTranslation();
    k->SetPosition(Pose(target.x, target.y, target.z, 40, 10, 0), JointArray{});
    EXPECT_EQ(k->m_Joints[3], 25.0f);
    Matrix44 expected = rotation;
    expected.SetTranslation(target);
    EXPECT_EQ(k->m_Tcp, expected);

    // The checks see the A4 that is kept: a rollover-checked A4 at 120
    // does not count as a jump to 0.
    k->m_MinMax[3] = {-180.0f, 180.0f};
    k->SetJoints(Joints(10, 20, 30, 120), false);
    EXPECT_NO_THROW(k->SetPosition(Pose(target.x, target.y, target.z, 0, 180, 0), JointArray{}));
    EXPECT_EQ(k->m_Joints[3], 120.0f);
}

TEST_F(DeltaRotTest, TargetsBeyondTheReachMarginNameTheArm)
{
    auto k = Make();
    k->SetJoints(Joints(0, 0, 0), true);
    const JointArray before = k->m_Joints;
    try {
        k->SetPosition(Pose(0, 0, -200, 0, 180, 0), JointArray{});
        FAIL() << "no exception";
    } catch (const OutOfReachException& e) {
        EXPECT_EQ(e.GetJoint(), 0);
        EXPECT_STREQ(e.what(), "Out of reach in a1");
    }
    EXPECT_EQ(k->m_Joints, before);
}

// A point within the reach margin whose arm triangle cannot close (here
// nearer the shoulders than the lower arms allow) is out of reach, not a
// NaN joint (code 50) from an arccos beyond 1; nothing changes.
TEST_F(DeltaRotTest, AnArmTriangleThatCannotCloseIsOutOfReach)
{
    auto k = Make();
    k->SetJoints(Joints(10, 20, 30), true);
    const JointArray joints = k->m_Joints;
    const Matrix44 pose = k->m_Tcp;
    for (const double z : {800.0, 900.0, 1000.0}) {
        try {
            k->SetPosition(Pose(0, 0, z, 0, 180, 0), JointArray{});
            ADD_FAILURE() << "no exception at z " << z;
        } catch (const KinematicException& e) {
            EXPECT_EQ(e.GetErrorCode(), 22) << "z " << z << ": " << e.what();
        }
        EXPECT_EQ(k->m_Joints, joints);
        EXPECT_EQ(k->m_Tcp, pose);
    }
}

// Beside a pose of level upper arms the centres of the forward
// computation are level within a thousandth of a millimetre. Their forward
// point used to miss there by more than the forward check's tolerance of
// 0.001 mm: a line back to such a home was refused as out of reach a few
// micrometres before its end.
TEST_F(DeltaRotTest, PosesBesideLevelArmsAreReached)
{
    auto k = Make();
    // The refused case: the joints of a line from +40 mm in x back to the
    // home (30, 30, 30), its target 1.3 micrometres before the end.
    k->SetJoints(Joints(29.9993458f, 30.0003376f, 30.0003376f), false);
    const Matrix44 target = Pose(0.0013427734375, 0, 290.8134, 0, 180, 0);
    ASSERT_NO_THROW(k->SetPosition(target, JointArray{}));
    EXPECT_LT((ForwardPoint(*k, UserJoints(*k)) - target.GetTranslation()).Length(), 1e-4f);

    // Homes of level arms, targets up to 5 micrometres beside them. The
    // forward pose of the solution carries only the rounding of floats at
    // these lengths (a few hundred-thousandths of a millimetre).
    const Vector3 directions[] = {{1, 0, 0}, {0, 1, 0}, {0.6f, -0.8f, 0}, {-0.6f, 0, 0.8f}};
    for (const float home : {20.0f, 25.0f, 30.0f, 35.0f, 40.0f}) {
        k->SetJoints(Joints(home, home, home), false);
        const Matrix44 start = k->m_Tcp;
        for (const Vector3& direction : directions) {
            for (int i = 0; i <= 50; ++i) {
                Matrix44 beside = start;
                beside.SetTranslation(start.GetTranslation() + direction * (i * 1e-4f));
                const std::unique_ptr<RobotKinematic> copy = k->clone();
                const std::string input = "home " + std::to_string(home) + ", " + std::to_string(i * 0.1) +
                    " micrometres along " + direction.ToString();
                try {
                    copy->SetPosition(beside, JointArray{});
                } catch (const KinematicException& e) {
                    ADD_FAILURE() << input << ": " << e.what();
                    continue;
                }
                const Vector3 miss = ForwardPoint(*k, UserJoints(*copy)) - beside.GetTranslation();
                EXPECT_LT(miss.Length(), 2e-4f) << input;
            }
        }
    }
}

// What the forward check is for stays: joints whose forward point misses
// the target by more than 0.001 mm are refused with one log line.
TEST_F(DeltaRotTest, TheForwardCheckStillRefusesASolutionThatMisses)
{
    auto k = Make();
    k->SetJoints(Joints(30, 30, 30), false);
    DrainRelay();
    const Matrix44 flange = k->m_Tcp;
    Matrix44 near = flange, far = flange;
    near.SetTranslation(flange.GetTranslation() + Vector3{0.0006f, 0, 0});
    far.SetTranslation(flange.GetTranslation() + Vector3{0.003f, 0, 0});
    EXPECT_NO_THROW(k->CheckReachesTarget(k->m_Joints, near, RobotKinematic::ReachCheck::FlangePosition));
    EXPECT_THROW(k->CheckReachesTarget(k->m_Joints, far, RobotKinematic::ReachCheck::FlangePosition),
                 OutOfReachException);
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR),
              std::vector<std::string>{
                  "RobotKinematicDeltaRot: the solution misses the target by 0.0030 mm and 0.0000 deg, refused"});
}

TEST_F(DeltaRotTest, DerivedPointsFollowTheDimensionsAlsoAfterAFailedRead)
{
    // Reading stops at the missing SoftwareMinMax, after the dimensions.
    auto k = Make([](tinyxml2::XMLDocument& d) {
        SetAttribute("Kinematic", "lx4", "80")(d);
        d.RootElement()->DeleteChild(d.RootElement()->FirstChildElement("SoftwareMinMax"));
    });
    EXPECT_EQ(Zorvan::StateSingleton::Instance().GetSeriousFailReason(), "55 Robot Ini not complete");
    EXPECT_EQ(k->lx4, 80.0f);
    EXPECT_NEAR(k->tcpJointOffset[0].x, 80.0f, 1e-4f);
    EXPECT_NEAR(k->tcpJointOffset[1].x, -40.0f, 1e-4f);
    // Forward and inverse use the same geometry.
    k->SetJoints(Joints(10, 20, 30), false);
    const Matrix44 pose = k->m_Tcp;
    k->SetJoints(Joints(0, 0, 0), false);
    k->SetPosition(pose, JointArray{});
    EXPECT_NEAR(k->m_Joints[2], 30.0f, 1e-3f);
}
