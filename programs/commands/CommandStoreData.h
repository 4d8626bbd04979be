#pragma once
// Store: writes a number, an explicit position or the robot's current state
// into a named program variable and hands on at once. A variable that does
// not exist is created (a system variable when the logic program stores
// it, so that it survives clearing the memory); an existing persistent one
// is never overwritten, since taught values must survive a program run.
//
// Element: Store Nr Type ("number" or "position", exactly) Name
//          Persistent (exactly "true" makes a new variable persistent)
//          Value (number: a float, 0 when absent or not a number;
//                 position: "x y z A B C", anything that does not give six
//                 numbers, or no Value at all, stores the current state)
//          ValueJoints (explicit position: "A1 .. A6 E1 E2 E3", nine
//                 zeros when absent or short).
// Threads: [setup] ReadXML; [tick] EvaluateLogic (no allocation once the
//          variable exists).

#include "programs/MemoryPosition.h"
#include "programs/commands/Command.h"

#include <array>
#include <string>

namespace Zorvan::Programs {

class CommandStoreData : public LogicCommand {
public:
    CommandStoreData();

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // Logs "ERROR - StoreData: var type not correct!" and returns -2 for a
    // type the reader does not produce; else m_Successor1.
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return true; }

    std::string m_VariableName; // lower case
    std::string m_VariableType; // "number" or "position"
    bool m_Persistent = false;
    bool m_UseCurrentPosition = true;
    std::array<float, 6> m_Pose{}; // x, y, z (mm), A, B, C (degrees)
    std::array<float, 9> m_Joints{}; // A1..A6, E1..E3
    float m_NumberValue = 0.0f;

    // The command runs in the logic program (set by the program reader).
    bool m_InLogicProgram = false;

private:
    bool RunsInLogicInterpreter() const;
    MemoryPosition m_Record; // reused, so the cycle does not allocate
};

} // namespace Zorvan::Programs
