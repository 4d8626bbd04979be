/*
 * Replaces the global new and delete operators so that a test can measure what a stretch of code
 * allocates on its own thread. The operators funnel into shared helpers that keep thread-local
 * totals, and a counter object notes those totals when constructed and reports the differences
 * since. Allocation counts and requested bytes grow only while a counter is alive on the thread.
 * Counters may nest if the inner one is destroyed first.
 */
#include "support/AllocationCounter.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {
thread_local std::size_t t_Allocations = 0;
thread_local std::size_t t_Bytes = 0;
// A depth rather than a flag, so the end of a nested counter does not stop the outer one's
// counting.
thread_local int t_Active = 0;
// What this thread's allocations hold (usable sizes, less what it frees),
// counted always, and the most since the innermost counter began.
thread_local long long t_Held = 0;
thread_local long long t_Peak = 0;

void* Hold(void* p)
{
    t_Held += static_cast<long long>(malloc_usable_size(p));
    t_Peak = std::max(t_Peak, t_Held);
    return p;
}

// The size must be read before the block is freed. A block freed on another thread lowers that
// thread's total, which can therefore go negative.
void Release(void* p)
{
    if (p != nullptr)
        t_Held -= static_cast<long long>(malloc_usable_size(p));
    std::free(p);
}

void* CountedAlloc(std::size_t size)
{
    if (t_Active > 0) {
        ++t_Allocations;
        t_Bytes += size;
    }
    // malloc(0) may return null, which would be taken for a failure here.
    if (size == 0)
        size = 1;
    if (void* p = std::malloc(size))
        return Hold(p);
    throw std::bad_alloc();
}

void* CountedAlignedAlloc(std::size_t size, std::align_val_t align)
{
    if (t_Active > 0) {
        ++t_Allocations;
        t_Bytes += size;
    }
    std::size_t alignment = static_cast<std::size_t>(align);
    if (size == 0)
        size = alignment;
    // aligned_alloc wants a multiple of the alignment: 100 bytes at 64 become 128, while t_Bytes
    // has counted 100.
    size = (size + alignment - 1) / alignment * alignment;
    if (void* p = std::aligned_alloc(alignment, size))
        return Hold(p);
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void* operator new(std::size_t size, std::align_val_t a) { return CountedAlignedAlloc(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return CountedAlignedAlloc(size, a); }
// The nothrow forms too: a library that allocates with them (gRPC does)
// frees with the ordinary delete, which must match.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // An exception leaving a noexcept function would end the program, so failure becomes null.
    try {
        return CountedAlloc(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return CountedAlloc(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try {
        return CountedAlignedAlloc(size, a);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    try {
        return CountedAlignedAlloc(size, a);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Release(p); }

namespace ZorvanTest {

AllocationCounter::AllocationCounter()
    : m_Start(t_Allocations), m_StartBytes(t_Bytes), m_StartHeld(t_Held), m_OuterPeak(t_Peak)
{
    ++t_Active;
    // The peak restarts from what is held now; the outer one was saved in m_OuterPeak first.
    t_Peak = t_Held;
}
AllocationCounter::~AllocationCounter()
{
    --t_Active;
    // An outer peak of 500 survives an inner 300, but an inner 800 replaces it.
    t_Peak = std::max(m_OuterPeak, t_Peak);
}
std::size_t AllocationCounter::Count() const { return t_Allocations - m_Start; }
std::size_t AllocationCounter::Bytes() const { return t_Bytes - m_StartBytes; }
long long AllocationCounter::HeldBytes() const { return t_Held - m_StartHeld; }
// While a nested counter lives, an outer one sees only the peak since the nested one began.
long long AllocationCounter::PeakBytes() const { return t_Peak - m_StartHeld; }

} // namespace ZorvanTest
