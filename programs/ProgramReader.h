#pragma once
// Reads program files into program records: one file per call, each of its
// elements built into a command through the element table and linked into
// a control-flow graph, sub programs read depth first as they are met,
// the header checked against the configured robot.
//
// The reader works on a program list of the load's own, never on the list
// an interpreter has published: the interpreter publishes the list only
// when the whole load has succeeded (IPO::LoadProgramInvoke).
//
// Names: a program file is named relative to the program folder
// (Data/Programs in the data folder). The name must stay inside that
// folder after normalisation, symbolic links followed; a Sub element's
// File is taken relative to the calling program's folder and checked the
// same way. A name outside fails the read like a missing file.
//
// Graph (successor slots m_Successor1..3, -2 = none): a sequence links
// each command to the next; Loop and Matrix run their body through
// m_Successor2 and leave through m_Successor1, the body's last command
// leading back; If enters its then branch through m_Successor2 and its
// else branch through m_Successor3 (the If itself for an empty branch);
// SwitchCase enters case 0 through m_Successor2, the default body through
// m_Successor3 (-2 when empty) and records where each case ends in its
// case table. A block that ends the program leaves with -2.
//
// Threads: a reader belongs to the one loading thread that made it.

#include "programs/InterpreterEvent.h"
#include "programs/ProgramElementTable.h"
#include "programs/RobotProgram.h"

#include <array>
#include <filesystem>
#include <memory>
#include <string>

namespace tinyxml2 {
class XMLElement;
}

namespace Zorvan::Programs {

class IPO;
class InterpreterControl;
class ProgramMemory;

struct ProgramReaderSettings {
    // "IPO", "LogicIPO" or "MoveToIPO", in the log lines and messages.
    std::string ipoName = "IPO";
    // The motion interpreter announces every read program on the display.
    bool announceLoaded = true;
    // Leaves out the informational lines of commands, blocks and header.
    bool quiet = false;
    // The program folder (Data/Programs in the data folder).
    std::filesystem::path programFolder;

    // What the plain commands are given: the interpreter they act on and
    // its control, and the program memory (block openers and Sub get only
    // the memory).
    IPO* interpreter = nullptr;
    InterpreterControl* control = nullptr;
    ProgramMemory* memory = nullptr;
    // The element factories' arguments; the folder is set per file.
    ElementContext context;
    // The path generator's joint counts; negative keeps the commands' own.
    int nrRobotJoints = -1;
    int nrExternalJoints = -1;

    // Header check: skipped with a WARN when set; the robot's velocity
    // setting the programs must have been written for.
    bool ignoreConsistencyCheck = false;
    int velocitySetting = -1;
    // A load holds at most this many programs plus one.
    int maxPrograms = 200;

    // Told EXECERROR when a program fails to read.
    EventHook eventHook;
    // The element rows; the process's table when null.
    const ProgramElementTable* table = nullptr;
};

class ProgramReader {
public:
    explicit ProgramReader(ProgramReaderSettings settings);

    // Reads file (relative to the program folder) as program programIdx of
    // programs, called from program callerIdx (-1 for the main program).
    // 0 on success; -3 on any failure, after the ERROR line "Could not
    // parse program <file>: <reason>" ("Could not parse program <file>,
    // line <n>: <reason>" for an element that cannot be read and for XML
    // the parser refuses), the message "Error in loading" and an EXECERROR
    // event with that text (command index: the commands read so far, 0 for
    // a file that never became a program). What was read stays in programs;
    // the caller drops the whole list.
    int LoadXMLFile(ProgramList& programs, int programIdx, const std::string& file, int callerIdx);

    // Prepares a plain command (joint counts, ReadXML, interpreter and
    // memory) and appends it to program programIdx when it is valid;
    // throws for a disabled command. Its validity.
    bool SetupAndAddCommand(ProgramList& programs, int programIdx, const std::shared_ptr<Command>& command,
                            tinyxml2::XMLElement* element);

    // Compares a Header element with the configured robot; throws
    // std::runtime_error on a mismatch after showing its short message.
    void CheckHeaderConsistency(tinyxml2::XMLElement* header) const;

    // Of the program read last (the main program after a whole load).
    int LoadedCommandCount() const { return m_LoadedCommandCount; }
    const std::string& LoadedProgramName() const { return m_LoadedProgramName; }

private:
    class Linker;

    void ReadFile(ProgramList& programs, int programIdx, const std::string& file, int callerIdx);
    // One element of program n; false when it is neither a valid command
    // nor a structural element nor a header.
    bool ReadElement(ProgramList& programs, int n, tinyxml2::XMLElement* element, Linker& linker);
    bool ReadSub(ProgramList& programs, int n, tinyxml2::XMLElement* element, Linker& linker);
    void PrepareCommand(Command& command) const;
    const ProgramElementTable& Table() const;

    ProgramReaderSettings m_Settings;
    int m_LoadedCommandCount = 0;
    std::string m_LoadedProgramName;
    // Why the element read last was invalid, where its command said.
    std::string m_InvalidReason;
};

// The name of a program file as the reader resolves it: name relative to
// folder (a program's folder, relative to the program folder), normalised.
// Throws std::invalid_argument for an absolute name or one that climbs
// above the program folder.
std::string ResolveProgramName(const std::filesystem::path& folder, const std::string& name);

} // namespace Zorvan::Programs
