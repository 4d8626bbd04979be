#pragma once
// The program memory's locks, held as another thread holds them: a front
// end listing or copying the variables, or converting a position on the
// memory's kinematic clone.

#include "programs/ProgramMemory.h"

#include <mutex>

namespace Zorvan::Programs {

struct ProgramMemoryTestAccess {
    static std::unique_lock<std::mutex> HoldVariables(ProgramMemory& memory)
    {
        return std::unique_lock(memory.m_VariablesMutex);
    }
    static std::unique_lock<std::mutex> HoldKinematic(ProgramMemory& memory)
    {
        return std::unique_lock(memory.m_KinematicMutex);
    }
};

} // namespace Zorvan::Programs
