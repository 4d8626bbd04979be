// NAVIGATION, PLTF and SENSOR over real connections on loopback: an active
// and a passive client, the simulated gantry with or without a platform,
// the process's navigation and sensor hubs. SLAM runs on the "loop" hall of
// the navigation tests, its scans fed to the hub through the control
// cycle; the simulated contour client draws its scans from the same hall.
// Numbers are checked against python3's '%g' and '%.3g' text of the same
// float.

#include "ManagerTestSupport.h"
#include "NavigationTestSupport.h"

#include "cri/CRINavigationScan.h"
#include "missions/IPOPltf.h"
#include "missions/MissionRobotBinding.h"
#include "navigation/NavigationMaster.h"
#include "platform/SensorMaster.h"
#include "project/ProjectManager.h"

#include "support/PlatformFiles.h"
#include "support/PlatformStub.h"
#include "support/StressDuration.h"
#include "support/navigation/ScanWorld.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <sstream>

namespace ZorvanTest {
namespace {

using Zorvan::CRIServer;
using Zorvan::MissionInterpreter;
using Zorvan::SensorMaster;
using Zorvan::Logging::LogLevel;
using Zorvan::Navigation::NavigationMaster;

// The platform file "Hall": the mecanum fixture with a SLAM section and a
// simulated contour client in the hall.
std::string HallPlatform()
{
    // The SLAM section and the interface are both put in front of the closing tag, which is
    // written again at the end. MapName "hall" matches the copy of the loop map that SetUp places
    // at Data/Maps/hall.xml.
    return Replaced(PlatformFixture("Mecanum.xml"), "</MobilePlatform>",
                    std::string(SlamSection) +
                        "<Interface><Contour Name=\"Sim\" Type=\"Contour\" IP=\"127.0.0.1\" Port=\"1\" "
                        "Simulated=\"1\" MapName=\"hall\"/></Interface></MobilePlatform>");
}

// The mission interpreter with its control calls recorded; the real one
// otherwise (its hooks and its current command).
class RecordingMissions : public Zorvan::ProgramsPltf::IPOPltf {
public:
    using IPOPltf::IPOPltf;
    // Counts the call before it decides, so a refused start is counted as well. The base class is
    // not called: an accepted start runs no mission.
    bool Start() override
    {
        ++starts;
        return !refuse;
    }
    // A fixed text, which the refusal test expects to find again behind "CMDERROR 7".
    const char* LastStartRefusal() const override { return "no mission loaded"; }
    std::atomic<bool> refuse{false};
    // Only the reason is kept; like Stop, it does not pass the call on to the real interpreter.
    void Pause(StopReasonPltf reason) override { pauses.push_back(reason); }
    void Stop(StopReasonPltf reason, const std::string&) override { stops.push_back(reason); }
    std::atomic<int> starts{0};
    // Read after the request's reply (the reader thread wrote them before).
    std::vector<int> pauses;
    // A plain vector like pauses, and under the same rule: read it only after the reply to the
    // request that caused the entry.
    std::vector<int> stops;
};

// Shared by the NAVIGATION tests: the hubs back to their idle state.
void ResetHubs()
{
    // Both hubs live as long as the process, so flags, a grid or a frozen map would carry over
    // into the next test. SetUp and TearDown both call this. The threads are stopped before their
    // flags and data are reset.
    NavigationMaster& navigation = NavigationMaster::Instance();
    navigation.Stop();
    navigation.DeactivateSLAM();
    navigation.FreezeMapping(false);
    navigation.m_AddToGrid.store(false);
    navigation.m_GridActive.store(false);
    navigation.SetOccupancyGrid(nullptr);
    SensorMaster& sensors = SensorMaster::Instance();
    sensors.Stop();
    sensors.m_ContourActive.store(false);
    sensors.m_LidarActive.store(false);
    sensors.m_PointcloudActive.store(false);
    sensors.m_TrackingSensorActive.store(false);
    sensors.m_ToFActive.store(false);
    // Puts the scanner's port pattern back, since the RestartSensorMaster test points it at a
    // temporary folder.
    sensors.m_Lidar.SetFallbackPorts("/dev/ttyUSB%d", {});
    Zorvan::CRINavigationScan::Instance().Clear();
}

// A frame the test expects: the request id, or -1 for the running id.
struct Expected {
    // With -1, ExpectFrames asks only that the id is not 7, the id the tests give their requests;
    // the running id itself is not predicted.
    int id;
    std::string payload;
};

// Gives each test a project with the Hall platform and its map on disk, and, through StartRobot, a
// robot with one active and one passive client. Tests send a request with AskNav and compare all
// it brought with ExpectFrames. No publication pass runs here, so frames are answers to requests
// or to direct calls.
class NavigationTest : public CRITest {
protected:
    void SetUp() override
    {
        // The base comes first, since the files below are written under its m_Root. The hubs are
        // reset next, before a test can start anything on them.
        CRITest::SetUp();
        ResetHubs();
        m_Root.WriteFile("Data/MobilePlatforms/Hall/Hall.xml", HallPlatform());
        std::filesystem::create_directories(m_Root / "Data/Maps");
        std::filesystem::copy_file(Navigation::ScanWorld::File("loop"), m_Root / "Data/Maps/hall.xml");
        // Names the Hall platform. The write time of this file is also how the tests see that a
        // request saved the project.
        m_Root.WriteFile("Data/Projects/Nav.prj",
                         "<?xml version=\"1.0\"?>\n<ProjectFile><MobilePlatform Type=\"Mecanum\" "
                         "File=\"Hall\"/></ProjectFile>\n");
        m_ProjectManager = std::make_shared<Zorvan::ProjectManager>((m_Root / "Data/Projects/Nav.prj").string());
        // Replaces the project manager's sleep with nothing, so its waits cost the tests no time.
        m_ProjectManager->SetSleepFunction([](std::chrono::nanoseconds) {});
        m_Project = m_ProjectManager;
    }
    void TearDown() override
    {
        // Connections go before the robot, and the hubs are reset only when the robot's cycle is
        // gone. The contour source is emptied last because the one SlamTest installs captures its
        // fixture.
        m_Connections.clear();
        m_Robot.reset();
        ResetHubs();
        NavigationMaster::Instance().SetContourSource({});
        CRITest::TearDown();
    }

