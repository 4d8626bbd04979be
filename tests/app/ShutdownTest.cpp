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
    // The status handed to the exit function, which EndStatus gives back to the test as a plain
    // number.
    int status;
};

// The robots here run no cycle: the sequence does not wait for one.
const char* const NoCycle = "Shutdown: no control cycle runs, where the arm stands is not known";

// Shutdown, the app manager, the state singleton and the robot master's factories are shared by
// the whole process, so the fixture puts them into a known state before a test and back
// afterwards. The replaced functions write marker lines into the same log as the sequence, so a
// single list of texts shows the order of both.
class ShutdownTest : public SeriousFailTest {
protected:
    void SetUp() override
    {
        SeriousFailTest::SetUp();
        // Reset also drops the replaced functions, so it has to come before InstallSeams.
        Shutdown::Reset();
        Zorvan::Apps::AppManager::ResetInstance();
        m_OldRoot = Zorvan::StateSingleton::Instance().m_RootPath;
        Zorvan::StateSingleton::Instance().m_RootPath = std::filesystem::current_path();
        // Without overwrite_existing this copy throws when a file is already there, so a test
        // starts from unchanged data or fails here.
        std::filesystem::copy(TestDataPath("app/Data"), "Data", std::filesystem::copy_options::recursive);
        // Each call makes a new bus, so two robots do not share one.
        Zorvan::RobotMaster::SetCanInterfaceFactory([] { return std::make_shared<TestCanBus>(); });
        InstallSeams();
        // Lines logged during the setup would otherwise show up in the first SequenceLines of a
        // test.
        DrainRelay();
    }
    void InstallSeams()
    {
        // The exception unwinds from inside the shutdown call to EndStatus. It must be caught on
        // the thread that made the call: leaving a std::thread's function with it would terminate
        // the test program.
        Shutdown::SetExitFunction([](int status) { throw ProcessEnded{status}; });
        // The function captures this, so it must not outlive the fixture; TearDown's Reset drops
        // it. The 0 it returns stands for a command that was started, against the -1 in
        // FailedCommandStartIsLoggedAndTheCallerGoesOn.
        Shutdown::SetCommandFunction([this](const std::vector<std::string>& arguments) {
            std::lock_guard lock(m_Mutex);
            commands.push_back(arguments);
            Zorvan::Log::addInfo("TEST: command");
            return 0;
        });
        // Records the wait and returns at once, so a test checks the requested duration without
        // spending it.
        Shutdown::SetSleepFunction([this](std::chrono::milliseconds duration) {
            std::lock_guard lock(m_Mutex);
            sleeps.push_back(duration);
            Zorvan::Log::addInfo("TEST: wait");
        });
    }
    void TearDown() override
    {
        // Comes first among the cleanups, so no replaced function that points into this fixture is
        // left behind.
        Shutdown::Reset();
        Zorvan::RobotMaster::SetCanInterfaceFactory({});
        Zorvan::StateSingleton::Instance().m_RootPath = m_OldRoot;
        // Runs after every test, though just one of them starts navigation: the singleton would
        // carry a started state into the next test when an expectation there fails.
        Zorvan::Navigation::NavigationMaster::Instance().Stop();
        SeriousFailTest::TearDown();
    }

    // An arm at 4 ms, its cycle not running: simulated, or on a QTX bus of
    // the tests.
    std::shared_ptr<Zorvan::RobotMaster> Arm(bool simulation = true)
    {
        auto robot = std::make_shared<Zorvan::RobotMaster>(0, simulation);
        robot->Init("TestRobot", "Arm4ms", simulation ? "Arm4ms.xml" : "Arm4msQtx.xml");
        // The mode decides whether a power command is run or refused, so a robot in the wrong mode
        // would make the power tests meaningless.
        EXPECT_EQ(robot->IsSimulation(), simulation);
        EXPECT_FALSE(SeriousFail()) << Reason();
        return robot;
    }

