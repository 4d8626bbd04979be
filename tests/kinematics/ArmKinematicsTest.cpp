// The arm kinematics beyond the round trip: the documented example poses,
// the refusals with their codes, one log line per run of failures, the
// commit rules, the linear-axis shift, zero allocations on the control
// cycle, and what each arm does with unreachable orientations.

#include "core/ExternalAxis.h"
#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematic3AxisPlane.h"
#include "kinematics/RobotKinematicArticulatedArm4Axis.h"
#include "kinematics/RobotKinematicArticulatedArm5Axis.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"

#include "KinematicFileTest.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace ZorvanTest;

namespace {

constexpr double kDeg = 3.14159265358979323846 / 180.0;

void ExpectJointsNear(const JointArray& actual, const JointArray& expected, int count, double tolerance = 1e-3)
{
    for (int i = 0; i < count; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "joint " << i + 1 << " of " << JointsText(actual);
}

void ExpectPoseNear(const Matrix44& actual, const Matrix44& expected, float position = 1e-3f, float rotation = 1e-5f)
{
    for (int r = 0; r < 3; ++r) {
        EXPECT_NEAR(actual(r, 3), expected(r, 3), position) << "row " << r;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(actual(r, c), expected(r, c), rotation) << "element " << r << ", " << c;
    }
}

// Catches a kinematic exception and returns its code; 0 when none.
int CodeOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const KinematicException& e) {
        return e.GetErrorCode();
    }
    return 0;
}

// ---- Behaviour every arm shares ---------------------------------------

struct Arm {
    const char* name;
    KinematicMaker make;
    // Joints well inside limits and reach.
    JointArray safe;
};

void PrintTo(const Arm& arm, std::ostream* out) { *out << arm.name; }

class EveryArm : public KinematicFileTest, public ::testing::WithParamInterface<Arm> {
protected:
    void SetUp() override
    {
        KinematicFileTest::SetUp();
        m_Kin = GetParam().make(m_Dir);
    }
    std::unique_ptr<RobotKinematic> m_Kin;
};

TEST_P(EveryArm, RefusalsCarryTheirCodes)
{
    RobotKinematic& k = *m_Kin;
    k.SetJoints(GetParam().safe, true);
    const JointArray joints = k.m_Joints;
    const Matrix44 tcp = k.m_Tcp;

    JointArray withNaN = GetParam().safe;
    withNaN[1] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(CodeOf([&] { k.SetJoints(withNaN, true); }), 50);
    EXPECT_EQ(CodeOf([&] { k.SetPosition(Pose(5000, 0, 400, 0, 0, 0), JointArray{}); }), 22);
    EXPECT_EQ(CodeOf([&] { k.SetPosition(Pose(2, 0, 500, 0, 0, 0), JointArray{}); }), 21);

    // Refusals commit nothing.
    EXPECT_EQ(k.m_Joints, joints);
    EXPECT_EQ(k.m_Tcp, tcp);
}

TEST_P(EveryArm, InverseErrorsLogOncePerRunOfFailures)
{
    RobotKinematic& k = *m_Kin;
    k.SetJoints(GetParam().safe, true);
    const Matrix44 reachable = k.m_Tcp;
    const Matrix44 far = Pose(5000, 0, 400, 0, 0, 0);
    DrainRelay();
    EXPECT_THROW(k.SetPosition(far, JointArray{}), OutOfReachException);
    EXPECT_THROW(k.SetPosition(far, JointArray{}), OutOfReachException);
    EXPECT_THROW(k.SetPosition(Pose(2, 0, 500, 0, 0, 0), JointArray{}), CenterSingularityException);
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::INFO), std::vector<std::string>{"InvKin: OutofReach"});

    k.SetPosition(reachable, JointArray{});
    EXPECT_THROW(k.SetPosition(Pose(2, 0, 500, 0, 0, 0), JointArray{}), CenterSingularityException);
    const auto lines = TextsOf(DrainRelay(), LogLevel::INFO);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("Kinematic Error: too close to center axis! 2.0 ", 0), 0u) << lines[0];
}

TEST_P(EveryArm, ControlCycleOperationsAllocateNothing)
{
    RobotKinematic& k = *m_Kin;
    JointArray joints = GetParam().safe;
    std::size_t allocations = 0;
    {
        AllocationCounter counter;
        for (int i = 0; i < 10; ++i) {
            joints[0] += 0.01f;
            k.SetJoints(joints, true);
            const Matrix44 pose = k.m_Tcp;
            k.SetPosition(pose, joints);
            k.GetJoints(joints);
        }
        allocations = counter.Count();
    }
    EXPECT_EQ(allocations, 0u);
}

