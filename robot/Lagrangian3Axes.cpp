/*
 * Supplies the energies and friction of a turning base with a two-link arm, which the base class
 * differences into joint forces. The constructor reads the parameters and converts lengths to
 * metres and offsets to radians once; the energies rely on those units. Both energies derive the
 * two link angles from the joint values by the same formulas, so a change of angle convention has
 * to be made in both.
 */
#include "robot/Lagrangian3Axes.h"

#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cmath>
#include <numbers>

namespace Zorvan::Dynamics {

using Logging::LogLevel;

namespace {
constexpr double DegToRad = std::numbers::pi / 180.0;
constexpr double RadToDeg = 180.0 / std::numbers::pi;
} // namespace

Lagrangian3Axes::Lagrangian3Axes(const tinyxml2::XMLElement* dynamic) : Lagrangian(3)
{
    const tinyxml2::XMLElement* element = dynamic ? dynamic->FirstChildElement("Lagrangian3Axes") : nullptr;
    if (element == nullptr) {
        Log::addError("Lagrangian3Axes: tag Lagrangian3Axes not found in robot ini file - using default values of 1kg "
                      "and 20cm and 9.807N");
        // The defaults are already in metres and radians, so this path must skip the conversions
        // at the end of the constructor.
        return;
    }
    m_Mass1 = XmlUtils::QueryDouble(*element, "Mass1", m_Mass1);
    m_JointLength1 = XmlUtils::QueryDouble(*element, "JointLength1", m_JointLength1);
    m_Mass2 = XmlUtils::QueryDouble(*element, "Mass2", m_Mass2);
    m_JointLength2 = XmlUtils::QueryDouble(*element, "JointLength2", m_JointLength2);
    m_Gravity = XmlUtils::QueryDouble(*element, "Gravity", m_Gravity);
    m_Offset1 = XmlUtils::QueryDouble(*element, "Offset1", m_Offset1);
    m_Offset2 = XmlUtils::QueryDouble(*element, "Offset2", m_Offset2);
    m_AxisScale1 = XmlUtils::QueryDouble(*element, "AxisScale1", m_AxisScale1);
    m_AxisScale2 = XmlUtils::QueryDouble(*element, "AxisScale2", m_AxisScale2);
    m_Friction[0] = XmlUtils::QueryDouble(*element, "Friction0", m_Friction[0]);
    m_Friction[1] = XmlUtils::QueryDouble(*element, "Friction1", m_Friction[1]);
    m_Friction[2] = XmlUtils::QueryDouble(*element, "Friction2", m_Friction[2]);
    m_JointLength1 /= 1000.0;
    m_JointLength2 /= 1000.0;
    // The scales stay out of this: they multiply the joint value alone, not the offset. An Offset1
    // of 90 is stored as about 1.571.
    m_Offset1 *= DegToRad;
    m_Offset2 *= DegToRad;

    Log::instance()->addInternal(LogLevel::INFO, "Lagrangian3Axes: Friction = %4.2f", m_Friction[0]);
    // The offset as stored, in radians.
    Log::instance()->addInternal(LogLevel::INFO,
                                 "Lagrangian3Axes: Friction = %4.2f   JointLength = %4.2f m   Mass = %4.2f kg   "
                                 "Offset = %4.2f°   AxisScale = %4.2f",
                                 m_Friction[1], m_JointLength1, m_Mass1, m_Offset1, m_AxisScale1);
    Log::instance()->addInternal(LogLevel::INFO,
                                 "Lagrangian3Axes: Friction = %4.2f   JointLength = %4.2f m   Mass = %4.2f kg   "
                                 "Offset = %4.2f°   AxisScale = %4.2f",
                                 m_Friction[2], m_JointLength2, m_Mass2, m_Offset2, m_AxisScale2);
    Log::instance()->addInternal(LogLevel::INFO, "Lagrangian3Axes: Gravity = %4.2f N", m_Gravity);
}

// Joint 0 plays no part, since turning about the vertical changes no height.
double Lagrangian3Axes::PotentialEnergy(const JointValues& q, const JointValues&, const TimePoint&) const
{
    const double theta1 = m_Offset1 + m_AxisScale1 * q[1] * DegToRad;
    // The second link's angle is also taken from the vertical, so it builds on the first: with
    // zero offsets and unit scales, joints at 30 and 45 degrees give 75 degrees.
    const double phi = theta1 + m_Offset2 + m_AxisScale2 * q[2] * DegToRad;
    const double g = m_Gravity;
    // The first link carries all of the second mass at its end and its own at half its length,
    // hence m2 + m1/2. With 1 kg and 0.2 m for both links, upright, the sum is 2.94 + 0.98 = 3.92
    // J before the degree factor.
    return (g * m_JointLength1 * (m_Mass2 + m_Mass1 / 2.0) * std::cos(theta1) +
            (g / 2.0) * m_JointLength2 * m_Mass2 * std::cos(phi)) *
        RadToDeg;
}

double Lagrangian3Axes::KineticEnergy(const JointValues& q, const JointValues& qdot, const TimePoint&) const
{
    const double theta1 = m_Offset1 + m_AxisScale1 * q[1] * DegToRad;
    const double phi = theta1 + m_Offset2 + m_AxisScale2 * q[2] * DegToRad;
    const double w0 = qdot[0] * DegToRad;
    const double w1 = m_AxisScale1 * qdot[1] * DegToRad;
    // The first link carries the second round with it, so the rates add up just as the angles do;
    // the constant offsets drop out.
    const double w12 = w1 + m_AxisScale2 * qdot[2] * DegToRad;
    const double m1 = m_Mass1;
    const double m2 = m_Mass2;
    const double l1 = m_JointLength1;
    const double l2 = m_JointLength2;

    // The sine of a link's angle gives its reach from the base axis, so the w0 terms vanish with
    // both links upright. With theta1 at 90 degrees, w0 = 1 rad/s, 1 kg and 0.2 m, the first
    // link's own term is 0.04 / 8 = 0.005 J before the degree factor.
    const double s1 = std::sin(theta1);
    const double c1 = std::cos(theta1);
    const double sp = std::sin(phi);
    const double cp = std::cos(phi);
    const double w0s = w0 * w0;
    const double w1s = w1 * w1;
    const double w12s = w12 * w12;

    // Point masses at the middle of each link: the elbow moves on a circle of
    // radius l1, the second link's centre adds its own rate about the elbow.
    // The terms in w1^2 sin^2(theta1) and w1*w12 sin(theta1) sin(phi) belong to
    // the elbow (l1^2, l1*l2), and the vertical rate of the second link's
    // centre gives w12^2 sin^2(phi), as the derivation of T gives them.
    return ((m1 * l1 * l1 / 8.0) * (w1s + w0s * s1 * s1) +
            (m2 * l1 * l1 / 2.0) * (w1s * c1 * c1 + w0s * s1 * s1 + w1s * s1 * s1) +
            (m2 * l1 * l2 / 2.0) * (w1 * w12 * c1 * cp + w0s * s1 * sp + w1 * w12 * s1 * sp) +
            (m2 * l2 * l2 / 8.0) * (w12s * cp * cp + w0s * sp * sp + w12s * sp * sp)) *
        RadToDeg;
}

void Lagrangian3Axes::ComputeFriction(JointValues& out, const JointValues&, const JointValues& qdot,
                                      const TimePoint&) const
{
    // ExternalForces reads all nine entries from an array it does not initialise, so joints 3 to 8
    // need their zeros from here.
    out.fill(0.0);
    // The rate is in degrees per second and so is the coefficient's unit: 0.1 at 20 degrees per
    // second gives -2, which ExternalForces subtracts, raising the predicted force by 2.
    for (std::size_t i = 0; i < 3; ++i)
        out[i] = -m_Friction[i] * qdot[i];
}

} // namespace Zorvan::Dynamics
