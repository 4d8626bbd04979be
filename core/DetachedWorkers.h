#pragma once
// Threads that run one job each and are not joined, and the wait for the
// last of them: an owner starts loads that outlive the call that asked for
// them and, in its destructor, waits until none still runs.
//
// Threads: [any] Run and Wait; the report runs on the worker's thread.

#include "core/WorkerJob.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace Zorvan {

class DetachedWorkers {
public:
    using FailureReport = WorkerFailureReport;

    DetachedWorkers() = default;
    // Waits for the workers still running.
    ~DetachedWorkers();
    DetachedWorkers(const DetachedWorkers&) = delete;
    DetachedWorkers& operator=(const DetachedWorkers&) = delete;

    // [any] Runs job on a thread of its own; an exception it throws goes to
    // report. Throws what starting a thread throws (nothing then runs).
    void Run(std::function<void()> job, FailureReport report);
    // [any] Returns once no worker runs. The owner calls it first in its
    // destructor, while the members the jobs use still exist.
    void Wait();

private:
    // Kept apart from the object: a thread still touches it after the
    // owner, which waited for the count, may have gone on.
    struct Count {
        std::mutex mutex;
        std::condition_variable done;
        int running = 0; // mutex
    };
    const std::shared_ptr<Count> m_Count = std::make_shared<Count>();
};

} // namespace Zorvan
