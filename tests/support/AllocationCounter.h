#pragma once
// Counts heap allocations made by the current thread while a scope is
// active; used to prove that hot paths (the control cycle, kinematics,
// frame encoding) allocate nothing in steady state.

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

private:
    std::size_t m_Start;
    std::size_t m_StartBytes;
};

} // namespace ZorvanTest
