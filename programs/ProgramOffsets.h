#pragma once
// The program offsets (joints A1..E3, Cartesian x, y, z, a, b, c) live in
// their interpreter; the loaded commands keep pointers to them. A front
// end sets or resets them (start with offset, loading) while the path
// thread of a program may still read them, so every element is read and
// written as an atomic word. A reader may see some elements before and
// some after a change, as it would between two cycles.
//
// Threads: [any] all of it.

#include <array>
#include <atomic>
#include <cstddef>

namespace Zorvan::Programs {

template <std::size_t N>
void StoreOffsets(std::array<float, N>& offsets, const std::array<float, N>& values)
{
    for (std::size_t i = 0; i < N; ++i)
        std::atomic_ref<float>(offsets[i]).store(values[i], std::memory_order_relaxed);
}

template <std::size_t N>
std::array<float, N> LoadOffsets(std::array<float, N>& offsets)
{
    std::array<float, N> values{};
    for (std::size_t i = 0; i < N; ++i)
        values[i] = std::atomic_ref<float>(offsets[i]).load(std::memory_order_relaxed);
    return values;
}

} // namespace Zorvan::Programs
