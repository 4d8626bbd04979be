#pragma once
// The missions' worker thread: what a mission command needs that may take
// longer than a control cycle or wait for the navigation hub's locks — the
// global plan of a move to a pose, the map jobs of "ConfigureMapping" and
// the loop closure of a target alignment — and the interpreter's log lines
// of the cycle (the logger writes files). The command hands the work over
// and goes on; a plan's answer is fetched in a later cycle.
//
// A plan is computed on the map of the navigation hub's best particle as
// last published (a copy the hub hands out under its publish lock), so the
// navigation thread never changes it under the planner.
//
// Threads: Start, Shutdown, WaitIdle [setup, front end, tests];
// RequestPlan, TakePlan, Post, PostLine [tick]; all but PostLine (a line
// every lap of a mission) take the worker's lock. It is a short one:
// every holder (the worker included) only swaps or copies a few values
// under it, never plans, frees, logs or waits for another lock while it
// holds it. Nothing on the tick allocates: jobs are fixed-size entries of a
// ring and a plan's queue is swapped out whole.

#include "core/Log.h"
#include "core/Pose.h"
#include "navigation/planning/PathPlanner.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace Zorvan::ProgramsPltf {

class MissionNavigation;

class PlanningWorker {
public:
    // A job without an answer.
    struct Job {
        enum Kind { Map, LoopClosure } kind = Map;
        MissionNavigation* navigation = nullptr; // not owned; outlives the worker
        // Map: save under name (when save), freeze, or unfreeze and reset to pose.
        bool save = false;
        bool freeze = false;
        bool reset = false;
        DataTypes::Pose pose; // reset pose; loop closure: the measured marker pose
        DataTypes::Pose known; // loop closure: the marker's pose in the map
        bool hasKnown = false;
        std::array<char, 256> name{}; // zero-terminated
    };
    static constexpr std::size_t kJobs = 8;

    PlanningWorker() = default;
    // Shuts down.
    ~PlanningWorker();
    PlanningWorker(const PlanningWorker&) = delete;
    PlanningWorker& operator=(const PlanningWorker&) = delete;

    // [setup, front end] Starts the thread when none runs.
    void Start();
    // [any; not the worker itself] Drops the waiting work and joins the thread.
    void Shutdown();
    bool IsStarted() const { return m_Started.load(); }

    // Writes the asker's line about a plan (start, goal), on the worker.
    using Announce = void (*)(const DataTypes::Pose& start, const DataTypes::Pose& goal);
    // [tick] Asks for a plan from start to goal with that clearance; a
    // newer request replaces one not yet begun. The ticket to fetch it with.
    // announce (may be null) is called on the worker as it begins the plan,
    // so the line's file I/O stays off the cycle. Wakes no thread: the
    // worker looks for work every PollPeriod (a wake-up from the cycle is a
    // system call, and the woken planner could take the cycle's CPU).
    std::uint64_t RequestPlan(MissionNavigation& navigation, DataTypes::Pose start, DataTypes::Pose goal,
                              float clearance, Announce announce = nullptr);
    static constexpr std::chrono::milliseconds PollPeriod{5};
    // [tick] true once the plan of that ticket is done: its waypoints
    // (empty: no route) are swapped into goals.
    bool TakePlan(std::uint64_t ticket, std::deque<DataTypes::Pose>& goals);
    // [tick] Queues a job; false when the ring is full (post again later).
    // Wakes no thread either.
    bool Post(const Job& job);

    // [tick; one thread at a time] Queues a log line for the worker to
    // write (the logger writes files); false when the worker is not started
    // (the caller writes the line itself). Takes no lock and wakes no
    // thread: the ring is the poster's and the worker's alone, and the
    // worker looks every PollPeriod. A full ring drops the line and counts
    // it, and the worker then says how many were dropped (a burst beyond
    // kLines lines in one PollPeriod; a 4 ms cycle posts at most three).
    // Texts are cut at kLineBytes - 1.
    bool PostLine(Logging::LogLevel level, const char* text);
    static constexpr std::size_t kLines = 32;
    static constexpr std::size_t kLineBytes = 192;

    // [tests, front end] Waits until nothing is queued or running; false
    // when timeout passed first.
    bool WaitIdle(std::chrono::milliseconds timeout);
    // Plans computed so far (tests, benchmarks).
    int PlansDone() const { return m_PlansDone.load(); }

private:
    void Run();
    void RunJob(const Job& job);

    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    std::condition_variable m_Idle;
    bool m_Stop = false; // under m_Mutex
    bool m_Busy = false; // under m_Mutex: the worker works outside the lock

    // The plan request and answer, under m_Mutex.
    struct PlanRequest {
        MissionNavigation* navigation = nullptr;
        DataTypes::Pose start, goal;
        float clearance = 0;
        std::uint64_t ticket = 0;
        Announce announce = nullptr;
    };
    PlanRequest m_Request;
    bool m_RequestPending = false;
    std::uint64_t m_NextTicket = 1;
    std::uint64_t m_AnswerTicket = 0;
    std::deque<DataTypes::Pose> m_Answer;

    struct Line {
        Logging::LogLevel level = Logging::LogLevel::INFO;
        std::array<char, kLineBytes> text{};
    };
    // Writes the queued lines, then the count of those dropped; on the
    // worker (or Shutdown once it is gone), without m_Mutex.
    void WriteLines();
    bool LinesWaiting() const;
    // One poster, one writer: the slots from taken to posted are the
    // writer's, the others the poster's; each index is moved by its owner
    // only, with release, after the slot's text.
    std::array<Line, kLines> m_Lines;
    std::atomic<std::size_t> m_LinesPosted{0};
    std::atomic<std::size_t> m_LinesTaken{0};
    std::atomic<int> m_LinesDropped{0};

    std::array<Job, kJobs> m_Jobs; // ring under m_Mutex
    std::size_t m_JobHead = 0;
    std::size_t m_JobCount = 0;

    Navigation::PathPlanning::PathPlanner m_Planner; // worker only
    std::atomic<int> m_PlansDone{0};
    std::atomic<bool> m_Started{false};
    std::mutex m_ThreadMutex; // serialises Start and Shutdown
    std::thread m_Thread;
};

} // namespace Zorvan::ProgramsPltf
