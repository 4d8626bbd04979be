// A mission end to end: a python3 client on the CRI server loads it with
// CMD LoadMission, the robot master starts it, the simulated robot's cycle
// steps it, and the client sees the mission's events.

#include "ManagerTestSupport.h"

#include "missions/IPOPltf.h"
#include "missions/MissionRobotBinding.h"
#include "platform/PlatformKinematicMecanum.h"
#include "support/PlatformFiles.h"
#include "support/PlatformStub.h"

namespace ZorvanTest {
namespace {

using Zorvan::ProgramsPltf::IPOPltf;

// Prints every mission frame up to the mission's end (PLTFEXECEND -1). Once
// the load is acknowledged it leaves the file "loaded" in the working folder
// (shared with the test): the load ends by stopping the mission, so a start
// before the acknowledgement could be undone by it. No deadline of its own:
// on a loaded machine the laps may take long; the test's Finish ends it.
const char* const EventScenario = "c = Client(PORT)\n"
                                  "c.send(frame(1, 'CMD SetActive true'))\n"
                                  "c.send(frame(2, 'CMD LoadMission tour3.xml'))\n"
                                  "ended = False\n"
                                  "while not ended:\n"
                                  "    f = c.read_frame(1.0)\n"
                                  "    if f is None: continue\n"
                                  "    if f[1] == 'CMDACK 2':\n"
                                  "        print('loaded', flush=True)\n"
                                  "        open('loaded', 'w').close()\n"
                                  "    if f[1].startswith('PLTFEXEC'):\n"
                                  "        print(f[1], flush=True)\n"
                                  "        ended = f[1].startswith('PLTFEXECEND -1')\n";

// Loads the mission "drive.xml" and, once its robot program runs (the
// program's EXECACK), stops the program as an operator does. Prints the
// mission's frames, the program's end and the missions' messages until the
// mission has ended and said how (the message may come after the end
// event: the main loop relays messages).
const char* const StopProgramScenario =
    "c = Client(PORT)\n"
    "c.send(frame(1, 'CMD SetActive true'))\n"
    "c.send(frame(2, 'CMD LoadMission drive.xml'))\n"
    "stopped = ended = said = False\n"
    "while not (ended and said):\n"
    "    f = c.read_frame(1.0)\n"
    "    if f is None: continue\n"
    "    p = f[1]\n"
    "    if p == 'CMDACK 2': open('loaded', 'w').close()\n"
    "    if p.startswith('EXECACK') and not stopped:\n"
    "        c.send(frame(3, 'CMD StopProgram'))\n"
    "        stopped = True\n"
    "    if p.startswith(('PLTFEXEC', 'EXECEND', 'MESSAGE Mission')):\n"
    "        print(p, flush=True)\n"
    "    ended = ended or p.startswith('PLTFEXECEND -1')\n"
    "    said = said or p in ('MESSAGE Mission done', 'MESSAGE Mission stopped', 'MESSAGE Mission failed')\n";

class MissionSessionTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        m_Robot.reset();
        Zorvan::RobotMaster::SetMissionInterpreterFactory(&Zorvan::ProgramsPltf::MakeMissionInterpreter);
        m_Robot = std::make_shared<Zorvan::RobotMaster>(0, true);
        m_Robot->Init("TestRobot", "Gantry", "CRIGantry.xml");
        m_Robot->SetPlatformKinematic(std::make_shared<StubPlatform>(2u));
        StartCycle(*m_Robot);
        m_Robot->EnableMotors(true);
        // The simulated gantry's hardware state need not be ready for the platform.
        m_Robot->EnableDebugMode(true);
        Mission().SetSleepFunction([](std::chrono::milliseconds) {});
        m_Root.WriteFile("Data/Missions/tour3.xml",
                         "<Program><Wait Nr=\"1\" Type=\"Time\" Seconds=\"0.05\"/>"
                         "<Wait Nr=\"2\" Type=\"Time\" Seconds=\"0.05\"/>"
                         "<Wait Nr=\"3\" Type=\"Time\" Seconds=\"0.05\"/></Program>");
    }
    void TearDown() override
    {
        ManagerTest::TearDown();
        Zorvan::RobotMaster::SetMissionInterpreterFactory({});
    }
    IPOPltf& Mission() { return dynamic_cast<IPOPltf&>(*m_Robot->GetMissionInterpreter()); }
    // A ceiling, not a speed: on a loaded machine the load has been seen
    // to take more than 10 s.
    bool Loaded()
    {
        return WaitFor(
            [&] {
                return std::filesystem::exists("loaded") && Mission().getActiveProgramCommandCount() == 3 &&
                    Mission().IsProgramLoaded();
            },
            std::chrono::seconds(120));
    }
};

