// The ordered shutdown with a real robot master on the simulated arm: the
// sequence and its order, the forced save's error lines, the process end
// and the power commands through replaced functions (nothing is ever
// powered off), the latch, concurrent requests, and a request of the CAN
// reader carried out by the main loop.

#include "MainLoopTestSupport.h"
#include "SourcePaths.h"

#include "app/Shutdown.h"
#include "apps/AppManager.h"
#include "config/StateSingleton.h"
#include "hardware/qtx/HardwareProtocolQTXCANV2.h"
#include "navigation/NavigationMaster.h"
#include "platform/PlatformKinematicDifferential.h"
#include "platform/PlatformKinematicMecanum.h"
#include "platform/SensorMaster.h"
#include "project/ProjectManager.h"
#include "robot/RobotMaster.h"

#include "support/LogCapture.h"
#include "support/SeriousFailTest.h"
#include "support/TempDir.h"
#include "support/hardware/TestCanBus.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using Zorvan::Shutdown;
using Zorvan::Logging::LogLevel;

// Thrown by the replaced process end, so a test sees the status.
struct ProcessEnded {
    int status;
};

class ShutdownTest : public SeriousFailTest {
protected:
    void SetUp() override
    {
        SeriousFailTest::SetUp();
        Shutdown::Reset();
        Zorvan::Apps::AppManager::ResetInstance();
        m_OldRoot = Zorvan::StateSingleton::Instance().m_RootPath;
        Zorvan::StateSingleton::Instance().m_RootPath = std::filesystem::current_path();
        std::filesystem::copy(TestDataPath("app/Data"), "Data", std::filesystem::copy_options::recursive);
        Zorvan::RobotMaster::SetCanInterfaceFactory([] { return std::make_shared<TestCanBus>(); });
        InstallSeams();
        DrainRelay();
    }
    void InstallSeams()
    {
        Shutdown::SetExitFunction([](int status) { throw ProcessEnded{status}; });
        Shutdown::SetCommandFunction([this](const std::vector<std::string>& arguments) {
            std::lock_guard lock(m_Mutex);
            commands.push_back(arguments);
            Zorvan::Log::addInfo("TEST: command");
            return 0;
        });
        Shutdown::SetSleepFunction([this](std::chrono::milliseconds duration) {
            std::lock_guard lock(m_Mutex);
            sleeps.push_back(duration);
            Zorvan::Log::addInfo("TEST: wait");
        });
    }
    void TearDown() override
    {
        Shutdown::Reset();
        Zorvan::RobotMaster::SetCanInterfaceFactory({});
        Zorvan::StateSingleton::Instance().m_RootPath = m_OldRoot;
        Zorvan::Navigation::NavigationMaster::Instance().Stop();
        SeriousFailTest::TearDown();
    }

    // An arm at 4 ms, its cycle not running: simulated, or on a QTX bus of
    // the tests.
    std::shared_ptr<Zorvan::RobotMaster> Arm(bool simulation = true)
    {
        auto robot = std::make_shared<Zorvan::RobotMaster>(0, simulation);
        robot->Init("TestRobot", "Arm4ms", simulation ? "Arm4ms.xml" : "Arm4msQtx.xml");
        EXPECT_EQ(robot->IsSimulation(), simulation);
        EXPECT_FALSE(SeriousFail()) << Reason();
        return robot;
    }

    // The INFO, WARN and ERROR texts of the sequence, without the robot
    // master's own lines.
    static std::vector<std::string> SequenceLines()
    {
        std::vector<std::string> lines;
        for (const RelayedEntry& entry : DrainRelay())
            if (entry.text.rfind("TEST: ", 0) == 0 || entry.text.rfind("Shut", 0) == 0 ||
                entry.text.rfind("Software", 0) == 0 || entry.text.rfind("Reboot", 0) == 0 ||
                entry.text.rfind("System shutdown", 0) == 0 || entry.text.rfind("NavigationMaster", 0) == 0 ||
                entry.text.rfind("SensorMaster", 0) == 0 || entry.text.rfind("Could not", 0) == 0)
                lines.push_back(entry.text);
        return lines;
    }

    static int EndStatus(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const ProcessEnded& ended) {
            return ended.status;
        }
        return -1000;
    }

    std::mutex m_Mutex;
    std::vector<std::vector<std::string>> commands;
    std::vector<std::chrono::milliseconds> sleeps;
    std::filesystem::path m_OldRoot;
};

