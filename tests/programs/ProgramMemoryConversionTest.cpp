// Conversions between joints and poses on real kinematic clones: the
// six-axis arm for round trips and unreachable poses, the gantry for its
// fixed tool orientation and its move directions; and the memory without a
// kinematic before Initialize.

#include "ProgramsTestSupport.h"

#include "support/ExpectThrowText.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>

using namespace ZorvanTest;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using Zorvan::Logging::LogLevel;

namespace {

using Joints = std::array<float, 9>;

// Joints of the six-axis arm well inside its limits, away from singular
// wrists, and the pose they give.
const Joints kArmJoints = {12.0f, 25.0f, -35.0f, 20.0f, 40.0f, -15.0f, 0, 0, 0};

DataTypes::Matrix44 ArmPose(const Joints& joints)
{
    auto arm = SixAxisArm();
    arm->SetJoints(joints, false);
    return arm->m_Tcp;
}

double TranslationError(const DataTypes::Matrix44& a, const DataTypes::Matrix44& b)
{
    double worst = 0.0;
    for (int k = 0; k < 3; ++k)
        worst = std::max(worst, std::fabs(static_cast<double>(a(k, 3)) - static_cast<double>(b(k, 3))));
    return worst;
}

// The control cycle's "#position": the robot stands a few degrees from
// the joints, so inverse solutions keep their configuration (the arm
// refuses a joint jump above 90 degrees from where it stands).
class ConversionTest : public ProgramMemoryTest {
protected:
    void StandNear(const Joints& joints)
    {
        DataTypes::RobotState state;
        state.targetJointPos = joints;
        for (std::size_t j = 0; j < 6; ++j)
            state.targetJointPos[j] += 2.0f;
        Memory().SetVariablePos("#position", state, true, StoreContentType::Both, false);
    }
};

TEST_F(ConversionTest, CartesianToJointsToCartesianRoundTripsOnTheSixAxisArm)
{
    InitializeWith(SixAxisArm());
    for (const Joints& joints : {kArmJoints, Joints{-20.0f, 10.0f, -50.0f, -30.0f, 60.0f, 45.0f, 0, 0, 0},
                                 Joints{5.0f, 40.0f, -20.0f, 10.0f, -35.0f, 90.0f, 0, 0, 0}}) {
        StandNear(joints);
        const DataTypes::Matrix44 pose = ArmPose(joints);
        float a, b, c;
        pose.GetABCDeg(&a, &b, &c);
        EXPECT_FALSE(Memory().SetVariablePosCart("target", true, pose(0, 3), pose(1, 3), pose(2, 3), a, b, c, 0, 0, 0));
        const Joints solved = Memory().GetVariable("target").m_State.targetJointPos;

        // Back through forward kinematics in the memory.
        EXPECT_FALSE(Memory().SetVariablePosJoint("back", true, solved[0], solved[1], solved[2], solved[3], solved[4],
                                                  solved[5], 0, 0, 0));
        const MemoryPosition back = Memory().GetVariable("back");
        EXPECT_LE(TranslationError(back.m_State.tcp, pose), 1e-4) << JointsText(joints);
        EXPECT_TRUE(back.m_State.tcp.Equals(pose, 1e-4f)) << JointsText(joints);
        EXPECT_NEAR(back.m_State.a, a, 0.01) << JointsText(joints);
        EXPECT_NEAR(back.m_State.b, b, 0.01);
        EXPECT_NEAR(back.m_State.c, c, 0.01);
        Memory().Clear();
    }
    EXPECT_THAT(LogTexts(LogLevel::WARN), SizeIs(0));
}

TEST_F(ProgramMemoryTest, JointsGiveThePoseAndItsAngles)
{
    InitializeWith(SixAxisArm());
    EXPECT_FALSE(Memory().SetVariablePosJoint("j", true, 12, 25, -35, 20, 40, -15, 1, 2, 3));
    const MemoryPosition j = Memory().GetVariable("j");
    EXPECT_EQ(j.m_Type, MemoryPosition::TypePosition);
    EXPECT_FALSE(j.m_IsPersistent);
    EXPECT_TRUE(j.m_State.tcp.Equals(ArmPose(kArmJoints), 1e-4f));
    float a, b, c;
    j.m_State.tcp.GetABCDeg(&a, &b, &c);
    EXPECT_FLOAT_EQ(j.m_State.a, a);
    EXPECT_FLOAT_EQ(j.m_State.b, b);
    EXPECT_FLOAT_EQ(j.m_State.c, c);
    EXPECT_EQ(j.m_State.targetJointPos[6], 1.0f);
    EXPECT_EQ(j.m_State.targetJointPos[8], 3.0f);
}

TEST_F(ProgramMemoryTest, BeforeInitializeJointsCannotBeConvertedAndNothingIsStored)
{
    m_Hook.Install(Memory());
    const std::vector<std::string> before = Memory().GetVariableNames();
    ExpectThrowText<std::logic_error>([&] { Memory().SetVariablePosJoint("j", true, 1, 2, 3, 4, 5, 6, 0, 0, 0); },
                                      "kinematic not set in ProgramMemory");
    ExpectThrowText<std::logic_error>(
        [&] { Memory().SetVariablePos("j", PositionState(1, 2, 3, 0, 0, 0), true, StoreContentType::Joints, false); },
        "kinematic not set in ProgramMemory");
    ExpectThrowText<std::logic_error>(
        [&] {
            Memory().SetVariable(MemoryPosition("j", PositionState(1, 2, 3, 0, 0, 0), false), StoreContentType::Joints,
                                 true);
        },
        "kinematic not set in ProgramMemory");
    // An existing variable is not half-written either.
    Memory().SetVariablePos("kept", PositionState(1, 2, 3, 0, 0, 0, {9, 9, 9}), true, StoreContentType::Both, false);
    m_Hook.Reset();
    EXPECT_THROW(Memory().SetVariablePosJoint("kept", false, 1, 2, 3, 4, 5, 6, 0, 0, 0), std::logic_error);
    EXPECT_EQ(Memory().GetVariable("kept").m_State.targetJointPos, (Joints{9, 9, 9}));

    std::vector<std::string> expected = before;
    expected.push_back("kept");
    EXPECT_EQ(Memory().GetVariableNames(), expected);
    EXPECT_EQ(m_Hook.Count(), 0u);
}

TEST_F(ProgramMemoryTest, BeforeInitializeAPoseIsStoredWithUnchangedJoints)
{
    EXPECT_FALSE(Memory().SetVariablePosCart("c", true, 400, 50, 300, 0, 90, 0, 7, 8, 9));
    const MemoryPosition c = Memory().GetVariable("c");
    EXPECT_FLOAT_EQ(c.m_State.tcp(0, 3), 400.0f);
    EXPECT_FLOAT_EQ(c.m_State.b, 90.0f);
    EXPECT_EQ(c.m_State.targetJointPos, (Joints{0, 0, 0, 0, 0, 0, 7, 8, 9}));
    EXPECT_THAT(LogTexts(LogLevel::WARN), SizeIs(0));
}

TEST_F(ConversionTest, AnUnreachablePoseKeepsThePreviousJointsWithOneWarning)
{
    InitializeWith(SixAxisArm());
    StandNear(kArmJoints);
    Memory().SetVariablePosJoint("reach", true, 12, 25, -35, 20, 40, -15, 0, 0, 0);
    const Joints previous = Memory().GetVariable("reach").m_State.targetJointPos;
    m_Hook.Install(Memory());
    DrainRelay();

    // Far outside the arm's reach; no exception reaches the caller.
    bool existed = false;
    EXPECT_NO_THROW(existed = Memory().SetVariablePosCart("Reach", false, 5000, 0, 300, 0, 180, 0, 0, 0, 0));
    EXPECT_TRUE(existed);

    const MemoryPosition reach = Memory().GetVariable("reach");
    EXPECT_FLOAT_EQ(reach.m_State.tcp(0, 3), 5000.0f);
    EXPECT_FLOAT_EQ(reach.m_State.b, 180.0f);
    EXPECT_EQ(reach.m_State.targetJointPos, previous);
    const std::vector<std::string> warnings = LogTexts(LogLevel::WARN);
    ASSERT_THAT(warnings, SizeIs(1));
    EXPECT_THAT(warnings[0], HasSubstr("\"reach\""));
    EXPECT_EQ(m_Hook.Count(), 1u); // the pose changed

    // A new variable keeps its seed: zero robot joints, the given E1..E3.
    EXPECT_FALSE(Memory().SetVariablePosCart("far", true, 0, 5000, 300, 0, 180, 0, 4, 5, 6));
    EXPECT_EQ(Memory().GetVariable("far").m_State.targetJointPos, (Joints{0, 0, 0, 0, 0, 0, 4, 5, 6}));
    EXPECT_THAT(LogTexts(LogLevel::WARN), SizeIs(1));
}

// Storing a pose moves nothing: a pose whose joints lie far from where the
// arm stands (a wrist turned half round, as a camera's result may need) is
// stored with its joints, without a rollover error meant for a cycle's jump.
TEST_F(ConversionTest, APoseFarFromWhereTheArmStandsIsStoredWithItsJoints)
{
    InitializeWith(SixAxisArm());
    StandNear(kArmJoints);
    for (const Joints& far : {Joints{12.0f, 25.0f, -35.0f, 160.0f, 40.0f, -15.0f, 0, 0, 0},
                              Joints{12.0f, 25.0f, -35.0f, 20.0f, 40.0f, 165.0f, 0, 0, 0},
                              Joints{-110.0f, 25.0f, -35.0f, -160.0f, 40.0f, -15.0f, 0, 0, 0}}) {
        const DataTypes::Matrix44 pose = ArmPose(far);
        float a, b, c;
        pose.GetABCDeg(&a, &b, &c);
        Memory().SetVariablePosCart("far", true, pose(0, 3), pose(1, 3), pose(2, 3), a, b, c, 0, 0, 0);
        const Joints solved = Memory().GetVariable("far").m_State.targetJointPos;
        auto arm = SixAxisArm();
        arm->SetJoints(solved, false);
        EXPECT_TRUE(arm->m_Tcp.Equals(pose, 1e-3f)) << JointsText(far) << " gave " << JointsText(solved);
        // The case asks for what a cycle's rollover check refuses: a joint
        // more than 90 degrees from where the arm stands.
        float farthest = 0.0f;
        for (std::size_t j = 0; j < 6; ++j)
            farthest = std::max(farthest, std::fabs(solved[j] - (kArmJoints[j] + 2.0f)));
        EXPECT_GT(farthest, 90.0f) << JointsText(solved);
        const auto logged = DrainRelay();
        EXPECT_THAT(TextsOf(logged, LogLevel::ERROR), SizeIs(0)) << JointsText(far);
        EXPECT_THAT(TextsOf(logged, LogLevel::WARN), SizeIs(0)) << JointsText(far);
    }
}

TEST_F(ProgramMemoryTest, TheGantryGivesItsOwnToolOrientationAlongItsDirections)
{
    auto gantry = Gantry();
    const DataTypes::Vector3 orientation = gantry->GetDefaultOrientation();
    bool x = true, y = true, z = true;
    gantry->GetMoveDirections(x, y, z);
    ASSERT_TRUE(x && y && z);
    InitializeWith(std::move(gantry));

    Memory().SetVariablePosJoint("g0", true, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    Memory().SetVariablePosJoint("g", true, 100, 50, 20, 0, 0, 0, 0, 0, 0);
    const DataTypes::Matrix44 origin = Memory().GetVariable("g0").m_State.tcp;
    const MemoryPosition g = Memory().GetVariable("g");
    // The tool's fixed orientation: the rotation diagonal the kinematic names.
    EXPECT_NEAR(g.m_State.tcp(0, 0), orientation.x, 1e-6);
    EXPECT_NEAR(g.m_State.tcp(1, 1), orientation.y, 1e-6);
    EXPECT_NEAR(g.m_State.tcp(2, 2), orientation.z, 1e-6);
    // A1 along +x, A2 along +y, A3 down.
    EXPECT_NEAR(g.m_State.tcp(0, 3) - origin(0, 3), 100.0, 1e-3);
    EXPECT_NEAR(g.m_State.tcp(1, 3) - origin(1, 3), 50.0, 1e-3);
    EXPECT_NEAR(g.m_State.tcp(2, 3) - origin(2, 3), -20.0, 1e-3);

    // Back: the pose as the gantry reports it gives the joints again.
    Memory().SetVariablePosCart("h", true, g.m_State.tcp(0, 3), g.m_State.tcp(1, 3), g.m_State.tcp(2, 3), g.m_State.a,
                                g.m_State.b, g.m_State.c, 0, 0, 0);
    const Joints h = Memory().GetVariable("h").m_State.targetJointPos;
    EXPECT_NEAR(h[0], 100.0f, 1e-3);
    EXPECT_NEAR(h[1], 50.0f, 1e-3);
    EXPECT_NEAR(h[2], 20.0f, 1e-3);
}

TEST_F(ProgramMemoryTest, SwappingTheKinematicChangesTheConversions)
{
    InitializeWith(Gantry());
    Memory().SetVariablePosJoint("v", true, 100, 50, 20, 0, 0, 0, 0, 0, 0);
    const DataTypes::Matrix44 onGantry = Memory().GetVariable("v").m_State.tcp;

    Memory().SetKinematics(SixAxisArm());
    Memory().SetVariablePosJoint("v", false, 12, 25, -35, 20, 40, -15, 0, 0, 0);
    EXPECT_FALSE(Memory().GetVariable("v").m_State.tcp.Equals(onGantry, 1.0f));
    EXPECT_TRUE(Memory().GetVariable("v").m_State.tcp.Equals(ArmPose(kArmJoints), 1e-4f));
}

TEST_F(ConversionTest, SetVariableConvertsByTheContentType)
{
    InitializeWith(SixAxisArm());
    StandNear(kArmJoints);
    const DataTypes::Matrix44 pose = ArmPose(kArmJoints);
    DataTypes::RobotState joints;
    joints.targetJointPos = kArmJoints;
    // 1: joints given, the pose computed.
    Memory().SetVariable(MemoryPosition("byjoints", joints, false), StoreContentType::Joints, true);
    EXPECT_TRUE(Memory().GetVariable("byjoints").m_State.tcp.Equals(pose, 1e-4f));
    // 3: both stored as given (identity pose with these joints).
    Memory().SetVariable(MemoryPosition("asgiven", joints, false), StoreContentType::Both, true);
    EXPECT_EQ(Memory().GetVariable("asgiven").m_State.tcp, DataTypes::Matrix44());
    // 2: the pose given, joints computed.
    DataTypes::RobotState cart;
    cart.tcp = pose;
    cart.UpdateABC();
    Memory().SetVariable(MemoryPosition("bypose", cart, false), StoreContentType::Cartesian, true);
    const Joints solved = Memory().GetVariable("bypose").m_State.targetJointPos;
    auto arm = SixAxisArm();
    arm->SetJoints(solved, false);
    EXPECT_TRUE(arm->m_Tcp.Equals(pose, 1e-3f)) << JointsText(solved);
}

} // namespace
