#pragma once
// If: runs one of two branches by a condition. Its first evaluation
// branches (true: m_Successor2, the first command before Else; false:
// m_Successor3, the first command after Else; either is the If's own index
// when that branch is empty); the last command of each branch leads back
// to the If, whose second evaluation leaves the block through m_Successor1.
//
// Element: If Nr Condition (required).
// Threads: [setup] ReadXML; [tick] EvaluateLogic.

#include "programs/commands/Command.h"
#include "programs/commands/CommandCondition.h"

#include <string>

namespace Zorvan::Programs {

class CommandIf : public LogicCommand {
public:
    bool PrepareConditions(std::string& error) override { return m_Evaluator.Prepare(m_Condition, error); }
    CommandIf();

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // Throws what the condition evaluator throws.
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return true; }

    std::string m_Condition;

private:
    CommandCondition m_Evaluator;
};

} // namespace Zorvan::Programs
