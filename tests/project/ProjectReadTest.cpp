// Reading the project file: the complete hand-written project with its robot
// file, the results 1 to 6 with partial application, the attribute tables,
// names below the data folders, and the read-side helpers.

#include "ProjectTestSupport.h"

#include "core/ExternalAxis.h"
#include "hardware/HardwareModule.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "kinematics/tools/Tool.h"
#include "robot/DOutTargetState.h"
#include "support/PLCSettingsGuard.h"
#include "support/RobotMasterTestAccess.h"
#include "support/Unreadable.h"

#include <optional>

namespace ZorvanTest {
namespace {

using Zorvan::DOutTargetState;
using Zorvan::ProjectManager;
using Zorvan::StateSingleton;
using Zorvan::Hardware::ExternalAxis;
using Zorvan::Logging::LogLevel;

// A project around the given Robot attributes and further elements.
std::string Project(const std::string& body, const std::string& robot = R"(Name="R" Type="Arms/X6")")
{
    // The attribute text and the body are pasted in unchanged, so a caller must pass well-formed
    // XML unless a parse error is wanted. The body lands beside the Robot element, not inside it;
    // an empty body gives a project that holds a Robot and nothing else. The default attributes
    // name the type whose robot file the tests expect at Data/Robots/Arms/X6/X6.xml.
    return "<?xml version=\"1.0\"?>\n<ProjectFile>\n<Robot " + robot + "/>\n" + body + "\n</ProjectFile>\n";
}

// Adds two shortcuts to the shared project fixture: one turns a text into a file and reads it, the
// other fetches the robot's kinematic for inspection. Tests that need a particular file name or
// the complete project call the fixture's own functions instead.
class ProjectReadTest : public ProjectTest {
protected:
    // Returns the reader's result: 0 when the project was taken, otherwise the number of the step
    // that gave up. The file name is the same on each call, so a loop over cases replaces the text
    // of the case before.
    int ReadText(const std::string& text)
    {
        WriteProject("Test.prj", text);
        return Read("Test.prj");
    }
    // The caller owns the returned object. Fetch it again after another read instead of keeping an
    // older one, because it shows the robot at the time of the call.
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> Kinematic() const { return m_Robot->CloneKinematic(); }
};

TEST_F(ProjectReadTest, CompleteProjectConfiguresEverySubsystem)
{
    // This assertion ends the test on a failed read, since the checks below would then report
    // dozens of follow-up errors that hide the cause.
    ASSERT_EQ(Read("Complete.prj"), 0);
    EXPECT_FALSE(SeriousFail()) << Reason();
    const std::vector<std::string> info = Lines(LogLevel::INFO);

    // The robot master in the order the steps need: each step works on
    // what the one before built (the tool, the box, the axes and modules
    // would be lost on a kinematic or protocol built after them).
    const std::vector<std::string> order = {
        "Project: Read 8 home position values: 0.00 10.00 20.00 0.00 30.00 0.00 5.00 6.00 0.00",
        "Project: Robot name: X6 Cell, robot type: Arms/X6",
        "RobotMaster: 4 ms cycle time",
        "Project: Referencing: reset before ref all: 0, program after ref all: 1, program: \"ref.xml\"",
        "Project: 3 PLC triggers loaded:",
    };
    // The search for a line starts where the one before was found, so other lines may stand
    // between two expected ones but none may come earlier. The position stays on the found line
    // instead of moving past it, which is harmless as long as the expected lines all differ.
    std::size_t at = 0;
    for (const std::string& line : order) {
        const auto found = std::find(info.begin() + static_cast<long>(at), info.end(), line);
        ASSERT_NE(found, info.end()) << "missing or out of order: " << line;
        at = static_cast<std::size_t>(found - info.begin());
    }
    EXPECT_EQ(m_Robot->GetRobotName(), "X6 Cell");
    EXPECT_EQ(m_Robot->GetRobotType(), "Arms/X6");
    // The last folder of the type also gives the file its name: type "Arms/X6" leads to
    // Arms/X6/X6.xml below the robots folder.
    EXPECT_EQ(m_Robot->GetRobotFilePath(), (m_Root / "Data/Robots/Arms/X6/X6.xml").string());
    const auto kinematic = Kinematic();
    ASSERT_TRUE(kinematic);
    Zorvan::Kinematic::JointArray joints{};
    kinematic->GetJoints(joints);
    // The home position reaches the joints by index: the values 0, 10, 20, 0, 30, 0 put 10 on
    // joint 1 and 30 on joint 4. The small tolerance allows for rounding on the way.
    EXPECT_NEAR(joints[1], 10.0, 1e-4);
    EXPECT_NEAR(joints[4], 30.0, 1e-4);
    ASSERT_TRUE(kinematic->m_Tool);
    EXPECT_EQ(kinematic->m_Tool->m_Filename, "Gripper.xml");
    EXPECT_EQ(StateSingleton::GetRobotGripper(), "Gripper.xml");
    EXPECT_TRUE(kinematic->m_VirtualBoxActive);
    EXPECT_EQ(kinematic->m_VirtualBoxMin, (DataTypes::Vector3{-500, -400, -10}));
    EXPECT_EQ(kinematic->m_VirtualBoxMax, (DataTypes::Vector3{500, 400, 800}));
    EXPECT_TRUE(m_Robot->GetPlatformKinematic());
    // The sensor hub read the Interface section of the platform's own file.
    EXPECT_NE(std::find(info.begin(), info.end(), "Interface: Type demo IP 127.0.0.1 Port 5000"), info.end());

    // The count is asserted, not just expected, because both axes are fetched by index right after
    // it.
    ASSERT_EQ(m_Robot->GetExternalAxisCount(), 2);
    const ExternalAxis rail = m_Robot->GetExternalAxis(0);
    EXPECT_EQ(rail.m_Type, "Linear/Rail");
    EXPECT_FALSE(rail.m_HasName);
    EXPECT_EQ(rail.m_Kinematic, ExternalAxis::Independent);
    EXPECT_EQ(rail.m_MotionMode, ExternalAxis::Torque);
    EXPECT_EQ(rail.m_CanId, 112);
    EXPECT_DOUBLE_EQ(rail.m_GearScale, 0.01);
    EXPECT_DOUBLE_EQ(rail.m_Min, -5);
    EXPECT_DOUBLE_EQ(rail.m_Max, 2000);
    EXPECT_DOUBLE_EQ(rail.m_VelMax, 250);
    EXPECT_EQ(rail.m_DirectionAngleToY, 90);
    EXPECT_DOUBLE_EQ(rail.m_Dir, -1);
    EXPECT_FLOAT_EQ(rail.m_CurrentZero, 0.25f);
    EXPECT_EQ(rail.m_ControllerType, ExternalAxis::BLDC);
    const ExternalAxis table = m_Robot->GetExternalAxis(1);
    EXPECT_TRUE(table.m_HasName);
    EXPECT_EQ(table.m_Name, "Turntable");
    EXPECT_EQ(table.m_Number, 1);
    EXPECT_EQ(table.m_Kinematic, ExternalAxis::Dependent);
    EXPECT_EQ(table.m_MotionMode, ExternalAxis::Velocity);
    EXPECT_EQ(table.m_ControllerType, ExternalAxis::Stepper); // detected
    EXPECT_FLOAT_EQ(table.m_TempZero, -25.6f); // default

    const auto protocol = m_Robot->GetHardwareProtocol();
    ASSERT_EQ(protocol->GetDigitalIOModuleCount(), 2u);
    const auto second = protocol->GetDigitalIOModule(1);
    // The cast to a reference throws std::bad_cast if the module is of another class, so this line
    // checks the module's type as well as its CAN id.
    EXPECT_EQ(dynamic_cast<const Zorvan::Hardware::CanModule&>(*second).m_CanId.GetValue(), 49);
    EXPECT_EQ(second->m_InputCount, 16);
    EXPECT_EQ(second->m_OutputCount, 4);

    // Reset and error states are stored separately for each output: channel 2 has both, with
    // opposite values, channel 5 has an error state alone, and a state the project leaves out
    // reads as NoChange instead of False.
    EXPECT_EQ(Zorvan::RobotMasterTestAccess::OnReset(*m_Robot, 2), DOutTargetState::True);
    EXPECT_EQ(Zorvan::RobotMasterTestAccess::OnError(*m_Robot, 2), DOutTargetState::False);
    EXPECT_EQ(Zorvan::RobotMasterTestAccess::OnReset(*m_Robot, 5), DOutTargetState::NoChange);
    EXPECT_EQ(Zorvan::RobotMasterTestAccess::OnError(*m_Robot, 5), DOutTargetState::True);
    EXPECT_EQ(Zorvan::RobotMasterTestAccess::OnReset(*m_Robot, 7), DOutTargetState::NoChange);
    EXPECT_EQ(m_Robot->GetProgramDefaultState(), 1);
    EXPECT_FALSE(m_Robot->IsResetBeforeRefAll());
    EXPECT_EQ(m_Robot->GetReferencingProgram(), "ref.xml");
    EXPECT_TRUE(m_Robot->IsReferencingProgramAfterRefAll());

    const auto triggers = m_Robot->GetPLCTriggers();
    ASSERT_EQ(triggers.size(), 3u);
    // Comparing the text form checks five fields of a trigger at once. The second trigger is
    // switched off and has channel -1 but keeps its place in the list, so the indexes here still
    // follow the project.
    EXPECT_EQ(triggers[0].ToString(),
              "Active=True, SignalType=DIn, Channel=3, TargetType=Program, FileName=sub/pick.xml");
    EXPECT_EQ(triggers[1].ToString(),
              "Active=False, SignalType=DIn, Channel=-1, TargetType=Program, FileName=both.xml");
    EXPECT_EQ(triggers[2].ToString(),
              "Active=True, SignalType=GSig, Channel=12, TargetType=Mission, FileName=tour.xml");

    // The state object.
    const StateSingleton& state = StateSingleton::Instance();
    EXPECT_EQ(state.m_RobotName, "X6 Cell");
    EXPECT_EQ(state.m_RobotType, "Arms/X6");
    EXPECT_TRUE(state.m_PLCActive);
    EXPECT_FALSE(state.m_PLCAutoConnect);
    EXPECT_EQ(state.m_PLCRequestReferenceNumber, 1);
    EXPECT_EQ(state.m_PLCConveyorEndSwitchBack, 8);
    EXPECT_EQ(state.m_PLCAddLinearNumber, 12);
    EXPECT_EQ(state.m_PLCProgramRunningNumber, 25);
    // The index is the place in the sequence and the value is the joint: joint 2 is referenced
    // first, then joint 0, then joint 1, and -1 marks the places left free. The delays on the next
    // line use the same index, with 5 where the project gives none.
    EXPECT_EQ(state.m_PLCJointToRef, (std::array<int, 9>{2, 0, 1, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(state.m_PLCRefDelay, (std::array<int, 9>{7, 8, 5, 5, 5, 5, 5, 5, 5}));
    EXPECT_TRUE(state.m_PLCRefUseEvents);
    EXPECT_EQ(state.m_PLCRefJointCondition[0], 3);
    EXPECT_EQ(state.m_PLCRefJointCondition[2], -1);
    EXPECT_TRUE(state.m_PLCRefUsePositions);
    EXPECT_FLOAT_EQ(state.m_PLCRefJointPosition[1], -2.0f);
    EXPECT_FLOAT_EQ(state.m_ManualMaxVelMMPerSec, 120.0f);
    EXPECT_EQ(state.m_DInOpModeAuto, 6);
    EXPECT_EQ(state.m_DInEnableMotionInManualMode, 7);
    EXPECT_TRUE(state.m_OpModesActive);

    // The manager's fields.
    const ProjectManager::Settings s = m_Manager->GetSettings();
    EXPECT_EQ(s.m_ProgramFile, "sub/main.xml");
    EXPECT_EQ(s.m_FileLogic, "logic.xml");
    EXPECT_FLOAT_EQ(s.m_Override, 55.5f);
    EXPECT_TRUE(s.m_Repeat);
    EXPECT_EQ(s.m_MissionFile, "tour.xml");
    EXPECT_TRUE(s.m_MissionRepeat);
    EXPECT_EQ(s.m_InfoRobotName, "Cell 7");
    EXPECT_EQ(s.m_ConfigAuthor, "J. Doe");
    EXPECT_EQ(s.m_RobotOffset, (std::array<double, 6>{100, -50, 12.5, 90, 2, 1}));
    EXPECT_EQ(s.m_OutputNames[2], "Conv_fwd");
    EXPECT_EQ(s.m_OutputNames[5], "Lamp");
    // Outputs are visible unless the project hides them, so the mask starts with all bits set and
    // bit 5 alone is cleared for the hidden output 5. Its name "Lamp" is kept all the same. The
    // input mask below works alike with bit 3.
    EXPECT_EQ(s.m_DOutVisible, ~(std::uint64_t{1} << 5));
    EXPECT_EQ(s.m_InputNames[3], "Part present");
    EXPECT_EQ(s.m_InputNames[4], "Door");
    EXPECT_EQ(s.m_DInVisible, ~(std::uint64_t{1} << 3));
    EXPECT_EQ(s.m_GSigNames[0], "Start");
    EXPECT_EQ(s.m_GSigNames[64], "High");
    // Global signals work the other way round from inputs and outputs: a bit is set when the
    // signal is to be shown. They also need two words, with signal 64 at bit 0 of the high one,
    // which is why both words hold the value 1 here.
    EXPECT_EQ(s.m_GSigVisibleLow, std::uint64_t{1});
    EXPECT_EQ(s.m_GSigVisibleHigh, std::uint64_t{1}); // 64 visible by its name, 99 hidden
    EXPECT_TRUE(s.m_ShowGripperButtons);
    EXPECT_EQ(s.m_ViewportCamera, (std::array<float, 6>{1.5f, 2.25f, 3, 45, -30, 800}));
    EXPECT_EQ(s.m_GroundPlate, (std::array<double, 5>{-1000, 1000, -800, 800, -5}));
    EXPECT_TRUE(s.m_ModbusEnabled);
    EXPECT_TRUE(s.m_ModbusLoggingEnabled);
    EXPECT_TRUE(s.m_PositionInterfaceEnabled);
    using Entries = ProjectManager::AppConfigEntries;
    // The map sorts by app name, so the order of the apps in the project does not matter to this
    // comparison.
    EXPECT_EQ(s.m_AppConfig,
              (std::map<std::string, Entries>{{"Palletizer", Entries{true, true}}, {"Vision", Entries{false, true}}}));
    EXPECT_EQ(m_Manager->GetProjectFilePath(), ProjectPath("Complete.prj").string());
    EXPECT_EQ(m_Manager->GetProjectFileName(), "Complete.prj");
    ASSERT_TRUE(FileWriter());
    EXPECT_EQ(FileWriter()->GetMaxFileLength(), 5000u);
    EXPECT_EQ(Zorvan::Camera::CameraManager::Instance().GetCameraCount(), 2);

    // The stand-ins above the robot master, in the order of the steps.
    EXPECT_EQ(Calls().Calls(),
              (std::vector<std::string>{
                  "mission SetControlParams",
                  "mission Load tour.xml",
                  "mission SetRepeat true",
                  "modbus 1502 3",
                  "cloud SetClientId cell7",
                  "cloud SetEncryptedCredentials c2XgrvK7FLorYOPfW8H9zFNiEI==",
                  "cloud SetRobotName X6 Cell",
                  "cloud SetRobotOwner ACME",
                  "cloud SetEnabled true",
                  "cloud SetCameraEnvironment Top",
                  "cloud SetCameraWorkarea Side",
                  "joystick FromXml CSL-Wireless",
                  "joystick SetConveyourDouts 7 8",
              }));
}

// The stored cloud login is handed on as it is and never appears in the log.
TEST_F(ProjectReadTest, CredentialsStayOutOfTheLog)
{
    ASSERT_EQ(Read("Complete.prj"), 0);
    // The log is searched for the first eight characters of the stored value, so a line that
    // prints a shortened form is caught too. Entries of every level are looked at, not just
    // errors.
    for (const RelayedEntry& entry : DrainRelay())
        EXPECT_EQ(entry.text.find("c2VjcmV0"), std::string::npos) << entry.text;
    // Shows that the login was really read and handed over; without this check the search above
    // would also pass if the reader had skipped it.
    EXPECT_EQ(m_Cloud->GetEncryptedCredentials(), "c2XgrvK7FLorYOPfW8H9zFNiEI==");
}

TEST_F(ProjectReadTest, ResultsWithTheirReasons)
{
    struct Case {
        std::string name;
        std::string text; // written unless empty name is given as a path
        int result;
        std::string reason;
        std::string line;
    };
    // The table fixes which complaint comes first when several would fit: a Robot with neither
    // Name nor Type gives 5 for the Name, not 6. Result 6 is shared by the robot's and the
    // platform's missing attributes, which the reason texts 9 and 10 tell apart. In the last case
    // the robot has six joints and no external axis, so the highest joint it accepts is 5.
    const Case cases[] = {
        {"Empty.prj", "", 2, "5 .prj not valid", "Project: Could not parse xml project file correctly: "},
        {"Broken.prj", "<ProjectFile><Robot Name=\"R\" Type=\"Arms/X6\"></ProjectFile>", 2, "5 .prj not valid",
         "Project: Could not parse xml project file correctly: "},
        {"NoRoot.prj", "<Project><Robot Name=\"R\" Type=\"Arms/X6\"/></Project>", 3, "6 .prj file not complete",
         "Project: Line \"ProjectFile\" not found in project file!"},
        {"NoRobot.prj", "<ProjectFile><Info Name=\"x\"/></ProjectFile>", 4, "7 .prj file not complete",
         "Project: Line \"Robot\" not found in project file!"},
        {"NoNameNoType.prj", "<ProjectFile><Robot Tool=\"Gripper.xml\"/></ProjectFile>", 5, "8 .prj file not complete",
         "Project: Attribute \"Name\" not found in line Robot of project file!"},
        {"NoType.prj", "<ProjectFile><Robot Name=\"R\"/></ProjectFile>", 6, "9 .prj file not complete",
         "Project: Attribute \"Type\" not found in line Robot of project file!"},
        {"PlatformNoType.prj", Project("<MobilePlatform File=\"Demo\"/>"), 6, "10 .prj file not complete",
         "Project: Attribute \"Type\" not found in line \"MobilePlatform\" of project file!"},
        {"PlatformNoFile.prj", Project("<MobilePlatform Type=\"Mecanum\"/>"), 6, "10 .prj file not complete",
         "Project: Attribute \"File\" not found in line \"MobilePlatform\" of project file!"},
        {"RefTwice.prj",
         Project("<PLCInterface Active=\"true\"/>"
                 "<PLCInterfaceRefSequence JointToRef0=\"1\" JointToRef1=\"0\" JointToRef2=\"1\"/>"),
         7, "12 .prj referencing sequence not valid",
         "Project: Line \"PLCInterfaceRefSequence\" names joint 1 twice, in JointToRef0 and JointToRef2!"},
        {"RefBeyond.prj",
         Project("<PLCInterface Active=\"true\"/>"
                 "<PLCInterfaceRefSequence JointToRef0=\"0\" JointToRef1=\"6\"/>"),
         7, "12 .prj referencing sequence not valid",
         "Project: Line \"PLCInterfaceRefSequence\" names joint 6 in JointToRef1, beyond the robot's joints 0 to "
         "5!"},
    };
    for (const Case& c : cases) {
        // The failure state and the collected log lines outlive a read. Both are cleared before
        // the case, or it could pass on the reason or the line left behind by the one before.
        ResetState();
        DrainRelay();
        WriteProject(c.name, c.text);
        EXPECT_EQ(Read(c.name), c.result) << c.name;
        EXPECT_TRUE(SeriousFail()) << c.name;
        EXPECT_EQ(Reason(), c.reason) << c.name;
        // A partial match is needed because the parse errors go on with the file's path and the
        // parser's reason after the text in the table.
        EXPECT_TRUE(ContainsPart(Lines(LogLevel::FATAL), c.line)) << c.name;
    }
}

// A project file that is there but cannot be read, or is no file, is named
// with the system's reason beside the start-up error's own text; a broken
// one with the parser's.
TEST_F(ProjectReadTest, AFileThatCannotBeReadOrParsedIsNamedWithItsReason)
{
    struct Case {
        std::string name;
        const char* text; // null: as it is in the fixture (a folder)
        bool unreadable;
        int result;
        std::string reason;
        std::string line;
    };
    const Case cases[] = {
        {"Folder.prj", nullptr, false, 1, "4 project file not found", "Project: Could not find project file "},
        {"Broken.prj", "<ProjectFile>\n<Robot Name=\"R\">\n</ProjectFile>", false, 2, "5 .prj not valid",
         "Project: Could not parse xml project file correctly: "},
        {"Unreadable.prj", "<ProjectFile/>", true, 2, "5 .prj not valid",
         "Project: Could not parse xml project file correctly: "},
    };
    const std::string why[] = {"Is a directory", "line 2: XML_ERROR_MISMATCHED_ELEMENT, XMLElement name=Robot",
                               "Permission denied"};
    std::string skipped;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ResetState();
        if (c.text != nullptr)
            WriteProject(c.name, c.text);
        // Declared inside the loop so that the lock covers the read and the checks of this case
        // and ends with the pass. It stays empty for the cases that need no lock.
        std::optional<Unreadable> locked;
        if (c.unreadable) {
            locked.emplace(ProjectPath(c.name));
            // If the file can still be read in spite of the lock, the case proves nothing. The
            // reason is kept and the loop goes on, so the remaining cases are still checked.
            if (locked->Readable()) {
                skipped = locked->Why();
                continue;
            }
        }
        DrainRelay();
        EXPECT_EQ(Read(c.name), c.result);
        EXPECT_EQ(Reason(), c.reason);
        // Unlike the table test before, this compares the complete line: the fixed text, the full
        // path, a colon and the reason.
        EXPECT_TRUE(Contains(Lines(LogLevel::FATAL), c.line + ProjectPath(c.name).string() + ": " + why[i]));
    }
    // The skip comes after the loop because GTEST_SKIP returns from the test at once; by now the
    // other cases have been checked and their failures recorded.
    if (!skipped.empty())
        GTEST_SKIP() << "the unreadable file: " << skipped;
}

TEST_F(ProjectReadTest, BadFileNamesGiveResultOne)
{
    struct Case {
        std::string path;
        std::string reason;
    };
    // An absolute path and one with a drive letter are turned down for their form, with "invalid
    // project file name". An empty path, a folder and a missing file count as not found. The
    // result is 1 for all five, so the reason text is what tells the two groups apart.
    const Case cases[] = {
        {"", "4 project file not found"},
        {"/etc/Complete.prj", "4 invalid project file name"},
        {"C:Data/Projects/Complete.prj", "4 invalid project file name"},
        {"Data/Projects/Folder.prj", "4 project file not found"},
        {"Data/Projects/Missing.prj", "4 project file not found"},
    };
    for (const Case& c : cases) {
        ResetState();
        // The manager is built here directly with the path under test, while the robot is the
        // fixture's own. That lets the check after the loop show that none of the five attempts
        // gave the robot a name.
        ProjectManager manager(c.path);
        EXPECT_EQ(manager.ReadProjectFile(m_Robot), 1) << c.path;
        EXPECT_EQ(Reason(), c.reason) << c.path;
        EXPECT_TRUE(SeriousFail()) << c.path;
    }
    EXPECT_TRUE(m_Robot->GetRobotName().empty()); // nothing applied
}

// Axes before the broken one stay; nothing after it is read.
TEST_F(ProjectReadTest, AnAxisWithoutTypeEndsReadingAfterTheValidOnes)
{
    // The third axis lacks its Type, so the axis count must stop at 2. The module, the output and
    // the PLC interface behind it are complete by themselves; if one of them shows up below,
    // reading went on after the error.
    const std::string body = R"(
        <ExternalAxis Type="Rail" Number="0" ID="112"/>
        <ExternalAxis Type="Table" Number="1" ID="128"/>
        <ExternalAxis Number="2" ID="144"/>
        <DIOModule ID="48" Inputs="8" Outputs="8"/>
        <DOut Number="3" Name="never" ResetState="True"/>
        <PLCInterface Active="true"/>)";
    EXPECT_EQ(ReadText(Project(body)), 6);
    EXPECT_EQ(Reason(), "10 .prj file not complete");
    EXPECT_EQ(m_Robot->GetExternalAxisCount(), 2);
    EXPECT_EQ(m_Robot->GetHardwareProtocol()->GetDigitalIOModuleCount(), 0u);
    EXPECT_EQ(Zorvan::RobotMasterTestAccess::OnReset(*m_Robot, 3), DOutTargetState::NoChange);
    EXPECT_TRUE(m_Manager->GetSettings().m_OutputNames[3].empty());
}

// A referencing sequence is taken as the project gives it, up to its
// first negative entry, the external axes after the robot's; a refused one
// is not taken in part; without one every joint is referenced in order.
TEST_F(ProjectReadTest, TheReferencingSequenceIsTakenWholeOrNotAtAll)
{
    // Held until the end of the test, because the loop writes PLC fields of the process-wide state
    // object itself.
    PLCSettingsGuard guard;
    StateSingleton& state = StateSingleton::Instance();
    const std::array<int, 9> none{-1, -1, -1, -1, -1, -1, -1, -1, -1};
    struct Case {
        const char* name;
        std::string body;
        int result;
        std::array<int, 9> sequence;
        std::array<int, 9> delays;
    };
    const std::string plc = "<PLCInterface Active=\"true\"/>";
    const std::string rail = "<ExternalAxis Type=\"Rail\" Number=\"0\" ID=\"112\" GearScale=\"1\"/>";
    // With six robot joints, numbered 0 to 5, the first external axis is joint 6. The first case
    // has the rail and takes the sequence 6, 0; the last gives the same sequence without the rail
    // and gets result 7. In the second case the -1 ends the sequence, so the second 2 is stored
    // but is no duplicate. Without an active PLC interface a given sequence is not taken at all.
    const Case cases[] = {
        {"an external axis first",
         rail + plc + "<PLCInterfaceRefSequence JointToRef0=\"6\" JointToRef1=\"0\" RefDelay1=\"2\"/>",
         0,
         {6, 0, -1, -1, -1, -1, -1, -1, -1},
         {5, 2, 5, 5, 5, 5, 5, 5, 5}},
        {"a joint named again past the end",
         plc + "<PLCInterfaceRefSequence JointToRef0=\"2\" JointToRef1=\"-1\" JointToRef2=\"2\"/>",
         0,
         {2, -1, 2, -1, -1, -1, -1, -1, -1},
         {5, 5, 5, 5, 5, 5, 5, 5, 5}},
        {"no sequence", plc, 0, none, {}},
        {"no PLC interface", "<PLCInterfaceRefSequence JointToRef0=\"2\"/>", 0, none, {}},
        {"the external axis the robot lacks",
         plc + "<PLCInterfaceRefSequence JointToRef0=\"6\" JointToRef1=\"0\" RefDelay1=\"2\"/>",
         7,
         none,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetState();
        // Known start values make an untouched field visible. A sequence that is taken fills the
        // missing delays with 5, so delays that are still 0 after the read prove that nothing was
        // written, not even the RefDelay1 of the refused case.
        state.m_PLCJointToRef = none;
        state.m_PLCRefDelay = {};
        // The manager is dropped before the robot is replaced, so that the next read starts with a
        // fresh pair. The last case depends on this: with the rail of the first one left over,
        // joint 6 would exist and the sequence would no longer be wrong.
        m_Manager.reset();
        m_Robot = std::make_shared<Zorvan::RobotMaster>(0, false); // without the axes of the case before
        EXPECT_EQ(ReadText(Project(c.body)), c.result) << Reason();
        EXPECT_EQ(state.m_PLCJointToRef, c.sequence);
        EXPECT_EQ(state.m_PLCRefDelay, c.delays);
    }
}

TEST_F(ProjectReadTest, OverrideTable)
{
    struct Case {
        const char* attribute; // nullptr: absent
        float stored;
        bool warned;
    };
    // Values out of range are limited silently: 150 becomes 100 and -0.5 becomes 0. From -1
    // downwards a value counts as missing instead, just like "abc" or no attribute, and gives the
    // default 40 with a warning.
    const Case cases[] = {{"150", 100.0f, false}, {"-0.5", 0.0f, false}, {"55", 55.0f, false},  {"-1", 40.0f, true},
                          {"-7", 40.0f, true},    {"abc", 40.0f, true},  {nullptr, 40.0f, true}};
    for (const Case& c : cases) {
        const std::string override = c.attribute ? std::string(" Override=\"") + c.attribute + "\"" : "";
        DrainRelay();
        ASSERT_EQ(ReadText(Project("<Program File=\"a.xml\" FileLogic=\"\"" + override + "/>")), 0);
        EXPECT_FLOAT_EQ(m_Manager->GetOverride(), c.stored) << (c.attribute ? c.attribute : "absent");
        // The comparison works in both directions: the warning must appear for the default and
        // must not appear for a value that was merely limited.
        EXPECT_EQ(Contains(Lines(LogLevel::WARN),
                           "Project: Attribute \"Override\" not found in line Program of project file!"),
                  c.warned)
            << (c.attribute ? c.attribute : "absent");
    }
}

TEST_F(ProjectReadTest, HomePositionTypeAndRobotFile)
{
    struct Case {
        std::string robot;
        std::string line;
    };
    // The logged list has nine places, and those without a value are 0. Reading stops at the first
    // text that is no number, so "1 2 x 4" gives two values and the 4 is lost. The first case also
    // has a backslash in the type, which must come out as a slash in the checks below.
    const Case cases[] = {
        {R"(Name="R" Type="Arms\X6" Homepos="1 2 3")",
         "Project: Read 3 home position values: 1.00 2.00 3.00 0.00 0.00 0.00 0.00 0.00 0.00"},
        {R"(Name="R" Type="Arms/X6" Homepos="")",
         "Project: Read 0 home position values: 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00"},
        {R"(Name="R" Type="Arms/X6" Homepos="1 2 x 4")",
         "Project: Read 2 home position values: 1.00 2.00 0.00 0.00 0.00 0.00 0.00 0.00 0.00"},
    };
    for (const Case& c : cases) {
        DrainRelay();
        ASSERT_EQ(ReadText(Project("", c.robot)), 0) << c.robot;
        EXPECT_TRUE(Contains(Lines(LogLevel::INFO), c.line)) << c.robot;
        EXPECT_EQ(m_Robot->GetRobotType(), "Arms/X6");
        EXPECT_EQ(m_Robot->GetRobotFilePath(), (m_Root / "Data/Robots/Arms/X6/X6.xml").string());
    }
    // A type without a folder names <type>/<type>.xml.
    m_Root.WriteFile("Data/Robots/X6/X6.xml", ReadWholeFile(m_Root / "Data/Robots/Arms/X6/X6.xml"));
    // The robot file was copied to its new place before this read; without it the type would lead
    // to a missing file and the check for a serious failure below would not hold.
    ASSERT_EQ(ReadText(Project("", R"(Name="R" Type="X6")")), 0);
    EXPECT_EQ(m_Robot->GetRobotFilePath(), (m_Root / "Data/Robots/X6/X6.xml").string());
    EXPECT_FALSE(SeriousFail()) << Reason();
}

TEST_F(ProjectReadTest, ChannelNumbersAndVisibility)
{
    // Outputs have the channels 0 to 63, so 70 and -1 are dropped. A number is read up to the
    // first character that does not fit: "12abc" gives 12 and "a5" gives 0. A missing number is
    // different from a bad one, as the DIn without Number is dropped and does not land on channel
    // 0. Global signals go further, 70 being valid and 100 not.
    const std::string body = R"(
        <DOut Number="70" Name="seventy" ResetState="True"/>
        <DOut Number="-1" Name="minus" ResetState="True"/>
        <DOut Number="a5" Name="letter" ErrorState="true"/>
        <DOut Number="12abc" Name="twelve" Visible="false"/>
        <DIn Number="63" Name="last"/>
        <DIn Name="no number"/>
        <Environment>
            <GlobalSignals Number="1"/>
            <GlobalSignals Number="2" Name="named"/>
            <GlobalSignals Number="3" Name="hidden" Visible="false"/>
            <GlobalSignals Number="4" Visible="1"/>
            <GlobalSignals Number="70" Name="high" Visible="maybe"/>
            <GlobalSignals Number="100" Name="out"/>
        </Environment>)";
    ASSERT_EQ(ReadText(Project(body)), 0);
    const ProjectManager::Settings s = m_Manager->GetSettings();
    EXPECT_EQ(s.m_OutputNames[0], "letter");
    EXPECT_EQ(Zorvan::RobotMasterTestAccess::OnError(*m_Robot, 0), DOutTargetState::True);
    EXPECT_EQ(s.m_OutputNames[12], "twelve");
    EXPECT_FALSE(s.IsOutputVisible(12));
    // All other names must be empty, which also catches a number that is wrapped instead of
    // dropped: 70 modulo 64 would put "seventy" on channel 6.
    for (std::size_t n = 1; n < 64; ++n) {
        if (n != 12) {
            EXPECT_TRUE(s.m_OutputNames[n].empty()) << n;
        }
    }
    // ResetState is given just for the two outputs out of range, so no channel at all may have
    // one.
    for (std::size_t n = 0; n < 64; ++n)
        EXPECT_EQ(Zorvan::RobotMasterTestAccess::OnReset(*m_Robot, n), DOutTargetState::NoChange) << n;
    EXPECT_EQ(s.m_InputNames[63], "last");
    EXPECT_TRUE(s.m_InputNames[0].empty());
    // Signal 1 has neither a name nor a Visible attribute and stays hidden. Signal 2 is shown
    // because it has a name, signal 3 is hidden because an explicit "false" outweighs its name,
    // and signal 4 is shown without a name because of Visible="1".
    EXPECT_FALSE(s.IsGSigVisible(1));
    EXPECT_TRUE(s.IsGSigVisible(2));
    EXPECT_FALSE(s.IsGSigVisible(3));
    EXPECT_TRUE(s.IsGSigVisible(4));
    EXPECT_TRUE(s.IsGSigVisible(70)); // not a boolean: visible by its name
    EXPECT_EQ(s.m_GSigNames[70], "high");
}

TEST_F(ProjectReadTest, ComparedTextFlags)
{
    struct Case {
        const char* active;
        bool enabled;
    };
    // These flags are compared with the word "true" regardless of case, so "1" does not switch
    // them on, although it does for a global signal's Visible. The order of the cases matters as
    // well: "yes" follows two cases that enabled both parts, so it shows that a read also switches
    // them off again.
    for (const Case& c : {Case{"1", false}, Case{"TRUE", true}, Case{"true", true}, Case{"yes", false}}) {
        // The cloud element carries its other four attributes in each case, since an incomplete
        // one would be refused whatever its Active says.
        const std::string body = std::string("<VirtualBox active=\"") + c.active + "\"/><Environment><Cloud Active=\"" +
            c.active + "\" Credentials=\"x\" ClientID=\"c\" RobotName=\"n\" RobotOwner=\"o\"/></Environment>";
        ASSERT_EQ(ReadText(Project(body)), 0);
        EXPECT_EQ(Kinematic()->m_VirtualBoxActive, c.enabled) << c.active;
        EXPECT_EQ(m_Cloud->IsEnabled(), c.enabled) << c.active;
    }
    // Without VirtualBox the box is off and all corners are 0.
    ASSERT_EQ(ReadText(Project("")), 0);
    EXPECT_FALSE(Kinematic()->m_VirtualBoxActive);
    EXPECT_EQ(Kinematic()->m_VirtualBoxMax, (DataTypes::Vector3{0, 0, 0}));
}

TEST_F(ProjectReadTest, IncompleteCloudLeavesTheClientAlone)
{
    // A client id set beforehand shows whether the read touches the client. Setting it is recorded
    // as a call too, so the record is cleared before the read. The element below lacks Credentials
    // and RobotOwner.
    m_Cloud->SetClientId("before");
    Calls().Clear();
    ASSERT_EQ(ReadText(Project(R"(<Environment><Cloud Active="true" ClientID="c" RobotName="n"/></Environment>)")), 0);
    EXPECT_TRUE(
        Contains(Lines(LogLevel::ERROR), "Project: Line \"Cloud\" is incomplete! Cloud connection is disabled!"));
    EXPECT_EQ(m_Cloud->GetClientId(), "before");
    EXPECT_TRUE(Calls().Calls().empty());
}

TEST_F(ProjectReadTest, TriggersAndConveyorOutputs)
{
    // After the one good trigger come five with a single fault each: both signal kinds, an unknown
    // type, no type, no file name, and no signal. The outputs hold the name "Conv_fwd" twice and
    // the backward name in lower case.
    const std::string body = R"(
        <DOut Number="2" Name="Conv_fwd"/>
        <DOut Number="7" Name="Conv_fwd"/>
        <DOut Number="9" Name="conv_bkw"/>
        <PLCTrigger DIn="3" Type="Program" Name="a.xml"/>
        <PLCTrigger DIn="3" GSig="4" Type="Program" Name="a.xml"/>
        <PLCTrigger DIn="5" Type="robot" Name="a.xml"/>
        <PLCTrigger DIn="6" Name="a.xml"/>
        <PLCTrigger DIn="7" Type="Program"/>
        <PLCTrigger Type="Mission" Name="m.xml"/>
        <Environment><JoypadCore/></Environment>)";
    ASSERT_EQ(ReadText(Project(body)), 0);
    const auto triggers = m_Robot->GetPLCTriggers();
    // Faulty triggers are kept in the list and switched off, not dropped, so six elements give six
    // entries. The assertion guards the indexing up to 5 below.
    ASSERT_EQ(triggers.size(), 6u);
    EXPECT_TRUE(triggers[0].m_Active);
    EXPECT_EQ(triggers[0].m_Channel, 3);
    EXPECT_FALSE(triggers[1].m_Active);
    for (std::size_t i = 1; i < 6; ++i)
        EXPECT_FALSE(triggers[i].m_Active) << i;
    EXPECT_EQ(triggers[5].m_Channel, -1);
    EXPECT_EQ(triggers[5].m_TargetType, Zorvan::PLCTrigger::TargetType::Mission);
    const auto errors = Lines(LogLevel::ERROR);
    EXPECT_TRUE(Contains(errors, "Error in Project: PLCTrigger defines both DIn and GSig! Disabling trigger."));
    EXPECT_TRUE(Contains(errors, "Error in Project: PLCTrigger type is invalid! Disabling trigger."));
    // The highest channel named "Conv_fwd" wins; names compare exactly.
    EXPECT_EQ(Calls().Calls().back(), "joystick SetConveyourDouts 7 -1");
}

TEST_F(ProjectReadTest, LogLineLimitAndEnvironmentlessProject)
{
    ASSERT_TRUE(FileWriter());
    // A marker value that differs from both limits in the projects below, so a read that leaves
    // the limit alone can be told from one that sets it: 1234 stays with the first project and
    // becomes 100 with the second.
    FileWriter()->SetMaxFileLength(1234);
    const std::string apps = R"(<Apps><App Name="A" Enabled="true"/></Apps><PositionInterface Enabled="true"/>)";
    ASSERT_EQ(ReadText(Project(apps + R"(<Logging CoreLineCnt="99"/>)")), 0);
    EXPECT_EQ(FileWriter()->GetMaxFileLength(), 1234u);
    // Without Environment reading stops before the apps: none is enabled.
    EXPECT_TRUE(m_Manager->GetAppConfig().empty());
    EXPECT_FALSE(m_Manager->IsPositionInterfaceEnabled());
    // The same apps text is read again, now with an empty Environment element. Apps and
    // PositionInterface stand beside it and not inside it, yet they take effect just when it is
    // present.
    ASSERT_EQ(ReadText(Project(apps + R"(<Logging CoreLineCnt="100"/><Environment/>)")), 0);
    EXPECT_EQ(FileWriter()->GetMaxFileLength(), 100u);
    EXPECT_EQ(m_Manager->GetAppConfig().size(), 1u);
    EXPECT_TRUE(m_Manager->IsPositionInterfaceEnabled());
}

TEST_F(ProjectReadTest, ModbusDefaultsAndANegativeLimit)
{
    // An unreadable port falls back to 502 and a negative connection limit to 5. Both are handed
    // to the server although the element does not enable it, which is why a call is recorded while
    // IsModbusEnabled stays false.
    ASSERT_EQ(ReadText(Project(R"(<Environment><ModbusServer Port="x" MaxConnections="-2"/></Environment>)")), 0);
    EXPECT_EQ(Calls().Calls().back(), "modbus 502 5");
    EXPECT_FALSE(m_Manager->IsModbusEnabled());
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "Project: Modbus server not enabled"));
}

