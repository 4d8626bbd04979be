// The motion gate and the motion sources of the cycle: hardware ready,
// brake, operation mode 2, the precedence program, move-to, position
// interface, jogging, the jog refusals, and the logic program on its copy.

#include "RobotProgramTestSupport.h"
#include "support/RobotMasterTestAccess.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

using ::testing::ElementsAre;
using Zorvan::EXECACK;
using Zorvan::EXECEND;
using Zorvan::EXECERROR;
using Zorvan::EXECPAUSE;
using Zorvan::Logging::LogLevel;

constexpr const char* LongWait = "<Wait Nr=\"1\" Type=\"Time\" Seconds=\"100\"/>\n";

class RobotMotionSourceTest : public RobotProgramTest {};

// "_MNE" without debug mode: no source runs, a running program is stopped
// with "Hardware error _MNE", kinematicState 99; in debug mode the gate
// stays open.
TEST_F(RobotMotionSourceTest, HardwareNotReadyStopsTheProgram)
{
    for (const bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        BuildArm();
        robot->EnableDebugMode(debug);
        Load(robot->GetIPO(), "wait.xml", LongWait);
        robot->StartProgram();
        ASSERT_TRUE(robot->GetIPO().IsReplayRunning());
        m_Events.Take();
        m_VelocityResets = 0;
        sim->shortError = "_MNE";
        Step(3);
        if (debug) {
            EXPECT_TRUE(robot->GetIPO().IsReplayRunning());
            EXPECT_EQ(Published().kinematicState, 0);
        } else {
            EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
            EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::ERROR);
            EXPECT_THAT(m_Events.Take(), ElementsAre(RobotEvent{EXECERROR, 0, 0, "wait.xml", "Hardware error _MNE"}));
            EXPECT_EQ(Published().kinematicState, 99);
            EXPECT_GT(m_VelocityResets.load(), 0);
        }
        robot.reset();
    }
}

// The brake output off while a program runs: error "Brake active",
// velocities zeroed, kinematicState 98; the program's outputs for errors
// are not applied (the error hook is told "not stopped").
TEST_F(RobotMotionSourceTest, BrakeAppliedDuringARunStopsItWithBrakeActive)
{
    std::string text = ReadWholeFile(RobotFile("Arm6.xml"));
    text.replace(text.find("<Brake Active=\"false\"/>"), 23,
                 "<Brake Active=\"true\" DOutChannel=\"3\" DelayMS=\"0\"/>");
    WriteRobotFile("Arm6.xml", text);
    BuildArm();
    Zorvan::RobotMasterTestAccess::SetOnError(*robot, 4, Zorvan::DOutTargetState::True);
    robot->SetBrake(true, true);
    Step();
    ASSERT_FALSE(robot->IsBrakeActive());
    Load(robot->GetIPO(), "wait.xml", LongWait);
    robot->StartProgram();
    ASSERT_TRUE(robot->GetIPO().IsReplayRunning());
    m_Events.Take();
    m_VelocityResets = 0;
    robot->SetBrake(false, true);
    Step();
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::ERROR);
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
    EXPECT_THAT(m_Events.Take(), ElementsAre(RobotEvent{EXECERROR, 0, 0, "wait.xml", "Brake active"}));
    EXPECT_EQ(Published().kinematicState, 98);
    EXPECT_GE(m_VelocityResets.load(), 2);
    EXPECT_FALSE(Published().dOuts[4]);
}

