// Planar two-rail delta: the forward point of the default geometry, the
// inverse's choice of carriage, touching and separated arm circles, and the
// refusal of any motion off the x-z plane.

#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematicDelta2Linear.h"

#include "KinematicFileTest.h"
#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace ZorvanTest;

namespace {

class Delta2LinearTest : public KinematicClassTest<RobotKinematicDelta2Linear> {
protected:
    Delta2LinearTest() : KinematicClassTest("delta2linear.xml") {}
};

// Both rails level at z = 560, running outwards from x = -+100.
void LevelRails(tinyxml2::XMLDocument& d)
{
    SetAttribute("Kinematic", "railLDZ", "200")(d);
    SetAttribute("Kinematic", "railRDZ", "200")(d);
}

void ExpectVector(const Vector3& v, float x, float y, float z, float tolerance)
{
    EXPECT_NEAR(v.x, x, tolerance);
    EXPECT_NEAR(v.y, y, tolerance);
    EXPECT_NEAR(v.z, z, tolerance);
}

} // namespace

TEST_F(Delta2LinearTest, ZeroJointsOfTheDefaultGeometry)
{
    auto k = Make();
    k->SetJoints(Joints(0, 0), true);
    ExpectVector(k->linAxisPos[0], -100, 0, 560, 1e-4f);
    ExpectVector(k->linAxisPos[1], 100, 0, 560, 1e-4f);
    // Effector joint (0, 0, 172.70); the flange hangs 10 to the side and 20 below.
    ExpectVector(k->m_Tcp.GetTranslation(), 10, 0, 152.70f, 5e-3f);
    const Matrix44 down({1, 0, 0}, {0, -1, 0}, {0, 0, -1}, k->m_Tcp.GetTranslation());
    EXPECT_TRUE(k->m_Tcp.Equals(down, 1e-6f));

    const Matrix44 pose = k->m_Tcp;
    k->SetJoints(Joints(100, 50), true);
    k->SetPosition(pose, JointArray{});
    EXPECT_NEAR(k->m_Joints[0], 0.0f, 1e-3f);
    EXPECT_NEAR(k->m_Joints[1], 0.0f, 1e-3f);
}

TEST_F(Delta2LinearTest, ForwardAndInverseAgree)
{
    auto k = Make();
    std::mt19937 random(205u);
    std::uniform_real_distribution<float> travel(-5.0f, 400.0f);
    int solved = 0;
    for (int i = 0; i < 300; ++i) {
        const JointArray q = Joints(travel(random), travel(random));
        try {
            k->SetJoints(q, false);
        } catch (const OutOfReachException&) {
            continue;
        }
        ++solved;
        const Matrix44 pose = k->m_Tcp;
        k->SetJoints(Joints(50, 50), false);
        k->SetPosition(pose, q);
        JointArray back{};
        k->GetJoints(back);
        for (int j = 0; j < 2; ++j)
            ASSERT_NEAR(back[j], q[j], 2e-3f) << "joints " << JointsText(q) << " came back as " << JointsText(back);
    }
    EXPECT_GT(solved, 150);
}

TEST_F(Delta2LinearTest, InverseTakesTheHigherCarriageAndRefusesAnUpperEffector)
{
    auto k = Make();
    // Each rail line meets the arm circle twice: near the rail start and far
    // down its extension beyond the start. The inverse takes the higher one.
    k->SetJoints(Joints(0, 0), true);
    Vector3 near, far;
    ASSERT_EQ(k->FindLineCircleIntersections({0, 0, 172.70f}, 400.0f, k->linAxisStart[0], k->linAxisEnd[0], near, far),
              2);
    EXPECT_GT(near.z, far.z);
    EXPECT_NEAR(near.x, -100.0f, 0.01f);

    // An effector joint high between the rails (z = 960) reaches both rails,
    // but above the line of the higher carriages (z = 842): it would be the
    // upper intersection of the arm circles, which the forward computation
    // never gives.
    const JointArray before = k->m_Joints;
    EXPECT_THROW(k->SetPosition(Pose(10, 0, 940, 0, 180, 0), JointArray{}), OutOfReachException);
    EXPECT_EQ(k->m_Joints, before);
    // Lower, at z = 820, the carriages (z = 858) are above it: reachable.
    EXPECT_NO_THROW(k->SetPosition(Pose(10, 0, 800, 0, 180, 0), JointArray{}));
    EXPECT_NEAR(k->m_Joints[0], 298.2f * std::sqrt(2.0f), 0.1f);
    EXPECT_NEAR(k->m_Joints[1], 298.2f * std::sqrt(2.0f), 0.1f);
}

