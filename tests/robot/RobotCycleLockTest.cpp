// The cycle never waits for a lock a front end holds: with the lock held,
// cycles on another thread still complete (a cycle that waited would not
// end until the test lets go), and what the cycle could not do it does
// safely: keeps the last value, retries next cycle, counts.

#include "RobotCycleTestSupport.h"

#include "programs/ProgramMemory.h"
#include "support/HeldLock.h"
#include "support/RobotMasterTestAccess.h"

#include <atomic>
#include <mutex>

namespace Zorvan::Programs {

struct ProgramMemoryTestAccess {
    // The variables held as a front end listing or copying them holds them.
    static std::unique_lock<std::mutex> HoldVariables(ProgramMemory& memory)
    {
        return std::unique_lock(memory.m_VariablesMutex);
    }
};

} // namespace Zorvan::Programs

namespace ZorvanTest {
namespace {

using Zorvan::RobotMasterTestAccess;
using Zorvan::Programs::ProgramMemory;
using Zorvan::Programs::ProgramMemoryTestAccess;

class RobotCycleLockTest : public ArmTest {};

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
    robot->SetModbusVelocityHooks(
        [&](int n, float& velocity) {
            velocity = 0.0f;
            if (n != 0 || modbus.load() == 0.0f)
                return false;
            velocity = modbus.load();
            return true;
        },
        [&] { modbus.store(0.0f); });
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

} // namespace
} // namespace ZorvanTest
