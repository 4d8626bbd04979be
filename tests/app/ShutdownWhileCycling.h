#pragma once
// The ordered shutdown run as a CRI request or the console runs it, on a
// thread of its own, while the test drives the control cycles: the
// sequence waits for cycles that only the test runs.

#include "app/Shutdown.h"
#include "apps/AppManager.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace ZorvanTest {

// The shutdown as these tests run it: no references yet, no request, a
// fresh app manager, the five-cycle wait not slept.
inline void PrepareShutdown()
{
    Zorvan::Shutdown::Reset();
    Zorvan::Apps::AppManager::ResetInstance();
    Zorvan::Shutdown::SetSleepFunction([](std::chrono::milliseconds) {});
}

// Shutdown::ShutdownInternal(false) (or request, which runs the sequence
// as a front end asks for it) on a thread of its own while cycle(n) runs
// here for n = 0, 1, ... until it has ended; false when it had not within
// the wall-clock bound (it then ends by itself: it finds no cycle running).
// Bounded by wall-clock time, not by cycles: on a loaded machine the
// sequence's thread may wait long for a core while the cycles here run on;
// they run on until it has come round.
template <typename Cycle>
bool ShutdownWhileCycling(
    Cycle&& cycle, std::chrono::seconds bound = std::chrono::seconds(120),
    const std::function<void()>& request = [] { Zorvan::Shutdown::ShutdownInternal(false); })
{
    std::atomic<bool> done{false};
    std::thread sequence([&done, &request] {
        request();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (int n = 0; !done.load() && std::chrono::steady_clock::now() < deadline; ++n) {
        cycle(n);
        std::this_thread::yield();
    }
    sequence.join();
    return done.load();
}

} // namespace ZorvanTest