    // The robot with the recording mission interpreter, with or without a
    // platform, its cycle running; then the active and the passive client.
    void StartRobot(bool platform)
    {
        // The factory is set just for the one construction and emptied right after it, so no other
        // robot gets a recording interpreter.
        Zorvan::RobotMaster::SetMissionInterpreterFactory([](Zorvan::RobotMaster& robot) {
            return std::make_unique<RecordingMissions>(Zorvan::ProgramsPltf::BindMissionRobot(robot));
        });
        m_Robot = std::make_shared<Zorvan::RobotMaster>(0, true);
        Zorvan::RobotMaster::SetMissionInterpreterFactory({});
        m_Robot->Init("TestRobot", "Gantry", "CRIGantry.xml");
        ASSERT_FALSE(SeriousFail()) << Reason();
        if (platform)
            m_Robot->SetPlatformKinematic(std::make_shared<StubPlatform>(4u));
        StartCycle(*m_Robot);
        // Open also fills in the server-side connection, which is then made the active one. The
        // passive client connects after that and is not given the role.
        m_Active = Open(m_ActiveConnection);
        m_ActiveConnection->SetActive(true, false);
        m_Passive = Open(m_PassiveConnection, true, nullptr, 2);
        // The role message, then nothing pending.
        AskNav(*m_Active, 0, "NAVIGATION qSLAMState");
        // Takes the warnings of the start out of the way, so that a test's own call of Logged
        // deals with what its requests caused.
        m_Warnings = Logged(LogLevel::WARN);
    }
    // Casting to a reference throws when the robot holds some other interpreter; a test cannot go
    // on with the wrong one.
    RecordingMissions& Missions() { return dynamic_cast<RecordingMissions&>(*m_Robot->GetMissionInterpreter()); }

    // The frames a request brought, up to the reply to a closing
    // qSLAMState (whatever the SLAM state).
    static std::vector<Frame> AskNav(Client& client, int id, const std::string& body)
    {
        // Collects without guessing a waiting time: the closing request is sent right behind the
        // real one on the same connection, so whatever arrives before its answer belongs to the
        // real one. A request that gets no answer thus yields an empty list at once.
        client.SendFrame(id, body);
        client.SendFrame(CloseId, "NAVIGATION qSLAMState");
        std::vector<Frame> before;
        for (;;) {
            const std::optional<Frame> frame = client.Read(std::chrono::seconds(30));
            if (!frame) {
                // A missing answer is recorded as a failure, yet the frames read so far are
                // returned. Callers that index into the result therefore check its size first.
                ADD_FAILURE() << "no reply to the closing request after " << body;
                return before;
            }
            // Both the id and the text must match, because the request itself is often answered by
            // an equal state line. For qSLAMState with id 7, the line under 7 is kept and the one
            // under 9998 ends the reading.
            if (frame->id == CloseId && frame->payload.rfind("INFO SLAMState ", 0) == 0)
                return before;
            // The publication pass is not driven here; anything else is the request's.
            before.push_back(*frame);
        }
    }
    // Reserved for the closing request: a test that used it as its own id would have its first
    // state line taken for the end.
    static constexpr int CloseId = 9998;

    static void ExpectFrames(const std::vector<Frame>& frames, const std::vector<Expected>& expected,
                             const std::string& what)
    {
        // The count is checked first and leaves the function on a mismatch, so the loop cannot run
        // past the shorter list. Frames are then compared one by one, in order.
        ASSERT_EQ(frames.size(), expected.size()) << what << ": " << testing::PrintToString(frames);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i].payload, expected[i].payload) << what;
            // Some answers come under the server's running id although they name the request in
            // their text: "CMDACK 7" is expected with an id other than 7.
            if (expected[i].id >= 0)
                EXPECT_EQ(frames[i].id, expected[i].id) << what << ": " << frames[i].payload;
            else
                EXPECT_NE(frames[i].id, 7) << what << " under the running id: " << frames[i].payload;
        }
    }

    // SLAM on through the client, as an operator switches it on.
    void SwitchSlamOn()
    {
        // Turns SLAM on by the request itself, so the project's save and the replies are part of
        // the check. The frames are fetched first, which ensures the request has been handled
        // before the flag is read.
        const std::vector<Frame> frames = AskNav(*m_Active, 7, "NAVIGATION RestartNavThread 1");
        ASSERT_TRUE(NavigationMaster::Instance().m_SLAMActive.load())
            << testing::PrintToString(Logged(LogLevel::ERROR));
        // The state appears twice, once from the restart and once as the line that closes a
        // NAVIGATION request, with the sensor list in between.
        ExpectFrames(frames, {{7, "INFO SLAMState 1"}, {7, "INFO SensorList contour"}, {7, "INFO SLAMState 1"}},
                     "RestartNavThread 1");
    }

    std::shared_ptr<Zorvan::ProjectManager> m_ProjectManager;
    // The warnings before the clients came.
    std::vector<std::string> m_Warnings;
    // Plain pointers that do not own: the connections belong to m_Connections, so these dangle
    // once that is cleared.
    CRIServer* m_ActiveConnection = nullptr;
    CRIServer* m_PassiveConnection = nullptr;
    std::unique_ptr<Client> m_Active;
    std::unique_ptr<Client> m_Passive;
};

// ---- NAVIGATION, PLTF and SENSOR with SLAM off --------------------------------------------

struct RowCase {
    // The request text is sent by both clients with id 7. The platform flag picks the round in
    // which the row runs, and the two lists hold all frames each client may get, in order.
    const char* body;
    bool platform;
    std::vector<Expected> active;
    std::vector<Expected> passive;
};

