#pragma once
// A lock held the way another thread would hold it, while code that must
// never wait for it runs on a thread of its own; or held by a thread of its
// own while the test's thread goes on.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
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

// What take() returns (a lock) held by a thread of its own from
// construction until Release or destruction, as another thread (a front
// end's blocking operation) holds it.
class HeldOnAnotherThread {
public:
    template <typename Take>
    explicit HeldOnAnotherThread(Take take)
        : m_Holder([this, take] {
              const auto held = take();
              m_Held.set_value();
              m_Release.get_future().wait();
          })
    {
        m_Held.get_future().wait();
    }
    HeldOnAnotherThread(const HeldOnAnotherThread&) = delete;
    HeldOnAnotherThread& operator=(const HeldOnAnotherThread&) = delete;
    ~HeldOnAnotherThread() { Release(); }
    void Release()
    {
        if (!m_Holder.joinable())
            return;
        m_Release.set_value();
        m_Holder.join();
    }

private:
    std::promise<void> m_Held;
    std::promise<void> m_Release;
    std::thread m_Holder;
};

} // namespace ZorvanTest
