// What Init installs: every hook of the manager's table, checked in its
// holder and, where the holder can raise its event, through to a client;
// the CAN-bridge hook only on a real CAN interface, the cloud hook only for
// a live client.

#include "ManagerTestSupport.h"
#include "cri/CRIRobotBinding.h"

#include "config/StateSingleton.h"
#include "hardware/qtx/HardwareProtocolQTXCANV2.h"
#include "missions/IPOPltf.h"
#include "missions/MissionRobotBinding.h"
#include "navigation/NavigationMaster.h"
#include "programs/ProgramMemory.h"
#include "support/hardware/TestCanBus.h"
#include "vision/CameraManager.h"
#include "vision/CloudRobotBinding.h"

namespace ZorvanTest {
namespace {

using Zorvan::CRIServerManager;
using Level = Zorvan::Logging::LogLevel;

// Holders of process-wide hooks, emptied so that a test sees what Init
// installs.
void ClearProcessWideHooks()
{
    Zorvan::Camera::CameraManager::Instance().m_onConfigChanged = nullptr;
    Zorvan::StateSingleton::Instance().m_ServerMessageCallback = nullptr;
    auto& navigation = Zorvan::Navigation::NavigationMaster::Instance();
    navigation.m_SendUpdatedMarkerPosesCallback = nullptr;
    navigation.m_NotifyFoundPoseInMapCallback = nullptr;
    navigation.m_NotifyCoordinateChangeCallback = nullptr;
}

class InitTest : public ManagerTest {
protected:
    void SetUp() override
    {
        ManagerTest::SetUp();
        ClearProcessWideHooks();
    }
    void TearDown() override
    {
        ManagerTest::TearDown();
        Zorvan::RobotMaster::SetMissionInterpreterFactory({});
        Zorvan::RobotMaster::SetCanInterfaceFactory({});
        ClearProcessWideHooks();
    }
    // The robot master again, with the mission interpreter and a cloud client.
    void RebuildWithMission()
    {
        m_Robot.reset();
        Zorvan::RobotMaster::SetMissionInterpreterFactory(&Zorvan::ProgramsPltf::MakeMissionInterpreter);
        m_Robot = std::make_shared<Zorvan::RobotMaster>(0, true);
        m_Robot->Init("TestRobot", "Gantry", "CRIGantry.xml");
        StartCycle(*m_Robot);
        m_Mqtt = std::make_shared<Zorvan::Cloud::MqttClient>(Zorvan::Cloud::BindCloudRobot(m_Robot));
    }
};

TEST_F(InitTest, EveryHookOfTheTableIsInItsHolder)
{
    RebuildWithMission();
    auto* mission = dynamic_cast<Zorvan::ProgramsPltf::IPOPltf*>(m_Robot->GetMissionInterpreter());
    ASSERT_NE(mission, nullptr);
    auto& navigation = Zorvan::Navigation::NavigationMaster::Instance();
    StartManager();

    EXPECT_TRUE(Zorvan::Camera::CameraManager::Instance().m_onConfigChanged);
    EXPECT_TRUE(m_Robot->GetProgramMemory().HasVariableChangedCallback());
    EXPECT_EQ(navigation.m_SendUpdatedMarkerPosesCallback.load(), &CRIServerManager::SendUpdatedMarkerPosesCallback);
    EXPECT_EQ(mission->m_SendIntermediateMoveToGoalsCallback.load(),
              &CRIServerManager::SendIntermediateMoveToGoalsCallback);
    EXPECT_EQ(mission->m_CRIServerCallback.load(), &CRIServerManager::IpoPltfResultCallback);
    EXPECT_EQ(navigation.m_NotifyFoundPoseInMapCallback.load(), &CRIServerManager::NotifyFoundPoseInMapCallback);
    EXPECT_EQ(navigation.m_NotifyCoordinateChangeCallback.load(), &CRIServerManager::NotifyCoordinateChange);
    EXPECT_TRUE(m_Robot->HasKinematicsChangedCallback());
    EXPECT_TRUE(Zorvan::StateSingleton::Instance().m_ServerMessageCallback);
    EXPECT_TRUE(m_Mqtt->m_onInfoChanged);

    // Through the holders to a client; the interpreters report a program
    // index outside their (no) programs without a name.
    Client& client = Connect();
    ASSERT_TRUE(WaitForRegistered(1));
    ReadBurst(client);
    m_Robot->GetIPO().SendCRIServerCallback(Zorvan::EXECACK, 0, 3, "");
    m_Robot->GetLogicIPO().SendCRIServerCallback(Zorvan::EXECPAUSE, 1, 3, "");
    m_Robot->GetMoveToIPO().SendCRIServerCallback(Zorvan::EXECEND, 2, 3, "done");
    m_Robot->GetProgramMemory().SetVariableSingle("speed", 3.5, true, false);
    std::vector<std::string> events;
    for (const Frame& frame : client.Ping())
        events.push_back(frame.payload);
    EXPECT_EQ(events,
              (std::vector<std::string>{"EXECACK 0 3 n/a", "EXECPAUSE 1 3 n/a", "MOVETOEXECEND 2 3 n/a done",
                                        "VARINFO ValueNrVariable speed 3.5"}));
    mission->m_CRIServerCallback.load()(Zorvan::EXECACK, 2, 0, "tour.xml", "");
    Zorvan::StateSingleton::ServerSetMessage("through the state object");
    m_Robot->UpdateKinematics(); // the kinematics hook: the copies are renewed, nothing is sent
    Zorvan::Camera::CameraManager::Instance().m_onConfigChanged();
    m_Mqtt->m_onInfoChanged();
    std::vector<DataTypes::Pose> markers;
    navigation.m_SendUpdatedMarkerPosesCallback.load()(markers);
    navigation.m_NotifyFoundPoseInMapCallback.load()(true);
    navigation.m_NotifyCoordinateChangeCallback.load()(DataTypes::Pose(1, 2, 0.5f));
    mission->m_SendIntermediateMoveToGoalsCallback.load()({DataTypes::Pose(1, 2, 0)}, 0);
    RunMainLoop(false);
    EXPECT_EQ(ReadUntil(client, [](const std::string& p) { return StartsWith(p, "PLTFEXEC"); }),
              "PLTFEXECACK 2 0 tour.xml");
    EXPECT_EQ(ReadUntil(client, [](const std::string& p) { return StartsWith(p, "MESSAGE through"); }),
              "MESSAGE through the state object");
    EXPECT_TRUE(Manager().GetValidServer(Manager().GetActiveServer().get()) != nullptr);
}

TEST_F(InitTest, TheCloudHookNeedsALiveClient)
{
    auto gone = std::make_shared<Zorvan::Cloud::MqttClient>(Zorvan::Cloud::BindCloudRobot(m_Robot));
    std::weak_ptr<Zorvan::Cloud::MqttClient> weak = gone;
    gone.reset();
    Manager().Init(Zorvan::BindCRIRobot(m_Robot), m_Project, weak, 0, false);
    EXPECT_TRUE(Zorvan::StateSingleton::Instance().m_ServerMessageCallback);

    m_Mqtt = std::make_shared<Zorvan::Cloud::MqttClient>(Zorvan::Cloud::BindCloudRobot(m_Robot));
    Manager().Init(Zorvan::BindCRIRobot(m_Robot), m_Project, m_Mqtt, 0, false);
    EXPECT_TRUE(m_Mqtt->m_onInfoChanged);
}

TEST_F(InitTest, TheCanBridgeHookGoesOnlyOnARealCanInterface)
{
    auto bus = std::make_shared<TestCanBus>();
    Zorvan::RobotMaster::SetCanInterfaceFactory([bus] { return bus; });
    // In simulation the robot master makes the bus but drives the simulated
    // interface: no hook.
    m_Robot.reset();
    m_Robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    m_Robot->Init("TestRobot", "Gantry", "CRIGantry.xml");
    Manager().Init(Zorvan::BindCRIRobot(m_Robot), m_Project, {}, 0, false);
    EXPECT_FALSE(bus->HasBridgeCallback());

    // The QTX protocol over the tests' CAN bus: the hook, and frames in
    // CAN-bridge mode pass through the manager (no connection takes them)
    // on to the protocol.
    m_Robot->SetHardwareProtocol(
        std::make_shared<Zorvan::Hardware::HardwareProtocolQTXCANV2>(bus, Zorvan::Hardware::QTXCANVersion::V2));
    Manager().Init(Zorvan::BindCRIRobot(m_Robot), m_Project, {}, 0, false);
    EXPECT_TRUE(bus->HasBridgeCallback());
    std::atomic<int> received{0};
    bus->SetReceiveCallback([&](const Zorvan::Hardware::CanMessage&) {
        ++received;
        return true;
    });
    Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::CANBridge);
    bus->Inject(Zorvan::Hardware::CanId(0x123), {1, 2});
    Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::Normal);
    EXPECT_EQ(received.load(), 1);
    bus->ClearBridgeCallback();
    bus->ClearReceiveCallback();
}

} // namespace
} // namespace ZorvanTest
