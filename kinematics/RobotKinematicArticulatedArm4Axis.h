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

#include "kinematics/RobotKinematic.h"

namespace Zorvan::Kinematic {

class RobotKinematicArticulatedArm4Axis : public RobotKinematic {
public:
    RobotKinematicArticulatedArm4Axis();
    ~RobotKinematicArticulatedArm4Axis() override;

    std::unique_ptr<RobotKinematic> clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile,
              int velocitySetting) override;
    // [tick]
    void SetJoints(const JointArray& joints, bool check) override;
    // [tick] Commits the forward pose of the solution: the orientation-limited
    // target, turned by half a turn about its approach axis in the back
    // configuration.
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override;

    // [tick] W · R · tool of internal joints.
    bool ForwardPose(const JointArray& internal, DataTypes::Matrix44& tcp) override;

    // False when reading stopped at a failure (already a serious fail).
    bool ReadIniFile(const std::string& path);

    // Internal joints throughout. Frame of the A4 axis; stores m_WristCenter.
    void ForwardKinJ1toJ3(const JointArray& joints, DataTypes::Matrix44& out);
    // Ry(A4) followed by the flange distance lz4.
    void ForwardKinJ4toJ6(const JointArray& joints, DataTypes::Matrix44& out) const;
    // TCP pose without linear-axis shift.
    void ForwardKin(const JointArray& joints, DataTypes::Matrix44& out);
    // A1..A3 of a flange pose; throws codes 21 and 22.
    void ComputeA1toA3(const DataTypes::Matrix44& flange, JointArray& joints);
    // A1..A4 of a TCP pose whose approach axis lies in the arm plane.
    void InverseKin(const DataTypes::Matrix44& tcp, JointArray& joints);
    // Turns the approach axis into the vertical plane through the position.
    void LimitOrientation(DataTypes::Matrix44* pose) const;

    float lz0 = 0.0f; // A2 axis height, first part (mm)
    float lz1 = 0.0f; // A2 axis height, second part
    float lz2 = 0.0f; // upper arm: A2 axis to A3 axis
    float lz3 = 0.0f; // forearm: A3 axis to A4 axis
    float lz4 = 0.0f; // A4 axis to flange
    float m_SingCenter = 0.0f; // mm
    float m_SingEllbow = 0.0f; // mm
    DataTypes::Vector3 m_WristCenter{};
    bool m_ConfElbow = true;
    bool m_ConfFront = true;
    bool m_KinErrorLogged = false;
};

} // namespace Zorvan::Kinematic