// An empty list means that silence is required, as for the unknown SENSOR and PLTF words, while an
// unknown NAVIGATION word still gets the state line. The rows of a round share one robot and run
// from top to bottom, so a row that leaves a state behind affects the rows after it.
const std::vector<RowCase> SlamOffCases = {
    {"NAVIGATION Unknown", false, {{7, "INFO SLAMState 0"}}, {{7, "INFO SLAMState 0"}}},
    {"NAVIGATION qSLAMState", false, {{7, "INFO SLAMState 0"}}, {{7, "INFO SLAMState 0"}}},
    {"NAVIGATION RequestSLAMParameters", false, {{7, "INFO SLAMState 0"}}, {{7, "INFO SLAMState 0"}}},
    {"NAVIGATION RequestMarkerPoses",
     false,
     {{-1, "NAV TARGETMARKER"}, {7, "INFO SLAMState 0"}},
     {{-1, "NAV TARGETMARKER"}, {7, "INFO SLAMState 0"}}},
    {"NAVIGATION RequestParticles", false, {{7, "INFO SLAMState 0"}}, {{7, "INFO SLAMState 0"}}},
    {"NAVIGATION RequestGrid", false, {{7, "INFO SLAMState 0"}}, {{7, "INFO SLAMState 0"}}},
    {"NAVIGATION StartMission", false, {{7, "INFO SLAMState 0"}}, {{7, "INFO SLAMState 0"}}},
    {"NAVIGATION StartMission", true, {{-1, "CMDACK 7"}, {7, "INFO SLAMState 0"}}, {{7, "INFO SLAMState 0"}}},
    {"NAVIGATION RestartNavThread 0",
     false,
     {{7, "INFO SLAMState 0"}, {7, "INFO SensorList "}, {7, "INFO SLAMState 0"}},
     {{7, "INFO SLAMState 0"}}},
    {"NAVIGATION freezeMapping 1", false, {{7, "INFO SLAMState 0"}}, {{7, "INFO SLAMState 0"}}},
    {"NAVIGATION UpdateSLAMParameters 0 1 2 0.1 3 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1 0.1",
     false,
     {{7, "INFO SLAMState 0"}},
     {{7, "INFO SLAMState 0"}}},
    {"PLTF RequestInfo", false, {{-1, "PLTF Info #NONE"}}, {{-1, "PLTF Info #NONE"}}},
    {"PLTF RequestInfo", true, {{-1, "PLTF Info "}}, {{-1, "PLTF Info "}}},
    {"PLTF Other", true, {}, {}},
    {"SENSOR ListSensors", false, {{7, "INFO SensorList "}}, {{7, "INFO SensorList "}}},
    {"SENSOR RequestVoltage", false, {{7, "SENSOR Voltage -1"}}, {{7, "SENSOR Voltage -1"}}},
    {"SENSOR RequestPointcloud", false, {}, {}},
    {"SENSOR RequestContour", false, {}, {}},
    {"SENSOR RestartSensorMaster 1", false, {}, {}},
    {"SENSOR Unknown", false, {}, {}},
};

TEST_F(NavigationTest, RequestsWithSlamOffAnswerAsTheirRulesSay)
{
    // Summed over both rounds, since the log is read once in each. The row with the short
    // parameter set has no platform and so runs in the first round only.
    long warnings18 = 0;
    for (bool platform : {false, true}) {
        // Builds a new robot and new clients in each round, so the start counter begins at 0
        // again.
        StartRobot(platform);
        for (const RowCase& c : SlamOffCases) {
            // StartMission and PLTF RequestInfo stand in the table twice with different answers;
            // without this filter they would run against the wrong robot.
            if (c.platform != platform)
                continue;
            SCOPED_TRACE(std::string(c.body) + (platform ? " (platform)" : ""));
            // The same id is used for both clients. That is no conflict, because each reads only
            // its own connection.
            ExpectFrames(AskNav(*m_Active, 7, c.body), c.active, "active");
            ExpectFrames(AskNav(*m_Passive, 7, c.body), c.passive, "passive");
        }
        // Only the active client's StartMission started the mission.
        EXPECT_EQ(Missions().starts.load(), platform ? 1 : 0);
        const std::vector<std::string> warnings = Logged(LogLevel::WARN);
        warnings18 += std::count(warnings.begin(), warnings.end(),
                                 "CRI-Server: Parsing SLAM-Parameter-Message failed. Only found 18 parameters but "
                                 "expected 19");
        // The connections of this round must be gone before StartRobot replaces the robot at the
        // top of the next one.
        m_Connections.clear();
        m_Active.reset();
        m_Passive.reset();
    }
    // The active client's short parameter set was reported with its 18
    // values; the passive one's never ran.
    EXPECT_EQ(warnings18, 1);
}

TEST_F(NavigationTest, AMissionStartThatIsRefusedAnswersWithTheReasonNotAnAcknowledgement)
{
    // The start needs a platform to get as far as the interpreter: without one, the table above
    // expects neither an acknowledgement nor an error.
    StartRobot(true);
    Missions().refuse = true;
    // The error comes in place of the acknowledgement and, like it, under the running id. The
    // state line follows a refused start too.
    ExpectFrames(AskNav(*m_Active, 7, "NAVIGATION StartMission"),
                 {{-1, "CMDERROR 7 no mission loaded"}, {7, "INFO SLAMState 0"}}, "refused");
    EXPECT_EQ(Missions().starts.load(), 1);
}

// AskNav returns only after the server has answered, so the recorded vectors are complete when
// they are read.
TEST_F(NavigationTest, MissionRowsStopAndPauseForEveryClientAndLoadMapStopsWithoutAName)
{
    StartRobot(true);
    AskNav(*m_Passive, 7, "NAVIGATION StopMission");
    AskNav(*m_Passive, 7, "NAVIGATION PauseMission");
    AskNav(*m_Active, 7, "NAVIGATION LoadMap");
    AskNav(*m_Active, 7, "NAVIGATION ClearMap");
    // A passive client's LoadMap and ClearMap change nothing.
    AskNav(*m_Passive, 7, "NAVIGATION LoadMap");
    AskNav(*m_Passive, 7, "NAVIGATION ClearMap");
    // The passive StopMission gives USER, then the active LoadMap and ClearMap give PLAN each. Had
    // the passive client's LoadMap or ClearMap stopped the mission as well, the list would be
    // longer than three.
    EXPECT_EQ(Missions().stops,
              (std::vector<int>{MissionInterpreter::USER, MissionInterpreter::PLAN, MissionInterpreter::PLAN}));
    EXPECT_EQ(Missions().pauses, (std::vector<int>{MissionInterpreter::USER}));
}

