#pragma once
// MatrixQuery: turns the grid index held in a number variable into the
// position of a named pallet (MatrixDefinition) and writes it to a position
// variable, and the grid coordinates x and y to two number variables
// (created when missing). Index i is x = i mod CntX, y = i div CntX; a
// fractional index is truncated toward zero.
//
// Element: MatrixQuery Nr Name VarIndex VarTargetPos VarCntX VarCntY, all
//          required.
// Threads: [setup] ReadXML; [tick] EvaluateLogic.

#include "programs/MemoryPosition.h"
#include "programs/commands/Command.h"

#include <string>

namespace Zorvan::Programs {

class CommandMatrixQuery : public LogicCommand {
public:
    CommandMatrixQuery();

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // Throws std::runtime_error "Command MatrixQuery: Matrix <name> is not
    // defined", "Command MatrixQuery: Index variable <name> is not defined",
    // "Command MatrixQuery : Index for matrix <name> is out of range: <i> <
    // 0" or "... <i> >= <cntX>x<cntY>", and what reading the index throws.
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return true; }

    std::string m_Name = "MyMatrix";
    std::string m_VarIndex = "Index";
    std::string m_VarTargetPos = "myTargetPos";
    std::string m_VarCntX = "myCounterX";
    std::string m_VarCntY = "myCounterY";

private:
    MemoryPosition m_Target; // reused, so the cycle does not allocate
};

} // namespace Zorvan::Programs