// Operation mode 2: the set-points stay, nothing is raised, the velocities
// are not reset.
TEST_F(RobotMotionSourceTest, OperationModeTwoFreezesWithoutAnError)
{
    BuildArm();
    Load(robot->GetIPO(), "move.xml", Linear(30, 0, 0));
    // Mode 2 through the inputs: the automatic input configured and off,
    // no enable input.
    Zorvan::RobotMasterTestAccess::SetOperationModes(*robot, true);
    Zorvan::RobotMasterTestAccess::SetDInOperationModeAuto(*robot, 10);
    Zorvan::RobotMasterTestAccess::SetOperationMode(*robot, 2);
    robot->StartProgram();
    m_Events.Take();
    m_VelocityResets = 0;
    const auto before = Published().targetJointPos;
    Step(20);
    EXPECT_EQ(Published().targetJointPos, before);
    EXPECT_TRUE(robot->GetIPO().IsReplayRunning());
    EXPECT_TRUE(m_Events.Take().empty());
    EXPECT_EQ(m_VelocityResets.load(), 0);
    sim->inputs[10] = true; // automatic
    StepWhileRunning(robot->GetIPO());
    EXPECT_EQ(robot->GetCycleOperationMode(), 0);
    EXPECT_NEAR((Published().tcp.GetTranslation() - HomePlus(30, 0, 0)).Length(), 0.0f, 1e-3f);
}

// A running program moves the robot, drops a loaded move-to and refuses
// jogging once until a jog cycle has been served; then the refusal shows
// again on the next conflict.
TEST_F(RobotMotionSourceTest, ProgramComesFirstAndRefusesJoggingOnce)
{
    BuildArm();
    Load(robot->GetIPO(), "move.xml", Linear(20, 0, 0));
    Load(robot->GetMoveToIPO(), "MoveTo.xml", Linear(0, 20, 0));
    robot->StartProgram();
    robot->SetJogValues({50, 0, 0, 0, 0, 0, 0, 0, 0});
    DrainRelay();
    std::vector<std::string> messages;
    Zorvan::StateSingleton::Instance().m_ServerMessageCallback = [&](const std::string& m) { messages.push_back(m); };
    for (int i = 0; i < 20; ++i) {
        robot->SetJogValues({50, 0, 0, 0, 0, 0, 0, 0, 0});
        Step();
    }
    EXPECT_FALSE(robot->GetMoveToIPO().IsProgramLoaded());
    EXPECT_EQ(CountOf(messages, "Cannot jog while program is running"), 1);
    robot->SetJogValues({});
    StepWhileRunning(robot->GetIPO());
    EXPECT_NEAR((Published().tcp.GetTranslation() - HomePlus(20, 0, 0)).Length(), 0.0f, 1e-3f);
    robot->SetJogValues({50, 0, 0, 0, 0, 0, 0, 0, 0});
    Step(); // a jog cycle served
    robot->SetJogValues({});
    Step(30);
    robot->StartProgram();
    robot->SetJogValues({50, 0, 0, 0, 0, 0, 0, 0, 0});
    Step();
    EXPECT_EQ(CountOf(messages, "Cannot jog while program is running"), 2) << ::testing::PrintToString(messages);
    Zorvan::StateSingleton::Instance().m_ServerMessageCallback = nullptr;
}

// A paused program deletes a move-to and refuses jogging with "Cannot jog
// while program is paused"; nothing moves.
TEST_F(RobotMotionSourceTest, PausedProgramBlocksMoveToAndJogging)
{
    BuildArm();
    Load(robot->GetIPO(), "move.xml", Linear(20, 0, 0));
    robot->StartProgram();
    Step(10);
    robot->PauseProgram(IPO::USER);
    Load(robot->GetMoveToIPO(), "MoveTo.xml", Linear(0, 20, 0));
    ASSERT_TRUE(robot->GetMoveToIPO().Start());
    std::vector<std::string> messages;
    Zorvan::StateSingleton::Instance().m_ServerMessageCallback = [&](const std::string& m) { messages.push_back(m); };
    const auto before = Published().targetJointPos;
    for (int i = 0; i < 10; ++i) {
        robot->SetJogValues({50, 0, 0, 0, 0, 0, 0, 0, 0});
        Step();
    }
    EXPECT_FALSE(robot->GetMoveToIPO().IsProgramLoaded());
    EXPECT_FALSE(robot->GetMoveToIPO().IsReplayRunning());
    EXPECT_EQ(Published().targetJointPos, before);
    EXPECT_EQ(CountOf(messages, "Cannot jog while program is paused"), 1);
    Zorvan::StateSingleton::Instance().m_ServerMessageCallback = nullptr;
}

