#pragma once
// Matrix ... MatrixEnd: runs its block once for every point of a pallet
// grid spanned by three position variables, row by row ((0,0), (1,0), ...,
// (CntX-1,0), (0,1), ...). Before each pass it writes the grid point into
// the target variable and x and y into the two counter variables. The
// points are read at the first pass of a run only, so changing them during
// a run takes effect with the next run. The grid lives in the command (not
// in the program memory's definitions) and follows the same grid rule.
//
// Links (the program reader sets them): m_Successor2 the block's first
// command (the Matrix itself for an empty block), m_Successor1 the command
// after MatrixEnd (-2 at the end of the program); the block's last command
// leads back to the Matrix.
//
// Element: Matrix Nr CntX CntY VarPointA VarPointB VarPointC VarTargetPos
//          VarCntX VarCntY; the six names are required, counts below 1 are
//          refused.
// Threads: [setup] ReadXML; [tick] EvaluateLogic, which allocates nothing
//          once the target and counter variables exist.

#include "programs/MatrixDefinition.h"
#include "programs/MemoryPosition.h"
#include "programs/commands/Command.h"

#include <cstdint>
#include <string>

namespace Zorvan::Programs {

class CommandMatrix : public LogicCommand {
public:
    CommandMatrix();

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // m_Successor2 while the grid runs, m_Successor1 once it is done.
    // Throws std::invalid_argument "CommandMatrix: Variable '<name>' is not
    // defined." for a missing point.
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return true; }

    DataTypes::RobotState m_PointA, m_PointB, m_PointC;
    std::string m_VarPointA = "myPosVar1";
    std::string m_VarPointB = "myPosVar2";
    std::string m_VarPointC = "myPosVar3";
    std::string m_VarTargetPos = "myTargetPos";
    std::string m_VarCntX = "myCounterX";
    std::string m_VarCntY = "myCounterY";
    // Deltas and factors of the current run (the definition's members, with
    // m_PointA as point A).
    MatrixDefinition m_Grid;
    std::int32_t m_CounterX = 0;
    std::int32_t m_CounterY = 0;
    std::int32_t m_CntX = 0;
    std::int32_t m_CntY = 0;

private:
    // A copy of the variable's state; logs and throws when it is missing.
    void GetMemory(const std::string& name, DataTypes::RobotState& out);
    MemoryPosition m_Scratch; // reused variable copy
};

} // namespace Zorvan::Programs