TEST_P(EveryArm, SetPositionTakesExternalAxesAsGiven)
{
    RobotKinematic& k = *m_Kin;
    k.brandTrafoJointDirections[6] = -1.0f;
    k.brandTrafoJointOffsets[7] = 100.0f;
    k.SetJoints(GetParam().safe, true);
    const JointArray before = k.m_Joints;
    JointArray joints = GetParam().safe;
    joints[6] = 5;
    joints[7] = 6;
    joints[8] = 7;
    k.SetPosition(k.m_Tcp, joints);
    EXPECT_EQ(k.m_Joints[6], 5.0f);
    EXPECT_EQ(k.m_Joints[7], 6.0f);
    EXPECT_EQ(k.m_Joints[8], 7.0f);
    // Joints past the robot's own are not written by the planar arm.
    if (dynamic_cast<RobotKinematic3AxisPlane*>(&k) != nullptr) {
        for (int i = k.m_NumRobotJoints; i < 6; ++i)
            EXPECT_EQ(k.m_Joints[i], before[i]);
    }
}

TEST_P(EveryArm, LinearAxisCarryingTheRobotShiftsTheTcp)
{
    RobotKinematic& k = *m_Kin;
    JointArray joints = GetParam().safe;
    k.SetJoints(joints, true);
    const Vector3 unshifted = k.m_Tcp.GetTranslation();

    Zorvan::Hardware::ExternalAxis axis;
    axis.m_Number = 0;
    axis.m_Kinematic = Zorvan::Hardware::ExternalAxis::Dependent;
    axis.m_DirectionAngleToY = -90;
    axis.m_Lz0 = 50;
    k.AddExternalAxis(axis);
    joints[6] = 300.0f;
    k.SetJoints(joints, true);
    const Vector3 shift = k.m_Tcp.GetTranslation() - unshifted;
    EXPECT_NEAR(shift.x, 300.0f, 1e-3f);
    EXPECT_NEAR(shift.y, 0.0f, 1e-3f);
    EXPECT_NEAR(shift.z, 50.0f, 1e-3f);

    k.SetPosition(k.m_Tcp, joints);
    JointArray back{};
    k.GetJoints(back);
    ExpectJointsNear(back, joints, k.m_NumRobotJoints);
}

INSTANTIATE_TEST_SUITE_P(
    Arms, EveryArm,
    ::testing::Values(
        Arm{"Planar", FromFile<RobotKinematic3AxisPlane>("plane3.xml"), {20, 50, -40}},
        Arm{"SixAxis", FromFile<RobotKinematicArticulatedArm6Axis>("arm6.xml"), {10, 20, -30, 40, 50, 60}},
        Arm{"FiveAxis", FromFile<RobotKinematicArticulatedArm5Axis>("arm5.xml"), {10, 20, 30, 40, 50}},
        Arm{"FourAxis", FromFile<RobotKinematicArticulatedArm4Axis>("arm4.xml"), {10, 20, 60, 30}}),
    [](const ::testing::TestParamInfo<Arm>& info) { return std::string(info.param.name); });

class ArmTest : public KinematicFileTest {};

// ---- Three-axis planar arm ---------------------------------------------

// The planar arm without the reach margin and with room below A2's
// minimum, so that float noise of a solution at -40 is no violation.
std::string StretchablePlanar(const TempDir& dir)
{
    return EditedFixture(dir, "plane3.xml", [](tinyxml2::XMLDocument& d) {
        SetAttribute("SINGULARITIES", "Ellbow", "0")(d);
        SetAttribute("SoftwareMinMax", "A2Min", "-130")(d);
        SetAttribute("SoftwareMinMax", "A2Max", "130")(d);
    });
}

TEST_F(ArmTest, PlanarExamplePoses)
{
    auto k = MakeArm<RobotKinematic3AxisPlane>(KinematicsFixture("plane3.xml"));
    k->SetJoints({0, 0, 0}, true);
    ExpectPoseNear(k->m_Tcp, Pose(0, 0, 674, 0, 0, 0));
    k->SetJoints({90, 0, 0}, false);
    ExpectPoseNear(k->m_Tcp, Pose(456, 0, 218, 0, 90, 0));
}

TEST_F(ArmTest, PlanarRoundTripExamples)
{
    // These poses stretch the arm beyond the default 30 mm margin of the
    // reach (lz2 + lz3 - Ellbow = 380 mm; they need 385 mm).
    auto strict = MakeArm<RobotKinematic3AxisPlane>(KinematicsFixture("plane3.xml"));
    strict->SetJoints({30, 40, 10}, true);
    EXPECT_THROW(strict->SetPosition(strict->m_Tcp, JointArray{}), OutOfReachException);

    auto k = MakeArm<RobotKinematic3AxisPlane>(StretchablePlanar(m_Dir));
    for (const JointArray& joints : {JointArray{30, 40, 10}, JointArray{30, -40, 10}, JointArray{-30, -40, 5}}) {
        SCOPED_TRACE(JointsText(joints));
        k->SetJoints(joints, true);
        k->SetPosition(k->m_Tcp, JointArray{});
        JointArray back{};
        k->GetJoints(back);
        ExpectJointsNear(back, joints, 3);
    }
}

