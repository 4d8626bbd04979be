// What the delta, cylindrical and numeric six-axis kinematics share: their
// robot files (each failure's FATAL line and reason, the optional elements),
// their Init lines, copies, and control-cycle operations that allocate
// nothing.

#include "kinematics/RobotKinematicDelta2Linear.h"
#include "kinematics/RobotKinematicDeltaLinear.h"
#include "kinematics/RobotKinematicDeltaRot.h"
#include "kinematics/RobotKinematicGenericVariants.h"
#include "kinematics/RobotKinematicSpecial001.h"

#include "KinematicFileTest.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace ZorvanTest;

namespace {

// Removes a child of Kinematic, or a child of that child.
Edit RemoveFromKinematic(const char* element, const char* child = nullptr)
{
    // Without child, the named element itself is deleted from Kinematic; with child, the search
    // goes one level deeper first. So ("ZeroPos") removes ZeroPos, and ("Q", "Q3") removes Q3 but
    // keeps Q. The names are captured as pointers and must outlive the edit, which string literals
    // do.
    return [element, child](tinyxml2::XMLDocument& d) {
        tinyxml2::XMLElement* parent = d.RootElement()->FirstChildElement("Kinematic");
        if (child != nullptr)
            parent = parent->FirstChildElement(element);
        // The elements have to exist in the fixture, since neither lookup is checked for null.
        parent->DeleteChild(parent->FirstChildElement(child != nullptr ? child : element));
    };
}

// One way to spoil a robot file, with the first FATAL line and the serious-fail reason it must
// lead to. edit stays empty for the cases that use a path of their own.
struct FileFailure {
    Edit edit;
    std::string line;
    const char* reason;
};

// Everything in which the kinematics differ, so that each test body below can serve them all. make
// is a factory and not a finished object because gtest copies its parameters, and a unique_ptr
// cannot be copied.
struct Kind {
    // Becomes the last part of the test name, so it must be unique and hold only letters, digits
    // or underscores.
    const char* name;
    std::function<std::unique_ptr<RobotKinematic>()> make;
    const char* fixture;
    // Start of the log lines this kinematic writes about its file. The failure test also uses it
    // to tell which kinematic puts element names in quotes.
    const char* prefix;
    // Reason given for a file that exists but cannot be parsed. It is kept per kind because the
    // six-axis says "not valid" where the others say "not correct".
    const char* notLoadable;
    // Failures past the root element.
    std::vector<FileFailure> failures;
    // Optional elements and the warning each leaves.
    std::vector<std::pair<const char*, const char*>> optional;
    // Compared as a whole with the second INFO line, so the trailing blank and the spacing before
    // the dash count.
    const char* header;
    std::string firstJointLine;
    JointArray joints; // safe user joints
};

// Expected from every kind in the table, including the deltas, although the text names the
// six-axis class.
const char* const kUnrefWarning = "RobotKinematicGenericSixAxis: line 'UnrefMinMaxIgnore' not found in robot ini file!";

std::string Line(const char* prefix, const std::string& text) { return std::string(prefix) + ": " + text; }

// Missing("RobotKinematicDeltaRot", "Linkage") gives "RobotKinematicDeltaRot: line Linkage not
// found in robot ini file!". Quotes around the element are left to the caller, because only the
// six-axis lines have them.
std::string Missing(const char* prefix, const char* element)
{
    return Line(prefix, std::string("line ") + element + " not found in robot ini file!");
}

// The table is built on the first call and then kept, so it does not depend on the order in which
// globals are initialised.
const std::vector<Kind>& Kinds()
{
    static const char* linear = "RobotKinematicDeltaLinear";
    static const char* rotary = "RobotKinematicDeltaRot";
    static const char* twoRail = "RobotKinematicDelta2Linear";
    static const char* special = "RobotKinematicSpecial001";
    static const char* generic = "RobotKinematicGenericSixAxis";
    // The reasons are not uniform: a missing SoftwareMinMax gives 55 for the first four kinds and
    // 54 for the six-axis. There, removing the whole of Q is reported as its first entry, "Q1
    // missing", while removing Axes names Axes itself. The joint lines also differ in their
    // blanks, so a text cannot be copied from one row to another.
    static const std::vector<Kind> kinds = {
        {"DeltaLinear",
         Construct<RobotKinematicDeltaLinear>(),
         "deltalinear.xml",
         linear,
         "52 Robot Ini not correct",
         {{RemoveElement("Kinematic"), Missing(linear, "Kinematic"), "54 Robot Ini not complete"},
          {RemoveElement("Linkage"), Missing(linear, "Linkage"), "55 Robot Ini not complete"},
          {RemoveElement("SoftwareMinMax"), Missing(linear, "SoftwareMinMax"), "55 Robot Ini not complete"}},
         {{"UnrefMinMaxIgnore", kUnrefWarning}},
         "RKCartesian TestRobot / TestType  - Kinematic Data: ",
         "   Joint 0:  Min -5.0  Max 500.0   MaxVel 100.0   MaxAcc 500.0   JointOffset 0.0   JointDirection 1.0",
         {50, 80, 120, 0, 0, 0, 0, 0, 0}},
        {"DeltaRot",
         Construct<RobotKinematicDeltaRot>(),
         "deltarot.xml",
         rotary,
         "52 Robot Ini not correct",
         {{RemoveElement("Kinematic"), Missing(rotary, "Kinematic"), "54 Robot Ini not complete"},
          {RemoveElement("Linkage"), Missing(rotary, "Linkage"), "55 Robot Ini not complete"},
          {RemoveElement("SoftwareMinMax"), Missing(rotary, "SoftwareMinMax"), "55 Robot Ini not complete"}},
         {{"UnrefMinMaxIgnore", kUnrefWarning},
          {"WorkingSpace", "RobotKinematicDeltaRot: line WorkingSpace not found in robot ini file!"}},
         "RKDeltaRot TestRobot / TestType  - Kinematic Data: ",
         "   Joint 0:  Min -60.0  Max 90.0   MaxVel 100.0   MaxAcc 500.0   JointOffset 0.0   JointDirection 1.0",
         {10, 20, 30, 0, 0, 0, 0, 0, 0}},
        {"Delta2Linear",
         Construct<RobotKinematicDelta2Linear>(),
         "delta2linear.xml",
         twoRail,
         "52 Robot Ini not correct",
         {{RemoveElement("Kinematic"), Missing(twoRail, "Kinematic"), "54 Robot Ini not complete"},
          {RemoveElement("SoftwareMinMax"), Missing(twoRail, "SoftwareMinMax"), "55 Robot Ini not complete"}},
         {{"UnrefMinMaxIgnore", kUnrefWarning}},
         "RKDelta2Linear TestRobot / TestType  - Kinematic Data: ",
         "   Joint 0:  Min -5.0  Max 500.0   MaxVel 100.0   MaxAcc 500.0   JointOffset 0.0   JointDirection 1.0",
         {10, 20, 0, 0, 0, 0, 0, 0, 0}},
        {"Special001",
         Construct<RobotKinematicSpecial001>(),
         "special001.xml",
         special,
         "52 Robot Ini not correct",
         {{RemoveElement("Kinematic"), Missing(special, "Kinematic"), "54 Robot Ini not complete"},
          // This machine's line has always named the linear delta.
          {RemoveElement("SoftwareMinMax"), Missing(linear, "SoftwareMinMax"), "55 Robot Ini not complete"}},
         {{"UnrefMinMaxIgnore", kUnrefWarning}},
         "RKCartesian TestRobot / TestType  - Kinematic Data: ",
         "   Joint 0:  Min 0.0  Max 600.0   MaxVel 100.0   MaxAcc 500.0   JointOffset 0.0   JointDirection 1.0",
         {200, 300, 10, 20, 0, 0, 0, 0, 0}},
        {"GenericSixAxis",
         Construct<RobotKinematicGeneric_KVN_BASICS_0103>(),
         "genericsix.xml",
         generic,
         "52 Robot Ini not valid",
         {{RemoveElement("Kinematic"), Missing(generic, "'Kinematic'"), "54 Robot Ini not complete"},
          {RemoveFromKinematic("ZeroPos"), Line(generic, "zeroPos missing"), "54 Robot Ini not complete"},
          {RemoveFromKinematic("Q"), Line(generic, "Q1 missing"), "54 Robot Ini not complete"},
          {RemoveFromKinematic("Q", "Q3"), Line(generic, "Q3 missing"), "54 Robot Ini not complete"},
          {RemoveFromKinematic("Axes"), Line(generic, "Axes missing"), "54 Robot Ini not complete"},
          {RemoveFromKinematic("Axes", "A4"), Line(generic, "A4 missing"), "54 Robot Ini not complete"},
          {RemoveElement("SoftwareMinMax"), Missing(generic, "'SoftwareMinMax'"), "54 Robot Ini not complete"},
          {RemoveElement("ManufacturerJointConfig"), Missing(generic, "'ManufacturerJointConfig'"),
           "54 Robot Ini not complete"},
          {RemoveElement("SINGULARITIES"), Missing(generic, "'SINGULARITIES'"), "54 Robot Ini not complete"},
          {SetAttribute("ManufacturerJointConfig", "A2Dir", "0"),
           Line(generic, "joint direction A2Dir must be a number other than 0 in robot ini file!"),
           "54 Robot Ini not valid"}},
         {{"UnrefMinMaxIgnore", kUnrefWarning}},
         "RobotKinematicGenericSixAxis TestRobot / TestType - Kinematic Data: ",
         "   Joint 0: Min -170.0 Max 170.0 MaxVel 100.0 MaxAcc 500.0 JointOffset 0.0 JointDirection 1.0",
         {10, -20, 60, 30, 45, -15, 0, 0, 0}},
    };
    return kinds;
}

// The base class supplies m_Kin, the kinematic under test, and GetParam returns the table row of
// the running case.
class ParallelKinematics : public KinematicCaseTest<Kind> {};

// gtest finds this through the namespace of Kind, so it has to stay in the same one. Without it a
// failing case would be printed as raw bytes.
void PrintTo(const Kind& kind, std::ostream* out) { *out << kind.name; }

} // namespace

