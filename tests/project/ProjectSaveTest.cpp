// Saving the project file: the round trip, byte-identical repeated saves,
// what only the reader knows and unknown content surviving, elements created
// at their places, the write failures, the debounce on a fake clock, the
// setters, the element edits and the gamepad configuration.

#include "ProjectTestSupport.h"

#include "core/ExternalAxis.h"
#include "hardware/HardwareModule.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "kinematics/tools/Tool.h"
#include "robot/DOutTargetState.h"
#include "support/RobotMasterTestAccess.h"

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <thread>

#include <sys/resource.h>

namespace ZorvanTest {
namespace {

using Zorvan::ProjectManager;
using Zorvan::StateSingleton;
using Zorvan::Hardware::ExternalAxis;
using Zorvan::Logging::LogLevel;
using namespace std::chrono_literals;

// Wraps the body in the smallest project text: an XML declaration, the root and one Robot element
// ahead of the body. The body goes in unescaped, so it may hold several elements, an
// attribute-only one, or broken XML if a test wants that.
std::string Project(const std::string& body, const std::string& robot = R"(Name="R" Type="Arms/X6")")
{
    return "<?xml version=\"1.0\"?>\n<ProjectFile>\n<Robot " + robot + "/>\n" + body + "\n</ProjectFile>\n";
}

// The names of the child elements of the element a path of names leads to.
std::vector<std::string> ChildNames(const std::filesystem::path& file, const std::vector<std::string>& path)
{
    // A file that cannot be loaded, or a path that leads nowhere, comes back as a single name in
    // parentheses such as "(no Environment)". The comparison in the test then fails with the cause
    // in its message, and no null node is followed.
    tinyxml2::XMLDocument document;
    if (document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS)
        return {"(not loaded)"};
    // The walk starts at the document itself, so the first name of the path is the root element.
    // Each step takes the first child with that name; later siblings of the same name are not
    // looked into.
    const tinyxml2::XMLNode* node = &document;
    for (const std::string& name : path) {
        node = node->FirstChildElement(name.c_str());
        if (node == nullptr)
            return {"(no " + name + ")"};
    }
    std::vector<std::string> names;
    for (const tinyxml2::XMLElement* e = node->FirstChildElement(); e != nullptr; e = e->NextSiblingElement())
        names.push_back(e->Name());
    return names;
}

// Lets writes of this process fail beyond a few bytes while it lives (the
// tests run as any user, so file modes cannot be relied on).
class FileSizeLimit {
public:
    // The limit holds for the whole process, not for one file or thread, so an object should live
    // just around the call whose write has to fail, with the checks after its scope where
    // possible.
    explicit FileSizeLimit(rlim_t bytes)
    {
        // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
        // ignored the write returns an error instead, and that error is what the tests want the
        // code to meet.
        m_OldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_Old);
        // Starting from the old values keeps the hard limit. Only the soft one is lowered, so the
        // destructor can raise it again without special rights.
        rlimit limit = m_Old;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        // The limit goes back first and the handler second. The other way round, a write between
        // the two calls could still exceed the limit and end the process.
        setrlimit(RLIMIT_FSIZE, &m_Old);
        std::signal(SIGXFSZ, m_OldHandler);
    }

private:
    rlimit m_Old{};
    void (*m_OldHandler)(int) = nullptr;
};

// Adds to the shared fixture what saving needs: a project given as text, and an app list that
// matches the file that was read.
class ProjectSaveTest : public ProjectTest {
protected:
    int ReadText(const std::string& text)
    {
        // Replaces any Test.prj of an earlier call in the same test, so a test can read several
        // texts in turn. The result is that of Read, where the tests expect 0.
        WriteProject("Test.prj", text);
        return Read("Test.prj");
    }
    // The enabled apps the app manager stand-in reports: those of the file.
    void EnableAppsAsRead()
    {
        // Call this after a read, since it copies from the manager's app configuration. Disabled
        // entries are left out, which is why the round trip expects the disabled "Vision" to be
        // gone from the saved file.
        m_EnabledApps.clear();
        for (const auto& [name, entries] : m_Manager->GetAppConfig())
            if (entries.enabled)
                m_EnabledApps.push_back({name, entries.enabled, entries.splitScreen});
    }
};

// Compares field by field with EXPECT, so one run shows every field that differs. A field added to
// ExternalAxis is covered only once it has a line here. The temperature and current values are
// compared with float tolerance, the other scaled values with double tolerance.
void ExpectSameAxis(const ExternalAxis& a, const ExternalAxis& b)
{
    EXPECT_EQ(a.m_HasName, b.m_HasName);
    EXPECT_EQ(a.m_Name, b.m_Name);
    EXPECT_EQ(a.m_Type, b.m_Type);
    EXPECT_EQ(a.m_Kinematic, b.m_Kinematic);
    EXPECT_EQ(a.m_Number, b.m_Number);
    EXPECT_EQ(a.m_CanId, b.m_CanId);
    EXPECT_EQ(a.m_MotionMode, b.m_MotionMode);
    EXPECT_DOUBLE_EQ(a.m_GearScale, b.m_GearScale);
    EXPECT_DOUBLE_EQ(a.m_Min, b.m_Min);
    EXPECT_DOUBLE_EQ(a.m_Max, b.m_Max);
    EXPECT_DOUBLE_EQ(a.m_VelMax, b.m_VelMax);
    EXPECT_DOUBLE_EQ(a.m_Acc, b.m_Acc);
    EXPECT_DOUBLE_EQ(a.m_AccInc, b.m_AccInc);
    EXPECT_EQ(a.m_DirectionAngleToY, b.m_DirectionAngleToY);
    EXPECT_DOUBLE_EQ(a.m_Lz0, b.m_Lz0);
    EXPECT_DOUBLE_EQ(a.m_Dir, b.m_Dir);
    EXPECT_DOUBLE_EQ(a.m_Offset, b.m_Offset);
    EXPECT_FLOAT_EQ(a.m_TempScale, b.m_TempScale);
    EXPECT_FLOAT_EQ(a.m_TempZero, b.m_TempZero);
    EXPECT_FLOAT_EQ(a.m_CurrentScale, b.m_CurrentScale);
    EXPECT_FLOAT_EQ(a.m_CurrentZero, b.m_CurrentZero);
    EXPECT_EQ(a.m_ControllerType, b.m_ControllerType);
}

// Read, save, read again into a fresh robot master: every setting both
// sides handle comes back, the named axis with all its parameters.
TEST_F(ProjectSaveTest, RoundTripKeepsEverySetting)
{
    ASSERT_EQ(Read("Complete.prj"), 0);
    EnableAppsAsRead();
    // Taken before the save and the second read, so that it describes the first read alone. The
    // old robot master stays alive through the extra shared pointer when m_Robot is replaced
    // below.
    const ProjectManager::Settings before = m_Manager->GetSettings();
    const auto robotBefore = m_Robot;
    // Unlike the robot master, the state object is one per process and is not replaced for the
    // second read, so its values are noted here for the comparison afterwards.
    const bool plcActiveBefore = StateSingleton::Instance().m_PLCActive;
    const auto refDelayBefore = StateSingleton::Instance().m_PLCRefDelay;
    ASSERT_TRUE(Save());
    const std::filesystem::path file = ProjectPath("Complete.prj");
    ExpectWellFormed(file);
    EXPECT_FALSE(std::filesystem::exists(file.string() + "_tmp"));

    // A new robot master makes sure that axes, tables, triggers and kinematic seen from here on
    // come from the saved file and are not left over from the first read.
    m_Robot = std::make_shared<Zorvan::RobotMaster>(0, false);
    ASSERT_EQ(Read("Complete.prj"), 0);
    EXPECT_FALSE(SeriousFail()) << Reason();
    ProjectManager::Settings after = m_Manager->GetSettings();
    // What saves take from the live objects: no program or mission is
    // loaded and the position interface is not started.
    EXPECT_TRUE(after.m_ProgramFile.empty());
    EXPECT_FALSE(after.m_PositionInterfaceEnabled);
    ProjectManager::Settings expected = before;
    expected.m_ProgramFile.clear();
    expected.m_FileLogic.clear();
    // A save writes the replay mode and the override of the live robot instead of the settings as
    // read. The expected values are therefore taken from the robot and not from the earlier
    // settings.
    expected.m_Repeat = m_Robot->GetIPO().m_ReplayMode.load() == Zorvan::Programs::IPO::REPEAT;
    expected.m_Override = m_Robot->GetOverride();
    expected.m_PositionInterfaceEnabled = false;
    expected.m_AppConfig.erase("Vision"); // only enabled apps are written
    // The comparison of the whole settings decides; the member comparisons after it repeat parts
    // of it so that a failure names the member that differs.
    EXPECT_TRUE(after == expected);
    EXPECT_EQ(after.m_Override, expected.m_Override);
    EXPECT_EQ(after.m_OutputNames, expected.m_OutputNames);
    EXPECT_EQ(after.m_InputNames, expected.m_InputNames);
    EXPECT_EQ(after.m_GSigNames, expected.m_GSigNames);
    EXPECT_EQ(after.m_GSigVisibleHigh, expected.m_GSigVisibleHigh);
    EXPECT_EQ(after.m_GSigVisibleLow, expected.m_GSigVisibleLow);
    EXPECT_EQ(after.m_DOutVisible, expected.m_DOutVisible);
    EXPECT_EQ(after.m_DInVisible, expected.m_DInVisible);
    EXPECT_EQ(after.m_ViewportCamera, expected.m_ViewportCamera);
    EXPECT_EQ(after.m_GroundPlate, expected.m_GroundPlate);
    EXPECT_EQ(after.m_RobotOffset, expected.m_RobotOffset);
    EXPECT_EQ(after.m_AppConfig, expected.m_AppConfig);
    EXPECT_EQ(after.m_MissionFile, expected.m_MissionFile);
    EXPECT_EQ(after.m_MissionRepeat, expected.m_MissionRepeat);

    // An assertion, because the loop and the lines after it index both axes and must not run with
    // fewer.
    ASSERT_EQ(m_Robot->GetExternalAxisCount(), 2);
    for (int i = 0; i < 2; ++i)
        ExpectSameAxis(m_Robot->GetExternalAxis(i), robotBefore->GetExternalAxis(i));
    EXPECT_EQ(m_Robot->GetExternalAxis(0).m_MotionMode, ExternalAxis::Torque);
    EXPECT_EQ(m_Robot->GetExternalAxis(1).m_Name, "Turntable");
    EXPECT_DOUBLE_EQ(m_Robot->GetExternalAxis(1).m_VelMax, 90.0);
    EXPECT_EQ(Zorvan::RobotMasterTestAccess::Tables(*m_Robot).first,
              Zorvan::RobotMasterTestAccess::Tables(*robotBefore).first);
    EXPECT_EQ(Zorvan::RobotMasterTestAccess::Tables(*m_Robot).second,
              Zorvan::RobotMasterTestAccess::Tables(*robotBefore).second);
    EXPECT_EQ(m_Robot->GetProgramDefaultState(), 1);
    EXPECT_FALSE(m_Robot->IsResetBeforeRefAll());
    EXPECT_EQ(m_Robot->GetReferencingProgram(), "ref.xml");
    EXPECT_TRUE(m_Robot->IsReferencingProgramAfterRefAll());
    const auto triggersBefore = robotBefore->GetPLCTriggers();
    const auto triggersAfter = m_Robot->GetPLCTriggers();
    ASSERT_EQ(triggersAfter.size(), triggersBefore.size());
    for (std::size_t i = 0; i < triggersAfter.size(); ++i)
        EXPECT_EQ(triggersAfter[i].ToString(), triggersBefore[i].ToString());
    // The kinematic is looked at through clones, one from each robot master, so the virtual box of
    // the saved file can be held against the one first read.
    const auto kinematic = m_Robot->CloneKinematic();
    const auto kinematicBefore = robotBefore->CloneKinematic();
    EXPECT_EQ(kinematic->m_Tool->m_Filename, "Gripper.xml");
    EXPECT_EQ(kinematic->m_VirtualBoxActive, kinematicBefore->m_VirtualBoxActive);
    EXPECT_EQ(kinematic->m_VirtualBoxMin, kinematicBefore->m_VirtualBoxMin);
    EXPECT_EQ(kinematic->m_VirtualBoxMax, kinematicBefore->m_VirtualBoxMax);
    const auto modules = m_Robot->GetHardwareProtocol();
    ASSERT_EQ(modules->GetDigitalIOModuleCount(), 2u);
    EXPECT_EQ(modules->GetDigitalIOModule(1)->m_InputCount, 16);

    const StateSingleton& state = StateSingleton::Instance();
    EXPECT_EQ(state.m_PLCActive, plcActiveBefore);
    EXPECT_EQ(state.m_PLCEnableNumber, 2);
    EXPECT_EQ(state.m_PLCStartMissionNumber, 5);
    EXPECT_EQ(state.m_PLCConveyorEndSwitchFront, 7);
    EXPECT_EQ(state.m_PLCMissionRunningNumber, 22);
    EXPECT_EQ(state.m_PLCRefDelay, refDelayBefore);
    EXPECT_EQ(m_Cloud->GetEncryptedCredentials(), "c2XgrvK7FLorYOPfW8H9zFNiEI==");
    EXPECT_EQ(Zorvan::Camera::CameraManager::Instance().GetCameraCount(), 2);

    // Values as written, checked with a tool of its own.
    EXPECT_EQ(XPath(file, "/ProjectFile/ExternalAxis[1]/@MotionMode"), "Torque");
    EXPECT_EQ(XPath(file, "/ProjectFile/ExternalAxis[2]/@Name"), "Turntable");
    EXPECT_EQ(XPath(file, "/ProjectFile/ExternalAxis[2]/@GearScale"), "0.3125");
    // The texts are compared exactly, including case: Program writes its flag as "true" or
    // "false", while VirtualBox and PositionInterface write "True" and "False". A change of
    // spelling in the writer fails here even if the reader would accept both.
    EXPECT_EQ(XPath(file, "/ProjectFile/Program/@Repeat"), expected.m_Repeat ? "true" : "false");
    EXPECT_EQ(XPath(file, "/ProjectFile/Program/@DefaultState"), "1");
    EXPECT_EQ(XPath(file, "/ProjectFile/VirtualBox/@active"), "True");
    EXPECT_EQ(XPath(file, "/ProjectFile/Robot/@OffsetRZ"), "90");
    // Camera positions are written with three fixed decimals, so 2.25 becomes "2.250". The gear
    // scale above keeps the four decimals of 0.3125, so the two do not share one format.
    EXPECT_EQ(XPath(file, "/ProjectFile/Environment/Camera/@yPos"), "2.250");
    EXPECT_EQ(XPath(file, "/ProjectFile/Environment/ModbusServer/@Port"), "1502");
    EXPECT_EQ(XPath(file, "/ProjectFile/Logging/@CoreLineCnt"), "5000");
    EXPECT_EQ(XPath(file, "/ProjectFile/PositionInterface/@Enabled"), "False");
    EXPECT_EQ(XPath(file, "count(/ProjectFile/Environment/GlobalSignals)"), "3"); // 0, 64 named; 99 hidden, 5 neither
}

// Network cameras survive a restart on the saved file: a fresh registry
// read from it configures them as before.
TEST_F(ProjectSaveTest, NetworkCamerasComeBackFromTheSavedFile)
{
    std::string text = ReadWholeFile(ProjectPath("Complete.prj"));
    // The two cameras go right behind the opening tag, ahead of those already in the file. The tag
    // must stand in Complete.prj exactly like this, without attributes: the position found is used
    // unchecked, and a failed search would wrap round to a place near the start of the text.
    const std::string anchor = "<Cameras>";
    text.insert(text.find(anchor) + anchor.size(),
                R"(<HwCamera Type="SolutionBinPicking" Name="bp" Active="False" IP="127.0.0.1" Port="6000" )"
                R"(UpX="1" LookZ="-1" ZDistance="650" ImageEnabled="True"/>)"
                R"(<HwCamera Type="IFMO2D" Name="o2d" Active="False" IP="10.0.0.7" Port="50010" )"
                R"(CoordinateType="RobotCoordinates" ScaleX="0.5" ScaleY="0.25" UpY="1" LookZ="-1" )"
                R"(ZDistance="400" ImageEnabled="False"/>)");
    ASSERT_EQ(ReadText(text), 0);
    const std::vector<std::string> before = Zorvan::Camera::CameraManager::Instance().GetCRIConfigStrings();
    // Two cameras come from Complete.prj, as the round trip test checks, and two from the text
    // inserted above.
    ASSERT_EQ(before.size(), 4u);
    // The lines carry the camera count.
    EXPECT_TRUE(Contains(before,
                         "CONFIG Camera 4 SolutionBinPicking bp False 127.0.0.1 6000 0.000 0.000 0.000 0.000 "
                         "0.000 -1.000 1.000 0.000 0.000 650.000 True"));
    ASSERT_TRUE(Save());

    // The restart: nothing of the first run stays but the file.
    m_Manager.reset();
    ClearCameras();
    // The camera registry is one per process and outlives the manager. Only when it is empty here
    // do the cameras found after the read prove that the file holds them.
    ASSERT_EQ(Zorvan::Camera::CameraManager::Instance().GetCameraCount(), 0);
    m_Robot = std::make_shared<Zorvan::RobotMaster>(0, false);
    ASSERT_EQ(Read("Test.prj"), 0);
    // Compares complete lines in order, so type, name, address, port, directions, distance and the
    // image flag all have to come back, and the cameras have to keep their sequence.
    EXPECT_EQ(Zorvan::Camera::CameraManager::Instance().GetCRIConfigStrings(), before);
}

// A second save without a change gives the same bytes; what only the
// reader knows and what nobody knows stays through any number of saves.
TEST_F(ProjectSaveTest, RepeatedSavesKeepReaderOnlyAndUnknownContent)
{
    ASSERT_EQ(Read("Complete.prj"), 0);
    const std::filesystem::path file = ProjectPath("Complete.prj");
    ASSERT_TRUE(Save());
    // The first save's output is the reference, not the text that was read: the first save may
    // still bring values into the writer's own form, and only from then on must the bytes stay the
    // same.
    const std::string first = ReadWholeFile(file);
    ASSERT_TRUE(Save());
    EXPECT_EQ(ReadWholeFile(file), first);
    ASSERT_TRUE(Save());
    ExpectWellFormed(file);
    // Each row is a query and its expected text. Queries with count() give text too, hence "1" in
    // quotes.
    struct Kept {
        const char* xpath;
        const char* value;
    };
    // A mix of three kinds: attributes the reader uses but the settings do not rewrite, unknown
    // attributes on known elements such as Colour, and elements unknown altogether such as Extra
    // with its child. A writer that rebuilt elements from scratch would lose rows here.
    const Kept kept[] = {
        {"/ProjectFile/@Vendor", "kept"},
        {"/ProjectFile/Robot/@Homepos", "0 10 20 0 30 0 5 6"},
        {"/ProjectFile/Robot/@Name", "X6 Cell"},
        {"/ProjectFile/Robot/@Type", "Arms\\X6"},
        {"/ProjectFile/Robot/@Colour", "orange"},
        {"/ProjectFile/PLCInterfaceIn/@ConveyorEndSwitchFront", "7"},
        {"/ProjectFile/PLCInterfaceIn/@ConveyorEndSwitchBack", "8"},
        {"/ProjectFile/PLCInterfaceRefSequence/@RefDelay1", "8"},
        {"/ProjectFile/PLCInterfaceRefEvents/@Joint0Condition", "3"},
        {"/ProjectFile/PLCInterfaceRefPositions/@Joint0", "1.5"},
        {"/ProjectFile/OperationModes/@ManualMaxVelMMPerSec", "120"},
        {"/ProjectFile/Environment/JoypadCore/Config/@Type", "CSL-Wireless"},
        {"/ProjectFile/Environment/Joypad/@Layout", "A"},
        {"/ProjectFile/Environment/Unknown/@Foo", "bar"},
        {"/ProjectFile/Extra/@Keep", "me"},
        {"count(/ProjectFile/Extra/Child)", "1"},
        {"/ProjectFile/MobilePlatform/@Map", "hall"},
    };
    for (const Kept& k : kept)
        EXPECT_EQ(XPath(file, k.xpath), k.value) << k.xpath;
}

// Missing elements are created where they belong, once.
TEST_F(ProjectSaveTest, MissingElementsAreCreatedAtTheirPlaces)
{
    // Only Robot and Unknown exist at first, so ten of the twelve names expected below are created
    // by the save.
    ASSERT_EQ(ReadText(Project("<Unknown/>")), 0);
    ASSERT_TRUE(Save());
    const std::filesystem::path file = ProjectPath("Test.prj");
    // Unknown shows where new elements go: Info comes ahead of Robot, the group from Program to
    // Referencing directly after Robot and so before Unknown, and Environment, PositionInterface
    // and Logging behind everything already there.
    const std::vector<std::string> root = {"Info",         "Robot",          "Program",           "VirtualBox",
                                           "PLCInterface", "PLCInterfaceIn", "PLCInterfaceOut",   "Referencing",
                                           "Unknown",      "Environment",    "PositionInterface", "Logging"};
    EXPECT_EQ(ChildNames(file, {"ProjectFile"}), root);
    EXPECT_EQ(ChildNames(file, {"ProjectFile", "Environment"}),
              (std::vector<std::string>{"InteractionElements", "Camera", "GroundPlate", "ModbusServer", "Cloud"}));
    ASSERT_TRUE(Save());
    // The second save has to find the elements the first one created. If it looked for them under
    // another name or parent, duplicates would show up in this list.
    EXPECT_EQ(ChildNames(file, {"ProjectFile"}), root);
    ExpectWellFormed(file);

    // A file without PLCInterfaceOut gets exactly one.
    ASSERT_EQ(ReadText(Project(R"(<PLCInterface Active="true"/><PLCInterfaceIn/><Referencing/>)")), 0);
    ASSERT_TRUE(Save());
    EXPECT_EQ(XPath(ProjectPath("Test.prj"), "count(/ProjectFile/PLCInterfaceOut)"), "1");
    // Asks for the element directly after PLCInterfaceIn, whatever its name, so an element at a
    // later place would not pass.
    EXPECT_EQ(XPath(ProjectPath("Test.prj"), "name(/ProjectFile/PLCInterfaceIn/following-sibling::*[1])"),
              "PLCInterfaceOut");
    ASSERT_TRUE(Save());
    EXPECT_EQ(XPath(ProjectPath("Test.prj"), "count(/ProjectFile/PLCInterfaceOut)"), "1");
}

TEST_F(ProjectSaveTest, OnlyTheOutputThatDiffersIsSaved)
{
    // Output 5 differs from the defaults in its reset state alone. The outputs that have only
    // default values must get no DOut element, so the count stays at 1.
    ASSERT_EQ(ReadText(Project(R"(<DOut Number="5" ResetState="True"/>)")), 0);
    ASSERT_TRUE(Save());
    const std::filesystem::path file = ProjectPath("Test.prj");
    EXPECT_EQ(XPath(file, "count(/ProjectFile/DOut)"), "1");
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.LoadFile(file.c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* out = document.RootElement()->FirstChildElement("DOut");
    ASSERT_NE(out, nullptr);
    std::vector<std::pair<std::string, std::string>> attributes;
    // Collected in file order, which an XPath query could not check because XML attributes have no
    // order there. The vector also shows that the defaults Name, Visible and ErrorState are
    // written in full once an output is written at all.
    for (const tinyxml2::XMLAttribute* a = out->FirstAttribute(); a != nullptr; a = a->Next())
        attributes.emplace_back(a->Name(), a->Value());
    EXPECT_EQ(attributes,
              (std::vector<std::pair<std::string, std::string>>{{"Number", "5"},
                                                                {"Name", ""},
                                                                {"Visible", "true"},
                                                                {"ResetState", "True"},
                                                                {"ErrorState", "NoChange"}}));
}

// A file emptied meanwhile: nothing is written and the state object is told.
TEST_F(ProjectSaveTest, SaveOfAnEmptiedFileWritesNothing)
{
    ASSERT_EQ(Read("Complete.prj"), 0);
    const std::filesystem::path file = ProjectPath("Complete.prj");
    // The manager still has all settings in memory, but a save starts from the file's present
    // content to keep what it does not know. With no root to start from it gives up instead of
    // writing a file from memory alone.
    std::filesystem::resize_file(file, 0);
    DrainRelay();
    // Called directly, not through Save, to see the result code: 1 when the file cannot be parsed,
    // 2 below when the root is not ProjectFile, 0 when there is no error.
    EXPECT_EQ(m_Manager->UpdateProjectFile(m_Robot), 1);
    EXPECT_TRUE(
        Contains(Lines(LogLevel::FATAL),
                 "Updating project: Could not parse project file '" + file.string() + "' correctly: empty document"));
    EXPECT_EQ(Reason(), "10 .prj file corrupt");
    EXPECT_TRUE(SeriousFail());
    EXPECT_EQ(std::filesystem::file_size(file), 0u);
    EXPECT_FALSE(m_Manager->IsProjectFileUpdateNotificationScheduled());

    // Clears the reason of the first failure, so that the one checked next can only come from the
    // second.
    ResetState();
    // This parses well but has the wrong root, which takes the save past the parse check and into
    // the next one.
    WriteProject("Complete.prj", "<Other/>");
    EXPECT_EQ(m_Manager->UpdateProjectFile(m_Robot), 2);
    EXPECT_EQ(Reason(), "11 .prj file corrupt");
    EXPECT_EQ(ReadWholeFile(file), "<Other/>");
}

// A temporary file left by an earlier run is removed by the next save.
TEST_F(ProjectSaveTest, LeftTemporaryFileIsRemoved)
{
    ASSERT_EQ(Read("Complete.prj"), 0);
    const std::string temporary = ProjectPath("Complete.prj").string() + "_tmp";
    // The text is no XML, so if it were taken over as the project file the check for a well-formed
    // result would fail.
    m_Root.WriteFile("Data/Projects/Complete.prj_tmp", "half");
    ASSERT_TRUE(Save());
    EXPECT_FALSE(std::filesystem::exists(temporary));
    ExpectWellFormed(ProjectPath("Complete.prj"));
}

// A write that fails keeps the old file, tells no client "updated", and is
// tried again after the debounce time, not on every pass.
TEST_F(ProjectSaveTest, FailedWriteIsRetriedAfterTheDebounce)
{
    ASSERT_EQ(Read("Complete.prj"), 0);
    const std::filesystem::path file = ProjectPath("Complete.prj");
    const std::string old = ReadWholeFile(file);
    // The changed name makes a save pending. Without it the forced call below would have nothing
    // to do and no write would be tried.
    m_Manager->SetRobotName("Renamed");
    DrainRelay();
    {
        // 64 bytes are far less than the project, so the write fails part way. The inner scope
        // lifts the limit again before the checks and the retry.
        FileSizeLimit limit(64);
        m_Manager->UpdateConfiguration(m_Robot, true);
    }
    EXPECT_TRUE(ContainsPart(Lines(LogLevel::ERROR), "ProjectManager: Error while updating project file: "));
    EXPECT_FALSE(m_Manager->IsProjectFileUpdateNotificationScheduled());
    EXPECT_EQ(ReadWholeFile(file), old);
    EXPECT_TRUE(m_Manager->IsSavePending());

    // One second after the failure is still inside the quiet time of three seconds, so this pass
    // must not try. Another 2.5 seconds make 3.5, and the next pass saves.
    m_Clock.Advance(1s);
    m_Manager->UpdateConfiguration(m_Robot, false);
    EXPECT_FALSE(m_Manager->IsProjectFileUpdateNotificationScheduled());
    m_Clock.Advance(2500ms);
    m_Manager->UpdateConfiguration(m_Robot, false);
    EXPECT_TRUE(m_Manager->IsProjectFileUpdateNotificationScheduled());
    EXPECT_EQ(XPath(file, "/ProjectFile/Info/@Name"), "Renamed");
    EXPECT_FALSE(m_Manager->IsSavePending());
}

// The shutdown's forced save waits for a save in progress, so a change made
// after that save took its copy still reaches the file.
TEST_F(ProjectSaveTest, ForcedSaveWaitsForASaveInProgress)
{
    ASSERT_EQ(Read("Complete.prj"), 0);
    std::mutex mutex;
    std::condition_variable changed;
    bool inSave = false;
    bool release = false;
    // The second hook is called within a save to ask for port and limit, which makes it a place to
    // stop one half way. The first call waits for release; later calls find inSave set and return
    // at once, so the second save is not held up.
    m_Manager->SetModbusHooks({}, [&](int& port, unsigned& limit) {
        port = 502;
        limit = 5;
        std::unique_lock lock(mutex);
        if (inSave)
            return;
        inSave = true;
        changed.notify_all();
        // Waiting gives up the mutex, so the test thread can see inSave and later set release. The
        // condition is checked again on each wake-up, which covers wake-ups without cause.
        changed.wait(lock, [&] { return release; });
    });
    // A forced call with nothing pending writes nothing, so without this request the first thread
    // would never get to the hook.
    m_Manager->QueueUpdateProjectFile();
    std::thread first([&] { m_Manager->UpdateConfiguration(m_Robot, true); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inSave; }));
    }
    // The first save is standing in the hook now, so the new name is a change made while it runs
    // and needs a save of its own.
    m_Manager->SetRobotName("Late");
    std::thread shutdown([&] { m_Manager->UpdateConfiguration(m_Robot, true); });
    // Gives the second thread time to meet the running save. The result does not depend on it: a
    // thread that comes later simply does the save for "Late" itself.
    std::this_thread::sleep_for(20ms);
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the change cannot fall between the hook's check of the condition
        // and its going to sleep, where the notification would be lost.
        release = true;
    }
    changed.notify_all();
    first.join();
    shutdown.join();
    EXPECT_EQ(XPath(ProjectPath("Complete.prj"), "/ProjectFile/Info/@Name"), "Late");
    EXPECT_FALSE(m_Manager->IsSavePending());
}

