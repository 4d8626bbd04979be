#pragma once
// The robot master's locks, and which thread takes which. RobotMaster
// derives from it privately: the locks outlive every member of its own,
// which may still take them while they go.
//
// Threads.
// [tick] runs on the timer thread only. It never waits: it try-locks
// m_CycleMutex and then the hardware lock m_HardwareMutex for its run and,
// when either is held elsewhere (a configuration change, a blocking hardware
// operation), skips the hardware exchange and everything after it, keeps
// its statistics and publishes the last published state again.
// [setup] runs on the main thread before FinishInit starts the timer.
// [front end] configuration calls (tool, external axes, I/O modules,
// limits, virtual box, platform) are serialised among themselves by
// m_ConfigMutex; they prepare on the caller's thread (files read, objects
// built) and take m_CycleMutex only while they change the live kinematic,
// the limit arrays or the jog limiters, so the cycle sees a change between
// two ticks. Clones for the other threads are taken under m_CycleMutex and
// handed out after it is released.
// [front end] blocking hardware operations (enable, reset, referencing,
// alignment, zeroing) are serialised by the one hardware lock: each holds it
// (and m_CycleMutex) for its whole busy section, sleeps included, so the
// cycle never exchanges with the bus in between and no operation clears the
// busy flag while another one still uses the bus. The cycle calls some of
// them itself (the reset of its first normal cycle, the dynamic stop); both
// locks are recursive, so they run on the timer thread inside its cycle.
// Quick settings (jog values, override, motion mode, position-interface
// flag, zero-torque mode, brake) are atomics or take m_CycleMutex briefly;
// writes into the working state take m_CycleMutex. The published state is
// published through a snapshot publisher: the tick copies into a slot that
// no reader holds, readers copy the latest slot; neither waits for the other.
//
// Lock order: m_ConfigMutex, m_HardwareMutex, m_CycleMutex, then the
// protocol's, the interpreters' and the program memory's own locks.

#include <mutex>

namespace Zorvan {

struct RobotMasterLocks {
    // Serialises the zero-torque switch.
    mutable std::mutex m_ZeroTorqueMutex;
    // Serialises the front ends' configuration calls.
    mutable std::recursive_mutex m_ConfigMutex;
    // The one hardware lock: held by every blocking hardware operation for
    // its busy section and (try-locked) by the tick for its run.
    mutable std::recursive_mutex m_HardwareMutex;
    // The tick holds it for its run (try-lock); configuration calls and
    // writers of the working state only while they change what the tick
    // reads; blocking operations for their busy section.
    mutable std::recursive_mutex m_CycleMutex;
    // Serialises the robot-file writers.
    std::mutex m_RobotFileMutex;
    // Serialises switching the position interface on.
    std::mutex m_PositionInterfaceSwitchMutex;
    // Serialises the starts of the motion program and of a move-to, so that
    // a move-to is never started beside a program that has just started.
    std::mutex m_ProgramStartMutex;
};

} // namespace Zorvan