TEST_F(ArmTest, PlanarPlaneToleranceAndReach)
{
    auto k = MakeArm<RobotKinematic3AxisPlane>(KinematicsFixture("plane3.xml"));
    // Flange pointing straight up: the wrist point lies right below it.
    k->SetJoints({30, 50, -80}, true);
    const Matrix44 upright = k->m_Tcp;
    Matrix44 off = upright;
    off(1, 3) += 0.02f;
    EXPECT_EQ(CodeOf([&] { k->SetPosition(off, JointArray{}); }), 22);
    off(1, 3) = upright(1, 3) + 0.005f;
    EXPECT_EQ(CodeOf([&] { k->SetPosition(off, JointArray{}); }), 0);

    // Wrist 381 mm from the shoulder is beyond 190 + 220 - 30; 379 is not.
    k->SetJoints({30, 50, -80}, true);
    EXPECT_EQ(CodeOf([&] { k->SetPosition(Pose(381, 0, 218 + 46, 0, 0, 0), JointArray{}); }), 22);
    EXPECT_EQ(CodeOf([&] { k->SetPosition(Pose(379, 0, 218 + 46, 0, 0, 0), JointArray{}); }), 0);
    EXPECT_NEAR(k->m_WristCenter.x, 379.0f, 1e-3f);
}

TEST_F(ArmTest, PlanarTiltedTargetIsSolvedInThePlaneAndKeptAsRequested)
{
    auto k = MakeArm<RobotKinematic3AxisPlane>(KinematicsFixture("plane3.xml"));
    k->SetJoints({20, 50, -40}, true);
    const JointArray a4 = k->m_Joints;
    Matrix44 tilt;
    tilt.SetRotationDeg(Matrix44::X, 10.0);
    Matrix44 target = k->m_Tcp * tilt; // orientation tilted about the base x axis ...
    target.SetTranslation(k->m_Tcp.GetTranslation()); // ... in place
    Matrix44 limited = target;
    k->LimitOrientation(&limited);

    auto reference = k->clone();
    reference->SetPosition(limited, JointArray{});
    k->SetPosition(target, JointArray{});
    EXPECT_EQ(k->m_Tcp, target);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(k->m_Joints[i], reference->m_Joints[i], 1e-4) << i;
    EXPECT_EQ(k->m_Joints[3], a4[3]) << "A4 to A6 stay as they were";
}

TEST_F(ArmTest, PlanarRefusesMirrorImagesAndTheFoldedArmsHole)
{
    auto k = MakeArm<RobotKinematic3AxisPlane>(StretchablePlanar(m_Dir));
    k->SetJoints({20, 50, -40}, true);
    ASSERT_TRUE(k->m_ConfFront);
    // Behind the A1 axis only the back configuration reaches.
    EXPECT_EQ(CodeOf([&] { k->SetPosition(Pose(-150, 0, 400, 0, 0, 0), JointArray{}); }), 22);
    k->SetJoints({-30, -40, 5}, true);
    ASSERT_FALSE(k->m_ConfFront);
    EXPECT_EQ(CodeOf([&] { k->SetPosition(Pose(150, 0, 400, 0, 0, 0), JointArray{}); }), 22);
    EXPECT_EQ(CodeOf([&] { k->SetPosition(Pose(-150, 0, 400, 0, 0, 0), JointArray{}); }), 0);
    EXPECT_LT(k->m_WristCenter.x, 0.0f);

    // A wrist 10 mm from the shoulder lies inside what the folded arm
    // (|190 - 220| = 30 mm) reaches: out of reach, not a NaN.
    k->SetJoints({20, 50, -40}, true);
    DrainRelay();
    EXPECT_EQ(CodeOf([&] { k->SetPosition(Pose(10, 0, 218 + 46, 0, 0, 0), JointArray{}); }), 22);
    EXPECT_TRUE(TextsOf(DrainRelay(), LogLevel::ERROR).empty());
}

// ---- Six-axis articulated arm ------------------------------------------