// The undamaged fixture must load without a single warning. The other tests build on this: a FATAL
// or WARN line seen there comes from the edit and not from the fixture.
TEST_P(ParallelKinematics, CompleteFileLoadsAndLogsItsJoints)
{
    const Kind& kind = GetParam();
    const auto log = InitWith(KinematicsFixture(kind.fixture));
    EXPECT_EQ(Zorvan::StateSingleton::Instance().m_OperationMode.load(), Zorvan::operationMode::Normal);
    EXPECT_TRUE(TextsOf(log, LogLevel::FATAL).empty());
    EXPECT_TRUE(TextsOf(log, LogLevel::ERROR).empty());
    EXPECT_TRUE(TextsOf(log, LogLevel::WARN).empty());
    const auto info = TextsOf(log, LogLevel::INFO);
    // Ends the test before the indexing below if lines are missing; blank line, header and closing
    // blank line already make three.
    ASSERT_GE(info.size(), 3u);
    EXPECT_EQ(info.front(), " ");
    EXPECT_EQ(info[1], kind.header);
    // Searched for anywhere in the log, so lines added between the header and the joints do not
    // break the test.
    EXPECT_NE(std::find(info.begin(), info.end(), kind.firstJointLine), info.end()) << kind.firstJointLine;
    EXPECT_EQ(info.back(), " ");
    // Values from the file must arrive in the limits as well as in the log; the 500 is the MaxAcc
    // that the line of joint 0 shows.
    EXPECT_EQ(m_Kin->m_Limits.cartVel, 250.0);
    EXPECT_EQ(m_Kin->m_Limits.jointAcc[0], 500.0f);
}

