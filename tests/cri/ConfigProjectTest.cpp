// CONFIG keywords of the project around the robot: PLC interface and
// triggers, program default state, cameras, Modbus, cloud, position
// interface, gamepad, project-file edits, configuration tool and network.

#include "ConfigTestSupport.h"

#include "config/StateSingleton.h"
#include "core/DeviceIdentity.h"
#include "core/FileLogWriter.h"
#include "core/Network.h"
#include "core/Process.h"
#include "robot/PLCTrigger.h"
#include "vision/CameraUSB.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace ZorvanTest {
namespace {

using Zorvan::StateSingleton;

// Each copy brings its own leading blank, so the result can be appended straight to a keyword:
// "CONFIG PLCInterface" + Sixteen("-1") gives the full answer with no double or missing blank.
std::string Sixteen(const std::string& value)
{
    std::string text;
    for (int i = 0; i < 16; ++i)
        text += " " + value;
    return text;
}

// ---- PLC ------------------------------------------------------------------------------------

TEST_F(ConfigTest, PLCInterfaceNumbers)
{
    // Sixteen different values make a swapped or shifted position visible. The answer to
    // GetPLCInterface checks the whole order, while the three fields of the singleton tie
    // positions 1, 4 and 16 to their members.
    EXPECT_EQ(AskActive("CONFIG SetPLCInterface 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"), Strings{});
    // TakeSave hands over the save request and forgets it, so the true taken here cannot leak into
    // the EXPECT_FALSE further down.
    EXPECT_TRUE(TakeSave());
    StateSingleton& state = StateSingleton::Instance();
    EXPECT_EQ(state.m_PLCEnableNumber, 1);
    EXPECT_EQ(state.m_PLCNoFaultNumber, 4);
    EXPECT_EQ(state.m_PLCMissionRunningNumber, 16);
    EXPECT_EQ(AskPassive("CONFIG GetPLCInterface"),
              Strings{"CONFIG PLCInterface 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"});
    // Without numbers every one becomes -1, and the project is saved.
    EXPECT_EQ(AskActive("CONFIG SetPLCInterface"), Strings{});
    EXPECT_TRUE(TakeSave());
    EXPECT_EQ(AskActive("CONFIG GetPLCInterface"), Strings{"CONFIG PLCInterface" + Sixteen("-1")});
    EXPECT_TRUE(Has(Lines(Level::INFO), "CRI-Server: Setting PLC interface numbers"));
    // The passive client changes nothing.
    EXPECT_EQ(AskPassive("CONFIG SetPLCInterface 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3"), Strings{});
    EXPECT_FALSE(TakeSave());
    // Still the -1 from the empty command. A 3 here would mean that the passive client's numbers
    // had got through.
    EXPECT_EQ(state.m_PLCEnableNumber, -1);
}

// Only the exact word "True" turns one of these two switches on; "true", "False" and a missing
// word turn it off. AddPLCTrigger and SetModbus are more lenient and take other spellings of true,
// so do not assume one common parser for the keywords.
TEST_F(ConfigTest, PLCInterfaceSwitchesCompareTrueExactly)
{
    const struct {
        const char* words;
        const char* reply;
        const char* enabledLine;
        const char* autoLine;
    } cases[] = {
        {"True True", "CONFIG PLCInterfaceEnabled True True", "CRI-Server: Setting PLC interface enabled",
         "CRI-Server: Setting PLC interface auto connect"},
        {"true true", "CONFIG PLCInterfaceEnabled False False", "CRI-Server: Setting PLC interface disabled",
         "CRI-Server: Setting PLC interface no auto connect"},
        {"False True", "CONFIG PLCInterfaceEnabled False True", "CRI-Server: Setting PLC interface disabled",
         "CRI-Server: Setting PLC interface auto connect"},
        {"", "CONFIG PLCInterfaceEnabled False False", "CRI-Server: Setting PLC interface disabled",
         "CRI-Server: Setting PLC interface no auto connect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        AskActive(std::string("CONFIG SetPLCInterfaceEnabled ") + c.words);
        EXPECT_TRUE(TakeSave());
        // The complete list is compared, so a command must log exactly these two lines in this
        // order. Lines hands over what has gathered since it was last asked; otherwise the second
        // case would still see the first one's lines.
        EXPECT_EQ(Lines(Level::INFO), (Strings{c.enabledLine, c.autoLine}));
        EXPECT_EQ(AskPassive("CONFIG GetPLCInterfaceEnabled"), Strings{c.reply});
    }
}

// Five triggers end up in the robot: 0 sub/a.xml, 1 the mission, 2 the one whose name was refused,
// 3 the one with a blank in its name and 4 b.xml. The incomplete message in between takes no
// index.
TEST_F(ConfigTest, PLCTriggers)
{
    // An empty list is still answered with one row, index 0 of 0, so a client always has something
    // to wait for.
    EXPECT_EQ(AskActive("CONFIG GetPLCTriggers"), Strings{"CONFIG PLCTrigger 0 0"});
    // The input is normalised on the way in: "true" becomes True, DIN becomes DIn, and the
    // backslash of the file name becomes a slash, as the logged line shows.
    AskActive("CONFIG AddPLCTrigger true DIN 3 PROGRAM sub\\a.xml");
    EXPECT_TRUE(TakeSave());
    EXPECT_TRUE(Has(Lines(Level::INFO),
                    "CRI-Server: PLC-Trigger added: Active=True, SignalType=DIn, Channel=3, TargetType=Program, "
                    "FileName=sub/a.xml"));
    AskActive("CONFIG AddPLCTrigger false gsig 12 mission none");
    // A word missing: nothing added.
    AskActive("CONFIG AddPLCTrigger true din 4 program");
    EXPECT_TRUE(Has(Lines(Level::ERROR), "CRI-Server: Received incomplete AddPLCTrigger message"));
    // A name that leaves the program folder is kept inactive, with a line.
    AskActive("CONFIG AddPLCTrigger true din 5 program ../../etc/passwd");
    EXPECT_FALSE(Lines(Level::ERROR).empty());
    // A blank inside a name cannot travel: that trigger is left out of the
    // list, the others keep their index and the count.
    Zorvan::PLCTrigger::PLCInterfaceTrigger blank(true, Zorvan::PLCTrigger::SignalType::GSig, 7,
                                                  Zorvan::PLCTrigger::TargetType::Program, "my prog.xml");
    m_Robot->AddPLCTrigger(blank);
    AskActive("CONFIG AddPLCTrigger TRUE din 63 program b.xml");
    // Four rows, each with the count 5: index 3 is the gap left by the name with the blank. A
    // client therefore cannot wait for as many rows as the count says, nor number the rows itself.
    EXPECT_EQ(AskPassive("CONFIG GetPLCTriggers"),
              (Strings{"CONFIG PLCTrigger 0 5 True DIn 3 Program sub/a.xml",
                       "CONFIG PLCTrigger 1 5 False GSig 12 Mission none",
                       "CONFIG PLCTrigger 2 5 False DIn 5 Program none",
                       "CONFIG PLCTrigger 4 5 True DIn 63 Program b.xml"}));
    // Drops the save requests left by the additions, so that the last check of this test speaks
    // about clearing alone.
    TakeSave();
    AskPassive("CONFIG ClearPLCTriggers");
    // The passive client's ClearPLCTriggers must leave the list as it is. The count is 5 and not 4
    // because the robot still holds the trigger that the answer leaves out.
    EXPECT_EQ(m_Robot->GetPLCTriggers().size(), 5u);
    AskActive("CONFIG ClearPLCTriggers");
    EXPECT_TRUE(m_Robot->GetPLCTriggers().empty());
    EXPECT_TRUE(Has(Lines(Level::INFO), "CIR-Server: PLC triggers cleared"));
    EXPECT_FALSE(TakeSave());
}

// State 0 is logged as PAUSE and 1 as STOP. A change is answered with the new state and saved;
// setting the same state again gives neither an answer nor a save, though it is still logged.
TEST_F(ConfigTest, ProgramDefaultState)
{
    // Fixes the starting state, so that the following 1 is a real change and gets its answer.
    m_Robot->SetProgramDefaultState(0);
    EXPECT_EQ(AskPassive("CONFIG GetProgramDefaultState"), Strings{"CONFIG ProgramDefaultState 0"});
    EXPECT_EQ(AskActive("CONFIG SetProgramDefaultState 1"), Strings{"CONFIG ProgramDefaultState 1"});
    EXPECT_TRUE(TakeSave());
    EXPECT_EQ(AskActive("CONFIG SetProgramDefaultState 1"), Strings{});
    EXPECT_FALSE(TakeSave());
    // Two equal lines for one real change: the line is written for the repeated command too.
    EXPECT_EQ(Lines(Level::INFO),
              (Strings{"CRI-Server: Program default state set to STOP",
                       "CRI-Server: Program default state set to STOP"}));
    // Text that is no number counts as 0. As the state was 1, that is a change, and so it is
    // answered.
    EXPECT_EQ(AskActive("CONFIG SetProgramDefaultState abc"), Strings{"CONFIG ProgramDefaultState 0"});
    EXPECT_TRUE(Has(Lines(Level::INFO), "CRI-Server: Program default state set to PAUSE"));
    EXPECT_EQ(m_Robot->GetProgramDefaultState(), 0);
}

// ---- Cameras -----------------------------------------------------------------------------------

// A GetCameras answer with the two direction vectors of the network
// cameras left out: a camera that has started squares them up (unit
// length, at right angles) on its own thread, so their values depend on
// when the answer is taken.
Strings WithoutDirections(const Strings& rows)
{
    Strings out;
    for (const std::string& row : rows) {
        std::istringstream in(row);
        std::vector<std::string> words;
        for (std::string w; in >> w;)
            words.push_back(w);
        // Index of the first direction word, counted from CONFIG as 0. For SolutionBinPicking the
        // type is word 3, the port word 7 and the position words 8 to 10, so the directions start
        // at 11. IFMO2D has two more numbers after the port, which moves them to 13.
        std::size_t first = 0;
        if (words.size() > 3 && words[3] == "SolutionBinPicking")
            first = 11;
        else if (words.size() > 3 && words[3] == "IFMO2D")
            first = 13;
        std::string text;
        for (std::size_t i = 0; i < words.size(); ++i) {
            // Two vectors of three numbers make six words to leave out. A first of 0 means that
            // the row stays whole, as for USB cameras and for the short "CONFIG Camera 0".
            if (first != 0 && i >= first && i < first + 6)
                continue;
            // The words are joined again with single blanks. Expected rows have to go through this
            // function as well, or they would still hold the six words.
            text += (text.empty() ? "" : " ") + words[i];
        }
        out.push_back(text);
    }
    return out;
}

TEST_F(ConfigTest, CamerasAreBuiltFromTheirWords)
{
    Zorvan::Camera::CameraManager& registry = Zorvan::Camera::CameraManager::Instance();
    // Shows that the shared registry is empty at the start; the counts of 3 and 2 further down
    // rely on that.
    EXPECT_EQ(AskPassive("CONFIG GetCameras"), Strings{"CONFIG Camera 0"});
    // The word after the name is sent as False for these three cameras, yet the answers have True
    // in that place: it is not an echo of what was sent.
    const std::string smart = "IFMO2D Smart False 10.0.0.5 50010 0.5 0.25 1 2 3 4 5 6 7 8 9 100 TRUE 1";
    const std::string bin = "SolutionBinPicking Bin False 10.0.0.6 6000 1 2 3 4 5 6 7 8 9 50 false";
    const std::string usb = "USB Cam False 2 true";
    for (const std::string& words : {smart, bin, usb}) {
        EXPECT_EQ(AskActive("CONFIG SetCamera " + words), Strings{});
        EXPECT_TRUE(TakeSave()) << words;
    }
    // Nothing changes before the registry's updater has applied the requests.
    registry.ApplyPending();
    // The rows come in the order of the names, Bin, Cam, Smart, and not in the order of sending,
    // which was Smart, Bin, Cam. Numbers come back with three decimals, so 0.5 is answered as
    // 0.500.
    EXPECT_EQ(WithoutDirections(AskPassive("CONFIG GetCameras")),
              WithoutDirections({"CONFIG Camera 3 SolutionBinPicking Bin True 10.0.0.6 6000 1.000 2.000 3.000 4.000 "
                                 "5.000 6.000 7.000 8.000 9.000 50.000 False",
                                 "CONFIG Camera 3 USB Cam True 2 True",
                                 "CONFIG Camera 3 IFMO2D Smart True 10.0.0.5 50010 0.500 0.250 1.000 2.000 3.000 "
                                 "4.000 5.000 6.000 7.000 8.000 9.000 100.000 True 1"}));
    // Written back into the project's Cameras element.
    tinyxml2::XMLDocument document;
    // Elements of tinyxml2 belong to their document, so the document has to outlive the element
    // pointers used below.
    tinyxml2::XMLElement* cameras = registry.Write(document);
    std::vector<std::string> types;
    for (const tinyxml2::XMLElement* e = cameras->FirstChildElement("HwCamera"); e != nullptr;
         e = e->NextSiblingElement("HwCamera"))
        types.push_back(e->Attribute("Type"));
    EXPECT_EQ(types, (std::vector<std::string>{"SolutionBinPicking", "USB", "IFMO2D"})); // name order
    ASSERT_NE(cameras->LastChildElement("HwCamera"), nullptr);
    EXPECT_STREQ(cameras->LastChildElement("HwCamera")->Attribute("CoordinateType"), "RobotCoordinates");

    // "None" removes; the simulated camera cannot be made here, and still saves.
    AskActive("CONFIG SetCamera None cam");
    EXPECT_TRUE(TakeSave());
    AskActive("CONFIG SetCamera Sim Simmy True");
    EXPECT_TRUE(TakeSave());
    EXPECT_TRUE(Has(Lines(Level::ERROR),
                    "CRI-Server: Could not change camera configuration of camera 'Simmy', type 'Sim' is not "
                    "implemented"));
    registry.ApplyPending();
    EXPECT_EQ(AskPassive("CONFIG GetCameras").size(), 2u);
    // A passive client's request must not even be queued, which is why the registry is brought up
    // to date before the count of 2 is checked again.
    AskPassive("CONFIG ClearCameras");
    registry.ApplyPending();
    EXPECT_EQ(AskPassive("CONFIG GetCameras").size(), 2u);
    AskActive("CONFIG ClearCameras");
    registry.ApplyPending();
    EXPECT_EQ(AskPassive("CONFIG GetCameras"), Strings{"CONFIG Camera 0"});
}

// Three things in one test: an accepted SetCamera stops a running program, refused words leave no
// trace, and unreadable numbers become 0.
TEST_F(ConfigTest, SetCameraStopsTheProgramAndRefusesBadWords)
{
    Zorvan::Camera::CameraManager& registry = Zorvan::Camera::CameraManager::Instance();
    // A wait of 100 seconds keeps the program running until the command arrives. With a short one
    // it could end by itself, and the stop reason would say nothing about SetCamera.
    m_Root.WriteFile("Data/Programs/wait.xml", "<Program><Wait Nr=\"1\" Type=\"Time\" Seconds=\"100\"/></Program>");
    ASSERT_EQ(m_Robot->GetIPO().LoadProgramSynchronous("wait.xml", true), 0);
    ASSERT_TRUE(m_Robot->GetIPO().Start());
    // No camera has this name, so nothing is removed, but the program is stopped with the reason
    // USER and the project is saved all the same.
    AskActive("CONFIG SetCamera None nothing");
    EXPECT_EQ(m_Robot->GetIPO().GetStopReason(), Zorvan::Programs::IPO::USER);
    EXPECT_TRUE(TakeSave());

    // Too few words for the type, or a number that is not finite: an ERROR
    // line and nothing else.
    const char* refused[] = {
        "IFMO2D Smart True 10.0.0.5 50010 1 1 1 2 3 4 5 6 7 8 9",
        "SolutionBinPicking Bin True 10.0.0.6",
        "USB Cam True 1",
        "None",
        "IFMO2D Smart True 10.0.0.5 50010 inf 1 1 2 3 4 5 6 7 8 9 10 true",
        "SolutionBinPicking Bin True 10.0.0.6 6000 1 2 nan 4 5 6 7 8 9 50 false",
    };
    for (const char* words : refused) {
        SCOPED_TRACE(words);
        DrainRelay();
        EXPECT_EQ(AskActive(std::string("CONFIG SetCamera ") + words), Strings{});
        // Exactly one ERROR line for each refused text. Together with the missing save, this shows
        // that the command ended at the first check that failed.
        EXPECT_EQ(Lines(Level::ERROR).size(), 1u);
        EXPECT_FALSE(TakeSave());
    }
    // Text that is no number reads 0.
    AskActive("CONFIG SetCamera SolutionBinPicking Bin True host 6000 x 2 3 4 5 6 7 8 9 y TRUE");
    registry.ApplyPending();
    // A count of 1 also confirms that none of the refused cameras reached the registry.
    EXPECT_EQ(WithoutDirections(AskPassive("CONFIG GetCameras")),
              WithoutDirections({"CONFIG Camera 1 SolutionBinPicking Bin True host 6000 0.000 2.000 3.000 4.000 "
                                 "5.000 6.000 7.000 8.000 9.000 0.000 True"}));
}

// ---- Modbus ------------------------------------------------------------------------------------

TEST_F(ConfigTest, SetModbus)
{
    // Unchanged switch, port and count: only the logging switch.
    AskActive("CONFIG SetModbus false 502 5 true");
    // Recorded calls are compared in full: with switch, port and count the same as before, neither
    // SetPort nor Restart may appear, so connected Modbus clients are not disturbed by a change of
    // logging.
    EXPECT_EQ(m_Modbus->calls, Strings{"SetLoggingEnabled true"});
    EXPECT_TRUE(m_Project->IsModbusLoggingEnabled());
    EXPECT_FALSE(Has(Lines(Level::INFO),
                     "CRI-Server: Changing Modbus server configuration: enabled=false, "
                     "port=502, max connections=5"));
    EXPECT_EQ(AskPassive("CONFIG GetModbus"), Strings{"CONFIG Modbus False 502 5 True"});
    // The save is taken without a check, and the calls are cleared next, so that what follows
    // belongs to the second command only.
    TakeSave();
    m_Modbus->calls.clear();

    AskActive("CONFIG SetModbus TRUE 1502 8");
    // Port and count are set before Restart, so the server comes up with the new values. The
    // missing fourth word switches logging off, although the command before had switched it on.
    EXPECT_EQ(m_Modbus->calls,
              (Strings{"SetLoggingEnabled false", "SetPort 1502", "SetMaxConnections 8", "SetLoggingEnabled false",
                       "Restart"}));
    EXPECT_TRUE(Has(Lines(Level::INFO),
                    "CRI-Server: Changing Modbus server configuration: enabled=true, port=1502, max connections=8"));
    EXPECT_TRUE(m_Project->IsModbusEnabled());
    EXPECT_TRUE(TakeSave());
    EXPECT_EQ(AskActive("CONFIG GetModbus"), Strings{"CONFIG Modbus True 1502 8 False"});
    m_Modbus->calls.clear();

    AskActive("CONFIG SetModbus false 1502 8 false");
    // Port and count are unchanged, but the switch goes from true to false, which is enough to
    // count as a change and ends in Stop instead of Restart.
    EXPECT_EQ(m_Modbus->calls.back(), "Stop");
    m_Modbus->calls.clear();

    // Refused: too few fields, a port outside 1..65535, no connection.
    for (const char* words :
         {"true 502", "true", "true 0 5", "true 65536 5", "true -1 5", "true 502 0", "true 99999999999 5"}) {
        // The limits are tried from just outside: 0 and 65536 around the valid ports, and 0
        // connections. 99999999999 does not fit into 32 bits and must be refused, not wrapped into
        // some port that looks valid.
        SCOPED_TRACE(words);
        AskActive(std::string("CONFIG SetModbus ") + words);
        EXPECT_EQ(Lines(Level::ERROR), Strings{"CRI-Server: Incomplete or invalid SetModbus message"});
        // Refusing comes before acting: not even the logging switch may have been touched by a
        // message with a bad field.
        EXPECT_TRUE(m_Modbus->calls.empty());
    }
    AskPassive("CONFIG SetModbus true 600 5");
    EXPECT_TRUE(m_Modbus->calls.empty());
}

// ---- Cloud -------------------------------------------------------------------------------------

// Every file below folder whose text holds needle.
std::vector<std::string> FilesHolding(const std::filesystem::path& folder, const std::string& needle)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        // Read as binary and as a whole, so the text is searched byte for byte and a match may lie
        // anywhere in the file. A file that cannot be opened reads as empty and is not listed.
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find(needle) != std::string::npos)
            found.push_back(entry.path().string());
    }
    return found;
}

