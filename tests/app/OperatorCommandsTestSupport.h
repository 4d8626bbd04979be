#pragma once
// The operator command table on the real robot master with the bundled
// demo's simulated six-axis arm, reached through the main loop's command
// step exactly as the process wires it: the live main-loop system, the
// console's slot, a status display on a pseudo-terminal panel, two CRI
// connections of the CRI server manager on socket pairs (their client
// sides sending ALIVEJOG), the demo project, and a mission interpreter that
// records what it is asked.

#include "DemoData.h"
#include "JogClient.h"
#include "OperatorLoopSupport.h"
#include "PanelTestSupport.h"
#include "cri/CRIRobotBinding.h"

#include "app/ConsoleRobotBinding.h"
#include "app/Display4DS.h"
#include "app/Gamepad.h"
#include "app/MainLoop.h"
#include "app/MainLoopLive.h"
#include "app/OperatorCommands.h"
#include "app/OperatorSlot.h"
#include "app/Shutdown.h"
#include "config/StateSingleton.h"
#include "config/UserFramesSingleton.h"
#include "cri/CRIServerManager.h"
#include "project/ProjectManager.h"
#include "robot/RobotMaster.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/SeriousFailTest.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace ZorvanTest {

// Thrown by the replaced process end, so a test sees the status.
struct ProcessEnded {
    int status;
};

// Records the calls of the robot master.
class RecordingMission : public Zorvan::MissionInterpreter {
public:
    void SetControlParams(std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic>) override {}
    int LoadProgramSynchronous(const std::string&, bool) override { return 0; }
    void SetRepeat(bool repeat) override { m_Repeat = repeat; }
    bool GetRepeat() const override { return m_Repeat; }
    void GetNextPosition(int, float, DataTypes::RobotState*) override {}
    bool Start() override
    {
        Add("Start");
        return true;
    }
    void Pause(StopReasonPltf reason) override { Add("Pause " + std::to_string(reason)); }
    void Stop(StopReasonPltf reason, const std::string&) override { Add("Stop " + std::to_string(reason)); }
    void DeleteAll() override {}
    bool IsProgramLoaded() const override { return false; }
    bool IsRunning() const override { return false; }
    std::string GetLoadedMission() const override { return {}; }

    std::vector<std::string> Take()
    {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_Calls, {});
    }

private:
    void Add(const std::string& call)
    {
        std::lock_guard lock(m_Mutex);
        m_Calls.push_back(call);
    }
    std::mutex m_Mutex;
    std::vector<std::string> m_Calls;
    std::atomic<bool> m_Repeat{false};
};

class OperatorCommandsTest : public SeriousFailTest, public OperatorLoopRig {
protected:
    static constexpr float ConsoleJog = 10.0f; // axis 0
    static constexpr float DisplayJog = 30.0f; // axis 2 (panel byte 188, no dead band)
    static constexpr float ClientJog = 5.0f; // axis 0 of every client

    void SetUp() override
    {
        SeriousFailTest::SetUp();
        m_OldRoot = UseDemoData();
        Zorvan::UserFramesSingleton::Instance()->SetRootPath(std::filesystem::current_path() / "Data");
        Zorvan::Shutdown::Reset();
        Zorvan::Shutdown::SetExitFunction([](int status) { throw ProcessEnded{status}; });
        Zorvan::Shutdown::SetCommandFunction([](const std::vector<std::string>&) { return 0; });
        Zorvan::Shutdown::SetSleepFunction([](std::chrono::milliseconds) {});
    }

    void TearDown() override
    {
        StopOperatorLoop();
        m_Clients.clear();
        Zorvan::CRIServerManager::ResetInstance();
        Zorvan::Shutdown::Reset();
        m_Project.reset();
        m_Robot.reset();
        Zorvan::RobotMaster::SetMissionInterpreterFactory({});
        Zorvan::RobotMaster::SetCanInterfaceFactory({});
        Zorvan::StateSingleton::Instance().m_RootPath = m_OldRoot;
        SeriousFailTest::TearDown();
    }