TEST_F(ShutdownTest, SoftwareShutdownRunsTheWholeSequenceWaitsFiveCyclesAndEndsWithZero)
{
    auto robot = Arm();
    auto project = std::make_shared<Zorvan::ProjectManager>("Data/Projects/Corvane.prj");
    Shutdown::Init(project, robot);
    Zorvan::StateSingleton::Instance().ReadVariablesFromStorage();
    Zorvan::StateSingleton::Instance().SetPersistentUserNumVar("answer", 42);
    DrainRelay();

    EXPECT_EQ(EndStatus([] { Shutdown::ShutdownSoftware(true); }), 0);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{20ms}) << "4 ms cycle x 5";
    EXPECT_EQ(SequenceLines(), (std::vector<std::string>{"Software shutdown...", "TEST: wait", "Shutdown complete"}));
    EXPECT_EQ(Zorvan::Apps::AppManager::Instance()->GetStopAllAppsCount(), 1);
    EXPECT_TRUE(std::filesystem::exists(Zorvan::StateSingleton::Instance().GetVariableStoragePath()));
    EXPECT_NE(ReadWholeFile(Zorvan::StateSingleton::Instance().GetVariableStoragePath()).find("answer"),
              std::string::npos);
    EXPECT_EQ(Shutdown::GetSequenceCount(), 1);
    EXPECT_TRUE(commands.empty());
}

TEST_F(ShutdownTest, APlatformStopsNavigationBeforeTheSensorsBothBeforeTheWait)
{
    auto robot = Arm();
    robot->SetPlatformKinematic(std::make_shared<Zorvan::MobilePlatform::PlatformKinematicDifferential>());
    Zorvan::Navigation::NavigationMaster::Instance().Start();
    Shutdown::Init({}, robot);
    Shutdown::ShutdownInternal(false);
    EXPECT_EQ(SequenceLines(),
              (std::vector<std::string>{"NavigationMaster: Shutdown", "SensorMaster: Stop", "TEST: wait"}));
    EXPECT_FALSE(Zorvan::Navigation::NavigationMaster::Instance().IsStarted());
}

TEST_F(ShutdownTest, WithoutReferencesTheSequenceSkipsTheRobotAndTheSaveAndStillEnds)
{
    const auto variables = Zorvan::StateSingleton::Instance().GetVariableStoragePath();
    std::ofstream(variables) << "<keep/>";
    EXPECT_EQ(EndStatus([] { Shutdown::ShutdownSoftware(true); }), 0);
    EXPECT_EQ(SequenceLines(),
              (std::vector<std::string>{"Software shutdown...",
                                        "Shutdown: Could not write configuration, no robot master",
                                        "Shutdown complete"}));
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(ReadWholeFile(variables), "<keep/>") << "never read, so never written";

    auto robot = Arm();
    Shutdown::Init({}, robot);
    Shutdown::WriteConfiguration();
    EXPECT_EQ(SequenceLines(), std::vector<std::string>{"Shutdown: Could not write configuration, no project manager"});
}

TEST_F(ShutdownTest, PowerOffInSimulationRunsTheSequenceThenRefusesAndEndsWithZero)
{
    for (const bool reboot : {false, true}) {
        SCOPED_TRACE(reboot ? "reboot" : "power-off");
        Shutdown::Reset();
        InstallSeams();
        auto robot = Arm(true);
        Shutdown::Init({}, robot);
        EXPECT_EQ(EndStatus([&] {
                      if (reboot)
                          Shutdown::RestartSystem(true);
                      else
                          Shutdown::ShutdownSystem(true);
                  }),
                  0);
        EXPECT_EQ(SequenceLines(),
                  (std::vector<std::string>{reboot ? "Rebooting the system..." : "Shutting down the system...",
                                            "TEST: wait", "Shutdown: Could not write configuration, no project manager",
                                            "System shutdown prevented due to simulation mode!"}));
        EXPECT_TRUE(commands.empty());
    }
}

// The PLC input and the base module repeat their request; requests may
// also come from several threads at once. The command runs once.
TEST_F(ShutdownTest, PowerCommandRunsOnceUnderRepeatedAndConcurrentRequests)
{
    auto robot = Arm(false);
    Shutdown::Init({}, robot);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([i] {
            for (int k = 0; k < 5; ++k)
                if (i == 2)
                    Shutdown::RestartSystem(true);
                else
                    Shutdown::ShutdownSystem(true);
        });
    for (std::thread& thread : threads)
        thread.join();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0][0], "systemctl");
    EXPECT_TRUE(commands[0][1] == "poweroff" || commands[0][1] == "reboot");
    EXPECT_EQ(Shutdown::GetSequenceCount(), 1);

    // The system's SIGTERM after the command: the sequence once more, then
    // the end.
    EXPECT_EQ(EndStatus([] { Shutdown::ShutdownSoftware(true); }), 0);
    EXPECT_EQ(Shutdown::GetSequenceCount(), 2);
}

