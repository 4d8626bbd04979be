#pragma once
// Waiting for what another thread brings about (a path computation ending,
// a program loaded): the condition is polled until it holds. The limit is
// only a ceiling for a hung run, far above what any build takes (the
// ThreadSanitizer build on a loaded 2-core machine is twenty times slower
// than the optimised one): a test that reaches it fails, it never goes on
// as if the event had come.

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace ZorvanTest {

inline constexpr std::chrono::seconds EventLimit{120};

// True once condition() holds; false when the limit passed first.
template <typename Condition>
[[nodiscard]] bool WaitForEvent(Condition condition, std::chrono::milliseconds limit = EventLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Waits for condition() in a helper that cannot return a failure: reaching
// the limit ends the test with the event named (the exception fails it).
// Allocates nothing while the event comes in time (cycle tests count the
// allocations of their thread).
template <typename Condition>
void AwaitOrFail(Condition condition, const char* event, std::chrono::milliseconds limit = EventLimit)
{
    if (!WaitForEvent(condition, limit))
        throw std::runtime_error(std::string(event) + " did not happen within " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                 " s");
}

} // namespace ZorvanTest
