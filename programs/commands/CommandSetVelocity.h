#pragma once
// SetVel: sets the velocity set-point of one external axis (E1..E3), so a
// conveyor or turntable runs at that speed while the program goes on. It
// moves nothing itself and hands on at once.
//
// Element: SetVel Nr Joint (0 = E1 .. 2 = E3) Vel (axis units per second)
//          Acc (read, not applied). A missing or unparsable attribute makes
//          the command invalid without a line of its own; an axis outside
//          0..2 is refused with "invalid joint number".
// Threads: [setup] ReadXML and the joint limits; [tick] EvaluateLogic.

#include "programs/commands/Command.h"

#include <string>

namespace Zorvan::Programs {

class CommandSetVelocity : public LogicCommand {
public:
    CommandSetVelocity();

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    // Writes setpointJointVel[6 + m_Axis] = m_VelUnits clamped to the axis's
    // maximum velocity either way; returns m_Successor1.
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return true; }

    int m_Axis = 0; // 0 = E1, 1 = E2, 2 = E3
};

} // namespace Zorvan::Programs
