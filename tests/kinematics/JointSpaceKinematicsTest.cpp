// The kinematics without an inverse: separately driven joints and the
// five-joint DorrinKid arm. A Cartesian target is refused with code 99 and
// changes nothing.

#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematicDorrinKid.h"
#include "kinematics/RobotKinematicSeparateJoints.h"

#include "KinematicFileTest.h"
#include "support/AllocationCounter.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace ZorvanTest;

namespace {

// Builds an edit that runs later, when the fixture is copied. The lambda keeps just the pointer,
// so the string must live until then; the callers pass literals. A null value removes the
// attribute, which is a different case from an empty or zero count.
Edit SetJointCount(const char* value)
{
    return [value](tinyxml2::XMLDocument& document) {
        // The chain is followed without null checks, so the fixture must hold BusConfiguration
        // with a Joints child.
        tinyxml2::XMLElement* joints =
            document.RootElement()->FirstChildElement("BusConfiguration")->FirstChildElement("Joints");
        if (value == nullptr)
            joints->DeleteAttribute("NrOfJoints");
        else
            joints->SetAttribute("NrOfJoints", value);
    };
}

class JointSpaceTest : public KinematicFileTest {};

// A Cartesian target on a kinematic without an inverse must fail: a motion
// that "succeeded" without moving would let a program go on as if the robot
// had arrived.
void ExpectCartesianMotionRefused(RobotKinematic& k)
{
    const JointArray before = UserJoints(k);
    const Matrix44 pose = k.m_Tcp;
    // These joints differ from every set the callers have moved to, so an implementation that took
    // them over on failure would show up in the comparison below.
    const JointArray given{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // A plain try block instead of EXPECT_THROW, because the code and the text of the exception
    // are checked too. ADD_FAILURE does not throw, so the state checks further down still run.
    try {
        k.SetPosition(Pose(100, 200, 300, 10, 20, 30), given);
        ADD_FAILURE() << "SetPosition did not refuse";
    } catch (const KinematicException& e) {
        EXPECT_EQ(e.GetErrorCode(), MotionNotAllowed);
        EXPECT_STREQ(e.what(), "Motion not allowed");
    }
    // Exact comparison is right here: a refused target must leave the stored values untouched, so
    // there is no rounding to allow for.
    EXPECT_EQ(UserJoints(k), before);
    EXPECT_EQ(k.m_Tcp, pose);
    JointArray joints{};
    // The inverse is also called directly, since SetPosition could refuse on its own before ever
    // reaching it.
    EXPECT_THROW(k.TranslateCartBaseToJoints({100, 200, 300}, {0, 0, 0}, joints), MotionNotAllowedException);
}

// ---- Separate joints -------------------------------------------------------

TEST_F(JointSpaceTest, SeparateJointsCountComesFromTheBusSection)
{
    auto k = MakeArm<RobotKinematicSeparateJointsLinear>(KinematicsFixture("separate_joints.xml"));
    EXPECT_EQ(k->m_NumRobotJoints, 2);
    const auto info = TextsOf(DrainRelay(), LogLevel::INFO);
    // The log lists two joints, matching the count of 2. The limits of the third slot are filled
    // all the same, as the check on m_MinMax[2] shows.
    EXPECT_EQ(info,
              (std::vector<std::string>{
                  " ", "RKSeperateJointsLinear TestRobot / TestType  - Kinematic Data: ",
                  "   Joint 0: Min -200.0 Max 200.0 MaxVel 45.0 JointOffset 0.0 JointDirection 1.0",
                  "   Joint 1: Min -50.0 Max 50.0 MaxVel 45.0 JointOffset 0.0 JointDirection 1.0", " "}));
    EXPECT_EQ(k->m_MinMax[2], (std::array<float, 2>{-100.0f, 100.0f}));
    EXPECT_EQ(k->m_Limits.cartAcc, 800.0);

    // Without the attribute the count stays at 5. The loop then takes 0 and 6, the two ends of the
    // accepted range.
    auto noCount = MakeArm<RobotKinematicSeparateJointsLinear>(Edited("separate_joints.xml", SetJointCount(nullptr)));
    EXPECT_EQ(noCount->m_NumRobotJoints, 5);
    for (const char* count : {"0", "6"}) {
        auto k2 = MakeArm<RobotKinematicSeparateJointsRotational>(Edited("separate_joints.xml", SetJointCount(count)));
        EXPECT_EQ(k2->m_NumRobotJoints, std::stoi(count));
    }
    // The state object was last reset in SetUp, so an empty reason covers all four kinematics
    // built above.
    EXPECT_EQ(Reason(), "");
}

// Only A1..A6 exist; a count beyond them would run the joint checks into the
// external axes' slots.
TEST_F(JointSpaceTest, SeparateJointsCountOutsideTheRobotJointsIsRefused)
{
    // 7 and -1 lie just outside the range on either side; 9 is the full length of a JointArray,
    // external axes included.
    for (const char* count : {"7", "9", "-1"}) {
        SCOPED_TRACE(count);
        // Reset and drained for each count, so that the reason and the log line found belong to
        // this pass and not to an earlier one.
        ZorvanTest::ResetStateObject();
        DrainRelay();
        auto k = MakeArm<RobotKinematicSeparateJointsLinear>(Edited("separate_joints.xml", SetJointCount(count)));
        // A refused count leaves the same 5 as a missing attribute; it is not clamped to 6 or 0.
        EXPECT_EQ(k->m_NumRobotJoints, 5);
        EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::FATAL),
                             std::string("RobotKinematicSeparateJointsLinear: NrOfJoints ") + count +
                                 " in robot ini file is outside 0..6!"));
        EXPECT_EQ(Reason(), "60 Robot Ini not complete");
    }
}

