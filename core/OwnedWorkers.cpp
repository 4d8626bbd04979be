#include "core/OwnedWorkers.h"

namespace Zorvan {

OwnedWorkers::~OwnedWorkers() { Join(); }

void OwnedWorkers::Run(std::function<void()> job, FailureReport report)
{
    std::list<Worker> ended;
    {
        std::lock_guard lock(m_Mutex);
        for (auto it = m_Workers.begin(); it != m_Workers.end();) {
            const auto next = std::next(it);
            if (it->ended)
                ended.splice(ended.end(), m_Workers, it);
            it = next;
        }
        Worker& worker = m_Workers.emplace_back();
        try {
            // The worker marks its end under the lock, which this call holds
            // until its thread is stored.
            worker.thread = std::thread([this, &worker, job = std::move(job), report = std::move(report)]() mutable {
                RunWorkerJob(job, report);
                std::lock_guard done(m_Mutex);
                worker.ended = true;
            });
        } catch (...) {
            m_Workers.pop_back();
            throw;
        }
    }
    // Outside the lock: an ended worker may still be on its way out.
    for (Worker& worker : ended)
        worker.thread.join();
}

void OwnedWorkers::Join()
{
    std::list<Worker> taken;
    {
        std::lock_guard lock(m_Mutex);
        taken.splice(taken.end(), m_Workers);
    }
    for (Worker& worker : taken)
        if (worker.thread.joinable())
            worker.thread.join();
}

std::size_t OwnedWorkers::Count() const
{
    std::lock_guard lock(m_Mutex);
    return m_Workers.size();
}

} // namespace Zorvan
