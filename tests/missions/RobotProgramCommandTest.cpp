// The robot-program mission command on the simulated arm: the mission goes
// on only once the program the command asked for has ended by itself (run
// to its end, or its own Stop command); a program that cannot be loaded or
// started, or that ends in error, fails the mission; one stopped by anybody
// else stops it, with the reason; a program paused by anybody but step mode
// holds the mission, which says so and why, one paused by step mode is
// resumed.

#include "robot/RobotProgramTestSupport.h"

#include "missions/IPOPltf.h"
#include "missions/MissionRobotBinding.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

namespace ZorvanTest {
namespace {

using Zorvan::MissionInterpreter;
using Zorvan::Logging::LogLevel;
using Zorvan::ProgramsPltf::IPOPltf;

// The mission's events as the CRI server would relay them.
std::mutex g_EventMutex;
std::vector<std::string> g_Events;
void MissionHook(Zorvan::CRIEventType event, int command, int program, const std::string& mission,
                 const std::string& text)
{
    std::lock_guard lock(g_EventMutex);
    g_Events.push_back(std::to_string(static_cast<int>(event)) + " " + std::to_string(command) + " " +
                       std::to_string(program) + " " + mission + " " + text);
}
std::vector<std::string> TakeEvents()
{
    std::lock_guard lock(g_EventMutex);
    return std::exchange(g_Events, {});
}

class RobotProgCommandTest : public RobotProgramTest {
protected:
    void TearDown() override
    {
        m_Mission.reset();
        Zorvan::StateSingleton::Instance().m_ServerMessageCallback = nullptr;
        RobotProgramTest::TearDown();
    }
    // The arm built (unless it is), the mission (the robot program, then
    // next, a wait of 0 ms unless given) loaded and started. Programs that
    // move from the home pose are written after BuildArm, which takes it.
    void StartMission(const std::string& program,
                      const std::string& next = "<Wait Nr=\"2\" Type=\"Time\" Seconds=\"0\"/>", int replayMode = 0)
    {
        if (!robot)
            BuildArm();
        std::filesystem::create_directories(m_Root / "Data/Missions");
        m_Root.WriteFile("Data/Missions/arm.xml",
                         "<Program><RobotProg Nr=\"1\" ProgName=\"" + program + "\"/>" + next + "</Program>");
        m_Mission = std::make_unique<IPOPltf>(Zorvan::ProgramsPltf::BindMissionRobot(*robot));
        m_Mission->SetSleepFunction([](std::chrono::milliseconds) {});
        m_Mission->m_CRIServerCallback.store(&MissionHook);
        Zorvan::StateSingleton::Instance().m_ServerMessageCallback = [this](const std::string& text) {
            std::lock_guard lock(m_MessageMutex);
            m_Messages.push_back(text);
        };
        ASSERT_EQ(m_Mission->LoadProgramSynchronous("arm.xml", true), 0);
        ASSERT_EQ(m_Mission->getActiveProgramCommandCount(), 2);
        m_Mission->SetReplayMode(replayMode);
        ASSERT_TRUE(m_Mission->Start());
        TakeEvents();
        DrainRelay();
    }
    // One mission step, its platform set-points collected, then one cycle
    // of the arm.
    void StepBoth()
    {
        m_State.platformVelocity = {0.0f, 0.0f, 0.0f};
        MissionStep();
        for (float v : m_State.platformVelocity)
            m_LargestSetPoint = std::max(m_LargestSetPoint, std::fabs(v));
        Step();
    }
    // The mission stepped until it no longer runs.
    void StepUntilTheMissionStops()
    {
        ASSERT_TRUE(WaitUntil([&] {
            StepBoth();
            return !m_Mission->IsRunning();
        }));
    }
    // The mission stepped until it has left the robot program (stopped, or
    // gone on to the drive), then a few more steps: the drive after it
    // would command the platform in them.
    void StepPastTheProgram()
    {
        ASSERT_TRUE(WaitUntil([&] {
            StepBoth();
            return m_Mission->getCurrentCommand() != 0;
        }));
        for (int i = 0; i < 10; ++i)
            StepBoth();
    }
    // The program started by the mission runs (the load thread has started it).
    void StepUntilTheProgramRuns()
    {
        ASSERT_TRUE(WaitUntil([&] {
            MissionStep();
            return robot->GetIPO().GetRunState() == IPO::RUNNING;
        }));
    }
    std::vector<std::string> TakeMessages()
    {
        std::lock_guard lock(m_MessageMutex);
        return std::exchange(m_Messages, {});
    }
    // A failed robot program: the mission stopped in its error state, the
    // drive after it never commanded, the end reported as a stop is, the
    // failure logged with the program's name.
    void ExpectMissionFailed(const std::string& line)
    {
        EXPECT_EQ(m_Mission->GetRunState(), 1);
        EXPECT_EQ(m_Mission->getCurrentCommand(), -1);
        EXPECT_EQ(m_Mission->GetStopReason(), MissionInterpreter::ERROR);
        EXPECT_EQ(m_LargestSetPoint, 0.0f) << "the drive after the program must not run";
        EXPECT_EQ(TakeEvents(), std::vector<std::string>{"12 -1 0 arm.xml PLAN"});
        EXPECT_EQ(CountOf(TextsOf(DrainRelay(), LogLevel::ERROR), line), 1);
        std::lock_guard lock(m_MessageMutex);
        EXPECT_EQ(CountOf(m_Messages, "Mission failed"), 1);
        EXPECT_EQ(CountOf(m_Messages, "Mission done"), 0);
    }
    void MissionStep() { m_Mission->GetNextPosition(4, 100.0f, &m_State); }