TEST_F(JointSpaceTest, SeparateJointsRobotFileFailures)
{
    const std::string p = "RobotKinematicSeparateJointsRotational: ";
    // Each row holds the path, the FATAL line expected in the log and the reason expected in the
    // state object. The edited files are written while this table is built, before the first case
    // runs.
    const std::vector<std::tuple<std::string, std::string, const char*>> cases = {
        {"missing.xml", p + "could not find robot ini file: missing.xml", "51 Robot Ini not found"},
        {KinematicsFixture("malformed.xml"),
         p + "could not read robot ini file correctly: " + KinematicsFixture("malformed.xml"),
         "52 Robot Ini not correct"},
        {Edited("separate_joints.xml", RemoveElement("BusConfiguration")),
         p + "line BusConfiguration not found in robot ini file!", "59 Robot Ini not complete"},
        {Edited("separate_joints.xml",
                [](tinyxml2::XMLDocument& d) {
                    // Removes Joints but keeps its parent, to reach the second lookup: a missing
                    // parent gives reason 59, a missing child 60.
                    auto* bus = d.RootElement()->FirstChildElement("BusConfiguration");
                    bus->DeleteChild(bus->FirstChildElement("Joints"));
                }),
         p + "line Joints not found in robot ini file!", "60 Robot Ini not complete"},
        {Edited("separate_joints.xml", RemoveElement("SoftwareMinMax")),
         p + "line SoftwareMinMax not found in robot ini file!", "55 Robot Ini not complete"},
    };
    for (const auto& [path, line, reason] : cases) {
        SCOPED_TRACE(reason);
        ZorvanTest::ResetStateObject();
        DrainRelay();
        auto k = MakeArm<RobotKinematicSeparateJointsRotational>(path);
        EXPECT_TRUE(Contains(TextsOf(DrainRelay(), LogLevel::FATAL), line));
        EXPECT_EQ(Reason(), reason);
        EXPECT_EQ(k->m_Limits.jointVel[0], 20.0f); // the Init defaults stay
    }
    DrainRelay();
    // This element is optional: its absence gives a single warning. The warning carries the name
    // RobotKinematicGenericSixAxis although another class is being initialised, so the prefix p
    // does not fit here.
    MakeArm<RobotKinematicSeparateJointsLinear>(Edited("separate_joints.xml", RemoveElement("UnrefMinMaxIgnore")));
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::WARN),
              std::vector<std::string>{
                  "RobotKinematicGenericSixAxis: line 'UnrefMinMaxIgnore' not found in robot ini file!"});
}