// A move-to on a robot that must be referenced and is not is stopped with
// "Not referenced", unless the system runs in simulation. A move-to that
// runs comes before the position interface.
TEST_F(RobotMotionSourceTest, MoveToNeedsAReferencedRobotOutsideSimulation)
{
    for (const bool simulation : {false, true}) {
        SCOPED_TRACE(simulation);
        BuildArm("", simulation);
        sim->m_ReferencingMandatory = true;
        sim->GetRobotAxis(1)->m_Referenced = false;
        Load(robot->GetMoveToIPO(), "MoveTo.xml", Linear(0, 20, 0));
        robot->UsePositionInterface(true);
        ASSERT_TRUE(robot->GetMoveToIPO().Start());
        m_Events.Take();
        DrainRelay();
        const auto before = Published().targetJointPos;
        Step();
        if (!simulation) {
            EXPECT_FALSE(robot->GetMoveToIPO().IsReplayRunning());
            EXPECT_THAT(m_Events.Take(), ElementsAre(RobotEvent{EXECERROR, 0, 0, "MoveTo.xml", "Not referenced"}));
            EXPECT_TRUE(Contains(Lines(LogLevel::ERROR), "Stopping Move-To motion, not referenced!"));
            EXPECT_EQ(Published().targetJointPos, before);
        } else {
            EXPECT_FALSE(robot->IsPositionInterfaceInUse());
            StepWhileRunning(robot->GetMoveToIPO());
            EXPECT_NEAR((Published().tcp.GetTranslation() - HomePlus(0, 20, 0)).Length(), 0.0f, 1e-3f);
            EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "IPO: MoveTo done"));
        }
        robot.reset();
    }
}

// Position interface with a client: it commands the joints, jogging waits;
// the client gone, control returns to jogging.
TEST_F(RobotMotionSourceTest, LostPositionInterfaceClientReturnsControlToJogging)
{
    BuildArm();
    const unsigned port = FreeLoopbackPort();
    robot->SetPositionInterfacePort(port);
    robot->StartPositionInterface();
    ASSERT_TRUE(WaitUntil([&] { return robot->IsPositionInterfaceStarted(); }));
    auto client = std::make_unique<PositionClient>(port);
    ASSERT_TRUE(client->Connected());
    ASSERT_TRUE(WaitUntil([&] { return robot->GetPositionInterface().IsAvailable(); }));
    robot->UsePositionInterface(true);
    const auto before = Published().targetJointPos;
    for (int i = 0; i < 5; ++i) {
        robot->SetJogValues({50, 0, 0, 0, 0, 0, 0, 0, 0});
        Step();
    }
    // No target streamed: the interface holds the robot where it is.
    EXPECT_TRUE(robot->IsPositionInterfaceInUse());
    for (std::size_t j = 0; j < 9; ++j)
        EXPECT_NEAR(Published().targetJointPos[j], before[j], 1e-4f) << j;

    client.reset();
    ASSERT_TRUE(WaitUntil([&] { return !robot->GetPositionInterface().IsAvailable(); }));
    DrainRelay();
    robot->SetJogValues({50, 0, 0, 0, 0, 0, 0, 0, 0});
    Step(); // the source notices and hands back; nothing moves
    EXPECT_FALSE(robot->IsPositionInterfaceInUse());
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "RobotMaster: Disabling position interface"));
    for (int i = 0; i < 10; ++i) {
        robot->SetJogValues({50, 0, 0, 0, 0, 0, 0, 0, 0});
        Step();
    }
    EXPECT_GT(Published().targetJointPos[0], before[0] + 0.01f);
    robot->StopPositionInterface();
}

