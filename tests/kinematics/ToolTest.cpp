// The tool model and the tool file: transforms, gripper scale and state,
// the protocol look-up, every missing element with its message, and tool
// names that would leave the tools folder.

#include "kinematics/tools/Tool.h"
#include "core/RobotState.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"

#include "ToolTestSupport.h"
#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace Zorvan::Kinematic::Tool;
using DataTypes::Matrix44;
using ZorvanTest::ExpectThrowText;
using ZorvanTest::ToolXml;

namespace {

// A tool of no particular class: counts the calls of its class step.
class ProbeTool : public Tool {
public:
    // Records what Init hands over. A missing attribute would be a null pointer, which a
    // std::string can't take; Init throws on a missing Protocol before it gets here, as the test
    // of missing parts confirms.
    void ParseInterfaceConfig(const tinyxml2::XMLElement& interface) override
    {
        ++parsed;
        protocolAttribute = interface.Attribute("Protocol");
    }
    // The class step leaves the state alone, so what a test reads after Update comes from the base
    // class.
    void UpdateInternal(DataTypes::RobotState&) override { ++updated; }

    int parsed = 0;
    int updated = 0;
    std::string protocolAttribute;
};

// Compares with a small tolerance for float rounding and prints both matrices, since a bare
// "false" wouldn't show which element is off.
void ExpectMatrixNear(const Matrix44& actual, const Matrix44& expected)
{
    EXPECT_TRUE(actual.Equals(expected, 1e-5f)) << "actual\n"
                                                << actual.ToString() << "expected\n"
                                                << expected.ToString();
}

class ToolTest : public ZorvanTest::ToolRootTest {};

TEST_F(ToolTest, OffsetAOf90TurnsAboutTheFlangeXAxis)
{
    CopyFixtureTool("Angled/Linear.xml");
    ProbeTool tool;
    tool.Init("Angled/Linear.xml");
    Matrix44 expected;
    expected.SetRotationDeg(Matrix44::X, 90.0);
    ExpectMatrixNear(tool.m_ToolMatrix, expected);
    ExpectMatrixNear(tool.m_ToolMatrixInverse, expected.Inverse());
    // The interface element is handed to the class exactly once per Init.
    EXPECT_EQ(tool.parsed, 1);
    EXPECT_EQ(tool.m_Protocol, "bus");
    EXPECT_EQ(tool.protocolAttribute, "bus");
}

TEST_F(ToolTest, OffsetAnglesTurnAboutXThenYThenZ)
{
    WriteTool("t.xml",
              ToolXml("OffsetX=\"1\" OffsetY=\"2\" OffsetZ=\"3\" OffsetA=\"90\" OffsetC=\"90\"", "Motion=\"none\"",
                      "Protocol=\"x\""));
    ProbeTool tool;
    tool.Init("t.xml");
    // Rz(C)·Rx(A): the flange x axis goes to base y, flange y to base z.
    Matrix44 expected;
    expected.SetRotationABCDeg(90.0, 0.0, 90.0);
    expected.SetTranslation(1.0f, 2.0f, 3.0f);
    ExpectMatrixNear(tool.m_ToolMatrix, expected);
    // A column of the matrix is the image of a flange axis: column 0 has its 1 in row 1, which is
    // base y, and column 1 has it in row 2, base z. This checks the order of the turns without
    // using the matrix class's own rotation.
    EXPECT_NEAR(tool.m_ToolMatrix(1, 0), 1.0f, 1e-6f);
    EXPECT_NEAR(tool.m_ToolMatrix(2, 1), 1.0f, 1e-6f);
    ExpectMatrixNear(tool.m_ToolMatrix * tool.m_ToolMatrixInverse, Matrix44());
}

TEST_F(ToolTest, LinearMotionScalesStateToHardwarePosition)
{
    CopyFixtureTool("Angled/Linear.xml");
    ProbeTool tool;
    tool.Init("Angled/Linear.xml");
    EXPECT_EQ(tool.m_Motion, "linear");
    // The range of 10 to 60 is spread over states 0 to 100: 50 / 100 = 0.5 per unit of state.
    EXPECT_FLOAT_EQ(tool.m_StateScale, 0.5f);
    EXPECT_FLOAT_EQ(tool.m_MotionVel, 2.0f);
    // Init put the hardware position where the state is: state 0 at MotionMin.
    EXPECT_FLOAT_EQ(tool.GetHWPosition(), 10.0f);
    // 10 + 100 * 0.5 = 60, the upper end of the range.
    tool.SetCurrentState(100.0f);
    EXPECT_FLOAT_EQ(tool.GetHWPosition(), 60.0f);
    // The way back: (35 - 10) / 0.5 = 50. The target is set along with the current state, so the
    // gripper doesn't drive away from the position just reported.
    tool.SetHWPosition(35.0f);
    EXPECT_FLOAT_EQ(tool.GetTargetState(), 50.0f);
    EXPECT_FLOAT_EQ(tool.GetCurrentState(), 50.0f);
    // Beyond MotionMax the state follows without clamping.
    tool.SetHWPosition(70.0f);
    // (70 - 10) / 0.5 = 120, whereas SetCurrentState would stop at 100.
    EXPECT_FLOAT_EQ(tool.GetCurrentState(), 120.0f);
}

TEST_F(ToolTest, DigitalMotionReadsOnlyTheVelocity)
{
    // The motion word is written in capitals and is recognised all the same. MotionMin and
    // MotionMax are in the file but stay at zero in the tool.
    WriteTool("d.xml",
              ToolXml("", "Motion=\"DIGITAL\" MotionMin=\"10\" MotionMax=\"60\" MotionVel=\"7\"",
                      "Protocol=\"digital\""));
    ProbeTool tool;
    tool.Init("d.xml");
    EXPECT_FLOAT_EQ(tool.m_MotionVel, 7.0f);
    EXPECT_FLOAT_EQ(tool.m_MotionMin, 0.0f);
    EXPECT_FLOAT_EQ(tool.m_MotionMax, 0.0f);
    EXPECT_FLOAT_EQ(tool.m_StateScale, 0.0f);
    tool.SetCurrentState(40.0f);
    EXPECT_FLOAT_EQ(tool.GetHWPosition(), 0.0f);
    // With a scale of zero there is no way to compute a state from a position. The position is
    // stored and the state keeps its 40.
    tool.SetHWPosition(12.0f);
    EXPECT_FLOAT_EQ(tool.GetHWPosition(), 12.0f);
    EXPECT_FLOAT_EQ(tool.GetCurrentState(), 40.0f);
}

TEST_F(ToolTest, OtherMotionWordsReadNoMotionValues)
{
    WriteTool("o.xml",
              ToolXml("", "Motion=\"vacuum\" MotionMin=\"1\" MotionMax=\"2\" MotionVel=\"9\"", "Protocol=\"digital\""));
    ProbeTool tool;
    tool.Init("o.xml");
    // An unknown word is kept as it stands and isn't an error.
    EXPECT_EQ(tool.m_Motion, "vacuum");
    // 3 is the default velocity; the 9 in the file is ignored.
    EXPECT_FLOAT_EQ(tool.m_MotionVel, 3.0f);
    EXPECT_FLOAT_EQ(tool.m_MotionMax, 0.0f);
}

TEST_F(ToolTest, StatesAreClampedAndJoggingMovesTheTarget)
{
    ProbeTool tool;
    tool.SetTargetState(150.0f);
    EXPECT_FLOAT_EQ(tool.GetTargetState(), 100.0f);
    tool.SetTargetState(-3.0f);
    EXPECT_FLOAT_EQ(tool.GetTargetState(), 0.0f);
    // The current state has its own setter with the same limits of 0 and 100.
    tool.SetCurrentState(101.0f);
    EXPECT_FLOAT_EQ(tool.GetCurrentState(), 100.0f);

    tool.m_MotionVel = 4.0f;
    // The target moves by input times velocity: 0 + 0.5 * 4 = 2.
    tool.JogGripper(0.5f);
    EXPECT_FLOAT_EQ(tool.GetTargetState(), 2.0f);
    tool.JogGripper(7.0f); // input beyond 1 counts as 1
    // 2 + 1 * 4 = 6; an unlimited input of 7 would have given 30.
    EXPECT_FLOAT_EQ(tool.GetTargetState(), 6.0f);
    // The input is limited downwards as well: -10 counts as -1, so the target goes from 6 to 2.
    // The second call would give -2 and is held at 0.
    tool.JogGripper(-10.0f);
    tool.JogGripper(-10.0f);
    EXPECT_FLOAT_EQ(tool.GetTargetState(), 0.0f);
}

TEST_F(ToolTest, UpdatePublishesStateAndHardwarePosition)
{
    CopyFixtureTool("Angled/Linear.xml");
    ProbeTool tool;
    tool.Init("Angled/Linear.xml");
    tool.SetCurrentState(40.0f);
    DataTypes::RobotState state;
    // The base class calls the class step once and fills in both axis values: the state 40 and the
    // position 10 + 40 * 0.5 = 30.
    tool.Update(state);
    EXPECT_EQ(tool.updated, 1);
    EXPECT_FLOAT_EQ(state.targetToolAxes[0], 40.0f);
    EXPECT_FLOAT_EQ(state.actualToolAxes[0], 30.0f);
}

TEST_F(ToolTest, ProtocolLookUp)
{
    // No tool name means no gripper: an empty protocol, neither an exception nor a log line.
    EXPECT_EQ(Tool::ReadGripperProtocolFromFile(""), "");
    EXPECT_TRUE(Errors().empty());

    WriteTool("caps.xml", ToolXml("", "Motion=\"digital\"", "Protocol=\"DIGITAL2Channel\""));
    // The protocol comes back in lower case, so callers can compare it without regard to the
    // spelling in the file.
    EXPECT_EQ(Tool::ReadGripperProtocolFromFile("caps.xml"), "digital2channel");

    WriteTool("broken.xml", "<Tool><INTERFACE</Tool>");
    WriteTool("noTool.xml", "<Gripper/>");
    // A "-" tells ToolXml to leave the element out, while an empty string keeps it without
    // attributes.
    WriteTool("noInterface.xml", ToolXml("", "Motion=\"digital\"", "-"));
    WriteTool("noProtocol.xml", ToolXml("", "Motion=\"digital\"", "Channel=\"1\""));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"missing.xml", "file does not exist"},
        {"broken.xml", "could not load tool file"},
        {"noTool.xml", "element \"Tool\" not found"},
        {"noInterface.xml", "element \"INTERFACE\" not found"},
        {"noProtocol.xml", "attribute \"Protocol\" not found"},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        ExpectThrowText<ToolConfigurationException>([&] { Tool::ReadGripperProtocolFromFile(name); }, message.c_str());
    }
}

