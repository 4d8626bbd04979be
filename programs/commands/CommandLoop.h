#pragma once
// Loop: repeats its body a number of times ("Count") or until a condition
// holds ("DIn", tested before every pass). Each evaluation either starts a
// pass (m_Successor2, the body's first command or the loop's own index for
// an empty body) or leaves the loop (m_Successor1); the body's last command
// leads back to the loop. An optional number variable receives the pass
// count: 0 on entry, 1, 2, ... during the passes; it keeps its persistent
// flag.
//
// Element: Loop Nr Mode ("Count" or "DIn", exactly) Times (Count)
//          Condition (DIn) storageVariable (optional).
// Threads: [setup] ReadXML; [tick] EvaluateLogic.

#include "programs/commands/Command.h"
#include "programs/commands/CommandCondition.h"

#include "programs/MemoryPosition.h"

#include <string>

namespace Zorvan::Programs {

class CommandLoop : public LogicCommand {
public:
    bool PrepareConditions(std::string& error) override
    {
        return m_Mode != MODE_CONDITION || m_Evaluator.Prepare(m_Condition, error);
    }
    static constexpr int MODE_COUNT = 0;
    static constexpr int MODE_CONDITION = 1;

    CommandLoop();

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // Throws what the condition evaluator throws, and std::runtime_error
    // "Command Loop: Storage variable <name> is not defined".
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return true; }

    std::string m_Condition;
    int m_Times = -1;
    int m_Count = 0;
    int m_Mode = MODE_COUNT;
    std::string m_StorageVariable;

private:
    void WriteStorage(int value);

    CommandCondition m_Evaluator;
    MemoryPosition m_StorageCopy; // reused, so the cycle does not allocate
};

} // namespace Zorvan::Programs
