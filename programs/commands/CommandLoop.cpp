/*
 * Decides at the head of a loop whether the body runs again or the program moves on.
 * ReadXMLSpecific fixes the mode and its argument; EvaluateLogic is then called once before each
 * pass and keeps its place between calls in m_Count and the first-call flag. Leaving the loop sets
 * that flag again, so a loop nested in another one starts from 0 each time it is entered.
 * WriteStorage mirrors the count into a program variable, where the body or the condition can read
 * it.
 */
#include "programs/commands/CommandLoop.h"

#include "programs/ProgramMemory.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cstdio>
#include <limits>
#include <stdexcept>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandLoop::CommandLoop() { m_TypeName = "CommandLoop"; }

std::string CommandLoop::ToString() const
{
    // The condition text comes from the program file: bounded.
    char buffer[1024];
    if (m_Mode == MODE_COUNT)
        std::snprintf(buffer, sizeof buffer, "Command Loop counting to %d - Pre: %d - Succ: %d %d %d", m_Times,
                      m_Predecessor, m_Successor1, m_Successor2, m_Successor3);
    else
        std::snprintf(buffer, sizeof buffer, "Command Loop condition %s - Pre: %d - Succ: %d %d %d",
                      m_Condition.c_str(), m_Predecessor, m_Successor1, m_Successor2, m_Successor3);
    return buffer;
}

void CommandLoop::ReadXMLSpecific(tinyxml2::XMLElement* element, bool)
{
    // The loop describes itself whether or not the load is quiet.
    try {
        const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
        if (const char* storage = element->Attribute("storageVariable"))
            m_StorageVariable = storage;
        const char* mode = element->Attribute("Mode");
        if (mode == nullptr) {
            // A loop without a usable mode or argument is marked invalid and logged instead of
            // throwing, so the reader can go on.
            m_Valid = false;
            Log::addError("Could not read CommandLoop, incomplete arguments");
            return;
        }
        const std::string modeText = mode;
        if (modeText == "Count") {
            m_Mode = MODE_COUNT;
            // The default of -1 sends a missing Times into the same error branch as a negative
            // one. Times 0 is accepted: the first evaluation then leaves the loop without a pass.
            const int times = XmlUtils::QueryInt(*element, "Times", -1);
            if (times < 0) {
                m_Valid = false;
                Log::instance()->addInternal(LogLevel::ERROR, "   Nr. %d: ERROR Loop counting: %d iterations", nr,
                                             times);
                return;
            }
            m_Times = times;
            m_Valid = true;
            Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Loop counting: %d iterations", nr, m_Times);
        } else if (modeText == "DIn") {
            const char* condition = element->Attribute("Condition");
            if (condition == nullptr) {
                m_Valid = false;
                Log::addError("Could not read CommandLoop, incomplete arguments");
                return;
            }
            m_Mode = MODE_CONDITION;
            m_Condition = condition;
            m_Valid = true;
            Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Loop conditional: %s", nr, m_Condition.c_str());
        } else {
            m_Valid = false;
            Log::instance()->addInternal(LogLevel::ERROR, "   Nr. %d: ERROR unknown loop mode: %s", nr, mode);
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Could not read Loop command: %s", e.what());
    }
}

void CommandLoop::WriteStorage(int value)
{
    if (m_StorageVariable.empty())
        return;
    // The lookup does two jobs: it refuses an undefined variable, and it fetches the persistent
    // flag that is passed on below.
    if (m_ProgramMemory == nullptr || !m_ProgramMemory->TryGetVariable(m_StorageVariable, m_StorageCopy))
        throw std::runtime_error("Command Loop: Storage variable " + m_StorageVariable + " is not defined");
    // A persistent counter stays persistent, so the state object keeps it.
    m_ProgramMemory->SetVariableSingle(m_StorageVariable, value, false, m_StorageCopy.m_IsPersistent);
}

int CommandLoop::EvaluateLogic(int, DataTypes::RobotState* state)
{
    // Entering the loop resets the count before anything is tested, so a condition that reads the
    // storage variable sees 0 and not the value of an earlier run.
    if (m_FirstCall) {
        m_FirstCall = false;
        m_Count = 0;
        WriteStorage(0);
    }
    if (m_Mode == MODE_COUNT) {
        // With m_Times = 2, the first call finds 0 and starts pass 1, the second finds 1 and
        // starts pass 2, and the third finds 2 and leaves. The test has to precede the increment,
        // or one pass would be lost.
        if (m_Count >= m_Times) {
            m_FirstCall = true;
            m_Count = 0;
            return m_Successor1;
        }
    } else if (m_Evaluator.Evaluate(m_Condition, m_ProgramMemory, state)) {
        // The condition holds before a pass starts, so the body may not run at all. The storage
        // variable goes back to 0 here.
        m_Count = 0;
        WriteStorage(0);
        m_FirstCall = true;
        return m_Successor1;
    }
    // A conditional loop has no upper bound, and overflowing a signed int is undefined, so the
    // count stops at the largest int while the loop itself goes on.
    if (m_Count < std::numeric_limits<int>::max())
        ++m_Count;
    WriteStorage(m_Count);
    return m_Successor2;
}

} // namespace Zorvan::Programs
