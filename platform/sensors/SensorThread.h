#pragma once
// The life of a serial sensor's own thread: Start runs the entry unless the
// sensor runs or its previous thread is still connecting (an ended thread
// is joined first); Stop clears the sensor's running flag and the keep
// flag, which ends the connect and start-up waits that come before running
// is set, and joins.
//
// Threads: Start and Stop from any thread but the sensor's own; Keep is
// read by the sensor's thread.

#include <atomic>
#include <mutex>
#include <thread>

namespace Zorvan::Sensors {

class SensorThread {
public:
    SensorThread() = default;
    ~SensorThread()
    {
        if (m_Thread.joinable())
            m_Thread.join();
    }
    SensorThread(const SensorThread&) = delete;
    SensorThread& operator=(const SensorThread&) = delete;

    void Start(const std::atomic<bool>& running, void (*entry)(void*), void* self)
    {
        std::lock_guard life(m_Mutex);
        if (running.load() || m_Active.load())
            return;
        if (m_Thread.joinable())
            m_Thread.join();
        m_Keep.store(true);
        m_Active.store(true);
        m_Thread = std::thread([this, entry, self] {
            entry(self);
            m_Active.store(false);
        });
    }
    void Stop(std::atomic<bool>& running)
    {
        std::lock_guard life(m_Mutex);
        m_Keep.store(false);
        running.store(false);
        if (m_Thread.joinable())
            m_Thread.join();
    }
    // False once Stop was asked.
    const std::atomic<bool>& Keep() const { return m_Keep; }

private:
    std::mutex m_Mutex;
    std::thread m_Thread;
    std::atomic<bool> m_Keep{false};
    std::atomic<bool> m_Active{false};
};

} // namespace Zorvan::Sensors
