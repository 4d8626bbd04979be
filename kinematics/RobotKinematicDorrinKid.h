#pragma once
// The DorrinKid five-joint arm: A1 base yaw, A2 shoulder pitch, A3 upper-arm
// roll, A4 elbow pitch, A5 wrist roll; straight up at zero joints. Forward
// kinematics only: a Cartesian target is refused (code 99, "Motion not
// allowed") and the arm stays where it is. Robot-file type keyword
// "DorrinKid".
//
// Robot file (root "Robot"), read by Init; reading goes on after a missing
// element:
//   Kinematic                lz0 lz1 lz2 lz3 lz4 lz5
//   SoftwareMinMax           A1Min A1Max .. A5Min A5Max (user format)
//   UnrefMinMaxIgnore        A1 .. A5
//   JointVelocities[n], JointAccelerations[n], JointAccelerationIncs[n]  A1..A9
//   CartVelocities[n]        VelTrans VelOri
//   CartAccelerations[n]     AccLin AccLinInc AccOri AccOriInc
//   ManufacturerJointConfig  zOffset A1Offset..A5Offset A1Dir..A5Dir

#include "kinematics/RobotKinematic.h"

#include <array>

namespace Zorvan::Kinematic {

class RobotKinematicDorrinKid final : public RobotKinematic {
public:
    RobotKinematicDorrinKid();
    ~RobotKinematicDorrinKid() override;

    std::unique_ptr<RobotKinematic> clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile,
              int velocitySetting) override;
    // [tick]
    void SetJoints(const JointArray& joints, bool check) override;
    // [tick] Always throws MotionNotAllowedException; changes nothing.
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override;

    void ReadIniFile(const std::string& path);
    // TCP pose (tool included) of internal joints A1..A5.
    void ForwardKin(const JointArray& internalJoints, DataTypes::Matrix44& pose) const;

    // lz0 .. lz5 (mm): the heights of the six links at zero joints.
    std::array<float, 6> linkLengths{122.15f, 76.3f, 350.0f, 45.0f, 0.0f, 80.0f};
};

} // namespace Zorvan::Kinematic