// The debounce on the fake clock with a 25 ms pass.
TEST_F(ProjectSaveTest, DebounceSavesWhenChangesSettle)
{
    ASSERT_EQ(Read("Complete.prj"), 0);
    const auto start = m_Clock.Now();
    // Runs passes up to the given time; the times (ms since start) of the saves.
    auto passes = [&](std::chrono::milliseconds until, const std::vector<std::chrono::milliseconds>& changes) {
        // Times are measured from start and not from the call, so a second call goes on where the
        // clock stands. Names count from "n0" again in each call.
        std::vector<long> saves;
        std::size_t next = 0;
        while (m_Clock.Now() - start <= until) {
            // At most one change is made per pass, ahead of the update of the same pass. The times
            // used are multiples of 25 ms, so each change falls exactly on its pass.
            if (next < changes.size() && m_Clock.Now() - start >= changes[next]) {
                m_Manager->SetRobotName("n" + std::to_string(next));
                ++next;
            }
            m_Manager->UpdateConfiguration(m_Robot, false);
            // Counted once for each pass that finds the notification scheduled, so the numbers
            // below hold only if it does not stay set for the pass after a save.
            if (m_Manager->IsProjectFileUpdateNotificationScheduled())
                saves.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(m_Clock.Now() - start).count());
            m_Clock.Advance(25ms);
        }
        return saves;
    };
    // Three changes 2 s apart, then quiet: one save just after 7 s.
    auto saves = passes(12s, {0ms, 2000ms, 4000ms});
    ASSERT_EQ(saves.size(), 1u);
    // The last change comes at 4000 ms. At 7000 ms exactly three seconds have passed, which is not
    // yet enough; the next pass, 25 ms later, saves.
    EXPECT_EQ(saves[0], 7025);
    EXPECT_EQ(XPath(ProjectPath("Complete.prj"), "/ProjectFile/Info/@Name"), "n2");

    // A change every 2 s: a save just after 15 s from the first, then a
    // new round.
    std::vector<std::chrono::milliseconds> every2s;
    // Two seconds between changes never leave the three quiet seconds, so only the limit counted
    // from the first unsaved change can bring a save.
    for (int t = 13000; t <= 13000 + 40000; t += 2000)
        every2s.push_back(std::chrono::milliseconds(t));
    saves = passes(13000ms + 40000ms, every2s);
    ASSERT_GE(saves.size(), 2u);
    // The first change is at 13000 ms, so the pass at 28000 ms is just not past the 15 seconds and
    // the one at 28025 ms saves. The next round starts with the change at 29000 ms and ends at
    // 44025 ms; a third save would be due only after the last pass.
    EXPECT_EQ(saves[0], 13000 + 15025);
    EXPECT_EQ(saves[1], 29000 + 15025); // the first change after the save came at 29 s
}

