#pragma once
// Holds the thread that calls Enter until the test releases it, and tells
// the test when one has entered.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ZorvanTest {

class Gate {
public:
    void Enter()
    {
        std::unique_lock lock(m_Mutex);
        m_Entered = true;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return m_Released; });
    }
    // False when nobody entered within the time (a ceiling for a test that
    // fails, not a pace).
    bool WaitEntered(std::chrono::milliseconds limit = std::chrono::seconds(30))
    {
        std::unique_lock lock(m_Mutex);
        return m_Changed.wait_for(lock, limit, [this] { return m_Entered; });
    }
    void Release()
    {
        std::lock_guard lock(m_Mutex);
        m_Released = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Entered = false;
    bool m_Released = false;
};

} // namespace ZorvanTest
