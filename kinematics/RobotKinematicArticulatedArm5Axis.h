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
#include "kinematics/RobotKinematic.h"

namespace Zorvan::Kinematic {

// Type-2 orientation limiting refuses to go from an upright target straight
// to a free one: a joint motion has to come in between. Code -1 (General).
class WristRedundancyException : public KinematicException {
public:
    WristRedundancyException();
};

class RobotKinematicArticulatedArm5Axis : public RobotKinematic {
public:
    RobotKinematicArticulatedArm5Axis();
    ~RobotKinematicArticulatedArm5Axis() override;

    std::unique_ptr<RobotKinematic> clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile,
              int velocitySetting) override;
    // [tick]
    void SetJoints(const JointArray& joints, bool check) override;
    // [tick] Commits the target as requested (not the limited orientation).
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override;

    // [tick] W · R · tool of internal joints.
    bool ForwardPose(const JointArray& internal, DataTypes::Matrix44& tcp) override;

    // False when reading stopped at a failure (already a serious fail).
    bool ReadIniFile(const std::string& path);

    // Internal joints throughout. Frame of the A4 axis; stores m_WristCenter.
    void ForwardKinJ1toJ3(const JointArray& joints, DataTypes::Matrix44& out);
    // A4, the lateral offset ly0, A5 and the flange distance lz4 + lz5.
    void ForwardKinJ4toJ6(const JointArray& joints, DataTypes::Matrix44& out) const;
    // TCP pose without linear-axis shift.
    void ForwardKin(const JointArray& joints, DataTypes::Matrix44& out);
    // A1..A3 of a flange pose whose approach axis lies in the arm plane.
    void ComputeA1toA3(const DataTypes::Matrix44& flange, JointArray& joints);
    // A1..A5 of a TCP pose, orientation limited first.
    void InverseKin(const DataTypes::Matrix44& tcp, JointArray& joints);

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
    bool m_KinErrorLogged = false;
    bool m_ConfFront = true;
    bool m_ConfElbow = true;
    DataTypes::Vector3 m_WristCenter{};
    float m_SingCenter = 100.0f; // mm
    float m_SingEllbow = 20.0f; // mm
};

} // namespace Zorvan::Kinematic