TEST_F(NavigationTest, SensorListAndContourOfTheSimulatedClient)
{
    StartRobot(false);
    SensorMaster& sensors = SensorMaster::Instance();
    // The sensor hub is set up from the platform file directly, as this robot carries no platform.
    ASSERT_EQ(sensors.Init("Hall", 10.0f), 0);
    // Only the flag is set; no scanner is started. It is enough to bring a second "contour" into
    // the list.
    sensors.m_LidarActive.store(true); // a scanner beside the contour client
    ExpectFrames(AskNav(*m_Passive, 7, "SENSOR ListSensors"), {{7, "INFO SensorList contour contour"}}, "list");
    sensors.m_LidarActive.store(false);

    // The simulated client's scan of the hall, taken by the hub as the
    // cycle would (this robot has no platform, so its cycle does not).
    sensors.UpdatePose(DataTypes::Pose(1.5f, 1.5f, 0.3f)); // in the corridor of the hall
    // The pose is set before the loop starts, so the first scan is already drawn from inside the
    // hall.
    sensors.StartLoop();
    // The client's loop announces a finished scan through this flag, and UpdateRangeScan then
    // moves it into the hub. Calling it earlier could leave the contour empty.
    ASSERT_TRUE(WaitFor([&] { return sensors.m_ContourClient.m_NewData.load(); }, std::chrono::seconds(30)));
    sensors.UpdateRangeScan();
    std::vector<DataTypes::Vector3> contour;
    sensors.GetContour(contour);
    ASSERT_FALSE(contour.empty());

    // No state line follows a SENSOR request, so the contour is the only frame.
    const std::vector<Frame> frames = AskNav(*m_Active, 7, "SENSOR RequestContour");
    ASSERT_EQ(frames.size(), 1u);
    const std::vector<std::string> words = Words(frames[0].payload);
    ASSERT_EQ(words.size(), 4 + 2 * contour.size());
    EXPECT_EQ(words[0] + " " + words[1], "SENSOR CONTOUR");
    EXPECT_EQ(words[2], std::to_string(contour.size()));
    EXPECT_EQ(words[3], "0");
    std::vector<double> values;
    for (const DataTypes::Vector3& p : contour) {
        values.push_back(p.x);
        values.push_back(p.y);
    }
    // Python returns two texts for each value, '%g' and then '%.3g'. The three-digit text of value
    // i is therefore at 2 * i + 1: for value 5, texts 10 and 11, of which 11 is used.
    const std::vector<std::string> python = PythonTexts(values, {"%g", "%.3g"});
    ASSERT_EQ(python.size(), 2 * values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        ASSERT_EQ(words[4 + i], python[2 * i + 1]) << "value " << i;

    // The simulation's map: a name below Data/Maps only.
    DrainRelay();
    // Refused and accepted names get the same reply, so only the log tells them apart: one warning
    // for "../hall" and none for "hall".
    ExpectFrames(AskNav(*m_Active, 7, "NAVIGATION SwitchSimulationMap ../hall"), {{7, "INFO SLAMState 0"}}, "outside");
    const std::vector<std::string> warnings = Logged(LogLevel::WARN);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& w) {
                                return w.find("SwitchSimulationMap: map name refused: '../hall'") != std::string::npos;
                            }),
              1)
        << testing::PrintToString(warnings);
    ExpectFrames(AskNav(*m_Active, 7, "NAVIGATION SwitchSimulationMap hall"), {{7, "INFO SLAMState 0"}}, "inside");
    EXPECT_TRUE(Logged(LogLevel::WARN).empty());
}

TEST_F(NavigationTest, PointCloudOfTheEmulatedCloudSensor)
{
    StartRobot(false);
    // The network sensor emulator of the sensor tests, answering every
    // request with two points.
    const TempDir scratch("cloud");
    System::Process emulator;
    System::ProcessOptions options;
    options.pipeStdout = true;
    // The last argument is the emulator's fixed answer, two points of three numbers each.
    emulator.Start("/usr/bin/python3",
                   {"python3", TestDataPath("platform/sensor_server.py").string(), "--record",
                    (scratch.Path() / "record.txt").string(), "--reply",
                    "3DSTART*1.23456 -0.5 2*12.345 0.0000125 7*3DEND*"},
                   options);
    // The emulator prints its port as its first line. Waiting for the line's end keeps a half-read
    // number from being used, such as "54" out of "5412".
    std::string out;
    ASSERT_TRUE(WaitFor(
        [&] {
            emulator.ReadStdout(out);
            return out.find('\n') != std::string::npos;
        },
        std::chrono::seconds(30)));
    const int port = std::stoi(out);
    // Written only now because the port is known only once the emulator runs.
    m_Root.WriteFile("Data/MobilePlatforms/Cloud/Cloud.xml",
                     "<MobilePlatform><Interface><Pointcloud Name=\"Cloud\" IP=\"127.0.0.1\" Port=\"" +
                         std::to_string(port) + "\"/></Interface></MobilePlatform>");
    SensorMaster& sensors = SensorMaster::Instance();
    ASSERT_EQ(sensors.Init("Cloud", 10.0f), 0);
    sensors.StartLoop();
    ASSERT_TRUE(WaitFor([&] { return sensors.m_PointcloudClient.m_NewData.load(); }, std::chrono::seconds(30)));
    const std::vector<std::string> python =
        PythonTexts({1.23456f, -0.5f, 2.0f, 12.345f, 0.0000125f, 7.0f}, {"%g", "%.3g"});
    // The message starts with the number of points and ends with a space after the last number, so
    // each number is appended with its own space.
    std::string expected = "SENSOR POINTCLOUD 2 ";
    // Starts at 1 and takes each second text, which is the '%.3g' one of each pair.
    for (std::size_t i = 1; i < python.size(); i += 2)
        expected += python[i] + " ";
    // Guards the expectation itself: with the texts spelled out once, a wrong step through the
    // pairs shows here and not as a fault of the server.
    EXPECT_EQ(expected, "SENSOR POINTCLOUD 2 1.23 -0.5 2 12.3 1.25e-05 7 ");
    // Asked by the passive client, as these requests only read.
    ExpectFrames(AskNav(*m_Passive, 7, "SENSOR RequestPointcloud"), {{7, expected}}, "cloud");
    ExpectFrames(AskNav(*m_Passive, 7, "SENSOR ListSensors"), {{7, "INFO SensorList pointcloud"}}, "list");
    // The hub leaves the sensor before the emulator is ended, so its loop does not meet a closed
    // connection.
    sensors.Stop();
    emulator.Terminate();
}

