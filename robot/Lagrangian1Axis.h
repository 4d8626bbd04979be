#pragma once
// A single pendulum joint: a point mass on a massless rod swinging about one
// joint under gravity. Angle 0 points straight up.
//
// Robot file, element Dynamic/Lagrangian1Axis (each attribute optional):
//   Mass (kg, 1.0), Radius (mm; also the default 0.2 is divided by 1000,
//   which robot files that omit it are tuned to), Gravity (9.807), Axis (the
//   joint 0..8, 0).

#include "robot/Lagrangian.h"

namespace tinyxml2 {
class XMLElement;
}

namespace Zorvan::Dynamics {

class Lagrangian1Axis : public Lagrangian {
public:
    // [setup] dynamic: the robot file's Dynamic element (null: defaults).
    explicit Lagrangian1Axis(const tinyxml2::XMLElement* dynamic);

    // T = 1/2 m r^2 w^2, w the joint's rate in rad/s.
    double KineticEnergy(const JointValues& q, const JointValues& qdot, const TimePoint& t) const override;
    // V = m g r cos(theta).
    double PotentialEnergy(const JointValues& q, const JointValues& qdot, const TimePoint& t) const override;
    unsigned RelevantJoint(unsigned) const override { return static_cast<unsigned>(m_Axis); }

    double m_Mass = 1.0; // kg
    double m_Radius = 0.2; // m
    double m_Gravity = 9.807;
    int m_Axis = 0; // the joint, 0..8
};

} // namespace Zorvan::Dynamics
