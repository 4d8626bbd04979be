#pragma once
// The functions the robot master calls back into: the hooks of the
// subsystems above it (the app manager's program-variable writes, the Modbus
// server's external-joint velocities, the application's shutdown), the
// observers of ticks and kinematic clones, and the clock and sleeps of the
// cycle and the blocking operations (tests inject them). RobotMaster
// derives from it, so the types and the setters that install the hooks are
// the robot master's own.
//
// Threads: the hooks are installed under m_HookMutex and called by the
// tick; the clone observer under m_CloneObserverMutex; the clock, sleeps
// and tick observer only before FinishInit.

#include "core/Clock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <utility>

namespace Zorvan {
namespace Programs {
class ProgramMemory;
}
namespace Kinematic {
class RobotKinematic;
}

class RobotMasterHooks {
public:
    // Who receives a kinematic clone.
    enum class CloneReceiver { MotionPathGen, LogicPathGen, MoveToPathGen, PositionInterface, ProgramMemory };
    // Sees every clone just before it is handed over (diagnostics, tests).
    using CloneObserver = std::function<void(CloneReceiver receiver, const Kinematic::RobotKinematic& clone)>;
    // Applies the program-variable writes that apps queued (the app
    // manager's UpdateProgramMemory).
    using ProgramMemoryHook = std::function<void(Programs::ProgramMemory& memory)>;
    // The Modbus server's jog velocity of external joint n (0..2): velocity
    // := 0, then true with the client's value when it gave one.
    using ExternalJointVelocityHook = std::function<bool(int n, float& velocity)>;
    // Zeroes the Modbus server's external-joint velocity registers.
    using ResetExternalJointVelocitiesHook = std::function<void()>;
    // Sees every tick that ran past the operation-mode check: its start and
    // end on the cycle's clock (benchmarks, diagnostics).
    using TickObserver = std::function<void(SteadyTime start, SteadyTime end)>;
    // Sleeps of the blocking hardware operations; the default sleeps the
    // whole time, also across signals.
    using SleepFunction = std::function<void(std::chrono::nanoseconds duration)>;

    // The system shutdown the PLC's shutdown input asks for (the
    // application's ordered shutdown; true: power off).
    using ShutdownHook = std::function<void(bool powerOff)>;
    // The status display's jog bias, which lives above the robot master:
    // the robot file's JogBias each time a file read gives one.
    using DisplayJogBiasHook = std::function<void(int bias)>;

    // [setup, front end] The hooks of the subsystems above the robot master,
    // called on the tick (and the reset hook by the operations that zero
    // velocities); an empty function removes one. Without the Modbus hooks
    // no client velocity exists and nothing is reset.
    void SetAppProgramMemoryHook(ProgramMemoryHook hook)
    {
        std::lock_guard lock(m_HookMutex);
        m_AppProgramMemoryHook = std::move(hook);
    }
    void SetModbusVelocityHooks(ExternalJointVelocityHook get, ResetExternalJointVelocitiesHook reset)
    {
        std::lock_guard lock(m_HookMutex);
        m_ExternalVelocityHook = std::move(get);
        m_ResetVelocityHook = std::move(reset);
    }
    // [main loop] The shutdown hook is called by the robot master's
    // UpdateConfiguration, never on the tick: the shutdown stops the timer
    // whose thread the tick runs on.
    void SetShutdownHook(ShutdownHook hook)
    {
        std::lock_guard lock(m_HookMutex);
        m_ShutdownHook = std::move(hook);
    }
    // [setup] Before the robot file is read; called by the robot-file
    // reader (at start-up and at every later read), never on the tick.
    void SetDisplayJogBiasHook(DisplayJogBiasHook hook)
    {
        std::lock_guard lock(m_HookMutex);
        m_DisplayJogBiasHook = std::move(hook);
    }
    // [setup] Installs (or, empty, removes) the clone observer.
    void SetCloneObserver(CloneObserver observer)
    {
        std::lock_guard lock(m_CloneObserverMutex);
        m_CloneObserver = std::move(observer);
    }

protected:
    RobotMasterHooks() = default;
    ~RobotMasterHooks() = default;
    RobotMasterHooks(const RobotMasterHooks&) = delete;
    RobotMasterHooks& operator=(const RobotMasterHooks&) = delete;

    ClockFunction m_Clock;
    SleepFunction m_Sleep;
    TickObserver m_TickObserver;
    std::mutex m_HookMutex;
    ProgramMemoryHook m_AppProgramMemoryHook; // m_HookMutex
    ExternalJointVelocityHook m_ExternalVelocityHook; // m_HookMutex
    ResetExternalJointVelocitiesHook m_ResetVelocityHook; // m_HookMutex
    ShutdownHook m_ShutdownHook; // m_HookMutex
    DisplayJogBiasHook m_DisplayJogBiasHook; // m_HookMutex
    // A reset of the Modbus velocities asked for and not yet done: done by
    // the next holder of m_HookMutex that looks (at the latest the next
    // cycle), before any velocity is read again.
    std::atomic<bool> m_ModbusVelocityResetDue{false};
    std::mutex m_CloneObserverMutex;
    CloneObserver m_CloneObserver; // m_CloneObserverMutex
};

} // namespace Zorvan
