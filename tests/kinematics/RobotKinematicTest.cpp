// The kinematic base: joint formats and limits, external axes and the TCP
// shift of a linear axis carrying the robot, the velocity elements of the
// robot file, clones and the shared tool.

#include "core/ExternalAxis.h"
#include "core/RobotState.h"
#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"

#include "KinematicsTestSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace ZorvanTest;
using Zorvan::Hardware::ExternalAxis;

namespace {

// These tests check what the kinematic base does for any arm, by calling it and then reading its
// member fields directly. BareKinematic serves where the base alone is enough, and the six-axis
// arm where a pose must be computed or solved. Values travel from the user format into the
// internal fields and back, and external axes add their shift to the TCP. The tests share one
// global state object and one log relay, so the fixture resets the state around each test and a
// test drains the relay before the call whose lines it compares.
ExternalAxis Axis(int number, ExternalAxis::ExternalAxisKinematic kinematic, int angle, double lz0)
{
    ExternalAxis axis;
    axis.m_Number = number;
    axis.m_Kinematic = kinematic;
    axis.m_DirectionAngleToY = angle;
    axis.m_Lz0 = lz0;
    axis.m_Min = -800;
    axis.m_Max = 900;
    axis.m_VelMax = 120;
    axis.m_Acc = 400;
    axis.m_AccInc = 1600;
    return axis;
}

class RobotKinematicTest : public ::testing::Test {
protected:
    void SetUp() override { ZorvanTest::ResetStateObject(); }
    void TearDown() override { ZorvanTest::ResetStateObject(); }
};

// Internal value = user value * direction + offset. For A2 the limits -10 and 20 become 100 and
// 70; the negative direction swaps their order, so the pair must be sorted again to stay {min,
// max}. For A3 the direction 2 only scales: -20 and 40.
TEST_F(RobotKinematicTest, LimitsConvertBetweenUserAndInternalFormat)
{
    BareKinematic k;
    k.brandTrafoJointDirections[1] = -1.0f;
    k.brandTrafoJointOffsets[1] = 90.0f;
    k.brandTrafoJointDirections[2] = 2.0f;
    JointLimits user{};
    user[1] = {-10.0f, 20.0f};
    user[2] = {-10.0f, 20.0f};
    k.SetMinMaxValues(user);
    EXPECT_EQ(k.m_MinMax[1], (std::array<float, 2>{70.0f, 100.0f}));
    EXPECT_EQ(k.m_MinMax[2], (std::array<float, 2>{-20.0f, 40.0f}));

    JointLimits back{};
    // The way back subtracts the offset, divides by the direction and sorts again: 70 gives (70 -
    // 90) / -1 = 20 and 100 gives -10, stored as {-10, 20}.
    k.GetMinMaxValues(back);
    EXPECT_EQ(back[1], (std::array<float, 2>{-10.0f, 20.0f}));
    EXPECT_EQ(back[2], (std::array<float, 2>{-10.0f, 20.0f}));

    // A direction of 0 cannot be converted back: that pair is left alone.
    k.brandTrafoJointDirections[3] = 0.0f;
    // Marker values that no conversion would produce here, so an untouched pair can be told from a
    // converted one.
    back[3] = {1.0f, 2.0f};
    DrainRelay();
    k.GetMinMaxValues(back);
    EXPECT_EQ(back[3], (std::array<float, 2>{1.0f, 2.0f}));
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR),
              std::vector<std::string>{
                  "Error while converting kinematic limits: brandTrafoJointDirections for axis 3 is 0, skipping axis"});
}

