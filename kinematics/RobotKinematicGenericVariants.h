#pragma once
// The concrete numeric six-axis arms: each supplies the forward kinematics
// and the body Jacobian of one arm model as the product of exponentials of
// its built-in joint screws (the robot file's model is not used; only the
// length of its ZeroPos sets the reach radius). Everything else is
// RobotKinematicGenericSixAxis.
//
// RobotKinematicGeneric_KVN_BASICS_0103 (type keyword
// "RobotKinematicGeneric_KVN_BASICS_0103"), joint axes at zero joints, mm:
//   A1 +z through (4, 0, 0)      A4 +x through (0, 0, 284)
//   A2 +y through (19, 0, 139)   A5 -y through (179, 0, 284)
//   A3 +y through (19, 0, 249)   A6 +x through (0, 0, 284)
//   home flange (224, 0, 284), flange x along base -z, z along base +x.
// RobotKinematicGeneric_Dorrin (no type keyword):
//   A1 +z through the origin     A4 +z through the origin
//   A2 +y through (0, 0, 252)    A5 +y through (0, 0, 786)
//   A3 +y through (0, 0, 489)    A6 +z through the origin
//   home flange (0, 0, 912), upright.

#include "kinematics/RobotKinematicGenericSixAxis.h"

#include <array>

namespace Zorvan::Kinematic {

// The products of the joint motions e^[S1]q1 ... e^[Si]qi (i = 0..6) of the
// last joints a variant computed: the solver asks for the pose and then the
// Jacobian at the same joints, and the Jacobian reuses them.
struct ScrewChain {
    std::array<float, 6> q{};
    bool valid = false;
    std::array<Eigen::Matrix3d, 7> rotation{};
    std::array<Eigen::Vector3d, 7> translation{};
};

class RobotKinematicGeneric_KVN_BASICS_0103 : public RobotKinematicGenericSixAxis {
public:
    std::unique_ptr<RobotKinematic> clone() const override;
    // [tick] Radians, internal joints.
    void SymbolicFK(float q1, float q2, float q3, float q4, float q5, float q6) override;
    void SymbolicJac(float q1, float q2, float q3, float q4, float q5, float q6) override;

private:
    ScrewChain m_Chain;
};

class RobotKinematicGeneric_Dorrin : public RobotKinematicGenericSixAxis {
public:
    std::unique_ptr<RobotKinematic> clone() const override;
    // [tick] Radians, internal joints.
    void SymbolicFK(float q1, float q2, float q3, float q4, float q5, float q6) override;
    void SymbolicJac(float q1, float q2, float q3, float q4, float q5, float q6) override;

private:
    ScrewChain m_Chain;
};

} // namespace Zorvan::Kinematic