TEST_P(ParallelKinematics, EachFailureGivesItsFatalLineAndReason)
{
    const Kind& kind = GetParam();
    const std::string malformed = KinematicsFixture("malformed.xml");
    // These three apply to every kind. The order of the first two is fixed, because the loop picks
    // their paths by index: 0 is the file that does not exist, 1 the malformed one. New entries
    // belong behind them.
    std::vector<FileFailure> failures = {
        {{}, Line(kind.prefix, "could not find robot ini file: no-such-robot.xml"), "51 Robot Ini not found"},
        {{}, Line(kind.prefix, "could not read robot ini file correctly: " + malformed), kind.notLoadable},
        {[](tinyxml2::XMLDocument& d) { d.RootElement()->SetName("Robo"); },
         Missing(kind.prefix, std::string(kind.prefix) == "RobotKinematicGenericSixAxis" ? "'Robot'" : "Robot"),
         "53 Robot Ini not complete"},
    };
    // Appended at the end so that indices 0 and 1 keep their meaning.
    failures.insert(failures.end(), kind.failures.begin(), kind.failures.end());
    for (std::size_t i = 0; i < failures.size(); ++i) {
        const FileFailure& failure = failures[i];
        SCOPED_TRACE(failure.line);
        // The state object is shared by the whole process and still holds the mode and reason of
        // the previous entry. Without the reset, an Init that reports nothing could pass on old
        // values.
        ResetStateObject();
        // From index 2 on, the fixture is copied and edited; the empty edits of the first two
        // entries are never called.
        const std::string path = i == 0 ? "no-such-robot.xml" : i == 1 ? malformed : Edited(kind.fixture, failure.edit);
        const auto log = InitWith(path);
        const auto fatal = TextsOf(log, LogLevel::FATAL);
        // An assertion that ends the test, since front() on an empty list is undefined; the
        // entries after it are then not run.
        ASSERT_FALSE(fatal.empty());
        // Only the first FATAL line is fixed. Since Init carries on after a failure, further ones
        // may follow it.
        EXPECT_EQ(fatal.front(), failure.line);
        EXPECT_EQ(Zorvan::StateSingleton::Instance().GetSeriousFailReason(), failure.reason);
        EXPECT_EQ(Zorvan::StateSingleton::Instance().m_OperationMode.load(), Zorvan::operationMode::SeriousFail);
        // Init went on to its end, and the object stays usable.
        EXPECT_EQ(TextsOf(log, LogLevel::INFO).back(), " ");
        // Matters most for the entry that sets A2Dir to 0: the refused value must not stay behind
        // in the directions.
        for (float direction : m_Kin->brandTrafoJointDirections)
            EXPECT_NE(direction, 0.0f);
    }
}

