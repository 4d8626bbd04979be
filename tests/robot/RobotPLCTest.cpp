// Inputs, outputs and safety of the control cycle on the simulated arm: the
// operation modes the inputs select, the emergency stop, the reaction to the
// hardware state text, the PLC interface's outputs and command inputs, the
// conveyor end switches, the shutdown request and the PLC triggers.

#include "RobotPLCTestSupport.h"

#include "support/AllocationCounter.h"
#include "support/RobotMasterTestAccess.h"

#include "support/PlatformStub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace ZorvanTest {
namespace {

using Zorvan::DOutTargetState;
using Zorvan::Hardware::JointErrorCode;
using Zorvan::Logging::LogLevel;
using Zorvan::PLCTrigger::PLCInterfaceTrigger;
using Zorvan::PLCTrigger::SignalType;
using Zorvan::PLCTrigger::TargetType;

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// ---- Operation modes -----------------------------------------------------------

TEST_F(PLCTest, OperationModesFollowTheInputs)
{
    struct Case {
        int autoInput, enableInput;
        bool autoOn, enableOn;
        int mode;
    };
    const Case cases[] = {
        {-1, -1, false, false, 1}, // neither configured: manual
        {10, -1, false, false, 2}, // automatic configured and off, no enable input: no motion
        {10, -1, true, false, 0},  {10, 11, true, false, 0},  {10, 11, true, true, 0}, {10, 11, false, true, 1},
        {10, 11, false, false, 2}, {-1, 11, false, false, 2}, // no automatic input, enable configured and off
        {-1, 11, false, true, 1},  {70, 11, true, true, 1}, // an automatic input above 63 is off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.autoInput) + " " + std::to_string(c.enableInput) + " " +
                     std::to_string(c.autoOn) + std::to_string(c.enableOn));
        State().m_OpModesActive = true;
        State().m_ManualMaxVelMMPerSec = 120.0f;
        State().m_DInOpModeAuto = c.autoInput;
        State().m_DInEnableMotionInManualMode = c.enableInput;
        BuildScripted();
        if (c.autoInput >= 0 && c.autoInput < 64)
            sim->inputs[static_cast<std::size_t>(c.autoInput)] = c.autoOn;
        sim->inputs[11] = c.enableOn;
        Step(3);
        EXPECT_EQ(robot->GetCycleOperationMode(), c.mode);
        if (c.mode == 1) {
            EXPECT_DOUBLE_EQ(robot->GetIPO().GetVelocityLimit(), 120.0);
        }
        robot.reset();
    }
}

// Each change is logged once and sets or clears the limit of the motion and
// move-to interpreters (never the logic interpreter's); mode 2 keeps them.
TEST_F(PLCTest, EachModeChangeIsLoggedOnceAndSetsTheLimits)
{
    State().m_OpModesActive = true;
    State().m_DInOpModeAuto = 10;
    State().m_DInEnableMotionInManualMode = 11;
    BuildScripted();
    EXPECT_EQ(robot->GetCycleOperationMode(), 2);
    sim->inputs[11] = true;
    Step(5);
    EXPECT_EQ(robot->GetCycleOperationMode(), 1);
    EXPECT_DOUBLE_EQ(robot->GetIPO().GetVelocityLimit(), 250.0);
    EXPECT_DOUBLE_EQ(robot->GetMoveToIPO().GetVelocityLimit(), 250.0);
    EXPECT_LT(robot->GetLogicIPO().GetVelocityLimit(), 0.0);
    sim->inputs[11] = false;
    Step(5);
    EXPECT_EQ(robot->GetCycleOperationMode(), 2);
    EXPECT_DOUBLE_EQ(robot->GetIPO().GetVelocityLimit(), 250.0);
    sim->inputs[10] = true;
    Step(5);
    EXPECT_EQ(robot->GetCycleOperationMode(), 0);
    EXPECT_LT(robot->GetIPO().GetVelocityLimit(), 0.0);
    EXPECT_LT(robot->GetMoveToIPO().GetVelocityLimit(), 0.0);
    EXPECT_EQ(Lines(LogLevel::INFO),
              (std::vector<std::string>{"Operation mode changed to velocity limited (250.0 mm/s)",
                                        "Operation mode changed to no motion",
                                        "Operation mode changed to not limited"}));
}

