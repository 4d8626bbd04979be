#pragma once
// Which command each program-file element builds. Every command kind
// registers one row under its element name (names compare exactly, letter
// case included); the program reader looks elements up here and fails an
// element without a row like an unknown name. The structural elements
// (EndLoop, MatrixEnd, Else, EndIf, Case, DefaultCase, EndSwitchCase) and
// Header belong to the reader and have no row.
//
// The rows of the commands in this library are registered in
// ProgramElements.cpp (RegisterStandardProgramElements), one line per
// element; a new command kind adds its line there.
//
// Threads: Instance() builds the table with the standard rows on first
// use; Register and Find take the table's lock and may be called from any
// [setup] or loading thread.

#include "core/MotionLimits.h"
#include "kinematics/RobotKinematic.h"

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace Zorvan::Programs {

class Command;

// What the reader does with an element besides building its command.
enum class ElementRole {
    Plain, // one command, linked after the one before
    Sub, // calls another program file (the reader loads it)
    LoopOpener, // opens a block closed by EndLoop
    MatrixOpener, // opens a block closed by MatrixEnd
    IfOpener, // opens a block with Else and EndIf
    SwitchOpener, // opens a block with Case, DefaultCase and EndSwitchCase
};

// What a factory may build its command with.
struct ElementContext {
    // The interpreter's program offsets; the commands keep the pointers.
    std::array<float, 9>* jointOffset = nullptr;
    std::array<float, 6>* cartOffset = nullptr;
    // A fresh clone of the path generator's kinematic (null without one).
    std::function<std::unique_ptr<Kinematic::RobotKinematic>()> cloneKinematic;
    // One clone shared by the commands of the load that only read it (what
    // the robot can do): a long program of such commands holds one.
    std::function<std::shared_ptr<const Kinematic::RobotKinematic>()> sharedKinematic;
    // The folder of the program file, relative to the program folder.
    std::filesystem::path folder;
    // The kind (IPO::IpoType) of the interpreter that loads and runs the
    // program. Commands that behave by it take it from here: the
    // interpreter they are given is the one they act on, which for the
    // logic program is the motion interpreter.
    int ipoType = 0;
    // The interpreter's limits.
    DataTypes::MotionLimits limits;
};

struct ElementRow {
    ElementRole role = ElementRole::Plain;
    std::function<std::shared_ptr<Command>(const ElementContext&)> build;
    // After reading: the interpreter's joint maximum velocities into the
    // command, and its Cartesian velocity lowered to the robot's maximum.
    bool jointLimits = false;
    bool velocityLimit = false;
};

class ProgramElementTable {
public:
    // The table of the process, with the standard rows.
    static ProgramElementTable& Instance();

    // An empty table (tests); Instance() fills its own.
    ProgramElementTable() = default;
    ProgramElementTable(const ProgramElementTable&) = delete;
    ProgramElementTable& operator=(const ProgramElementTable&) = delete;

    // Adds or replaces the row of an element name.
    void Register(const std::string& name, ElementRow row);
    // A copy of the row, empty when the name has none.
    std::optional<ElementRow> Find(std::string_view name) const;

private:
    mutable std::mutex m_Mutex;
    std::map<std::string, ElementRow, std::less<>> m_Rows;
};

// The rows of the commands built into this library.
void RegisterStandardProgramElements(ProgramElementTable& table);

} // namespace Zorvan::Programs
