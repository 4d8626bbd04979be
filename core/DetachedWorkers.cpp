/*
 * Counts each job before its detached thread starts and takes it off after the job has run, so
 * waiting for a zero count replaces a join.
 */
#include "core/DetachedWorkers.h"

#include <thread>

namespace Zorvan {

DetachedWorkers::~DetachedWorkers() { Wait(); }

void DetachedWorkers::Run(std::function<void()> job, FailureReport report)
{
    // The thread holds this copy instead of the object, so its last unlock still finds a live
    // mutex after Wait has let the owner go.
    const std::shared_ptr<Count> count = m_Count;
    {
        std::lock_guard lock(count->mutex);
        ++count->running;
    }
    try {
        std::thread([count, job = std::move(job), report = std::move(report)]() mutable {
            RunWorkerJob(job, report);
            std::lock_guard lock(count->mutex);
            --count->running;
            count->done.notify_all();
        }).detach();
    } catch (...) {
        std::lock_guard lock(count->mutex);
        --count->running;
        throw;
    }
}

void DetachedWorkers::Wait()
{
    std::unique_lock lock(m_Count->mutex);
    m_Count->done.wait(lock, [this] { return m_Count->running == 0; });
}

} // namespace Zorvan
