/*
 * Reads an XML program and the sub programs it calls into a ProgramList and links the commands
 * into a graph through their successor and predecessor indices. LoadXMLFile is the entry and the
 * place where exceptions become a logged error and a return code; ReadFile walks the child
 * elements, and ReadElement turns each into a command or a block change. The Linker keeps the
 * successors still to be filled on a stack, and a command must be in the list before it is linked.
 * A Sub element calls LoadXMLFile again on the same reader and list, so the list may reallocate
 * during any element and programs are reached by index, not through a kept reference.
 */
#include "programs/ProgramReader.h"

#include "programs/IPO.h"

#include "programs/commands/Command.h"
#include "programs/commands/CommandSub.h"
#include "programs/commands/CommandSwitchCase.h"

#include "config/ConfigFile.h"
#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/Log.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace Zorvan::Programs {

using Logging::LogLevel;

namespace {

// Raised in SetupAndAddCommand and ReadSub, and in ReadFile for block openers, which do not test
// the flag themselves.
constexpr const char* kDisabledText = "Disabled commands are not supported yet, please update the Corvane software!";
// A block element that finds no block to belong to, or an element that
// would leave a block inconsistent.
constexpr const char* kBlockError = "Block elements of the program do not fit together";

// A failure at a line of the program file: an element that cannot be
// read, or where the XML parser stopped.
class LineError : public std::runtime_error {
public:
    LineError(const std::string& text, int line) : std::runtime_error(text), m_Line(line) {}
    int Line() const { return m_Line; }

private:
    // As the XML parser counts lines. LoadXMLFile prints it if it is above 0.
    int m_Line;
};

void ShowAndLogError(const std::string& text)
{
    Log::addError(text);
    StateSingleton::DisplayAndServerSetMessage(text);
}

// Everything after the last slash, backslashes taken as slashes.
std::string LastPathPart(std::string text)
{
    for (char& c : text)
        if (c == '\\')
            c = '/';
    // Both "types\R1.xml" and "types/R1.xml" give "R1.xml", and a text without a slash comes back
    // whole. The header check relies on this to compare robot types written with different
    // folders.
    const std::size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::string AttributeText(const tinyxml2::XMLElement& element, const char* name)
{
    // tinyxml2 returns null for an absent attribute, and a std::string must not be built from
    // null. Missing and empty attributes therefore look the same to the callers.
    const char* value = element.Attribute(name);
    return value != nullptr ? value : "";
}

} // namespace

// Gives a program the one name it is listed and compared under: relative, cleaned up and with
// forward slashes. For the folder "a" and the name "../b/x.xml" the path cleaned up is
// "a/../b/x.xml". A name with a root throws, since joining it would discard the folder.
std::string ResolveProgramName(const std::filesystem::path& folder, const std::string& name)
{
    const std::filesystem::path given(name);
    if (given.has_root_path())
        throw std::invalid_argument("path must be relative: '" + name + "'");
    return Filesystem::CleanupPath(folder / given).generic_string();
}

// The linking state of one file: the pending successor slots and the stacks
// of the open blocks. Commands are always reached through the program list,
// since reading a sub program may grow the list.
class ProgramReader::Linker {
public:
    // A slot (s, k) stands for a successor of command s that is still to be filled: k 0 is
    // m_Successor1, 1 is m_Successor2 and 2 is m_Successor3. The first slot belongs to command 0
    // before that exists, so that the first command has something to pop.
    Linker(ProgramList& programs, int n) : m_Programs(programs), m_N(n) { m_Pending.push_back({0, 0}); }

    int Last() const { return static_cast<int>(Commands().size()) - 1; }
    // Last is -1 while the program has no commands. Such an index becomes huge in the cast, and
    // at() throws instead of reading outside the list.
    Command& At(int index) const { return *Commands().at(static_cast<std::size_t>(index)); }

    // Plain commands and Sub at index i.
    void LinkGeneric(int i)
    {
        // Takes over from whatever ran before. For commands 0 and 1 in sequence, command 1 pops
        // (0, 0), sets m_Successor1 of command 0 to 1 and leaves (1, 0) for the next one.
        const auto [s, k] = Pop();
        if (k == 0) {
            // After a Case the top slot belongs to a command that already leads back to the
            // switch. Overwriting it would make one case run on into the next, so just the
            // predecessor is set. Command 0 is left out too, since its popped slot is its own and
            // it would lead to itself.
            const bool intoSwitch = !m_SwitchIndex.empty() && At(s).m_Successor1 == m_SwitchIndex.back();
            if (i != 0 && !intoSwitch)
                At(s).m_Successor1 = i;
        } else {
            Fill(s, k, i);
        }
        At(i).m_Predecessor = s;
        m_Pending.push_back({i, 0});
    }

