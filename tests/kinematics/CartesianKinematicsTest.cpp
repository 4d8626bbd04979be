// Cartesian gantries: the worked example, forward and inverse kinematics
// of every class agreeing over random joints, the rotary axis, the robot
// file and the write-back of the limits.

#include "core/Process.h"
#include "kinematics/KinematicState.h"
#include "kinematics/RobotFile.h"
#include "kinematics/RobotKinematicCartesian.h"

#include "KinematicFileTest.h"
#include "RoundTripSupport.h"
#include "support/ExpectThrowText.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace ZorvanTest;

namespace {

// Builds the pose of a tool that points straight down: the half turn about x keeps the x axis and
// flips y and z. Down(0, 0, 100) is therefore the same pose as Pose(0, 0, 100, 0, 0, 180).
Matrix44 Down(float x, float y, float z)
{
    Matrix44 m;
    m.SetRotationDeg(Matrix44::X, 180.0);
    m.SetTranslation(x, y, z);
    return m;
}

// Compares with a tolerance of 1e-4 and prints both matrices, because the bare true/false check
// would not show which element is off.
void ExpectPose(const Matrix44& actual, const Matrix44& expected)
{
    EXPECT_TRUE(actual.Equals(expected, 1e-4f)) << "actual\n"
                                                << actual.ToString() << "expected\n"
                                                << expected.ToString();
}

// The edit that turns the optional rotary axis on; gantry3.xml as it stands loads without one.
Edit FourthAxis() { return SetAttribute("Kinematic", "FourthAxis", "true"); }

class CartesianTest : public KinematicFileTest {};

TEST_F(CartesianTest, ThreeAxisExampleGoesBothWays)
{
    // Built without Init or a robot file, so the arm runs on the geometry its constructor sets,
    // and the test gives it a cycle time itself.
    RobotKinematicCartesian3Axis k;
    k.m_CycleTimeMs = 4.0;
    // The base offset is (-195, -250, 130) and A3 points down, so x = 195 - 195 = 0, y = 250 - 250
    // = 0 and z = 130 - 30 = 100.
    k.SetJoints({195.0f, 250.0f, 30.0f}, true);
    ExpectPose(k.m_Tcp, Down(0.0f, 0.0f, 100.0f));

    // With all joints at zero only the base offset is left. It also moves the arm away from the
    // example pose, so the inverse below cannot pass on joints that were left over.
    k.SetJoints({0.0f, 0.0f, 0.0f}, true);
    EXPECT_EQ(k.m_Tcp.GetTranslation(), (Vector3{-195.0f, -250.0f, 130.0f}));

    // The empty array stands for external joints at zero; the gantry joints must come from the
    // target pose alone.
    k.SetPosition(Down(0.0f, 0.0f, 100.0f), JointArray{});
    JointArray joints{};
    k.GetJoints(joints);
    EXPECT_NEAR(joints[0], 195.0f, 1e-4f);
    EXPECT_NEAR(joints[1], 250.0f, 1e-4f);
    EXPECT_NEAR(joints[2], 30.0f, 1e-4f);
    ExpectPose(k.m_Tcp, Down(0.0f, 0.0f, 100.0f));
    // The gantries report no orientation angles.
    EXPECT_EQ(k.m_TcpAbc, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
}

TEST_F(CartesianTest, FourthAxisFromTheRobotFile)
{
    auto plain = MakeArm<RobotKinematicCartesian3Axis>(KinematicsFixture("gantry3.xml"));
    EXPECT_EQ(plain->m_NumRobotJoints, 3);
    EXPECT_FALSE(plain->m_HasOrientation);
    // One drain serves all three checks below. The lines are kept in a variable because the relay
    // is emptied by reading it.
    const auto info = TextsOf(DrainRelay(), LogLevel::INFO);
    EXPECT_TRUE(Contains(info, "RKCartesian TestRobot / TestType  - Kinematic Data: "));
    EXPECT_TRUE(Contains(info, "Fourth Axis is NOT available"));
    EXPECT_TRUE(Contains(info, "   Linear Axis 3:  Dir 0.0, 0.0, -1.0   Length: 100.0"));

    auto k = MakeArm<RobotKinematicCartesian3Axis>(Edited("gantry3.xml", FourthAxis()));
    EXPECT_EQ(k->m_NumRobotJoints, 4);
    EXPECT_TRUE(k->m_HasOrientation);
    // The rotary axis takes its limits from the file as the fourth entry, index 3.
    EXPECT_EQ(k->m_MinMax[3], (std::array<float, 2>{-170.0f, 170.0f}));
    EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::INFO), "Fourth Axis is available"));
    // A4 turns the tool about its own downward z axis: Rz(-A4)·Rx(180°).
    k->SetJoints({195.0f, 250.0f, 30.0f, 30.0f}, true);
    // A4 = +30 shows up as -30 about the base z axis, since the tool's own z axis points the other
    // way.
    const Matrix44 turned = Pose(0, 0, 100, -30, 0, 180);
    ExpectPose(k->m_Tcp, turned);
    // The inverse reads the same relation back.
    k->SetJoints({10.0f, 10.0f, 10.0f, 0.0f}, true);
    // The arm was just moved to A4 = 0, so the 30 read back can only come from the orientation of
    // the target.
    k->SetPosition(turned, JointArray{});
    JointArray joints{};
    k->GetJoints(joints);
    EXPECT_NEAR(joints[3], 30.0f, 1e-4f);
}