    std::unique_ptr<IPOPltf> m_Mission;
    DataTypes::RobotState m_State;
    float m_LargestSetPoint = 0.0f;
    std::mutex m_MessageMutex;
    std::vector<std::string> m_Messages;
};

const char* const kDrive = "<Forward Nr=\"2\" Type=\"Odometry\" Velocity=\"50\" Distance=\"1\"/>";

TEST_F(RobotProgCommandTest, TheMissionGoesOnOnlyAfterTheProgramHasRunToItsEnd)
{
    BuildArm();
    WriteProgram("short.xml", Linear(20, 0, 0, 200));
    StartMission("short.xml");
    MissionStep();
    // Until the load thread has started the program, and while it runs, the
    // command stays (the arm's cycle does not run here).
    ASSERT_TRUE(WaitUntil([&] {
        MissionStep();
        return robot->GetIPO().GetRunState() == IPO::RUNNING;
    }));
    for (int i = 0; i < 20; ++i)
        MissionStep();
    EXPECT_EQ(m_Mission->getCurrentCommand(), 0);

    int cycles = 0;
    bool wasRunning = true;
    while (m_Mission->getCurrentCommand() == 0 && cycles < 5000) {
        wasRunning = robot->GetIPO().GetRunState() != IPO::STOPPED;
        MissionStep();
        Step();
        ++cycles;
    }
    ASSERT_EQ(m_Mission->getCurrentCommand(), 1);
    // It moved on in the first step that found the program ended.
    EXPECT_FALSE(wasRunning);
    EXPECT_GT(cycles, 10);
    MissionStep();
    EXPECT_FALSE(m_Mission->IsRunning());
}

TEST_F(RobotProgCommandTest, AProgramThatCannotBeLoadedFailsTheMission)
{
    // In repeat mode too: a failed mission does not start its next lap.
    StartMission("missing.xml", kDrive, 1);
    StepUntilTheMissionStops();
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::STOPPED);
    ExpectMissionFailed("Mission: robot program 'missing.xml' could not be loaded or started");
}

TEST_F(RobotProgCommandTest, AProgramThatEndsInErrorFailsTheMission)
{
    // Loads, but its first command fails in the cycle (the base frame may
    // not be overwritten).
    WriteProgram("fails.xml", "<CopyUserFrame Nr=\"1\" Source=\"#base\" Destination=\"#BASE\"/>\n");
    StartMission("fails.xml", kDrive);
    StepUntilTheMissionStops();
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::IPO_ERROR);
    ExpectMissionFailed("Mission: robot program 'fails.xml' ended in error");
}