    // The body hangs on m_Successor2 and the exit on m_Successor1. The exit slot is pushed first,
    // so it comes up again when the body is closed. With the loop at 1, body 2 and a following
    // command 3, the links become 1 to 2, 2 back to 1, and 1 to 3. m_Successor2 starts as the loop
    // itself, which is what an empty body keeps.
    void OpenLoop(int i)
    {
        LinkOpener(i);
        ++m_Loops;
        At(i).m_Successor2 = i;
        m_Pending.push_back({i, 0});
        m_Pending.push_back({i, 1});
    }
    // Same slots as a loop, but m_Successor2 is not preset; CloseLoop points it at the opener if
    // the body stayed empty.
    void OpenMatrix(int i)
    {
        LinkOpener(i);
        ++m_Matrices;
        m_Pending.push_back({i, 0});
        m_Pending.push_back({i, 1});
    }
    // Pushed in reverse order of use: the true branch on m_Successor2 comes up first, then the
    // else branch on m_Successor3, then the exit on m_Successor1. Both branches start out leading
    // to the If itself, the state of an empty branch.
    void OpenIf(int i)
    {
        LinkOpener(i);
        m_Ifs.push_back(false);
        At(i).m_Successor2 = i;
        At(i).m_Successor3 = i;
        m_Pending.push_back({i, 0});
        m_Pending.push_back({i, 2});
        m_Pending.push_back({i, 1});
    }
    // The slot with k 1 is used up by the first Case or DefaultCase, the one with k 2 by the first
    // command of the default body, and the one with k 0 by whatever follows the switch.
    // m_CaseIndices starts with the switch's own index, and each case marker adds one entry.
    void OpenSwitch(int i)
    {
        LinkOpener(i);
        m_Switches.push_back(false);
        m_Pending.push_back({i, 0});
        m_Pending.push_back({i, 2});
        m_Pending.push_back({i, 1});
        m_SwitchIndex.push_back(i);
        if (auto* sw = dynamic_cast<CommandSwitchCase*>(&At(i)))
            sw->m_CaseIndices.assign(1, i);
    }

    void CloseLoop(bool matrix, bool quiet)
    {
        // Loops and matrices share the slot stack and are told apart just by their counters.
        int& open = matrix ? m_Matrices : m_Loops;
        if (open == 0)
            throw std::runtime_error("EndLoop without Loop!");
        --open;
        // The open slot of the body is dropped, which leaves the opener's exit slot on top; its
        // source q is the opener.
        Pop();
        const int q = TopSource();
        // The command that ends the body need not be the last in the list. With loop 1 around loop
        // 2 around command 3, command 3 already leads to 2, so the search steps down to 2, whose
        // exit is still open, and sets it to 1. For an empty body it meets the opener itself and
        // leaves its exit alone.
        for (int k = Last(); k >= 0; --k) {
            if (At(k).m_Successor1 == Command::END_OF_PROGRAM) {
                if (k != q)
                    At(k).m_Successor1 = q;
                break;
            }
        }
        if (At(q).m_Successor2 == Command::END_OF_PROGRAM)
            At(q).m_Successor2 = q;
        if (!quiet)
            Log::addInfo(matrix ? "          MatrixEnd" : "          EndLoop");
    }

    void Else(bool quiet)
    {
        // The flag of the innermost If decides whether EndIf has one branch or two left to close.
        if (m_Ifs.empty())
            throw std::runtime_error("Else without If!");
        // A second Else would take the pending slot of an outer block.
        if (m_Ifs.back())
            throw std::runtime_error(kBlockError);
        m_Ifs.back() = true;
        CloseBranch();
        if (!quiet)
            Log::addInfo("          Else");
    }

    void EndIf(bool quiet)
    {
        if (m_Ifs.empty())
            throw std::runtime_error("EndIf without If!");
        const bool hadElse = m_Ifs.back();
        m_Ifs.pop_back();
        // Without an Else the true branch is closed here, and the call below then closes the
        // untouched else slot, so that m_Successor3 leads to the If. With If 1, command 2 and
        // EndIf, command 2 leads to 1, m_Successor3 of 1 is 1, and the exit slot is left for the
        // next command.
        if (!hadElse)
            CloseBranch();
        const int q = CloseBranch();
        if (At(q).m_Successor2 == Command::END_OF_PROGRAM)
            At(q).m_Successor2 = q;
        if (At(q).m_Successor3 == Command::END_OF_PROGRAM)
            At(q).m_Successor3 = q;
        if (!quiet)
            Log::addInfo("          EndIf");
    }