TEST_F(ConfigTest, CloudConnectionNeverLogsThePassword)
{
    // An unusual text, so that a match in some file cannot be there by chance.
    const std::string password = "Pw-7f3e9a2c-unique";
    AskActive("CONFIG SetCloudConnection true \"robot-17\" \"alice\" \"" + password + "\"");
    // The order matters: the client is switched off, gets its new ID and credentials, and is
    // switched on last, so it never runs with a mixture of old and new settings.
    EXPECT_EQ(m_Cloud->Take(),
              (Strings{"SetEnabled false", "SetClientId robot-17", "SetCredentials alice", "SetEnabled true"}));
    EXPECT_TRUE(TakeSave());
    const Strings info = Lines(Level::INFO);
    EXPECT_TRUE(Has(info,
                    "CRI-Server: Received SetCloudConnection: enabled=true, client ID='robot-17', user "
                    "name='alice', has password=yes"));
    // The answer carries the client ID but neither the user name nor the password.
    EXPECT_EQ(AskPassive("CONFIG GetCloud"), Strings{"CONFIG Cloud True True False \"robot-17\" \"\" \"\" \"\" \"\""});
    // Neither the log files of this run nor any other file holds it.
    Zorvan::Log::instance()->addInternal(Level::INFO, "flush");
    const std::filesystem::path here = std::filesystem::current_path();
    EXPECT_EQ(FilesHolding(here, password), Strings{});
    EXPECT_EQ(FilesHolding(m_Root.Path(), password), Strings{});
    // Guards the searches against passing for the wrong reason: finding no password means
    // something only if the log of this run was among the files searched. The line with "has
    // password=yes" serves as the marker for that.
    bool logFileSeen = false;
    for (const auto& writer : Zorvan::Log::instance()->writers)
        if (const auto file = std::dynamic_pointer_cast<Zorvan::Logging::FileLogWriter>(writer)) {
            // An empty folder stands for the current directory. It has to be replaced, since the
            // directory iterator cannot open an empty path.
            const std::filesystem::path folder = file->GetFolder().empty() ? here : file->GetFolder();
            logFileSeen = logFileSeen || !FilesHolding(folder, "has password=yes").empty();
            EXPECT_EQ(FilesHolding(folder, password), Strings{});
        }
    EXPECT_TRUE(logFileSeen) << "the run's log file was not found";

    // An empty password clears the credentials and leaves the client off.
    AskActive("CONFIG SetCloudConnection true \"robot-17\" \"alice\" \"\"");
    // The message asks for enabled=true, but without a password the closing SetEnabled true is
    // left out, and the earlier credentials are gone.
    EXPECT_EQ(m_Cloud->Take(), (Strings{"SetEnabled false", "SetClientId robot-17", "ClearCredentials"}));
    EXPECT_FALSE(m_Cloud->IsEnabled());
    EXPECT_FALSE(m_Cloud->AreCredentialsSet());
    EXPECT_TRUE(Has(Lines(Level::INFO),
                    "CRI-Server: Received SetCloudConnection: enabled=true, client "
                    "ID='robot-17', user name='alice', has password=no"));
    EXPECT_TRUE(TakeSave());

    // Only the switch; incomplete parameters change nothing.
    AskActive("CONFIG SetCloudConnection TRUE");
    // With the switch alone, the ID and credentials are not touched and there is no SetEnabled
    // false first. Unlike the full form, this one asks for no save.
    EXPECT_EQ(m_Cloud->Take(), Strings{"SetEnabled true"});
    EXPECT_FALSE(TakeSave());
    // The closing quote is missing, so the parameters cannot be split. The client must see no call
    // at all, not even the SetEnabled false that begins a full change.
    AskActive("CONFIG SetCloudConnection true \"robot-17\" \"alice");
    EXPECT_EQ(m_Cloud->Take(), Strings{});
    EXPECT_TRUE(
        Has(Lines(Level::ERROR), "CRI-Server: Could not parse CONFIG SetCloudConnection: Incomplete parameters"));
    AskPassive("CONFIG SetCloudConnection false");
    EXPECT_EQ(m_Cloud->Take(), Strings{});
}

