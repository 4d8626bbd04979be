#pragma once
// A pause for threads whose sleep is injectable: each call is counted and
// blocks until the test grants it a step (or releases every pause for
// good), so a test counts the passes of a loop instead of waiting for them.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace ZorvanTest {

class StepSleep {
public:
    // The function to install; the StepSleep must outlive its callers.
    std::function<void(std::chrono::nanoseconds)> Function()
    {
        return [this](std::chrono::nanoseconds duration) { Sleep(duration); };
    }

    // Lets count pauses (present or future) return.
    void Grant(int count = 1)
    {
        {
            std::lock_guard lock(m_Mutex);
            m_Granted += count;
        }
        m_Changed.notify_all();
    }
    // Every pause returns at once from now on (before the sleepers are joined).
    void ReleaseAll()
    {
        {
            std::lock_guard lock(m_Mutex);
            m_Released = true;
        }
        m_Changed.notify_all();
    }
    // Waits until count pauses have begun in all; false after timeout.
    bool WaitForEntered(int count, std::chrono::milliseconds timeout = std::chrono::seconds(20))
    {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] { return m_Entered >= count; });
    }
    int Entered() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Entered;
    }
    // The length of the last pause asked for.
    std::chrono::nanoseconds LastDuration() const
    {
        std::lock_guard lock(m_Mutex);
        return m_LastDuration;
    }

private:
    void Sleep(std::chrono::nanoseconds duration)
    {
        std::unique_lock lock(m_Mutex);
        ++m_Entered;
        m_LastDuration = duration;
        m_Changed.notify_all();
        m_Changed.wait(lock, [&] { return m_Released || m_Granted > 0; });
        if (!m_Released)
            --m_Granted;
    }

    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    int m_Entered = 0;
    int m_Granted = 0;
    bool m_Released = false;
    std::chrono::nanoseconds m_LastDuration{0};
};

} // namespace ZorvanTest
