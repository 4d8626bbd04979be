#pragma once
// A lock held the way another thread would hold it, while code that must
// never wait for it runs on a thread of its own.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace ZorvanTest {

// Runs call count times on a thread of its own while held is held; true
// when all of them returned before the lock was let go. A call that waits
// for the lock never returns while it is held: the 30 s are a ceiling far
// above the calls' time, not a pace. Then lets go and joins.
inline bool CallsEndWhileHeld(std::unique_lock<std::mutex> held, int count, const std::function<void()>& call)
{
    std::atomic<int> calls{0};
    std::thread runner([&] {
        for (int i = 0; i < count; ++i) {
            call();
            ++calls;
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (calls.load() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool ended = calls.load() == count;
    held.unlock();
    runner.join();
    return ended;
}

} // namespace ZorvanTest