TEST_F(NavigationTest, RestartSensorMasterSwitchesTheSensorsAndSavesTheProject)
{
    StartRobot(false);
    ASSERT_EQ(SensorMaster::Instance().Init("Hall", 10.0f), 0);
    // Noted before the requests; the test then looks for any change of it.
    const auto written = std::filesystem::last_write_time(m_Root / "Data/Projects/Nav.prj");
    // The passive client changes nothing and hears nothing.
    ExpectFrames(AskNav(*m_Passive, 7, "SENSOR RestartSensorMaster 1 0"), {}, "passive");
    EXPECT_FALSE(SensorMaster::Instance().m_LidarActive.load());

    // The scanner's other ports are none of this machine's.
    const TempDir ports("ports");
    // The pattern points into a new, empty folder, so the scanner that is switched on below finds
    // no port there and does not try the serial ports of the machine.
    SensorMaster::Instance().m_Lidar.SetFallbackPorts((ports.Path() / "port%d").string(), {});
    // The first number switches the scanner on and the second leaves the tracking sensor off, as
    // the checks below show.
    const std::vector<Frame> frames = AskNav(*m_Active, 7, "SENSOR RestartSensorMaster 1 0");
    EXPECT_TRUE(SensorMaster::Instance().m_LidarActive.load());
    // One "contour" stands for the scanner and one for the simulated client of the Hall file.
    ExpectFrames(frames, {{7, "INFO SensorList contour contour"}, {7, "INFO SLAMState 0"}}, "active");
    // Restarting the sensors must not start navigation along with them.
    EXPECT_FALSE(NavigationMaster::Instance().IsStarted());
    EXPECT_FALSE(SensorMaster::Instance().GetTrackingSensorActive());
    EXPECT_TRUE(SensorMaster::Instance().IsLoopRunning());
    // A changed write time shows that the project was saved; the next check shows that the
    // platform entry survived the saving.
    EXPECT_NE(std::filesystem::last_write_time(m_Root / "Data/Projects/Nav.prj"), written);
    EXPECT_NE(ReadWholeFile(m_Root / "Data/Projects/Nav.prj").find("MobilePlatform"), std::string::npos);
}

TEST_F(NavigationTest, TheGridIsSentOnlyWhenItChanged)
{
    StartRobot(false);
    auto grid = std::make_shared<Zorvan::Navigation::OccupancyGrid>();
    grid->Initialize(4, 3, 0.5, 0.0, 0.0, 5.0);
    // Cleared by hand so that the first request meets a grid without news, whatever Initialize
    // left in the flag.
    grid->m_Changed.store(false);
    NavigationMaster::Instance().SetOccupancyGrid(grid);
    ExpectFrames(AskNav(*m_Passive, 7, "NAVIGATION RequestGrid"), {{7, "INFO SLAMState 0"}}, "unchanged");
    grid->ChangeCellState(0.25, 0.25, Zorvan::Navigation::OccupancyGrid::kOccupied);
    std::vector<char> image;
    // Encoding for comparison leaves the changed flag alone, which is why the request that follows
    // still sends the grid.
    grid->EncodeGrid(image);
    ASSERT_FALSE(image.empty());
    // The text is built from iterators and not from a C string, because an encoded image can
    // contain zero bytes and would be cut at the first.
    ExpectFrames(AskNav(*m_Passive, 7, "NAVIGATION RequestGrid"),
                 {{7, "NAV GRID " + std::string(image.begin(), image.end())}, {7, "INFO SLAMState 0"}}, "changed");
    // Sending has used up the change: the same request now brings only the state line until a cell
    // changes again.
    ExpectFrames(AskNav(*m_Passive, 7, "NAVIGATION RequestGrid"), {{7, "INFO SLAMState 0"}}, "sent");
    // SetAddToGrid toggles for the active client only.
    AskNav(*m_Passive, 7, "NAVIGATION SetAddToGrid");
    EXPECT_FALSE(NavigationMaster::Instance().m_AddToGrid.load());
    AskNav(*m_Active, 7, "NAVIGATION SetAddToGrid");
    EXPECT_TRUE(NavigationMaster::Instance().m_AddToGrid.load());
    AskNav(*m_Active, 7, "NAVIGATION SetAddToGrid");
    EXPECT_FALSE(NavigationMaster::Instance().m_AddToGrid.load());
}

TEST_F(NavigationTest, LongTextsAndCutNumbersGetOnlyTheRulesReplies)
{
    StartRobot(true);
    // 100 KB of digits, far longer than a number or name the requests expect, and too large for a
    // floating-point number once it is read as one.
    const std::string digits(100 * 1024, '7');
    // Texts that are too long, cut off in the middle of a number or out of range. Each must get
    // the reply its kind of request gives in any case: a state line for NAVIGATION, silence for
    // SENSOR and the info for PLTF.
    const std::vector<std::pair<std::string, std::vector<Expected>>> cases = {
        {"NAVIGATION PoseSearchSeed " + digits, {{7, "INFO SLAMState 0"}}},
        {"NAVIGATION UpdateSLAMParameters " + digits, {{7, "INFO SLAMState 0"}}},
        {"NAVIGATION LoadMap " + digits, {{7, "INFO SLAMState 0"}}},
        {"NAVIGATION RestartNavThread " + digits, {{7, "INFO SLAMState 0"}}},
        {"NAVIGATION " + digits, {{7, "INFO SLAMState 0"}}},
        {"SENSOR RestartSensorMaster " + digits, {}},
        {"SENSOR RequestContour " + digits, {}},
        {"PLTF RequestInfo " + digits, {{-1, "PLTF Info "}}},
        {"NAVIGATION PoseSearchSeed 1.5e", {{7, "INFO SLAMState 0"}}},
        {"NAVIGATION PoseSearchSeed 1 2 9e99999", {{7, "INFO SLAMState 0"}}},
        {"NAVIGATION UpdateSLAMParameters 0 10 30 0.1 3 0.1 0.1 0.", {{7, "INFO SLAMState 0"}}},
        {"NAVIGATION freezeMapping 1x", {{7, "INFO SLAMState 0"}}},
        {"SENSOR RestartSensorMaster 1 -", {}},
    };
    for (const auto& [body, expected] : cases) {
        // Only the first 60 characters, or a failure would print the whole 100 KB.
        SCOPED_TRACE(body.substr(0, 60));
        ExpectFrames(AskNav(*m_Active, 7, body), expected, "active");
    }
    // Nothing reached the hubs or the missions.
    EXPECT_FALSE(NavigationMaster::Instance().m_SLAMActive.load());
    // Neither of the two damaged RestartSensorMaster requests may have started the sensor loop.
    EXPECT_FALSE(SensorMaster::Instance().IsLoopRunning());
    EXPECT_TRUE(Missions().stops.size() == 1u); // LoadMap stops before it reads its name
    EXPECT_TRUE(m_ActiveConnection->IsRunning());
}

