/*
 * Reads an external axis and a speed from XML and, when the program reaches the command, writes
 * the limited speed into the robot state. The limit comes from m_Limits at execution and not while
 * reading, so m_VelUnits keeps the value as programmed.
 */
#include "programs/commands/CommandSetVelocity.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace Zorvan::Programs {

using Logging::LogLevel;

CommandSetVelocity::CommandSetVelocity() { m_TypeName = "CommandSetVelocity"; }

// Shows the axis counted from one, so m_Axis 0 prints as E1; the info line of the reader prints
// the bare index.
std::string CommandSetVelocity::ToString() const
{
    char text[256];
    std::snprintf(text, sizeof text, "Command SetVelocity: E%d to %0.1f units/s, accel %f - Pre: %d - Succ: %d %d %d",
                  m_Axis + 1, static_cast<double>(m_VelUnits), static_cast<double>(m_Acc), m_Predecessor, m_Successor1,
                  m_Successor2, m_Successor3);
    return text;
}

// Reading goes on after a bad attribute, and the member concerned keeps its former value.
void CommandSetVelocity::ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet)
{
    m_Valid = true;
    int nr = 0;
    if (!XmlUtils::ParseInt(element->Attribute("Nr"), nr))
        m_Valid = false;
    int axis = m_Axis;
    if (XmlUtils::ParseInt(element->Attribute("Joint"), axis))
        m_Axis = axis;
    else
        m_Valid = false;
    float velocity = 0.0f;
    // A NaN would reach the drive as its set-point; it counts as unparsable.
    if (XmlUtils::ParseFloat(element->Attribute("Vel"), velocity) && !std::isnan(velocity))
        m_VelUnits = velocity;
    else
        m_Valid = false;
    float acceleration = 0.0f;
    if (XmlUtils::ParseFloat(element->Attribute("Acc"), acceleration))
        m_Acc = acceleration;
    else
        m_Valid = false;

    // Tests the member, not the parsed number: if Joint is missing, the former axis is checked,
    // and the default 0 passes.
    if (m_Axis < 0 || m_Axis > 2) {
        m_Valid = false;
        Log::instance()->addInternal(LogLevel::ERROR, "Error: Could not read SetVelocity command: %s",
                                     "invalid joint number");
        return;
    }
    if (!quiet)
        Log::instance()->addInternal(LogLevel::INFO, "   Nr. %d: SetVelocity joint %d vel %0.1f acc %0.1f", nr, m_Axis,
                                     static_cast<double>(m_VelUnits), static_cast<double>(m_Acc));
}

// The state must not be null when the axis is valid.
int CommandSetVelocity::EvaluateLogic(int, DataTypes::RobotState* state)
{
    // The reader refuses other axes; a command built otherwise writes nothing.
    if (m_Axis >= 0 && m_Axis <= 2) {
        // The external axes follow six robot joints, so E2, index 1, uses slot 7.
        const std::size_t slot = static_cast<std::size_t>(6 + m_Axis);
        // Held in double: the limit is the robot's exact value.
        const double maximum = std::fabs(m_Limits.jointVel[slot]);
        // fabs keeps the lower bound from exceeding the upper one, which std::clamp requires. With
        // a limit of 180, a speed of 500 becomes 180 and -500 becomes -180.
        state->setpointJointVel[slot] =
            static_cast<float>(std::clamp(static_cast<double>(m_VelUnits), -maximum, maximum));
    }
    return m_Successor1;
}

} // namespace Zorvan::Programs
