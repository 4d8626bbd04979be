#pragma once
// One read program file: its commands linked into a control-flow graph,
// where a sub program returns to, and which programs call it.
//
// An interpreter publishes its programs as one ProgramList behind a shared
// pointer (IPO::GetPrograms): a load builds a complete list of its own and
// swaps it in at once, so a reader holding the old list (the cycle step, an
// accessor) keeps it alive and never sees one half-built or freed. After
// publication the list's structure (programs, their commands, names and
// ancestors) is never changed; what runs changes only inside it: the
// commands' own state and the return links, which are atomics for that
// reason.
//
// Threads: built on the loading thread ([setup]); published lists are read
// on any thread; the return links are written by whichever thread moves
// the position of execution (the cycle step, StartAt).

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Zorvan::Programs {

class Command;

class RobotProgram {
public:
    RobotProgram() = default;
    explicit RobotProgram(std::string fileName);
    // Copies every member; the commands are shared, not cloned.
    RobotProgram(const RobotProgram& other);
    RobotProgram& operator=(const RobotProgram& other);

    // True when calling name from this program would close a loop: this
    // program is name, or one of its callers (through m_Ancestors, indices
    // into programs; those outside are skipped) is. Each program is
    // visited once, so shared callers cost nothing extra.
    bool IsAncestor(const std::string& name, const std::vector<RobotProgram>& programs) const;

    // Relative to the program folder: the main program's name as
    // requested, a sub program's as resolved from its caller's folder.
    std::string m_FileName;
    std::vector<std::shared_ptr<Command>> m_Commands;
    // Where execution continues when this program ends as a sub program;
    // -1 until a call sets them.
    mutable std::atomic<int> m_ReturnProgramIdx{-1};
    mutable std::atomic<int> m_ReturnCommandIdx{-1};
    // Indices of the programs that call this one.
    std::set<int> m_Ancestors;
};

using ProgramList = std::vector<RobotProgram>;

} // namespace Zorvan::Programs
