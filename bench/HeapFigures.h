#pragma once
// The heap in use by a benchmark program and its peak, as HeapCounter.h
// counts them (include that in one source of the program, this in its
// others). Every block counts with the size malloc gives it
// (malloc_usable_size), so the figures are what the allocator holds.

#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace ZorvanBench {

inline std::atomic<std::size_t> g_HeapInUse{0};
inline std::atomic<std::size_t> g_HeapPeak{0};

// Bytes the heap holds now, and the most it held since ResetHeapPeak.
inline std::size_t HeapInUse() { return g_HeapInUse.load(); }
inline std::size_t HeapPeak() { return g_HeapPeak.load(); }
inline void ResetHeapPeak() { g_HeapPeak.store(g_HeapInUse.load()); }

inline void* CountedAlloc(std::size_t size, std::size_t alignment)
{
    void* p = alignment > alignof(std::max_align_t)
        ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
        : std::malloc(size == 0 ? 1 : size);
    if (p == nullptr)
        throw std::bad_alloc();
    const std::size_t now = g_HeapInUse.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    std::size_t peak = g_HeapPeak.load();
    while (now > peak && !g_HeapPeak.compare_exchange_weak(peak, now)) {
    }
    return p;
}

inline void CountedFree(void* p)
{
    if (p == nullptr)
        return;
    g_HeapInUse.fetch_sub(malloc_usable_size(p));
    std::free(p);
}

} // namespace ZorvanBench
