/*
 * Runs slow mission work on a thread of its own, so that the control cycle only leaves requests
 * and collects results. Plan requests, jobs and answers pass through fields under m_Mutex, while
 * log lines use a lock-free ring beside them. Each round of Run serves one kind of work: the log
 * lines first, then a single map job, then the plan. A ticket ties an answer to the request that
 * asked for it. After Shutdown the worker can be started again.
 */
#include "missions/PlanningWorker.h"

#include "core/Log.h"
#include "missions/MissionNavigation.h"
#include "navigation/slam/Map.h"

#include <cmath>
#include <exception>
#include <utility>

namespace Zorvan::ProgramsPltf {

using Logging::LogLevel;

namespace {

// The planner finds no chain between a cell and itself: start and goal in
// one free cell are reached directly.
bool SameFreeCell(const Navigation::SLAM::Map& map, const DataTypes::Pose& start, const DataTypes::Pose& goal,
                  float clearance)
{
    // Written as a negation so that NaN is caught as well; NaN, infinite and negative clearances
    // all become zero.
    if (!(clearance > 0.0f) || !std::isfinite(clearance))
        clearance = 0.0f;
    Navigation::PathPlanning::Graph graph;
    graph.BuildGraph(map, clearance);
    const int s = graph.m_Tree.Search({start.position.x, start.position.y});
    const int g = graph.m_Tree.Search({goal.position.x, goal.position.y});
    // Two searches that both return -1 would compare equal, hence the first test. The shared cell
    // must also be a node of the graph.
    return s != -1 && s == g && graph.m_CodeToIndex.count(s) != 0;
}

} // namespace

PlanningWorker::~PlanningWorker() { Shutdown(); }

void PlanningWorker::Start()
{
    std::lock_guard thread(m_ThreadMutex);
    if (m_Thread.joinable())
        return;
    {
        std::lock_guard lock(m_Mutex);
        // Cleared before the thread exists, or a worker started after a Shutdown would see the old
        // flag and return at once.
        m_Stop = false;
    }
    m_Thread = std::thread([this] { Run(); });
    m_Started.store(true);
}

void PlanningWorker::Shutdown()
{
    // Held across the join. That cannot deadlock, because the worker itself takes only m_Mutex.
    std::lock_guard thread(m_ThreadMutex);
    if (!m_Thread.joinable())
        return;
    {
        std::lock_guard lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_all();
    m_Thread.join();
    // From here on PostLine returns false and callers write their lines themselves, so none pile
    // up in a ring without a reader.
    m_Started.store(false);
    // What the worker had not written yet is written here (the worker is
    // gone, so this thread is the ring's only reader now).
    WriteLines();
    std::unique_lock lock(m_Mutex);
    // Work not yet begun is discarded, but an answer already finished stays and can still be
    // fetched.
    m_RequestPending = false;
    m_JobCount = 0;
    m_Busy = false;
    m_Idle.notify_all();
}

std::uint64_t PlanningWorker::RequestPlan(MissionNavigation& navigation, DataTypes::Pose start, DataTypes::Pose goal,
                                          float clearance, Announce announce)
{
    std::lock_guard lock(m_Mutex);
    // Overwrites a request still waiting, whose ticket then never gets an answer. Tickets start at
    // 1, which leaves 0 free to mean none.
    m_Request = {&navigation, start, goal, clearance, m_NextTicket++, announce};
    m_RequestPending = true;
    return m_Request.ticket;
}

bool PlanningWorker::TakePlan(std::uint64_t ticket, std::deque<DataTypes::Pose>& goals)
{
    std::lock_guard lock(m_Mutex);
    if (ticket == 0 || m_AnswerTicket != ticket)
        return false;
    // The caller's old queue ends up in m_Answer and is released later by the worker, so the cycle
    // frees no memory here.
    goals.swap(m_Answer);
    m_AnswerTicket = 0;
    return true;
}

bool PlanningWorker::Post(const Job& job)
{
    std::lock_guard lock(m_Mutex);
    if (m_JobCount == kJobs)
        return false;
    // With the head at 6 and three jobs queued, the new one goes to slot 9 % 8 = 1.
    m_Jobs[(m_JobHead + m_JobCount) % kJobs] = job;
    ++m_JobCount;
    return true;
}

bool PlanningWorker::PostLine(Logging::LogLevel level, const char* text)
{
    if (!m_Started.load(std::memory_order_relaxed))
        return false;
    // One producer (the step): the slot at posted is its own until it
    // publishes it; the worker frees slots by advancing taken.
    const std::size_t posted = m_LinesPosted.load(std::memory_order_relaxed);
    // Both counters only grow, and their difference is the number of queued lines: 40 posted and 8
    // taken means all 32 slots are full. The acquire makes sure the worker has finished copying a
    // slot before it is reused.
    if (posted - m_LinesTaken.load(std::memory_order_acquire) == kLines) {
        m_LinesDropped.fetch_add(1, std::memory_order_relaxed);
        // True although the line is lost: the drop is counted, and the caller must not write the
        // line itself.
        return true;
    }
    Line& line = m_Lines[posted % kLines];
    line.level = level;
    std::size_t n = 0;
    for (; n + 1 < line.text.size() && text[n] != '\0'; ++n)
        line.text[n] = text[n];
    line.text[n] = '\0';
    m_LinesPosted.store(posted + 1, std::memory_order_release);
    return true;
}

bool PlanningWorker::LinesWaiting() const
{
    // Drops count as waiting too, so their notice is written even when the ring is already empty.
    return m_LinesPosted.load(std::memory_order_acquire) != m_LinesTaken.load(std::memory_order_relaxed) ||
        m_LinesDropped.load(std::memory_order_relaxed) != 0;
}

void PlanningWorker::WriteLines()
{
    for (;;) {
        const std::size_t taken = m_LinesTaken.load(std::memory_order_relaxed);
        if (taken == m_LinesPosted.load(std::memory_order_acquire))
            break;
        // Copied before the slot is handed back, since the poster may overwrite it right after the
        // store below.
        const Line line = m_Lines[taken % kLines];
        m_LinesTaken.store(taken + 1, std::memory_order_release);
        Log::instance()->addInternal(line.level, "%s", line.text.data());
    }
    // Reading and zeroing in one atomic step keeps a drop counted at the same moment from being
    // lost.
    if (const int dropped = m_LinesDropped.exchange(0, std::memory_order_relaxed); dropped > 0)
        Log::instance()->addInternal(Logging::LogLevel::WARN, "IPOPltf: %d log lines of the mission cycle were dropped",
                                     dropped);
}

bool PlanningWorker::WaitIdle(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_Mutex);
    return m_Idle.wait_for(lock, timeout, [this] {
        // A worker that is not started counts as idle even with work queued; otherwise the wait
        // could only end by timeout.
        return !m_Busy && ((!m_RequestPending && m_JobCount == 0 && !LinesWaiting()) || !m_Started.load());
    });
}

void PlanningWorker::Run()
{
    std::unique_lock lock(m_Mutex);
    for (;;) {
        // Shutdown wakes the worker; the cycle's requests and jobs are
        // found by looking every PollPeriod.
        while (!m_Wake.wait_for(lock, PollPeriod,
                                [this] { return m_Stop || m_RequestPending || m_JobCount > 0 || LinesWaiting(); })) {
        }
        if (m_Stop)
            return;
        // Set before the lock is released, so WaitIdle cannot take emptied queues for finished
        // work.
        m_Busy = true;
        if (LinesWaiting()) {
            lock.unlock();
            WriteLines();
            lock.lock();
        } else if (m_JobCount > 0) {
            // Jobs in the order the mission posted them, before a plan: a
            // reset or a freeze posted earlier applies to the map planned on.
            const Job job = m_Jobs[m_JobHead];
            // The slot is given up before the job runs, so Post can refill it meanwhile.
            m_JobHead = (m_JobHead + 1) % kJobs;
            --m_JobCount;
            lock.unlock();
            RunJob(job);
            lock.lock();
        } else {
            const PlanRequest request = std::exchange(m_Request, {});
            m_RequestPending = false;
            lock.unlock();
            std::deque<DataTypes::Pose> goals;
            try {
                if (request.announce != nullptr)
                    request.announce(request.start, request.goal);
                const std::shared_ptr<const Navigation::SLAM::Map> map = request.navigation->GetMap();
                if (map) {
                    goals = m_Planner.PlanGlobal(*map, request.start, request.goal, request.clearance);
                    if (goals.empty() && SameFreeCell(*map, request.start, request.goal, request.clearance))
                        goals.push_back(request.goal);
                }
            } catch (const std::exception& e) {
                Log::instance()->addInternal(LogLevel::ERROR, "Mission planning failed: %s", e.what());
                goals.clear();
            }
            // Also counts plans that found no map, no route or threw.
            m_PlansDone.fetch_add(1);
            lock.lock();
            // A newer request waiting makes this answer stale; its asker
            // fetches the newer one.
            if (!m_RequestPending) {
                // An empty queue is published as well, so the asker learns of a failure instead of
                // waiting on.
                m_Answer.swap(goals);
                m_AnswerTicket = request.ticket;
            }
            // The old answer (or the stale one) is released outside the lock.
            lock.unlock();
            goals = {};
            lock.lock();
        }
        m_Busy = false;
        if (!m_RequestPending && m_JobCount == 0 && !LinesWaiting())
            m_Idle.notify_all();
    }
}

void PlanningWorker::RunJob(const Job& job)
{
    // An exception that left the thread function would end the process, so a failed job is logged
    // and the worker goes on.
    try {
        MissionNavigation& navigation = *job.navigation;
        if (job.kind == Job::LoopClosure) {
            DataTypes::Pose measured = job.pose;
            DataTypes::Pose known = job.known;
            navigation.CloseLoopWithKnownPosition(measured, known, job.hasKnown);
            return;
        }
        // Saving comes first, so the file is written before the freeze or the particle reset takes
        // effect. If both freeze and reset are set, freeze wins.
        if (job.save)
            navigation.SaveMapAndGrid(job.name.data());
        if (job.freeze) {
            navigation.FreezeMapping(true);
        } else if (job.reset) {
            navigation.FreezeMapping(false);
            navigation.ResetParticlesToPose(job.pose);
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Mission map job failed: %s", e.what());
    }
}

} // namespace Zorvan::ProgramsPltf
