#pragma once
// Four-axis articulated arm: A1 turns about the base's vertical axis, A2, A3
// and A4 bend about parallel horizontal axes. The approach axis must lie in
// the arm's vertical plane and the rotation about it is fixed by the arm, so
// SetPosition first replaces the target orientation by the nearest such one.
// Robot-file type keywords "ArticulatedArm4Axis", "QTXPavik4".
//
// Robot file (root "Robot"), read by Init:
//   Kinematic                lz0 lz1 lz2 lz3 lz4
//   SoftwareMinMax           A1Min A1Max .. A4Min A4Max (user format)
//   UnrefMinMaxIgnore        A1 .. A4
//   JointVelocities[n], JointAccelerations[n], JointAccelerationIncs[n]  A1..A9
//   CartVelocities[n]        VelTrans VelOri
//   CartAccelerations[n]     AccLin AccLinInc AccOri AccOriInc
//   ManufacturerJointConfig  zOffset A1Offset..A4Offset A1Dir..A4Dir
//   SINGULARITIES            Center Ellbow

#include "kinematics/RobotKinematicSerialArm.h"

namespace Zorvan::Kinematic {

class RobotKinematicArticulatedArm4Axis : public RobotKinematicSerialArm<RobotKinematicArticulatedArm4Axis>,
                                          public StackedArmLengths {
public:
    RobotKinematicArticulatedArm4Axis();

    // [tick] Commits the forward pose of the solution: the orientation-limited
    // target, turned by half a turn about its approach axis in the back
    // configuration.
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override;
    // Turns the approach axis into the vertical plane through the position.
    void LimitOrientation(DataTypes::Matrix44* pose) const;
};

} // namespace Zorvan::Kinematic
