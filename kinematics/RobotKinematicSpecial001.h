#pragma once
// Four-joint machine working in cylinder coordinates: A1 a radial linear
// axis, A2 a vertical linear axis (mm), A3 turns the tool about the
// vertical, A4 turns the whole arm about the base z axis (degrees). Joint
// values are used as given (no offsets or directions). Robot-file type
// keyword "Special001".
//
// Robot file (root "Robot"), read by Init:
//   Kinematic          y0 z0 x4 y4 z4 z3 z5 xOffset yOffset zOFfset
//   SoftwareMinMax     A1Min A1Max .. A4Min A4Max (user format)
//   UnrefMinMaxIgnore  A1 .. A4, optional
//   JointVelocities[n], JointAccelerations[n], JointAccelerationIncs[n],
//   CartVelocities[n], CartAccelerations[n]
//
// Flange position = Rz(-A4)·(xOffset + A1 - x4, y4 + yOffset - y0,
// zOFfset + A2 + z0 - z3 - z4 - z5), rotation Rz(A3 + 180 - A4). The
// inverse solves the same formula, offsets and lateral term included, on
// the branch (radial coordinate ahead of or behind the A4 axis) of the
// committed joints while it lies inside the limits, else on the other;
// A4 in the turn of its current value (the turn inside its limits nearest
// it when that lies beyond them), A3 in the turn inside its limits nearest
// its committed value.

#include "kinematics/RobotKinematic.h"

namespace Zorvan::Kinematic {

class RobotKinematicSpecial001 : public RobotKinematic {
public:
    RobotKinematicSpecial001();
    ~RobotKinematicSpecial001() override;

    std::unique_ptr<RobotKinematic> clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile,
              int velocitySetting) override;
    // [tick] With check the joint checks (no virtual box).
    void SetJoints(const JointArray& joints, bool check) override;
    // [tick] The virtual box, the forward check, then the joint checks.
    // Throws OutOfReachException for a point nearer the A4 axis than the
    // lateral offset allows.
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override;
    // [tick] ForwardKin.
    bool ForwardPose(const JointArray& internal, DataTypes::Matrix44& tcp) override;

    // False when reading stopped at a failure (already a serious fail).
    bool ReadIniFile(const std::string& path);

    // Joints to the TCP pose (no linear-axis shift, no checks).
    void ForwardKin(const JointArray& joints, DataTypes::Matrix44& pose) const;
    // A1..A4 of a TCP pose (linear-axis shift already removed).
    void InverseKin(const DataTypes::Matrix44& target, JointArray& joints);

    float y0 = 325.0f;
    float z0 = 130.0f;
    float z3 = 100.0f;
    float x4 = 100.0f;
    float y4 = 325.0f;
    float z4 = 80.0f;
    float z5 = 160.0f;
    float xOffset = 0.0f;
    float yOffset = 0.0f;
    float zOFfset = 0.0f;

private:
    // The arm's offset across its radial axis: y4 + yOffset - y0.
    double Lateral() const;
};

} // namespace Zorvan::Kinematic
