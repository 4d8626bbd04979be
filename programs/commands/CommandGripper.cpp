/*
 * Reads one gripper position, forces it into the permitted range and later copies three tool axis
 * targets into the robot state. Evaluation does not wait for the gripper to arrive; it returns the
 * successor in the same call.
 */
#include "programs/commands/CommandGripper.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstdio>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandGripper::CommandGripper() { m_TypeName = "CommandGripper"; }

CommandGripper::CommandGripper(float target1, float target2, float target3) : CommandGripper()
{
    m_GripperTargets = {target1, target2, target3};
}

std::string CommandGripper::ToString() const
{
    char text[256];
    std::snprintf(text, sizeof text, "Command Gripper position: %f %f %f - Pre: %d - Succ: %d %d %d",
                  static_cast<double>(m_GripperTargets[0]), static_cast<double>(m_GripperTargets[1]),
                  static_cast<double>(m_GripperTargets[2]), m_Predecessor, m_Successor1, m_Successor2, m_Successor3);
    return text;
}

void CommandGripper::ReadXMLSpecific(tinyxml2::XMLElement* element, bool)
{
    const int nr = XmlUtils::QueryInt(*element, "Nr", 0);
    float position = 0.0f;
    // "nan" is no number either: it would reach the gripper as its target.
    if (!XmlUtils::ParseFloat(element->Attribute("Position"), position) || std::isnan(position))
        position = 0.0f;
    // Both comparisons are false for a NaN, which is why it had to be replaced before this clamp.
    // A position of 130 becomes 100 and -5 becomes 0.
    if (position > 100.0f)
        position = 100.0f;
    else if (position < 0.0f)
        position = 0.0f;
    m_GripperTargets = {position, 0.0f, 0.0f};
    Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: Gripper Position %.1lf", nr,
                                 static_cast<double>(m_GripperTargets[0]));
    m_Valid = true;
}

int CommandGripper::EvaluateLogic(int, DataTypes::RobotState* state)
{
    // All three targets are overwritten, so a command read from XML also sets the second and third
    // to 0.
    state->targetToolAxes = m_GripperTargets;
    return m_Successor1;
}

} // namespace Zorvan::Programs
