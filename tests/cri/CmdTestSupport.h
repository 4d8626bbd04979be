#pragma once
// The fixture of the CMD request tests: the simulated six-axis arm with its
// control cycle running, an active and a passive loopback client, a project
// manager on a fake clock, and a mission interpreter and cameras that count
// what reaches them.

#include "CRITestSupport.h"

#include "core/ExternalAxis.h"
#include "hardware/HardwareModule.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/can/DeviceID.h"
#include "missions/IPOPltf.h"
#include "missions/MissionRobotBinding.h"
#include "programs/commands/CommandCartesianTarget.h"
#include "programs/commands/CommandJoint.h"
#include "programs/commands/CommandRelative.h"
#include "project/ProjectManager.h"
#include "vision/CameraManager.h"

#include "support/vision/StubCamera.h"

namespace ZorvanTest {
namespace {

using Zorvan::CRIServer;
using Zorvan::Programs::IPO;
using Level = Zorvan::Logging::LogLevel;

// The mission interpreter with its starts counted.
class CountingMissions : public Zorvan::ProgramsPltf::IPOPltf {
public:
    using IPOPltf::IPOPltf;
    bool Start() override
    {
        ++starts;
        return false;
    }
    std::atomic<int> starts{0};
};

class CmdTest : public CRITest {
protected:
    // Added to the registry at once; the registry owns it.
    StubCamera* AddCamera(const std::string& name)
    {
        auto* camera = new StubCamera(name, "Sim");
        Zorvan::Camera::CameraManager::Instance().Add(camera);
        Zorvan::Camera::CameraManager::Instance().ApplyPending();
        return camera;
    }
    void SetUp() override
    {
        CRITest::SetUp();
        Zorvan::RobotMaster::SetMissionInterpreterFactory([](Zorvan::RobotMaster& robot) {
            return std::make_unique<CountingMissions>(Zorvan::ProgramsPltf::BindMissionRobot(robot));
        });
        m_Robot = std::make_shared<Zorvan::RobotMaster>(0, true);
        Zorvan::RobotMaster::SetMissionInterpreterFactory({});
        m_Robot->Init("TestRobot", "Arm6", "CRIArm6.xml");
        ASSERT_FALSE(SeriousFail()) << Reason();
        StartCycle(*m_Robot);
        m_Root.WriteFile("Data/Projects/Cmd.prj", "<?xml version=\"1.0\"?>\n<ProjectFile/>\n");
        m_ProjectManager = std::make_shared<Zorvan::ProjectManager>((m_Root / "Data/Projects/Cmd.prj").string());
        m_ProjectManager->SetClock(m_ProjectClock.Function());
        m_ProjectManager->SetSleepFunction([](std::chrono::nanoseconds) {});
        m_Project = m_ProjectManager;
        m_Active = Open(m_ActiveConnection);
        m_ActiveConnection->SetActive(true, false);
        m_Passive = Open(m_PassiveConnection, true, nullptr, 2);
        ASSERT_TRUE(m_ActiveConnection->IsActive());
        m_Active->Ping();
        m_Passive->Ping();
        DrainRelay();
    }
    void TearDown() override
    {
        Zorvan::Camera::CameraManager::Instance().Clear();
        Zorvan::Camera::CameraManager::Instance().ApplyPending();
        m_Robot->GetMoveToIPO().Stop(IPO::USER, "");
        m_Robot->GetIPO().Stop(IPO::USER, "");
        CRITest::TearDown();
        m_ProjectManager.reset();
    }

    // The pending command of a connection, taken; 0 when none.
    static int Taken(CRIServer& connection, int* parameter = nullptr)
    {
        int code = 0, param = 0;
        float value = 0;
        if (!connection.TakeCommand(code, param, value))
            return 0;
        if (parameter != nullptr)
            *parameter = param;
        return code;
    }
    // Whether the project manager saved since the last call (a save is
    // due 3 s after the request).
    bool ProjectSaved()
    {
        m_ProjectClock.Advance(std::chrono::seconds(4));
        m_ProjectManager->UpdateConfiguration(m_Robot, false);
        return m_ProjectManager->IsProjectFileUpdateNotificationScheduled();
    }
    CountingMissions& Missions() { return dynamic_cast<CountingMissions&>(*m_Robot->GetMissionInterpreter()); }
    std::shared_ptr<Zorvan::Hardware::HardwareProtocol> Protocol() { return m_Robot->GetHardwareProtocol(); }

    // Every line containing "CRI-Server" or "CRIServer" since the last drain.
    static std::vector<std::string> CRILines()
    {
        std::vector<std::string> lines;
        for (const RelayedEntry& entry : DrainRelay())
            if (entry.text.find("CRI-Server") != std::string::npos || entry.text.find("CRIServer") != std::string::npos)
                lines.push_back(entry.text);
        return lines;
    }

    std::shared_ptr<Zorvan::ProjectManager> m_ProjectManager;
    FakeClock m_ProjectClock;
    CRIServer* m_ActiveConnection = nullptr;
    CRIServer* m_PassiveConnection = nullptr;
    std::unique_ptr<Client> m_Active;
    std::unique_ptr<Client> m_Passive;
};

} // namespace
} // namespace ZorvanTest
