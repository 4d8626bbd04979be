/*
 * Drives a gripper through an open and a close output, with state 100 for open and 0 for closed.
 * ParseInterfaceConfig fixes the channels before the cycles start. UpdateInternal then compares
 * the outputs with the levels it last wrote, turns a difference into a new target, and writes both
 * outputs back as opposites. A target set from elsewhere takes the same path.
 */
#include "kinematics/tools/ToolTwoChannelDigital.h"

#include "core/RobotState.h"
#include "kinematics/tools/ToolParameters.h"

#include <cmath>

namespace Zorvan::Kinematic::Tool {

ToolTwoChannelDigital::ToolTwoChannelDigital()
{
    SetTargetState(100.0f);
    SetCurrentState(100.0f);
}

void ToolTwoChannelDigital::ParseInterfaceConfig(const tinyxml2::XMLElement& interface)
{
    RequireProtocol(m_Protocol, {"digital2channel"},
                    "ToolTwoChannelDigital: Wrong protocol type for this type of gripper!");
    m_ChannelEnable =
        ReadChannel(interface, "ChannelEnable", "ToolTwoChannelDigital: Could not read parameter \"ChannelEnable\"");
    m_ChannelOpen =
        ReadChannel(interface, "ChannelOpen", "ToolTwoChannelDigital: Could not read parameter \"ChannelOpen\"");
    m_ChannelClose =
        ReadChannel(interface, "ChannelClose", "ToolTwoChannelDigital: Could not read parameter \"ChannelClose\"");
}

void ToolTwoChannelDigital::UpdateInternal(DataTypes::RobotState& state)
{
    const bool openValid = m_ChannelOpen >= 0;
    const bool closeValid = m_ChannelClose >= 0;
    if (m_FirstCycle) {
        m_FirstCycle = false;
        // Both outputs alike at start: the gripper's position is unknown.
        if (openValid && closeValid && state.dOuts[m_ChannelOpen] == state.dOuts[m_ChannelClose]) {
            // At 50 the target equals m_LastTarget and the remembered levels match the outputs, so
            // nothing is written until a command arrives.
            SetTargetState(50.0f);
            SetCurrentState(50.0f);
            m_OpenOut = state.dOuts[m_ChannelOpen];
            m_CloseOut = state.dOuts[m_ChannelClose];
            m_LastTarget = 50.0f;
        }
    }

    bool changed = false;
    if (openValid && state.dOuts[m_ChannelOpen] != m_OpenOut) {
        SetTargetState(state.dOuts[m_ChannelOpen] ? 100.0f : 0.0f);
        changed = true;
    }
    // The close output wins when both were switched in the same cycle.
    if (closeValid && state.dOuts[m_ChannelClose] != m_CloseOut) {
        SetTargetState(state.dOuts[m_ChannelClose] ? 0.0f : 100.0f);
        changed = true;
    }

    const float target = GetTargetState();
    // A target between the ends snaps: 30 gives state 0 and the close output on, while the target
    // itself stays 30.
    if (changed || std::fabs(target - m_LastTarget) > 0.01f) {
        SetCurrentState(target >= 50.0f ? 100.0f : 0.0f);
        m_LastTarget = target;
        // Remembering the written levels keeps the next cycle from taking its own writes for a
        // command.
        m_OpenOut = target >= 50.0f;
        m_CloseOut = !m_OpenOut;
        if (openValid)
            state.dOuts[m_ChannelOpen] = m_OpenOut;
        if (closeValid)
            state.dOuts[m_ChannelClose] = m_CloseOut;
    }
    if (m_ChannelEnable >= 0)
        state.dOuts[m_ChannelEnable] = true;
}

} // namespace Zorvan::Kinematic::Tool