TEST_F(MissionSessionTest, TheClientSeesEachCommandAcknowledgedAndTheEnd)
{
    Mission().SetReplayMode(0);
    const int port = StartManager();
    PythonPeer peer(EventScenario, static_cast<unsigned>(port));
    ASSERT_TRUE(Loaded());
    m_Robot->StartMission();
    EXPECT_EQ(peer.Finish(std::chrono::seconds(90)),
              (std::vector<std::string>{"loaded", "PLTFEXECACK 1 0 tour3.xml", "PLTFEXECACK 2 0 tour3.xml",
                                        "PLTFEXECEND -1 0 tour3.xml PLAN"}));
}

TEST_F(MissionSessionTest, ARepeatedMissionLapsUntilStoppedWithOneEnd)
{
    Mission().SetReplayMode(1);
    const int port = StartManager();
    PythonPeer peer(EventScenario, static_cast<unsigned>(port));
    ASSERT_TRUE(Loaded());
    const auto& state = Zorvan::StateSingleton::Instance();
    const int starts = state.GetSystemVar(Zorvan::SystemVar::ProgramStarts);
    m_Robot->StartMission();
    // Two laps, then a stop mid-mission.
    ASSERT_TRUE(WaitFor([&] { return state.GetSystemVar(Zorvan::SystemVar::ProgramStarts) >= starts + 2; },
                        std::chrono::seconds(60)));
    ASSERT_TRUE(WaitFor([&] { return Mission().getCurrentCommand() == 1; }, std::chrono::seconds(60)));
    m_Robot->StopMission(Zorvan::MissionInterpreter::USER);
    const std::vector<std::string> lines = peer.Finish(std::chrono::seconds(90));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "PLTFEXECEND -1 0 tour3.xml PLAN");
    const auto count = [&](const std::string& text) { return std::count(lines.begin(), lines.end(), text); };
    EXPECT_EQ(count("PLTFEXECEND -1 0 tour3.xml PLAN"), 1);
    EXPECT_GE(count("PLTFEXECEND 0 0 tour3.xml PLAN"), 2);
    // Every lap's restart acknowledges command 0.
    EXPECT_EQ(count("PLTFEXECACK 0 0 tour3.xml"), count("PLTFEXECEND 0 0 tour3.xml PLAN"));
    EXPECT_EQ(Mission().GetRunState(), 1);
}