TEST_F(ShutdownTest, ConcurrentSoftwareShutdownsRunTheSequenceOnce)
{
    auto robot = Arm();
    Shutdown::Init({}, robot);
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            if (EndStatus([] { Shutdown::ShutdownSoftware(true); }) == 0)
                ++ended;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(Shutdown::GetSequenceCount(), 1);
    EXPECT_EQ(sleeps.size(), 1u);
}

TEST_F(ShutdownTest, FailedCommandStartIsLoggedAndTheCallerGoesOn)
{
    auto robot = Arm(false);
    Shutdown::Init({}, robot);
    Shutdown::SetCommandFunction([](const std::vector<std::string>&) { return -1; });
    Shutdown::RestartSystem(true);
    const auto errors = TextsOf(DrainRelay(), LogLevel::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Could not execute reboot"), errors.end());
}

// The base module's two-stage shutdown message arrives on the CAN reader;
// the request returns there at once and the main loop carries it out.
TEST_F(ShutdownTest, BaseModuleShutdownFrameEndsInTheSequenceOnTheMainLoop)
{
    auto bus = std::make_shared<TestCanBus>();
    auto qtx = std::make_shared<Zorvan::Hardware::HardwareProtocolQTXCANV2>(bus, Zorvan::Hardware::QTXCANVersion::V2);
    qtx->Init("Robot", "QTX", (std::filesystem::current_path() / "Data/Robots/QtxBase.xml").string());
    qtx->SetShutdownHook([](bool write) { Shutdown::RequestShutdownSystem(write); });
    bus->Connect();
    auto robot = Arm(false);
    Shutdown::Init({}, robot);

    const Zorvan::Hardware::CanId id(0xFFu);
    bus->Inject(id, {0x01, 0x0C, 0x71, 0, 0, 0, 0, 0});
    bus->Inject(id, {0x01, 0x29, 0x71, 0, 0, 0, 0, 0});
    EXPECT_TRUE(Shutdown::HasPendingRequest());
    EXPECT_EQ(Shutdown::GetSequenceCount(), 0) << "nothing ran on the reader";

    LoopRig rig;
    // LoopRig resets the shutdown; the request and the seams again.
    Shutdown::Init({}, robot);
    Shutdown::SetCommandFunction([this](const std::vector<std::string>& arguments) {
        commands.push_back(arguments);
        return 0;
    });
    Shutdown::SetSleepFunction([](std::chrono::milliseconds) {});
    bus->Inject(id, {0x01, 0x0C, 0x71, 0, 0, 0, 0, 0});
    bus->Inject(id, {0x01, 0x29, 0x71, 0, 0, 0, 0, 0});
    ASSERT_TRUE(Shutdown::HasPendingRequest());
    rig.Passes(1);
    EXPECT_FALSE(Shutdown::HasPendingRequest());
    EXPECT_EQ(Shutdown::GetSequenceCount(), 1);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], (std::vector<std::string>{"systemctl", "poweroff"}));
    qtx.reset();
}

} // namespace
} // namespace ZorvanTest

namespace ZorvanTest {
namespace {

// The demo project read by the project manager: a change queued just before
// the sequence is in the file it saves.
TEST_F(ShutdownTest, AChangeQueuedBeforeTheSequenceIsInTheSavedProject)
{
    std::filesystem::copy(std::filesystem::path(ZORVAN_SOURCE_DIR) / "Data", "Data",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    auto robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    auto project = std::make_shared<Zorvan::ProjectManager>("Data/Projects/Corvane.prj");
    ASSERT_EQ(project->ReadProjectFile(robot), 0) << Reason();
    Shutdown::Init(project, robot);
    project->SetRobotName("Renamed just before the end");
    Shutdown::ShutdownInternal(true);
    EXPECT_NE(ReadWholeFile("Data/Projects/Corvane.prj").find("Name=\"Renamed just before the end\""),
              std::string::npos);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{20ms});
}

} // namespace
} // namespace ZorvanTest