TEST_F(CartesianTest, TwoAxisAndOneAxisRotaryAxes)
{
    // The third joint of a two-axis gantry with FourthAxis is the rotary
    // axis; it turns the tool about the tool's own z axis.
    auto line = MakeArm<RobotKinematicCartesian2AxisLine>(Edited("gantry_line.xml", FourthAxis()));
    EXPECT_EQ(line->m_NumRobotJoints, 3);
    // Joint type 1 marks a rotary joint. The rotary axis follows directly after the two linear
    // ones, so it sits at index 2 here and not at index 3.
    EXPECT_EQ(line->m_JointType[2], 1);
    EXPECT_EQ(line->m_MinMax[2], (std::array<float, 2>{-170.0f, 170.0f}));
    line->SetJoints({100.0f, 50.0f, 40.0f}, true);
    // A1 = 100 gives x = 20 + 100 = 120 and A2 = 50 gives z = 400 - 50 = 350, while y stays at the
    // machine's 35. The tool points down, so +40 on the rotary joint reads as -40.
    ExpectPose(line->m_Tcp, Pose(120, 35, 350, -40, 0, 180));

    auto plane = MakeArm<RobotKinematicCartesian2AxisPlane>(Edited("gantry_plane.xml", FourthAxis()));
    EXPECT_EQ(plane->m_NumRobotJoints, 3);
    plane->SetJoints({100.0f, 50.0f, 40.0f}, true);
    // The tool of this gantry is not flipped, so its z axis agrees with the base z axis and +40 on
    // the joint stays +40 in the pose.
    ExpectPose(plane->m_Tcp, Pose(90, 65, 50, 40, 0, 0));

    // A one-axis gantry keeps the three-axis computation; its rotary axis
    // is A4 as on the three-axis gantry.
    auto one = MakeArm<RobotKinematicCartesian1Axis>(Edited("gantry1.xml", FourthAxis()));
    EXPECT_EQ(one->m_NumRobotJoints, 4);
    // Type 2 is the linear A1 and type 1 the rotary A4. A2 and A3 have type 0 but keep their
    // places, which is why four joints are reported for two that move.
    EXPECT_EQ(one->m_JointType, (std::array<int, 9>{2, 0, 0, 1, 0, 0, 0, 0, 0}));
    one->SetJoints({300.0f, 0.0f, 0.0f, -20.0f}, true);
    // The sign flips as on the three-axis gantry: A4 = -20 gives +20 about the base z axis.
    ExpectPose(one->m_Tcp, Pose(300, 0, 100, 20, 0, 180));
}

// ---- Round trips --------------------------------------------------------

struct GantryCase {
    std::string name;
    KinematicMaker make;
};

