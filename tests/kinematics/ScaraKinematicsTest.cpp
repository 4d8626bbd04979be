// SCARA kinematics: the worked cases, reach and elbow choice, the rotary
// tool axis, the robot file, and forward and inverse kinematics agreeing
// over random joints on both elbow sides.

#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematicSCARA.h"

#include "KinematicFileTest.h"
#include "RoundTripSupport.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace ZorvanTest;

namespace {

// The flange pose with its z axis down at a point, x axis at heading degrees.
Matrix44 DownAt(double x, double y, double z, double heading = 0.0) { return Pose(x, y, z, heading, 0.0, 180.0); }

// Adds nothing to the file fixture. It gives these tests their own suite name and is the base of
// ScaraRoundTrip, which runs the same kind of arm over the entries of ScaraCases().
class ScaraTest : public KinematicFileTest {};

TEST(LimitTo180, WrapsIntoTheHalfOpenRange)
{
    EXPECT_EQ(LimitTo180(180.0f), -180.0f);
    EXPECT_EQ(LimitTo180(190.0f), -170.0f);
    EXPECT_EQ(LimitTo180(-190.0f), 170.0f);
    // More than one turn away: 540 - 720 = -180. The upper end 180 is excluded, so each direction
    // has exactly one value and the sign can serve as the elbow side.
    EXPECT_EQ(LimitTo180(540.0f), -180.0f);
    EXPECT_EQ(LimitTo180(-180.0f), -180.0f);
    EXPECT_EQ(LimitTo180(30.0f), 30.0f);
}

TEST_F(ScaraTest, StretchedArmPointsAlongX)
{
    RobotKinematicSCARALRRR k;
    // A newly constructed arm has four joints; with three, the flange heading follows the arm.
    k.m_NumRobotJoints = 3;
    // Internal (0, 0, 0): the elbow's default offset of 90 makes user A3 -90.
    k.SetJoints({0.0f, 0.0f, -90.0f}, false);
    // X is the shoulder offset 70 plus the radii 120 and 100, which makes 290. Z is the base
    // height of 200 with the lift at 0.
    EXPECT_TRUE(k.m_Tcp.Equals(DownAt(290.0, 0.0, 200.0), 1e-4f)) << k.m_Tcp.ToString();
    // The flange points down, yet the stored angles are all 0, so they cannot be used to rebuild
    // the rotation in m_Tcp.
    EXPECT_EQ(k.m_TcpAbc, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
}

TEST_F(ScaraTest, ReachEndsFiveMillimetresShortOfTheStretchedArm)
{
    auto k = MakeArm<RobotKinematicSCARALRRR>(KinematicsFixture("scara_lrrr.xml"));
    k->SetJoints({0.0f, 20.0f, -50.0f}, true);
    // Shoulder axis at x 70; radius1 + radius2 - 5 = 215.
    k->SetPosition(DownAt(70.0 + 214.0, 0.0, 200.0), JointArray{});
    EXPECT_NEAR(k->m_Tcp(0, 3), 284.0f, 1e-3f);
    const JointArray before = UserJoints(*k);
    // The second target lies on the shoulder axis itself. With radii of 120 and 100 the folded arm
    // cannot come closer than 20, so a distance of 0 is out of reach as well.
    for (const Matrix44& target : {DownAt(70.0 + 216.0, 0.0, 200.0), DownAt(70.0, 0.0, 200.0)}) {
        try {
            k->SetPosition(target, JointArray{});
            ADD_FAILURE() << "no refusal for\n" << target.ToString();
        } catch (const OutOfReachException& e) {
            EXPECT_EQ(e.GetErrorCode(), KinReach);
            // -1 because the failure belongs to the whole pose and not to one joint.
            EXPECT_EQ(e.GetJoint(), -1);
            EXPECT_STREQ(e.what(), "Out of reach");
        }
        // A refused target must leave the joints untouched, so that the caller can go on from the
        // last valid position.
        EXPECT_EQ(UserJoints(*k), before);
    }
}

TEST_F(ScaraTest, OutOfReachIsLoggedOncePerRunOfFailures)
{
    auto k = MakeArm<RobotKinematicSCARALRRR>(KinematicsFixture("scara_lrrr.xml"));
    k->SetJoints({0.0f, 20.0f, -50.0f}, true);
    DrainRelay();
    // Draining empties the relay, so each call counts only the lines written since the call
    // before.
    const auto outOfReachLines = [] {
        const auto info = TextsOf(DrainRelay(), LogLevel::INFO);
        return std::count(info.begin(), info.end(), "InvKin: OutofReach");
    };
    EXPECT_THROW(k->SetPosition(DownAt(400.0, 0.0, 200.0), JointArray{}), OutOfReachException);
    EXPECT_THROW(k->SetPosition(DownAt(500.0, 0.0, 200.0), JointArray{}), OutOfReachException);
    EXPECT_EQ(outOfReachLines(), 1);
    // A reachable point, about 139 from the shoulder axis. Its success ends the run of failures,
    // and the next refusal is logged again.
    k->SetPosition(DownAt(200.0, 50.0, 200.0), JointArray{});
    EXPECT_THROW(k->SetPosition(DownAt(400.0, 0.0, 200.0), JointArray{}), OutOfReachException);
    EXPECT_EQ(outOfReachLines(), 1);
}

TEST_F(ScaraTest, InverseKeepsTheElbowSideOfTheLastJoints)
{
    auto k = MakeArm<RobotKinematicSCARALRRR>(KinematicsFixture("scara_lrrr.xml"));
    // From the shoulder the target is at (180, 80), a distance of about 197. The cosine of the
    // elbow is (38800 - 14400 - 10000) / 24000 = 0.6, so +53.1 and -53.1 degrees both reach it and
    // the side has to be chosen.
    const Matrix44 target = DownAt(250.0, 80.0, 180.0);
    // User A3 = internal - 90.
    for (const float elbow : {30.0f, -30.0f}) {
        SCOPED_TRACE(elbow);
        k->SetJoints({0.0f, 0.0f, elbow - 90.0f}, true);
        EXPECT_EQ(k->m_ElbowNegative, elbow < 0.0f);
        // The zeros passed here would mean an internal elbow of +90, yet the second pass must end
        // on the negative side. The side comes from the last SetJoints and not from this argument.
        k->SetPosition(target, JointArray{});
        EXPECT_EQ(k->m_Joints[2] >= 0.0f, elbow > 0.0f) << k->m_Joints[2];
        // Without A4 the heading follows the arm: only the position is reached.
        EXPECT_LT((k->m_Tcp.GetTranslation() - target.GetTranslation()).Length(), 1e-3f);
        // The inverse does not change the recorded side.
        EXPECT_EQ(k->m_ElbowNegative, elbow < 0.0f);
    }
    // An internal elbow of 190 is -170: the negative side.
    k->SetJoints({0.0f, 0.0f, 100.0f}, false);
    EXPECT_TRUE(k->m_ElbowNegative);
}

TEST_F(ScaraTest, LargeElbowOffsetKeepsTheUserValueNearZero)
{
    auto k = MakeArm<RobotKinematicSCARALRRR>(Edited("scara_lrrr.xml",
                                                     Edits({SetAttribute("ManufacturerJointConfig", "A3Offset", "180"),
                                                            SetAttribute("SoftwareMinMax", "A3Min", "-170"),
                                                            SetAttribute("SoftwareMinMax", "A3Max", "170")})));
    k->SetJoints({0.0f, 10.0f, 140.0f}, true); // internal elbow 320, that is -40
    const Matrix44 target = k->m_Tcp;
    k->SetJoints({0.0f, 10.0f, 130.0f}, true);
    // 130 + 180 = 310, which wraps to -50. The side is judged on the wrapped angle, although the
    // stored joint value stays at 310.
    EXPECT_TRUE(k->m_ElbowNegative);
    k->SetPosition(target, JointArray{});
    // The geometry gives -40, but storing that would make the user value -40 - 180 = -220, outside
    // the limits of -170 to 170. The inverse must therefore pick the same angle one turn higher.
    EXPECT_NEAR(k->m_Joints[2], 320.0f, 1e-3f);
    EXPECT_NEAR(UserJoints(*k)[2], 140.0f, 1e-3f);
}

TEST_F(ScaraTest, ElbowWithoutLimitsStaysUnlimitedWhateverItsOffset)
{
    auto k = MakeArm<RobotKinematicSCARALRRR>(
        Edited("scara_lrrr.xml",
               Edits({SetAttribute("SoftwareMinMax", "A3Min", "0"), SetAttribute("SoftwareMinMax", "A3Max", "0")})));
    // Equal minimum and maximum mean no limit. The offset turns the user pair 0, 0 into 90, 90, so
    // a check has to compare the two values with each other and not with 0.
    EXPECT_EQ(k->m_MinMax[2], (std::array<float, 2>{90.0f, 90.0f}));
    k->SetJoints({0.0f, 0.0f, 60.0f}, true);
    k->SetJoints({0.0f, 0.0f, 80.0f}, true); // internal 170: far beyond 90
    EXPECT_NEAR(UserJoints(*k)[2], 80.0f, 1e-4f);
}

TEST_F(ScaraTest, ToolRotationComesFromTheFlangeHeading)
{
    auto k =
        MakeArm<RobotKinematicSCARALRRR>(Edited("scara_lrrr.xml", SetAttribute("Kinematic", "FourthAxis", "true")));
    EXPECT_EQ(k->m_NumRobotJoints, 4);
    // A2 + A3 = -30 (internal), flange x axis at 170°: A4 = 200, that is -160.
    k->SetJoints({0.0f, 10.0f, -40.0f - 90.0f, -160.0f}, true);
    const Matrix44 target = k->m_Tcp;
    // The first column of the matrix is the flange x axis. Its heading is A2 + A3 + A4 = 10 - 40 -
    // 160 = -190, which is 170.
    EXPECT_NEAR(std::atan2(target(1, 0), target(0, 0)) * 180.0 / 3.14159265358979, 170.0, 1e-3);
    // A4 is moved away from the answer, so that -160 can only come from the inverse and not from
    // the joints already stored.
    k->SetJoints({0.0f, 10.0f, -40.0f - 90.0f, 0.0f}, true);
    k->SetPosition(target, JointArray{});
    EXPECT_NEAR(UserJoints(*k)[3], -160.0f, 1e-3f);
}

TEST_F(ScaraTest, SingularityThresholdRefusesNearlyStraightArms)
{
    // The threshold is so large that every pose counts as too near the singularity. The target is
    // 180 from the shoulder axis and well within reach, so the refusal cannot be the one for
    // distance.
    auto k = MakeArm<RobotKinematicSCARALRRR>(
        Edited("scara_lrrr.xml", SetAttribute("Kinematic", "distA2A4Singularity", "1e10")));
    k->SetJoints({0.0f, 0.0f, -30.0f}, true);
    const JointArray before = UserJoints(*k);
    try {
        k->SetPosition(DownAt(250.0, 0.0, 200.0), JointArray{});
        ADD_FAILURE() << "no singularity";
    } catch (const GenericSingularity& e) {
        EXPECT_EQ(e.GetErrorCode(), Singularity);
    }
    EXPECT_EQ(UserJoints(*k), before);
}

TEST_F(ScaraTest, RrrWristMustLieInTheArmPlane)
{
    auto k = MakeArm<RobotKinematicSCARARRR>(KinematicsFixture("scara_rrr.xml"));
    k->SetJoints({20.0f, 40.0f, -30.0f}, true);
    Matrix44 target = k->m_Tcp;
    // The unchanged pose is accepted first, which shows that the refusal below is due to the 0.5
    // mm in height alone. Such an error is refused, not silently flattened into the plane.
    k->SetPosition(target, JointArray{});
    target(2, 3) += 0.5f;
    EXPECT_THROW(k->SetPosition(target, JointArray{}), OutOfReachException);
}

// The chain of SCARA-RRLR moves A1 vertically and turns A2, A3 and A4; the
// rollover check follows the turning joints.
TEST_F(ScaraTest, RrlrRolloverWatchesTheElbowNotTheLift)
{
    // Wider limits for A1 and A3, so that the steps of 100 below stay inside them and only the
    // rollover check can object.
    auto k = MakeArm<RobotKinematicSCARARRLR>(
        Edited("scara_rrlr.xml",
               Edits({SetAttribute("SoftwareMinMax", "A3Min", "-250"), SetAttribute("SoftwareMinMax", "A3Max", "250"),
                      SetAttribute("SoftwareMinMax", "A1Min", "-300"),
                      SetAttribute("SoftwareMinMax", "A1Max", "300")})));
    // 2 marks the lift, 1 a turning joint and 0 an external slot with no axis. The rollover check
    // depends on these codes.
    EXPECT_EQ(k->m_JointType, (std::array<int, 9>{2, 1, 1, 1, 0, 0, 0, 0, 0}));
    k->SetJoints({0.0f, 0.0f, 0.0f}, false);
    // With the checks on, the lift may move 100 in one step; the same step on the turning A3 is
    // refused in the next line.
    k->SetJoints({100.0f, 0.0f, 0.0f}, true);
    EXPECT_THROW(k->SetJoints({100.0f, 0.0f, 100.0f}, true), JointRolloverException);
}

TEST_F(ScaraTest, SetPositionLeavesItsArgumentAndReportsUserJoints)
{
    auto k = MakeArm<RobotKinematicSCARALRRR>(KinematicsFixture("scara_lrrr.xml"));
    // Opens the first external slot to the 42 that is passed in below.
    k->m_MinMax[6] = {-1000.0f, 1000.0f};
    k->SetJoints({10.0f, 20.0f, -60.0f}, true);
    const Matrix44 target = k->m_Tcp;
    // Move away first, so that SetPosition has to find the joints again. Internal elbows of 30 and
    // 20 lie on the same side, so the solution is the original one and not its mirror image.
    k->SetJoints({0.0f, 25.0f, -70.0f}, true);
    const JointArray given{0, 0, 0, 0, 0, 0, 42.0f, 0, 0};
    const JointArray copy = given;
    k->SetPosition(target, given);
    EXPECT_EQ(given, copy);
    const JointArray joints = UserJoints(*k);
    EXPECT_NEAR(joints[0], 10.0f, 1e-3f);
    EXPECT_NEAR(joints[1], 20.0f, 1e-3f);
    EXPECT_NEAR(joints[2], -60.0f, 1e-3f);
    // External slots are not solved for: they are taken over from the joints passed to
    // SetPosition.
    EXPECT_EQ(joints[6], 42.0f);
}

// ---- Robot file ----------------------------------------------------------

TEST_F(ScaraTest, RobotFileFailuresHaveTheirLevelLineAndReason)
{
    struct Case {
        const char* fixture;
        std::function<std::unique_ptr<RobotKinematic>()> make;
        const char* prefix;
        // The level for a missing SoftwareMinMax is the one thing in which the arms differ: ERROR
        // for LRRR, FATAL for the other two.
        LogLevel minMaxLevel;
    };
    const std::vector<Case> cases = {
        {"scara_lrrr.xml", Construct<RobotKinematicSCARALRRR>(), "RobotKinematicSCARALRRR", LogLevel::ERROR},
        {"scara_rrlr.xml", Construct<RobotKinematicSCARARRLR>(), "RobotKinematicSCARARRLR", LogLevel::FATAL},
        {"scara_rrr.xml", Construct<RobotKinematicSCARARRR>(), "RobotKinematicSCARARRR", LogLevel::FATAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        const std::string p = std::string(c.prefix) + ": ";
        // Path, expected log line, its level and the failure reason. Both ManufacturerJointConfig
        // rows use number 58, so only the wording tells a missing element from a direction of 0,
        // which could not be divided by on the way back to user joints.
        const std::vector<std::tuple<std::string, std::string, LogLevel, const char*>> failures = {
            {"missing.xml", p + "could not find robot ini file: missing.xml", LogLevel::FATAL,
             "51 Robot Ini not found"},
            {KinematicsFixture("malformed.xml"),
             p + "could not read robot ini file correctly: " + KinematicsFixture("malformed.xml"), LogLevel::FATAL,
             "52 Robot Ini not correct"},
            {Edited(c.fixture, RemoveElement("Kinematic")), p + "line Kinematic not found in robot ini file!",
             LogLevel::FATAL, "54 Robot Ini not complete"},
            {Edited(c.fixture, RemoveElement("SoftwareMinMax")), p + "line SoftwareMinMax not found in robot ini file!",
             c.minMaxLevel, "55 Robot Ini not complete"},
            {Edited(c.fixture, RemoveElement("ManufacturerJointConfig")),
             p + "line ManufacturerJointConfig not found in robot ini file!", LogLevel::FATAL,
             "58 Robot Ini not complete"},
            {Edited(c.fixture, SetAttribute("ManufacturerJointConfig", "A2Dir", "0")),
             p + "joint direction A2Dir must be a number other than 0 in robot ini file!", LogLevel::FATAL,
             "58 Robot Ini not valid"},
        };
        for (const auto& [path, line, level, reason] : failures) {
            SCOPED_TRACE(reason);
            // State and relay are cleared for each row, so a reason or line left by the row before
            // cannot make this one pass.
            ZorvanTest::ResetStateObject();
            DrainRelay();
            auto k = c.make();
            k->Init("R", "T", path, 0);
            const auto lines = TextsOf(DrainRelay(), level);
            // The line only has to be among those of its level, because a broken file can cause
            // further messages.
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end());
            EXPECT_EQ(Reason(), reason);
        }
    }
}

TEST_F(ScaraTest, MissingKinematicKeepsTheDefaults)
{
    auto k = MakeArm<RobotKinematicSCARALRRR>(Edited("scara_lrrr.xml", RemoveElement("Kinematic")));
    EXPECT_EQ(k->hbase, 200.0f);
    EXPECT_EQ(k->radius1, 120.0f);
    // Still the four joints set at construction, since the element that would change the number is
    // gone.
    EXPECT_EQ(k->m_NumRobotJoints, 4);
    EXPECT_EQ(k->m_Limits.jointVel[0], 20.0f);
    EXPECT_EQ(k->m_MinMax[0], (std::array<float, 2>{-150.0f, 150.0f}));
    EXPECT_EQ(k->brandTrafoJointOffsets[2], 90.0f);
}

TEST_F(ScaraTest, InitLogsItsData)
{
    auto k = MakeArm<RobotKinematicSCARARRR>(KinematicsFixture("scara_rrr.xml"));
    const auto info = TextsOf(DrainRelay(), LogLevel::INFO);
    // Compared as a whole, so the order, the blank lines around the block and the single decimal
    // are all fixed. One joint line is written per joint in use.
    const std::vector<std::string> expected = {
        " ",
        "ScaraRRR TestRobot / TestType  - Kinematic Data: ",
        "Nr of joints: 3",
        "   Joint 0: Min -150.0 Max 150.0 MaxVel 45.0 JointOffset 0.0 JointDirection 1.0",
        "   Joint 1: Min -150.0 Max 150.0 MaxVel 45.0 JointOffset 0.0 JointDirection 1.0",
        "   Joint 2: Min -170.0 Max 170.0 MaxVel 45.0 JointOffset 0.0 JointDirection 1.0",
        "Kinematic length: hbase 200.0, distx1 70.0, radius1 120.0, radius2 100.0, radius3 30.0",
        " ",
    };
    EXPECT_EQ(info, expected);
    EXPECT_TRUE(TextsOf(DrainRelay(), LogLevel::WARN).empty());
}

// ---- Round trips --------------------------------------------------------

struct ScaraCase {
    // Also becomes part of the test name, where GoogleTest accepts only letters, digits and
    // underscores and needs each name to be unique.
    std::string name;
    KinematicMaker make;
    // Index of the elbow in the joint array: 2 where a lift comes before the shoulder, 1 for the
    // arm without one.
    int elbowSlot;
};

const std::vector<ScaraCase>& ScaraCases()
{
    // Static not only to be built once: the lambda without captures below can name it only because
    // it is not an ordinary local variable.
    static const Edit fourthAxis = SetAttribute("Kinematic", "FourthAxis", "true");
    // Built on first use, so it does not depend on the order in which globals of other source
    // files are initialised. The entries hold makers and not arms, because the temporary directory
    // exists only once a test is running.
    static const std::vector<ScaraCase> cases = {
        {"LRRR", FromFile<RobotKinematicSCARALRRR>("scara_lrrr.xml"), 2},
        {"LRRRFourthAxisHeightSteps",
         FromFile<RobotKinematicSCARALRRR>("scara_lrrr.xml",
                                           Edits({fourthAxis, SetAttribute("Kinematic", "distz1", "5"),
                                                  SetAttribute("Kinematic", "distz2", "-3"),
                                                  SetAttribute("Kinematic", "distz3", "7")})),
         2},
        {"LRRROnTravelAxis",
         [](const TempDir& d) {
             return OnTravelAxis(FromFile<RobotKinematicSCARALRRR>("scara_lrrr.xml", fourthAxis)(d), 0, 25.0, 400.0);
         },
         2},
        {"RRLR", FromFile<RobotKinematicSCARARRLR>("scara_rrlr.xml"), 2},
        {"RRLRFourthAxis", FromFile<RobotKinematicSCARARRLR>("scara_rrlr.xml", fourthAxis), 2},
        {"RRR", FromFile<RobotKinematicSCARARRR>("scara_rrr.xml"), 1},
        {"RRROnTravelAxis",
         [](const TempDir& d) {
             return OnTravelAxis(FromFile<RobotKinematicSCARARRR>("scara_rrr.xml")(d), 180, 25.0, 400.0);
         },
         1},
    };
    return cases;
}

// ScaraTest already brings in the GoogleTest base class, so only the parameter interface is added;
// TestWithParam would bring that base in a second time.
class ScaraRoundTrip : public ScaraTest, public ::testing::WithParamInterface<ScaraCase> {};

// GoogleTest finds this by the type of its argument, so it has to stay in the namespace of
// ScaraCase. Without it the parameter would be printed as raw bytes.
void PrintTo(const ScaraCase& c, std::ostream* out) { *out << c.name; }

// Joints near the stretched or folded arm lie at the reach limit or the
// singularity threshold: a round trip there may be refused.
bool ElbowClearOfTheReachLimits(const RobotKinematic& k, const JointArray& user, int slot)
{
    const float internal = user[slot] * k.brandTrafoJointDirections[slot] + k.brandTrafoJointOffsets[slot];
    // Wrapped first, so that an internal 320 counts as 40; the absolute value then treats both
    // elbow sides alike.
    const float elbow = std::fabs(LimitTo180(internal));
    // With radii of 120 and 100, an elbow of 30 leaves the wrist about 212.6 from the shoulder,
    // just inside the limit of 215, which is reached at about 24.6 degrees. Lowering the 30 much
    // further would let refused poses into the round trips.
    return elbow > 30.0f && elbow < 170.0f;
}

TEST_P(ScaraRoundTrip, RandomJointsComeBackOnBothElbowSides)
{
    // The second tool is both shifted and tilted, so an error in taking the tool off before the
    // inverse, or in its rotation, shows up as a wrong joint or pose.
    const std::vector<std::pair<const char*, Matrix44>> tools = {{"no tool", Matrix44()},
                                                                 {"tool", Pose(12, -8, 95, 15, -10, 25)}};
    for (const auto& [toolName, toolPose] : tools) {
        auto k = GetParam().make(m_Dir);
        k->SetTool(MakeTool(toolPose));
        // A fixed seed repeats the same joints on each run, so a failure can be reproduced.
        std::mt19937 random(77u);
        std::uniform_real_distribution<float> travel(-300.0f, 300.0f);
        int tested[2] = {0, 0};
        int failures = 0;
        // Five failures are enough to show a pattern; stopping there keeps a broken arm from
        // flooding the report.
        for (int i = 0; i < 400 && failures < 5; ++i) {
            JointArray joints = ZorvanTest::RandomJoints(*k, random);
            // RandomJoints draws robot joints only and leaves E1 at 0, which would never test the
            // shift of the travel axis.
            if (k->m_NumExtAxes > 0)
                joints[6] = travel(random);
            if (!ElbowClearOfTheReachLimits(*k, joints, GetParam().elbowSlot))
                continue;
            if (!ZorvanTest::ExpectRoundTrip(*k, joints, GetParam().name + " with " + toolName))
                ++failures;
            // The side was recorded by the SetJoints inside the round trip and is not changed by
            // SetPosition, so it is the side of the drawn joints.
            ++tested[static_cast<RobotKinematicSCARA&>(*k).m_ElbowNegative ? 1 : 0];
        }
        // Guards the filter above: if the limits or the skipping left one elbow side almost
        // without samples, the loop would otherwise pass without having tested it.
        EXPECT_GT(tested[0], 50) << toolName;
        EXPECT_GT(tested[1], 50) << toolName;
    }
}

TEST_P(ScaraRoundTrip, CycleCallsAllocateNothing)
{
    auto k = GetParam().make(m_Dir);
    k->SetTool(MakeTool(Pose(12, -8, 95, 15, -10, 25)));
    // Slot 1 goes from 50 to 60 in 20 steps of 0.5. For LRRR that is the shoulder, and the elbow
    // stays at an internal 30, within reach; for RRR it is the elbow itself. The first SetJoints
    // runs before counting starts, so allocations made only once are left out.
    EXPECT_EQ(CycleAllocations(*k, {10.0f, 50.0f, -60.0f, 15.0f}, 1), 0u);
}

INSTANTIATE_TEST_SUITE_P(Scaras, ScaraRoundTrip, ::testing::ValuesIn(ScaraCases()),
                         [](const ::testing::TestParamInfo<ScaraCase>& info) { return info.param.name; });

} // namespace