// A start that cannot start is refused with its reason, never acknowledged:
// no mission loaded, then a load in progress; once loaded, the start is
// acknowledged and the mission runs to its end.
TEST_F(MissionSessionTest, AStartThatCannotStartIsRefusedWithItsReason)
{
    Mission().SetReplayMode(0);
    StartManager();
    Client& client = Connect();
    Ask(client, 1, "CMD SetActive true");
    const auto answer = [&](int id) {
        for (const Frame& frame : Ask(client, id, "NAVIGATION StartMission"))
            if (frame.payload.rfind("CMDACK", 0) == 0 || frame.payload.rfind("CMDERROR", 0) == 0)
                return frame.payload;
        return std::string("<no answer>");
    };
    EXPECT_EQ(answer(2), "CMDERROR 2 no mission loaded");
    EXPECT_EQ(Mission().GetRunState(), 1);

    Ask(client, 3, "CMD LoadMission tour3.xml");
    ASSERT_TRUE(WaitFor([&] { return Mission().getActiveProgramCommandCount() == 3 && Mission().IsProgramLoaded(); },
                        std::chrono::seconds(120)));
    {
        IPOPltf::LoaderLock loading(Mission());
        EXPECT_EQ(answer(4), "CMDERROR 4 cannot start while mission is loading");
    }
    EXPECT_EQ(Mission().GetRunState(), 1);

    EXPECT_EQ(answer(5), "CMDACK 5");
    EXPECT_TRUE(WaitFor([&] { return Mission().GetRunState() == 1; }, std::chrono::seconds(60)))
        << "the acknowledged mission ran to its end";
}

// Forward 0.2 m, a robot program, Forward 0.5 m on a mecanum platform; the
// operator stops the program while it runs. The client hears the program's
// end by USER and the mission end with that reason, never "Mission done";
// the second drive never runs, so the platform stands within the first
// drive and its ramp.
TEST_F(MissionSessionTest, AnOperatorsStopOfTheMissionsProgramEndsTheMissionWithTheReason)
{
    m_Root.WriteFile("Data/MobilePlatforms/M/M.xml", PlatformFixture("Mecanum.xml"));
    auto platform = std::make_shared<Zorvan::MobilePlatform::PlatformKinematicMecanum>();
    ASSERT_EQ(platform->Init("Mecanum", nullptr, "M", 10), 0);
    m_Robot->SetPlatformKinematic(platform);
    m_Root.WriteFile("Data/Programs/wait.xml", "<Program><Wait Nr=\"1\" Type=\"Time\" Seconds=\"100\"/></Program>");
    m_Root.WriteFile("Data/Missions/drive.xml",
                     "<Program><Forward Nr=\"1\" Type=\"Odometry\" Velocity=\"50\" Distance=\"0.2\"/>"
                     "<RobotProg Nr=\"2\" ProgName=\"wait.xml\"/>"
                     "<Forward Nr=\"3\" Type=\"Odometry\" Velocity=\"50\" Distance=\"0.5\"/></Program>");
    Mission().SetReplayMode(0);
    const int port = StartManager();
    RunMainLoop();
    PythonPeer peer(StopProgramScenario, static_cast<unsigned>(port));
    ASSERT_TRUE(WaitFor(
        [&] {
            return std::filesystem::exists("loaded") && Mission().getActiveProgramCommandCount() == 3 &&
                Mission().IsProgramLoaded();
        },
        std::chrono::seconds(120)));
    m_Robot->StartMission();
    const std::vector<std::string> lines = peer.Finish(std::chrono::seconds(90));
    const auto count = [&](const std::string& text) { return std::count(lines.begin(), lines.end(), text); };
    EXPECT_EQ(count("EXECEND 0 0 wait.xml USER"), 1);
    EXPECT_EQ(count("MESSAGE Mission: robot program 'wait.xml' stopped by USER"), 1);
    EXPECT_EQ(count("MESSAGE Mission stopped"), 1);
    EXPECT_EQ(count("MESSAGE Mission done"), 0);
    EXPECT_EQ(count("PLTFEXECACK 2 0 drive.xml"), 0) << "the drive after the program must not run";
    EXPECT_EQ(count("PLTFEXECEND -1 0 drive.xml PLAN"), 1);
    EXPECT_EQ(Mission().GetRunState(), 1);
    EXPECT_EQ(Mission().GetStopReason(), Zorvan::MissionInterpreter::PROGRAM);
    DataTypes::RobotState state;
    m_Robot->UpdateRobotState(state);
    EXPECT_GT(state.platformPose.position.x, 0.19f);
    EXPECT_LT(state.platformPose.position.x, 0.3f) << "travelled beyond the first drive and its ramp";
}

} // namespace
} // namespace ZorvanTest