// ---- With SLAM on -------------------------------------------------------------------------

// Scans of the hall at one pose, one per cycle, through the control cycle.
class SlamTest : public NavigationTest {
protected:
    // The source and the contour flag are set before StartRobot, whose cycle begins to ask for
    // scans. Scans flow only after SLAM is on, so the replies checked in SwitchSlamOn are not
    // affected by them.
    void SetUp() override
    {
        NavigationTest::SetUp();
        m_World = std::make_unique<Navigation::ScanWorld>(Navigation::ScanWorld::Load("loop"));
        NavigationMaster::Instance().SetContourSource(
            [this](std::vector<DataTypes::Vector3>& points, std::chrono::system_clock::time_point& stamp) {
                if (!m_Feed.load()) {
                    // Counting refusals gives StopFeed a way to see that the cycle has passed
                    // through the source since the feed was closed.
                    m_Refused.fetch_add(1);
                    return false;
                }
                // The robot stands still; only the seed changes from scan to scan, so that the
                // scans need not be equal.
                points = m_World->ScanAt(DataTypes::Pose(1.5f, 1.5f, 0.0f), ++m_Seed).points;
                stamp += std::chrono::milliseconds(1);
                return true;
            });
        SensorMaster::Instance().m_ContourActive.store(true);
        StartRobot(true);
        const auto written = std::filesystem::last_write_time(m_Root / "Data/Projects/Nav.prj");
        SwitchSlamOn();
        // Saved at once.
        EXPECT_NE(std::filesystem::last_write_time(m_Root / "Data/Projects/Nav.prj"), written);
        m_Feed.store(true);
    }

    // Stops the scans and returns once none is on its way: a call of the
    // source has refused one after the stop, and the navigation thread has
    // stepped every scan handed over before it.
    void StopFeed()
    {
        m_Feed.store(false);
        const int refused = m_Refused.load();
        // A call that had passed the check before the feed closed may still deliver a scan. Calls
        // follow one another, so with 5 refusals at the stop, the 7th comes only after that call
        // has returned and one more cycle has gone by.
        ASSERT_TRUE(WaitFor([&] { return m_Refused.load() >= refused + 2; }, std::chrono::seconds(30)));
        // The order matters: the navigation thread can be asked whether it has caught up only when
        // no further scan can reach it.
        ASSERT_TRUE(WaitFor([] { return NavigationMaster::Instance().HasCaughtUp(); }, std::chrono::seconds(30)));
    }

    std::unique_ptr<Navigation::ScanWorld> m_World;
    // Shared between the test and the cycle, like the refusal counter below it.
    std::atomic<bool> m_Feed{false};
    std::atomic<int> m_Refused{0};
    std::uint32_t m_Seed = 0; // tick only
};

// Takes the parameters as the server prints them and sends the same text back, first in ways that
// must have no effect and then properly. The printed set must be the same before and after.
TEST_F(SlamTest, SlamParametersSentBackRestoreTheSameSettings)
{
    const std::vector<Frame> first = AskNav(*m_Passive, 7, "NAVIGATION RequestSLAMParameters");
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].payload, "INFO SLAMState 1");
    const std::vector<std::string> words = Words(first[0].payload);
    // Two words of head and 19 values.
    ASSERT_EQ(words.size(), 21u) << first[0].payload;
    EXPECT_EQ(words[0] + " " + words[1], "NAV SLAMParameters");
    EXPECT_EQ(words[2], "0");
    EXPECT_EQ(words[3], "10");
    EXPECT_EQ(words[4], "30");

    Zorvan::Navigation::SLAMParameters before;
    NavigationMaster::Instance().GetSLAMParameters(before);
    // The head is cut off so that the rest can be sent as it is behind UpdateSLAMParameters.
    const std::string values = first[0].payload.substr(std::string("NAV SLAMParameters ").size());
    // A passive client's parameters change nothing; 18 values change nothing.
    AskNav(*m_Passive, 7, "NAVIGATION UpdateSLAMParameters " + values);
    // Cutting at the last space drops the final value and leaves 18 of the 19.
    AskNav(*m_Active, 7, "NAVIGATION UpdateSLAMParameters " + values.substr(0, values.rfind(' ')));
    Zorvan::Navigation::SLAMParameters unchanged;
    NavigationMaster::Instance().GetSLAMParameters(unchanged);
    // Compares the raw bytes of the two sets, which covers each field without naming it.
    EXPECT_EQ(std::memcmp(&before, &unchanged, sizeof before), 0);

    // Older log messages are removed first, so that the reset message looked for below can only
    // come from this request.
    DrainRelay();
    AskNav(*m_Active, 7, "NAVIGATION UpdateSLAMParameters " + values);
    EXPECT_TRUE(Has(Logged(LogLevel::INFO), "CRI-Server: Received new Set of SLAM parameter. Resetting..."));
    const std::vector<Frame> second = AskNav(*m_Active, 7, "NAVIGATION RequestSLAMParameters");
    ASSERT_FALSE(second.empty());
    // The texts are compared rather than the stored numbers, because the way through the printed
    // form may round a value.
    EXPECT_EQ(second[0].payload, first[0].payload);
}