TEST_F(ConfigTest, CloudInfo)
{
    AskActive("CONFIG SetCloudInfo \"Robo One\" \"ACME\" \"cam env\" \"cam work\"");
    EXPECT_TRUE(TakeSave());
    EXPECT_TRUE(Has(Lines(Level::INFO),
                    "CRI-Server: Received SetCloudInfo: robot name='Robo One', robot "
                    "owner='ACME', camera environment='cam env', camera workarea='cam work'"));
    // A new client's id is the device's (its first 8 characters).
    const std::string device = Zorvan::DeviceIdentity::Instance()->GetDeviceID();
    // More than eight characters are required, so that taking the first eight really shortens the
    // ID and the comparison below tells a short ID from the full one.
    ASSERT_GT(device.size(), 8u);
    const std::string clientId = device.substr(0, 8);
    // After the three switches come the client ID, robot name, owner, camera environment and
    // camera work area, each in quotes, because names such as "Robo One" contain blanks.
    EXPECT_EQ(AskPassive("CONFIG GetCloud"),
              Strings{"CONFIG Cloud False False False \"" + clientId +
                      "\" \"Robo One\" \"ACME\" \"cam env\" \"cam work\""});
    // Without the cameras they become empty.
    AskActive("CONFIG SetCloudInfo \"Robo Two\" \"ACME\"");
    EXPECT_TRUE(TakeSave());
    EXPECT_EQ(m_Cloud->GetCameraEnvironment(), "");
    // Forgets the calls of the two accepted commands, so that the empty list below speaks for the
    // refused one alone.
    m_Cloud->Take();
    // One name only: the error, and nothing changes or is saved.
    AskActive("CONFIG SetCloudInfo \"Robo Three\"");
    EXPECT_TRUE(Has(Lines(Level::ERROR), "CRI-Server: Could not parse CONFIG SetCloudInfo: Incomplete parameters"));
    EXPECT_EQ(m_Cloud->Take(), Strings{});
    EXPECT_EQ(m_Cloud->GetRobotName(), "Robo Two");
    EXPECT_EQ(m_Cloud->GetRobotOwner(), "ACME");
    EXPECT_FALSE(TakeSave());
}