// The makers only describe how to build an arm. Each test calls them with its own temporary
// directory, so no robot file is loaded when the list itself is built. The skewed case uses
// directions that are not at right angles, where an inverse that merely projects the target onto
// each axis would give wrong joints.
const std::vector<GantryCase>& GantryCases()
{
    static const std::vector<GantryCase> cases = {
        {"ThreeAxis", FromFile<RobotKinematicCartesian3Axis>("gantry3.xml")},
        {"ThreeAxisFourthAxis", FromFile<RobotKinematicCartesian3Axis>("gantry3.xml", FourthAxis())},
        {"ThreeAxisSkewedFourthAxis",
         FromFile<RobotKinematicCartesian3Axis>("gantry3.xml",
                                                Edits({FourthAxis(), SetAttribute("Kinematic", "dirA1", "1 0.2 0"),
                                                       SetAttribute("Kinematic", "dirA2", "-0.1 1 0.05"),
                                                       SetAttribute("Kinematic", "dirA3", "0.05 0 -1")}))},
        {"ThreeAxisOnTravelAxis",
         [](const TempDir& d) {
             return OnTravelAxis(FromFile<RobotKinematicCartesian3Axis>("gantry3.xml", FourthAxis())(d), 90, 40.0,
                                 300.0);
         }},
        {"Line", FromFile<RobotKinematicCartesian2AxisLine>("gantry_line.xml")},
        {"LineFourthAxis", FromFile<RobotKinematicCartesian2AxisLine>("gantry_line.xml", FourthAxis())},
        {"LineOnTravelAxis",
         [](const TempDir& d) {
             return OnTravelAxis(FromFile<RobotKinematicCartesian2AxisLine>("gantry_line.xml")(d), 90, 40.0, 300.0);
         }},
        {"Plane", FromFile<RobotKinematicCartesian2AxisPlane>("gantry_plane.xml")},
        {"PlaneFourthAxis", FromFile<RobotKinematicCartesian2AxisPlane>("gantry_plane.xml", FourthAxis())},
        {"OneAxis", FromFile<RobotKinematicCartesian1Axis>("gantry1.xml")},
        {"OneAxisFourthAxis", FromFile<RobotKinematicCartesian1Axis>("gantry1.xml", FourthAxis())},
    };
    return cases;
}

class GantryRoundTrip : public CartesianTest, public ::testing::WithParamInterface<GantryCase> {};

// GoogleTest finds this by argument lookup and prints the case name in messages; otherwise it
// would dump the bytes of the struct.
void PrintTo(const GantryCase& c, std::ostream* out) { *out << c.name; }

TEST_P(GantryRoundTrip, RandomJointsComeBackWithAndWithoutTool)
{
    // The second tool has an offset and a turn about all three axes, so mixing up the order of
    // tool and flange transforms cannot cancel out.
    const std::vector<std::pair<const char*, Matrix44>> tools = {{"no tool", Matrix44()},
                                                                 {"tool", Pose(15, -25, 120, 20, 10, 30)}};
    for (const auto& [toolName, toolPose] : tools) {
        // Each tool gets a new arm, so no joint state carries over from the run before.
        auto k = GetParam().make(m_Dir);
        k->SetTool(MakeTool(toolPose));
        // The fixed seed makes a failure repeatable and starts both tools from the same random
        // sequence.
        std::mt19937 random(20240611u);
        std::uniform_real_distribution<float> travel(-250.0f, 250.0f);
        int failures = 0;
        // Stops after five failed poses, so that a broken inverse does not flood the log with 300
        // reports.
        for (int i = 0; i < 300 && failures < 5; ++i) {
            JointArray joints = ZorvanTest::RandomJoints(*k, random);
            // Index 6 is the first external joint. It gets a random travel only when the arm
            // stands on a travel axis.
            if (k->m_NumExtAxes > 0)
                joints[6] = travel(random);
            if (!ZorvanTest::ExpectRoundTrip(*k, joints, GetParam().name + " with " + toolName))
                ++failures;
        }
    }
}

