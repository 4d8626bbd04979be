/*
 * Keeps one open/close output and the gripper target in step, whichever of them changed.
 * UpdateInternal takes an output change first and turns it into a target, then takes a target
 * change, and finally writes the outputs and the current state.
 */
#include "kinematics/tools/ToolOneChannelDigital.h"

#include "core/RobotState.h"
#include "kinematics/tools/ToolParameters.h"

#include <cmath>

namespace Zorvan::Kinematic::Tool {

ToolOneChannelDigital::ToolOneChannelDigital()
{
    SetTargetState(100.0f);
    SetCurrentState(100.0f);
}

void ToolOneChannelDigital::ParseInterfaceConfig(const tinyxml2::XMLElement& interface)
{
    RequireProtocol(m_Protocol, {"digital", "digital1channel"},
                    "ToolOneChannelDigital: Wrong protocol type for this type of gripper!");
    m_ChannelEnable =
        ReadChannel(interface, "ChannelEnable", "ToolOneChannelDigital: Could not read parameter \"ChannelEnable\"");
    m_ChannelOpenClose = ReadChannel(interface, "ChannelOpenClose",
                                     "ToolOneChannelDigital: Could not read parameter \"ChannelOpenClose\"");
}

void ToolOneChannelDigital::UpdateInternal(DataTypes::RobotState& state)
{
    bool closed = m_Closed;
    if (m_ChannelOpenClose >= 0) {
        // Someone switched the output: it commands the gripper.
        closed = state.dOuts[m_ChannelOpenClose];
        // m_Closed holds what was written last, so a difference means outside switching. It
        // replaces a target set in the same cycle.
        if (closed != m_Closed) {
            SetTargetState(closed ? 0.0f : 100.0f);
            m_Closed = closed;
        }
    }
    const float target = GetTargetState();
    // Only a changed target is evaluated. Going from 100 to 60 stays open, while 40 closes and
    // switches the output on below.
    if (std::fabs(target - m_LastTarget) > 0.01f) {
        m_LastTarget = target;
        m_Closed = target < 50.0f;
        closed = m_Closed;
    }
    if (m_ChannelOpenClose >= 0)
        state.dOuts[m_ChannelOpenClose] = closed;
    if (m_ChannelEnable >= 0)
        state.dOuts[m_ChannelEnable] = true;
    SetCurrentState(m_Closed ? 0.0f : 100.0f);
}

} // namespace Zorvan::Kinematic::Tool
