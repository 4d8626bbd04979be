#pragma once
// SwitchCase: runs the case whose value range holds a variable's value.
// Case 0 is the range on the SwitchCase element itself, then one case per
// Case or DefaultCase element in file order; the DefaultCase is written
// last and is taken when no earlier range holds. The first evaluation
// enters the case body (or gives the switch's own index for an empty
// case); the last command of every body leads back to the switch, whose
// next evaluation leaves the block through m_Successor1.
//
// Ranges are ordered on reading; equal bounds are widened by ±0.01 when
// tested. The value is read as a float and compared as a double.
//
// Case tables, filled by the program reader: m_Cases one entry per case,
// m_CaseIndices the index of the last command read before each case's body
// (entry 0 the switch's own index; equal neighbours mean an empty case).
// The reader closes a block whose last case has no command with
// MarkLastCaseEmpty, which keeps the entry it replaces by -1 so that the
// case before it is still judged correctly.
//
// Element: SwitchCase Nr Variable ValueMin ValueMax; Case Nr ValueMin
//          ValueMax; DefaultCase Nr.
// Threads: [setup] ReadXML, ReadXMLforCase and the tables; [tick]
// EvaluateLogic.

#include "programs/commands/Command.h"

#include <string>
#include <vector>

namespace Zorvan::Programs {

class CommandSwitchCase : public LogicCommand {
public:
    struct caseElement {
        double valueMin = 0.0;
        double valueMax = 0.0;
        bool isDefault = false;
    };

    CommandSwitchCase();

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // Appends a Case's range or the default case; false (and the switch
    // invalid) for a Case without both bounds, a bound that does not
    // convert, or a second DefaultCase (not appended).
    bool ReadXMLforCase(tinyxml2::XMLElement* element, bool quiet, bool isDefault) override;
    // Throws what reading the variable throws, and std::logic_error when the
    // two case tables do not correspond.
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return true; }

    // [setup] Replaces the last entry of m_CaseIndices by -1 (its case has
    // no command), remembering the entry it had.
    void MarkLastCaseEmpty();

    std::vector<int> m_CaseIndices;
    std::string m_Variable;
    std::vector<caseElement> m_Cases;

private:
    // The entry MarkLastCaseEmpty replaced; NO_ENTRY while none.
    static constexpr int NO_ENTRY = -1000;
    int m_ReplacedLastEntry = NO_ENTRY;
};

} // namespace Zorvan::Programs