TEST_F(PLCTest, ModeChangeWhileReferenceAllRunsResets)
{
    State().m_OpModesActive = true;
    State().m_DInOpModeAuto = 10;
    State().m_PLCRefUseEvents = true; // waits five cycles before the first joint
    BuildScripted();
    sim->inputs[10] = true;
    Step(2);
    ASSERT_EQ(robot->GetCycleOperationMode(), 0);
    robot->ReferenceAllJoints(false);
    ASSERT_TRUE(robot->IsReferenceAllRequested());
    DrainRelay();
    sim->inputs[10] = false;
    Step(2); // the mode follows the inputs of the previous cycle
    const auto lines = Lines(LogLevel::INFO);
    EXPECT_TRUE(Contains(lines, "Resetting since operation mode changed while referencing is in progress"));
    EXPECT_TRUE(Contains(lines, "RobotMaster: Resetting Joints"));
    EXPECT_FALSE(robot->IsReferenceAllRequested());
    EXPECT_TRUE(m_Protocol->referenced.empty());
}

// Manual mode limits a streaming client's TCP speed as it limits jogging.
TEST_F(PLCTest, ManualModeLimitsThePositionInterface)
{
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual);
        State().m_OpModesActive = manual; // no inputs: manual mode
        State().m_ManualMaxVelMMPerSec = 100.0f;
        BuildScripted();
        const unsigned port = FreeLoopbackPort();
        robot->SetPositionInterfacePort(port);
        robot->GetPositionInterface().SetClock(clock.Function()); // arrival and playback on the cycle's clock
        robot->StartPositionInterface();
        ASSERT_TRUE(WaitUntil([&] { return robot->IsPositionInterfaceStarted(); }));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_TRUE(WaitUntil([&] { return robot->GetPositionInterface().IsAvailable(); }));
        robot->UsePositionInterface(true);
        Step(2);
        EXPECT_EQ(robot->GetCycleOperationMode(), manual ? 1 : 0);
        // A client streams A1 at 25 degrees per second, a TCP speed of about
        // 250 mm/s on this arm.
        double longest = 0;
        DataTypes::Vector3 last = Tcp();
        const DataTypes::Vector3 start = last;
        for (int i = 0; i < 150; ++i) {
            const std::string frame = "MSGSTART Pos J " + std::to_string(0.1 * (i + 1)) + " -20 30 0 45 0 MSGEND";
            const std::size_t queued = robot->GetPositionInterface().GetQueuedTargets();
            ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
            // Received before the cycle, as a steady stream would be.
            ASSERT_TRUE(WaitUntil([&] { return robot->GetPositionInterface().GetQueuedTargets() != queued; }));
            Step();
            const DataTypes::Vector3 now = Tcp();
            longest = std::max(longest, static_cast<double>((now - last).Length()));
            last = now;
        }
        // It moved, in manual mode by at most 100 mm/s x 4 ms per cycle.
        EXPECT_GT((last - start).Length(), manual ? 0.1f : 1.0f);
        if (manual)
            EXPECT_LE(longest, 100.0 * 0.004 + 1e-3);
        else
            EXPECT_GT(longest, 100.0 * 0.004 + 1e-3); // the limit above is no accident
        ::close(fd);
        robot->StopPositionInterface();
        robot.reset();
    }
}

// A mission obeys the motion gate: no motion in mode 2, and it goes on
// once the gate opens.
TEST_F(PLCTest, MissionsWaitWhileTheMotionGateIsClosed)
{
    PLCTestMission* mission = nullptr;
    Zorvan::RobotMaster::SetMissionInterpreterFactory([&mission](Zorvan::RobotMaster&) {
        auto m = std::make_unique<PLCTestMission>();
        mission = m.get();
        return m;
    });
    State().m_OpModesActive = true;
    State().m_DInOpModeAuto = 10; // off, no enable input: no motion
    BuildScripted();
    auto platform = std::make_shared<ZorvanTest::StubPlatform>(4u);
    robot->SetPlatformKinematic(platform);
    mission->running = true;
    Step(5);
    EXPECT_EQ(robot->GetCycleOperationMode(), 2);
    EXPECT_EQ(mission->steps.load(), 0);
    EXPECT_EQ(platform->lastMove, (std::array<float, 3>{}));
    sim->inputs[10] = true;
    Step(5);
    EXPECT_GT(mission->steps.load(), 0);
    const int steps = mission->steps.load();
    robot->SetBrakeDOut(7); // a brake output that is off: the brake is applied
    Step(5);
    EXPECT_EQ(mission->steps.load(), steps);
}

