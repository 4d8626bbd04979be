#pragma once
// A gripper on two digital outputs, one that opens and one that closes,
// plus an optional enable output kept on. After every change the two are
// opposite; both are written only when something changed, so a program may
// switch either output to command the gripper. Tool file protocol
// "digital2channel"; INTERFACE attributes ChannelEnable, ChannelOpen,
// ChannelClose (outputs counted from 1).

#include "kinematics/tools/Tool.h"

namespace Zorvan::Kinematic::Tool {

class ToolTwoChannelDigital : public Tool {
public:
    // Starts open (state 100).
    ToolTwoChannelDigital();

    void ParseInterfaceConfig(const tinyxml2::XMLElement& interface) override;
    // [tick]
    void UpdateInternal(DataTypes::RobotState& state) override;

    // Output indices 0..63, or -1 for none.
    int m_ChannelEnable = -1;
    int m_ChannelOpen = -1;
    int m_ChannelClose = -1;
    // The target last taken over; below 0 before the first cycle, so that
    // the first cycle takes any target, a closing one (0) included.
    float m_LastTarget = -1.0f;
    bool m_OpenOut = false;
    bool m_CloseOut = false;
    bool m_FirstCycle = true;
};

} // namespace Zorvan::Kinematic::Tool
