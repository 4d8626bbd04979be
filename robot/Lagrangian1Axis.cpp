/*
 * Models one joint as a pendulum whose parameters are read once, in the constructor. Both energies
 * pick the configured joint out of the nine-entry arrays, and the base class differences them into
 * a force. As neither energy depends on another joint, the forces of the other eight come out as
 * 0.
 */
#include "robot/Lagrangian1Axis.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cmath>
#include <numbers>
#include <string>

namespace Zorvan::Dynamics {

using Logging::LogLevel;

namespace {
constexpr double DegToRad = std::numbers::pi / 180.0;
}

Lagrangian1Axis::Lagrangian1Axis(const tinyxml2::XMLElement* dynamic) : Lagrangian(1)
{
    const tinyxml2::XMLElement* element = dynamic ? dynamic->FirstChildElement("Lagrangian1Axis") : nullptr;
    if (element == nullptr) {
        Log::addError("Lagrangian1Axis: tag Lagrangian1Axis not found in robot ini file - using default values of "
                      "1kg and 20cm and 9.807N");
        // Returns ahead of the division below, so without the element the radius stays 0.2 m.
        return;
    }
    m_Radius = XmlUtils::QueryDouble(*element, "Radius", m_Radius);
    m_Mass = XmlUtils::QueryDouble(*element, "Mass", m_Mass);
    m_Gravity = XmlUtils::QueryDouble(*element, "Gravity", m_Gravity);
    const int axis = XmlUtils::QueryInt(*element, "Axis", m_Axis);
    // The energies index nine-entry joint arrays with it.
    if (axis < 0 || axis > 8)
        Log::instance()->addInternal(LogLevel::ERROR, "Lagrangian1Axis: Axis %d is not a joint 0..8 - using axis 0",
                                     axis);
    else
        m_Axis = axis;
    // The attribute is in millimetres while the energies need metres: a Radius of 350 becomes
    // 0.35.
    m_Radius /= 1000.0;

    Log::addInfo("Lagrangian1Axis: Radius = " + std::to_string(m_Radius) + " m");
    Log::addInfo("Lagrangian1Axis: Mass = " + std::to_string(m_Mass) + " kg");
    Log::addInfo("Lagrangian1Axis: Gravity = " + std::to_string(m_Gravity) + " N");
    Log::instance()->addInternal(LogLevel::INFO, "Lagrangian1Axis: Axis = %i", m_Axis);
}

double Lagrangian1Axis::KineticEnergy(const JointValues&, const JointValues& qdot, const TimePoint&) const
{
    const double omega = qdot[static_cast<std::size_t>(m_Axis)] * DegToRad;
    return 0.5 * m_Mass * m_Radius * m_Radius * omega * omega;
}

double Lagrangian1Axis::PotentialEnergy(const JointValues& q, const JointValues&, const TimePoint&) const
{
    const double theta = q[static_cast<std::size_t>(m_Axis)] * DegToRad;
    // Highest with the rod upright: 1 kg at 0.2 m gives about 1.96 J at 0 degrees, 0 at 90 and
    // -1.96 at 180.
    return m_Mass * m_Gravity * m_Radius * std::cos(theta);
}

} // namespace Zorvan::Dynamics