TEST_F(RobotKinematicTest, JointsSpeakTheUserFormat)
{
    BareKinematic k;
    k.brandTrafoJointDirections = {1, -1, 2, 1, 1, 1, -1, 1, 1};
    k.brandTrafoJointOffsets = {0, 90, -10, 0, 0, 0, 5, 0, 0};
    k.brandTrafoZOffset = 12.5f;
    // Nonzero on purpose: only then does the check below show that ResetLastJoints clears the
    // velocities, so that no old speed is carried into the new joint values.
    k.m_LastJointVel.fill(3.0f);
    const JointArray user = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    k.ResetLastJoints(user);
    // Each slot is user * direction + offset: A2 is 20 * -1 + 90 = 70, A3 is 30 * 2 - 10 = 50, and
    // the first external slot is 70 * -1 + 5 = -65. External axes thus go through the same
    // conversion as the robot joints.
    EXPECT_EQ(k.m_Joints, (JointArray{10, 70, 50, 40, 50, 60, -65, 80, 90}));
    EXPECT_EQ(k.m_LastJointVel, JointArray{});
    JointArray back{};
    k.GetJoints(back);
    EXPECT_EQ(back, user);

    JointArray adapted = user;
    float z = 100.0f;
    // This converts its arguments in place, and the height as well: 100 + 12.5 = 112.5. Converting
    // the same array twice would therefore apply direction and offset twice.
    k.KinAdaptorToInternalFormat(adapted, z);
    EXPECT_EQ(adapted, k.m_Joints);
    EXPECT_FLOAT_EQ(z, 112.5f);
}

TEST_F(RobotKinematicTest, LinearAxisShiftsTheTcpByItsDirection)
{
    struct Row {
        int angle;
        Vector3 shift;
    };
    // Slot 6 holds E1 at 300. Angle 0 moves along +Y, -90 along +X, 90 along -X and 180 along -Y,
    // while the height of 50 from m_Lz0 is added whatever the angle. An angle outside these four,
    // such as 45, is handled like 0 and not split into X and Y parts.
    const std::vector<Row> rows = {
        {0, {0, 300, 50}}, {-90, {300, 0, 50}}, {90, {-300, 0, 50}}, {180, {0, -300, 50}}, {45, {0, 300, 50}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.angle);
        BareKinematic k;
        k.AddExternalAxis(Axis(0, ExternalAxis::Dependent, row.angle, 50.0));
        const JointArray joints = {0, 0, 0, 0, 0, 0, 300};
        EXPECT_EQ(k.ComputeLinearAxisPositionOffset(joints), row.shift);
        // The computed shift is also kept in the object, in the entry of the axis that caused it.
        EXPECT_EQ(k.m_ExtOffset[0], row.shift);

        Matrix44 pose;
        pose.SetTranslation(1, 2, 3);
        // The matrix overloads change the pose they are given and return the shift, not the moved
        // pose. For angle 0 the pose goes from (1, 2, 3) to (1, 302, 53) and back; whole numbers
        // of this size are exact in float, so plain equality holds.
        EXPECT_EQ(k.AddLinearAxisPositionOffset(joints, pose), row.shift);
        EXPECT_EQ(pose.GetTranslation(), (Vector3{1, 2, 3} + row.shift));
        EXPECT_EQ(k.SubtractLinearAxisPositionOffset(joints, pose), row.shift);
        EXPECT_EQ(pose.GetTranslation(), (Vector3{1, 2, 3}));

        const Vector3 point{1, 2, 3};
        // The vector overloads work the other way round: they return the moved point and leave
        // their argument alone.
        EXPECT_EQ(k.AddLinearAxisPositionOffset(joints, point), point + row.shift);
        EXPECT_EQ(k.SubtractLinearAxisPositionOffset(joints, point), point - row.shift);
        EXPECT_EQ(point, (Vector3{1, 2, 3}));
    }
}