// ---- Position interface, gamepad, project file ------------------------------------------------------

TEST_F(ConfigTest, PositionInterface)
{
    const std::string head = "CMD PositionInterface " + std::to_string(m_Robot->GetPositionInterfacePort()) + " ";
    // The steps build on each other and must stay in this order: stopping while stopped, starting,
    // starting again, stopping. A save is expected just for the two that change the state, the
    // second and the fourth.
    const struct {
        const char* word;
        const char* line;
        bool started;
        bool saves;
    } steps[] = {
        {"false", "CRIServer: Requesting Position Interface stop but is not started", false, false},
        {"TRUE", "CRIServer: Requesting Position Interface start", true, true},
        {"true", "CRIServer: Requesting Position Interface start but is already started", true, false},
        {"False", "CRIServer: Requesting Position Interface stop", false, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.word);
        const Strings replies = AskActive(std::string("CONFIG SetPositionInterface ") + step.word);
        ASSERT_EQ(replies.size(), 1u);
        // Compares the beginning only, up to the port. The two words after it depend on how far
        // the start or stop has got when the answer is written.
        EXPECT_EQ(replies[0].rfind(head, 0), 0u) << replies[0];
        EXPECT_TRUE(Has(Lines(Level::INFO), step.line));
        // Starting and stopping may take effect after the answer, so the state is waited for and
        // not read once.
        EXPECT_TRUE(WaitFor([&] { return m_Robot->IsPositionInterfaceStarted() == step.started; }));
        EXPECT_EQ(TakeSave(), step.saves);
    }
    // Other words only answer.
    EXPECT_EQ(AskActive("CONFIG SetPositionInterface maybe"),
              Strings{head + "false " + (m_Robot->IsPositionInterfaceInUse() ? "true" : "false")});
    EXPECT_EQ(AskPassive("CONFIG GetPositionInterface").size(), 1u);
    EXPECT_FALSE(TakeSave());
}