// Replaces single values in an otherwise valid set, so that a refusal can only be due to the value
// replaced. The reply to the client stays the plain state line; the log and the hub's own
// parameters show what happened.
TEST_F(SlamTest, NonFiniteNumbersNeverReachTheHub)
{
    Zorvan::Navigation::SLAMParameters before;
    NavigationMaster::Instance().GetSLAMParameters(before);
    const std::vector<Frame> parameters = AskNav(*m_Active, 7, "NAVIGATION RequestSLAMParameters");
    ASSERT_FALSE(parameters.empty());
    std::string values = parameters[0].payload.substr(std::string("NAV SLAMParameters ").size());
    for (const char* bad : {"nan", "inf", "-inf", "NAN"}) {
        SCOPED_TRACE(bad);
        // Emptied for each bad value, or the warning for the one before would satisfy the check.
        DrainRelay();
        std::vector<std::string> words = Words(values);
        // Counted from 0 among the values alone, as the two head words were already removed.
        words[13] = bad; // the motion model's deviation
        std::string text;
        for (const std::string& word : words)
            text += word + " ";
        ExpectFrames(AskNav(*m_Active, 7, "NAVIGATION UpdateSLAMParameters " + text), {{7, "INFO SLAMState 1"}},
                     "parameters");
        EXPECT_TRUE(Has(Logged(LogLevel::WARN),
                        "CRI-Server: Parsing SLAM-Parameter-Message failed. A parameter is not a finite number or out "
                        "of range"));
        // The bad number takes the place of y between two good ones, so all three have to be
        // looked at and not just the first.
        ExpectFrames(AskNav(*m_Active, 7, std::string("NAVIGATION PoseSearchSeed 1 ") + bad + " 90"),
                     {{7, "INFO SLAMState 1"}}, "seed");
        EXPECT_TRUE(Has(Logged(LogLevel::WARN),
                        "CRI-Server: Parsing PoseSearchSeed failed: the values must be finite numbers"));
    }
    // No mapping particle, or more than the limit (10000) of either kind:
    // the hub refuses the set before allocating, and no reset is reported.
    for (const auto& [index, count] : {std::pair{1, "0"}, std::pair{1, "400000"}, std::pair{2, "1000000000"}}) {
        // Index 1 is the number of mapping particles and index 2 the other particle count, which
        // the server printed as 10 and 30. Zero is tried only for the mapping particles.
        SCOPED_TRACE(count);
        DrainRelay();
        std::vector<std::string> words = Words(values);
        words[static_cast<std::size_t>(index)] = count;
        std::string text;
        for (const std::string& word : words)
            text += word + " ";
        ExpectFrames(AskNav(*m_Active, 7, "NAVIGATION UpdateSLAMParameters " + text), {{7, "INFO SLAMState 1"}},
                     "parameters");
        // The reset message is absent, so the active client's log does not claim a change the hub
        // refused.
        EXPECT_FALSE(Has(Logged(LogLevel::INFO), "CRI-Server: Received new Set of SLAM parameter. Resetting..."));
        Zorvan::Navigation::SLAMParameters after;
        NavigationMaster::Instance().GetSLAMParameters(after);
        // Since no round may change the set, the copy taken at the start serves for all of them.
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    }
}

// Saves a map under a name that is too long, tries names that lead out of the map folder, and then
// loads the saved map and seeds the search in it. Whether the pose in the map is known tells if a
// map was loaded: a load makes it unknown until the robot is localised.
TEST_F(SlamTest, MapsAreSavedAndLoadedByTheirFirst31CharactersBelowDataMaps)
{
    NavigationMaster& navigation = NavigationMaster::Instance();
    // Wait for a map of the hall.
    ASSERT_TRUE(WaitFor(
        [&] {
            std::vector<std::vector<DataTypes::Vector3>> lines;
            navigation.GetLineMap(lines, false);
            return lines.size() >= 4;
        },
        std::chrono::seconds(60)));
    // The extension ends exactly at character 31, so the cut name is still a complete file name.
    // The nine characters added below must not appear on disk.
    const std::string name31 = "hall_map_of_the_cut_name_te.xml";
    ASSERT_EQ(name31.size(), 31u);
    const std::string name40 = name31 + "_ignored_";
    ASSERT_EQ(name40.size(), 40u);
    AskNav(*m_Active, 7, "NAVIGATION SaveMap " + name40);
    ASSERT_TRUE(std::filesystem::is_regular_file(m_Root / "Data/Maps" / name31));

    // Names outside Data/Maps are refused with a WARN; nothing is written.
    const std::filesystem::path outside = m_Root / "outside";
    std::filesystem::create_directories(outside);
    // A link that lies in the map folder but leads out of it. The file copied behind it does
    // exist, so a failed load cannot be put down to a missing file.
    std::filesystem::create_directory_symlink(outside, m_Root / "Data/Maps/link");
    std::filesystem::copy_file(m_Root / "Data/Maps" / name31, outside / "escape.xml");
    // So are names with a control character: the word before it is no name.
    for (const std::string& bad :
         {std::string("/tmp/abs.xml"), std::string("../escaped.xml"), std::string("link/escape.xml"),
          std::string("nl\nx.xml"), std::string("nul\0x.xml", 9), std::string("tab\tx.xml")}) {
        SCOPED_TRACE(bad);
        DrainRelay();
        // One attempt to save and one to load with each name, hence the two refusals counted
        // below.
        AskNav(*m_Active, 7, "NAVIGATION SaveMap " + bad);
        AskNav(*m_Active, 7, "NAVIGATION LoadMap " + bad);
        const std::vector<std::string> warnings = Logged(LogLevel::WARN);
        EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                [](const std::string& w) { return w.find("map name refused") != std::string::npos; }),
                  2)
            << testing::PrintToString(warnings);
        // Had one of the names been loaded, the pose in the map would no longer be known.
        EXPECT_TRUE(navigation.IsPoseInMapKnown());
    }
    EXPECT_FALSE(std::filesystem::exists(m_Root / "Data/escaped.xml"));
    // These are the files that would appear if a name were read only up to its control character,
    // with or without the extension added.
    for (const char* cut : {"nl", "nl.xml", "nul", "nul.xml", "tab", "tab.xml"})
        EXPECT_FALSE(std::filesystem::exists(m_Root / "Data/Maps" / cut)) << cut;
    // The folder is shared with other programs, so the mere existence of the file proves nothing.
    // Only one written within the last minute counts as a failure.
    EXPECT_FALSE(std::filesystem::exists("/tmp/abs.xml") &&
                 std::filesystem::last_write_time("/tmp/abs.xml") >
                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1));

    // The passive client's LoadMap changes nothing; the active one's loads
    // the map by its first 31 characters and localises in it.
    AskNav(*m_Passive, 7, "NAVIGATION LoadMap " + name40);
    EXPECT_TRUE(navigation.IsPoseInMapKnown());
    // No scan until the seed below: one stepped in between would localise
    // before the seed on a slow machine.
    ASSERT_NO_FATAL_FAILURE(StopFeed());
    AskNav(*m_Active, 7, "NAVIGATION LoadMap " + name40);
    // The map is loaded, but with the feed closed no scan can localise the robot in it yet. A load
    // that failed would leave the pose known.
    EXPECT_FALSE(navigation.IsPoseInMapKnown()) << testing::PrintToString(Logged(LogLevel::ERROR));

    // A seed of x 1, y 2 and 90° gathers the search particles around
    // (1, 2) heading π/2; the particle message shows them.
    AskNav(*m_Active, 7, "NAVIGATION PoseSearchSeed 1 2 90");
    // Opened only after the seed has been handled, so the first scan is matched with particles
    // that are already gathered around it.
    m_Feed.store(true);
    std::vector<double> numbers;
    std::vector<std::string> texts;
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::vector<Frame> frames = AskNav(*m_Passive, 7, "NAVIGATION RequestParticles");
            // Without particles the answer is the state line alone; with them there are two
            // frames.
            if (frames.size() != 2)
                return false;
            const std::vector<std::string> words = Words(frames[0].payload);
            // At least three triples, so that two particles remain when the map pose is taken off.
            if (words.size() < 2 + 3 * 3 || words[1] != "Particles" || (words.size() - 2) % 3 != 0)
                return false;
            // Refilled on each try: after the wait, numbers and texts belong to the one message
            // that was accepted.
            numbers.clear();
            texts.assign(words.begin() + 2, words.end());
            double x = 0, y = 0, s = 0, c = 0;
            // Only the particles enter the mean. With 302 words there are 100 triples and so 99
            // particles.
            const std::size_t particles = (words.size() - 2) / 3 - 1; // the map pose comes last
            for (std::size_t i = 2; i < words.size(); ++i)
                numbers.push_back(std::strtod(words[i].c_str(), nullptr));
            for (std::size_t i = 0; i < particles; ++i) {
                x += numbers[3 * i];
                y += numbers[3 * i + 1];
                // Headings are averaged through their sine and cosine because they wrap around:
                // 3.1 and -3.1 average to about π this way, while their plain mean would be 0.
                s += std::sin(numbers[3 * i + 2]);
                c += std::cos(numbers[3 * i + 2]);
            }
            x /= particles;
            y /= particles;
            // The cloud only has to lie near the seed, within 0.75 in position and 0.35 rad, about
            // 20 degrees, in heading. The particles are spread on purpose and scans already move
            // them.
            return std::hypot(x - 1.0, y - 2.0) < 0.75 && std::fabs(std::atan2(s, c) - std::numbers::pi / 2) < 0.35;
        },
        std::chrono::seconds(60)));
    // Every number of the message in python's '%.3g' text of itself.
    const std::vector<std::string> python = PythonTexts(numbers, {"%g", "%.3g"});
    ASSERT_EQ(python.size(), 2 * numbers.size());
    for (std::size_t i = 0; i < numbers.size(); ++i)
        EXPECT_EQ(texts[i], python[2 * i + 1]);
}