// ---- Emergency stop ---------------------------------------------------------------

TEST_F(PLCTest, EmergencyStopResetsOutputsAndRefusesPLCCommandsUntilItsDelayHasPassed)
{
    State().m_PLCActive = true;
    State().m_PLCFaultNumber = 8;
    State().m_PLCNoFaultNumber = 9;
    State().m_PLCPlayNumber = 12;
    BuildScripted(true);
    Load(robot->GetIPO(), "move.xml", Linear(200, 0, 0));
    robot->SetBrakeDOut(7);
    robot->SetBrakeDelayMs(0);
    robot->SetEStopDIn(5);
    robot->SetEStopDelayMs(200);
    Zorvan::RobotMasterTestAccess::SetOnError(*robot, 2, DOutTargetState::True);
    Zorvan::RobotMasterTestAccess::SetOnError(*robot, 3, DOutTargetState::False);

    // Low from the start: no DETECTED line, only RELEASED once it is high.
    Step(3);
    EXPECT_EQ(CountPrefix(Lines(LogLevel::INFO), "RobotMaster: ***** ESTOP DETECTED"), 0);
    sim->inputs[5] = true;
    Step();
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "RobotMaster: ***** ESTOP RELEASED! ***** Further delay 200 ms"));
    clock.Advance(250ms);
    Step(2);
    ASSERT_FALSE(robot->IsEStopDetected());
    EXPECT_TRUE(Published().dOuts[9]);
    EXPECT_FALSE(Published().dOuts[8]);
    // The active stop at start-up had already reset the outputs.
    robot->SetBrake(true, true);
    robot->SetManualDOut(2, false);
    robot->SetManualDOut(3, true);
    Step();

    sim->inputs[5] = false;
    Step();
    DataTypes::RobotState state = Published();
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO),
                         "RobotMaster: ***** ESTOP DETECTED! ***** Resetting outputs and applying brake!"));
    EXPECT_TRUE(state.dOuts[2]);
    EXPECT_FALSE(state.dOuts[3]);
    EXPECT_FALSE(state.dOuts[7]); // brake applied
    EXPECT_FALSE(state.dOuts[8]); // the fault output follows in the next cycle
    Step();
    state = Published();
    EXPECT_TRUE(state.dOuts[8]);
    EXPECT_FALSE(state.dOuts[9]);

    DrainRelay();
    Press(12);
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "PLCInterface: Play requested but E-Stop detected"));
    sim->inputs[5] = true; // released, the delay still runs
    Step();
    Press(12);
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "PLCInterface: Play requested but E-Stop detected"));
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
    TakeMessages();

    clock.Advance(200ms);
    robot->SetBrake(true, true);
    Step(2);
    Press(12);
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "PLCInterface: Play"));
    EXPECT_TRUE(Contains(TakeMessages(), "PLC: Play"));
    EXPECT_TRUE(robot->GetIPO().IsReplayRunning());
}

TEST_F(PLCTest, EmergencyStopMarksTheHardwareStateText)
{
    struct Case {
        std::string text, expected;
    };
    BuildScripted(true);
    robot->SetEStopDIn(5); // never seen high: active
    for (const Case& c : {Case{"NoError", "ESTOP"}, Case{"_MNE", "_MNE_ESTOP"}, Case{"X_ESTOP_Y", "X_ESTOP_Y"},
                          Case{"ESTOP", "ESTOP"}}) {
        std::string text = c.text;
        robot->AddRMErrorCodes(text);
        EXPECT_EQ(text, c.expected);
    }
    robot->SetEStopDIn(-1);
    std::string text = "NoError";
    robot->AddRMErrorCodes(text);
    EXPECT_EQ(text, "NoError");

    Zorvan::RobotMaster simulated(0, true);
    simulated.SetEStopDIn(5);
    text = "NoError";
    simulated.AddRMErrorCodes(text);
    EXPECT_EQ(text, "NoError");
    EXPECT_FALSE(simulated.IsEStopDetected());
}

// ---- Hardware state text ------------------------------------------------------------