TEST_F(ConfigTest, JoypadTextMustBeOneWellFormedElement)
{
    const std::string good = "<Joypad Name=\"pad\"><JoypadCore Deadzone=\"0.1\"/></Joypad>";
    AskActive("CONFIG SetJoypad " + good);
    // The configuration is kept as the text that was sent, character for character, not parsed and
    // written anew.
    EXPECT_EQ(m_Project->GetGamepadConfiguration(), good);
    // Three ways to be no single element: a child that is not closed, two elements side by side,
    // and text that breaks off. Each must leave the earlier configuration in place.
    for (const char* bad : {"<Joypad Name=\"pad\"><JoypadCore></Joypad>", "<Joypad/><Other/>", "<Joypad"}) {
        SCOPED_TRACE(bad);
        AskActive(std::string("CONFIG SetJoypad ") + bad);
        EXPECT_EQ(Lines(Level::ERROR).size(), 1u);
        EXPECT_EQ(m_Project->GetGamepadConfiguration(), good);
    }
    AskPassive("CONFIG SetJoypad <Joypad Name=\"other\"/>");
    EXPECT_EQ(m_Project->GetGamepadConfiguration(), good);
}

bool XmllintAccepts(const std::filesystem::path& file)
{
    // Has a second, independent parser judge the file, so an error in the program's own XML code
    // cannot hide itself. With --noout the exit code alone carries the result, 0 for well-formed.
    // Not finishing within ten seconds counts as not accepted. The argument list starts with the
    // program's own name.
    System::Process lint;
    lint.Start("/usr/bin/xmllint", {"xmllint", "--noout", file.string()}, {});
    return lint.Wait(std::chrono::seconds(10)) && lint.ExitCode() == 0;
}

