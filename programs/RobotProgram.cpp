/*
 * Copies program records and tests whether a call would close a loop. Copies share the command
 * objects but get return links of their own. The loop test climbs the caller indices, so it needs
 * the list they index.
 */
#include "programs/RobotProgram.h"

#include <utility>

namespace Zorvan::Programs {

RobotProgram::RobotProgram(std::string fileName) : m_FileName(std::move(fileName)) {}

// Written out because std::atomic cannot be copied; a new member must be added here and in the
// assignment.
RobotProgram::RobotProgram(const RobotProgram& other)
    : m_FileName(other.m_FileName), m_Commands(other.m_Commands), m_ReturnProgramIdx(other.m_ReturnProgramIdx.load()),
      m_ReturnCommandIdx(other.m_ReturnCommandIdx.load()), m_Ancestors(other.m_Ancestors)
{
}

RobotProgram& RobotProgram::operator=(const RobotProgram& other)
{
    if (this != &other) {
        m_FileName = other.m_FileName;
        m_Commands = other.m_Commands;
        m_ReturnProgramIdx.store(other.m_ReturnProgramIdx.load());
        m_ReturnCommandIdx.store(other.m_ReturnCommandIdx.load());
        m_Ancestors = other.m_Ancestors;
    }
    return *this;
}

bool RobotProgram::IsAncestor(const std::string& name, const std::vector<RobotProgram>& programs) const
{
    if (m_FileName == name)
        return true;
    // Breadth over the callers, each program once: callers shared by
    // several paths would otherwise be walked once per path.
    std::vector<bool> seen(programs.size(), false);
    // If 0 calls 1 and 1 calls 2, program 2 starts with {1}, then adds 0.
    std::vector<int> open(m_Ancestors.begin(), m_Ancestors.end());
    while (!open.empty()) {
        const int index = open.back();
        open.pop_back();
        // The range tests must come first, as they guard the lookup in seen.
        if (index < 0 || static_cast<std::size_t>(index) >= programs.size() || seen[static_cast<std::size_t>(index)])
            continue;
        seen[static_cast<std::size_t>(index)] = true;
        const RobotProgram& caller = programs[static_cast<std::size_t>(index)];
        if (caller.m_FileName == name)
            return true;
        open.insert(open.end(), caller.m_Ancestors.begin(), caller.m_Ancestors.end());
    }
    return false;
}

} // namespace Zorvan::Programs