    // The demo project read into a fresh robot master (cycle stopped, the
    // test ticks), motors on, referencing not mandatory, the demo's motion
    // program loaded; the loop and its surroundings around it.
    void StartDemo(bool recordingMission = true)
    {
        if (recordingMission)
            Zorvan::RobotMaster::SetMissionInterpreterFactory([this](Zorvan::RobotMaster&) {
                auto mission = std::make_unique<RecordingMission>();
                m_Mission = mission.get();
                return mission;
            });
        m_Robot = std::make_shared<Zorvan::RobotMaster>(0, true);
        m_Project = std::make_shared<Zorvan::ProjectManager>("Data/Projects/Corvane.prj");
        ASSERT_EQ(m_Project->ReadProjectFile(m_Robot), 0) << Reason();
        m_Robot->FinishInit(false);
        m_Robot->SetReferencingMandatory(false);
        m_Robot->EnableMotors(true);
        m_Robot->tick();
        ASSERT_EQ(m_Robot->GetIPO().LoadProgramSynchronous("DemoMotion.xml", true), 0);
        ASSERT_TRUE(m_Robot->GetIPO().IsProgramLoaded());
        Zorvan::Shutdown::Init(m_Project, m_Robot);
        StartSurroundings();
    }

    void StartSurroundings()
    {
        Zorvan::CRIServerManager& manager = *Zorvan::CRIServerManager::Instance();
        manager.Init(Zorvan::BindCRIRobot(m_Robot), m_Project, {}, 0, false);
        manager.m_IgnoreTimeout.store(true);
        for (unsigned number = 1; number <= 2; ++number) {
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            manager.StartCRIServer(pair[0], number);
            m_Clients.push_back(std::make_unique<JogClient>(pair[1]));
        }
        ASSERT_EQ(manager.GetInstances().size(), 2u);

        StartOperatorLoop(Zorvan::BindConsoleRobot(m_Robot), m_Project);
    }

    // Every jog input holds a value: the console, the display (through a
    // panel frame) and each client (through ALIVEJOG).
    void SetJogInputs()
    {
        m_Console.SetJogValue(0, ConsoleJog);
        m_Panel->Send(InputFrame(0, 0, {128, 128, 188, 128, 128, 128, 128, 128, 128}, 0));
        m_Display->ReadCommands();
        // Zeroed first, so that the wait below sees this ALIVEJOG arrive.
        for (const auto& connection : Zorvan::CRIServerManager::Instance()->GetInstances())
            connection->ResetJogValues();
        for (const auto& client : m_Clients)
            client->AliveJog(ClientJog);
        ASSERT_TRUE(WaitFor([&] {
            for (const auto& connection : Zorvan::CRIServerManager::Instance()->GetInstances())
                if (connection->GetJogValue(0) != ClientJog)
                    return false;
            return true;
        }));
        ASSERT_EQ(m_Display->GetJogValues()[2], DisplayJog);
    }

    // No jog value anywhere / every input as SetJogInputs left it.
    void ExpectJogReset(bool reset)
    {
        const float console = m_Console.GetJogValue(0);
        const float display = m_Display->GetJogValues()[2];
        EXPECT_EQ(console, reset ? 0.0f : ConsoleJog) << "console";
        EXPECT_EQ(display, reset ? 0.0f : DisplayJog) << "display";
        for (const auto& connection : Zorvan::CRIServerManager::Instance()->GetInstances())
            EXPECT_EQ(connection->GetJogValue(0), reset ? 0.0f : ClientJog)
                << "client " << connection->GetConnectionNumber();
        const auto& merged = m_Loop->GetJogValues();
        EXPECT_EQ(merged[0], reset ? 0.0f : ConsoleJog) << "main loop";
        EXPECT_EQ(merged[2], reset ? 0.0f : DisplayJog) << "main loop";
    }

    // A written project: no save pending.
    void SettleProject()
    {
        m_Project->UpdateConfiguration(m_Robot, true);
        ASSERT_FALSE(m_Project->IsSavePending());
    }

    // The command through the console's slot and one loop pass.
    void Run(int code, int parameter = 0, float value = 0.0f)
    {
        m_Console.SetCommand(code, parameter, value);
        m_Loop->Pass();
    }

    std::filesystem::path m_OldRoot;
    std::shared_ptr<Zorvan::RobotMaster> m_Robot;
    std::shared_ptr<Zorvan::ProjectManager> m_Project;
    RecordingMission* m_Mission = nullptr;
    std::vector<std::unique_ptr<JogClient>> m_Clients;
};

} // namespace ZorvanTest
