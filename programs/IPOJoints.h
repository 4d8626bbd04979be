// Joint comparisons shared by the interpreter's cycle step and its path
// step: two sets of set-points that are the same for the purpose of a
// hand-over or a stop.

#pragma once

#include <array>
#include <cmath>
#include <cstddef>

namespace Zorvan::Programs::IpoJoints {

// Two sets of joints closer than this (degrees or mm) are the same.
inline constexpr double SameJoints = 1e-4;

inline bool Near(const std::array<double, 9>& a, const std::array<double, 9>& b)
{
    for (std::size_t j = 0; j < a.size(); ++j)
        if (std::fabs(a[j] - b[j]) > SameJoints)
            return false;
    return true;
}

} // namespace Zorvan::Programs::IpoJoints