// The start-up holds saves until its programs are loaded: forced, due and
// direct saves write nothing meanwhile; the release does one forced save,
// and a merely queued request keeps its debounce.
TEST_F(ProjectSaveTest, HeldSavesWriteNothingUntilTheReleaseDoesThem)
{
    ASSERT_EQ(Read("Complete.prj"), 0);
    const std::filesystem::path file = ProjectPath("Complete.prj");
    const std::string text = ReadWholeFile(file);
    m_Manager->HoldSaves();
    m_Manager->SetRobotName("Held");
    m_Manager->UpdateConfiguration(m_Robot, true);
    // Past the longer of the two debounce times, so the unforced pass after it would certainly
    // save if the hold did not stop it.
    m_Clock.Advance(ProjectManager::SaveAfterFirstRequest + 1s);
    m_Manager->UpdateConfiguration(m_Robot, false);
    // A held save also returns 0, so the result code alone does not tell that something was
    // written; the file text does.
    EXPECT_EQ(m_Manager->UpdateProjectFile(m_Robot), 0);
    EXPECT_EQ(ReadWholeFile(file), text);
    EXPECT_FALSE(m_Manager->IsProjectFileUpdateNotificationScheduled());
    EXPECT_TRUE(m_Manager->IsSavePending());

    // The forced call made during the hold is remembered, so the release saves at once without any
    // further clock time.
    m_Manager->ReleaseSaves(m_Robot);
    EXPECT_TRUE(m_Manager->IsProjectFileUpdateNotificationScheduled());
    EXPECT_EQ(XPath(file, "/ProjectFile/Info/@Name"), "Held");
    EXPECT_FALSE(m_Manager->IsSavePending());

    // Only queued while held: the release leaves it to the debounce.
    m_Manager->HoldSaves();
    m_Manager->SetRobotName("Queued");
    m_Manager->ReleaseSaves(m_Robot);
    EXPECT_EQ(XPath(file, "/ProjectFile/Info/@Name"), "Held");
    EXPECT_TRUE(m_Manager->IsSavePending());
    // Moves the clock past the quiet time, so an ordinary pass does the save that the release left
    // alone.
    m_Clock.Advance(ProjectManager::SaveAfterLastRequest + 1s);
    m_Manager->UpdateConfiguration(m_Robot, false);
    EXPECT_EQ(XPath(file, "/ProjectFile/Info/@Name"), "Queued");
}