TEST_F(PLCTest, OnlyAnErrorTextResetsTheOutputsOncePerChange)
{
    BuildScripted();
    Zorvan::RobotMasterTestAccess::SetOnError(*robot, 2, DOutTargetState::True);
    for (const char* text : {"NoError", "_MNE", "MNE", "_MNE_NOTREADY", "MNE_NOTREADY", "operation_enabled", "Homing",
                             "switched_on", "n/a"}) {
        sim->shortError = text;
        Step(2);
        EXPECT_FALSE(Published().dOuts[2]) << text;
    }
    DrainRelay();
    sim->shortError = "_LAG";
    Step(2); // read, then judged
    EXPECT_TRUE(Published().dOuts[2]);
    robot->SetManualDOut(2, false);
    Step(3);
    EXPECT_FALSE(Published().dOuts[2]);
    EXPECT_EQ(CountOf(Lines(LogLevel::INFO), "RobotMaster: Resetting DOuts on error (main loop), error state: _LAG"),
              1);

    // An error text cancels a reference-all request.
    sim->shortError.clear();
    Step(2);
    State().m_PLCRefUseEvents = true; // waits five cycles before the first joint
    robot->ReferenceAllJoints(false);
    ASSERT_TRUE(robot->IsReferenceAllRequested());
    sim->shortError = "_OVERTEMP";
    Step(2);
    EXPECT_FALSE(robot->IsReferenceAllRequested());
    EXPECT_TRUE(m_Protocol->referenced.empty());
}

// A lag error while referencing is tolerated and judged once referencing is
// over.
TEST_F(PLCTest, LagWhileReferencingIsJudgedAfterwards)
{
    BuildScripted();
    Zorvan::RobotMasterTestAccess::SetOnError(*robot, 2, DOutTargetState::True);
    State().m_PLCRefUseEvents = true;
    m_Protocol->SetAllReferenced(false);
    robot->ReferenceAllJoints(false);
    sim->shortError = "_MNE_LAG";
    DrainRelay();
    Step();
    EXPECT_FALSE(Published().dOuts[2]);
    int cycles = 0;
    while (robot->IsReferenceAllRequested() && cycles++ < 50)
        Step();
    ASSERT_FALSE(robot->IsReferenceAllRequested());
    EXPECT_EQ(m_Protocol->referenced.size(), 6u);
    EXPECT_TRUE(Published().dOuts[2]);
    EXPECT_EQ(CountOf(Lines(LogLevel::INFO),
                      "RobotMaster: Resetting DOuts on error (main loop), error state: _MNE_LAG"),
              1);
    Step(3);
    EXPECT_EQ(CountPrefix(Lines(LogLevel::INFO), "RobotMaster: Resetting DOuts on error"), 0);
}

// ---- PLC command inputs -----------------------------------------------------------

class PLCInputTest : public PLCTest {
protected:
    void BuildWithPLC()
    {
        State().m_PLCActive = true;
        State().m_PLCEnableNumber = 1;
        State().m_PLCPlayNumber = 2;
        State().m_PLCPauseNumber = 3;
        State().m_PLCShutdownNumber = 4;
        State().m_PLCAltStartNumber = 5;
        State().m_PLCAltStopNumber = 6;
        State().m_PLCStartMissionNumber = 7;
        State().m_PLCConveyorEndSwitchFront = 20;
        State().m_PLCConveyorEndSwitchBack = 21;
        State().m_PLCProgramRunningNumber = 30;
        State().m_PLCProgramNotRunningNumber = 31;
        State().m_PLCRobotIsReferenced = 32;
        BuildScripted();
        Load(robot->GetIPO(), "move.xml", Linear(200, 0, 0));
        DrainRelay();
        TakeMessages();
    }
    // The same with the motors off and no joint referenced.
    void BuildOffAndUnreferenced()
    {
        BuildWithPLC();
        m_Protocol->m_ReferencingMandatory = true;
        m_Protocol->SetAllReferenced(false);
        robot->EnableMotors(false);
        Step(2);
        DrainRelay();
        TakeMessages();
    }
};

// An input that is on at start-up acts only after it went off and on.
TEST_F(PLCInputTest, InputsOnAtStartActOnlyAfterLowHigh)
{
    State().m_PLCActive = true;
    State().m_PLCPlayNumber = 2;
    BuildArm();
    Load(robot->GetIPO(), "move.xml", Linear(200, 0, 0));
    sim->inputs[2] = true;
    Step(5);
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
    sim->inputs[2] = false;
    Step();
    sim->inputs[2] = true;
    Step();
    EXPECT_TRUE(robot->GetIPO().IsReplayRunning());
}