TEST_F(ToolTest, EachMissingPartOfTheFileHasItsMessage)
{
    // The format takes the full path of the file, known only once the test's folder exists.
    struct Case {
        const char* name;
        std::string xml;
        const char* format;
    };
    const std::vector<Case> cases = {
        {"missing.xml", "", "tool configuration file \"%s\" not found"},
        {"broken.xml", "<Tool><OFFSET</Tool>", "could not read tool configuration file \"%s\""},
        {"noTool.xml", "<Gripper/>", "element \"Tool\" not found in tool configuration file \"%s\""},
        {"noOffset.xml", ToolXml("-", "Motion=\"digital\"", "Protocol=\"digital\""),
         "element \"OFFSET\" not found in tool configuration file \"%s\""},
        {"noKinematic.xml", ToolXml("", "-", "Protocol=\"digital\""),
         "element \"KINEMATIC\" not found in tool configuration file \"%s\""},
        {"noMotion.xml", ToolXml("", "MotionVel=\"3\"", "Protocol=\"digital\""),
         "attribute \"Motion\" not found in element \"Kinematic\" of tool configuration file \"%s\""},
        {"noInterface.xml", ToolXml("", "Motion=\"digital\"", "-"),
         "element \"INTERFACE\" not found in tool configuration file \"%s\""},
        {"noProtocol.xml", ToolXml("", "Motion=\"digital\"", "Channel=\"1\""),
         "attribute \"Protocol\" not found in element \"INTERFACE\" of tool configuration file \"%s\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty text stands for a file that isn't there, so nothing is written.
        if (!c.xml.empty())
            WriteTool(c.name, c.xml);
        const std::string path = ToolPath(c.name);
        char expected[1024];
        std::snprintf(expected, sizeof(expected), c.format, path.c_str());
        ProbeTool tool;
        ExpectThrowText<ToolConfigurationException>([&] { tool.Init(c.name); }, expected);
        // Init has to fail before it reaches the class's own parsing, also when the Protocol
        // attribute is what is missing.
        EXPECT_EQ(tool.parsed, 0);
    }
}

TEST_F(ToolTest, AbsentOffsetsCountAsZero)
{
    WriteTool("t.xml", ToolXml("OffsetZ=\"abc\"", "Motion=\"digital\"", "Protocol=\"digital\""));
    ProbeTool tool;
    // A leftover value from before: an absent attribute has to reset the offset to zero and not
    // keep the 5.
    tool.m_OffsetX = 5.0f;
    tool.Init("t.xml");
    EXPECT_EQ(tool.m_OffsetX, 0.0f);
    EXPECT_EQ(tool.m_OffsetZ, 0.0f);
    ExpectMatrixNear(tool.m_ToolMatrix, Matrix44());
}

// An offset that is not a finite number ("inf", or a float overflow such as
// 1e39) is malformed like any other: it counts as absent, with a warning,
// and the TCP of a checked SetJoints stays finite.
TEST_F(ToolTest, OffsetsBeyondTheFloatsAreMalformed)
{
    // 1e39 is a valid double but exceeds the largest float, about 3.4e38, and would turn into
    // infinity. The other texts are not finite to begin with.
    for (const char* text : {"1e39", "inf", "-1e39", "nan"}) {
        SCOPED_TRACE(text);
        WriteTool("t.xml",
                  ToolXml(std::string("OffsetX=\"5\" OffsetZ=\"") + text + "\"", "Motion=\"digital\"",
                          "Protocol=\"digital\""));
        // Empties the log relay first, so that the warning counted below belongs to this Init and
        // not to an earlier round.
        ZorvanTest::DrainRelay();
        auto tool = std::make_shared<ProbeTool>();
        tool->Init("t.xml");
        const auto warnings = ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), Zorvan::Logging::LogLevel::WARN);
        EXPECT_EQ(tool->m_OffsetZ, 0.0f);
        // The malformed OffsetZ doesn't spoil its neighbour: OffsetX keeps the 5 from the file.
        EXPECT_EQ(tool->m_OffsetX, 5.0f);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("attribute 'OffsetZ' of element OFFSET"), std::string::npos) << warnings[0];

        Zorvan::Kinematic::RobotKinematicArticulatedArm6Axis arm;
        arm.m_CycleTimeMs = 4.0;
        arm.SetTool(tool);
        // A non-finite offset would spread through the matrix products into the TCP, which is why
        // the whole chain is run here.
        arm.SetJoints({10, 20, 30, 40, 50, 60}, true);
        // Rows 0 to 2 hold the rotation and the translation; the last row of a homogeneous
        // transform is constant.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                EXPECT_TRUE(std::isfinite(arm.m_Tcp(r, c))) << r << ", " << c;
    }
}