    // The INFO, WARN and ERROR texts of the sequence, without the robot
    // master's own lines.
    static std::vector<std::string> SequenceLines()
    {
        // DrainRelay empties the log relay, so a second call in the same test returns just the
        // lines logged since the first. A comparison with rfind(prefix, 0) == 0 means "starts
        // with": "Shut" takes in both "Shutdown complete" and "Shutting down the system...".
        std::vector<std::string> lines;
        for (const RelayedEntry& entry : DrainRelay())
            if (entry.text.rfind("TEST: ", 0) == 0 || entry.text.rfind("Shut", 0) == 0 ||
                entry.text.rfind("Software", 0) == 0 || entry.text.rfind("Reboot", 0) == 0 ||
                entry.text.rfind("System shutdown", 0) == 0 || entry.text.rfind("NavigationMaster", 0) == 0 ||
                entry.text.rfind("SensorMaster", 0) == 0 || entry.text.rfind("Could not", 0) == 0)
                lines.push_back(entry.text);
        return lines;
    }

    // Turns the process end into a return value: a call that reaches the exit function with 0
    // gives 0.
    static int EndStatus(const std::function<void()>& call)
    {
        try {
            call();
        } catch (const ProcessEnded& ended) {
            return ended.status;
        }
        // Reached when the call returned without ending the process; no test expects this value,
        // so such a return fails the comparison.
        return -1000;
    }

    // Guards commands and sleeps, which the replaced functions may fill from several threads. The
    // tests read them without the lock after joining those threads.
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
    // The storage must have been read before the sequence: variables that were never read are not
    // written back, and the file checks below would fail.
    Zorvan::StateSingleton::Instance().ReadVariablesFromStorage();
    Zorvan::StateSingleton::Instance().SetPersistentUserNumVar("answer", 42);
    DrainRelay();

    EXPECT_EQ(EndStatus([] { Shutdown::ShutdownSoftware(true); }), 0);
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{20ms}) << "4 ms cycle x 5";
    EXPECT_EQ(SequenceLines(),
              (std::vector<std::string>{"Software shutdown...", NoCycle, "TEST: wait", "Shutdown complete"}));
    // SetUp made a new app manager, so the count of 1 comes from this sequence alone.
    EXPECT_EQ(Zorvan::Apps::AppManager::Instance()->GetStopAllAppsCount(), 1);
    EXPECT_TRUE(std::filesystem::exists(Zorvan::StateSingleton::Instance().GetVariableStoragePath()));
    EXPECT_NE(ReadWholeFile(Zorvan::StateSingleton::Instance().GetVariableStoragePath()).find("answer"),
              std::string::npos);
    EXPECT_EQ(Shutdown::GetSequenceCount(), 1);
    // Ending the software must not touch the power of the machine.
    EXPECT_TRUE(commands.empty());
}

TEST_F(ShutdownTest, APlatformStopsNavigationBeforeTheSensorsBothBeforeTheWait)
{
    auto robot = Arm();
    // The kinematic is what makes this robot a platform; the plain arm in the test above logs no
    // navigation or sensor lines.
    robot->SetPlatformKinematic(std::make_shared<Zorvan::MobilePlatform::PlatformKinematicDifferential>());
    Zorvan::Navigation::NavigationMaster::Instance().Start();
    Shutdown::Init({}, robot);
    // Called directly, the sequence logs no opening line and does not end the process. With false
    // it skips the save, so the missing project manager is not reported either.
    Shutdown::ShutdownInternal(false);
    EXPECT_EQ(SequenceLines(),
              (std::vector<std::string>{NoCycle, "NavigationMaster: Shutdown", "SensorMaster: Stop", "TEST: wait"}));
    EXPECT_FALSE(Zorvan::Navigation::NavigationMaster::Instance().IsStarted());
}

TEST_F(ShutdownTest, WithoutReferencesTheSequenceSkipsTheRobotAndTheSaveAndStillEnds)
{
    const auto variables = Zorvan::StateSingleton::Instance().GetVariableStoragePath();
    // Content that a save would replace, so an unwanted write is noticed.
    std::ofstream(variables) << "<keep/>";
    EXPECT_EQ(EndStatus([] { Shutdown::ShutdownSoftware(true); }), 0);
    // Both references are missing here, but the robot master is the one reported; the project
    // manager is named further down, once a robot is set.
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
        // The first round has already used up the one sequence and dropping that state also drops
        // the replaced functions, so both calls are needed per round.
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
        // The refusal is the last line: the wait and the attempted save come before the simulation
        // check.
        EXPECT_EQ(SequenceLines(),
                  (std::vector<std::string>{reboot ? "Rebooting the system..." : "Shutting down the system...", NoCycle,
                                            "TEST: wait", "Shutdown: Could not write configuration, no project manager",
                                            "System shutdown prevented due to simulation mode!"}));
        EXPECT_TRUE(commands.empty());
    }
}