TEST_F(PLCInputTest, PlayStartsAndStopsAndPauseToggles)
{
    BuildWithPLC();
    Press(3); // stopped: nothing
    EXPECT_TRUE(Lines(LogLevel::INFO).empty());
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::STOPPED);

    Press(2);
    EXPECT_TRUE(robot->GetIPO().IsReplayRunning());
    Step();
    EXPECT_TRUE(Published().dOuts[30]);
    EXPECT_FALSE(Published().dOuts[31]);
    Press(3);
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::PAUSED);
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::PLC);
    Press(3);
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::RUNNING);
    Press(2);
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::STOPPED);
    EXPECT_EQ(robot->GetIPO().GetStopReason(), IPO::PLC);
    Step();
    EXPECT_FALSE(Published().dOuts[30]);
    EXPECT_TRUE(Published().dOuts[31]);

    std::vector<std::string> plc;
    for (const std::string& line : Lines(LogLevel::INFO))
        if (line.rfind("PLCInterface:", 0) == 0)
            plc.push_back(line);
    EXPECT_EQ(plc,
              (std::vector<std::string>{"PLCInterface: Play", "PLCInterface: Pause", "PLCInterface: Continue",
                                        "PLCInterface: Stop"}));
    std::vector<std::string> messages;
    for (const std::string& m : TakeMessages())
        if (m.rfind("PLC:", 0) == 0)
            messages.push_back(m);
    EXPECT_EQ(messages, (std::vector<std::string>{"PLC: Play", "PLC: Pause", "PLC: Continue", "PLC: Stop"}));
}

// AltStart on a robot with the motors off and not referenced: enable, reset
// and enable while an error remains, reference all, start the program.
TEST_F(PLCInputTest, AltStartFourTimesGetsTheRobotRunning)
{
    BuildOffAndUnreferenced();

    Press(5);
    EXPECT_TRUE(m_Protocol->IsMotorsEnabled());
    clock.Advance(600ms);
    m_Protocol->GetAxis(2)->m_ErrorCode = JointErrorCode::PositionLag;
    Step();
    Press(5);
    EXPECT_TRUE(m_Protocol->IsMotorsEnabled());
    clock.Advance(600ms);
    Step();
    Press(5);
    EXPECT_TRUE(robot->IsReferenceAllRequested());
    int cycles = 0;
    while (robot->IsReferenceAllRequested() && cycles++ < 50)
        Step();
    EXPECT_TRUE(m_Protocol->IsReferenced());
    EXPECT_TRUE(Published().dOuts[32]);
    clock.Advance(600ms);
    Step();
    Press(5);
    EXPECT_TRUE(robot->GetIPO().IsReplayRunning());

    std::vector<std::string> plc;
    for (const std::string& line : Lines(LogLevel::INFO))
        if (line.rfind("PLCInterface:", 0) == 0)
            plc.push_back(line);
    EXPECT_EQ(plc,
              (std::vector<std::string>{"PLCInterface: AltStart - Enable", "PLCInterface: AltStart - Reset/Enable",
                                        "PLCInterface: AltStart - RefAll", "PLCInterface: AltStart - StartProgram"}));
    std::vector<std::string> messages;
    for (const std::string& m : TakeMessages())
        if (m.rfind("PLC:", 0) == 0)
            messages.push_back(m);
    EXPECT_EQ(messages, (std::vector<std::string>{"PLC: Enable", "PLC: Reset/Enable", "PLC: RefAll", "PLC: Start"}));
}

