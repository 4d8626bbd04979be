// The control cycle on the simulated six-axis arm, ticked by hand with a
// fake clock: operation modes, the skip while a blocking operation runs,
// statistics, direction changes and up-time, exceptions, the program
// information, the dynamic stop, zero-torque following and a steady state
// without heap allocation.

#include "RobotCycleTestSupport.h"

#include "core/TickLog.h"
#include "support/RobotMasterTestAccess.h"

#include "config/StateSingleton.h"
#include "support/AllocationCounter.h"

#include <condition_variable>
#include <thread>

namespace ZorvanTest {
namespace {

using Zorvan::MotionType;
using Zorvan::operationMode;
using Zorvan::SystemVar;
using Zorvan::Logging::LogLevel;
using Zorvan::Programs::IPO;

class RobotCycleTest : public ArmTest {
protected:
    static int SystemVarOf(SystemVar var) { return Zorvan::StateSingleton::Instance().GetSystemVar(var); }
    // Ticks with the given clock advance per tick.
    void TickBy(std::chrono::nanoseconds advance, int count)
    {
        for (int i = 0; i < count; ++i) {
            clock.Advance(advance);
            robot->tick();
        }
    }
};

// Mode 1 idles and lets go of the bus once the protocol reports a
// connection; mode 2 only idles; either way nothing is published, and the first normal cycle
// afterwards resets before its exchange.
TEST_F(RobotCycleTest, OperationModesIdleAndTheFirstNormalCycleResets)
{
    struct Case {
        operationMode mode;
        int disconnects;
    };
    for (const Case c : {Case{operationMode::SeriousFail, 1}, Case{operationMode::CANBridge, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        Build();
        Enable();
        const std::uint64_t published = robot->GetPublicationCount();
        Zorvan::StateSingleton::Instance().m_OperationMode.store(c.mode);
        Tick();
        EXPECT_EQ(sim->disconnects.load(), c.disconnects); // in the first idle cycle
        Tick(2);
        EXPECT_EQ(robot->GetPublicationCount(), published);
        EXPECT_EQ(sim->disconnects.load(), c.disconnects);
        EXPECT_EQ(sim->GetConnectionStatus(), c.disconnects == 0);
        if (c.disconnects != 0) {
            // A connection that comes back while the failure lasts is let
            // go again in the next cycle.
            sim->Connect();
            Tick();
            EXPECT_EQ(sim->disconnects.load(), 2);
            EXPECT_FALSE(sim->GetConnectionStatus());
        }
        EXPECT_EQ(sim->Count("SetJoints"), 1); // the Enable cycle only

        sim->Connect();
        sim->ClearCalls();
        Zorvan::StateSingleton::Instance().m_OperationMode.store(operationMode::Normal);
        Tick();
        EXPECT_EQ(robot->GetPublicationCount(), published + 1);
        const std::vector<std::string> calls = sim->Calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[0], "ResetError");
        EXPECT_EQ(calls[1], "SetJoints");
        Tick();
        EXPECT_EQ(sim->Count("ResetError"), 1); // only once
        robot.reset();
    }
}

// A blocking operation on another thread holds the hardware: every cycle
// publishes the last state again without touching the bus, and the cycles
// still complete the statistics window.
TEST_F(RobotCycleTest, BlockingOperationSkipsTheExchangeAndRepublishes)
{
    Build();
    // Each normal cycle spends 1 ms (on the fake clock) in the app update.
    robot->SetAppProgramMemoryHook([this](Zorvan::Programs::ProgramMemory&) { clock.Advance(1ms); });
    Enable();
    Tick(49); // the first window ends (dropped: it began at the clock's origin)
    Tick(20);
    const DataTypes::RobotState before = Published();
    const std::uint64_t publications = robot->GetPublicationCount();
    const int exchanges = sim->Count("SetJoints");

    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
    onSleep = [&](std::chrono::nanoseconds) {
        std::unique_lock lock(mutex);
        inside = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    std::thread disabling([&] { robot->EnableMotors(false); });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return inside; });
    }
    EXPECT_TRUE(robot->IsHardwareBusy());
    Tick(30);
    EXPECT_EQ(robot->GetPublicationCount(), publications + 30);
    EXPECT_EQ(Published(), before);
    EXPECT_EQ(sim->Count("SetJoints"), exchanges);
    // 20 normal cycles of 1 ms and 30 skipped ones close the window; the
    // busy time of the dropped first window (50 ms) is carried.
    EXPECT_FLOAT_EQ(robot->GetWorkload(), (50.0f + 20.0f) / (50.0f * 4.0f));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    disabling.join();
    EXPECT_FALSE(robot->IsHardwareBusy());
    Tick();
    EXPECT_EQ(sim->Count("SetJoints"), exchanges + 1);
    EXPECT_EQ(Published().hardwareStateString, "MNE");
}

// The cycle tells path and point-sequence motions which Cartesian
// directions the robot can move in; the six-axis arm moves in all three.
TEST_F(RobotCycleTest, EveryCyclePublishesTheRobotsCartesianDirections)
{
    Build();
    Enable();
    Tick();
    // A fresh state has none of them.
    EXPECT_EQ(DataTypes::RobotState{}.cartesianAxisAvailable, (std::array<bool, 3>{}));
    EXPECT_EQ(Published().cartesianAxisAvailable, (std::array<bool, 3>{true, true, true}));
}

// Statistics windows of 50 cycles: a window longer than 49.999999999 s is
// dropped and its busy time carries into the next window.
TEST_F(RobotCycleTest, StatisticsWindowDroppedWhenLongerThanFiftySeconds)
{
    struct Case {
        const char* name;
        std::chrono::nanoseconds window;
        float workloadAfter; // busy 100 ms (two windows) or unchanged 0
        float workloadNextAfter; // the next, normal window
    };
    const Case cases[] = {
        {"49.999999999 s counts", 49'999'999'999ns, 0.5f, 0.25f},
        {"50 s is dropped", 50'000'000'000ns, 0.0f, 0.75f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Build();
        robot->SetAppProgramMemoryHook([this](Zorvan::Programs::ProgramMemory&) { clock.Advance(1ms); });
        Enable();
        Tick(49); // the first window: dropped, 50 ms of busy time carried
        EXPECT_EQ(robot->GetWorkload(), 0.0f);
        const int upTime = SystemVarOf(SystemVar::UpTimeComplete);
        // 50 cycles of 1 ms busy time spanning exactly c.window.
        const std::chrono::nanoseconds each = (c.window - 1ms * 50) / 50;
        TickBy(each, 49);
        TickBy(c.window - 1ms * 50 - each * 49, 1);
        EXPECT_FLOAT_EQ(robot->GetWorkload(), c.workloadAfter);
        Tick(50);
        EXPECT_FLOAT_EQ(robot->GetWorkload(), c.workloadNextAfter);
        EXPECT_EQ(SystemVarOf(SystemVar::UpTimeComplete), upTime); // below a minute either way
        robot.reset();
    }
}

// Up-time in whole minutes, carried from the windows' milliseconds: four
// windows of 45 s make three minutes of each counter, whatever was carried
// before; motion counts while a joint moves.
TEST_F(RobotCycleTest, UpTimeCarriesWholeMinutes)
{
    Build();
    Enable();
    Tick(49);
    const int complete = SystemVarOf(SystemVar::UpTimeComplete);
    const int last = SystemVarOf(SystemVar::UpTimeLast);
    const int enabled = SystemVarOf(SystemVar::UpTimeEnabled);
    const int motion = SystemVarOf(SystemVar::UpTimeMotion);
    for (int i = 0; i < 4 * 50; ++i) {
        robot->SetJogValues({10, 0, 0, 0, 0, 0, 0, 0, 0});
        TickBy(900ms, 1);
    }
    EXPECT_EQ(SystemVarOf(SystemVar::UpTimeComplete), complete + 3); // 180 s
    EXPECT_EQ(SystemVarOf(SystemVar::UpTimeLast), last + 3);
    EXPECT_EQ(SystemVarOf(SystemVar::UpTimeEnabled), enabled + 3);
    EXPECT_EQ(SystemVarOf(SystemVar::UpTimeMotion), motion + 3);
}

// Direction changes of A1, sampled at the end of each window: only a
// reversal by more than 0.1 beyond the last extreme counts, and only while
// the hardware is enabled.
TEST_F(RobotCycleTest, DirectionChangesCountReversalsBeyondTheThreshold)
{
    Build();
    // The commanded A1 is set between cycles (by the home position), a jump
    // the set-point monitor would keep from the drives: the statistics
    // count the commanded joints.
    Zorvan::RobotMasterTestAccess::SetSetPointMonitorActive(*robot, false);
    Enable();
    Tick(49);
    struct Step {
        double a1;
        bool enabled;
        int count; // direction changes of J1 so far
    };
    const Step steps[] = {
        {0.0, true, 0}, {1.0, true, 1},  {0.95, true, 1}, {0.85, true, 2}, {0.9, true, 2},
        {1.2, true, 3}, {0.5, false, 3}, {0.0, false, 3}, {0.0, true, 4},  {0.05, true, 4},
    };
    const int base = SystemVarOf(SystemVar::JointDirChangesJ1);
    const int otherJoint = SystemVarOf(SystemVar::JointDirChangesJ2);
    bool enabled = true;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.a1);
        if (step.enabled != enabled) {
            robot->EnableMotors(step.enabled);
            enabled = step.enabled;
        }
        std::array<double, 9> home = ArmHome;
        home[0] = step.a1;
        robot->SetHomePos(home);
        Tick(50);
        EXPECT_EQ(Published().hardwareStateString, enabled ? "NoError" : "MNE");
        EXPECT_EQ(SystemVarOf(SystemVar::JointDirChangesJ1) - base, step.count);
    }
    EXPECT_EQ(SystemVarOf(SystemVar::JointDirChangesJ2), otherJoint);
}

// An exception in any step is logged with the loop's line; the app update
// still runs and the cycle publishes.
TEST_F(RobotCycleTest, ExceptionInAnyStepIsLoggedAndTheCyclePublishes)
{
    for (const std::string where : {"SetJoints", "SendSync", "GetDigitalInputs", "GetCurrents", "app"}) {
        SCOPED_TRACE(where);
        Build();
        int appUpdates = 0;
        robot->SetAppProgramMemoryHook([&](Zorvan::Programs::ProgramMemory&) {
            ++appUpdates;
            if (sim->throwIn == "app")
                throw std::runtime_error("scripted failure in app");
        });
        Enable();
        DrainRelay();
        sim->throwIn = where;
        const std::uint64_t publications = robot->GetPublicationCount();
        const int updates = appUpdates;
        testing::internal::CaptureStdout();
        Tick();
        Zorvan::TickLog::Instance().WaitWritten(); // the cycle's text for standard output
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(robot->GetPublicationCount(), publications + 1);
        EXPECT_EQ(appUpdates, updates + 1);
        EXPECT_EQ(Lines(LogLevel::ERROR),
                  (std::vector<std::string>{"ROBOTMASTER LOOP EXCEPTION: scripted failure in " + where}));
        EXPECT_NE(out.find("Error in Main Loop: scripted failure in " + where), std::string::npos) << out;
        sim->throwIn.clear();
        Tick();
        EXPECT_TRUE(Lines(LogLevel::ERROR).empty());
        robot.reset();
    }
}

// Without a current motion program "#path_index" is -1 after every cycle,
// whatever was written in between.
TEST_F(RobotCycleTest, PathIndexIsMinusOneInEveryCycleWithoutAProgram)
{
    Build();
    for (int i = 0; i < 3; ++i) {
        robot->GetProgramMemory().SetVariableSingle(Zorvan::Programs::SYSTEM_VARIABLE_PATH_INDEX, 7.0 + i, true, false);
        Tick();
        EXPECT_EQ(robot->GetProgramMemory().GetVariable(Zorvan::Programs::SYSTEM_VARIABLE_PATH_INDEX).m_Value, -1.0);
        const DataTypes::RobotState state = Published();
        EXPECT_EQ(state.programState, 0);
        EXPECT_EQ(state.programCommandIndex, -1);
    }
    // A running program is state 1 and leaves the variable alone.
    robot->GetIPO().SetReplayRunning(true);
    robot->GetProgramMemory().SetVariableSingle(Zorvan::Programs::SYSTEM_VARIABLE_PATH_INDEX, 3.0, true, false);
    Tick();
    EXPECT_EQ(Published().programState, 1);
    EXPECT_EQ(robot->GetProgramMemory().GetVariable(Zorvan::Programs::SYSTEM_VARIABLE_PATH_INDEX).m_Value, 3.0);
}

// A dynamic stop disables the motors; a running program is stopped first
// with ERROR.
TEST_F(RobotCycleTest, DynamicStopStopsTheProgramAndDisablesTheMotors)
{
    const std::string dynamic = "<Dynamic DynamicType=\"1Axis\" LogInterval=\"-1\" LogIntervalFile=\"-1\" "
                                "StartDelay=\"0\"><Lagrangian1Axis Mass=\"1\" Radius=\"1000\"/>"
                                "<DynamicAxis AxisIndex=\"0\" StopEnabled=\"1\" StopForce=\"10\"/></Dynamic>";
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running);
        Build(ArmHome, "Simulation", dynamic);
        robot->GetDynamicControl().SetClock([this] {
            return Zorvan::Dynamics::DynamicsTimePoint(
                std::chrono::duration_cast<Zorvan::Dynamics::DynamicsTimePoint::duration>(
                    clock.Now().time_since_epoch()));
        });
        Enable();
        const IPO::StopReason reasonBefore = robot->GetIPO().GetStopReason();
        if (running) {
            // A program that waits while the joint is pushed.
            m_Root.WriteFile("Data/Programs/wait.xml",
                             "<Program><Wait Nr=\"1\" Type=\"Time\" Seconds=\"100\"/></Program>");
            ASSERT_EQ(robot->GetIPO().LoadProgramSynchronous("wait.xml", true), 0);
            ASSERT_TRUE(robot->GetIPO().Start());
        }
        sim->GetRobotAxis(0)->m_Current = 12; // 12 Nm against a model of about 0
        DrainRelay();
        int ticks = 0;
        while (Published().hardwareStateString == "NoError" && ticks < 50) {
            Tick();
            ++ticks;
        }
        ASSERT_LT(ticks, 50);
        const std::vector<std::string> info = Lines(LogLevel::INFO);
        EXPECT_TRUE(Contains(info,
                             running ? "DynamicControl: Dynamic stop has been triggered -> stopping program, "
                                       "disabling motors."
                                     : "DynamicControl: Dynamic stop has been triggered -> Disabling motors."));
        EXPECT_TRUE(Contains(info, "RobotMaster: Disabling Motors"));
        EXPECT_EQ(sim->Count("EnableMotors(false)"), 1);
        EXPECT_FALSE(robot->GetIPO().IsReplayRunning());
        EXPECT_EQ(robot->GetIPO().GetStopReason(), running ? IPO::ERROR : reasonBefore);
        robot.reset();
    }
}

