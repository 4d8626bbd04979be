#pragma once
// Three-axis planar arm: A1 (shoulder), A2 (elbow) and A3 (wrist) turn about
// axes parallel to the base y axis, so the arm moves in the base x-z plane;
// the flange sits lz4 beyond the A3 axis. A1 = A2 = A3 = 0 points the arm
// straight up. Robot-file type keywords "Cartesian3AxisPlane", "QTX3AxisPlane".
//
// Robot file (root "Robot"), read by Init:
//   Kinematic                lz0 lz1 lz2 lz3 lz4
//   SoftwareMinMax           A1Min A1Max A2Min A2Max A3Min A3Max (user format)
//   UnrefMinMaxIgnore        A1 A2 A3
//   JointVelocities[n], JointAccelerations[n], JointAccelerationIncs[n]  A1..A9
//   CartVelocities[n]        VelTrans VelOri
//   CartAccelerations[n]     AccLin AccLinInc AccOri AccOriInc
//   ManufacturerJointConfig  zOffset A1Offset A2Offset A3Offset A1Dir A2Dir A3Dir
//   SINGULARITIES            Center Ellbow
//
// The inverse solution keeps the configuration (front or back, elbow) of the
// last SetJoints; a target that the configuration could only reach as its
// mirror image is refused as out of reach.

#include "kinematics/RobotKinematicSerialArm.h"

namespace Zorvan::Kinematic {

class RobotKinematic3AxisPlane : public RobotKinematicSerialArm<RobotKinematic3AxisPlane>, public StackedArmLengths {
public:
    RobotKinematic3AxisPlane();

    // [tick] The target orientation is turned into the arm plane for the
    // solution; m_Tcp afterwards holds the target as requested.
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override;
    // Turns the tool z axis into the vertical plane through the position.
    void LimitOrientation(DataTypes::Matrix44* pose) const;

    // Largest accepted distance of the wrist point from the arm plane (mm).
    float m_PlaneTolerance = 0.01f;
};

} // namespace Zorvan::Kinematic