// The reference request with the motors off claims no start: WARN lines
// and a message to the clients say why, the PLC's fault output shows the
// motors off and its referenced output stays off. Enabled, the same
// request starts the sequence with its line and message.
TEST_F(PLCInputTest, ReferenceRequestSaysWhetherItWasTaken)
{
    State().m_PLCRequestReferenceNumber = 8;
    State().m_PLCFaultNumber = 33;
    BuildOffAndUnreferenced();

    Press(8);
    EXPECT_FALSE(robot->IsReferenceAllRequested());
    std::vector<RelayedEntry> log = DrainRelay();
    EXPECT_FALSE(Contains(TextsOf(log, LogLevel::INFO), "PLCInterface: Starting Reference All Joints"));
    EXPECT_EQ(TextsOf(log, LogLevel::WARN),
              (std::vector<std::string>{"RobotMaster: Can not reference all joints, motors not enabled",
                                        "PLCInterface: Reference all joints refused, motors not enabled"}));
    std::vector<std::string> messages = TakeMessages();
    EXPECT_TRUE(Contains(messages, "PLC: RefAll refused, motors not enabled")) << testing::PrintToString(messages);
    EXPECT_FALSE(Contains(messages, "PLC: RefAll"));
    Step();
    EXPECT_TRUE(Published().dOuts[33]);
    EXPECT_FALSE(Published().dOuts[32]);

    robot->EnableMotors(true);
    Step(3);
    DrainRelay();
    TakeMessages();
    Press(8);
    EXPECT_TRUE(robot->IsReferenceAllRequested());
    log = DrainRelay();
    EXPECT_TRUE(Contains(TextsOf(log, LogLevel::INFO), "PLCInterface: Starting Reference All Joints"));
    EXPECT_TRUE(TextsOf(log, LogLevel::WARN).empty());
    EXPECT_TRUE(Contains(TakeMessages(), "PLC: RefAll"));
}

// AltStart and AltStop share one debounce stamp of 0.5 s.
TEST_F(PLCInputTest, AltPressesWithinHalfASecondAreIgnored)
{
    BuildWithPLC();
    robot->StartProgram();
    Step();
    clock.Advance(600ms);
    Press(6);
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::PAUSED);
    clock.Advance(400ms);
    Press(6); // within 0.5 s: ignored
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::PAUSED);
    Press(5); // AltStart shares the stamp
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::PAUSED);
    clock.Advance(600ms);
    Press(6);
    EXPECT_EQ(robot->GetIPO().GetRunState(), IPO::STOPPED);
    clock.Advance(600ms);
    DrainRelay();
    Press(6);
    const auto lines = Lines(LogLevel::INFO);
    EXPECT_TRUE(Contains(lines, "PLCInterface: AltStop - Reset"));
    EXPECT_TRUE(Contains(lines, "RobotMaster: Resetting Joints"));
}

TEST_F(PLCInputTest, EnableResetsAnEnabledRobotAndEnablesADisabledOne)
{
    BuildWithPLC();
    Press(1);
    auto lines = Lines(LogLevel::INFO);
    EXPECT_TRUE(Contains(lines, "PLCInterface: Reset"));
    EXPECT_TRUE(Contains(lines, "RobotMaster: Resetting Joints"));
    robot->EnableMotors(false);
    Step();
    DrainRelay();
    sim->ClearCalls();
    Press(1);
    lines = Lines(LogLevel::INFO);
    EXPECT_TRUE(Contains(lines, "PLCInterface: Enable"));
    EXPECT_EQ(sim->Count("EnableMotors(true)"), 1);
    EXPECT_TRUE(m_Protocol->IsMotorsEnabled());
}

TEST_F(PLCInputTest, PendingMissionStartWaitsForEnabledAndReferenced)
{
    PLCTestMission* mission = nullptr;
    Zorvan::RobotMaster::SetMissionInterpreterFactory([&mission](Zorvan::RobotMaster&) {
        auto m = std::make_unique<PLCTestMission>();
        mission = m.get();
        return m;
    });
    BuildWithPLC();
    ASSERT_NE(mission, nullptr);
    m_Protocol->m_ReferencingMandatory = true;
    m_Protocol->SetAllReferenced(false);
    robot->EnableMotors(false);
    m_Protocol->refuseEnable = true;
    Step(2);
    DrainRelay();

    Press(7);
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "PLCInterface: StartPlatformMission - Reset/Enable"));
    Step(10); // motors stay off: the start waits
    EXPECT_EQ(mission->starts.load(), 0);
    EXPECT_FALSE(robot->IsReferenceAllRequested());

    m_Protocol->refuseEnable = false;
    robot->EnableMotors(true);
    int cycles = 0;
    while (mission->starts.load() == 0 && cycles++ < 60)
        Step();
    EXPECT_EQ(mission->starts.load(), 1);
    EXPECT_TRUE(m_Protocol->IsReferenced());
    const auto lines = Lines(LogLevel::INFO);
    EXPECT_EQ(CountOf(lines, "PLCInterface: StartPlatformMission - RefAll"), 1);
    EXPECT_EQ(CountOf(lines, "PLCInterface: RefAll already running"), 1);
    EXPECT_EQ(CountOf(lines, "PLCInterface: StartPlatformMission - StartMission"), 1);
    Step(5);
    EXPECT_EQ(mission->starts.load(), 1);

    // A press while the mission runs stops it.
    Press(7);
    EXPECT_EQ(mission->stops.load(), 1);
    Step(5);
    EXPECT_EQ(mission->starts.load(), 1);
}

