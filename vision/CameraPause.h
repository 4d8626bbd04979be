#pragma once
// The pause of a camera's own thread between two passes: a real wait that
// Wake cuts short (so Stop never waits out a picture or reconnect pause),
// or a test's sleep (then Wake has no effect and the test ends its pauses
// itself).
//
// Threads: SetSleep [setup], before the thread starts; Pause on the
// camera's thread; Wake and Reset [any] (the registry updater's Stop and
// Start).

#include "vision/CameraInterface.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace Zorvan::Camera {

class CameraPause {
public:
    void SetSleep(SleepFunction sleep) { m_Sleep = std::move(sleep); }

    // Waits duration, or less once Wake was called (until Reset).
    void Pause(std::chrono::nanoseconds duration)
    {
        if (m_Sleep) {
            m_Sleep(duration);
            return;
        }
        std::unique_lock lock(m_Mutex);
        m_Wake.wait_for(lock, duration, [this] { return m_Woken; });
    }
    void Wake()
    {
        {
            std::lock_guard lock(m_Mutex);
            m_Woken = true;
        }
        m_Wake.notify_all();
    }
    // Pauses last their full length again.
    void Reset()
    {
        std::lock_guard lock(m_Mutex);
        m_Woken = false;
    }

private:
    SleepFunction m_Sleep;
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    bool m_Woken = false; // m_Mutex
};

} // namespace Zorvan::Camera