// Tool names come from the project and from operator clients: they stay
// inside the tools folder.
TEST_F(ToolTest, NamesOutsideTheToolsFolderAreRefusedLikeMissingFiles)
{
    // A real tool file reachable only by leaving the tools folder.
    const std::filesystem::path outside =
        m_Root.WriteFile("Data/outside.xml", ToolXml("", "Motion=\"digital\"", "Protocol=\"none\""));
    // An absolute path to the real file, a step up, a step up hidden behind a subfolder, and an
    // absolute path elsewhere. The third goes down one level and up two, so looking at the start
    // of the name wouldn't catch it.
    const std::vector<std::string> names = {outside.string(), "../outside.xml", "sub/../../outside.xml", "/etc/passwd"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Tool::CheckConfigFileExists(name));
        ExpectThrowText<ToolConfigurationException>([&] { Tool::ReadGripperProtocolFromFile(name); },
                                                    "file does not exist");
        ProbeTool tool;
        // The message carries the name as given, while for a missing file inside the folder it
        // carries the full path.
        ExpectThrowText<ToolConfigurationException>([&] { tool.Init(name); },
                                                    ("tool configuration file \"" + name + "\" not found").c_str());
        const std::vector<std::string> errors = Errors();
        // One refusal from each of the three calls above: the existence check, the protocol
        // look-up and Init.
        ASSERT_EQ(errors.size(), 3u);
        for (const std::string& line : errors)
            EXPECT_EQ(line.rfind("Tool: refused tool file name \"" + name + "\"", 0), 0u) << line;
    }
    // Subfolders are fine.
    CopyFixtureTool("Angled/Linear.xml");
    EXPECT_TRUE(Tool::CheckConfigFileExists("Angled/Linear.xml"));
    // A "." within the path is harmless and isn't taken for an attempt to leave the folder.
    EXPECT_TRUE(Tool::CheckConfigFileExists("Angled/./Linear.xml"));
    // A folder isn't a tool file. It is reported as absent, without the error line of a refusal.
    EXPECT_FALSE(Tool::CheckConfigFileExists("Angled"));
    EXPECT_TRUE(Errors().empty());
}