TEST_F(PLCInputTest, ConveyorEndSwitchClearsItsOutputInEveryCycle)
{
    BuildWithPLC();
    sim->inputs[20] = true;
    for (int i = 0; i < 3; ++i) {
        robot->SetManualDOut(20, true);
        Step();
        EXPECT_FALSE(Published().dOuts[20]);
    }
    robot->SetManualDOut(21, true);
    Step();
    EXPECT_TRUE(Published().dOuts[21]);
    sim->inputs[21] = true;
    Step();
    EXPECT_FALSE(Published().dOuts[21]);
    sim->inputs[20] = false;
    robot->SetManualDOut(20, true);
    Step(2);
    EXPECT_TRUE(Published().dOuts[20]);
}

// The shutdown input only requests; the main loop calls the hook, once.
TEST_F(PLCInputTest, ShutdownRunsItsHookOnceOnTheMainLoop)
{
    BuildWithPLC();
    std::vector<std::thread::id> calls;
    robot->SetShutdownHook([&calls](bool powerOff) {
        EXPECT_TRUE(powerOff);
        calls.push_back(std::this_thread::get_id());
    });
    robot->StartProgram();
    Step();
    std::thread::id tickThread;
    std::thread([&] {
        tickThread = std::this_thread::get_id();
        Press(4);
        Step(3);
    }).join();
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(robot->IsShutdownRequested());
    EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "PLCInterface: Shutting down the system"));
    robot->UpdateConfiguration();
    robot->UpdateConfiguration();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::this_thread::get_id());
    EXPECT_NE(calls[0], tickThread);
}

// ---- PLC triggers ---------------------------------------------------------------------

TEST_F(PLCTest, TriggerFiresOnRisingEdgesOnlyAndStartsItsProgram)
{
    BuildScripted();
    WriteProgram("sub/t.xml", Linear(200, 0, 0));
    sim->inputs[30] = true; // high when added: waits for low-high
    robot->AddPLCTrigger(PLCInterfaceTrigger(true, SignalType::DIn, 30, TargetType::Program, "sub/t.xml"));
    robot->AddPLCTrigger(PLCInterfaceTrigger(true, SignalType::GSig, 7, TargetType::Program, "sub/t.xml"));
    Step(5);
    EXPECT_FALSE(robot->GetIPO().IsProgramLoaded());
    EXPECT_EQ(CountPrefix(Lines(LogLevel::INFO), "RobotMaster: PLC-Interface - Trigger"), 0);

    sim->inputs[30] = false;
    Step();
    sim->inputs[30] = true;
    Step();
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "RobotMaster: PLC-Interface - Trigger 0 detected!"));
    ASSERT_TRUE(WaitUntil([&] { return robot->GetIPO().IsReplayRunning(); }));
    EXPECT_EQ(robot->GetIPO().GetMainProgramFile(), "sub/t.xml");
    Step(20); // still high: no second start
    EXPECT_EQ(CountPrefix(Lines(LogLevel::INFO), "RobotMaster: PLC-Interface - Trigger"), 0);

    // A global signal, with the program running: stopped by PLC and started again.
    robot->SetGlobalSignal(7, true);
    Step();
    EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "RobotMaster: PLC-Interface - Trigger 1 detected!"));
    ASSERT_TRUE(WaitUntil([&] { return robot->GetIPO().IsReplayRunning(); }));
}

