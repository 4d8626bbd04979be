#pragma once
// Joint: a joint-space motion (motion type 0) to nine joint values A1..A6,
// E1..E3 given as attributes, or to the joints of a position variable read
// when the motion is planned. The interpreter's program joint offsets are
// added to the target.
//
// Element: Joint Nr velPercent acc smooth AbortCondition (required)
//          Source ("numerical" default, "variable", any letter case)
//          a1..a6 e1..e3 (numerical) or VariableName (variable).
//
// Threads: [setup] construction and ReadXML; [path thread]
// GetTargetPosition; [tick] EvaluateAbortCondition.

#include "programs/commands/Command.h"
#include "programs/commands/CommandCondition.h"

#include <array>
#include <string>

namespace Zorvan::Programs {

class CommandJoint : public MotionCommand {
public:
    std::vector<const char*> FiniteAttributes() const override
    {
        return {"a1", "a2", "a3", "a4", "a5", "a6", "e1", "e2", "e3", "velPercent", "acc", "smooth"};
    }
    bool PrepareConditions(std::string& error) override { return m_AbortEvaluator.Prepare(m_AbortCondition, error); }
    // The reader's form: all joints 0. The offset pointers (may be null)
    // must outlive the command.
    CommandJoint(std::array<float, 9>* programJointOffset, std::array<float, 6>* programCartOffset);
    // A direct joint motion to joints; the caller sets the motion parameters.
    CommandJoint(std::array<float, 9>* programJointOffset, std::array<float, 6>* programCartOffset,
                 const std::array<float, 9>& joints);

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    MotionType GetMotionType() const override { return JOINT; }
    // Throws when the variable is missing or not a position variable.
    void GetTargetPosition(DataTypes::RobotState* start, DataTypes::RobotState* target, float& vel, float& velPercent,
                           float& acc, float& smooth) override;
    int EvaluateAbortCondition(int cycleMs, DataTypes::RobotState* state) override;

    std::string m_AbortCondition = "false";
    DataTypes::RobotState m_Target;
    std::array<float, 9>* m_ProgramJointOffset;
    std::array<float, 6>* m_ProgramCartOffset;
    std::string m_Source; // "numerical" or "variable" once read; empty means numerical
    std::string m_VariableName;

private:
    CommandCondition m_AbortEvaluator;
};

} // namespace Zorvan::Programs