// Path texts of the project are names below their data folders: absolute
// names and ".." are refused and treated like missing files.
TEST_F(ProjectReadTest, PathTextsStayInsideTheirDataFolders)
{
    // The names break the rule in different ways: climbing with slashes, climbing with
    // backslashes, absolute, and "sub/../../x.xml", which goes down one folder and up two. The
    // tool in the read below points to a robot file that exists, so it must be turned down for its
    // form and not for being missing.
    const std::string body = R"(
        <Program File="../../etc/passwd" FileLogic="/etc/shadow" Override="50"/>
        <MobilePlatform Type="Mecanum" File="../Projects/Complete" Map="..\..\x" Mission="/abs.xml"/>
        <PLCTrigger DIn="1" Type="Program" Name="../../outside.xml"/>
        <Referencing Program="sub/../../x.xml"/>)";
    // Refused names do not end the read: the result is 0, and the fields concerned are left empty.
    ASSERT_EQ(ReadText(Project(body, R"(Name="R" Type="Arms/X6" Tool="../Robots/Arms/X6/X6.xml")")), 0);
    const ProjectManager::Settings s = m_Manager->GetSettings();
    EXPECT_TRUE(s.m_ProgramFile.empty());
    EXPECT_TRUE(s.m_FileLogic.empty());
    EXPECT_TRUE(s.m_MissionFile.empty());
    EXPECT_FALSE(m_Robot->GetPlatformKinematic()); // no platform from a refused file
    ASSERT_EQ(m_Robot->GetPLCTriggers().size(), 1u);
    EXPECT_FALSE(m_Robot->GetPLCTriggers()[0].m_Active);
    EXPECT_TRUE(m_Robot->GetReferencingProgram().empty());
    // A refused tool is a missing tool file: serious failure, no tool.
    EXPECT_TRUE(SeriousFail());
    EXPECT_TRUE(Kinematic()->m_Tool->m_Filename.empty());
    const auto errors = Lines(LogLevel::ERROR);
    // Each expected text ends with the quote that opens the refused name. Together with the fixed
    // beginning this keeps "program file" from matching the line about the logic program file.
    for (const char* what : {"program file", "logic program file", "platform file", "map", "mission", "trigger file",
                             "referencing program", "tool file"})
        EXPECT_TRUE(ContainsPart(errors, std::string("Project: refused ") + what + " \"")) << what;

    // A robot type that climbs names no robot file.
    ResetState();
    // The state was reset first because the refused tool had already set a serious failure. The
    // read itself returns 0 here too, so the failure shows in the reason alone. The logged type
    // has forward slashes: backslashes are converted before the name is judged.
    ASSERT_EQ(ReadText(Project("", R"(Name="R" Type="..\..\Arms\X6")")), 0);
    EXPECT_EQ(Reason(), "31 Robot Ini file not found");
    EXPECT_TRUE(ContainsPart(Lines(LogLevel::ERROR), "Project: refused robot type \"../../Arms/X6\""));

    // Names are normalised.
    ResetState();
    // In the raw string FileLogic holds two backslashes, which become a single slash. The "."
    // parts are removed from the program file and from the robot type, so the type still leads to
    // the existing robot file.
    ASSERT_EQ(ReadText(
                  Project(R"(<Program File="sub/./a.xml" FileLogic="b\\c.xml"/>)", R"(Name="R" Type="Arms/./X6")")),
              0);
    EXPECT_FALSE(SeriousFail()) << Reason();
    EXPECT_EQ(m_Manager->GetProgramFile(), "sub/a.xml");
    EXPECT_EQ(m_Manager->GetFileLogic(), "b/c.xml");
    EXPECT_EQ(m_Robot->GetRobotType(), "Arms/X6");
}

