#pragma once
// A gripper that is an axis of the hardware protocol: its position
// set-point is the gripper state, which follows the target at MotionVel
// hardware units per cycle. The robot master adds the axis to the protocol
// with m_BusID, m_GearScale and m_GearZero; this class itself talks to no
// hardware (the protocol sends targetToolAxes[0], which Update writes).
// Tool file protocol "bus"; INTERFACE attributes BusID, GearScale, GearZero.

#include "kinematics/tools/Tool.h"

namespace Zorvan::Kinematic::Tool {

class ToolBus : public Tool {
public:
    ToolBus() = default;

    void ParseInterfaceConfig(const tinyxml2::XMLElement& interface) override;
    // [tick] One step of the current state towards the target.
    void UpdateInternal(DataTypes::RobotState& state) override;

    int m_BusID = -1;
    float m_GearScale = 0.0f;
    float m_GearZero = 0.0f;
};

} // namespace Zorvan::Kinematic::Tool