// SaveThen tells its save's outcome once the save has run: at once when
// saves are free, at the release while they are held, and "project manager
// not available" when the manager goes before a release.
TEST_F(ProjectSaveTest, SaveThenTellsTheOutcomeOnceTheSaveHasRun)
{
    ASSERT_EQ(Read("Complete.prj"), 0);
    const std::filesystem::path file = ProjectPath("Complete.prj");
    std::vector<std::pair<bool, std::string>> told;
    // The list is captured by reference and filled even while the manager is being destroyed at
    // the end of the test, so it has to outlive the manager.
    const auto tell = [&told](bool written, const std::string& failure) { told.emplace_back(written, failure); };
    using Told = std::vector<std::pair<bool, std::string>>;

    m_Manager->SetRobotName("Free");
    m_Manager->SaveThen(m_Robot, tell);
    EXPECT_EQ(told, (Told{{true, ""}}));
    EXPECT_EQ(XPath(file, "/ProjectFile/Info/@Name"), "Free");

    told.clear();
    m_Manager->HoldSaves();
    m_Manager->SetRobotName("Held");
    m_Manager->SaveThen(m_Robot, tell);
    // Two requests lead to two calls of the callback at the release, in contrast to plain save
    // requests, which are merged.
    m_Manager->SaveThen(m_Robot, tell);
    EXPECT_EQ(told, Told{});
    EXPECT_EQ(XPath(file, "/ProjectFile/Info/@Name"), "Free");
    m_Manager->ReleaseSaves(m_Robot);
    EXPECT_EQ(told, (Told{{true, ""}, {true, ""}})) << "each caller, once";
    EXPECT_EQ(XPath(file, "/ProjectFile/Info/@Name"), "Held");

    told.clear();
    m_Manager->HoldSaves();
    m_Manager->SaveThen(m_Robot, tell);
    // Destroying the manager during a hold drops the save but not the answer: the waiting caller
    // is told false with a reason, so nobody waits for good.
    m_Manager.reset();
    EXPECT_EQ(told, (Told{{false, "project manager not available"}}));
}