TEST_F(ProjectReadTest, PlatformFileNameIsReadFromDisk)
{
    ASSERT_EQ(Read("Complete.prj"), 0);
    EXPECT_EQ(m_Manager->GetMobilePltfConfigName(), "Demo");
    // The element is changed in the file and the project is not read again, so the new name in the
    // next check must come from the disk. It is returned as written, with its backslash, whereas a
    // climbing name gives an empty text.
    ASSERT_TRUE(m_Manager->UpdateElement("ProjectFile", R"(<MobilePlatform Type="Mecanum" File="Other\Base"/>)"));
    EXPECT_EQ(m_Manager->GetMobilePltfConfigName(), "Other\\Base");
    ASSERT_TRUE(m_Manager->UpdateElement("ProjectFile", R"(<MobilePlatform Type="Mecanum" File="../../etc/x"/>)"));
    EXPECT_EQ(m_Manager->GetMobilePltfConfigName(), "");
    ASSERT_TRUE(m_Manager->RemoveElement("ProjectFile/MobilePlatform"));
    EXPECT_EQ(m_Manager->GetMobilePltfConfigName(), "");
    EXPECT_FALSE(SeriousFail());

    // An empty file cannot be parsed, which is a different matter from a missing element: the name
    // is empty in both cases, but here a reason and a fatal line are set. It comes last because
    // the project's content is gone afterwards.
    std::filesystem::resize_file(ProjectPath("Complete.prj"), 0);
    DrainRelay();
    EXPECT_EQ(m_Manager->GetMobilePltfConfigName(), "");
    EXPECT_EQ(Reason(), "10 .prj file corrupt");
    EXPECT_TRUE(Contains(Lines(LogLevel::FATAL),
                         "Updating project: Could not parse project file '" + ProjectPath("Complete.prj").string() +
                             "' correctly: empty document"));
}

