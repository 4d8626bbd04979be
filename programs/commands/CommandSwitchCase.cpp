/*
 * Picks one of several number ranges by a variable's value and jumps to the commands of that case.
 * Reading fills m_Cases, first from the element itself and then through ReadXMLforCase, while
 * m_CaseIndices is filled from outside; evaluation needs both to be equally long. m_FirstCall
 * tells the two visits of one run apart: the first selects a case, the second leaves the block.
 */
#include "programs/commands/CommandSwitchCase.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace Zorvan::Programs {

using Logging::LogLevel;

namespace {

// A range from two texts: the number at the start of each (leading blanks
// skipped, trailing text ignored), smaller first. Throws what std::stod
// throws for a text without a number or out of the double range.
CommandSwitchCase::caseElement ReadRange(const char* first, const char* second)
{
    const double a = std::stod(first);
    const double b = std::stod(second);
    // A NaN bound matches nothing and an infinite one everything, silently.
    if (!std::isfinite(a) || !std::isfinite(b))
        throw std::invalid_argument(std::string("case range bound is not a finite number: ") + first + " " + second);
    return {std::min(a, b), std::max(a, b), false};
}

} // namespace

CommandSwitchCase::CommandSwitchCase() { m_TypeName = "CommandSwitchCase"; }

std::string CommandSwitchCase::ToString() const { return "Command Switch" + LinksText(); }

void CommandSwitchCase::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
    const char* variable = element->Attribute("Variable");
    const char* valueMin = element->Attribute("ValueMin");
    const char* valueMax = element->Attribute("ValueMax");
    if (variable == nullptr || valueMin == nullptr || valueMax == nullptr) {
        m_Valid = false;
        Log::addError("Could not read CommandSwitchCase, incomplete arguments");
        return;
    }
    try {
        // Converted before any member changes, so a bound that throws leaves the earlier variable
        // and cases as they were.
        const caseElement range = ReadRange(valueMin, valueMax);
        m_Variable = variable;
        // Starts the table afresh with this range as case 0, so ReadXMLforCase may append only
        // after this has run.
        m_Cases.assign(1, range);
        m_Valid = true;
        if (!quiet)
            Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Switch Case variable %s, case range %f - %f", nr,
                                         m_Variable.c_str(), range.valueMin, range.valueMax);
    } catch (const std::exception& e) {
        m_Valid = false;
        Log::instance()->addInternal(LogLevel::ERROR, "Could not read Switch Case command: %s", e.what());
    }
}

bool CommandSwitchCase::ReadXMLforCase(tinyxml2::XMLElement* element, bool quiet, bool isDefault)
{
    if (element == nullptr) {
        m_Valid = false;
        Log::addError("Could not read CommandSwitchCase, incomplete arguments");
        return false;
    }
    const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
    try {
        if (isDefault) {
            if (std::any_of(m_Cases.begin(), m_Cases.end(), [](const caseElement& c) { return c.isDefault; }))
                throw std::runtime_error("default case is defined more than once");
            // The zero bounds go untested only while this is the last entry; with another case
            // after it they would match values around 0.
            m_Cases.push_back({0.0, 0.0, true});
            if (!quiet)
                Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Switch Case: default case", nr);
            return true;
        }
        const char* valueMin = element->Attribute("ValueMin");
        const char* valueMax = element->Attribute("ValueMax");
        if (valueMin == nullptr || valueMax == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandSwitchCase, incomplete arguments");
            return false;
        }
        const caseElement range = ReadRange(valueMin, valueMax);
        m_Cases.push_back(range);
        if (!quiet)
            Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Switch Case: range %f - %f", nr, range.valueMin,
                                         range.valueMax);
        return true;
    } catch (const std::exception& e) {
        m_Valid = false;
        Log::instance()->addInternal(LogLevel::ERROR, "Could not read Switch Case command: %s", e.what());
        return false;
    }
}

void CommandSwitchCase::MarkLastCaseEmpty()
{
    if (m_CaseIndices.empty())
        return;
    // Saved before -1 overwrites it. A second call for the same block would save the -1 instead
    // and lose the real entry.
    m_ReplacedLastEntry = m_CaseIndices.back();
    m_CaseIndices.back() = -1;
}

int CommandSwitchCase::EvaluateLogic(int, DataTypes::RobotState*)
{
    if (!m_FirstCall) {
        // Back from the end of a case body, or from an empty case.
        m_FirstCall = true;
        return m_Successor1;
    }
    const std::size_t count = m_Cases.size();
    // The code below uses one index for both tables and subtracts 1 from count, so unequal or
    // empty tables must not get past here.
    if (count == 0 || m_CaseIndices.size() != count)
        throw std::logic_error("Command Switch: the case tables do not match");
    m_FirstCall = false;
    const double value = GetVariableNumberValueAny(m_Variable);

    std::size_t taken = count - 1; // the default, written last
    // The first range that holds wins: with 0 to 5 and 5 to 10, the value 5 takes the first. The
    // last entry is never compared, only taken when no other holds.
    for (std::size_t k = 0; k + 1 < count; ++k) {
        double low = m_Cases[k].valueMin;
        double high = m_Cases[k].valueMax;
        // Bounds 3 and 3 become 2.99 to 3.01. The margin is needed because a float such as 0.1 is
        // no longer exactly 0.1 once widened to double. Unequal bounds are used as they are.
        if (low == high) {
            low -= 0.01;
            high += 0.01;
        }
        if (low <= value && value <= high) {
            taken = k;
            break;
        }
    }

    bool empty;
    if (taken == count - 1) {
        // The last case has no following entry to compare with, so only the -1 mark shows that it
        // is empty.
        empty = m_CaseIndices[taken] == -1;
    } else {
        // Each entry is the last command before a body, so the next entry shows whether this case
        // added commands. With the switch at 4 and a first body of 5 to 7, the entries are 4 and
        // 7, which differ; 4 and 4 would mean an empty first case.
        int next = m_CaseIndices[taken + 1];
        if (next == -1 && taken + 1 == count - 1) {
            // The last case is empty; what its entry was: kept by
            // MarkLastCaseEmpty, else the block's last command, just before
            // the command after the block.
            if (m_ReplacedLastEntry != NO_ENTRY)
                next = m_ReplacedLastEntry;
            else if (m_Successor1 >= 0)
                next = m_Successor1 - 1;
        }
        empty = next == m_CaseIndices[taken];
    }
    // A body begins one past its entry, so entry 7 leads to command 8. An empty case returns the
    // switch's own index, and the next evaluation then leaves the block.
    return empty ? m_CaseIndices[0] : m_CaseIndices[taken] + 1;
}

} // namespace Zorvan::Programs