TEST_F(ProjectSaveTest, ForcedCallWithNothingPendingWritesNothing)
{
    ASSERT_EQ(Read("Complete.prj"), 0);
    const std::filesystem::path file = ProjectPath("Complete.prj");
    // The time is noted as well as the text, because a save that wrote the same bytes again would
    // go unnoticed by the text alone.
    const auto written = std::filesystem::last_write_time(file);
    const std::string text = ReadWholeFile(file);
    m_Manager->UpdateConfiguration(m_Robot, true);
    EXPECT_FALSE(m_Manager->IsProjectFileUpdateNotificationScheduled());
    EXPECT_EQ(ReadWholeFile(file), text);
    EXPECT_EQ(std::filesystem::last_write_time(file), written);
}

TEST_F(ProjectSaveTest, SettersRequestSavesAsTheyShould)
{
    ASSERT_EQ(Read("Complete.prj"), 0);
    const ProjectManager::Settings read = m_Manager->GetSettings();
    // The settings hold the names in a fixed array while the setter takes a vector, so the
    // unchanged names are copied over for the case that sets them again.
    std::vector<std::string> inputNames(read.m_InputNames.begin(), read.m_InputNames.end());
    struct Case {
        const char* what;
        std::function<void(ProjectManager&)> set;
        bool requested;
    };
    // The cases share one manager and run in order, so a "same" case has to come before the case
    // that changes its value. The values repeat those of Complete.prj. Not every setter compares
    // first: input names and visibility request a save even for equal values.
    const Case cases[] = {
        {"Modbus same", [](ProjectManager& m) { m.SetModbusEnabled(true); }, false},
        {"Modbus changed", [](ProjectManager& m) { m.SetModbusEnabled(false); }, true},
        {"Modbus logging same", [](ProjectManager& m) { m.SetModbusLoggingEnabled(true); }, false},
        {"gripper buttons same", [](ProjectManager& m) { m.SetShowGripperButtons(true); }, false},
        {"input names same", [&](ProjectManager& m) { m.SetInputNames(inputNames); }, true},
        {"visibility same", [&](ProjectManager& m) { m.SetDIOVisibility(read.m_DInVisible, read.m_DOutVisible); },
         true},
        {"camera same", [](ProjectManager& m) { m.SetViewportCamera(1.5f, 2.25f, 3, 45, -30, 800); }, false},
        {"camera pivot only", [](ProjectManager& m) { m.SetViewportCamera(1.5f, 2.25f, 3, 45, -30, 650); }, true},
        {"robot name same", [](ProjectManager& m) { m.SetRobotName("Cell 7"); }, false},
        {"author changed", [](ProjectManager& m) { m.SetConfigAuthor("Someone"); }, true},
        {"ground plate", [](ProjectManager& m) { m.SetGroundPlate(5, -5, 3, 1, 0); }, true},
        {"gamepad", [](ProjectManager& m) { m.SetGamepadConfiguration("<Joypad/>"); }, true},
    };
    for (const Case& c : cases) {
        // Saves whatever the case before left pending, so the flag checked after the setter
        // belongs to this case alone.
        m_Manager->UpdateConfiguration(m_Robot, true); // nothing pending afterwards
        ASSERT_FALSE(m_Manager->IsSavePending()) << c.what;
        c.set(*m_Manager);
        EXPECT_EQ(m_Manager->IsSavePending(), c.requested) << c.what;
    }
    const ProjectManager::Settings s = m_Manager->GetSettings();
    EXPECT_FLOAT_EQ(s.m_ViewportCamera[5], 650.0f);
    // The plate was set with its limits swapped, as 5, -5 and 3, 1. Each pair is stored in order,
    // giving x from -5 to 5 and y from 1 to 3.
    EXPECT_EQ(s.m_GroundPlate, (std::array<double, 5>{-5, 5, 1, 3, 0}));
    // z starts at 1 and the others at 0, each different from the value expected, so a getter that
    // left one untouched would be noticed.
    double xMin = 0, xMax = 0, yMin = 0, yMax = 0, z = 1;
    m_Manager->GetGroundPlate(xMin, xMax, yMin, yMax, z);
    EXPECT_EQ((std::array<double, 5>{xMin, xMax, yMin, yMax, z}), (std::array<double, 5>{-5, 5, 1, 3, 0}));

    std::vector<std::string> seventy;
    // More names than there are places: "in63" lands in the last one, and the six names from
    // "in64" on are dropped.
    for (int i = 0; i < 70; ++i)
        seventy.push_back("in" + std::to_string(i));
    m_Manager->SetInputNames(seventy);
    EXPECT_EQ(m_Manager->GetSettings().m_InputNames[63], "in63");
    m_Manager->SetInputNames({"a", "b"});
    const ProjectManager::Settings two = m_Manager->GetSettings();
    EXPECT_EQ(two.m_InputNames[1], "b");
    // A shorter list replaces the whole set, so the names of the earlier, longer list must not
    // remain behind the second entry.
    for (std::size_t n = 2; n < 64; ++n)
        EXPECT_TRUE(two.m_InputNames[n].empty()) << n;
    std::vector<std::string> signals(120, "g");
    m_Manager->SetGSigNames(signals);
    EXPECT_EQ(m_Manager->GetSettings().m_GSigNames[99], "g");
    // The high word comes first and covers the signals from 64 on: bit 35 there is signal 64 + 35
    // = 99, while bit 2 of the low word is signal 2.
    m_Manager->SetGSigVisibility(std::uint64_t{1} << 35, std::uint64_t{1} << 2);
    EXPECT_TRUE(m_Manager->GetSettings().IsGSigVisible(99));
    EXPECT_TRUE(m_Manager->GetSettings().IsGSigVisible(2));
    EXPECT_FALSE(m_Manager->GetSettings().IsGSigVisible(0));
    // The angles are passed in the order RZ, RY, RX. The value 4 therefore ends up in OffsetRZ and
    // 6 in OffsetRX, which the saved file confirms below.
    m_Manager->SetRobotOffset(1, 2, 3, 4, 5, 6);
    double x = 0, y = 0, zz = 0, rz = 0, ry = 0, rx = 0;
    m_Manager->GetRobotOffset(x, y, zz, rz, ry, rx);
    EXPECT_EQ((std::array<double, 6>{x, y, zz, rz, ry, rx}), (std::array<double, 6>{1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(Save());
    const std::filesystem::path file = ProjectPath("Complete.prj");
    EXPECT_EQ(XPath(file, "/ProjectFile/Robot/@OffsetRX"), "6");
    EXPECT_EQ(XPath(file, "/ProjectFile/Robot/@OffsetRZ"), "4");
    EXPECT_EQ(XPath(file, "/ProjectFile/Environment/GroundPlate/@xMin"), "-5");
    EXPECT_EQ(XPath(file, "/ProjectFile/Environment/Camera/@PivotDistance"), "650");
    EXPECT_EQ(XPath(file, "/ProjectFile/Info/@Author"), "Someone");
    // A pivot distance of 0 is saved by leaving the attribute out, and one already in the file is
    // removed. The position is still written when it is 0.
    m_Manager->SetViewportCamera(0, 0, 0, 0, 0, 0);
    ASSERT_TRUE(Save());
    EXPECT_EQ(XPath(file, "count(/ProjectFile/Environment/Camera/@PivotDistance)"), "0");
    EXPECT_EQ(XPath(file, "/ProjectFile/Environment/Camera/@xPos"), "0.000");
}

TEST_F(ProjectSaveTest, GamepadConfiguration)
{
    ASSERT_EQ(Read("Complete.prj"), 0);
    const std::filesystem::path file = ProjectPath("Complete.prj");
    // The tag is not closed. The setter takes the text as it is; it is parsed only during the
    // save, which is where the error appears.
    m_Manager->SetGamepadConfiguration("<Joypad Type=\"new\"");
    DrainRelay();
    ASSERT_TRUE(Save());
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR),
                         "ProjectManager: Could not update joypad configuration, could not parse received XML"));
    // The save succeeds without the bad text and also drops it, so later saves do not report it
    // again. The gamepad element already in the file stays.
    EXPECT_FALSE(m_Manager->IsGamepadConfigurationChanged());
    EXPECT_EQ(XPath(file, "/ProjectFile/Environment/Joypad/@Type"), "client");

    m_Manager->SetGamepadConfiguration("<Joypad Type=\"new\"><Button Id=\"1\"/></Joypad>");
    ASSERT_TRUE(Save());
    // The new element replaces the old one as a whole and stands last in Environment. JoypadCore,
    // whose name merely begins the same way, is left alone.
    EXPECT_EQ(XPath(file, "count(/ProjectFile/Environment/Joypad)"), "1");
    EXPECT_EQ(XPath(file, "name(/ProjectFile/Environment/*[last()])"), "Joypad");
    EXPECT_EQ(XPath(file, "/ProjectFile/Environment/Joypad/Button/@Id"), "1");
    EXPECT_EQ(XPath(file, "/ProjectFile/Environment/JoypadCore/Config/@Type"), "CSL-Wireless");
}

