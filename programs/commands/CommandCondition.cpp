#include "programs/commands/CommandCondition.h"

#include <stdexcept>

namespace Zorvan::Programs {

bool CommandCondition::Evaluate(const std::string& text, ProgramMemory* memory, DataTypes::RobotState* state)
{
    if (state == nullptr)
        throw std::invalid_argument("Command: condition evaluated without a robot state");
    if (!m_Parsed || m_ParsedText != text) {
        m_Parsed = false;
        m_Evaluator.SetExpression(text);
        m_ParsedText = text;
        m_Parsed = true;
    }
    return m_Evaluator.GetCurrentResult(memory, state);
}

} // namespace Zorvan::Programs
