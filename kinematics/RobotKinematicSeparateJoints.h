#pragma once
// Robots whose joints are driven one by one without a Cartesian relation:
// joint space only. The joints are converted, checked and kept; the TCP
// pose stays the identity, and a Cartesian target is refused (code 99,
// "Motion not allowed") so that a Cartesian motion cannot "succeed" while
// the robot stands still.
//
//   class                                    keywords                                         joints
//   RobotKinematicSeparateJointsLinear       "Parallel2Axis", "SeparateJointsLinear",         linear
//                                            "SeparateJoints"
//   RobotKinematicSeparateJointsRotational   "SeparateJointsRotational"                       rotary (rollover check)
//
// Robot file (root "Robot"), read by Init:
//   BusConfiguration > Joints  NrOfJoints (0..6; the count the bus uses too)
//   SoftwareMinMax             A1Min A1Max .. A6Min A6Max
//   UnrefMinMaxIgnore          A1 .. A6
//   JointVelocities[n], JointAccelerations[n], JointAccelerationIncs[n]  A1..A9
//   CartVelocities[n]          VelTrans VelOri
//   CartAccelerations[n]       AccLin AccLinInc AccOri AccOriInc

#include "kinematics/RobotKinematic.h"

namespace Zorvan::Kinematic {

class RobotKinematicSeparateJoints : public RobotKinematic {
public:
    ~RobotKinematicSeparateJoints() override;

    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile,
              int velocitySetting) override;
    // [tick] Converts, checks (when asked) and keeps the joints.
    void SetJoints(const JointArray& joints, bool check) override;
    // [tick] Always throws MotionNotAllowedException; changes nothing.
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override;

    // Stops at the first failure (already a serious fail).
    void ReadIniFile(const std::string& path);

protected:
    // jointType: 2 linear, 1 rotary, for A1..A6.
    RobotKinematicSeparateJoints(const char* kinematicType, const char* initLabel, int jointType);
    RobotKinematicSeparateJoints(const RobotKinematicSeparateJoints&) = default;

private:
    const char* m_InitLabel;
};

class RobotKinematicSeparateJointsLinear final : public RobotKinematicSeparateJoints {
public:
    RobotKinematicSeparateJointsLinear();
    std::unique_ptr<RobotKinematic> clone() const override;
};

class RobotKinematicSeparateJointsRotational final : public RobotKinematicSeparateJoints {
public:
    RobotKinematicSeparateJointsRotational();
    std::unique_ptr<RobotKinematic> clone() const override;
};

} // namespace Zorvan::Kinematic
