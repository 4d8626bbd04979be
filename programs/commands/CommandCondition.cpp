/*
 * Puts a length and nesting check in front of the condition parser and remembers which text was
 * tokenised last. Prepare and Evaluate both go through Parse, so the bounds hold whichever comes
 * first.
 */
#include "programs/commands/CommandCondition.h"

#include <stdexcept>
#include <string>

namespace Zorvan::Programs {

void CommandCondition::Parse(const std::string& text)
{
    // Cleared first, so that a throw below cannot leave an earlier text marked as ready.
    m_Parsed = false;
    if (text.size() > MaxLength)
        throw std::invalid_argument("condition longer than " + std::to_string(MaxLength) + " characters");
    int depth = 0;
    for (const char c : text) {
        if (c == '(' && ++depth > MaxDepth)
            throw std::invalid_argument("condition nested deeper than " + std::to_string(MaxDepth) + " levels");
        // A surplus ')' is not counted below zero; otherwise "))((" would hide two levels of
        // nesting.
        if (c == ')' && depth > 0)
            --depth;
    }
    m_Evaluator.SetExpression(text);
    m_ParsedText = text;
    m_Parsed = true;
}

bool CommandCondition::Prepare(const std::string& text, std::string& error)
{
    try {
        Parse(text);
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

bool CommandCondition::Evaluate(const std::string& text, ProgramMemory* memory, DataTypes::RobotState* state)
{
    if (state == nullptr)
        throw std::invalid_argument("Command: condition evaluated without a robot state");
    if (!m_Parsed || m_ParsedText != text)
        Parse(text);
    return m_Evaluator.GetCurrentResult(memory, state);
}

} // namespace Zorvan::Programs
