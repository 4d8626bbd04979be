// The robot-program mission command on the simulated arm: the mission goes
// on only once the program the command asked for has run to its end; a
// program that cannot be loaded or started, or that ends in error, fails
// the mission; a program paused by an operator is waited for, one paused by
// step mode resumed.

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
    // The mission stepped until it no longer runs; the platform's
    // set-points of every step are collected.
    void StepUntilTheMissionStops()
    {
        ASSERT_TRUE(WaitUntil([&] {
            m_State.platformVelocity = {0.0f, 0.0f, 0.0f};
            MissionStep();
            for (float v : m_State.platformVelocity)
                m_LargestSetPoint = std::max(m_LargestSetPoint, std::fabs(v));
            Step();
            return !m_Mission->IsRunning();
        }));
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

    robot->GetIPO().Start();
    Step(5);
    robot->GetIPO().Pause(IPO::REPLAY_STEP);
    MissionStep();
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::RUNNING) << "its own step-mode pause is resumed";
    EXPECT_EQ(m_Mission->getCurrentCommand(), 0);
    robot->StopProgram(IPO::USER);
}

} // namespace
} // namespace ZorvanTest
