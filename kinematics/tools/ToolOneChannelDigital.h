#pragma once
// A gripper on one digital output: output on = closed (state 0), off = open
// (state 100), plus an optional enable output kept on. A program or an
// operator may command it through the gripper state or by switching the
// output; the two stay consistent. Tool file protocol "digital" or
// "digital1channel"; INTERFACE attributes ChannelEnable, ChannelOpenClose
// (outputs counted from 1).

#include "kinematics/tools/Tool.h"

namespace Zorvan::Kinematic::Tool {

class ToolOneChannelDigital : public Tool {
public:
    // Starts open (state 100).
    ToolOneChannelDigital();

    void ParseInterfaceConfig(const tinyxml2::XMLElement& interface) override;
    // [tick]
    void UpdateInternal(DataTypes::RobotState& state) override;

    // Output indices 0..63, or -1 for none.
    int m_ChannelEnable = -1;
    int m_ChannelOpenClose = -1;
    // The target last taken over; below 0 before the first cycle, so that
    // the first cycle takes any target, a closing one (0) included.
    float m_LastTarget = -1.0f;
    bool m_Closed = false;
};

} // namespace Zorvan::Kinematic::Tool
