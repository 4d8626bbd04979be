/*
 * Runs requested jobs on one worker thread, with a flag per slot instead of a queue. Request
 * raises a flag and wakes the worker; Run lowers it, releases the mutex and calls the job, so
 * callers wait at most for a short flag update.
 */
#include "app/SaveWorker.h"

#include "core/Log.h"

#include <algorithm>
#include <exception>

namespace Zorvan {

// The thread starts in the body, once every member it uses is initialised.
SaveWorker::SaveWorker(std::vector<Job> jobs) : m_Jobs(std::move(jobs)), m_Requested(m_Jobs.size(), false)
{
    m_Thread = std::thread([this] { Run(); });
}

SaveWorker::~SaveWorker()
{
    {
        std::lock_guard lock(m_Mutex);
        m_Stop = true;
    }
    m_Wake.notify_one();
    m_Thread.join();
}

void SaveWorker::Request(std::size_t slot)
{
    if (slot >= m_Jobs.size())
        return;
    {
        std::lock_guard lock(m_Mutex);
        m_Requested[slot] = true;
    }
    m_Wake.notify_one();
}

bool SaveWorker::IsIdle() const
{
    std::lock_guard lock(m_Mutex);
    // Run lowers the flag and sets m_Running under one lock hold, so a job about to start never
    // looks idle.
    return !m_Running && std::none_of(m_Requested.begin(), m_Requested.end(), [](bool asked) { return asked; });
}

void SaveWorker::Run()
{
    std::unique_lock lock(m_Mutex);
    while (true) {
        // The lowest index wins: slot 0 asked for again during its job runs before a waiting slot
        // 1.
        const auto next = [this] { return std::find(m_Requested.begin(), m_Requested.end(), true); };
        m_Wake.wait(lock, [&] { return m_Stop || next() != m_Requested.end(); });
        if (m_Stop)
            return;
        const auto slot = static_cast<std::size_t>(next() - m_Requested.begin());
        // Cleared before the job starts: a request that comes meanwhile
        // runs it again.
        m_Requested[slot] = false;
        m_Running = true;
        lock.unlock();
        try {
            m_Jobs[slot]();
        } catch (const std::exception& e) {
            Log::instance()->addInternal(Logging::LogLevel::ERROR, "SaveWorker: write %zu failed: %s", slot, e.what());
        } catch (...) {
            Log::instance()->addInternal(Logging::LogLevel::ERROR, "SaveWorker: write %zu failed", slot);
        }
        lock.lock();
        m_Running = false;
    }
}

} // namespace Zorvan