TEST_F(JointSpaceTest, SeparateJointsKeepJointsAndNoPose)
{
    // Held through the base class, so that SetJoints, SetPosition and clone are reached by virtual
    // dispatch for both variants.
    std::vector<std::unique_ptr<RobotKinematic>> kinematics;
    kinematics.push_back(MakeArm<RobotKinematicSeparateJointsLinear>(KinematicsFixture("separate_joints.xml")));
    kinematics.push_back(MakeArm<RobotKinematicSeparateJointsRotational>(KinematicsFixture("separate_joints.xml")));
    for (const auto& k : kinematics) {
        SCOPED_TRACE(k->m_KinematicType);
        k->SetJoints({12.5f, -3.0f}, false);
        EXPECT_EQ(UserJoints(*k)[0], 12.5f);
        // The pose keeps the value of a default Matrix44 even after a joint move, because separate
        // joints have no common tool point to calculate.
        EXPECT_EQ(k->m_Tcp, Matrix44());
        ExpectCartesianMotionRefused(*k);
        // The copy must carry the joint values and the concrete type's label, though it is made
        // through a base pointer.
        const auto copy = k->clone();
        EXPECT_EQ(UserJoints(*copy)[0], 12.5f);
        EXPECT_EQ(copy->m_KinematicType, k->m_KinematicType);
    }
}

TEST_F(JointSpaceTest, RotaryJointsMayNotRollOver)
{
    // The fixture limits A1 to -200 .. 200, beyond +-180.
    const std::string wide = KinematicsFixture("separate_joints.xml");
    auto rotary = MakeArm<RobotKinematicSeparateJointsRotational>(wide);
    rotary->SetJoints({10.0f, 0.0f}, true);
    // A jump of 95 degrees on A1, from 10 to 105. The target lies inside the limits of -200 to
    // 200, so it is the jump that is refused, and A1 stays at 10.
    EXPECT_THROW(rotary->SetJoints({105.0f, 0.0f}, true), JointRolloverException);
    EXPECT_EQ(UserJoints(*rotary)[0], 10.0f);

    auto linear = MakeArm<RobotKinematicSeparateJointsLinear>(wide);
    linear->SetJoints({10.0f, 0.0f}, true);
    // The same 95 passes on a linear joint, where values have no equivalent one turn away.
    linear->SetJoints({105.0f, 0.0f}, true);
    EXPECT_EQ(UserJoints(*linear)[0], 105.0f);

    // Limits inside +-180 (A2: -50 .. 50): a rotary joint cannot wrap, no
    // rollover check.
    auto limited = MakeArm<RobotKinematicSeparateJointsRotational>(KinematicsFixture("separate_joints.xml"));
    limited->SetJoints({0.0f, -45.0f}, true);
    // A2 moves 93 degrees, nearly as far as A1 did above, and is accepted.
    limited->SetJoints({0.0f, 48.0f}, true);
    EXPECT_EQ(UserJoints(*limited)[1], 48.0f);
    // The exemption goes by joint, not by arm: A1 of this same arm still throws on its step from 0
    // to 95 while A2 rests at 48.
    EXPECT_THROW(limited->SetJoints({95.0f, 48.0f}, true), JointRolloverException);
}

// ---- DorrinKid -------------------------------------------------------------

class DorrinKidTest : public JointSpaceTest {
protected:
    // The pose of internal joints (A1..A5).
    Matrix44 PoseOf(std::array<float, 5> internal)
    {
        JointArray q{};
        std::copy(internal.begin(), internal.end(), q.begin());
        Matrix44 pose;
        // ForwardKin is fed directly, so the user offset of A3 plays no part; going through
        // SetJoints would add it.
        m_Arm.ForwardKin(q, pose);
        return pose;
    }

    RobotKinematicDorrinKid m_Arm;
};

void ExpectRotationRows(const Matrix44& m, const std::array<std::array<float, 3>, 3>& rows)
{
    // Checks the upper left 3x3 part. The tolerance of 1e-3 suits expected values written with
    // three decimals.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(m(r, c), rows[r][c], 1e-3f) << "row " << r << " column " << c << "\n" << m.ToString();
}