// In zero-torque mode a joint moved by hand takes its set-point along.
TEST_F(RobotCycleTest, ZeroTorqueJointsFollowTheirActualPosition)
{
    Build();
    Enable();
    ASSERT_TRUE(robot->SetZeroTorqueMode(true)); // A2 of the robot file
    sim->GetRobotAxis(1)->m_ActualPosition = -35.0; // pushed by hand
    sim->GetRobotAxis(2)->m_ActualPosition = 50.0; // overwritten by its set-point
    Tick();
    const DataTypes::RobotState state = Published();
    EXPECT_FLOAT_EQ(state.targetJointPos[1], -35.0f);
    EXPECT_FLOAT_EQ(state.targetJointPos[2], static_cast<float>(ArmHome[2]));
    auto clone = robot->CloneKinematic();
    Zorvan::Kinematic::JointArray joints{};
    for (std::size_t j = 0; j < 9; ++j)
        joints[j] = static_cast<float>(ArmHome[j]);
    joints[1] = -35.0f;
    clone->SetJoints(joints, false);
    EXPECT_TRUE(state.tcp.Equals(clone->m_Tcp, 1e-3f));
}

// Steady state allocates nothing on the cycle's thread: idle, and while
// jogging in the base frame.
TEST_F(RobotCycleTest, SteadyCyclesAllocateNothing)
{
    Build();
    sim->record = false;
    Enable();
    Tick(200);
    {
        AllocationCounter counter;
        Tick(200);
        EXPECT_EQ(counter.Count(), 0u) << "idle";
    }
    robot->SetMotionMode(MotionType::CartBase);
    const auto jog = [this](int ticks) {
        for (int i = 0; i < ticks; ++i) {
            robot->SetJogValues({20, -10, 5, 0, 0, 10, 0, 0, 0});
            Tick();
        }
    };
    jog(100);
    AllocationCounter counter;
    jog(200);
    EXPECT_EQ(counter.Count(), 0u) << "Cartesian jogging";
    EXPECT_EQ(Published().kinematicState, 0);
}

} // namespace
} // namespace ZorvanTest