TEST_F(PLCTest, MissionTriggerLoadsAndStartsTheMission)
{
    PLCTestMission* mission = nullptr;
    Zorvan::RobotMaster::SetMissionInterpreterFactory([&mission](Zorvan::RobotMaster&) {
        auto m = std::make_unique<PLCTestMission>();
        mission = m.get();
        return m;
    });
    BuildScripted();
    const PLCInterfaceTrigger trigger(true, SignalType::GSig, 5, TargetType::Mission, "C:\\Data\\Missions\\tour.xml");
    EXPECT_EQ(trigger.ToString(), "Active=True, SignalType=GSig, Channel=5, TargetType=Mission, FileName=tour.xml");
    robot->AddPLCTrigger(trigger);
    Step();
    robot->SetGlobalSignal(5, true);
    Step();
    ASSERT_TRUE(WaitUntil([&] { return mission->starts.load() == 1; }));
    EXPECT_EQ(mission->GetLoadedMission(), "tour.xml");
}

// A trigger with a bad channel is reported when it is added, then skipped in
// silence; inactive triggers never fire but follow their signal.
TEST_F(PLCTest, BadTriggersAreReportedOnceAndNeverFire)
{
    BuildScripted();
    WriteProgram("t.xml", Linear(10, 0, 0));
    robot->AddPLCTrigger(PLCInterfaceTrigger(true, SignalType::DIn, 64, TargetType::Program, "t.xml"));
    robot->AddPLCTrigger(PLCInterfaceTrigger(true, SignalType::GSig, 100, TargetType::Program, "t.xml"));
    robot->AddPLCTrigger(PLCInterfaceTrigger(true, SignalType::DIn, -1, TargetType::Program, "t.xml"));
    robot->AddPLCTrigger(PLCInterfaceTrigger(true, SignalType::DIn, 33, TargetType::Program, ""));
    robot->AddPLCTrigger(PLCInterfaceTrigger(true, SignalType::DIn, 34, TargetType::Program, "../t.xml"));
    auto lines = Lines(LogLevel::INFO);
    EXPECT_EQ(
        lines,
        (std::vector<std::string>{"RobotMaster: PLC-Interface - Trigger 0 has an invalid channel 64 and is skipped",
                                  "RobotMaster: PLC-Interface - Trigger 1 has an invalid channel 100 and is skipped"}));
    for (int i = 0; i < 3; ++i) {
        sim->inputs[33] = sim->inputs[34] = false;
        Step();
        sim->inputs[33] = sim->inputs[34] = true;
        Step();
    }
    EXPECT_TRUE(Lines(LogLevel::INFO).empty());
    EXPECT_FALSE(robot->GetIPO().IsProgramLoaded());
    EXPECT_TRUE(robot->GetPLCTriggers()[3].m_LastSignal);
}

// Front ends add and clear while the cycle evaluates: the cycle never walks
// a list that is being changed.
TEST_F(PLCTest, TriggersChangedWhileTheCycleRuns)
{
    BuildScripted();
    std::atomic<bool> stop{false};
    std::thread front([&] {
        int n = 0;
        while (!stop.load()) {
            if (++n % 7 == 0)
                robot->ClearPLCTriggers();
            robot->AddPLCTrigger(PLCInterfaceTrigger(true, SignalType::DIn, 40, TargetType::Program, "none.xml"));
            (void)robot->GetPLCTriggers();
        }
    });
    for (int i = 0; i < 300; ++i)
        Tick();
    stop = true;
    front.join();
    EXPECT_LE(robot->GetPLCTriggers().size(), 10u);
}

// In steady state the cycle with the PLC interface, operation modes and ten
// triggers allocates nothing and logs nothing.
TEST_F(PLCInputTest, SteadyCycleAllocatesAndLogsNothing)
{
    State().m_OpModesActive = true;
    State().m_DInOpModeAuto = 10;
    State().m_PLCNoFaultNumber = 40;
    State().m_PLCFaultNumber = 41;
    BuildWithPLC();
    for (int i = 0; i < Zorvan::RobotMaster::MaxPLCTriggers; ++i)
        robot->AddPLCTrigger(PLCInterfaceTrigger(true, i % 2 ? SignalType::GSig : SignalType::DIn, 50 + i,
                                                 TargetType::Program, "move.xml"));
    sim->inputs[10] = true;
    sim->inputs[20] = true; // an end switch on
    sim->record = false; // the test protocol's own record grows
    Tick(50);
    DrainRelay();
    AllocationCounter counter;
    Tick(200);
    EXPECT_EQ(counter.Count(), 0u);
    EXPECT_TRUE(DrainRelay().empty());
    EXPECT_EQ(robot->GetCycleOperationMode(), 0);
}

} // namespace
} // namespace ZorvanTest
