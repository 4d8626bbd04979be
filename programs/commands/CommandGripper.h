#pragma once
// Gripper: sets the target values of the tool axes 1 to 3 in the cycle's
// robot state and hands on at once.
//
// Element: Gripper Nr Position (the first target, clamped to 0..100; 0 when
//          absent or not a number). The second and third targets of an
//          element are 0. A command built by the interpreter keeps its
//          three values as given.
// Threads: [setup] ReadXML; [tick] EvaluateLogic.

#include "programs/commands/Command.h"

#include <array>
#include <string>

namespace Zorvan::Programs {

class CommandGripper : public LogicCommand {
public:
    CommandGripper();
    CommandGripper(float target1, float target2, float target3);

    std::string ToString() const override;
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state) override;
    bool IsCombinable() const override { return true; }

    std::array<float, 3> m_GripperTargets{};
};

} // namespace Zorvan::Programs
