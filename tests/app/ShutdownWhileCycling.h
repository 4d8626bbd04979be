#pragma once
// The ordered shutdown run as a CRI request or the console runs it, on a
// thread of its own, while the test drives the control cycles: the
// sequence waits for cycles that only the test runs.

#include "app/Shutdown.h"
#include "apps/AppManager.h"

#include <atomic>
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

// Shutdown::ShutdownInternal(false) on a thread of its own while cycle(n)
// runs here for n = 0, 1, ... until it has ended; false when it had not
// within maxCycles (it then ends by itself: it finds no cycle running).
template <typename Cycle>
bool ShutdownWhileCycling(Cycle&& cycle, int maxCycles = 20000)
{
    std::atomic<bool> done{false};
    std::thread sequence([&done] {
        Zorvan::Shutdown::ShutdownInternal(false);
        done = true;
    });
    int n = 0;
    for (; !done.load() && n < maxCycles; ++n)
        cycle(n);
    sequence.join();
    return n < maxCycles;
}

} // namespace ZorvanTest