TEST_F(RobotProgCommandTest, OnlyAStepModePauseIsResumedByTheMission)
{
    BuildArm();
    WriteProgram("long.xml", Linear(200, 0, 0, 20));
    StartMission("long.xml");
    ASSERT_TRUE(WaitUntil([&] {
        MissionStep();
        return robot->GetIPO().GetRunState() == IPO::RUNNING;
    }));
    Step(5);
    robot->GetIPO().Pause(IPO::USER);
    for (int i = 0; i < 20; ++i) {
        MissionStep();
        Step();
    }
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::PAUSED) << "an operator's pause is waited for";
    EXPECT_EQ(m_Mission->getCurrentCommand(), 0);
    EXPECT_EQ(CountOf(TakeMessages(), "Mission held: robot program 'long.xml' paused by USER"), 1);

    robot->GetIPO().Start();
    Step(5);
    robot->GetIPO().Pause(IPO::REPLAY_STEP);
    MissionStep();
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::RUNNING) << "its own step-mode pause is resumed";
    EXPECT_EQ(m_Mission->getCurrentCommand(), 0);
    const std::vector<std::string> messages = TakeMessages();
    EXPECT_EQ(CountOf(messages, "Mission: robot program 'long.xml' runs again"), 1);
    for (const std::string& text : messages)
        EXPECT_NE(text.rfind("Mission held", 0), 0u) << text;
    robot->StopProgram(IPO::USER);
}

// Whoever else stops the program (an operator over CRI or the gamepad, a
// PLC, Modbus, an app, the shutdown, a referencing start): the mission
// stops, says why, and the drive after the program never runs.
TEST_F(RobotProgCommandTest, AProgramStoppedByAnybodyElseStopsTheMissionWithTheReason)
{
    const std::pair<IPO::StopReason, const char*> cases[] = {
        {IPO::USER, "USER"}, {IPO::PLC, "PLC"},           {IPO::MODBUS, "MODBUS"},
        {IPO::APP, "APP"},   {IPO::SHUTDOWN, "SHUTDOWN"}, {IPO::REFERENCING, "REFERENCING"},
    };
    BuildArm();
    WriteProgram("long.xml", Linear(200, 0, 0, 20));
    for (const auto& [reason, name] : cases) {
        SCOPED_TRACE(name);
        m_LargestSetPoint = 0.0f;
        StartMission("long.xml", kDrive);
        StepUntilTheProgramRuns();
        Step(5);
        TakeMessages();
        DrainRelay();
        robot->StopProgram(reason);
        StepPastTheProgram();
        const std::string why = std::string("Mission: robot program 'long.xml' stopped by ") + name;
        EXPECT_EQ(m_Mission->GetRunState(), 1);
        EXPECT_EQ(m_Mission->getCurrentCommand(), -1);
        EXPECT_EQ(m_Mission->GetStopReason(), MissionInterpreter::PROGRAM);
        EXPECT_EQ(m_LargestSetPoint, 0.0f) << "the drive after the program must not run";
        EXPECT_EQ(TakeEvents(), std::vector<std::string>{"12 -1 0 arm.xml PLAN"});
        const std::vector<std::string> messages = TakeMessages();
        EXPECT_EQ(CountOf(messages, why), 1);
        EXPECT_EQ(CountOf(messages, "Mission stopped"), 1);
        EXPECT_EQ(CountOf(messages, "Mission done"), 0);
        EXPECT_EQ(CountOf(TextsOf(DrainRelay(), LogLevel::INFO),
                          "IPOPltf:    Stopping Program by PROGRAM, reason: " + why),
                  1);
    }
}

// A program that ends itself with its own Stop command has run to its end:
// the mission goes on.
TEST_F(RobotProgCommandTest, AProgramsOwnStopCommandIsItsEnd)
{
    BuildArm();
    WriteProgram("stops.xml", Linear(20, 0, 0, 200) + "<Stop Nr=\"2\"/>\n" + Linear(40, 0, 0, 200, 50, 3));
    StartMission("stops.xml");
    StepUntilTheMissionStops();
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::PROGRAM);
    EXPECT_EQ(m_Mission->GetStopReason(), MissionInterpreter::PLAN);
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"12 -1 0 arm.xml PLAN"});
    const std::vector<std::string> messages = TakeMessages();
    EXPECT_EQ(CountOf(messages, "Mission done"), 1);
    EXPECT_EQ(CountOf(messages, "Mission stopped"), 0);
}

