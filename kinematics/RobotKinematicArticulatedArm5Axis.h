#pragma once
// Five-axis articulated arm: A1 turns about the base's vertical axis, A2, A3
// and A4 bend about parallel horizontal axes, A5 turns the flange about its
// own axis. The approach axis must lie in the arm's vertical plane, so every
// target orientation is first made reachable: by projecting the approach
// axis into that plane (standard) or by turning the whole target about the
// vertical (type 2, also for tools whose TCP lies off the flange axis).
// Robot-file type keywords "ArticulatedArm5Axis", "QTXPavik5".
//
// Robot file (root "Robot"), read by Init:
//   Kinematic                lz0 lz1 lz2 lz3 lz4 lz5 ly0, TCPXDirToFront,
//                            WristRedundancyHandling ("standard", "type1", "type2")
//   SoftwareMinMax           A1Min A1Max .. A5Min A5Max (user format)
//   UnrefMinMaxIgnore        A1 .. A5
//   JointVelocities[n], JointAccelerations[n], JointAccelerationIncs[n]  A1..A9
//   CartVelocities[n]        VelTrans VelOri
//   CartAccelerations[n]     AccLin AccLinInc AccOri AccOriInc
//   ManufacturerJointConfig  zOffset A1Offset..A5Offset A1Dir..A5Dir
//   SINGULARITIES            Center Ellbow
//
// A lateral wrist offset ly0 puts the flange axis ly0 beside the arm plane;
// the inverse solution and both orientation limits take it into account.

#include "kinematics/KinematicState.h"
#include "kinematics/RobotKinematicSerialArm.h"

namespace Zorvan::Kinematic {

// Type-2 orientation limiting refuses to go from an upright target straight
// to a free one: a joint motion has to come in between. Code -1 (General).
class WristRedundancyException : public KinematicException {
public:
    WristRedundancyException();
};

class RobotKinematicArticulatedArm5Axis : public RobotKinematicSerialArm<RobotKinematicArticulatedArm5Axis> {
public:
    RobotKinematicArticulatedArm5Axis();

    // [tick] Leaves the type-2 search free (also when the joints are
    // refused), then as every serial arm.
    void SetJoints(const JointArray& joints, bool check) override;
    // [tick] Commits the target as requested (not the limited orientation).
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override;

    // Flange pose of the target with its approach axis projected into the arm plane.
    DataTypes::Matrix44 LimitOrientationStandard(const DataTypes::Matrix44& target) const;
    // Flange pose of the target turned about the vertical until the approach
    // axis lies in the arm plane; throws WristRedundancyException, and
    // OutOfReachException when no turn brings it there.
    DataTypes::Matrix44 LimitOrientationType2(const DataTypes::Matrix44& target);
    // The pose with its orientation turned about the base z axis (radians).
    DataTypes::Matrix44 RotateFlangeZ(double angle, const DataTypes::Matrix44& pose) const;
    // Misalignment (radians) of the flange approach axis with the arm plane
    // after turning the target by angle.
    double GetErrorForAngle(double angle, const DataTypes::Matrix44& target) const;

    int m_WristRedundancy = 0; // 0 standard, 1 type 2
    int m_Type2State = 0; // 0 initial, 1 upright, 2 free
    float lz0 = 122.15f; // A2 axis height, first part (mm)
    float lz1 = 76.3f; // A2 axis height, second part
    float lz2 = 350.0f; // upper arm: A2 axis to A3 axis
    float lz3 = 45.0f; // forearm: A3 axis to A4 axis
    float lz4 = 0.0f; // A4 axis to flange, first part
    float lz5 = 80.0f; // A4 axis to flange, second part
    float ly0 = 0.0f; // lateral offset of the wrist
};

} // namespace Zorvan::Kinematic
