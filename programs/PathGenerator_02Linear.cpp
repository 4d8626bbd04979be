/*
 * Takes in what a path is planned from: the motion limits, the start state and a queue of commands
 * of one motion type. SetFirstCmd starts a queue and fixes its type, and SetNextCmd then appends
 * to it until the type changes or the look-ahead is reached. Both only try the path lock, so the
 * control cycle gets an exception instead of waiting. ComputePath later reads the queue, limits
 * and start state under that same lock.
 */
#include "programs/PathGenerator_02Linear.h"

#include "core/Log.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

namespace Zorvan::Programs {

using Logging::LogLevel;

namespace {

constexpr const char* kStillRunning = "tried to define new path but the pathgen is still running";

// " v0 v1 ... v8" with one decimal each.
std::string NineValues(const DataTypes::MotionLimits::JointValues& values)
{
    std::string text;
    char number[48];
    for (int k = 0; k < 9; ++k) {
        // snprintf cuts a number too long for the buffer, so an extreme limit shortens the log
        // text and cannot overrun it.
        std::snprintf(number, sizeof number, " %.1f", values[static_cast<std::size_t>(k)]);
        text += number;
    }
    return text;
}

std::string ThreeLimits(const char* label, double vel, double acc, double accInc)
{
    char text[160];
    std::snprintf(text, sizeof text, "%s Vel: %.1f  Acc: %.1f  AccInc: %.1f", label, vel, acc, accInc);
    return text;
}

} // namespace

PathGenerator_02Linear::PathGenerator_02Linear(float smoothDistCart, float smoothDistJoint, int lookAhead)
    : PathGenerator(lookAhead), m_SmoothDistCart(smoothDistCart), m_SmoothDistJoint(smoothDistJoint)
{
    // The elements get their room with each path (BuildElements): a large
    // look-ahead costs nothing until a path is that long, and an
    // interpreter that never plans one holds none.
}

PathGenerator_02Linear::~PathGenerator_02Linear()
{
    // Before any member goes: the path thread may be inside ComputePath.
    StopPathThread();
}

void PathGenerator_02Linear::Init(bool optimize, int, bool quiet)
{
    m_Quiet = quiet;
    m_Optimize = optimize;
    if (!quiet)
        Log::instance()->addInternal(LogLevel::INFO, "PGLinear: Optimize: %d LookAhead: %d", optimize ? 1 : 0,
                                     m_LookAhead);
}

void PathGenerator_02Linear::InitVelAcc(const DataTypes::MotionLimits& limits)
{
    {
        // A computation in progress finishes with the limits it started with.
        std::lock_guard lock(m_PathMutex);
        // ComputePath holds the path lock throughout, so this can block until it ends.
        // BuildElements compares these limits with the elements' shared copy and makes a new one
        // when they differ.
        m_Limits = limits;
    }
    if (m_Quiet)
        return;
    Log::addInfo("");
    Log::addInfo("PGLinear - Motion base parameters:");
    Log::addInfo("JointVel:   " + NineValues(limits.jointVel));
    Log::addInfo("JointAcc:   " + NineValues(limits.jointAcc));
    Log::addInfo("JointAccInc:" + NineValues(limits.jointAccInc));
    Log::addInfo(ThreeLimits("Cart - ", limits.cartVel, limits.cartAcc, limits.cartAccInc));
    Log::addInfo(ThreeLimits("Ori  - ", limits.oriVel, limits.oriAcc, limits.oriAccInc));
    Log::addInfo("");
}

void PathGenerator_02Linear::SetFirstCmd(std::shared_ptr<MotionCommand> cmd, DataTypes::RobotState* start,
                                         int commandIdx, int successor)
{
    std::unique_lock path(m_PathMutex, std::try_to_lock);
    if (!path.owns_lock())
        throw std::logic_error(kStillRunning);
    // Checked before anything changes, so a refused call leaves the previous queue and path as
    // they were.
    if (!cmd || start == nullptr)
        throw std::invalid_argument("PGLinear: a path needs a command and a start state");
    // Comes before DeleteElements, because sampling reads the elements only while the path is
    // flagged available.
    SetPathUnavailable();
    m_SetPoints[0] = std::move(cmd);
    m_SetPointCommandIdx[0] = commandIdx;
    m_SetPointSuccessor[0] = successor;
    m_NrOfSetPoints = 1;
    m_QueueClosed = false;
    DeleteElements();
    m_CurrentElement = 0;
    m_StartState = *start;
    // The sampling starts from here; the path thread puts its copy there
    // when it computes.
    if (Kinematic::RobotKinematic* kinematic = TickKinematic())
        kinematic->SetJoints(start->targetJointPos, false);
    // cmd was moved into slot 0 above, so the type is read from the queue.
    m_MotionType = m_SetPoints[0]->GetMotionType();
}

void PathGenerator_02Linear::SetNextCmd(std::shared_ptr<MotionCommand> cmd, int commandIdx, int successor)
{
    std::unique_lock path(m_PathMutex, std::try_to_lock);
    if (!path.owns_lock())
        throw std::logic_error(kStillRunning);
    if (!cmd)
        throw std::invalid_argument("PGLinear: a path needs a command");
    // Closing keeps the path contiguous: after joint, Cartesian, joint, only the first is queued.
    // Without it the third would be appended and the path would skip the Cartesian move.
    if (cmd->GetMotionType() != m_MotionType) {
        m_QueueClosed = true;
        return;
    }
    if (m_QueueClosed)
        return;
    // With a look-ahead of 3, slots 0 to 2 fill and a fourth command is logged and dropped without
    // an exception, so callers cannot tell from the return.
    if (m_NrOfSetPoints >= m_LookAhead) {
        Log::instance()->addInternal(LogLevel::ERROR, "PGLinear::Could not set Position, look-ahead is limited");
        return;
    }
    const auto slot = static_cast<std::size_t>(m_NrOfSetPoints);
    m_SetPoints[slot] = std::move(cmd);
    m_SetPointCommandIdx[slot] = commandIdx;
    m_SetPointSuccessor[slot] = successor;
    ++m_NrOfSetPoints;
}

void PathGenerator_02Linear::DeleteElements()
{
    // The lock is recursive, so this succeeds at once for SetFirstCmd and ComputePath, which
    // already hold it.
    std::unique_lock path(m_PathMutex, std::try_to_lock);
    if (!path.owns_lock()) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "PGLinear: Requested to delete elements but elements are "
                                     "locked by a different thread. This should never happen.");
        path.lock();
    }
    // End times are indexed like the elements, so both go together.
    m_Elements.clear();
    m_ElementEndTimes.clear();
    m_TimeScale.Clear();
}

} // namespace Zorvan::Programs