    void Case(tinyxml2::XMLElement* element, bool quiet)
    {
        if (m_SwitchIndex.empty())
            throw std::runtime_error("Case without Switch!");
        // The default case is the last one of a switch.
        if (m_Switches.back())
            throw std::runtime_error(kBlockError);
        const int w = m_SwitchIndex.back();
        auto* sw = dynamic_cast<CommandSwitchCase*>(&At(w));
        // The element's value goes into the switch command before any link changes; a refused
        // value ends the load.
        if (sw != nullptr && !sw->ReadXMLforCase(element, quiet, false))
            throw std::runtime_error("Error in Case Elements: same value used");
        const int p = TopSource();
        const auto [s, k] = Pop();
        const int last = Last();
        // The marker closes the body before it and opens the next. After an If at 2 with body 3,
        // the top slot is (2, 0) while the last command is 3, so it is the If that has to lead to
        // the switch.
        if (EndsWithBlock(s, k, last)) {
            // The block that ends the case leaves to the switch; its own
            // last command keeps leading back into the block.
            At(s).m_Successor1 = w;
            // Pushed again although m_Successor1 is set: the next command pops it, sees that it
            // leads to the switch, and takes over just the predecessor.
            m_Pending.push_back({s, 0});
        } else {
            At(last).m_Predecessor = p;
            m_Pending.push_back({last, 0});
            At(last).m_Successor1 = w;
        }
        if (sw != nullptr)
            sw->m_CaseIndices.push_back(last);
    }

    void DefaultCase(tinyxml2::XMLElement* element, bool quiet)
    {
        if (m_Switches.empty())
            throw std::runtime_error("DefaultCase without Switch!");
        // A second default would take the pending slot of an outer block
        // and leave the case tables out of step.
        if (m_Switches.back())
            throw std::runtime_error(kBlockError);
        const int w = m_SwitchIndex.back();
        auto* sw = dynamic_cast<CommandSwitchCase*>(&At(w));
        if (sw != nullptr && !sw->ReadXMLforCase(element, quiet, true))
            throw std::runtime_error(kBlockError);
        m_Switches.back() = true;
        const auto [s, k] = Pop();
        const int q = TopSource();
        const int last = Last();
        // Closes the last case the same way, but pushes nothing. The switch's slot with k 2 is now
        // on top, so the first command of the default body lands in m_Successor3.
        At(EndsWithBlock(s, k, last) ? s : last).m_Successor1 = q;
        if (sw != nullptr)
            sw->m_CaseIndices.push_back(last);
        if (!quiet)
            Log::addInfo("          DefaultCase");
    }

    void EndSwitch(bool quiet)
    {
        if (m_Switches.empty())
            throw std::runtime_error("EndSwitch without SwitchCase!");
        const bool hadDefault = m_Switches.back();
        m_Switches.pop_back();
        if (!hadDefault)
            throw std::runtime_error("EndSwitch without DefaultCase!");
        // Takes the slot left by the default body, or the switch's unused slot with k 2 if that
        // body is empty. The switch's exit slot is then on top, so q is the switch.
        const auto [s, k] = Pop();
        const int q = TopSource();
        m_SwitchIndex.pop_back();
        const int last = Last();
        if (EndsWithBlock(s, k, last))
            At(s).m_Successor1 = q;
        else if (At(last).m_Successor1 == Command::END_OF_PROGRAM)
            At(last).m_Successor1 = q;
        // The last entry was written by DefaultCase. If no command has come since, the default
        // body is empty and the switch command is told so.
        if (auto* sw = dynamic_cast<CommandSwitchCase*>(&At(q));
            sw != nullptr && !sw->m_CaseIndices.empty() && sw->m_CaseIndices.back() == last)
            sw->MarkLastCaseEmpty();
        // While cases were read this could lead to the switch itself. It must be open again,
        // because a switch at the end of the program has to end it, and an enclosing loop or If
        // looks for END_OF_PROGRAM to find the command to lead back.
        At(q).m_Successor1 = Command::END_OF_PROGRAM;
        if (!quiet)
            Log::addInfo("          End SwitchCase");
    }