TEST_F(ConfigTest, ProjectXmlEditsLeaveAWellFormedFile)
{
    // The XML travels inside quotes, so its own quotes are escaped. What should arrive is an
    // element with Enabled="1" and a Note holding the entity &amp;, which must not turn into a
    // bare ampersand in the file.
    AskActive(
        "CONFIG PROJECT_XML UPDATE ProjectFile/Environment \"<Cloud Enabled=\\\"1\\\" Note=\\\"a &amp; b\\\"/>\"");
    ASSERT_TRUE(XmllintAccepts(m_ProjectFile));
    // The file is read from disk after each edit, since these commands are expected to change the
    // project file itself and not just the project in memory.
    std::string text = ReadWholeFile(m_ProjectFile);
    EXPECT_NE(text.find("<Cloud Enabled=\"1\""), std::string::npos) << text;
    AskActive("CONFIG PROJECT_XML REMOVE ProjectFile/Environment/Viewport");
    ASSERT_TRUE(XmllintAccepts(m_ProjectFile));
    text = ReadWholeFile(m_ProjectFile);
    EXPECT_EQ(text.find("Viewport"), std::string::npos) << text;
    DrainRelay();

    AskActive("CONFIG PROJECT_XML UPDATE ProjectFile/Environment");
    // A single argument is taken as the path even if it looks like XML, so the new XML is empty
    // and the line is the same as for the command before.
    AskActive("CONFIG PROJECT_XML UPDATE \"<Cloud/>\"");
    AskActive("CONFIG PROJECT_XML REMOVE");
    EXPECT_EQ(Lines(Level::ERROR),
              (Strings{"CRIServer: Could not update project XML: path or new XML empty",
                       "CRIServer: Could not update project XML: path or new XML empty",
                       "CRIServer: Could not remove element from project XML: path empty"}));
    // Broken XML is refused by the project manager; the file stays sound.
    AskActive("CONFIG PROJECT_XML UPDATE ProjectFile/Environment \"<Cloud>\"");
    EXPECT_TRUE(XmllintAccepts(m_ProjectFile));
    AskPassive("CONFIG PROJECT_XML REMOVE ProjectFile/Environment");
    // The path names the whole Environment element, so a request let through from the passive
    // client could not be overlooked.
    EXPECT_NE(ReadWholeFile(m_ProjectFile).find("<Environment"), std::string::npos);
}

