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