    // Every block closed at the end of the file.
    void CheckClosed() const
    {
        // Runs after the last element; a stray closing element has already thrown where it stood.
        if (m_Loops != 0)
            throw std::runtime_error("Nr of Loop and EndLoop do not fit!");
        if (!m_Ifs.empty())
            throw std::runtime_error("Nr of If and EndIf do not fit!");
        if (!m_Switches.empty())
            throw std::runtime_error("Nr of SwitchCase and EndSwitchCase do not fit!");
        if (m_Matrices != 0)
            throw std::runtime_error("Nr of Matrix and MatrixEnd do not fit!");
    }

private:
    using Slot = std::pair<int, int>;

    std::vector<std::shared_ptr<Command>>& Commands() const
    {
        return m_Programs.at(static_cast<std::size_t>(m_N)).m_Commands;
    }

    Slot Pop()
    {
        if (m_Pending.empty())
            throw std::runtime_error(kBlockError);
        const Slot top = m_Pending.back();
        m_Pending.pop_back();
        return top;
    }
    int TopSource() const
    {
        if (m_Pending.empty())
            throw std::runtime_error(kBlockError);
        return m_Pending.back().first;
    }
    void Fill(int s, int k, int value)
    {
        // k must be 0, 1 or 2; anything that is not 0 or 1 goes to m_Successor3.
        Command& command = At(s);
        (k == 0 ? command.m_Successor1 : k == 1 ? command.m_Successor2 : command.m_Successor3) = value;
    }

    // The pending slot (s, k) is the exit of a block that ends a case body
    // (not the body's last command itself).
    static bool EndsWithBlock(int s, int k, int last) { return k == 0 && s != last; }

    // A block opener at i takes the pending slot like a plain command; a
    // slot that already leads back to the open switch (the end of the
    // previous case) keeps doing so.
    void LinkOpener(int i)
    {
        // Nothing leads to the first command. The initial slot stays at the bottom of the stack,
        // below those the opener pushes.
        if (i == 0)
            return;
        const auto [s, k] = Pop();
        const bool intoSwitch = k == 0 && !m_SwitchIndex.empty() && At(s).m_Successor1 == m_SwitchIndex.back();
        if (!intoSwitch)
            Fill(s, k, i);
        At(i).m_Predecessor = s;
    }

    // Ends a branch of the innermost If: its pending slot leads to the If,
    // and so does the branch's last command unless it is linked already.
    // An empty branch leaves the If's own exit alone. The If's index.
    int CloseBranch()
    {
        const auto [s, k] = Pop();
        const int q = TopSource();
        // For an empty true branch the popped slot is the If's own with k 1, and m_Successor2
        // leads back to the If.
        Fill(s, k, q);
        const int last = Last();
        // When a branch ends with a nested block, the popped slot belongs to that block's opener,
        // and the last command usually has its link already. The test against q keeps an empty
        // branch from turning the If's exit on itself.
        if (last != q && At(last).m_Successor1 == Command::END_OF_PROGRAM)
            At(last).m_Successor1 = q;
        return q;
    }

