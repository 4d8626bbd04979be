#pragma once
// Wait: a time wait, or a wait until a condition holds (no time-out; the
// time is only counted). The first evaluation already counts one cycle, so
// a time wait ends in the first cycle whose accumulated time exceeds the
// duration: 1000 ms at 4 ms ends on the 251st evaluation; 0 or a negative
// duration on the first.
//
// Element: Wait Nr Type ("Time" or "Conditional", exactly) Seconds (Time,
//          a float; truncated to whole milliseconds, at most INT_MAX ms)
//          Condition (Conditional).
// Threads: [setup] construction and ReadXML; [tick] EvaluateLogic.

#include "programs/commands/Command.h"
#include "programs/commands/CommandCondition.h"

#include <string>

namespace Zorvan::Programs {

class CommandWait : public LogicCommand {
public:
    bool PrepareConditions(std::string& error) override
    {
        return m_WaitType != TYPE_CONDITION || m_Evaluator.Prepare(m_Condition, error);
    }
    static constexpr int TYPE_TIME = 0;
    static constexpr int TYPE_CONDITION = 1;

    CommandWait();
    // A time wait of that many milliseconds.
    explicit CommandWait(int milliseconds);

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // Throws what the condition evaluator throws.
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return false; }
    // A time wait counts its cycles only.
    bool UsesProgramMemory() const override { return m_WaitType == TYPE_CONDITION; }

    int m_Duration = 0; // ms
    int m_Elapsed = 0; // ms counted in the current wait (saturates)
    int m_WaitType = TYPE_TIME;
    std::string m_Condition;

private:
    CommandCondition m_Evaluator;
};

} // namespace Zorvan::Programs