TEST_P(GantryRoundTrip, CycleCallsAllocateNothing)
{
    auto k = GetParam().make(m_Dir);
    k->SetTool(MakeTool(Pose(15, -25, 120, 20, 10, 30)));
    // A single heap allocation in the counted calls fails the test. The tool is set beforehand, so
    // its own allocation is not part of the count.
    EXPECT_EQ(CycleAllocations(*k, {50.0f, 60.0f, 70.0f, 10.0f}, 0), 0u);
}

// The case name becomes part of the test name, so every entry in the list needs a unique name made
// of letters and digits, without spaces.
INSTANTIATE_TEST_SUITE_P(Gantries, GantryRoundTrip, ::testing::ValuesIn(GantryCases()),
                         [](const ::testing::TestParamInfo<GantryCase>& info) { return info.param.name; });

// ---- Inverse details ----------------------------------------------------

TEST_F(CartesianTest, LineGantryIgnoresTargetY)
{
    auto k = MakeArm<RobotKinematicCartesian2AxisLine>(KinematicsFixture("gantry_line.xml"));
    // The target asks for y = 0 although the machine stands at y = 35; that must not be refused.
    // A1 = 300 - 20 = 280 and A2 = 400 - 250 = 150.
    k->SetPosition(Down(300.0f, 0.0f, 250.0f), JointArray{});
    JointArray a{};
    k->GetJoints(a);
    k->SetPosition(Down(300.0f, 480.0f, 250.0f), JointArray{});
    JointArray b{};
    k->GetJoints(b);
    EXPECT_NEAR(a[0], 280.0f, 1e-3f);
    EXPECT_NEAR(a[1], 150.0f, 1e-3f);
    // Compared exactly: a y that is 480 further away must not change the joints even by a rounding
    // step.
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
    // The committed pose is where the TCP is: the y of the machine.
    EXPECT_NEAR(k->m_Tcp(1, 3), 35.0f, 1e-4f);
    // Each flag starts at the opposite of the expected answer, so a call that left one untouched
    // would fail.
    bool x = false, y = true, z = false;
    k->GetMoveDirections(x, y, z);
    EXPECT_TRUE(x && !y && z);
    // These are the diagonal elements of the half turn about x, the tool pointing down; the plane
    // gantry below reports the unturned (1, 1, 1).
    EXPECT_EQ(k->GetDefaultOrientation(), (Vector3{1.0f, -1.0f, -1.0f}));
}

TEST_F(CartesianTest, PlaneGantryIgnoresTargetZ)
{
    auto k = MakeArm<RobotKinematicCartesian2AxisPlane>(KinematicsFixture("gantry_plane.xml"));
    k->SetPosition(Pose(90, 65, 0, 0, 0, 0), JointArray{});
    JointArray a{};
    k->GetJoints(a);
    // Only z differs from the first target, 700 instead of 0, so A2 must come out exactly the
    // same.
    k->SetPosition(Pose(90, 65, 700, 0, 0, 0), JointArray{});
    JointArray b{};
    k->GetJoints(b);
    EXPECT_NEAR(a[0], 100.0f, 1e-3f);
    EXPECT_NEAR(a[1], 50.0f, 1e-3f);
    EXPECT_EQ(a[1], b[1]);
    // Neither requested height is kept: the committed pose shows the fixed z of the machine, 50.
    EXPECT_NEAR(k->m_Tcp(2, 3), 50.0f, 1e-4f);
    bool x = false, y = false, z = true;
    k->GetMoveDirections(x, y, z);
    EXPECT_TRUE(x && y && !z);
    EXPECT_EQ(k->GetDefaultOrientation(), (Vector3{1.0f, 1.0f, 1.0f}));
}