void ExpectPosition(const Matrix44& m, float x, float y, float z)
{
    EXPECT_NEAR(m(0, 3), x, 1e-3f);
    EXPECT_NEAR(m(1, 3), y, 1e-3f);
    EXPECT_NEAR(m(2, 3), z, 1e-3f);
}

TEST_F(DorrinKidTest, ForwardKinematicsOfTheWorkedJoints)
{
    Matrix44 pose = PoseOf({0, 0, 0, 0, 0});
    ExpectPosition(pose, 0.0f, 0.0f, 673.45f);
    ExpectRotationRows(pose, {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}});

    // A2 at 90 tips everything above its axis forward: 475 moves from height to reach, leaving
    // 673.45 - 475 = 198.45.
    pose = PoseOf({0, 90, 0, 0, 0});
    ExpectPosition(pose, 475.0f, 0.0f, 198.45f);
    EXPECT_NEAR(pose(0, 2), 1.0f, 1e-6f); // flange z along base +x

    // A4 at 90 tips just the last 80: the height becomes 673.45 - 80 = 593.45.
    ExpectPosition(PoseOf({0, 0, 0, 90, 0}), 80.0f, 0.0f, 593.45f);

    // The two tilts add up to 70 degrees. With 395 between the A2 and A4 axes and 80 beyond, x =
    // 395 * sin 30 + 80 * sin 70 = 197.5 + 75.175 = 272.675, and z = 198.45 + 395 * cos 30 + 80 *
    // cos 70 = 567.892. The rotation rows hold cos 70 = 0.342 and sin 70 = 0.940.
    pose = PoseOf({0, 30, 0, 40, 0});
    ExpectPosition(pose, 272.675f, 0.0f, 567.892f);
    ExpectRotationRows(pose, {{{0.342f, 0, 0.940f}, {0, 1, 0}, {-0.940f, 0, 0.342f}}});

    // User zeros: the default A3 offset of 90 turns the upper arm.
    m_Arm.SetJoints({0, 0, 0, 0, 0}, false);
    // With the arm upright the A3 turn is about the vertical axis, so the position stays and x and
    // y of the flange rotate by 90. m_Joints holds the internal value, offset included.
    ExpectPosition(m_Arm.m_Tcp, 0.0f, 0.0f, 673.45f);
    ExpectRotationRows(m_Arm.m_Tcp, {{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}});
    EXPECT_EQ(m_Arm.m_Joints[2], 90.0f);

    // The tool adds 100 along flange z, here straight up: 673.45 + 100. The joints are set again
    // so that the pose checked is calculated with the tool in place.
    m_Arm.SetTool(MakeTool(Pose(0, 0, 100, 0, 0, 0)));
    m_Arm.SetJoints({0, 0, 0, 0, 0}, false);
    ExpectPosition(m_Arm.m_Tcp, 0.0f, 0.0f, 773.45f);
}

TEST_F(DorrinKidTest, CartesianTargetsAreRefused)
{
    auto k = MakeArm<RobotKinematicDorrinKid>(KinematicsFixture("dorrinkid.xml"));
    // Unlike the separate joints, this arm has a calculated pose at this point, so the helper's
    // pose comparison checks a real one.
    k->SetJoints({10, 20, 30, 40, 50}, true);
    ExpectCartesianMotionRefused(*k);
}

TEST_F(DorrinKidTest, OnlyTheOffsetElbowRollsOver)
{
    auto k = MakeArm<RobotKinematicDorrinKid>(KinematicsFixture("dorrinkid.xml"));
    // The limits are stored as internal values: user limits of -150 to 150 shifted by the A3
    // offset of 90 give -60 to 240, which reaches past 180.
    EXPECT_EQ(k->m_MinMax[2], (std::array<float, 2>{-60.0f, 240.0f}));
    k->SetJoints({0, 0, 0, 0, 0}, false);
    k->SetJoints({100, 100, 0, 100, 100}, true); // jumps of 100 inside +-150
    // A3 goes from 0 to 100 in user values, 90 to 190 internally. The other joints already stand
    // at 100, so A3 alone can cause the exception.
    EXPECT_THROW(k->SetJoints({100, 100, 100, 100, 100}, true), JointRolloverException);
    EXPECT_EQ(UserJoints(*k)[2], 0.0f);
}

