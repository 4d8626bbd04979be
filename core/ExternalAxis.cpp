/*
 * Converts the settings of an external axis between text and enum values and describes an axis in
 * one line. Parsing compares lowered text and reports no error: unknown input falls back to
 * Dependent, Position or Other.
 */
#include "core/ExternalAxis.h"

#include "core/StringUtils.h"

#include <cmath>
#include <sstream>

namespace Zorvan::Hardware {

ExternalAxis::ExternalAxisKinematic ExternalAxis::KinematicFromString(const std::string& text)
{
    return StringUtils::ToLower(text) == "independent" ? Independent : Dependent;
}

std::string ExternalAxis::KinematicToString(ExternalAxisKinematic kinematic)
{
    return kinematic == Dependent ? "Dependent" : "Independent";
}

ExternalAxis::JointMode ExternalAxis::MotionModeFromString(const std::string& text)
{
    std::string lower = StringUtils::ToLower(text);
    if (lower == "velocity")
        return Velocity;
    if (lower == "torque")
        return Torque;
    return Position;
}

std::string ExternalAxis::MotionModeToString(int mode)
{
    // The argument is a plain int, so a value outside the enum is possible; 7, for example, gives
    // "Position", the same fallback as for unknown text.
    if (mode == Velocity)
        return "Velocity";
    if (mode == Torque)
        return "Torque";
    return "Position";
}

ExternalAxis::ControllerType ExternalAxis::ControllerTypeFromString(const std::string& text)
{
    std::string lower = StringUtils::ToLower(text);
    if (lower == "stepper")
        return Stepper;
    if (lower == "bldc")
        return BLDC;
    return Other;
}

std::string ExternalAxis::ControllerTypeToString(int type)
{
    if (type == Stepper)
        return "Stepper";
    if (type == BLDC)
        return "BLDC";
    return "Other";
}

void ExternalAxis::DetectControllerType()
{
    // The float 0.01f widens to slightly less than the double 0.01, so an exact comparison would
    // miss it. The two bands, about 0.009 to 0.011 and 0.3025 to 0.3225, do not overlap.
    double t = m_TempScale;
    if (std::fabs(t - 0.01) < 0.001)
        m_ControllerType = BLDC;
    else if (std::fabs(t - 0.3125) < 0.01)
        m_ControllerType = Stepper;
    else
        m_ControllerType = Other;
}

std::string ExternalAxis::ToString() const
{
    std::ostringstream text;
    text << "ID=" << m_Number << ", CAN-ID=" << m_CanId;
    // The kinematic and the limits are printed in Position mode only.
    if (m_MotionMode == Velocity) {
        text << ", Mode=Velocity";
    } else if (m_MotionMode == Position) {
        text << ", Mode=Position, Type=" << (m_Kinematic == Independent ? "Independent" : "Dependent")
             << ", Min=" << m_Min << ", Max=" << m_Max;
    }
    return text.str();
}

} // namespace Zorvan::Hardware