TEST_F(CartesianTest, ExternalJointsComeFromTheArgumentExceptOnTheOneAxisGantry)
{
    // Indices 6 to 8 are the external joints; the gantry joints in this array are zero and are not
    // what the inverse should return.
    const JointArray given{0, 0, 0, 0, 0, 0, 11.0f, 22.0f, 33.0f};
    const JointArray copy = given;
    auto three = MakeArm<RobotKinematicCartesian3Axis>(KinematicsFixture("gantry3.xml"));
    three->SetPosition(Down(0.0f, 0.0f, 100.0f), given);
    JointArray joints{};
    three->GetJoints(joints);
    EXPECT_EQ(given, copy);
    EXPECT_EQ(joints[6], 11.0f);
    EXPECT_EQ(joints[8], 33.0f);

    auto one = MakeArm<RobotKinematicCartesian1Axis>(KinematicsFixture("gantry1.xml"));
    one->SetPosition(Down(300.0f, 0.0f, 100.0f), given);
    // The array still holds 11 and 33 from the three-axis gantry. The zeros below therefore show
    // that GetJoints overwrites them and that the one-axis gantry did not take the values passed
    // in.
    one->GetJoints(joints);
    EXPECT_NEAR(joints[0], 300.0f, 1e-4f);
    EXPECT_EQ(joints[6], 0.0f);
    EXPECT_EQ(joints[8], 0.0f);
}

TEST_F(CartesianTest, ChecksOnlyRefuseMovingFurtherOut)
{
    auto k = MakeArm<RobotKinematicCartesian3Axis>(KinematicsFixture("gantry3.xml"));
    // A checked move of A1 in the positive direction, which leaves a positive velocity to compare
    // against.
    k->SetJoints({100.0f, 10.0f, 10.0f}, true);
    const float velocity = k->m_LastJointVel[0];
    EXPECT_GT(velocity, 0.0f);
    // Beyond the A1 maximum of 500 without checks: no velocity either.
    k->SetJoints({510.0f, 10.0f, 10.0f}, false);
    // The jump from 100 to 510 would be a huge speed in one cycle. The unchecked call must leave
    // the stored velocity as it was.
    EXPECT_EQ(k->m_LastJointVel[0], velocity);
    k->SetJoints({510.0f, 10.0f, 10.0f}, true); // standing still
    k->SetJoints({505.0f, 10.0f, 10.0f}, true); // moving back
    const Matrix44 before = k->m_Tcp;
    // 506 is less than the 510 reached earlier but further out than the current 505. The check
    // compares with where the joint is now, not with the worst value so far.
    EXPECT_THROW(k->SetJoints({506.0f, 10.0f, 10.0f}, true), JointMaxException);
    // The refused move must leave pose and joints as they were, so the arm still stands at 505 and
    // not halfway between two states.
    EXPECT_EQ(k->m_Tcp, before);
    JointArray joints{};
    k->GetJoints(joints);
    EXPECT_EQ(joints[0], 505.0f);
    // The same rule through the inverse: x = 315 needs A1 = 315 + 195 = 510, beyond both the limit
    // and the current 505. A2 and A3 work out to 10 and are within range.
    EXPECT_THROW(k->SetPosition(Down(315.0f, -240.0f, 120.0f), joints), JointMaxException);
    EXPECT_EQ(k->m_Tcp, before);
}

TEST_F(CartesianTest, VirtualBoxRefusesOnlyMovingFurtherOut)
{
    auto k = MakeArm<RobotKinematicCartesian3Axis>(KinematicsFixture("gantry3.xml"));
    // Placed without checks, since the test needs a start outside the box. x = 200 - 195 = 5 lies
    // beyond the box maximum of 0 that is set next, while y = 0 and z = 100 are inside.
    k->SetJoints({200.0f, 250.0f, 30.0f}, false); // TCP at x 5, outside the box
    k->m_VirtualBoxActive = true;
    k->m_VirtualBoxMin = {-100.0f, -100.0f, -100.0f};
    k->m_VirtualBoxMax = {0.0f, 100.0f, 200.0f};
    k->SetJoints({200.0f, 250.0f, 30.0f}, true);
    // Standing still at x = 5 was accepted, and so is moving back to 4. From there 199.5 means x =
    // 4.5, further out again, and is refused although it is still closer than the start.
    k->SetJoints({199.0f, 250.0f, 30.0f}, true);
    EXPECT_THROW(k->SetJoints({199.5f, 250.0f, 30.0f}, true), VirtualBoxExceptionXPos);
    // SetPosition follows the same rule: 3 is nearer to the box than 4 and is accepted, 3.5 is
    // then further out than 3.
    k->SetPosition(Down(3.0f, 0.0f, 100.0f), JointArray{});
    EXPECT_THROW(k->SetPosition(Down(3.5f, 0.0f, 100.0f), JointArray{}), VirtualBoxExceptionXPos);
}