TEST_F(SlamTest, FreezeMappingActsAfterTheStateLineAndTheLineMapShowsIt)
{
    // The passive request is answered but must not freeze anything, and this is checked before the
    // active client does it.
    ExpectFrames(AskNav(*m_Passive, 7, "NAVIGATION freezeMapping 1"), {{7, "INFO SLAMState 1"}}, "passive");
    EXPECT_FALSE(NavigationMaster::Instance().IsMappingFrozen());
    ExpectFrames(AskNav(*m_Active, 7, "NAVIGATION freezeMappingNow 1"), {{7, "INFO SLAMState 1"}}, "prefix");
    ExpectFrames(AskNav(*m_Active, 7, "NAVIGATION freezeMapping 1"), {{7, "INFO SLAMState 1"}}, "active");
    EXPECT_TRUE(NavigationMaster::Instance().IsMappingFrozen());
    // Sent by a direct call, since no main loop publishes here. The map is waiting on the
    // connection before the next request goes out.
    m_ActiveConnection->SendMap();
    // AskNav hands back both the map and the state line of its own request. Id 8 keeps it apart
    // from the requests with id 7.
    const std::vector<Frame> frames = AskNav(*m_Active, 8, "NAVIGATION qSLAMState");
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload.rfind("NAV LineMap Imp ", 0), 0u) << frames[0].payload;
    EXPECT_EQ(Words(frames[0].payload)[4], "Frozen");
    EXPECT_EQ(Words(frames[0].payload)[5], "1");
    // Thawed again through the same request, which shows that the value is read and the word alone
    // does not freeze.
    ExpectFrames(AskNav(*m_Active, 7, "NAVIGATION freezeMapping 0"), {{7, "INFO SLAMState 1"}}, "thaw");
    EXPECT_FALSE(NavigationMaster::Instance().IsMappingFrozen());
}

TEST_F(SlamTest, RestartNavThreadZeroStopsSlamAndSavesTheProject)
{
    const auto written = std::filesystem::last_write_time(m_Root / "Data/Projects/Nav.prj");
    // The passive client hears the state as it still is, 1, and the navigation thread keeps
    // running.
    ExpectFrames(AskNav(*m_Passive, 7, "NAVIGATION RestartNavThread 0"), {{7, "INFO SLAMState 1"}}, "passive");
    EXPECT_TRUE(NavigationMaster::Instance().IsStarted());
    // The first line already says 0: SLAM is stopped before the restart reports its state, and the
    // closing line repeats it.
    ExpectFrames(AskNav(*m_Active, 7, "NAVIGATION RestartNavThread 0"),
                 {{7, "INFO SLAMState 0"}, {7, "INFO SensorList contour"}, {7, "INFO SLAMState 0"}}, "active");
    EXPECT_FALSE(NavigationMaster::Instance().IsStarted());
    // Switching off is saved to the project just as switching on is.
    EXPECT_NE(std::filesystem::last_write_time(m_Root / "Data/Projects/Nav.prj"), written);
}

} // namespace
} // namespace ZorvanTest