// Uses plain TEST because the functions under test are a static one and a free one, which need no
// project folder, robot or manager.
TEST(ProjectHelpersTest, XmlErrorTextsByMeaning)
{
    struct Case {
        tinyxml2::XMLError code;
        const char* text;
    };
    const Case cases[] = {
        {tinyxml2::XML_SUCCESS, ""},
        {tinyxml2::XML_NO_ATTRIBUTE, "no attribute"},
        {tinyxml2::XML_WRONG_ATTRIBUTE_TYPE, "wrong attribute type"},
        {tinyxml2::XML_ERROR_FILE_NOT_FOUND, "file not found"},
        {tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED, "file could not be opened"},
        {tinyxml2::XML_ERROR_FILE_READ_ERROR, "file read error"},
        {tinyxml2::XML_ERROR_PARSING_ELEMENT, "error parsing element"},
        {tinyxml2::XML_ERROR_PARSING_ATTRIBUTE, "error parsing attribute"},
        {tinyxml2::XML_ERROR_PARSING_TEXT, "error parsing text"},
        {tinyxml2::XML_ERROR_PARSING_CDATA, "error parsing data"},
        {tinyxml2::XML_ERROR_PARSING_COMMENT, "error parsing comment"},
        {tinyxml2::XML_ERROR_PARSING_DECLARATION, "error parsing declaration"},
        {tinyxml2::XML_ERROR_PARSING_UNKNOWN, "error parsing unknown"},
        {tinyxml2::XML_ERROR_EMPTY_DOCUMENT, "empty document"},
        {tinyxml2::XML_ERROR_MISMATCHED_ELEMENT, "mismatched element"},
        {tinyxml2::XML_ERROR_PARSING, "error parsing"},
        {tinyxml2::XML_CAN_NOT_CONVERT_TEXT, "can not convert text"},
        {tinyxml2::XML_NO_TEXT_NODE, "no text node"},
        {tinyxml2::XML_ELEMENT_DEPTH_EXCEEDED, "unknown error"},
    };
    for (const Case& c : cases) {
        // Starts with an old text to show that success clears it; for XML_SUCCESS the result must
        // be empty and not "old". The function returns true for that code and false for the
        // others, and a code without a text of its own gives "unknown error".
        std::string text = "old";
        EXPECT_EQ(ProjectManager::TranslateXmlError(c.code, text), c.code == tinyxml2::XML_SUCCESS) << c.text;
        EXPECT_EQ(text, c.text);
    }

    tinyxml2::XMLDocument document;
    // The element belongs to the document, so the document must live as long as the pointer is
    // used. This helper is stricter than the reading of channel numbers: "7abc" gives the default
    // 5, not 7. A missing attribute and a null element give the default as well.
    document.Parse(R"(<E A="12" B="x" C="7abc"/>)");
    const tinyxml2::XMLElement* e = document.RootElement();
    EXPECT_EQ(Zorvan::QueryIntAttribOrDefault(e, "A", 5), 12);
    EXPECT_EQ(Zorvan::QueryIntAttribOrDefault(e, "B", 5), 5);
    EXPECT_EQ(Zorvan::QueryIntAttribOrDefault(e, "C", 5), 5);
    EXPECT_EQ(Zorvan::QueryIntAttribOrDefault(e, "D", 5), 5);
    EXPECT_EQ(Zorvan::QueryIntAttribOrDefault(nullptr, "A", 5), 5);
}

} // namespace
} // namespace ZorvanTest