    ProgramList& m_Programs;
    const int m_N;
    // A stack, innermost block on top. Each opener leaves its exit slot below the slots of its
    // branches, and the closing elements depend on that order.
    std::vector<Slot> m_Pending;
    int m_Loops = 0;
    int m_Matrices = 0;
    std::vector<bool> m_Ifs; // per open If: an Else was seen
    std::vector<bool> m_Switches; // per open SwitchCase: a DefaultCase was seen
    // Grows and shrinks together with m_Switches in OpenSwitch and EndSwitch, so the backs of both
    // describe the same switch.
    std::vector<int> m_SwitchIndex;
};

ProgramReader::ProgramReader(ProgramReaderSettings settings) : m_Settings(std::move(settings)) {}

const ProgramElementTable& ProgramReader::Table() const
{
    // A table in the settings takes the place of the shared one.
    return m_Settings.table != nullptr ? *m_Settings.table : ProgramElementTable::Instance();
}

int ProgramReader::LoadXMLFile(ProgramList& programs, int programIdx, const std::string& file, int callerIdx)
{
    // Returns 0, or -3 after any std::exception. A failing sub program is reported here first;
    // ReadSub then throws in the caller's file, so each caller up the chain reports again with the
    // line of its own Sub element.
    try {
        ReadFile(programs, programIdx, file, callerIdx);
        return 0;
    } catch (const std::exception& e) {
        char text[1024];
        const auto* atLine = dynamic_cast<const LineError*>(&e);
        if (atLine != nullptr && atLine->Line() > 0)
            std::snprintf(text, sizeof text, "Could not parse program %s, line %d: %s", file.c_str(), atLine->Line(),
                          e.what());
        else
            std::snprintf(text, sizeof text, "Could not parse program %s: %s", file.c_str(), e.what());
        Log::addError(text);
        StateSingleton::DisplayAndServerSetMessage("Error in loading");
        // The clients learn of every failed load, also of a file that
        // never became a program (missing, empty, not XML).
        if (m_Settings.eventHook) {
            // Once the program is in the list, the hook gets the number of commands read before
            // the failure. If the file failed earlier, programIdx is one past the end, and the
            // hook gets the requested name with a count of 0.
            if (programIdx >= 0 && static_cast<std::size_t>(programIdx) < programs.size()) {
                const RobotProgram& program = programs[static_cast<std::size_t>(programIdx)];
                m_Settings.eventHook(EXECERROR, static_cast<int>(program.m_Commands.size()), programIdx,
                                     program.m_FileName, text);
            } else {
                m_Settings.eventHook(EXECERROR, 0, programIdx, file, text);
            }
        }
        return -3;
    }
}

void ProgramReader::ReadFile(ProgramList& programs, int /*programIdx*/, const std::string& file, int callerIdx)
{
    const std::string& name = m_Settings.ipoName;
    // A name of up to three characters counts as empty, so ".xml" is the shortest kind that
    // passes.
    if (file.size() <= 3) {
        ShowAndLogError(name + " - Empty filename to load!");
        throw std::runtime_error("Empty filename!");
    }

    // Only names inside the program folder, links followed.
    const std::filesystem::path path =
        Filesystem::JoinInsideResolved(m_Settings.programFolder, ResolveProgramName({}, file));
    Log::addInfo(" ");
    Log::instance()->addInternal(LogLevel::INFO, "%s: Starting to read program from %s", name.c_str(), path.c_str());

    std::error_code error;
    // The error_code form does not throw, so a path that cannot be examined ends in the same
    // message as a missing file.
    if (!std::filesystem::is_regular_file(path, error)) {
        // A folder in its place says so.
        const std::string why = Configuration::ConfigFile::NoFileReason(path.string());
        ShowAndLogError(name + " - Program not found: " + file + (why.empty() ? "" : ": " + why));
        throw std::runtime_error("Program file " + file + " not found!" + (why.empty() ? "" : " (" + why + ")"));
    }
    if (std::filesystem::file_size(path, error) == 0 && !error) {
        ShowAndLogError("File empty: " + file);
        throw std::runtime_error("Program file " + file + " empty!");
    }

    RobotProgram program(file);
    // Set before any element is read, since a Sub inside this file runs the loop check while the
    // reading is still going on. A negative callerIdx marks a program that no other one calls.
    if (callerIdx >= 0)
        program.m_Ancestors.insert(callerIdx);

    // On the heap: sub programs nest up to the program limit.
    auto document = std::make_unique<tinyxml2::XMLDocument>(true, tinyxml2::PRESERVE_WHITESPACE);
    if (std::string reason; !Configuration::ConfigFile::LoadDocument(*document, path.string(), reason)) {
        // No parser error means that the file never reached the parser. Only the other case has a
        // line number to pass on.
        if (!document->Error()) {
            // A file that is there but cannot be read: the system's reason.
            ShowAndLogError(name + " - Program could not be read: " + file + ": " + reason);
            throw std::runtime_error("Program file " + file + " could not be read: " + reason);
        }
        ShowAndLogError("XML parsing failed!");
        throw LineError(std::string("XML parsing failed! (") + document->ErrorName() + ")", document->ErrorLineNum());
    }

    // In the list before its elements are read: the Linker works on the list entry, and sub
    // programs are appended behind it. The index n stays valid while the list grows.
    programs.push_back(std::move(program));
    const int n = static_cast<int>(programs.size()) - 1;

    tinyxml2::XMLElement* root = document->RootElement();
    if (root == nullptr || std::string_view(root->Name()) != "Program")
        throw std::runtime_error("No Program element in program file");
    tinyxml2::XMLElement* element = root->FirstChildElement();
    if (element == nullptr)
        throw std::runtime_error("No entries in program");

    Linker linker(programs, n);
    for (; element != nullptr; element = element->NextSiblingElement()) {
        try {
            // Shared with nested reads, so a reason left by an earlier element would otherwise be
            // added to the next unknown one.
            m_InvalidReason.clear();
            const bool handled = ReadElement(programs, n, element, linker);
            // Looked up after ReadElement, since a sub program may have moved the list in between.
            const auto& commands = programs[static_cast<std::size_t>(n)].m_Commands;
            if (!commands.empty() && commands.back()->m_Disabled)
                throw std::runtime_error(kDisabledText);
            if (!handled) {
                std::string text = "Unknown or invalid command '" + std::string(element->Name()) + "' in program";
                if (!m_InvalidReason.empty())
                    text += ": " + m_InvalidReason;
                throw std::runtime_error(text);
            }
        } catch (const LineError&) {
            throw;
        } catch (const std::exception& e) {
            // The client is told where the program broke.
            throw LineError(e.what(), element->GetLineNum());
        }
    }
    linker.CheckClosed();

    const RobotProgram& read = programs[static_cast<std::size_t>(n)];
    // Sub programs come through here first and set the same members; the outermost file finishes
    // last, and its values remain.
    m_LoadedCommandCount = static_cast<int>(read.m_Commands.size());
    m_LoadedProgramName = read.m_FileName;
    Log::instance()->addInternal(LogLevel::INFO, "%s: Program: %s (%d of %d) with %d points", name.c_str(),
                                 read.m_FileName.c_str(), n, static_cast<int>(programs.size()), m_LoadedCommandCount);
    Log::addInfo(" ");
    if (m_Settings.announceLoaded)
        StateSingleton::DisplayAndServerSetMessage("Program loaded: " + read.m_FileName);
}

void ProgramReader::PrepareCommand(Command& command) const
{
    // A negative count in the settings leaves the command's own value alone.
    if (m_Settings.nrRobotJoints >= 0)
        command.m_NrRobotJoints = m_Settings.nrRobotJoints;
    if (m_Settings.nrExternalJoints >= 0)
        command.m_NrExternalJoints = m_Settings.nrExternalJoints;
}

bool ProgramReader::SetupAndAddCommand(ProgramList& programs, int programIdx, const std::shared_ptr<Command>& command,
                                       tinyxml2::XMLElement* element)
{
    PrepareCommand(*command);
    command->ReadXML(element, m_Settings.quiet);
    command->SetInterpreter(m_Settings.interpreter, m_Settings.memory, m_Settings.control);
    // Copied before the validity is judged, so ReadFile can add the command's own reason to the
    // message. An invalid command is not appended, and the Linker never sees it.
    m_InvalidReason = command->m_InvalidReason;
    if (command->m_Valid)
        programs.at(static_cast<std::size_t>(programIdx)).m_Commands.push_back(command);
    // Tested whether or not the command was valid, so a disabled one gives the disabled message
    // instead of the invalid one.
    if (command->m_Disabled)
        throw std::runtime_error(kDisabledText);
    return command->m_Valid;
}

bool ProgramReader::ReadElement(ProgramList& programs, int n, tinyxml2::XMLElement* element, Linker& linker)
{
    const std::string_view name = element->Name();
    const bool quiet = m_Settings.quiet;
    // The elements from here down to EndSwitchCase create no command; they check the header or
    // move the Linker's open slots. They are handled ahead of the table, so an entry there under
    // the same name would not be reached.
    if (name == "Header") {
        CheckHeaderConsistency(element);
        return true;
    }
    if (name == "EndLoop" || name == "MatrixEnd") {
        linker.CloseLoop(name == "MatrixEnd", quiet);
        return true;
    }
    if (name == "Else") {
        linker.Else(quiet);
        return true;
    }
    if (name == "EndIf") {
        linker.EndIf(quiet);
        return true;
    }
    if (name == "Case") {
        linker.Case(element, quiet);
        return true;
    }
    if (name == "DefaultCase") {
        linker.DefaultCase(element, quiet);
        return true;
    }
    if (name == "EndSwitchCase") {
        linker.EndSwitch(quiet);
        return true;
    }

    const std::optional<ElementRow> row = Table().Find(name);
    if (!row || !row->build)
        return false;
    // Taken before the general path because it needs the list itself: the callee may have to be
    // loaded first.
    if (row->role == ElementRole::Sub)
        return ReadSub(programs, n, element, linker);

    ElementContext context = m_Settings.context;
    // Each command gets the folder of the file it stands in, not that of the program which called
    // it.
    context.folder = std::filesystem::path(programs[static_cast<std::size_t>(n)].m_FileName).parent_path();
    const std::shared_ptr<Command> command = row->build(context);
    if (!command)
        return false;

    // The logic interpreter never plans a path: a motion command there
    // would wait for ever with what follows it never reached.
    if (m_Settings.context.ipoType == IPO::LOGIC &&
        (dynamic_cast<const MotionCommand*>(command.get()) != nullptr ||
         dynamic_cast<const ExternalMotionCommand*>(command.get()) != nullptr))
        throw std::runtime_error("motion command '" + std::string(name) + "' cannot run in a logic program");

    if (row->role == ElementRole::Plain) {
        if (!SetupAndAddCommand(programs, n, command, element))
            return false;
        if (row->jointLimits)
            command->SetMotionLimits(m_Settings.context.limits);
        // Caps, never raises: with a limit of 250, a command of 400 becomes 250 and one of 100
        // stays.
        if (row->velocityLimit && command->m_Vel > m_Settings.context.limits.cartVel)
            command->m_Vel = static_cast<float>(m_Settings.context.limits.cartVel);
        linker.LinkGeneric(linker.Last());
        return true;
    }

    // Block openers: the program memory only, appended and linked here.
    PrepareCommand(*command);
    command->ReadXML(element, quiet);
    command->SetInterpreter(nullptr, m_Settings.memory, nullptr);
    m_InvalidReason = command->m_InvalidReason;
    if (!command->m_Valid)
        return false;
    programs[static_cast<std::size_t>(n)].m_Commands.push_back(command);
    // Valid because the opener was appended on the line before; the Linker writes into the list
    // entry at this index.
    const int i = linker.Last();
    switch (row->role) {
    case ElementRole::LoopOpener: linker.OpenLoop(i); break;
    case ElementRole::MatrixOpener: linker.OpenMatrix(i); break;
    case ElementRole::IfOpener: linker.OpenIf(i); break;
    case ElementRole::SwitchOpener: linker.OpenSwitch(i); break;
    default: break;
    }
    return true;
}

bool ProgramReader::ReadSub(ProgramList& programs, int n, tinyxml2::XMLElement* element, Linker& linker)
{
    auto sub = std::make_shared<CommandSub>();
    PrepareCommand(*sub);
    sub->ReadXML(element, m_Settings.quiet);
    if (sub->m_Disabled)
        throw std::runtime_error(kDisabledText);
    if (!sub->m_Valid)
        return false;

    // The callee as named from the caller's folder; the same name serves the
    // loop check, the look-up of a program read before and the read itself.
    const std::filesystem::path folder =
        std::filesystem::path(programs[static_cast<std::size_t>(n)].m_FileName).parent_path();
    const std::string file = ResolveProgramName(folder, sub->m_File);

    // Checked before the look-up below, which would otherwise find a caller that is still being
    // read and link to it.
    if (programs[static_cast<std::size_t>(n)].IsAncestor(file, programs))
        throw std::runtime_error("Sub program loop");
    // With a limit of 5, a list of 5 still passes and may grow to 6; from then on a Sub is
    // refused, even if its callee was read before. max keeps a negative limit from turning into a
    // huge unsigned number.
    if (programs.size() > static_cast<std::size_t>(std::max(m_Settings.maxPrograms, 0)))
        throw std::runtime_error("Max number of programs reached");

    int k = -1;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        // A program called from several places is read once, and each caller is added to its
        // ancestors, so later loop checks follow all the ways that lead to it.
        if (programs[i].m_FileName == file) {
            k = static_cast<int>(i);
            programs[i].m_Ancestors.insert(n);
            break;
        }
    }
    if (k < 0) {
        // The index the callee gets when ReadFile appends it, so it has to be taken directly
        // before the load.
        k = static_cast<int>(programs.size());
        if (LoadXMLFile(programs, k, file, n) != 0)
            throw std::logic_error("Loading sub program failed");
    }
    // A file with nothing but a Header loads without error and is caught here.
    if (programs.at(static_cast<std::size_t>(k)).m_Commands.empty())
        throw std::runtime_error("No commands in sub program");