// ---- Robot file ----------------------------------------------------------

TEST_F(CartesianTest, MissingFileKeepsTheDefaults)
{
    // Init reports the missing file but does not throw here, because the built-in directions can
    // still be inverted and leave a usable arm.
    auto k = MakeArm<RobotKinematicCartesian3Axis>("no/such/robot.xml");
    const auto log = DrainRelay();
    EXPECT_TRUE(Contains(TextsOf(log, LogLevel::FATAL),
                         "RobotKinematicCartesian3Axis: could not find robot ini file: no/such/robot.xml"));
    EXPECT_EQ(Reason(), "51 Robot Ini not found");
    // The failure is also raised in the shared state object, not only in the log.
    EXPECT_EQ(Zorvan::StateSingleton::Instance().m_OperationMode.load(), Zorvan::operationMode::SeriousFail);
    EXPECT_EQ(k->m_NumRobotJoints, 3);
    EXPECT_EQ(k->baseOffset, (Vector3{-195.0f, -250.0f, 130.0f}));
    EXPECT_EQ(k->lx, 500.0f);
    EXPECT_EQ(k->m_MinMax[2], (std::array<float, 2>{-5.0f, 300.0f}));
    EXPECT_EQ(k->m_Limits.jointVel[0], 100.0f);
    // The direction vectors form the columns of the matrix. With 1, 1 and -1 on the diagonal it is
    // its own inverse, so one matrix serves for both checks.
    Matrix44 directions(Vector3{1, 0, 0}, Vector3{0, 1, 0}, Vector3{0, 0, -1}, Vector3{});
    EXPECT_EQ(k->directionMatrix, directions);
    EXPECT_TRUE(k->directionMatrixInverse.Equals(directions, 0.0f));
}

TEST_F(CartesianTest, EachMissingElementHasItsLineAndReason)
{
    // The prefix is the class name expected at the front of the log line, so a message that names
    // the wrong class is caught.
    struct Case {
        const char* fixture;
        std::function<std::unique_ptr<RobotKinematic>()> make;
        const char* prefix;
    };
    const std::vector<Case> cases = {
        {"gantry3.xml", Construct<RobotKinematicCartesian3Axis>(), "RobotKinematicCartesian3Axis"},
        {"gantry_plane.xml", Construct<RobotKinematicCartesian2AxisPlane>(), "RobotKinematicCartesian2AxisPlane"},
        {"gantry1.xml", Construct<RobotKinematicCartesian1Axis>(), "RobotKinematicCartesian1Axis"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        // Each entry holds the edit, the expected log text and the expected reason. An empty text
        // means that only the reason is checked.
        const std::vector<std::tuple<Edit, std::string, const char*>> failures = {
            {RemoveElement("Kinematic"), "line Kinematic not found in robot ini file!", "54 Robot Ini not complete"},
            {RemoveElement("SoftwareMinMax"), "line SoftwareMinMax not found in robot ini file!",
             "55 Robot Ini not complete"},
            {RemoveElement("JointVelocities"), "", "56 Robot Ini not complete"},
        };
        for (const auto& [edit, line, reason] : failures) {
            SCOPED_TRACE(reason);
            // The state object and the log relay outlive the arms. Without this reset, the reason
            // or the line of the previous entry could satisfy the next one.
            ZorvanTest::ResetStateObject();
            DrainRelay();
            auto k = c.make();
            k->Init("R", "T", Edited(c.fixture, edit), 0);
            if (!line.empty()) {
                EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::FATAL), std::string(c.prefix) + ": " + line));
            }
            EXPECT_EQ(Reason(), reason);
        }
        DrainRelay();
        auto k = c.make();
        k->Init("R", "T", Edited(c.fixture, RemoveElement("UnrefMinMaxIgnore")), 0);
        // The whole list is compared, so this must be the only warning. The element is optional:
        // its absence warns and raises no fatal line here, and the text carries the prefix of the
        // six-axis class.
        EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::WARN),
                  std::vector<std::string>{
                      "RobotKinematicGenericSixAxis: line 'UnrefMinMaxIgnore' not found in robot ini file!"});
    }

    // The line gantry names itself by its family in the first line.
    ZorvanTest::ResetStateObject();
    DrainRelay();
    RobotKinematicCartesian2AxisLine line;
    // Unlike the three-axis gantry, this one throws on a missing file, but only after the fatal
    // line and the reason below have been recorded.
    EXPECT_THROW(line.Init("R", "T", "missing.xml", 0), std::exception);
    EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::FATAL),
                         "RobotKinematicCartesian: could not find robot ini file: missing.xml"));
    EXPECT_EQ(Reason(), "51 Robot Ini not found");
}

