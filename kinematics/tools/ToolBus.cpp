#include "kinematics/tools/ToolBus.h"

#include "kinematics/tools/ToolParameters.h"

#include <cmath>

namespace Zorvan::Kinematic::Tool {

void ToolBus::ParseInterfaceConfig(const tinyxml2::XMLElement& interface)
{
    RequireProtocol(m_Protocol, {"bus"}, "ToolAnalog: Wrong protocol type for this type of gripper!");
    ReadIntParameter(interface, "BusID", "ToolAnalog: Could not read parameter \"BusID\"", m_BusID);
    ReadFloatParameter(interface, "GearScale", "ToolAnalog: Could not read parametr \"GearScale\"", m_GearScale);
    ReadFloatParameter(interface, "GearZero", "ToolAnalog: Could not read parameter \"GearZero\"", m_GearZero);
}

void ToolBus::UpdateInternal(DataTypes::RobotState&)
{
    const float target = GetTargetState();
    if (m_StateScale == 0.0f) {
        SetCurrentState(target);
        return;
    }
    // Percent per cycle. A tool file whose MotionMax lies below MotionMin has
    // a negative scale; the step is still a distance, never a direction.
    const float step = std::fabs(m_MotionVel / m_StateScale);
    const float current = GetCurrentState();
    const float d = target - current;
    if (std::fabs(d) < step)
        SetCurrentState(target);
    else if (d > 0.0f)
        SetCurrentState(current + step);
    else if (d < 0.0f)
        SetCurrentState(current - step);
}

} // namespace Zorvan::Kinematic::Tool
