#pragma once
// Abstract path generator: turns a short queue of consecutive motion
// commands into one continuous path with blended corners, computes it on a
// path thread of its own and hands the control cycle one joint set-point
// per tick. PathGenerator_02Linear is the implementation.
//
// Each program interpreter owns one generator. Three threads meet here:
// - [tick] the interpreter's control-cycle thread queues commands
//   (SetFirstCmd, SetNextCmd), starts a computation
//   (ComputePathStartThread), polls the flags and samples
//   (GetJointPosition); it never waits for a computation: the queueing
//   operations only try-lock the path lock and throw when it is held.
// - [path thread] one long-lived worker per generator, started with the
//   generator and woken per computation request, so the control cycle never
//   creates a thread. It holds m_PathMutex for a whole computation.
// - [setup] whichever thread hands over a new kinematic copy (SetKinematics,
//   the robot master at start-up and on kinematic changes).
//
// Flags and states:
//   idle, no path   m_Running false  m_PathAvailable false  m_PathError false
//   computing       true             false                  false
//   path ready      false            true                   false
//   failed          false            false                  true
// The flags are stored with release and loaded with acquire ordering: the
// path thread publishes the finished path by setting m_PathAvailable last,
// and m_ErrorText is complete before m_PathError becomes visible.
//
// Lifetime: destruction waits until the path thread has ended; a
// computation that is still running stops before its next command.
// Concrete generators call StopPathThread() first in their destructor, so
// the path thread never runs ComputePath on a half-destroyed object. The
// error callback runs on the path thread and must not destroy the generator.
//
// Times: path time at the sampling interface in microseconds, element time
// in milliseconds, velocities in mm/s.

#include "core/MotionLimits.h"
#include "core/RobotState.h"
#include "kinematics/RobotKinematic.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zorvan::Programs {

class MotionCommand;

class PathGenerator {
public:
    // Sizes the queue and both index vectors to lookAhead + 1 entries and
    // starts the path thread, which sleeps until a computation is requested.
    explicit PathGenerator(int lookAhead);
    virtual ~PathGenerator();
    PathGenerator(const PathGenerator&) = delete;
    PathGenerator& operator=(const PathGenerator&) = delete;

    // [tick] Joint set-points at the next path time; see PathGenerator_02Linear.
    virtual int GetJointPosition(long pathTimeUs, long nextPathTimeUs, long cycleMs,
                                 const DataTypes::RobotState& current, double velocityLimit, float* joints,
                                 int& commandIdx, long& advanceUs) = 0;
    // [tick] What GetJointPosition would give for these times, without
    // moving the sampling on: a trial of the next sample (the interpreter's
    // ramps of the path time). Times from the last sample's on.
    virtual int PeekJointPosition(long pathTimeUs, long nextPathTimeUs, long cycleMs,
                                  const DataTypes::RobotState& current, double velocityLimit, float* joints,
                                  int& commandIdx, long& advanceUs) const = 0;
    // [setup] Motion base limits of the elements.
    virtual void InitVelAcc(const DataTypes::MotionLimits& limits) = 0;
    // [setup]
    virtual void Init(bool optimize, int slicingMs, bool quiet) = 0;
    // [tick] Starts a new queue; throws std::logic_error while computing.
    virtual void SetFirstCmd(std::shared_ptr<MotionCommand> cmd, DataTypes::RobotState* start, int commandIdx,
                             int successor) = 0;
    // [tick] Appends to the queue; throws std::logic_error while computing.
    virtual void SetNextCmd(std::shared_ptr<MotionCommand> cmd, int commandIdx, int successor) = 0;
    // [path thread] Builds the path from the queue; returns 0.
    virtual int ComputePath() = 0;

    // [tick] Wakes the path thread for one computation. Refused with the
    // ERROR line "PathGen: Could not start compute thread, already running.
    // This should never happen." while a computation runs or holds the
    // path lock.
    void ComputePathStartThread();
    // [tick] Clears m_PathAvailable and m_PathError and empties m_ErrorText.
    void SetPathUnavailable();
    // [setup] Takes the new kinematic copy; it starts at the joints of the
    // copy it replaces (failures of that are swallowed). The old copy is
    // destroyed after the lock is released. A clone of it is handed to the
    // tick's own copy (TickKinematic).
    void SetKinematics(std::unique_ptr<Kinematic::RobotKinematic> kinematic);
    // [tick] The cycle's own kinematic copy, for every conversion the cycle
    // makes (the path's samples, an external path's steps): never waits,
    // never allocates. m_KinematicMutex is held by front ends (a program
    // load or an edit cloning the copy, a kinematic change) and by the path
    // thread while it plans; this copy is only the cycle's. A new copy from
    // SetKinematics is taken when its hand-over lock is free, else the last
    // one serves for this cycle; it takes over at the joints the last one
    // stood at (failures of that are swallowed), so that an inverse starts
    // from where the path is. Null until a kinematic was handed over. Const,
    // as a trial sample takes the hand-over too: the copy is the cycle's
    // working state, not the generator's.
    Kinematic::RobotKinematic* TickKinematic() const;
    // [tick] A hand-over is waiting that the last TickKinematic could not take.
    bool IsTickKinematicDue() const { return m_TickKinematicDue.load(std::memory_order_acquire); }
    // [tick] Joint counts of the kinematic copy; 0 before one is handed over.
    int GetNrRobotJoints() const;
    int GetNrExternalJoints() const;
    // [setup] Installs (or, empty, clears) the error hook.
    void SetErrorCallback(std::function<void(const std::string&)> callback);
    // [tick] A copy of the last failure's text.
    std::string GetErrorText() const;