// The logic program runs on a copy of the state: its outputs and global
// signals reach the robot, its joints and pose do not. It runs also while
// the gate is closed.
TEST_F(RobotMotionSourceTest, LogicProgramChangesOnlyOutputsAndSignals)
{
    BuildArm();
    sim->shortError = "_MNE"; // gate closed from the next cycle on
    Step(2);
    ASSERT_EQ(Published().kinematicState, 99);
    WriteProgram("logic.xml", "<Poke Nr=\"1\"/>\n<Wait Nr=\"2\" Type=\"Time\" Seconds=\"100\"/>\n");
    ASSERT_EQ(robot->LoadLogicProgramAndStart("logic.xml"), 0);
    const DataTypes::RobotState before = Published();
    Step();
    const DataTypes::RobotState after = Published();
    EXPECT_TRUE(after.dOuts[3]);
    EXPECT_TRUE(after.gSigs[5]);
    EXPECT_EQ(after.targetJointPos, before.targetJointPos);
    EXPECT_NEAR((after.tcp.GetTranslation() - before.tcp.GetTranslation()).Length(), 0.0f, 1e-4f);
}

// Unloading a logic program that runs ends its run first, with the reason
// the unload gives: a client waiting for its end is told.
TEST_F(RobotMotionSourceTest, UnloadingARunningLogicProgramEndsItsRunFirst)
{
    using Zorvan::Programs::IPO;
    BuildArm();
    WriteProgram("logic.xml", "<Wait Nr=\"1\" Type=\"Time\" Seconds=\"100\"/>\n");
    ASSERT_EQ(robot->LoadLogicProgramAndStart("logic.xml"), 0);
    Step();
    ASSERT_EQ(robot->GetLogicIPO().GetRunState(), IPO::RUNNING);
    robot->DeleteLogicProgram(IPO::MODBUS);
    EXPECT_EQ(robot->GetLogicIPO().GetRunState(), IPO::STOPPED);
    EXPECT_EQ(robot->GetLogicIPO().GetStopReason(), IPO::MODBUS);
    EXPECT_FALSE(robot->GetLogicIPO().IsProgramLoaded());
}

// A program that pauses itself (a Pause command) is paused as a whole
// within one cycle: PauseProgram(PROGRAM) zeroes the velocities and reports
// the pause again.
TEST_F(RobotMotionSourceTest, ProgramThatPausesItselfIsPausedWithinOneCycle)
{
    BuildArm();
    Load(robot->GetIPO(), "pause.xml", "<Pause Nr=\"1\"/>\n<Wait Nr=\"2\" Type=\"Time\" Seconds=\"100\"/>\n");
    robot->StartProgram();
    m_Events.Take();
    m_VelocityResets = 0;
    Step(); // the command pauses
    EXPECT_THAT(m_Events.Take(),
                ElementsAre(RobotEvent{EXECPAUSE, 0, 0, "pause.xml", "PROGRAM"},
                            RobotEvent{EXECACK, 1, 0, "pause.xml", ""}));
    EXPECT_EQ(m_VelocityResets.load(), 0);
    Step(); // the cycle sees the pause
    EXPECT_EQ(m_VelocityResets.load(), 1);
    EXPECT_THAT(m_Events.Take(), ElementsAre(RobotEvent{EXECPAUSE, 1, 0, "pause.xml", "PROGRAM"}));
    EXPECT_EQ(Published().programState, 2);
    Step(3);
    EXPECT_EQ(m_VelocityResets.load(), 1);
}

// A front end's pause can land between the cycle's reads of the run state
// and of its own record (the cycle then still holds RUNNING): the cycle pauses
// the program as a whole but keeps the front end's reason.
TEST_F(RobotMotionSourceTest, FrontEndPauseSeenLateByTheCycleKeepsItsReason)
{
    BuildArm();
    Load(robot->GetIPO(), "long.xml", "<Wait Nr=\"1\" Type=\"Time\" Seconds=\"100\"/>\n");
    robot->StartProgram();
    Step(2);
    m_Events.Take();
    m_VelocityResets = 0;
    robot->GetIPO().Pause(IPO::APP); // as if PauseProgram's record had been overwritten
    Step();
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::APP);
    EXPECT_EQ(m_VelocityResets.load(), 1);
    for (const RobotEvent& event : m_Events.Take())
        EXPECT_NE(event.text, "PROGRAM");
}

} // namespace
} // namespace ZorvanTest
