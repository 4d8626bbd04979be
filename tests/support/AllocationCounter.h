#pragma once
// Counts heap allocations made by the current thread while a scope is
// active; used to prove that hot paths (the control cycle, kinematics,
// frame encoding) allocate nothing in steady state, and to bound what a
// computation holds at its peak.

#include <cstddef>

namespace ZorvanTest {

class AllocationCounter {
public:
    AllocationCounter();
    ~AllocationCounter();
    AllocationCounter(const AllocationCounter&) = delete;
    AllocationCounter& operator=(const AllocationCounter&) = delete;

    // Allocations of this thread since construction.
    std::size_t Count() const;
    // Bytes asked for by those allocations (frees not subtracted).
    std::size_t Bytes() const;
    // What this thread holds now beyond what it held at construction, and
    // the most it held since (blocks counted as the allocator sizes them;
    // a block freed here that another thread allocated counts as freed).
    long long HeldBytes() const;
    long long PeakBytes() const;

private:
    std::size_t m_Start;
    std::size_t m_StartBytes;
    long long m_StartHeld;
    long long m_OuterPeak;
};

} // namespace ZorvanTest
