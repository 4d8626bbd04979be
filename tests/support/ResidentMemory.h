#pragma once
// This process's resident memory, for tests that bound what a flood makes
// it hold.

#include <fstream>
#include <string>

namespace ZorvanTest {

// VmRSS of /proc/self/status in kB; -1 when it cannot be read.
inline long ResidentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

} // namespace ZorvanTest
