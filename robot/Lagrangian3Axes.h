#pragma once
// A base axis with a two-link arm: joint 0 turns the arm about the vertical
// axis, joints 1 and 2 are the two links, each link a point mass at its
// middle. Link angles are measured from the vertical; the energies carry the
// factor 180/pi, so that derivatives by joint degrees give N m.
//
// Robot file, element Dynamic/Lagrangian3Axes (each attribute optional):
//   Mass1, Mass2 (kg, 1.0), JointLength1, JointLength2 (mm; also the
//   default 0.2 is divided by 1000, which robot files that omit them are
//   tuned to), Gravity (9.807), Offset1, Offset2 (degrees, 0), AxisScale1,
//   AxisScale2 (1.0), Friction0 .. Friction2 (viscous, 0).

#include "robot/Lagrangian.h"

#include <array>

namespace tinyxml2 {
class XMLElement;
}

namespace Zorvan::Dynamics {

class Lagrangian3Axes : public Lagrangian {
public:
    // [setup] dynamic: the robot file's Dynamic element (null: defaults).
    explicit Lagrangian3Axes(const tinyxml2::XMLElement* dynamic);

    double KineticEnergy(const JointValues& q, const JointValues& qdot, const TimePoint& t) const override;
    double PotentialEnergy(const JointValues& q, const JointValues& qdot, const TimePoint& t) const override;
    // -Friction_i x qdot_i for joints 0..2, 0 for the others.
    void ComputeFriction(JointValues& out, const JointValues& q, const JointValues& qdot,
                         const TimePoint& t) const override;

    double m_Mass1 = 1.0; // kg
    double m_JointLength1 = 0.2; // m
    double m_Mass2 = 1.0;
    double m_JointLength2 = 0.2;
    double m_Gravity = 9.807;
    double m_Offset1 = 0.0; // rad
    double m_Offset2 = 0.0;
    double m_AxisScale1 = 1.0;
    double m_AxisScale2 = 1.0;
    std::array<double, 3> m_Friction{};
};

} // namespace Zorvan::Dynamics