TEST_P(ParallelKinematics, MissingOptionalElementsOnlyWarn)
{
    const Kind& kind = GetParam();
    // No reset of the state object is needed between elements, because a missing optional element
    // must leave the mode at Normal, as checked below.
    for (const auto& [element, warning] : kind.optional) {
        SCOPED_TRACE(element);
        const auto log = InitWith(Edited(kind.fixture, RemoveElement(element)));
        // Compares the complete list, so a second warning fails the test just as a missing one
        // does.
        EXPECT_EQ(TextsOf(log, LogLevel::WARN), std::vector<std::string>{warning});
        EXPECT_EQ(Zorvan::StateSingleton::Instance().m_OperationMode.load(), Zorvan::operationMode::Normal);
        EXPECT_EQ(m_Kin->m_Limits.cartVel, 250.0) << "reading went on";
    }
}

TEST_P(ParallelKinematics, ControlCycleOperationsAllocateNothing)
{
    InitWith(KinematicsFixture(GetParam().fixture));
    RobotKinematic& k = *m_Kin;
    JointArray joints = GetParam().joints;
    // Done once before counting, so that anything set up only on first use is not charged to the
    // cycle.
    k.SetJoints(joints, true);
    std::size_t allocations = 0;
    {
        // Counting is limited to this block, which keeps the allocations of loading the file and
        // of gtest's own checks out of the result.
        AllocationCounter counter;
        for (int i = 0; i < 10; ++i) {
            // Each round moves the joint a little, so the forward calculation gets new input and
            // cannot be skipped as unchanged.
            joints[0] += 0.01f;
            k.SetJoints(joints, true);
            Matrix44 pose = k.m_Tcp;
            pose(0, 3) += 0.01f; // Not the pose itself: the inverse has to work.
            k.SetPosition(pose, joints);
            // Reads the committed joints back, so the next round starts from where SetPosition
            // left the arm and not from the original values.
            k.GetJoints(joints);
        }
        // Read while the counter still exists and stored outside the block for the check that
        // follows.
        allocations = counter.Count();
    }
    EXPECT_EQ(allocations, 0u);
}

