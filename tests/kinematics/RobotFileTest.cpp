// Robot files of the arm kinematics: what each class reads, and the FATAL
// line and serious-fail reason of every element that can be missing.

#include "kinematics/RobotKinematic3AxisPlane.h"
#include "kinematics/RobotKinematicArticulatedArm4Axis.h"
#include "kinematics/RobotKinematicArticulatedArm5Axis.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"

#include "KinematicFileTest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace ZorvanTest;

namespace {

// Loads robot files, intact or with one part damaged, into the arm kinematics and compares the log
// lines, the serious-fail reason and the stored values with fixed expectations. The parameterised
// tests take one table row each, load through InitWith and read the outcome from the returned log,
// m_Kin and the state singleton. The plain tests further down build an arm with MakeArm and fetch
// its log with DrainRelay. The singleton and the relay outlast a single load, so they are reset or
// drained where an earlier load could show through in a comparison.
struct ArmFile {
    const char* name;
    // Hands out a new kinematic with its ownership, so the table itself holds no kinematic object.
    std::function<std::unique_ptr<RobotKinematic>()> make;
    const char* fixture;
    // Written without the colon; the tests append ": " before they compare log lines.
    const char* prefix;
    // Reasons: not found, not loadable, no Robot, Kinematic, SoftwareMinMax,
    // ManufacturerJointConfig, SINGULARITIES, a joint direction of 0.
    std::vector<const char*> reasons;
    // Kept as a whole line because it cannot be built from the prefix: the six axis arm writes
    // SINGULARITIES without quotes, the other three with them.
    const char* singularitiesLine;
};

// Built on the first call and then shared, so the returned reference stays valid until the program
// ends. The reasons are found by position: each row needs all eight, in the order given at the
// field, because the failure test indexes them from 0 to 7 without a bounds check.
const std::vector<ArmFile>& ArmFiles()
{
    static const std::vector<ArmFile> files = {
        {"Planar",
         Construct<RobotKinematic3AxisPlane>(),
         "plane3.xml",
         "RobotKinematic3AxisPlane",
         {"51 Robot Ini not found", "52 Robot Ini not valid", "53 Robot Ini not complete", "54 Robot Ini not complete",
          "55 Robot Ini not complete", "58 Robot Ini not complete", "59 Robot Ini not complete",
          "58 Robot Ini not valid"},
         "RobotKinematic3AxisPlane: line \"SINGULARITIES\" not found in robot ini file!"},
        {"SixAxis",
         Construct<RobotKinematicArticulatedArm6Axis>(),
         "arm6.xml",
         "ArticulatedArm6Axis",
         {"51 Robot Ini not found", "52 Robot Ini not valid", "53 Robot Ini not complete", "54 Robot Ini not complete",
          "54 Robot Ini not complete", "54 Robot Ini not complete", "55 Robot Ini not complete",
          "54 Robot Ini not valid"},
         "ArticulatedArm6Axis: line SINGULARITIES not found in robot ini file!"},
        {"FiveAxis",
         Construct<RobotKinematicArticulatedArm5Axis>(),
         "arm5.xml",
         "ArticulatedArm5Axis",
         {"51 Robot Ini not found", "52 Robot Ini not correct", "53 Robot Ini not complete",
          "54 Robot Ini not complete", "55 Robot Ini not complete", "58 Robot Ini not complete",
          "59 Robot Ini not complete", "58 Robot Ini not valid"},
         "ArticulatedArm5Axis: line \"SINGULARITIES\" not found in robot ini file!"},
        {"FourAxis",
         Construct<RobotKinematicArticulatedArm4Axis>(),
         "arm4.xml",
         "ArticulatedArm4Axis",
         {"51 Robot Ini not found", "52 Robot Ini not valid", "53 Robot Ini not complete", "54 Robot Ini not complete",
          "55 Robot Ini not complete", "58 Robot Ini not complete", "59 Robot Ini not complete",
          "58 Robot Ini not valid"},
         "ArticulatedArm4Axis: line \"SINGULARITIES\" not found in robot ini file!"},
    };
    return files;
}

// Adds nothing to its base; it gives the tests and their instantiation below one suite name with
// ArmFile as the parameter.
class RobotFileTest : public KinematicCaseTest<ArmFile> {};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ArmFile. Without it a failure message would show the bytes of the struct instead of the arm's
// name.
void PrintTo(const ArmFile& file, std::ostream* out) { *out << file.name; }

TEST_P(RobotFileTest, CompleteFileLoadsWithoutFailure)
{
    const auto log = InitWith(KinematicsFixture(GetParam().fixture));
    EXPECT_EQ(Zorvan::StateSingleton::Instance().m_OperationMode.load(), Zorvan::operationMode::Normal);
    EXPECT_TRUE(TextsOf(log, LogLevel::FATAL).empty());
    EXPECT_TRUE(TextsOf(log, LogLevel::ERROR).empty());
    EXPECT_TRUE(TextsOf(log, LogLevel::WARN).empty());
    // These numbers are not part of ArmFile, so the fixtures of all four arms must carry the same
    // velocity and acceleration limits here.
    EXPECT_EQ(m_Kin->m_Limits.jointVel[0], 45.0f);
    EXPECT_EQ(m_Kin->m_Limits.cartVel, 250.0);
    EXPECT_EQ(m_Kin->m_Limits.oriAccInc, 1800.0);
}

// Loads one damaged file after another and checks three things that must agree: the first FATAL
// line, the reason and the operation mode.
TEST_P(RobotFileTest, EachFailureGivesItsFatalLineAndReason)
{
    const ArmFile& file = GetParam();
    const std::string prefix = std::string(file.prefix) + ": ";
    const std::string malformed = KinematicsFixture("malformed.xml");
    struct Failure {
        std::string path;
        std::string line;
        const char* reason;
    };
    // Apart from the missing path, the directory and the malformed file, each row changes one
    // thing in a copy of the intact fixture, so the failure can come from nothing else. A
    // directory exists as a path but must be reported like a missing file, which is why the first
    // two rows share reasons[0].
    const std::vector<Failure> failures = {
        {"no-such-robot.xml", prefix + "could not find robot ini file: no-such-robot.xml", file.reasons[0]},
        {m_Dir.Path().string(), prefix + "could not find robot ini file: " + m_Dir.Path().string(), file.reasons[0]},
        {malformed, prefix + "could not read robot ini file correctly: " + malformed, file.reasons[1]},
        {Edited(file.fixture, [](tinyxml2::XMLDocument& d) { d.RootElement()->SetName("Robo"); }),
         prefix + "line Robot not found in robot ini file!", file.reasons[2]},
        {Edited(file.fixture, RemoveElement("Kinematic")), prefix + "line Kinematic not found in robot ini file!",
         file.reasons[3]},
        {Edited(file.fixture, RemoveElement("SoftwareMinMax")),
         prefix + "line SoftwareMinMax not found in robot ini file!", file.reasons[4]},
        {Edited(file.fixture, RemoveElement("ManufacturerJointConfig")),
         prefix + "line ManufacturerJointConfig not found in robot ini file!", file.reasons[5]},
        {Edited(file.fixture, RemoveElement("SINGULARITIES")), file.singularitiesLine, file.reasons[6]},
        {Edited(file.fixture, SetAttribute("ManufacturerJointConfig", "A2Dir", "0")),
         prefix + "joint direction A2Dir must be a number other than 0 in robot ini file!", file.reasons[7]},
    };
    for (const Failure& failure : failures) {
        SCOPED_TRACE(failure.line);
        // The reason and the mode live in the singleton; without this reset the values of the
        // previous row could satisfy or spoil the checks of this one.
        ResetStateObject();
        const auto log = InitWith(failure.path);
        const auto fatal = TextsOf(log, LogLevel::FATAL);
        // Calling front() on an empty vector is undefined, so this must be an ASSERT. It leaves
        // the whole test, and the remaining rows are then not run.
        ASSERT_FALSE(fatal.empty());
        // Only the first FATAL line is fixed; further ones may follow it.
        EXPECT_EQ(fatal.front(), failure.line);
        EXPECT_EQ(Zorvan::StateSingleton::Instance().GetSeriousFailReason(), failure.reason);
        EXPECT_EQ(Zorvan::StateSingleton::Instance().m_OperationMode.load(), Zorvan::operationMode::SeriousFail);
        // Whatever failed, no joint is left with a direction that cannot be divided by.
        for (float direction : m_Kin->brandTrafoJointDirections)
            EXPECT_NE(direction, 0.0f);
    }
}

TEST_P(RobotFileTest, MissingOptionalElementsOnlyWarn)
{
    const ArmFile& file = GetParam();
    const auto log = InitWith(Edited(file.fixture, RemoveElement("UnrefMinMaxIgnore")));
    // Comparing the whole vector also proves that there is exactly one warning.
    EXPECT_EQ(TextsOf(log, LogLevel::WARN),
              std::vector<std::string>{std::string(file.prefix) +
                                       ": line UnrefMinMaxIgnore not found in robot ini file!"});
    EXPECT_EQ(Zorvan::StateSingleton::Instance().m_OperationMode.load(), Zorvan::operationMode::Normal);

    // The velocity elements are read on; two of them are vital.
    const auto velocities = InitWith(Edited(file.fixture, [](tinyxml2::XMLDocument& d) {
        // RemoveElement returns an edit function, so it is applied to the document at once; this
        // lets one edit take out two elements.
        RemoveElement("JointVelocities")(d);
        RemoveElement("CartVelocities")(d);
    }));
    // The order counts as well: JointVelocities has to be reported before CartVelocities.
    EXPECT_EQ(TextsOf(velocities, LogLevel::ERROR),
              (std::vector<std::string>{"RobotKinematic: line JointVelocities not found in robot ini file!",
                                        "RobotKinematic: line CartVelocities not found in robot ini file!"}));
    EXPECT_EQ(Zorvan::StateSingleton::Instance().GetSeriousFailReason(), "56 Robot Ini not complete");
    EXPECT_EQ(m_Kin->m_Limits.oriAccInc, 1800.0) << "reading went on";
}

// Changes only the second axis. Attribute names count from 1 and the arrays from 0, so A2 is index
// 1.
TEST_P(RobotFileTest, LimitsAreReadInUserFormatAndStoredInternal)
{
    const ArmFile& file = GetParam();
    const std::string path = Edited(file.fixture, [](tinyxml2::XMLDocument& d) {
        SetAttribute("SoftwareMinMax", "A2Min", "-30")(d);
        SetAttribute("SoftwareMinMax", "A2Max", "50")(d);
        SetAttribute("ManufacturerJointConfig", "A2Dir", "-1")(d);
        SetAttribute("ManufacturerJointConfig", "A2Offset", "10")(d);
        SetAttribute("UnrefMinMaxIgnore", "A2", "true")(d);
    });
    InitWith(path);
    // With offset 10 and direction -1, (user - offset) * direction turns -30 into 40 and 50 into
    // -40. The ends change places, and the pair is expected with the smaller value first.
    EXPECT_EQ(m_Kin->m_MinMax[1], (std::array<float, 2>{-40.0f, 40.0f}));
    EXPECT_TRUE(m_Kin->m_UnrefMinMaxIgnore[1]);
    EXPECT_FALSE(m_Kin->m_UnrefMinMaxIgnore[0]);
    JointLimits user{};
    m_Kin->GetMinMaxValues(user);
    // Reading the limits back must undo the conversion and the swap, giving the numbers written in
    // the file.
    EXPECT_EQ(user[1], (std::array<float, 2>{-30.0f, 50.0f}));
}

// The generator's result becomes the end of the test name, as in
// Arms/RobotFileTest.CompleteFileLoadsWithoutFailure/Planar. GoogleTest needs these names to be
// unique and free of spaces and punctuation, so a new row's name must be too.
INSTANTIATE_TEST_SUITE_P(Arms, RobotFileTest, ::testing::ValuesIn(ArmFiles()),
                         [](const ::testing::TestParamInfo<ArmFile>& info) { return std::string(info.param.name); });

// Text attributes of the arms' Kinematic elements.
TEST(RobotFileAttributes, SixAxisWristKindAndFiveAxisRedundancyHandling)
{
    TempDir dir;
    auto six = MakeArm<RobotKinematicArticulatedArm6Axis>(
        EditedFixture(dir, "arm6.xml", SetAttribute("Kinematic", "Wrist", "DiffeRential")));
    // The odd capitals in the attribute show that the wrist kind is matched without regard to
    // case.
    EXPECT_TRUE(six->m_WristDifferential);
    EXPECT_FALSE(six->m_WristAngular);
    JointArray joints = {0, 0, 0, 0, 10, 4};
    // The differential wrist mixes the last two joints: 10 and 4 become 10 - 4 = 6 and 10 + 4 =
    // 14. The way back takes half the sum, (6 + 14) / 2 = 10, and half the difference, (14 - 6) /
    // 2 = 4.
    six->AdaptJointsToMotors(joints);
    EXPECT_EQ(joints[4], 6.0f);
    EXPECT_EQ(joints[5], 14.0f);
    six->AdaptMotorsToJoints(joints);
    EXPECT_EQ(joints[4], 10.0f);
    EXPECT_EQ(joints[5], 4.0f);

    auto angular = MakeArm<RobotKinematicArticulatedArm6Axis>(
        EditedFixture(dir, "arm6.xml", SetAttribute("Kinematic", "Wrist", "Angular")));
    EXPECT_TRUE(angular->m_WristAngular);
    joints = {0, 0, 0, 0, 10, 4};
    angular->AdaptJointsToMotors(joints);
    EXPECT_EQ(joints[4], 10.0f) << "only a differential wrist couples";

    struct Row {
        const char* text;
        int expected;
    };
    // Only type2, in either case, selects 1. An unknown text and a missing attribute, which the
    // nullptr row stands for, both fall back to 0.
    for (const Row& row :
         {Row{"type2", 1}, Row{"TYPE2", 1}, Row{"type1", 0}, Row{"standard", 0}, Row{"other", 0}, Row{nullptr, 0}}) {
        SCOPED_TRACE(row.text ? row.text : "(none)");
        const std::string path = EditedFixture(dir, "arm5.xml", [&row](tinyxml2::XMLDocument& d) {
            auto* kinematic = d.RootElement()->FirstChildElement("Kinematic");
            if (row.text)
                kinematic->SetAttribute("WristRedundancyHandling", row.text);
            else
                kinematic->DeleteAttribute("WristRedundancyHandling");
        });
        // Throws away messages of the previous row, so that the count of exactly one below
        // concerns this load alone.
        DrainRelay();
        auto five = MakeArm<RobotKinematicArticulatedArm5Axis>(path);
        EXPECT_EQ(five->m_WristRedundancy, row.expected);
        const auto info = TextsOf(DrainRelay(), LogLevel::INFO);
        EXPECT_EQ(std::count(info.begin(), info.end(),
                             row.expected == 1 ? "ArticulatedArm5Axis: Wrist redundancy handling: type2"
                                               : "ArticulatedArm5Axis: Wrist redundancy handling: standard"),
                  1);
    }
}

TEST(RobotFileAttributes, InitLogsTheKinematicData)
{
    // The log is compared as a whole further down, so any INFO message left from an earlier test
    // would make it fail.
    DrainRelay();
    auto six = MakeArm<RobotKinematicArticulatedArm6Axis>(KinematicsFixture("arm6.xml"));
    const auto info = TextsOf(DrainRelay(), LogLevel::INFO);
    const std::vector<std::string> expected = {
        " ",
        "ArticulatedArm6Axis TestRobot / TestType  - Kinematic Data: ",
        "   Joint 0: Min -120.0 Max 120.0 MaxVel 45.0 MaxAcc 300.0 JointOffset 0.0 JointDirection 1.0",
        "   Joint 1: Min -180.0 Max 100.0 MaxVel 45.0 MaxAcc 300.0 JointOffset 0.0 JointDirection 1.0",
        "   Joint 2: Min -180.0 Max 180.0 MaxVel 45.0 MaxAcc 300.0 JointOffset 90.0 JointDirection 1.0",
        "   Joint 3: Min -180.0 Max 180.0 MaxVel 60.0 MaxAcc 400.0 JointOffset 0.0 JointDirection 1.0",
        "   Joint 4: Min -180.0 Max 180.0 MaxVel 60.0 MaxAcc 400.0 JointOffset 0.0 JointDirection 1.0",
        "   Joint 5: Min -180.0 Max 180.0 MaxVel 60.0 MaxAcc 400.0 JointOffset 0.0 JointDirection 1.0",
        "   Joint length: lz0 122.2, lx1 0.0, lz1 76.3, lx2 350.0, lx3 400.0, lz3 45.0, lx4 0.0, lx6 80.0",
        "   Singularities: Center 100.0, Ellbow 20.0 Wrist 5.0",
        " ",
    };
    // Exact in order and number, including the blank lines at both ends; one more INFO line during
    // Init breaks this test.
    EXPECT_EQ(info, expected);
    // The angle is in radians and comes from lz3 over lx3: atan(45 / 400) is about 0.112, or 6.4
    // degrees.
    EXPECT_NEAR(six->m_ForearmAngle, std::atan(45.0 / 400.0), 1e-7);
}

// A length that is not a finite number ("nan", a float overflow) is refused
// where the file is read: the numbered reason and a line naming it, so no
// pose is ever computed from it.
TEST(RobotFileAttributes, NumbersThatAreNotFiniteAreRefused)
{
    ResetStateObject();
    DrainRelay();
    auto six = MakeArm<RobotKinematicArticulatedArm6Axis>(KinematicsFixture("arm6_nan.xml"));
    const auto fatal = TextsOf(DrainRelay(), LogLevel::FATAL);
    // Searches all FATAL lines instead of taking the first, so other messages may stand before or
    // after it.
    EXPECT_TRUE(Contains(fatal,
                         "ArticulatedArm6Axis: attribute \"lx2\" in line \"Kinematic\" of robot "
                         "ini file must be a finite number: nan"))
        << ::testing::PrintToString(fatal);
    EXPECT_EQ(Zorvan::StateSingleton::Instance().m_OperationMode.load(), Zorvan::operationMode::SeriousFail);
    EXPECT_EQ(Zorvan::StateSingleton::Instance().GetSeriousFailReason(), "76 Robot Ini not valid");
    // NaN compares unequal to everything, so this would also fail if the value from the file had
    // been stored.
    EXPECT_EQ(six->lx2, 350.0f) << "the Init default stays";
    // The load has left the singleton in SeriousFail, and this plain TEST has no fixture class to
    // clear it for the tests that follow.
    ResetStateObject();
}

} // namespace