    const int m_LookAhead;
    // Told "PathGen ERROR: " + text on the path thread when a computation
    // fails. Installed before the first computation.
    std::function<void(const std::string&)> m_ErrorCallback;
    // Guarded by m_KinematicMutex. Its joints are the path thread's: each
    // computation puts it at the path's start first (the cycle converts on
    // its own copy, TickKinematic).
    std::unique_ptr<Kinematic::RobotKinematic> m_Kinematic;
    // The queue, guarded by m_PathMutex.
    int m_NrOfSetPoints = 0;
    std::vector<std::shared_ptr<MotionCommand>> m_SetPoints;
    std::vector<int> m_SetPointCommandIdx;
    std::vector<int> m_SetPointSuccessor;
    bool m_Quiet = false;
    bool m_Debug = false; // handed to every element; nothing sets it
    bool m_Optimize = false;
    // Guards queue and elements; recursive because ComputePath and
    // DeleteElements lock it again on the path thread.
    std::recursive_mutex m_PathMutex;
    // The path thread waits for m_PathMutex; a running computation stops
    // before its next command when it sees it.
    std::atomic<bool> m_LockRequested{false};
    // A computation was requested and has not ended.
    std::atomic<bool> m_Running{false};
    // A complete path may be sampled.
    std::atomic<bool> m_PathAvailable{false};
    mutable std::mutex m_KinematicMutex;
    // The last computation failed; GetErrorText gives its text.
    std::atomic<bool> m_PathError{false};

protected:
    // Ends the path thread: a running computation stops before its next
    // command, a pending request is dropped; returns once the thread has
    // ended. Idempotent. Concrete generators call it first in their
    // destructor.
    void StopPathThread();
    // True when the computation should stop before its next command: a path
    // thread waits for the lock, or the generator is being destroyed.
    bool IsInterruptRequested() const;
    // "command <n> (<type>)": the command's number in its program (its
    // index + 1) and, while it is queued, its type. m_PathMutex held.
    std::string CommandName(int commandIndex) const;

private:
    // The path thread: sleeps until woken, runs ThreadPathGeneration per
    // request, ends when stopped.
    void WorkerLoop();
    // One computation: the path lock, ComputePath, the flags and the error
    // report.
    void ThreadPathGeneration();
    void ReportFailure(const char* format, const char* text);
    // A failure's text naming the commands it was computed for, unless it
    // names its command already. m_PathMutex held.
    std::string NamingCommands(const char* text) const;

    // The tick's own kinematic copy and its hand-over: SetKinematics leaves
    // a clone in m_TickPending, the tick swaps it in and leaves the copy it
    // replaces in m_TickRetired, which the next SetKinematics destroys (off
    // the tick). Guarded by m_TickHandoverMutex, held only for the swaps.
    mutable std::mutex m_TickHandoverMutex;
    mutable std::unique_ptr<Kinematic::RobotKinematic> m_TickPending;
    mutable std::unique_ptr<Kinematic::RobotKinematic> m_TickRetired;
    mutable std::atomic<bool> m_TickKinematicDue{false};
    mutable std::unique_ptr<Kinematic::RobotKinematic> m_TickKinematic; // the tick's only

    mutable std::mutex m_ErrorMutex;
    // The failure's text (what() of the exception); guarded by m_ErrorMutex,
    // as the path thread writes it and the control cycle reads and clears it.
    std::string m_ErrorText;
    std::mutex m_WorkerMutex;
    std::condition_variable m_WorkerWake;
    bool m_Requested = false; // guarded by m_WorkerMutex
    bool m_Stopping = false; // guarded by m_WorkerMutex
    std::atomic<bool> m_StopRequested{false};
    std::thread m_Worker;
};

} // namespace Zorvan::Programs