TEST_F(RobotKinematicTest, ExternalAxesAreCountedFromE1WithoutGaps)
{
    BareKinematic k;
    // Different values in the three external slots, so that a shift shows which slot it was taken
    // from.
    const JointArray joints = {0, 0, 0, 0, 0, 0, 100, 200, 300};

    // E2 without E1 counts no axis and shifts nothing.
    k.AddExternalAxis(Axis(1, ExternalAxis::Dependent, 0, 50.0));
    EXPECT_EQ(k.m_NumExtAxes, 0u);
    EXPECT_EQ(k.ComputeLinearAxisPositionOffset(joints), (Vector3{0, 0, 0}));

    // An independent E1 completes the run but carries nothing.
    DrainRelay();
    k.AddExternalAxis(Axis(0, ExternalAxis::Independent, -90, 70.0));
    EXPECT_EQ(k.m_NumExtAxes, 2u);
    // The height of 70 given for E1 is dropped because an independent axis does not carry the
    // robot; the log line below shows the same 0.0.
    EXPECT_EQ(k.m_ExtBaseOffset[0], (Vector3{0, 0, 0}));
    // E1 stands at 100 but adds nothing, so the shift is E2's alone: 200 along Y and its height of
    // 50.
    EXPECT_EQ(k.ComputeLinearAxisPositionOffset(joints), (Vector3{0, 200, 50}));
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::INFO),
              std::vector<std::string>{"Kin: Ext0 - lz0: 0.0  DirectionAngleToY: -90  Min: -800.0  Max: 900.0  -  "
                                       "MaxVel: 120.0  -  MaxAcc: 400.0"});
    // External axis n uses joint slot 6 + n for its limits, velocities and accelerations.
    EXPECT_EQ(k.m_MinMax[6], (std::array<float, 2>{-800.0f, 900.0f}));
    EXPECT_EQ(k.m_Limits.jointVel[6], 120.0f);
    EXPECT_EQ(k.m_Limits.jointAcc[6], 400.0f);
    EXPECT_EQ(k.m_Limits.jointAccInc[6], 1600.0f);

    // A fourth axis is refused.
    k.AddExternalAxis(Axis(3, ExternalAxis::Dependent, 0, 50.0));
    EXPECT_EQ(k.m_NumExtAxes, 2u);
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR),
              std::vector<std::string>{"Cannot add more then 3 External Joints!"});

    // Removing E1 moves E2's data down.
    k.RemoveExternalAxis(0);
    EXPECT_EQ(k.m_NumExtAxes, 1u);
    EXPECT_FALSE(k.m_ExtIndependent[0]);
    EXPECT_EQ(k.m_ExtBaseOffset[0], (Vector3{0, 0, 50}));
    EXPECT_FALSE(k.m_ExtPresent[1]);
    // The former E2 now reads slot 6, which holds 100, instead of slot 7 with 200. Callers must
    // move their joint values along with the axis.
    EXPECT_EQ(k.ComputeLinearAxisPositionOffset(joints), (Vector3{0, 100, 50}));
    // A number with no axis behind it is ignored and leaves the count as it is.
    k.RemoveExternalAxis(5);
    EXPECT_EQ(k.m_NumExtAxes, 1u);
}

TEST_F(RobotKinematicTest, AxisOutsidePositionModeHasNoLimits)
{
    BareKinematic k;
    ExternalAxis axis = Axis(0, ExternalAxis::Dependent, 0, 0.0);
    // The helper still sets -800 and 900, but outside position mode they are replaced by an
    // infinite range, which is why 1e9 passes CheckJoints below.
    axis.m_MotionMode = ExternalAxis::Velocity;
    k.AddExternalAxis(axis);
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(k.m_MinMax[6], (std::array<float, 2>{-inf, inf}));
    EXPECT_NO_THROW(k.CheckJoints({0, 0, 0, 0, 0, 0, 1e9f}));
}

