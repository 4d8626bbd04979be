#include "programs/PathGenerator.h"

#include "programs/commands/Command.h"

#include "core/Log.h"
#include "core/StringUtils.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <utility>

namespace Zorvan::Programs {

using Logging::LogLevel;

namespace {
constexpr auto kLockPoll = std::chrono::milliseconds(5);
}

PathGenerator::PathGenerator(int lookAhead)
    : m_LookAhead(lookAhead), m_SetPoints(static_cast<std::size_t>(std::max(lookAhead, 0) + 1)),
      m_SetPointCommandIdx(m_SetPoints.size(), 0), m_SetPointSuccessor(m_SetPoints.size(), 0)
{
    m_Worker = std::thread([this] { WorkerLoop(); });
}

PathGenerator::~PathGenerator() { StopPathThread(); }

void PathGenerator::StopPathThread()
{
    {
        std::lock_guard lock(m_WorkerMutex);
        if (m_Stopping)
            return;
        m_Stopping = true;
    }
    m_StopRequested.store(true, std::memory_order_release);
    m_WorkerWake.notify_all();
    if (m_Worker.joinable())
        m_Worker.join();
}

bool PathGenerator::IsInterruptRequested() const
{
    return m_LockRequested.load(std::memory_order_acquire) || m_StopRequested.load(std::memory_order_acquire);
}

void PathGenerator::ComputePathStartThread()
{
    std::unique_lock path(m_PathMutex, std::try_to_lock);
    if (path.owns_lock() && !m_Running.load(std::memory_order_acquire)) {
        m_Running.store(true, std::memory_order_release);
        path.unlock();
        {
            std::lock_guard lock(m_WorkerMutex);
            m_Requested = true;
        }
        m_WorkerWake.notify_all();
        return;
    }
    Log::instance()->addInternal(LogLevel::ERROR,
                                 "PathGen: Could not start compute thread, already running. This should never happen.");
}

void PathGenerator::WorkerLoop()
{
    std::unique_lock lock(m_WorkerMutex);
    for (;;) {
        m_WorkerWake.wait(lock, [this] { return m_Requested || m_Stopping; });
        if (m_Stopping)
            break;
        m_Requested = false;
        lock.unlock();
        ThreadPathGeneration();
        lock.lock();
    }
    // A request that was never served leaves no computation behind.
    m_Requested = false;
    m_Running.store(false, std::memory_order_release);
}

void PathGenerator::ThreadPathGeneration()
{
    m_Running.store(true, std::memory_order_release);
    std::unique_lock path(m_PathMutex, std::defer_lock);
    while (!path.try_lock()) {
        m_LockRequested.store(true, std::memory_order_release);
        std::unique_lock lock(m_WorkerMutex);
        if (m_WorkerWake.wait_for(lock, kLockPoll, [this] { return m_Stopping; })) {
            m_Running.store(false, std::memory_order_release);
            return;
        }
    }
    m_PathAvailable.store(false, std::memory_order_release);
    m_PathError.store(false, std::memory_order_release);
    m_LockRequested.store(false, std::memory_order_release);
    {
        std::lock_guard lock(m_ErrorMutex);
        m_ErrorText.clear();
    }

    try {
        ComputePath();
    } catch (const std::invalid_argument& e) {
        ReportFailure("Invalid argument during path generation: %s", NamingCommands(e.what()).c_str());
    } catch (const std::exception& e) {
        ReportFailure("Exception during path generation: %s", NamingCommands(e.what()).c_str());
    } catch (...) {
        // Nothing may leave the long-lived path thread.
        ReportFailure("Exception during path generation: %s", NamingCommands("unknown exception").c_str());
    }

    // The lock first: a cycle that sees the computation ended queues its
    // next path at once, and finding the lock still held it would stop its
    // program with "still running".
    path.unlock();
    m_Running.store(false, std::memory_order_release);
}

void PathGenerator::ReportFailure(const char* format, const char* text)
{
    Log::instance()->addInternal(LogLevel::ERROR, format, text);
    {
        std::lock_guard lock(m_ErrorMutex);
        m_ErrorText = text;
    }
    m_PathAvailable.store(false, std::memory_order_release);
    m_PathError.store(true, std::memory_order_release);
    if (m_ErrorCallback)
        m_ErrorCallback("PathGen ERROR: " + std::string(text));
}

std::string PathGenerator::CommandName(int commandIndex) const
{
    // The command's kind, from the queue.
    std::string kind;
    for (int i = 0; i < m_NrOfSetPoints; ++i)
        if (m_SetPointCommandIdx[static_cast<std::size_t>(i)] == commandIndex &&
            m_SetPoints[static_cast<std::size_t>(i)])
            kind = m_SetPoints[static_cast<std::size_t>(i)]->m_TypeName;
    return StringUtils::Format("command %d%s%s%s", commandIndex + 1, kind.empty() ? "" : " (", kind.c_str(),
                               kind.empty() ? "" : ")");
}

std::string PathGenerator::NamingCommands(const char* text) const
{
    // An error deep in the planning (a velocity profile, a kinematic) knows
    // nothing of the program: the client is told which command's path it
    // was. One queued command is named exactly, a blended block by its
    // first and last.
    const std::string what = text;
    const int n = std::min(m_NrOfSetPoints, static_cast<int>(m_SetPointCommandIdx.size()));
    if (n <= 0 || what.rfind("command ", 0) == 0)
        return what;
    const int first = m_SetPointCommandIdx.front();
    const int last = m_SetPointCommandIdx[static_cast<std::size_t>(n - 1)];
    if (n == 1 || first == last)
        return CommandName(first) + ": " + what;
    return StringUtils::Format("commands %d to %d: ", first + 1, last + 1) + what;
}

void PathGenerator::SetPathUnavailable()
{
    m_PathAvailable.store(false, std::memory_order_release);
    m_PathError.store(false, std::memory_order_release);
    std::lock_guard lock(m_ErrorMutex);
    m_ErrorText.clear();
}

std::string PathGenerator::GetErrorText() const
{
    std::lock_guard lock(m_ErrorMutex);
    return m_ErrorText;
}

void PathGenerator::SetErrorCallback(std::function<void(const std::string&)> callback)
{
    m_ErrorCallback = std::move(callback);
}

void PathGenerator::SetKinematics(std::unique_ptr<Kinematic::RobotKinematic> kinematic)
{
    std::unique_ptr<Kinematic::RobotKinematic> tickCopy = kinematic ? kinematic->clone() : nullptr;
    std::unique_ptr<Kinematic::RobotKinematic> retired;
    {
        std::lock_guard lock(m_KinematicMutex);
        if (m_Kinematic && kinematic) {
            try {
                Kinematic::JointArray joints{};
                m_Kinematic->GetJoints(joints);
                kinematic->SetJoints(joints, false);
            } catch (const std::exception&) {
                // The new copy keeps its own joints; the next path start sets them.
            }
        }
        m_Kinematic.swap(kinematic);
    }
    // The copies replaced here (a pending one the tick never took, the
    // tick's last) are destroyed with these locals, after the lock.
    std::lock_guard handover(m_TickHandoverMutex);
    m_TickPending.swap(tickCopy);
    retired = std::move(m_TickRetired);
    m_TickKinematicDue.store(true, std::memory_order_release);
}

Kinematic::RobotKinematic* PathGenerator::TickKinematic() const
{
    if (m_TickKinematicDue.load(std::memory_order_acquire)) {
        std::unique_lock handover(m_TickHandoverMutex, std::try_to_lock);
        if (handover.owns_lock() && m_TickKinematicDue.load(std::memory_order_relaxed)) {
            // m_TickRetired is empty: SetKinematics emptied it when it set
            // the flag.
            m_TickRetired = std::move(m_TickKinematic);
            m_TickKinematic = std::move(m_TickPending);
            m_TickKinematicDue.store(false, std::memory_order_release);
            if (m_TickRetired && m_TickKinematic) {
                Kinematic::JointArray joints{};
                m_TickRetired->GetJoints(joints);
                try {
                    m_TickKinematic->SetJoints(joints, false);
                } catch (const std::exception&) {
                    // The new copy keeps its own joints; the next path start sets them.
                }
            }
        }
    }
    return m_TickKinematic.get();
}

int PathGenerator::GetNrRobotJoints() const
{
    std::lock_guard lock(m_KinematicMutex);
    return m_Kinematic ? m_Kinematic->m_NumRobotJoints : 0;
}

int PathGenerator::GetNrExternalJoints() const
{
    std::lock_guard lock(m_KinematicMutex);
    return m_Kinematic ? static_cast<int>(m_Kinematic->m_NumExtAxes) : 0;
}

} // namespace Zorvan::Programs