TEST_P(ParallelKinematics, ClonesShareTheToolAndKeepTheirOwnState)
{
    InitWith(KinematicsFixture(GetParam().fixture));
    RobotKinematic& k = *m_Kin;
    k.SetJoints(GetParam().joints, true);
    std::unique_ptr<RobotKinematic> clone = k.clone();
    // The clone refers to the same tool object, whereas joints and pose are equal in value but
    // held separately, which the move below proves.
    EXPECT_EQ(clone->m_Tool, k.m_Tool);
    EXPECT_EQ(clone->m_Joints, k.m_Joints);
    EXPECT_EQ(clone->m_Tcp, k.m_Tcp);
    EXPECT_EQ(clone->m_KinematicType, k.m_KinematicType);
    JointArray moved = GetParam().joints;
    // One unit is enough to tell the two apart and keeps joint 0 inside its limits: for the linear
    // delta, 50 becomes 51 in a range of -5 to 500.
    moved[0] += 1.0f;
    clone->SetJoints(moved, true);
    // If both objects used the same joints, the move would show in the original too and they would
    // compare equal.
    EXPECT_NE(clone->m_Joints, k.m_Joints);
}

// A delta's effector keeps one orientation, and motion commands put its
// default orientation into their targets: it is the rotation the forward
// kinematics give, or the planner would plan a turn the arm never makes
// (the linear deltas' lines took 180 degrees at the orientation speed).
TEST_P(ParallelKinematics, ADeltasDefaultOrientationIsTheOneItsForwardKinematicsGive)
{
    InitWith(KinematicsFixture(GetParam().fixture));
    RobotKinematic& k = *m_Kin;
    // Kinds that do not derive from RobotKinematicDelta show up as skipped in the results, not as
    // passed.
    if (dynamic_cast<RobotKinematicDelta*>(&k) == nullptr)
        GTEST_SKIP() << "not a delta";
    k.SetJoints(GetParam().joints, true);
    // The three numbers are the diagonal of a rotation matrix, not angles. With zeros elsewhere,
    // (1, 1, 1) stands for no turn and (1, -1, -1) for a half turn about x.
    const DataTypes::Vector3 diagonal = k.GetDefaultOrientation();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(k.m_Tcp(r, c), r == c ? diagonal[static_cast<unsigned>(r)] : 0.0f, 1e-6f)
                << "rotation element (" << r << ", " << c << ") of " << k.m_Tcp.ToString();
}

// Cases are named after their kind, as in
// Kinds/ParallelKinematics.ClonesShareTheToolAndKeepTheirOwnState/DeltaRot, so a filter can pick
// one kinematic; by default gtest would number them.
INSTANTIATE_TEST_SUITE_P(Kinds, ParallelKinematics, ::testing::ValuesIn(Kinds()),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });
