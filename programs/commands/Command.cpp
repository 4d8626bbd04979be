/*
 * Loads the common part of a program command from XML and gives derived commands checked access to
 * program variables. ReadXML runs in a fixed order: common attributes, number check, the derived
 * class's ReadXMLSpecific, the conditions and last the disabled flag; m_Valid carries the outcome.
 * The variable helpers go through GetVariableFromProgramMemory, work on a local copy and check its
 * type before use; the setters then hand the copy back. SetInterpreter must have supplied the
 * program memory before that, or the access throws.
 */
#include "programs/commands/Command.h"

#include "programs/MemoryPosition.h"
#include "programs/ProgramMemory.h"
#include "programs/commands/CommandCondition.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace Zorvan::Programs {

using Logging::LogLevel;

void Command::ReadXML(tinyxml2::XMLElement* element, bool quiet)
{
    if (element == nullptr) {
        m_Valid = false;
        Log::addError("Command: no program element to read");
        return;
    }
    bool disabled = false;
    if (XmlUtils::ParseBool(element->Attribute("Disabled"), disabled))
        m_Disabled = disabled;
    // Checked before ReadXMLSpecific, so the derived reader never runs on a number that failed to
    // parse. An absent attribute passes; the first bad one ends the load.
    for (const char* name : FiniteAttributes()) {
        const char* text = element->Attribute(name);
        float value = 0.0f;
        if (text == nullptr || XmlUtils::ParseFloat(text, value))
            continue;
        m_Valid = false;
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Could not read %s (line %d): attribute '%s' is not a finite "
                                     "number: \"%s\"",
                                     element->Name(), element->GetLineNum(), name, text);
        return;
    }
    // An override may throw, as CommandApp's does; the exception goes to the caller and the steps
    // below are skipped.
    ReadXMLSpecific(element, quiet);
    std::string error;
    // Skipped for a command that is already invalid, so a reason the derived reader stored is not
    // overwritten.
    if (m_Valid && !PrepareConditions(error)) {
        m_Valid = false;
        m_InvalidReason = error;
        Log::instance()->addInternal(LogLevel::ERROR, "Could not read %s (line %d): %s", element->Name(),
                                     element->GetLineNum(), error.c_str());
    }
    // Comes last because ReadXMLSpecific may set m_Valid to true itself, as CommandApp does at its
    // end.
    if (m_Disabled) {
        m_Valid = false;
        Log::addError("Disabled commands are not supported yet, please update the Corvane software!");
    }
}

void Command::SetMotionLimits(const DataTypes::MotionLimits& limits) { m_Limits = limits; }

// Keeps plain pointers without taking ownership, so the three objects must live as long as the
// command uses them.
void Command::SetInterpreter(IPO* ipo, ProgramMemory* memory, InterpreterControl* control)
{
    m_IPO = ipo;
    m_ProgramMemory = memory;
    m_Control = control;
}

// An override has to call this too, as CommandApp::Init does, or m_FirstCall stays as the last run
// left it.
void Command::Init() { m_FirstCall = true; }

bool Command::ReadXMLforCase(tinyxml2::XMLElement*, bool, bool) { return true; }

void Command::EliminateNonexistentJoints(std::array<float, 9>& joints) const
{
    // A negative count is taken as 0, as a negative index would become a huge one in the cast. A
    // count of 6 or more clears nothing.
    for (int i = std::max(m_NrRobotJoints, 0); i < 6; ++i)
        joints[static_cast<std::size_t>(i)] = 0.0f;
    // The external axes follow the six robot joints: with m_NrExternalJoints = 1, index 6 is kept
    // and 7 and 8 are zeroed.
    for (int i = std::max(m_NrExternalJoints, 0); i < 3; ++i)
        joints[static_cast<std::size_t>(6 + i)] = 0.0f;
}

std::string Command::LinksText() const
{
    // Large enough for any links: 19 fixed characters and four 32-bit numbers of up to 11
    // characters make 63, plus the terminator.
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, " - Pre: %d - Succ: %d %d %d", m_Predecessor, m_Successor1, m_Successor2,
                  m_Successor3);
    return buffer;
}

// Failure leaves by exception, so callers need not test the result. out is written through and
// must not be null.
bool Command::GetVariableFromProgramMemory(const std::string& name, MemoryPosition* out) const
{
    if (m_ProgramMemory == nullptr) {
        Log::addError("ERROR in CMD: memory not initialized!");
        throw std::logic_error("Command: memory not initialized");
    }
    if (!m_ProgramMemory->TryGetVariable(name, *out)) {
        // A bounded text, as the log and the interpreter's error message carry it.
        char text[512];
        std::snprintf(text, sizeof text, "Command: Could not find variable \"%s\"!", name.c_str());
        Log::addError(text);
        throw std::invalid_argument(text);
    }
    return true;
}

