#pragma once
// Threads that run one job each and stay owned by their owner: a job may
// outlive the call that started it, but never the owner, which joins every
// worker when it stops or goes. Ended workers are joined when the next one
// starts, so the list stays as short as the jobs that still run.
//
// Threads: [any] Run and Join, but never from one of the jobs (a worker
// cannot join itself); the report runs on the worker's thread.

#include "core/WorkerJob.h"

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace Zorvan {

class OwnedWorkers {
public:
    using FailureReport = WorkerFailureReport;

    OwnedWorkers() = default;
    // Joins the workers still there.
    ~OwnedWorkers();
    OwnedWorkers(const OwnedWorkers&) = delete;
    OwnedWorkers& operator=(const OwnedWorkers&) = delete;

    // [any] Runs job on a thread of its own; an exception it throws goes to
    // report. Throws what starting a thread throws (nothing then runs).
    void Run(std::function<void()> job, FailureReport report);
    // [any] Returns once every worker started before the call has ended, and
    // joins them. The owner calls it while the members the jobs use still
    // exist.
    void Join();
    // [any] Workers not joined yet (running, or ended since the last Run).
    std::size_t Count() const;

private:
    struct Worker {
        std::thread thread;
        bool ended = false; // m_Mutex
    };

    mutable std::mutex m_Mutex;
    // A list: a running job marks its own entry, which must not move.
    std::list<Worker> m_Workers; // m_Mutex
};

} // namespace Zorvan