TEST_F(RobotKinematicTest, VelocityElementsOfTheRobotFile)
{
    // Plain and numbered elements are mixed: the joint velocities exist in both forms, the joint
    // accelerations only plain, the Cartesian accelerations only numbered and incomplete, and
    // CartVelocities not at all.
    const char* text = R"(<Robot>
        <JointVelocities A1="1" A9="9"/>
        <JointVelocities2 A1="21" A2="22"/>
        <JointAccelerations A1="31"/>
        <JointAccelerationIncs A3="43"/>
        <CartAccelerations2 AccLin="500" AccOriInc="700"/>
    </Robot>)";
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse(text), tinyxml2::XML_SUCCESS);

    BareKinematic k;
    k.m_VelocitySetting = 2;
    DrainRelay();
    k.ReadIniFileVelocities(document.RootElement());
    EXPECT_EQ(k.m_Limits.jointVel[0], 21.0f);
    EXPECT_EQ(k.m_Limits.jointVel[1], 22.0f);
    // A9 is given only in the plain element. Once JointVelocities2 is found the plain one is not
    // used to fill its gaps, so the slot stays 0.
    EXPECT_EQ(k.m_Limits.jointVel[8], 0.0f) << "the numbered element wins as a whole";
    EXPECT_EQ(k.m_Limits.jointAcc[0], 31.0f);
    EXPECT_EQ(k.m_Limits.jointAccInc[2], 43.0f);
    // CartVelocities is absent, so 100 and 180 are the values used without it. Likewise cartAccInc
    // is 3000 because CartAccelerations2 has no such attribute, while the two attributes it does
    // have are taken over.
    EXPECT_EQ(k.m_Limits.cartVel, 100.0);
    EXPECT_EQ(k.m_Limits.oriVel, 180.0);
    EXPECT_EQ(k.m_Limits.cartAcc, 500.0);
    EXPECT_EQ(k.m_Limits.cartAccInc, 3000.0);
    EXPECT_EQ(k.m_Limits.oriAccInc, 700.0);
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR),
              std::vector<std::string>{"RobotKinematic: line CartVelocities not found in robot ini file!"});
    // A missing Cartesian element is logged as an error but does not stop the robot.
    EXPECT_EQ(Zorvan::StateSingleton::Instance().m_OperationMode.load(), Zorvan::operationMode::Normal);

    // A negative setting reads setting 0; the joint velocity elements are vital.
    tinyxml2::XMLDocument bare;
    ASSERT_EQ(bare.Parse("<Robot><JointVelocities0 A1=\"5\"/></Robot>"), tinyxml2::XML_SUCCESS);
    BareKinematic m;
    m.ReadIniFileVelocities(bare.RootElement());
    EXPECT_EQ(m.m_VelocitySetting, 0);
    EXPECT_EQ(m.m_Limits.jointVel[0], 5.0f);
    EXPECT_EQ(Zorvan::StateSingleton::Instance().m_OperationMode.load(), Zorvan::operationMode::SeriousFail);
    EXPECT_EQ(Zorvan::StateSingleton::Instance().GetSeriousFailReason(), "57 Robot Ini not complete");

    // The previous read left a failure reason behind; start afresh so that the next one can only
    // come from the read below.
    ZorvanTest::ResetStateObject();
    tinyxml2::XMLDocument none;
    ASSERT_EQ(none.Parse("<Robot><JointAccelerations/></Robot>"), tinyxml2::XML_SUCCESS);
    DrainRelay();
    m.ReadIniFileVelocities(none.RootElement());
    EXPECT_EQ(Zorvan::StateSingleton::Instance().GetSeriousFailReason(), "56 Robot Ini not complete");
    // The empty JointAccelerations element counts as found and is not listed. Reading goes on
    // after the first missing element, so one pass reports them all, and the reason remains the
    // one for the velocities.
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR),
              (std::vector<std::string>{"RobotKinematic: line JointVelocities not found in robot ini file!",
                                        "RobotKinematic: line JointAccelerationIncs not found in robot ini file!",
                                        "RobotKinematic: line CartVelocities not found in robot ini file!",
                                        "RobotKinematic: line CartAccelerations not found in robot ini file!"}));
}

TEST_F(RobotKinematicTest, CloneKeepsItsStateAndSharesTheTool)
{
    RobotKinematicArticulatedArm6Axis live;
    live.m_CycleTimeMs = 4.0;
    live.SetTool(ZorvanTest::MakeTool(ZorvanTest::Pose(0, 0, 100, 0, 0, 0)));
    live.SetJoints({10, 20, 30, 40, 50, 60}, false);
    const std::unique_ptr<RobotKinematic> copy = live.clone();
    auto& clone = dynamic_cast<RobotKinematicArticulatedArm6Axis&>(*copy);
    // Taken before the live object changes, so that the comparisons below are with the state at
    // the time of cloning.
    const JointArray joints = clone.m_Joints;
    const Matrix44 tcp = clone.m_Tcp;
    const JointLimits limits = clone.m_MinMax;

    live.SetJoints({-10, 0, 0, 0, -50, 0}, false);
    live.SetMinMaxValues(JointLimits{});
    live.m_VirtualBoxActive = true;
    live.AddExternalAxis(Axis(0, ExternalAxis::Dependent, 0, 50.0));
    // Set to the opposite of the clone's value, since a fixed value might happen to match it and
    // prove nothing.
    live.m_ConfWrist = !clone.m_ConfWrist;

    EXPECT_EQ(clone.m_Joints, joints);
    EXPECT_EQ(clone.m_Tcp, tcp);
    EXPECT_EQ(clone.m_MinMax, limits);
    EXPECT_FALSE(clone.m_VirtualBoxActive);
    EXPECT_EQ(clone.m_NumExtAxes, 0u);
    EXPECT_NE(clone.m_ConfWrist, live.m_ConfWrist);

    // One tool object for both, until the live object gets another.
    EXPECT_EQ(clone.m_Tool.get(), live.m_Tool.get());
    // This extra owner keeps the old tool alive, so a new tool cannot turn up at the same address
    // and upset the pointer comparisons.
    const auto shared = clone.m_Tool;
    // Null does not leave the arm without a tool: a ToolNone with default matrices takes its
    // place, so m_Tool can still be used. Only the pointer of the live object changes, not the
    // shared tool.
    live.SetTool(nullptr);
    EXPECT_EQ(clone.m_Tool, shared);
    EXPECT_NE(live.m_Tool, shared);
    EXPECT_NE(dynamic_cast<Tool::ToolNone*>(live.m_Tool.get()), nullptr);
    EXPECT_EQ(live.m_Tool->m_ToolMatrix, Matrix44());
    EXPECT_EQ(live.m_Tool->m_ToolMatrixInverse, Matrix44());
}