// The PLC input and the base module repeat their request; requests may
// also come from several threads at once. The command runs once.
TEST_F(ShutdownTest, PowerCommandRunsOnceUnderRepeatedAndConcurrentRequests)
{
    // Not simulated, because a simulated robot refuses the power command.
    auto robot = Arm(false);
    Shutdown::Init({}, robot);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([i] {
            // Three threads with five requests each make 15 requests, ten for power-off and five
            // for reboot, from which one command may come.
            for (int k = 0; k < 5; ++k)
                if (i == 2)
                    Shutdown::RestartSystem(true);
                else
                    Shutdown::ShutdownSystem(true);
        });
    for (std::thread& thread : threads)
        thread.join();
    // Stops the test here when no command ran, since the next lines read commands[0].
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0][0], "systemctl");
    // Which of the two wins depends on which thread comes first.
    EXPECT_TRUE(commands[0][1] == "poweroff" || commands[0][1] == "reboot");
    EXPECT_EQ(Shutdown::GetSequenceCount(), 1);

    // The system's SIGTERM after the command: the sequence once more, then
    // the end.
    EXPECT_EQ(EndStatus([] { Shutdown::ShutdownSoftware(true); }), 0);
    // The sequence of the power command does not block a later software shutdown, so the count
    // goes from 1 to 2.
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
            // EndStatus runs inside the thread, so the exception is caught there. All three
            // callers must reach the process end with 0, also those that did not run the sequence.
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
    // Replaces the function from InstallSeams; -1 stands for a command that could not be started.
    Shutdown::SetCommandFunction([](const std::vector<std::string>&) { return -1; });
    // Called without EndStatus: an attempt to end the process would throw out of the test and fail
    // it.
    Shutdown::RestartSystem(true);
    const auto errors = TextsOf(DrainRelay(), LogLevel::ERROR);
    EXPECT_NE(std::find(errors.begin(), errors.end(), "Could not execute reboot"), errors.end());
}

// A mission that records its stops and runs from its start to its stop.
class ShutdownMission : public Zorvan::MissionInterpreter {
public:
    // Keeps a reference, so the vector must outlive the mission and the robot that holds it.
    explicit ShutdownMission(std::vector<int>& stops) : m_Stops(stops) {}
    void SetControlParams(std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic>) override {}
    int LoadProgramSynchronous(const std::string&, bool) override { return 0; }
    void SetRepeat(bool) override {}
    bool GetRepeat() const override { return false; }
    void GetNextPosition(int, float, DataTypes::RobotState*) override {}
    // The assignment sets the flag and yields true, so a start succeeds every time and a later
    // refusal cannot come from here.
    bool Start() override { return m_Running = true; }
    void Pause(StopReasonPltf) override {}
    void Stop(StopReasonPltf reason, const std::string&) override
    {
        // Recorded even when the mission is not running, so a second stop would show up as a
        // second entry.
        m_Stops.push_back(reason);
        m_Running = false;
    }
    void DeleteAll() override {}
    bool IsProgramLoaded() const override { return true; }
    bool IsRunning() const override { return m_Running; }
    std::string GetLoadedMission() const override { return "mission"; }

private:
    std::vector<int>& m_Stops;
    std::atomic<bool> m_Running{false};
};

