// The robot-program mission command on the simulated arm: the mission goes
// on only once the program the command asked for has run to its end (or
// failed to start); a program paused by an operator is waited for, one
// paused by step mode resumed.

#include "robot/RobotProgramTestSupport.h"

#include "missions/IPOPltf.h"

#include <thread>

namespace ZorvanTest {
namespace {

using Zorvan::ProgramsPltf::IPOPltf;

class RobotProgCommandTest : public RobotProgramTest {
protected:
    void TearDown() override
    {
        m_Mission.reset();
        RobotProgramTest::TearDown();
    }
    // The arm built, the program written, the mission (the robot program,
    // then a wait of 0 ms) loaded and started.
    void StartMission(const std::string& program)
    {
        BuildArm();
        std::filesystem::create_directories(m_Root / "Data/Missions");
        m_Root.WriteFile("Data/Missions/arm.xml",
                         "<Program><RobotProg Nr=\"1\" ProgName=\"" + program +
                             "\"/><Wait Nr=\"2\" Type=\"Time\" Seconds=\"0\"/></Program>");
        m_Mission = std::make_unique<IPOPltf>(*robot);
        m_Mission->SetSleepFunction([](std::chrono::milliseconds) {});
        ASSERT_EQ(m_Mission->LoadProgramSynchronous("arm.xml", true), 0);
        ASSERT_EQ(m_Mission->getActiveProgramCommandCount(), 2);
        m_Mission->SetReplayMode(0);
        ASSERT_TRUE(m_Mission->Start());
    }
    void MissionStep() { m_Mission->GetNextPosition(4, 100.0f, &m_State); }

    std::unique_ptr<IPOPltf> m_Mission;
    DataTypes::RobotState m_State;
};

TEST_F(RobotProgCommandTest, TheMissionGoesOnOnlyAfterTheProgramHasRunToItsEnd)
{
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

TEST_F(RobotProgCommandTest, AProgramThatCannotBeLoadedEndsTheCommand)
{
    StartMission("missing.xml");
    ASSERT_TRUE(WaitUntil([&] {
        MissionStep();
        return m_Mission->getCurrentCommand() == 1;
    }));
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::STOPPED);
}

TEST_F(RobotProgCommandTest, OnlyAStepModePauseIsResumedByTheMission)
{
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