    sub->SetInterpreter(nullptr, m_Settings.memory, nullptr);
    sub->m_ProgramIndex = k;
    // Appended after the callee is complete. Until then the caller's list ends with the command
    // before the Sub, whose slot is still open.
    programs[static_cast<std::size_t>(n)].m_Commands.push_back(sub);
    linker.LinkGeneric(linker.Last());
    return true;
}

void ProgramReader::CheckHeaderConsistency(tinyxml2::XMLElement* header) const
{
    const bool quiet = m_Settings.quiet;
    if (m_Settings.ignoreConsistencyCheck) {
        Log::addWarn("IPO: Consistency check skipped (flagIgnoreConsistencyCheck in project file is set to true)");
        return;
    }

    const std::string software = AttributeText(*header, "Software");
    const std::string robotName = AttributeText(*header, "RobotName");
    std::string robotType = AttributeText(*header, "RobotType");
    const std::string gripper = AttributeText(*header, "GripperType");
    // Stays -1 without the attribute, and a negative value takes no part in the comparison. Text
    // without leading digits gives 0 and is compared.
    long velocitySetting = -1;
    if (const char* text = header->Attribute("VelocitySetting"))
        velocitySetting = std::strtol(text, nullptr, 10);
    // A header without a version counts as the expected 15, and so does one whose number cannot be
    // read, after a logged error. "V902-14-1" gives 14, since the digits start five characters
    // after the match.
    int version = 15;
    if (const std::size_t at = software.find("V902-"); at != std::string::npos) {
        const char* digits = software.c_str() + at + 5;
        char* end = nullptr;
        const long parsed = std::strtol(digits, &end, 10);
        if (end == digits)
            Log::addError("Could not parse software version number in program");
        else
            version = static_cast<int>(parsed);
    }

    // Software alone is not enough for a check: without velocity, name, type and gripper the
    // header passes here, before the version is compared.
    if (velocitySetting < 0 && robotName.empty() && robotType.empty() && gripper.empty()) {
        if (!quiet) {
            Log::addWarn("Information on robot name/type/gripper not found, skipping consistency check.");
            Log::addInfo("");
        }
        return;
    }

    const StateSingleton& state = StateSingleton::Instance();
    const std::string systemType = LastPathPart(StateSingleton::GetRobotTypeNonTemporary());
    const std::string systemGripper = StateSingleton::GetRobotGripperNonTemporary();
    robotType = LastPathPart(robotType);
    if (!quiet) {
        Log::addInfo("");
        Log::addInfo("IPO.LoadProgram: Consistency check:");
        Log::instance()->addInternal(
            LogLevel::INFO,
            "System:   Robot Name=\"%s\"  type=\"%s\" gripper=\"%s\" velocitySetting=\"%d\" sw version=\"V980-%d-xxx\"",
            state.m_RobotName.c_str(), systemType.c_str(), systemGripper.c_str(), m_Settings.velocitySetting, 15);
        Log::instance()->addInternal(
            LogLevel::INFO,
            "Program:  Robot Name=\"%s\"  type=\"%s\" gripper=\"%s\" velocitySetting=\"%d\" sw version=\"%s\"",
            robotName.c_str(), robotType.c_str(), gripper.c_str(), static_cast<int>(velocitySetting), software.c_str());
        Log::addInfo("");
    }

    // Name and type agree if the header leaves them out, and the gripper agrees if the system has
    // none set.
    const bool nameAgrees = robotName.empty() || robotName == state.m_RobotName;
    const bool typeAgrees = robotType.empty() || robotType == systemType;
    const bool gripperAgrees = gripper == systemGripper || systemGripper.empty();
    const bool velocityDiffers = velocitySetting >= 0 && velocitySetting != m_Settings.velocitySetting;

    // Always throws, so the first failed check is the one reported. The client gets the short
    // message and the log the long text.
    auto fail = [](const char* message, const std::string& text) {
        StateSingleton::DisplayAndServerSetMessage(message);
        throw std::runtime_error(text);
    };
    const std::string differentRobot = "Consistency check failed: program was created for a different robot type!";
    // Looked at first for a matching version, because the wording depends on the robot: same name
    // and type mean a wrong setting, otherwise the program belongs to another robot. With a
    // different version the version error below wins.
    if (velocityDiffers && version == 15) {
        if (nameAgrees && typeAgrees)
            fail("Error: prog uses wrong config",
                 "Consistency check failed: program was created for a different velocity/voltage setting!");
        fail("Error: prog for different robot", differentRobot);
    }
    if (version != 15) {
        char required[32];
        std::snprintf(required, sizeof required, "V%d-XXX", 15);
        fail("Error: wrong program version",
             std::string(version < 16 ? "Version check failed: program was created with older version of Pelvor/Lumo "
                                        "(need "
                                      : "Version check failed: program was created with newer version of Pelvor/Lumo "
                                        "(need ") +
                 required + ")");
    }
    if (!nameAgrees || !typeAgrees)
        fail("Error: prog for different robot", differentRobot);
    if (!gripperAgrees)
        fail("Error: prog uses wrong gripper",
             "Consistency check failed: program was created for a different gripper type!");
    if (!quiet) {
        Log::addInfo("Consistency verified.");
        Log::addInfo("");
    }
}

} // namespace Zorvan::Programs