float Command::GetVariableNumberValue(const std::string& name) const
{
    MemoryPosition variable;
    GetVariableFromProgramMemory(name, &variable);
    if (variable.m_Type != MemoryPosition::TypeNumber) {
        Log::instance()->addInternal(LogLevel::ERROR, "Memory: Variable %s is not a number variable!", name.c_str());
        throw std::invalid_argument("GetFromMemory: wrong variable type");
    }
    return static_cast<float>(variable.m_Value);
}

// Reads the variable first because a whole MemoryPosition is written back: the fields besides
// m_Value return as they were read, and a missing or wrongly typed variable throws before anything
// is stored.
void Command::SetVariableNumberValue(const std::string& name, float value)
{
    MemoryPosition variable;
    GetVariableFromProgramMemory(name, &variable);
    if (variable.m_Type != MemoryPosition::TypeNumber) {
        Log::instance()->addInternal(LogLevel::ERROR, "Memory SetVarNumberValue: Variable %s is not a number variable!",
                                     name.c_str());
        throw std::invalid_argument("GetFromMemory: wrong variable type");
    }
    variable.m_Value = value;
    m_ProgramMemory->SetVariable(variable, StoreContentType::Unchanged, true);
}

float Command::GetVariablePositionElement(const std::string& name, const std::string& element) const
{
    MemoryPosition variable;
    GetVariableFromProgramMemory(name, &variable);
    if (variable.m_Type != MemoryPosition::TypePosition) {
        Log::instance()->addInternal(LogLevel::ERROR, "Memory: Variable %s is not a position variable!", name.c_str());
        throw std::invalid_argument("GetFromMemory: wrong variable type");
    }
    const std::string lower = ToLowerCase(element);
    // Negative for an unknown element name, which must be ruled out before PositionElement takes
    // the slot.
    const int slot = PositionElementSlot(lower);
    if (slot < 0) {
        Log::instance()->addInternal(LogLevel::ERROR, "Memory: wrong element access: %s", lower.c_str());
        throw std::invalid_argument("GetFromMemory: wrong element access");
    }
    return PositionElement(variable.m_State, slot);
}

float Command::GetVariablePositionElement(const std::string& spec) const
{
    // "pick.x" gives variable "pick" and element "x"; "a.b.x" gives variable "a" and element
    // "b.x".
    const std::size_t dot = spec.find('.');
    if (dot == std::string::npos)
        throw std::invalid_argument("wrong variable type");
    return GetVariablePositionElement(spec.substr(0, dot), spec.substr(dot + 1));
}

float Command::GetVariableNumberValueAny(const std::string& spec) const
{
    // The dot alone decides, not the type of the variable, so a number variable with a dot in its
    // name cannot be read this way.
    if (spec.find('.') == std::string::npos)
        return GetVariableNumberValue(spec);
    return GetVariablePositionElement(spec);
}

void Command::SetVariablePositionElement(const std::string& name, const std::string& element, float value)
{
    MemoryPosition variable;
    GetVariableFromProgramMemory(name, &variable);
    if (variable.m_Type != MemoryPosition::TypePosition) {
        Log::instance()->addInternal(LogLevel::ERROR, "Memory SetElement: Variable %s is not a position variable!",
                                     name.c_str());
        throw std::invalid_argument("GetFromMemory: wrong variable type");
    }
    const std::string lower = ToLowerCase(element);
    const int slot = PositionElementSlot(lower);
    if (slot < 0) {
        Log::instance()->addInternal(LogLevel::ERROR, "Memory SetElement: wrong element access: %s", lower.c_str());
        throw std::invalid_argument("GetFromMemory: wrong element access");
    }
    // Changes only the local copy; the program sees the value once SetVariable below has stored
    // it.
    PositionElement(variable.m_State, slot) = value;
    // Both halves as given: the other representation is not recomputed.
    m_ProgramMemory->SetVariable(variable, StoreContentType::Both, true);
}

int MotionCommand::EvaluateAbort(CommandCondition& evaluator, const std::string& text, DataTypes::RobotState* state)
{
    // A command whose m_Successor1 was never linked still holds END_OF_PROGRAM there, so its abort
    // condition ends the program.
    return evaluator.Evaluate(text, m_ProgramMemory, state) ? m_Successor1 : STAY;
}

void MotionCommand::HandOutMotionParameters(float& vel, float& velPercent, float& acc, float& smooth) const
{
    vel = m_Vel;
    velPercent = m_VelPercent;
    acc = m_Acc;
    smooth = m_Smooth;
}

} // namespace Zorvan::Programs