TEST_F(ToolTest, NonTemporaryNameDropsTheTwoTopFoldersBelowMyRobots)
{
    ProbeTool tool;
    tool.m_Filename = "MyRobots/Kit/Grippers/Small.xml";
    // MyRobots and the folder below it, Kit, are dropped; the rest of the path stays.
    EXPECT_EQ(tool.GetFilenameNonTemporary(), "Grippers/Small.xml");
    tool.m_Filename = "Grippers/MyRobots/Small.xml";
    // MyRobots counts at the start of the name alone; further down it is an ordinary folder and
    // the name is returned unchanged.
    EXPECT_EQ(tool.GetFilenameNonTemporary(), "Grippers/MyRobots/Small.xml");
}

TEST_F(ToolTest, InitEmptyIsTheBareFlange)
{
    ProbeTool tool;
    // Values of a former tool, set so that InitEmpty has something to clear.
    tool.m_ToolMatrix.SetTranslation(1.0f, 2.0f, 3.0f);
    tool.m_StateScale = 2.0f;
    tool.InitEmpty();
    ExpectMatrixNear(tool.m_ToolMatrix, Matrix44());
    ExpectMatrixNear(tool.m_ToolMatrixInverse, Matrix44());
    EXPECT_EQ(tool.m_StateScale, 0.0f);
    const auto infos = ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), Zorvan::Logging::LogLevel::INFO);
    // The offsets are logged even for the bare flange, as a single line; the text is compared
    // whole, spaces included.
    EXPECT_EQ(infos, std::vector<std::string>{"   Offsets: x: 0.0  y: 0.0  z: 0.0  -  a: 0.0  b: 0.0  c: 0.0"});
}

} // namespace
