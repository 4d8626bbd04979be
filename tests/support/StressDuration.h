#pragma once
// How long a stress test runs: short in the normal suite, longer when the
// ThreadSanitizer build sets the named environment variable (seconds, e.g.
// ZORVAN_CRI_STRESS_SECONDS=30).

#include <chrono>
#include <cstdlib>

namespace ZorvanTest {

inline std::chrono::milliseconds StressDuration(const char* variable, std::chrono::milliseconds normal)
{
    if (const char* seconds = std::getenv(variable))
        return std::chrono::milliseconds(static_cast<long>(std::atof(seconds) * 1000));
    return normal;
}

} // namespace ZorvanTest

#include <functional>
#include <thread>

namespace ZorvanTest {

// Lets a stress run go on for at least the duration and then until seen()
// holds (what the test asserts happened, which a loaded machine may take
// longer to bring about), at most a few minutes. True when seen() held.
inline bool StressUntil(std::chrono::milliseconds duration, const std::function<bool()>& seen)
{
    const auto start = std::chrono::steady_clock::now();
    const auto cap = start + duration + std::chrono::minutes(3);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now - start >= duration && seen())
            return true;
        if (now > cap)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace ZorvanTest
