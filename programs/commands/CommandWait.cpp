/*
 * Holds the program on one command until a time has passed or a condition is met. Reading decides
 * the kind and stores m_Duration or m_Condition. Evaluation adds the cycle time to m_Elapsed and
 * returns STAY while waiting, then m_Successor1 on the cycle that ends the wait. m_FirstCall marks
 * the start of a wait and is set again on leaving, so the same command can wait anew in a loop.
 */
#include "programs/commands/CommandWait.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandWait::CommandWait() { m_TypeName = "CommandWait"; }

CommandWait::CommandWait(int milliseconds) : CommandWait()
{
    m_Duration = milliseconds;
    m_WaitType = TYPE_TIME;
    m_Elapsed = 0;
}

std::string CommandWait::ToString() const
{
    std::string text = m_WaitType == TYPE_TIME ? "Command Wait duration: " + std::to_string(m_Duration) + " ms"
                                               : "Command Wait condition: \"" + m_Condition + "\"";
    return text + LinksText();
}

void CommandWait::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
        const char* type = element->Attribute("Type");
        const char* seconds = element->Attribute("Seconds");
        const char* condition = element->Attribute("Condition");
        if (type != nullptr && std::strcmp(type, "Time") == 0 && seconds != nullptr) {
            m_WaitType = TYPE_TIME;
            float value = 0.0f;
            // Milliseconds beyond the int range (and NaN) have no duration.
            const double ms = XmlUtils::ParseFloat(seconds, value) ? static_cast<double>(value) * 1000.0
                                                                   : std::numeric_limits<double>::quiet_NaN();
            // Written as a negated range so that NaN, which fails every comparison, is refused as
            // well. Casting a double outside the int range would be undefined behaviour.
            if (!(ms < static_cast<double>(std::numeric_limits<int>::max()) + 1.0 &&
                  ms > static_cast<double>(std::numeric_limits<int>::min()) - 1.0)) {
                m_Valid = false;
                Log::addError("Could not read CommandWait, invalid time argument");
                return;
            }
            // The fraction is dropped, not rounded: the float nearest to 0.7 lies just below it
            // and gives 699 ms.
            m_Duration = static_cast<int>(ms);
            m_Valid = true;
            if (!quiet)
                Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Wait %ld ms", nr,
                                             static_cast<long>(m_Duration));
        } else if (type != nullptr && std::strcmp(type, "Conditional") == 0 && condition != nullptr) {
            m_WaitType = TYPE_CONDITION;
            m_Condition = condition;
            m_Valid = true;
            if (!quiet)
                Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Wait conditional: %s", nr,
                                             m_Condition.c_str());
        } else {
            m_Valid = false;
            Log::addError("Could not read CommandWait, incomplete arguments");
        }
    } catch (const std::exception&) {
        m_Valid = false;
        Log::addError("ERROR - IPO: Could not read wait command");
    }
}

int CommandWait::EvaluateLogic(int cycleMs, DataTypes::RobotState* state)
{
    if (m_FirstCall) {
        m_FirstCall = false;
        m_Elapsed = 0;
    }
    // Added in long long, because an m_Elapsed close to INT_MAX plus one cycle would overflow an
    // int.
    const long long elapsed = static_cast<long long>(m_Elapsed) + cycleMs;
    if (m_WaitType == TYPE_TIME) {
        // A sum equal to the duration still waits: 8 ms at 4 ms per cycle stays at 4 and 8 and
        // leaves at 12. The sum is at most m_Duration here, so it fits an int.
        if (elapsed <= m_Duration) {
            m_Elapsed = static_cast<int>(elapsed);
            return STAY;
        }
    } else if (!m_Evaluator.Evaluate(m_Condition, m_ProgramMemory, state)) {
        // A condition may take any length of time, so the count stops at INT_MAX and does not
        // wrap.
        m_Elapsed = static_cast<int>(std::min<long long>(elapsed, std::numeric_limits<int>::max()));
        return STAY;
    }
    m_FirstCall = true;
    m_Elapsed = 0;
    return m_Successor1;
}

} // namespace Zorvan::Programs