TEST_F(ArmTest, SixAxisDefaultGeometry)
{
    RobotKinematicArticulatedArm6Axis bare;
    auto k = MakeArm<RobotKinematicArticulatedArm6Axis>(KinematicsFixture("arm6.xml"));
    for (RobotKinematicArticulatedArm6Axis* arm : {&bare, k.get()}) {
        arm->SetJoints(JointArray{}, false);
        EXPECT_NEAR(arm->m_WristCenter.x, 400.0f, 1e-3f);
        EXPECT_NEAR(arm->m_WristCenter.y, 0.0f, 1e-3f);
        EXPECT_NEAR(arm->m_WristCenter.z, 593.45f, 1e-3f);
        ExpectPoseNear(arm->m_Tcp, Pose(480, 0, 593.45, 0, 90, 0));
        EXPECT_EQ(arm->m_Joints[2], 90.0f);
    }
}

// A flange pose whose wrist centre lies at w, approach axis horizontal along x.
Matrix44 FlangeWithWristAt(double x, double y, double z) { return Pose(x + 80.0, y, z, 0, 90, 0); }

TEST_F(ArmTest, SixAxisCentreAndReachBoundaries)
{
    auto k = MakeArm<RobotKinematicArticulatedArm6Axis>(KinematicsFixture("arm6.xml"));
    JointArray out{};
    EXPECT_THROW(k->ComputeA1toA3(FlangeWithWristAt(50, 50, 500), out), CenterSingularityException);
    EXPECT_NO_THROW(k->ComputeA1toA3(FlangeWithWristAt(150, 50, 500), out));

    // 350 + 400 + 0 - 20 = 730 mm from the A2 axis (at the shoulder height).
    const double shoulder = static_cast<double>(122.15f) + static_cast<double>(76.3f);
    EXPECT_NO_THROW(k->ComputeA1toA3(FlangeWithWristAt(729.999, 0, shoulder), out));
    EXPECT_THROW(k->ComputeA1toA3(FlangeWithWristAt(730.001, 0, shoulder), out), OutOfReachException);

    // Inside the folded arm's reach (|350 - 402.5| mm around the A2 axis).
    auto offset = MakeArm<RobotKinematicArticulatedArm6Axis>(
        EditedFixture(m_Dir, "arm6.xml", SetAttribute("Kinematic", "lx1", "200")));
    DrainRelay();
    EXPECT_THROW(offset->ComputeA1toA3(FlangeWithWristAt(220, 0, shoulder), out), OutOfReachException);
}

TEST_F(ArmTest, SixAxisWristSingularity)
{
    auto k = MakeArm<RobotKinematicArticulatedArm6Axis>(KinematicsFixture("arm6.xml"));
    struct Row {
        float a5;
        int code;
    };
    // |sin A5| must reach tan 5 degrees: 5.0 itself is refused.
    for (const Row& row : {Row{4.9f, 23}, Row{5.0f, 23}, Row{5.1f, 0}, Row{-5.0f, 23}, Row{-5.1f, 0}}) {
        SCOPED_TRACE(row.a5);
        const JointArray joints = {10, 20, -30, 40, row.a5, 60};
        k->SetJoints(joints, true);
        EXPECT_EQ(CodeOf([&] { k->SetPosition(k->m_Tcp, JointArray{}); }), row.code);
    }
}