// Directions that span no space cannot be solved: Init throws a standard
// exception that says why, for the robot master to report; the process
// goes on.
TEST_F(CartesianTest, DegenerateDirectionsMakeInitThrowAClearError)
{
    RobotKinematicCartesian2AxisLine line;
    try {
        line.Init("R", "T", Edited("gantry_line.xml", RemoveAttribute("Kinematic", "dirA2")), 0);
        // Needed because a try block that does not throw would otherwise pass silently.
        // ADD_FAILURE records the failure without throwing, so the handler below does not catch
        // it.
        ADD_FAILURE() << "Init did not throw";
    } catch (const std::exception& e) {
        const std::string text = e.what();
        // The text has to name the class, the cause and the value of a direction, so the faulty
        // line in the robot file can be found from the message alone.
        EXPECT_NE(text.find("RobotKinematicCartesian2AxisLine"), std::string::npos) << text;
        EXPECT_NE(text.find("linearly dependent"), std::string::npos) << text;
        EXPECT_NE(text.find("(0.0, 1.0, 0.0)"), std::string::npos) << text;
    }

    RobotKinematicCartesian3Axis three;
    // A3 is made parallel to A1. The length of 2 does not help: the three directions still span
    // only a plane, and the matrix has no inverse.
    EXPECT_THROW(three.Init("R", "T", Edited("gantry3.xml", SetAttribute("Kinematic", "dirA3", "2 0 0")), 0),
                 std::runtime_error);
}

TEST_F(CartesianTest, DirectionsScanUpToTheFirstBadNumber)
{
    auto k =
        MakeArm<RobotKinematicCartesian3Axis>(Edited("gantry3.xml", SetAttribute("Kinematic", "dirA1", "0.5 x 7")));
    // Reading stops at the x: 0.5 is kept, the 7 after it is not used, and y and z are 0. The
    // direction is still not zero, so Init can invert the matrix and the arm loads.
    EXPECT_EQ(k->dirA1, (Vector3{0.5f, 0.0f, 0.0f}));
}

// The first entry is both the program to start and its own argv[0], so callers pass the complete
// command line. The tests that use this need xmlstarlet and xmllint on the machine.
std::string Run(const std::vector<std::string>& args)
{
    return System::Exec(0, std::chrono::seconds(10), args[0], args);
}

// The document without the limit attributes the gantry writes, in canonical
// form: what must not change.
std::string WithoutLimits(const std::filesystem::path& file, const TempDir& dir)
{
    // Only the attributes of A1 to A3 are removed. Those of A4 stay in, so writing them by mistake
    // would show up as a difference.
    const std::string stripped =
        Run({"xmlstarlet", "ed", "-d",
             "/Robot/SoftwareMinMax/@*[starts-with(name(),'A1') or starts-with(name(),'A2') or "
             "starts-with(name(),'A3')]",
             file.string()});
    const std::filesystem::path temp = dir.WriteFile("stripped.xml", stripped);
    // Dropping blank nodes and using the canonical form hides indentation and attribute order, so
    // that only a change of content counts.
    return Run({"xmllint", "--noblanks", "--c14n", temp.string()});
}

std::string Limit(const std::filesystem::path& file, const char* attribute)
{
    return Run({"xmlstarlet", "sel", "-t", "-v", std::string("/Robot/SoftwareMinMax/@") + attribute, file.string()});
}