TEST_F(RobotKinematicTest, TranslateCartBaseToJointsWorksOnACopy)
{
    RobotKinematicArticulatedArm6Axis k;
    k.m_CycleTimeMs = 4.0;
    const JointArray start = {10, 20, -30, 40, 50, 60};
    k.SetJoints(start, false);
    const JointArray committed = k.m_Joints;
    const Matrix44 tcp = k.m_Tcp;

    // The pose of other joints, as position and A, B, C.
    RobotKinematicArticulatedArm6Axis other = k;
    other.SetJoints({12, 22, -28, 38, 52, 58}, false);
    DataTypes::RobotState state;
    other.GetPosition(state);
    state.UpdateABC();

    // Robot slots start at 0 and must be overwritten; 7, 8 and 9 mark the external slots, which
    // the method must leave alone.
    JointArray joints = {0, 0, 0, 0, 0, 0, 7, 8, 9};
    k.TranslateCartBaseToJoints(state.tcp.GetTranslation(), {state.a, state.b, state.c}, joints);
    const JointArray expected = {12, 22, -28, 38, 52, 58};
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(joints[i], expected[i], 1e-3) << i;
    EXPECT_EQ(joints[6], 7.0f);
    EXPECT_EQ(joints[7], 8.0f);
    EXPECT_EQ(joints[8], 9.0f);
    EXPECT_EQ(k.m_Joints, committed);
    EXPECT_EQ(k.m_Tcp, tcp);

    // An unreachable point is reported by an exception and not by a return value.
    EXPECT_THROW(k.TranslateCartBaseToJoints({5000, 0, 0}, {0, 0, 0}, joints), OutOfReachException);
}

TEST_F(RobotKinematicTest, BaseDefaults)
{
    BareKinematic k;
    EXPECT_EQ(k.GetDefaultOrientation(), (Vector3{1, 1, 1}));
    bool x = false, y = false, z = false;
    k.GetMoveDirections(x, y, z);
    EXPECT_TRUE(x && y && z);
    // Negative means that no setting was chosen; ReadIniFileVelocities turns it into 0.
    EXPECT_EQ(k.m_VelocitySetting, -1);
    EXPECT_EQ(k.m_ExtIndependent, (std::array<bool, 3>{true, true, true}));
    EXPECT_TRUE(k.m_LogJointLimits && k.m_LogExtLimits && k.m_LogRollover);

    k.m_Tcp.SetTranslation(1, 2, 3);
    // Angles that do not belong to the unrotated m_Tcp: GetPosition copies the stored angles and
    // does not derive them from the matrix.
    k.m_TcpAbc = {4, 5, 6};
    DataTypes::RobotState state;
    k.GetPosition(state);
    EXPECT_EQ(state.tcp, k.m_Tcp);
    EXPECT_EQ(state.a, 4.0f);
    EXPECT_EQ(state.b, 5.0f);
    EXPECT_EQ(state.c, 6.0f);
}

} // namespace