TEST_F(ArmTest, SixAxisSolvesWithTheDimensionsItHasNow)
{
    // The forearm and the wrist margin changed after the arm has solved
    // (a rig that sets them, a robot file read again): it solves as an arm
    // that had them from the start.
    using Six = RobotKinematicArticulatedArm6Axis;
    struct Row {
        const char* name;
        std::function<void(Six&)> edit;
        float a5; // of the target, solved from its own joints
    };
    const Row rows[] = {
        {"lz3", [](Six& k) { k.lz3 = -30.0f; }, 30.0f},
        {"lx3", [](Six& k) { k.lx3 = 380.0f; }, 30.0f},
        {"lx4", [](Six& k) { k.lx4 = 25.0f; }, 30.0f},
        {"wrist margin", [](Six& k) { k.m_SingWrist = 2.0f; }, 3.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const JointArray joints = {10, 20, -30, 40, row.a5, 60};
        auto before = MakeArm<Six>(KinematicsFixture("arm6.xml"));
        auto edited = MakeArm<Six>(KinematicsFixture("arm6.xml"));
        auto fresh = MakeArm<Six>(KinematicsFixture("arm6.xml"));
        before->SetJoints(joints, true);
        const Matrix44 target = before->m_Tcp;
        const int beforeCode = CodeOf([&] { before->SetPosition(target, JointArray{}); });
        edited->SetJoints(joints, true);
        EXPECT_EQ(CodeOf([&] { edited->SetPosition(target, JointArray{}); }), beforeCode);
        row.edit(*edited);
        row.edit(*fresh);
        edited->SetJoints(joints, true);
        fresh->SetJoints(joints, true);
        const int freshCode = CodeOf([&] { fresh->SetPosition(target, JointArray{}); });
        EXPECT_EQ(CodeOf([&] { edited->SetPosition(target, JointArray{}); }), freshCode);
        EXPECT_EQ(edited->m_Joints, fresh->m_Joints);
        // The change matters to this target.
        EXPECT_TRUE(freshCode != beforeCode || fresh->m_Joints != before->m_Joints);
    }
}

TEST_F(ArmTest, SixAxisZOffsetIsAddedToTheTarget)
{
    auto k = MakeArm<RobotKinematicArticulatedArm6Axis>(
        EditedFixture(m_Dir, "arm6.xml", SetAttribute("ManufacturerJointConfig", "zOffset", "10")));
    k->SetJoints({10, 20, -30, 40, 50, 60}, true);
    const Matrix44 target = k->m_Tcp;
    k->SetPosition(target, JointArray{});
    Matrix44 raised = target;
    raised(2, 3) += 10.0f;
    EXPECT_EQ(k->m_Tcp, raised);

    // The joints are those of the raised pose.
    auto plain = MakeArm<RobotKinematicArticulatedArm6Axis>(KinematicsFixture("arm6.xml"));
    plain->SetJoints({10, 20, -30, 40, 50, 60}, true);
    plain->SetPosition(raised, JointArray{});
    ExpectJointsNear(k->m_Joints, plain->m_Joints, 6);
}

TEST_F(ArmTest, SixAxisBackConfigurationKeepsTheForearmOffset)
{
    // Upper arm leaning back 60 degrees, forearm forward: the wrist centre
    // lies behind the A1 axis. With lz3 = 45 the back solution's A3 differs
    // from the mirrored front one by twice the forearm angle.
    auto k = MakeArm<RobotKinematicArticulatedArm6Axis>(KinematicsFixture("arm6.xml"));
    const JointArray joints = {30, -60, 0, 20, 50, -10};
    k->SetJoints(joints, true);
    ASSERT_FALSE(k->m_ConfFront);
    const Vector3 wrist = k->m_WristCenter;
    k->SetPosition(k->m_Tcp, JointArray{});
    JointArray back{};
    k->GetJoints(back);
    ExpectJointsNear(back, joints, 6);
    EXPECT_NEAR(k->m_WristCenter.x, wrist.x, 1e-3f);
    EXPECT_NEAR(k->m_WristCenter.z, wrist.z, 1e-3f);
}

TEST_F(ArmTest, SixAxisWristBetweenTheA1AxisAndTheShoulder)
{
    // With the A2 axis 150 mm ahead of the A1 axis, a front wrist centre
    // closer than that lies behind the shoulder (r <= 0), for both elbows.
    auto k = MakeArm<RobotKinematicArticulatedArm6Axis>(EditedFixture(m_Dir, "arm6.xml", [](tinyxml2::XMLDocument& d) {
        SetAttribute("Kinematic", "lx1", "150")(d);
        SetAttribute("SINGULARITIES", "Center", "60")(d);
    }));
    int found[2] = {0, 0};
    for (float a2 = -100; a2 <= 90; a2 += 10) {
        for (float a3 = -170; a3 <= 170; a3 += 10) {
            const JointArray joints = {0, a2, a3, 30, 60, -20};
            k->SetJoints(joints, false);
            const float x = k->m_WristCenter.x;
            const double d = std::hypot(x - 150.0, k->m_WristCenter.z - (122.15 + 76.3));
            if (!k->m_ConfFront || x < 70.0f || x > 140.0f || d < 60.0 || d > 700.0)
                continue;
            ++found[k->m_ConfElbow ? 1 : 0];
            k->SetPosition(k->m_Tcp, JointArray{});
            JointArray back{};
            k->GetJoints(back);
            ExpectJointsNear(back, joints, 6);
        }
    }
    EXPECT_GT(found[0], 0);
    EXPECT_GT(found[1], 0);
}

// ---- Five-axis articulated arm -----------------------------------------

TEST_F(ArmTest, FiveAxisSidewaysTiltIsProjectedAndTheTargetKept)
{
    auto k = MakeArm<RobotKinematicArticulatedArm5Axis>(KinematicsFixture("arm5.xml"));
    k->SetJoints({10, 20, 30, 40, 50}, true);
    Matrix44 tilt;
    tilt.SetRotationDeg(Matrix44::X, 8.0);
    const Matrix44 target = tilt * k->m_Tcp; // turned about its own x axis
    const Matrix44 limited = k->LimitOrientationStandard(target);

    auto reference = k->clone();
    reference->SetPosition(limited, JointArray{});
    k->SetPosition(target, JointArray{});
    EXPECT_EQ(k->m_Tcp, target);
    ExpectJointsNear(k->m_Joints, reference->m_Joints, 5, 1e-4);
    // The projected approach axis lies in the vertical plane through the TCP.
    const Vector3 z{limited(0, 2), limited(1, 2), limited(2, 2)};
    const Vector3 t = limited.GetTranslation();
    EXPECT_NEAR(z.x * t.y - z.y * t.x, 0.0f, 1e-4f);
}

TEST_F(ArmTest, FiveAxisType2FromUprightToFreeNeedsAJointMotion)
{
    auto k = MakeArm<RobotKinematicArticulatedArm5Axis>(
        EditedFixture(m_Dir, "arm5.xml", SetAttribute("Kinematic", "WristRedundancyHandling", "type2")));
    EXPECT_EQ(k->m_Type2State, 0);
    const Matrix44 upright = Pose(400, 100, 300, 20, 180, 0);
    EXPECT_EQ(k->LimitOrientationType2(upright), upright);
    EXPECT_EQ(k->m_Type2State, 1);

    const Matrix44 free = Pose(400, 100, 300, 20, 150, 0);
    try {
        k->LimitOrientationType2(free);
        FAIL() << "no exception";
    } catch (const KinematicException& e) {
        EXPECT_EQ(e.GetErrorCode(), -1);
        EXPECT_STREQ(
            e.what(),
            "ToolComp type2: cannot change from upright motion to free motion. Please use joint motion inbetween!");
    }
    // Through SetPosition the refusal is a kinematic exception as well.
    EXPECT_THROW(k->SetPosition(free, JointArray{}), WristRedundancyException);

    k->SetJoints({10, 20, -30, 40, 50}, true);
    EXPECT_EQ(k->m_Type2State, 2);
    EXPECT_NO_THROW(k->LimitOrientationType2(free));
    EXPECT_EQ(k->LimitOrientationType2(upright), upright) << "from free motion an upright target is always taken";
}

TEST_F(ArmTest, FiveAxisType2SearchAlignsTheApproachAxis)
{
    auto k = MakeArm<RobotKinematicArticulatedArm5Axis>(
        EditedFixture(m_Dir, "arm5.xml", SetAttribute("Kinematic", "WristRedundancyHandling", "type2")));
    k->SetTool(MakeTool(Pose(30, 0, 100, 0, 0, 0)));
    k->SetJoints({10, 20, -30, 40, 50}, true);
    const Matrix44 target = Pose(350, 120, 250, 70, 140, 25);
    const Matrix44 flange = k->LimitOrientationType2(target);
    const double a = std::atan2(flange(1, 2), flange(0, 2));
    const double b = std::atan2(flange(1, 3), flange(0, 3));
    double e = std::fabs(std::remainder(a - b, 3.14159265358979323846));
    EXPECT_LE(e / kDeg, 0.005);
    ExpectPoseNear(k->m_Tool->m_ToolMatrix * flange, target, 1e-3f, 1.0f); // the TCP stays where it was

    // An approach axis pointing straight at the A1 axis needs no turn.
    k->SetTool(nullptr);
    const Matrix44 atAxis = Pose(300, 300, 250, 45, 120, 0);
    EXPECT_NEAR(k->GetErrorForAngle(0.0, atAxis), 0.0, 1e-6);
    ExpectPoseNear(k->LimitOrientationType2(atAxis), atAxis, 1e-4f, 1e-6f);
}

TEST_F(ArmTest, FiveAxisTcpXDirToFrontTurnsTheFlange)
{
    auto legacy = MakeArm<RobotKinematicArticulatedArm5Axis>(KinematicsFixture("arm5.xml"));
    auto forward = MakeArm<RobotKinematicArticulatedArm5Axis>(
        EditedFixture(m_Dir, "arm5.xml", SetAttribute("Kinematic", "TCPXDirToFront", "true")));
    ASSERT_TRUE(forward->m_TcpXDirToFront);
    const JointArray joints = {10, 20, -30, 40, 0};
    legacy->SetJoints(joints, true);
    forward->SetJoints(joints, true);
    Matrix44 turned;
    turned.SetRotationDeg(Matrix44::Z, 180.0);
    ExpectPoseNear(forward->m_Tcp, turned * legacy->m_Tcp, 1e-3f, 1e-5f);

    forward->SetPosition(forward->m_Tcp, JointArray{});
    JointArray back{};
    forward->GetJoints(back);
    ExpectJointsNear(back, joints, 5);
}

TEST_F(ArmTest, FiveAxisLateralWristOffset)
{
    auto k = MakeArm<RobotKinematicArticulatedArm5Axis>(
        EditedFixture(m_Dir, "arm5.xml", SetAttribute("Kinematic", "ly0", "30")));
    EXPECT_EQ(Zorvan::StateSingleton::Instance().m_OperationMode.load(), Zorvan::operationMode::Normal);
    k->SetJoints({0, 0, 0, 0, 0}, true);
    EXPECT_NEAR(k->m_Tcp(1, 3), -30.0f, 1e-4f);
    EXPECT_NEAR(k->m_Tcp(0, 3), 45.0f + 80.0f, 1e-3f);

    const JointArray joints = {25, 30, -20, 40, 70};
    k->SetJoints(joints, true);
    k->SetPosition(k->m_Tcp, JointArray{});
    JointArray back{};
    k->GetJoints(back);
    ExpectJointsNear(back, joints, 5);
}

// The solve and the forward chain in the AVX encoding (SetPosition and
// SetJoints on this machine, where it has AVX) and in the one for any
// x86-64 give the same bits: joints, pose, refusal codes and what the arm
// keeps, over a table of targets and a seeded path, with and without a
// tool whose transform holds signed zeros.
TEST_F(ArmTest, SixAxisSolvesAlikeInEveryEncoding)
{
    auto arm = MakeArm<RobotKinematicArticulatedArm6Axis>(KinematicsFixture("arm6.xml"));
    Matrix44 tool = Pose(0, 0, 60, 90, 0, 180);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            if (tool(r, c) == 0.0f)
                tool(r, c) = -0.0f;
    const auto poseOf = [&arm](const JointArray& joints) {
        auto k = arm->clone();
        k->SetJoints(joints, false);
        return k->m_Tcp;
    };
    // Each table target is solved from the joints given (the configuration
    // and turns the solution keeps); the path's from the last solution.
    struct Target {
        const char* name;
        JointArray start;
        Matrix44 pose;
        int code; // of the solve without the tool; -1 for the path
    };
    const JointArray start = Joints(10, 20, -30, 40, 50, 60);
    Matrix44 notANumber = poseOf(start);
    notANumber(1, 3) = std::numeric_limits<float>::quiet_NaN();
    // A1, A4 and A6 at 0 leave exact zeros in the pose: each turned to -0.
    const JointArray plane = Joints(0, 30, -20, 0, 40, 0);
    Matrix44 signedZeros = poseOf(plane);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c)
            if (signedZeros(r, c) == 0.0f)
                signedZeros(r, c) = -0.0f;
    const JointArray limits = Joints(120, -30, 60, 180, -90, -180);
    const JointArray back = Joints(-20, -60, -120, -150, 100, 30);
    const JointArray stretched = Joints(0, 10, 20, 30, 0, 40);
    // Joints at 0 come back from differences that cancel: the last bits
    // show any difference in how they are reached.
    const JointArray zeros = Joints(10, 0, 0, 20, -45, 0);
    std::vector<Target> targets = {
        {"reachable", start, poseOf(start), 0},
        {"at the limits", limits, poseOf(limits), 0},
        {"back configuration", back, poseOf(back), 0},
        {"signed zeros", plane, signedZeros, 0},
        {"joints at zero", zeros, poseOf(zeros), 0},
        {"wrist stretched", stretched, poseOf(stretched), 23},
        {"near the base axis", start, Pose(10, 10, 500, 0, 0, 0), 21},
        {"out of reach", start, Pose(5000, 0, 400, 0, 0, 0), 22},
        {"not a number", start, notANumber, 22},
    };
    // A seeded walk through the workspace in steps of up to 4 degrees a
    // joint.
    std::uint32_t seed = 12345u;
    const auto step = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<float>(-4.0 + 8.0 * (seed >> 8) / 16777216.0);
    };
    const JointArray reach = Joints(110, 60, 60, 170, 120, 170);
    JointArray walk = start;
    for (int i = 0; i < 500; ++i) {
        for (std::size_t a = 0; a < 6; ++a)
            walk[a] = std::clamp(walk[a] + step(), -reach[a], reach[a]);
        targets.push_back({"path", JointArray{}, poseOf(walk), -1});
    }

    const auto bits = [](const auto& value) {
        std::vector<unsigned char> raw(sizeof value);
        std::memcpy(raw.data(), &value, sizeof value);
        return raw;
    };
    const auto expectAlike = [&bits](const RobotKinematicArticulatedArm6Axis& avx,
                                     const RobotKinematicArticulatedArm6Axis& portable) {
        EXPECT_EQ(bits(avx.m_Joints), bits(portable.m_Joints))
            << JointsText(avx.m_Joints) << " against " << JointsText(portable.m_Joints);
        EXPECT_EQ(bits(avx.m_Tcp), bits(portable.m_Tcp));
        EXPECT_EQ(bits(avx.m_WristCenter), bits(portable.m_WristCenter));
        EXPECT_EQ(bits(avx.m_LastJointVel), bits(portable.m_LastJointVel));
        EXPECT_EQ(avx.m_KinErrorLogged, portable.m_KinErrorLogged);
        EXPECT_EQ(avx.m_ConfFront, portable.m_ConfFront);
        EXPECT_EQ(avx.m_ConfElbow, portable.m_ConfElbow);
        EXPECT_EQ(avx.m_ConfWrist, portable.m_ConfWrist);
    };
    for (const bool withTool : {false, true}) {
        auto avx = std::unique_ptr<RobotKinematicArticulatedArm6Axis>(
            static_cast<RobotKinematicArticulatedArm6Axis*>(arm->clone().release()));
        if (withTool)
            avx->SetTool(MakeTool(tool));
        auto portable = std::unique_ptr<RobotKinematicArticulatedArm6Axis>(
            static_cast<RobotKinematicArticulatedArm6Axis*>(avx->clone().release()));
        // Both from the joints given; along the path from the last
        // solution, with the joint checks.
        const auto startFrom = [&](const JointArray& joints, bool check) {
            EXPECT_EQ(CodeOf([&] { portable->SetJointsPortable(joints, check); }),
                      CodeOf([&] { avx->SetJoints(joints, check); }));
            expectAlike(*avx, *portable);
        };
        startFrom(start, true);
        for (const Target& target : targets) {
            SCOPED_TRACE(std::string(target.name) + (withTool ? ", with the tool" : ""));
            if (target.code >= 0)
                startFrom(target.start, false);
            else
                startFrom(UserJoints(*avx), true);
            const JointArray external{};
            const int code = CodeOf([&] { avx->SetPosition(target.pose, external); });
            EXPECT_EQ(CodeOf([&] { portable->SetPositionPortable(target.pose, external); }), code);
            if (!withTool && target.code >= 0) {
                EXPECT_EQ(code, target.code);
            }
            expectAlike(*avx, *portable);
        }
    }
    DrainRelay();
}