TEST_F(Delta2LinearTest, CarriagesTooFarApartStoreNothing)
{
    auto k = Make();
    k->SetJoints(Joints(10, 20), true);
    const JointArray joints = k->m_Joints;
    const Matrix44 tcp = k->m_Tcp;
    // Both carriages 500 up their rails: 907 apart, more than twice the arm.
    EXPECT_THROW(k->SetJoints(Joints(500, 500), false), OutOfReachException);
    EXPECT_EQ(k->m_Joints, joints);
    EXPECT_EQ(k->m_Tcp, tcp);
}

TEST_F(Delta2LinearTest, TouchingCirclesGiveOnePoint)
{
    auto k = Make(LevelRails);
    Vector3 p1{1, 1, 1}, p2{1, 1, 1};
    EXPECT_EQ(k->FindCircleCircleIntersections({-400, 0, 0}, 400, {400, 0, 0}, 400, p1, p2), 1);
    EXPECT_EQ(p1, (Vector3{0, 0, 0}));
    EXPECT_EQ(p2, (Vector3{0, 0, 0}));
    EXPECT_EQ(k->FindCircleCircleIntersections({-400, 0, 0}, 400, {401, 0, 0}, 400, p1, p2), 0);
    EXPECT_EQ(k->FindCircleCircleIntersections({0, 0, 0}, 400, {0, 0, 0}, 400, p1, p2), 0);

    // Carriages exactly 800 apart on the level rails: the arms lie in one line.
    k->SetJoints(Joints(300, 300), true);
    ExpectVector(k->m_Tcp.GetTranslation(), 10, 0, 540, 1e-3f);
    const Matrix44 stretched = k->m_Tcp;
    k->SetJoints(Joints(0, 0), true);
    k->SetPosition(stretched, JointArray{});
    EXPECT_NEAR(k->m_Joints[0], 300.0f, 1e-3f);
    EXPECT_NEAR(k->m_Joints[1], 300.0f, 1e-3f);
    EXPECT_THROW(k->SetJoints(Joints(301, 300), false), OutOfReachException);
}

TEST_F(Delta2LinearTest, LineCircleIntersections)
{
    auto k = Make();
    Vector3 p1, p2;
    EXPECT_EQ(k->FindLineCircleIntersections({0, 0, 0}, 100, {-200, 0, 0}, {200, 0, 0}, p1, p2), 2);
    EXPECT_EQ(p1, (Vector3{100, 0, 0}));
    EXPECT_EQ(p2, (Vector3{-100, 0, 0}));
    EXPECT_EQ(k->FindLineCircleIntersections({0, 0, 0}, 100, {-200, 0, 100}, {200, 0, 100}, p1, p2), 1);
    EXPECT_EQ(p1, (Vector3{0, 0, 100}));
    EXPECT_EQ(p2, (Vector3{0, 0, 0}));
    EXPECT_EQ(k->FindLineCircleIntersections({0, 0, 0}, 100, {-200, 0, 101}, {200, 0, 101}, p1, p2), 0);
    EXPECT_EQ(k->FindLineCircleIntersections({0, 0, 0}, 100, {5, 0, 5}, {5, 0, 5}, p1, p2), 0);
}

TEST_F(Delta2LinearTest, MotionOffThePlaneIsRefusedFirst)
{
    auto k = Make();
    k->SetJoints(Joints(10, 20), true);
    const JointArray joints = k->m_Joints;
    const Matrix44 tcp = k->m_Tcp;
    Matrix44 target = tcp;
    target(1, 3) = 0.001f;
    // Before the virtual box, which this target would also violate.
    k->m_VirtualBoxActive = true;
    k->m_VirtualBoxMax = {1000, -1, 1000};
    k->m_VirtualBoxMin = {-1000, -2, -1000};
    ExpectThrowText<std::runtime_error>([&] { k->SetPosition(target, JointArray{}); },
                                        "Kinematics Error Delta2: Y motion is not allowed");
    EXPECT_EQ(k->m_Joints, joints);
    EXPECT_EQ(k->m_Tcp, tcp);

    bool x = false, y = true, z = false;
    k->GetMoveDirections(x, y, z);
    EXPECT_TRUE(x);
    EXPECT_FALSE(y);
    EXPECT_TRUE(z);
}

TEST_F(Delta2LinearTest, StoredPoseStaysInThePlaneWithAToolOffset)
{
    auto k = Make();
    Matrix44 offset;
    offset.SetTranslation(0.0f, 5.0f, 30.0f);
    k->SetTool(MakeTool(offset));
    k->SetJoints(Joints(10, 20), true);
    EXPECT_EQ(k->m_Tcp(1, 3), 0.0f);
}

TEST_F(Delta2LinearTest, ARailWithoutLengthIsRefusedAtInit)
{
    ExpectThrowText<std::invalid_argument>(
        [&] {
            Make([](tinyxml2::XMLDocument& d) {
                SetAttribute("Kinematic", "railRDX", "100")(d);
                SetAttribute("Kinematic", "railRDZ", "200")(d);
            });
        },
        "could not prepare kinematic, linAxisDirection[1] has length 0");
}