// Once the sequence has begun nothing a front end asks moves the arm: a
// running mission is stopped, every start is refused with the reason, a
// jog key held counts as 0 and the position interface stays off.
TEST_F(ShutdownTest, FromTheStopOnEveryStartIsRefusedAndAHeldJogCountsAsZero)
{
    // Declared before the robot, so it is destroyed after it.
    std::vector<int> stops;
    // Set before Arm creates the robot master and cleared right after, because the factory holds a
    // reference to a local of this test.
    Zorvan::RobotMaster::SetMissionInterpreterFactory(
        [&stops](Zorvan::RobotMaster&) { return std::make_unique<ShutdownMission>(stops); });
    auto robot = Arm();
    Zorvan::RobotMaster::SetMissionInterpreterFactory({});
    // Shows that a start works before the sequence; without it the refusals below would prove
    // little.
    ASSERT_TRUE(robot->StartMission());
    Shutdown::Init({}, robot);
    Shutdown::ShutdownInternal(false);
    EXPECT_EQ(stops, std::vector<int>{Zorvan::MissionInterpreter::SHUTDOWN});

    const std::string shuttingDown = "the controller shuts down";
    std::string refusal;
    EXPECT_FALSE(robot->StartProgram(&refusal));
    EXPECT_EQ(refusal, shuttingDown);
    // Cleared before each call, so the text of the previous refusal cannot satisfy the next check.
    refusal.clear();
    EXPECT_FALSE(robot->StartMoveTo(&refusal));
    EXPECT_EQ(refusal, shuttingDown);
    refusal.clear();
    EXPECT_FALSE(robot->StartMission(&refusal));
    EXPECT_EQ(refusal, shuttingDown);
    refusal.clear();
    EXPECT_FALSE(robot->ReferenceJoint(Zorvan::Kinematic::AxisType::Robot, 0, &refusal));
    EXPECT_EQ(refusal, shuttingDown);
    // This call reports no refusal, so the result is read back instead.
    robot->UsePositionInterface(true);
    EXPECT_FALSE(robot->IsPositionInterfaceInUse());
    robot->SetJogValues({50, 0, -50});
    // The requested 50, 0 and -50 must read back as nine zeros.
    EXPECT_EQ(robot->GetJogValues(), (std::array<float, 9>{}));
    EXPECT_FALSE(robot->IsMoving());
}

// The base module's two-stage shutdown message arrives on the CAN reader;
// the request returns there at once and the main loop carries it out.
TEST_F(ShutdownTest, BaseModuleShutdownFrameEndsInTheSequenceOnTheMainLoop)
{
    auto bus = std::make_shared<TestCanBus>();
    auto qtx = std::make_shared<Zorvan::Hardware::HardwareProtocolQTXCANV2>(bus, Zorvan::Hardware::QTXCANVersion::V2);
    qtx->Init("Robot", "QTX", (std::filesystem::current_path() / "Data/Robots/QtxBase.xml").string());
    // Passes the request on without running the sequence in the bus callback; it stays pending
    // until the main loop takes it up.
    qtx->SetShutdownHook([](bool write) { Shutdown::RequestShutdownSystem(write); });
    bus->Connect();
    auto robot = Arm(false);
    Shutdown::Init({}, robot);

    const Zorvan::Hardware::CanId id(0xFFu);
    // The two frames differ in their second byte, and the request is checked after both have
    // arrived.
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
    // The reset took the first request with it, so both stages are sent again.
    bus->Inject(id, {0x01, 0x0C, 0x71, 0, 0, 0, 0, 0});
    bus->Inject(id, {0x01, 0x29, 0x71, 0, 0, 0, 0, 0});
    ASSERT_TRUE(Shutdown::HasPendingRequest());
    // A single pass must take up the request, run the sequence and issue the command.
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
    // SetUp has already filled Data with the test files, so names that occur in both trees need
    // overwrite_existing, or the copy would throw.
    std::filesystem::copy(std::filesystem::path(ZORVAN_SOURCE_DIR) / "Data", "Data",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    // Created without Init, unlike in Arm: reading the project file sets this robot up.
    auto robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    auto project = std::make_shared<Zorvan::ProjectManager>("Data/Projects/Corvane.prj");
    ASSERT_EQ(project->ReadProjectFile(robot), 0) << Reason();
    Shutdown::Init(project, robot);
    // No control cycle runs here, so the new name gets into the file just when the sequence itself
    // applies the queued change before saving.
    project->SetRobotName("Renamed just before the end");
    Shutdown::ShutdownInternal(true);
    EXPECT_NE(ReadWholeFile("Data/Projects/Corvane.prj").find("Name=\"Renamed just before the end\""),
              std::string::npos);
    // One wait of five cycles at 4 ms, taken from the robot that the project loaded.
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{20ms});
}

} // namespace
} // namespace ZorvanTest