TEST_F(ProjectSaveTest, ElementEdits)
{
    const std::string body = R"(<Environment>
        <Camera xPos="1"/>
        <Cloud ClientID="first"/>
        <Cloud ClientID="second"/>
    </Environment>)";
    ASSERT_EQ(ReadText(Project(body)), 0);
    const std::filesystem::path file = ProjectPath("Test.prj");
    // The path names the parent and the text holds the new child. The first child with the same
    // name is replaced and the new one becomes the first child, ahead of Camera; the second Cloud
    // element stays as it was.
    ASSERT_TRUE(m_Manager->UpdateElement("ProjectFile/Environment", R"(<Cloud ClientID="new" Active="True"/>)"));
    EXPECT_EQ(XPath(file, "name(/ProjectFile/Environment/*[1])"), "Cloud");
    EXPECT_EQ(XPath(file, "/ProjectFile/Environment/Cloud[1]/@ClientID"), "new");
    EXPECT_EQ(XPath(file, "/ProjectFile/Environment/Cloud[2]/@ClientID"), "second");
    EXPECT_EQ(XPath(file, "count(/ProjectFile/Environment/Cloud)"), "2");
    ExpectWellFormed(file);
    // In memory nothing changed: the edit takes effect at the next start.
    EXPECT_FALSE(m_Manager->IsSavePending());

    struct Failure {
        std::string path;
        std::string xml;
        std::string error; // empty: no message at all
    };
    const Failure failures[] = {
        {"ProjectFile/Nowhere", "<A/>",
         "ProjectManager: Can not update XML, path 'ProjectFile/Nowhere' does not exist"},
        {"", "<A/>", "ProjectManager: Can not update XML element: empty path"},
        {"ProjectFile", "<A", "ProjectManager: Can not update XML element: could not parse new XML: \"<A\""},
    };
    // Taken after the successful edit, so it is the state that every failing edit below has to
    // leave untouched.
    const std::string text = ReadWholeFile(file);
    for (const Failure& f : failures) {
        DrainRelay();
        EXPECT_FALSE(m_Manager->UpdateElement(f.path, f.xml)) << f.path;
        EXPECT_TRUE(Contains(Lines(LogLevel::ERROR), f.error)) << f.path;
        EXPECT_EQ(ReadWholeFile(file), text);
    }
    DrainRelay();
    EXPECT_FALSE(m_Manager->RemoveElement("ProjectFile/Environment/Missing"));
    // Draining empties the relay, so the entries are kept once and looked through for both levels.
    // Removing something that is not there returns false but is not reported as an error or
    // warning.
    const auto entries = DrainRelay();
    EXPECT_TRUE(TextsOf(entries, LogLevel::ERROR).empty());
    EXPECT_TRUE(TextsOf(entries, LogLevel::WARN).empty());
    EXPECT_EQ(ReadWholeFile(file), text);

    ASSERT_TRUE(m_Manager->RemoveElement("ProjectFile/Environment/Camera"));
    EXPECT_EQ(XPath(file, "count(/ProjectFile/Environment/Camera)"), "0");
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "ProjectManager: XML element \"Camera\" removed"));

    // The cloud login of an edit that cannot be parsed stays out of the log.
    DrainRelay();
    // The failure for "<A" above quotes the text it could not parse. For a Cloud element that
    // quote would put the credentials into the log, so every entry of any level is searched for
    // them.
    EXPECT_FALSE(m_Manager->UpdateElement("ProjectFile/Environment", R"(<Cloud Credentials="c2VjcmV0" )"));
    for (const RelayedEntry& entry : DrainRelay())
        EXPECT_EQ(entry.text.find("c2VjcmV0"), std::string::npos) << entry.text;

    // An edit that cannot be written leaves the file and says so.
    {
        // Both edits are valid and would succeed without the limit, so their false results come
        // from the write. The counts below show that neither change reached the file.
        FileSizeLimit limit(16);
        EXPECT_FALSE(m_Manager->UpdateElement("ProjectFile", "<Added/>"));
        EXPECT_FALSE(m_Manager->RemoveElement("ProjectFile/Environment"));
    }
    EXPECT_EQ(XPath(file, "count(/ProjectFile/Added)"), "0");
    EXPECT_EQ(XPath(file, "count(/ProjectFile/Environment)"), "1");
}