// ---- Configuration tool and network ----------------------------------------------------------------

class ConfigNetworkTest : public ConfigTest {
protected:
    // Points the network queries at prepared files and an empty tool folder, so the answers do not
    // depend on the machine that runs the test. The cached tool version is dropped too, or a test
    // could see what an earlier one had found.
    void SetUp() override
    {
        ConfigTest::SetUp();
        Zorvan::Network::Info::Settings settings;
        settings.rootPrefix = TestDataPath("cri/dhcpcd").string();
        settings.binaryPath = m_Tools.Path().string();
        settings.iwconfigTool = (m_Tools.Path() / "no-iwconfig").string();
        Zorvan::Network::Info::SetSettings(settings);
        Zorvan::Network::Info::ResetQuilletVersionCache();
    }
    // Settings and cached version are shared beyond this fixture, so both are put back before the
    // base class cleans up; later tests would otherwise look into a temporary folder.
    void TearDown() override
    {
        Zorvan::Network::Info::SetSettings(Zorvan::Network::Info::Settings());
        Zorvan::Network::Info::ResetQuilletVersionCache();
        ConfigTest::TearDown();
    }
    // GoogleTest makes a new fixture object for each test, so the folder starts empty, and a tool
    // written by one test is not there for the next.
    TempDir m_Tools{"bin"};
};