TEST_F(DorrinKidTest, RobotFileReadingGoesOnAfterMissingElements)
{
    // Two removals and two changed values in one file: the changes prove that reading did not stop
    // at the missing elements.
    auto k = MakeArm<RobotKinematicDorrinKid>(EditedFixture(m_Dir, "dorrinkid.xml", [](tinyxml2::XMLDocument& d) {
        d.RootElement()->DeleteChild(d.RootElement()->FirstChildElement("Kinematic"));
        d.RootElement()->DeleteChild(d.RootElement()->FirstChildElement("UnrefMinMaxIgnore"));
        d.RootElement()->FirstChildElement("SoftwareMinMax")->SetAttribute("A1Max", "120");
        d.RootElement()->FirstChildElement("ManufacturerJointConfig")->SetAttribute("A5Dir", "-1");
    }));
    const auto log = DrainRelay();
    EXPECT_EQ(TextsOf(log, LogLevel::ERROR),
              std::vector<std::string>{"RobotKinematicDorrinKid: line Kinematic not found in robot ini file!"});
    EXPECT_EQ(TextsOf(log, LogLevel::WARN),
              std::vector<std::string>{
                  "RobotKinematicGenericSixAxis: line 'UnrefMinMaxIgnore' not found in robot ini file!"});
    EXPECT_EQ(Reason(), "54 Robot Ini not complete");
    // 350 cannot come from the removed element. The next three values do depend on the file: A1Max
    // lands in slot 0, A5Dir in slot 4, and the velocity is 45 instead of the 20 left when no file
    // is read.
    EXPECT_EQ(k->linkLengths[2], 350.0f);
    EXPECT_EQ(k->m_MinMax[0][1], 120.0f);
    EXPECT_EQ(k->brandTrafoJointDirections[4], -1.0f);
    EXPECT_EQ(k->m_Limits.jointVel[0], 45.0f);
}

TEST_F(DorrinKidTest, MissingFileReportsThreeFailuresInOrder)
{
    auto k = MakeArm<RobotKinematicDorrinKid>("no/robot.xml");
    // Init does not return at the first failure: each later step fails and logs in turn, and the
    // reason kept is that of the third. The level is ERROR, where the separate joints log FATAL.
    EXPECT_EQ(
        TextsOf(DrainRelay(), LogLevel::ERROR),
        (std::vector<std::string>{"RobotKinematicDorrinKid: could not find robot ini file: no/robot.xml",
                                  "RobotKinematicDorrinKid: could not read robot ini file correctly: no/robot.xml",
                                  "RobotKinematicDorrinKid: line Robot not found in robot ini file!"}));
    EXPECT_EQ(Reason(), "53 Robot Ini not complete");
    EXPECT_EQ(k->m_Limits.jointVel[0], 20.0f);
    // This is a start value, not a calculated pose: zero joints would give x = 0, y = 0.
    EXPECT_EQ(k->m_Tcp.GetTranslation(), (Vector3{400.0f, 50.0f, 300.0f}));
}

TEST_F(DorrinKidTest, CycleCallsAllocateNothing)
{
    auto k = MakeArm<RobotKinematicDorrinKid>(KinematicsFixture("dorrinkid.xml"));
    auto separate = MakeArm<RobotKinematicSeparateJointsRotational>(KinematicsFixture("separate_joints.xml"));
    JointArray joints{10, 20, 30, 40, 50};
    // One move before counting, so that anything allocated on first use stays out of the result.
    k->SetJoints(joints, true);
    separate->SetJoints(joints, true);
    std::size_t allocations = 0;
    {
        // The counter lives in its own block and the result is compared after it ends, which keeps
        // the test framework's own allocations out of the count.
        ZorvanTest::AllocationCounter counter;
        for (int i = 0; i < 20; ++i) {
            joints[0] += 0.5f;
            k->SetJoints(joints, true);
            separate->SetJoints(joints, true);
            // GetJoints overwrites the array, so the next pass steps on from what the arm reports.
            // Twenty steps of 0.5 stay far below a rollover jump.
            k->GetJoints(joints);
        }
        allocations = counter.Count();
    }
    EXPECT_EQ(allocations, 0u);
}

} // namespace
