#pragma once
// MatrixDefinition: stores a named pallet grid in the program memory,
// spanned by three taught position variables (A the corner and index 0,
// B the far end of x, C the far end of y). It is rebuilt every time the
// command runs, so re-teaching the points and running it again updates the
// pallet. A definition stored by the logic program survives unloading the
// motion program.
//
// Element: MatrixDefinition Nr CntX CntY Name VarPointA VarPointB VarPointC,
//          all required; counts below 1 are refused.
// Threads: [setup] ReadXML; [tick] EvaluateLogic.

#include "programs/MemoryPosition.h"
#include "programs/commands/Command.h"

#include <cstdint>
#include <string>

namespace Zorvan::Programs {

class CommandMatrixDefinition : public LogicCommand {
public:
    CommandMatrixDefinition();

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // Throws ProgramMemory::VariableNotDefined for a missing point (nothing
    // is stored then).
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return true; }

    std::string m_Name = "MyMatrix";
    std::string m_VarPointA = "myPosVar1";
    std::string m_VarPointB = "myPosVar2";
    std::string m_VarPointC = "myPosVar3";
    std::int32_t m_CntX = 0;
    std::int32_t m_CntY = 0;

    // The command runs in the logic program (set by the program reader).
    bool m_InLogicProgram = false;

private:
    bool RunsInLogicInterpreter() const;
    MemoryPosition m_A, m_B, m_C; // reused copies of the points
};

} // namespace Zorvan::Programs