// The platform file named by the project is what the hubs rewrite, in the
// platform's own folder where the readers read it; only a name below the
// platform folder reaches them.
TEST_F(ProjectSaveTest, PlatformFileOfASaveStaysInItsFolder)
{
    const std::filesystem::path platformFile = m_Root / "Data/MobilePlatforms/Demo/Demo.xml";
    ASSERT_EQ(Read("Complete.prj"), 0);
    // A scanner entry the hub (no scanner active) removes when it rewrites.
    std::string text = ReadWholeFile(platformFile);
    // 11 is the length of "<Interface>", so the tag is replaced by itself followed by the scanner
    // entry.
    text.replace(text.find("<Interface>"), 11, R"(<Interface><Lidar Name="Old"/>)");
    // The stream is a temporary that closes at the end of the statement, so the text is completely
    // on disk before the save reads the file.
    std::ofstream(platformFile, std::ios::trunc) << text;
    auto& navigation = Zorvan::Navigation::NavigationMaster::Instance();
    ASSERT_TRUE(Save());
    EXPECT_EQ(navigation.GetLastUpdated(), platformFile.string());
    EXPECT_EQ(ReadWholeFile(platformFile).find("Lidar"), std::string::npos);
    EXPECT_NE(ReadWholeFile(platformFile).find(R"(<Config Name="Demo")"), std::string::npos);
    // One folder higher is where the file would land if the platform's own folder were left out of
    // the path.
    EXPECT_FALSE(std::filesystem::exists(m_Root / "Data/MobilePlatforms/Demo.xml"));
    ASSERT_TRUE(m_Manager->UpdateElement("ProjectFile", R"(<MobilePlatform Type="Mecanum" File="../../../etc/x"/>)"));
    DrainRelay();
    // The last updated path would look the same after another update of the same file, so the
    // number of updates is compared instead. The save itself still succeeds; only the platform
    // file is refused.
    const int updates = navigation.GetUpdateCount();
    ASSERT_TRUE(Save());
    EXPECT_EQ(navigation.GetUpdateCount(), updates);
    EXPECT_TRUE(ContainsPart(Lines(LogLevel::ERROR), "Project: refused platform file \"../../../etc/x\""));
}

} // namespace
} // namespace ZorvanTest