// A program paused by anybody but step mode (a path error while the project
// pauses on errors, its own Pause command) holds the mission: it says so
// and why, once, and neither drives on nor ends. The operator then stops
// the program, which stops the mission, or starts it again, and the mission
// goes on once it has run to its end.
TEST_F(RobotProgCommandTest, AProgramPausedByAnErrorOrItselfHoldsTheMissionWhichSaysWhy)
{
    struct Case {
        const char* program;
        const char* pausedBy;
        bool operatorStops;
    };
    const Case cases[] = {{"patherror.xml", "PATHGEN_ERROR", true}, {"pauses.xml", "PROGRAM", false}};
    BuildArm();
    std::string unknownFrame = Linear(40, 0, 0, 200, 50, 2);
    unknownFrame.replace(unknownFrame.find("#base"), 5, "nosuchframe");
    WriteProgram("patherror.xml", Linear(20, 0, 0, 200) + unknownFrame);
    WriteProgram("pauses.xml", Linear(20, 0, 0, 200) + "<Pause Nr=\"2\"/>\n" + Linear(0, 0, 0, 200, 50, 3));
    // The project's "pause on error" instead of a stop.
    robot->GetIPO().m_StopOnError.store(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        m_LargestSetPoint = 0.0f;
        m_State.platformVelocity = {0.0f, 0.0f, 0.0f};
        StartMission(c.program, kDrive);
        // As in the control cycle: the program's step, then the mission's.
        ASSERT_TRUE(WaitUntil([&] {
            Step();
            MissionStep();
            return robot->GetIPO().GetRunState() == IPO::PAUSED;
        }));
        for (int i = 0; i < 50; ++i) {
            Step();
            MissionStep();
        }
        EXPECT_TRUE(m_Mission->IsRunning());
        EXPECT_EQ(m_Mission->getCurrentCommand(), 0);
        EXPECT_EQ(m_State.platformVelocity, (std::array<float, 3>{0.0f, 0.0f, 0.0f}));
        EXPECT_TRUE(TakeEvents().empty());
        EXPECT_EQ(CountOf(TakeMessages(),
                          std::string("Mission held: robot program '") + c.program + "' paused by " + c.pausedBy),
                  1);

        if (c.operatorStops) {
            robot->StopProgram(IPO::USER);
            StepPastTheProgram();
            EXPECT_EQ(m_Mission->GetRunState(), 1);
            EXPECT_EQ(m_Mission->GetStopReason(), MissionInterpreter::PROGRAM);
            EXPECT_EQ(m_LargestSetPoint, 0.0f);
            EXPECT_EQ(TakeEvents(), std::vector<std::string>{"12 -1 0 arm.xml PLAN"});
            const std::vector<std::string> messages = TakeMessages();
            EXPECT_EQ(CountOf(messages, std::string("Mission: robot program '") + c.program + "' stopped by USER"), 1);
            EXPECT_EQ(CountOf(messages, "Mission stopped"), 1);
            EXPECT_EQ(CountOf(messages, "Mission done"), 0);
        } else {
            robot->StartProgram();
            ASSERT_TRUE(WaitUntil([&] {
                Step();
                MissionStep();
                return m_Mission->getCurrentCommand() != 0;
            }));
            MissionStep(); // the drive's first step, which acknowledges it
            EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::PLAN);
            EXPECT_EQ(m_Mission->getCurrentCommand(), 1) << "it went on to the drive";
            EXPECT_EQ(TakeEvents(), std::vector<std::string>{"10 1 0 arm.xml PLAN"});
            EXPECT_EQ(CountOf(TakeMessages(), std::string("Mission: robot program '") + c.program + "' runs again"), 1);
            m_Mission->Stop(MissionInterpreter::USER, "");
        }
    }
    robot->GetIPO().m_StopOnError.store(true);
}

} // namespace
} // namespace ZorvanTest