TEST_F(ConfigNetworkTest, NegativeAnswersWithoutTheTools)
{
    EXPECT_EQ(AskPassive("CONFIG GetQuilletVersion"), Strings{"CONFIG Quillet false 0.0"});
    EXPECT_EQ(AskPassive("CONFIG IsWiFiConfigSupported"),
              Strings{"CONFIG IsWiFiConfigSupported false \"could not get configurator version\""});
    EXPECT_EQ(AskPassive("CONFIG IsEthernetConfigSupported"),
              Strings{"CONFIG IsEthernetConfigSupported false \"could not get configurator version\""});
    EXPECT_EQ(AskPassive("CONFIG GetWiFiStatus"), Strings{"CONFIG WiFiStatus false Error 0.000000 0.000000 \"\""});
    // This one succeeds without the tool, because the addresses come from the dhcpcd files below
    // rootPrefix. An interface without routers keeps its "Routers" word, which leaves the blank at
    // the end.
    EXPECT_EQ(AskPassive("CONFIG GetStaticIPConfiguration"),
              Strings{"CONFIG StaticIPConfig eth0 Addresses 192.168.0.10/24 192.168.0.9/24 Routers 192.168.0.1 "
                      "wlan0 Addresses 10.1.0.5/16 Routers "});
}

TEST_F(ConfigNetworkTest, ToolVersionAndEmptyStaticSettings)
{
    // A small shell script plays the tool and prints the version line to be parsed. It has to
    // exist before the first question of this test, as the version found is cached.
    const std::filesystem::path tool = m_Tools.WriteFile("Quillet", "#!/bin/sh\necho 'Quillet Version 1.5'\n");
    // A script just written is normally not executable, and without this right it could not be run
    // as the tool.
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    EXPECT_EQ(AskPassive("CONFIG GetQuilletVersion"), Strings{"CONFIG Quillet true 1.5"});
    EXPECT_EQ(AskPassive("CONFIG IsWiFiConfigSupported"), Strings{"CONFIG IsWiFiConfigSupported true \"\""});

    // Starts from the current settings, so that changing rootPrefix leaves the tool folder chosen
    // in SetUp as it is.
    Zorvan::Network::Info::Settings settings = Zorvan::Network::Info::GetSettings();
    settings.rootPrefix = m_Tools.Path().string(); // no dhcpcd.conf at all
    Zorvan::Network::Info::SetSettings(settings);
    // Without a configuration file both interfaces are still named, with empty lists, so a client
    // can read the answer in the same way as a filled one.
    EXPECT_EQ(AskPassive("CONFIG GetStaticIPConfiguration"),
              Strings{"CONFIG StaticIPConfig eth0 Addresses Routers wlan0 Addresses Routers "});
}

} // namespace
} // namespace ZorvanTest
