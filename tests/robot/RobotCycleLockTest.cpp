// The cycle never waits for a lock a front end holds: with the lock held,
// cycles on another thread still complete (a cycle that waited would not
// end until the test lets go), and what the cycle could not do it does
// safely: keeps the last value, retries next cycle, counts.

#include "RobotCycleTestSupport.h"

#include "programs/ProgramMemory.h"
#include "support/HeldLock.h"
#include "support/ProgramMemoryTestAccess.h"
#include "support/RobotMasterTestAccess.h"

#include <atomic>
#include <mutex>

namespace ZorvanTest {
namespace {

using Zorvan::RobotMasterTestAccess;
using Zorvan::Programs::ProgramMemory;
using Zorvan::Programs::ProgramMemoryTestAccess;

class RobotCycleLockTest : public ArmTest {
protected:
    // A Modbus client's velocity of external axis 1 (0: none) and the
    // server's reset of it, counted.
    void InstallModbusClient(std::atomic<float>& modbus, std::atomic<int>& resets)
    {
        robot->SetModbusVelocityHooks(
            [&modbus](int n, float& velocity) {
                velocity = 0.0f;
                if (n != 0 || modbus.load() == 0.0f)
                    return false;
                velocity = modbus.load();
                return true;
            },
            [&modbus, &resets] {
                ++resets;
                modbus.store(0.0f);
            });
    }
};

// "#position" is stored every cycle: a front end holding the variables
// makes the cycle skip it (counted) instead of waiting; the next cycle
// after stores it again.
TEST_F(RobotCycleLockTest, ProgramVariablesHeldByAFrontEnd)
{
    Build();
    Enable();
    ProgramMemory& memory = robot->GetProgramMemory();
    const std::uint64_t missedBefore = memory.MissedCycleWrites();
    robot->SetJogValues({20, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(CallsEndWhileHeld(ProgramMemoryTestAccess::HoldVariables(memory), 3, [&] {
        robot->SetJogValues({20, 0, 0, 0, 0, 0, 0, 0, 0});
        Tick();
    })) << "the cycle waited for the program variables";
    EXPECT_GE(memory.MissedCycleWrites() - missedBefore, 3u);
    // The variable kept the joints of before the lock; the next cycle
    // stores the joints it starts from (the last published).
    const std::array<float, 9> moved = Published().targetJointPos;
    EXPECT_NE(memory.GetVariable("#position").m_State.targetJointPos, moved);
    Tick();
    EXPECT_EQ(memory.GetVariable("#position").m_State.targetJointPos, moved);
}

// The apps' variable writes are applied by the cycle under the hooks' lock:
// while a front end holds it, they wait queued for a later cycle. A Modbus
// client's velocity of an external axis keeps its last value meanwhile (no
// step to zero and back).
TEST_F(RobotCycleLockTest, HooksHeldByAFrontEnd)
{
    Build();
    robot->SetExternalAxis(VelocityExternalAxis());
    std::atomic<float> modbus{12.5f};
    std::atomic<int> resets{0};
    InstallModbusClient(modbus, resets);
    std::atomic<int> applied{0};
    robot->SetAppProgramMemoryHook([&](ProgramMemory&) { ++applied; });
    Enable();
    modbus.store(12.5f); // the client sends again after the enabling cycle's reset
    // Jogging, as the main loop keeps it: the axis follows the client.
    const auto jogTick = [&] {
        robot->SetJogValues({});
        Tick();
    };
    jogTick();
    jogTick();
    ASSERT_EQ(Published().setpointJointVel[6], 12.5f);
    const int appliedBefore = applied.load();
    EXPECT_TRUE(CallsEndWhileHeld(std::unique_lock(RobotMasterTestAccess::HookMutex(*robot)), 3, jogTick))
        << "the cycle waited for the hooks";
    EXPECT_EQ(applied.load(), appliedBefore);
    EXPECT_EQ(Published().setpointJointVel[6], 12.5f);
    jogTick();
    EXPECT_EQ(applied.load(), appliedBefore + 1);
    EXPECT_EQ(Published().setpointJointVel[6], 12.5f);
}

// A cycle that zeroes the velocities (here: the brake applied) also
// resets the Modbus client's external-axis velocities. While a front end
// holds the hooks the reset is left due instead of waited for; the first
// cycle after does it, before any client velocity is read again, so the
// axis never takes up the value the reset was meant to clear.
TEST_F(RobotCycleLockTest, ModbusVelocityResetWhileTheHooksAreHeld)
{
    Build();
    robot->SetExternalAxis(VelocityExternalAxis());
    std::atomic<float> modbus{0.0f};
    std::atomic<int> resets{0};
    InstallModbusClient(modbus, resets);
    Enable();
    // The brake on output 5, which is off: the brake holds the arm.
    robot->SetBrakeDOut(5);
    const int resetsEnabled = resets.load();
    Tick();
    ASSERT_GT(resets.load(), resetsEnabled) << "a cycle with the brake applied resets the client's velocities";
    modbus.store(12.5f);
    const int resetsBefore = resets.load();
    EXPECT_TRUE(CallsEndWhileHeld(std::unique_lock(RobotMasterTestAccess::HookMutex(*robot)), 3, [&] { Tick(); }))
        << "the cycle waited for the hooks to reset the Modbus velocities";
    EXPECT_EQ(resets.load(), resetsBefore);
    EXPECT_EQ(modbus.load(), 12.5f);
    Tick();
    EXPECT_GT(resets.load(), resetsBefore) << "the reset asked for while the hooks were held was lost";
    EXPECT_EQ(modbus.load(), 0.0f);
}

// "#programrunning" follows the run on the cycle (every evaluation reports
// it): while a front end holds the variables the cycle neither waits nor
// loses the state; the first cycle after writes the latest one.
TEST_F(RobotCycleLockTest, RunStateWhileTheVariablesAreHeld)
{
    Build();
    Enable();
    m_Root.WriteFile("Data/Programs/short.xml", "<Program><Wait Nr=\"1\" Type=\"Time\" Seconds=\"0.05\"/></Program>");
    Zorvan::Programs::IPO& ipo = robot->GetIPO();
    ASSERT_EQ(ipo.LoadProgramSynchronous("short.xml", true), 0);
    ipo.m_ReplayMode.store(Zorvan::Programs::IPO::SINGLE);
    ProgramMemory& memory = robot->GetProgramMemory();
    const auto running = [&] {
        return memory.GetVariable(Zorvan::Programs::SYSTEM_VARIABLE_PROGRAM_RUNNING_NAME).m_Value;
    };
    ASSERT_TRUE(ipo.Start());
    Tick();
    ASSERT_EQ(running(), 1.0);
    EXPECT_TRUE(CallsEndWhileHeld(ProgramMemoryTestAccess::HoldVariables(memory), 1, [&] {
        for (int i = 0; i < 200 && ipo.IsReplayRunning(); ++i)
            Tick();
    })) << "the cycle waited for the program variables";
    ASSERT_FALSE(ipo.IsReplayRunning());
    EXPECT_EQ(running(), 1.0) << "written while the variables were held";
    Tick();
    EXPECT_EQ(running(), 0.0) << "the end of the run was lost";
}

// The program commands that read or write the variables (Store,
// MathOperator, conditions, loops) run on the cycle under its hold of the
// memory: while a front end holds the variables or the memory's kinematic
// clone the cycle goes on without them, the program does not get past its
// next such command, and once they are free it goes on from there. Every
// command is applied once: the values are those of a run never held.
TEST_F(RobotCycleLockTest, ProgramCommandsWhileTheVariablesAreHeld)
{
    Build();
    Enable();
    m_Root.WriteFile("Data/Programs/count.xml", R"(<Program>
<Store Nr="1" Type="number" Name="n" Value="0"/>
<Store Nr="2" Type="number" Name="late" Value="0"/>
<Loop Nr="3" Mode="Count" Times="6"/>
<MathOperator Nr="4" Function="add" FirstOperand="n" SecondOperand="1"/>
<If Nr="5" Condition="n &gt; 2"/>
<MathOperator Nr="6" Function="add" FirstOperand="late" SecondOperand="1"/>
<EndIf/>
<Wait Nr="7" Type="Time" Seconds="0.01"/>
<EndLoop/>
</Program>)");
    Zorvan::Programs::IPO& ipo = robot->GetIPO();
    ASSERT_EQ(ipo.LoadProgramSynchronous("count.xml", true), 0);
    ipo.m_ReplayMode.store(Zorvan::Programs::IPO::SINGLE);
    ProgramMemory& memory = robot->GetProgramMemory();
    const auto value = [&](const char* name) {
        Zorvan::Programs::MemoryPosition variable;
        return memory.TryGetVariable(name, variable) ? variable.m_Value : -1.0;
    };
    ASSERT_TRUE(ipo.Start());
    for (int i = 0; i < 100 && value("n") < 2; ++i)
        Tick();
    ASSERT_EQ(value("n"), 2.0);

    const struct {
        const char* held;
        std::unique_lock<std::mutex> (*hold)(ProgramMemory&);
    } holds[] = {{"the variables", &ProgramMemoryTestAccess::HoldVariables},
                 {"the kinematic clone", &ProgramMemoryTestAccess::HoldKinematic}};
    for (const auto& h : holds) {
        SCOPED_TRACE(h.held);
        const double n = value("n");
        const double late = value("late");
        const std::uint64_t missedBefore = memory.MissedCycleWrites();
        EXPECT_TRUE(CallsEndWhileHeld(h.hold(memory), 10, [&] { Tick(); })) << "the cycle waited";
        EXPECT_EQ(value("n"), n) << "a command ran while the memory was held";
        EXPECT_EQ(value("late"), late) << "a command ran while the memory was held";
        EXPECT_TRUE(ipo.IsReplayRunning());
        EXPECT_GE(memory.MissedCycleWrites() - missedBefore, 1u);
        for (int i = 0; i < 20 && value("n") == n; ++i)
            Tick();
        EXPECT_EQ(value("n"), n + 1) << "the program did not go on";
    }
    for (int i = 0; i < 200 && ipo.IsReplayRunning(); ++i)
        Tick();
    ASSERT_FALSE(ipo.IsReplayRunning());
    EXPECT_EQ(value("n"), 6.0);
    EXPECT_EQ(value("late"), 4.0);
}

} // namespace
} // namespace ZorvanTest