// A target that is no number in one element is refused, and the refusal's
// line names the miss "nan" whatever sign that number carries (which
// follows the order the arithmetic happened to take).
TEST_F(ArmTest, SixAxisMissOfNoNumberReadsTheSameWhateverItsSign)
{
    auto k = MakeArm<RobotKinematicArticulatedArm6Axis>(KinematicsFixture("arm6.xml"));
    const JointArray start = Joints(10, 20, -30, 40, 50, 60);
    k->SetJoints(start, true);
    const Matrix44 reachable = k->m_Tcp;
    std::vector<std::string> misses;
    for (const float nan : {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()})
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c) {
                Matrix44 target = reachable;
                target(r, c) = nan;
                // A reached target first: each run of refusals logs its first miss.
                k->SetPosition(reachable, JointArray{});
                DrainRelay();
                EXPECT_NE(CodeOf([&] { k->SetPosition(target, JointArray{}); }), 0) << r << ", " << c;
                for (const std::string& line : TextsOf(DrainRelay(), LogLevel::ERROR))
                    if (line.find("misses the target") != std::string::npos)
                        misses.push_back(line);
            }
    const auto count = [&misses](const char* text) {
        return std::count_if(misses.begin(), misses.end(),
                             [text](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_GT(count(" by nan mm "), 0);
    EXPECT_EQ(count("-nan"), 0);
}

// ---- Four-axis articulated arm -----------------------------------------

TEST_F(ArmTest, FourAxisDiscardsTheTurnAboutTheApproachAxis)
{
    auto k = MakeArm<RobotKinematicArticulatedArm4Axis>(KinematicsFixture("arm4.xml"));
    const JointArray joints = {10, 20, 60, 30};
    k->SetJoints(joints, true);
    const Matrix44 reached = k->m_Tcp;
    Matrix44 turn;
    turn.SetRotationDeg(Matrix44::Z, 30.0);
    const Matrix44 target = turn * reached; // turned about its own approach axis
    k->SetPosition(target, JointArray{});
    JointArray back{};
    k->GetJoints(back);
    ExpectJointsNear(back, joints, 4);
    ExpectPoseNear(k->m_Tcp, reached);
    EXPECT_EQ(k->m_Joints[4], 0.0f);
    EXPECT_EQ(k->m_Joints[5], 0.0f);

    EXPECT_EQ(CodeOf([&] { k->SetPosition(Pose(4, 4, 500, 0, 0, 0), JointArray{}); }), 21);
}

} // namespace
