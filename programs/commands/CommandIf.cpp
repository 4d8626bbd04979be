/*
 * Chooses a branch on one evaluation and leaves the block on the next, with m_FirstCall carrying
 * the phase between the two calls. The successor links must therefore lead each branch back here.
 */
#include "programs/commands/CommandIf.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandIf::CommandIf() { m_TypeName = "CommandIf"; }

std::string CommandIf::ToString() const { return "Command IF" + LinksText(); }

void CommandIf::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    try {
        const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
        const char* condition = element->Attribute("Condition");
        if (condition == nullptr) {
            m_Valid = false;
            Log::addError("Could not read CommandIf, incomplete arguments");
            return;
        }
        m_Condition = condition;
        m_Valid = true;
        if (!quiet)
            Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: If Condition %s", nr, m_Condition.c_str());
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Could not read If command: %s", e.what());
    }
}

int CommandIf::EvaluateLogic(int, DataTypes::RobotState* state)
{
    // With an empty branch the If is its own successor, so this path is taken directly after the
    // choice. Setting the flag again makes a later pass, such as the next round of a loop, test
    // the condition afresh.
    if (!m_FirstCall) {
        // Back from the end of a branch.
        m_FirstCall = true;
        return m_Successor1;
    }
    m_FirstCall = false;
    return m_Evaluator.Evaluate(m_Condition, m_ProgramMemory, state) ? m_Successor2 : m_Successor3;
}

} // namespace Zorvan::Programs