TEST_F(CartesianTest, LimitWriteBackChangesOnlyTheLimits)
{
    // The robot file gets a directory of its own because the entries in it are counted at the end;
    // the stripped copies go to m_Dir instead. Working on a copy also leaves the fixture
    // untouched.
    TempDir robotDir("robot");
    const std::filesystem::path file =
        robotDir.WriteFile("gantry.xml", ZorvanTest::ReadWholeFile(KinematicsFixture("gantry3.xml")));
    const std::string before = WithoutLimits(file, m_Dir);

    auto k = MakeArm<RobotKinematicCartesian3Axis>(file.string());
    JointLimits limits{};
    k->GetMinMaxValues(limits);
    limits[0] = {-12.5f, 480.25f};
    limits[2] = {0.0f, 275.0f};
    limits[3] = {-90.0f, 90.0f}; // not in use without FourthAxis: not written
    k->SetMinMaxValues(limits);
    std::string error;
    // Stops the test here on failure, since the checks below would only compare an unchanged file.
    ASSERT_TRUE(UpdateRobotFile(*k, file.string(), error)) << error;

    EXPECT_EQ(Limit(file, "A1Min"), "-12.5");
    EXPECT_EQ(Limit(file, "A1Max"), "480.25");
    // A2 was not edited and must come back as 500, without added decimals.
    EXPECT_EQ(Limit(file, "A2Max"), "500");
    EXPECT_EQ(Limit(file, "A3Min"), "0");
    EXPECT_EQ(Limit(file, "A3Max"), "275");
    // The -90 set in memory must not reach the file: without the rotary axis A4 is left out of the
    // write-back.
    EXPECT_EQ(Limit(file, "A4Min"), "-170");
    EXPECT_EQ(WithoutLimits(file, m_Dir), before);
    // Written through a temporary file that was renamed: nothing else left.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(robotDir.Path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(CartesianTest, WriteBackWithoutLimitElementChangesNothing)
{
    auto k = MakeArm<RobotKinematicCartesian3Axis>(KinematicsFixture("gantry3.xml"));
    // Clears the lines from loading the arm, because the list of errors below is compared as a
    // whole.
    DrainRelay();
    tinyxml2::XMLDocument document;
    document.Parse("<Robot><Kinematic/></Robot>");
    k->UpdateConfigurationFile(&document, document.RootElement());
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR),
              std::vector<std::string>{
                  "RobotKinematicCartesian3Axis: line SoftwareMinMax not found in robot configuration file!"});
    tinyxml2::XMLPrinter printer;
    document.Print(&printer);
    // The missing element is reported but not created; the indentation is the printer's own.
    EXPECT_STREQ(printer.CStr(), "<Robot>\n    <Kinematic/>\n</Robot>\n");
}

TEST_F(CartesianTest, CloneCopiesStateAndSharesTheTool)
{
    auto k = MakeArm<RobotKinematicCartesian3Axis>(Edited("gantry3.xml", FourthAxis()));
    k->SetTool(MakeTool(Pose(0, 0, 50, 0, 0, 0)));
    k->SetJoints({100.0f, 100.0f, 100.0f, 45.0f}, true);
    const std::unique_ptr<RobotKinematic> copy = k->clone();
    // The cast is valid only because clone returns the same class as the original, not the base
    // type.
    auto& gantry = static_cast<RobotKinematicCartesian3Axis&>(*copy);
    // Both arms hold the very same tool, not an equal copy of it.
    EXPECT_EQ(gantry.m_Tool, k->m_Tool);
    EXPECT_TRUE(gantry.FourthAxis);
    EXPECT_EQ(gantry.m_Tcp, k->m_Tcp);
    EXPECT_EQ(gantry.m_KinematicType, "RobotKinematicCartesian3Axis");
    // Moving the copy must leave the original where it is, so their poses differ afterwards.
    gantry.SetJoints({0.0f, 0.0f, 0.0f, 0.0f}, false);
    EXPECT_NE(gantry.m_Tcp, k->m_Tcp);
}

} // namespace
