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

#include "kinematics/RobotKinematic.h"

namespace Zorvan::Kinematic {

class RobotKinematic3AxisPlane : public RobotKinematic {
public:
    RobotKinematic3AxisPlane();
    ~RobotKinematic3AxisPlane() override;

    std::unique_ptr<RobotKinematic> clone() const override;
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile,
              int velocitySetting) override;
    // [tick]
    void SetJoints(const JointArray& joints, bool check) override;
    // [tick] The target orientation is turned into the arm plane for the
    // solution; m_Tcp afterwards holds the target as requested.
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override;

    // [tick] Flange pose of internal joints times the tool transform.
    bool ForwardPose(const JointArray& internal, DataTypes::Matrix44& tcp) override;

    // False when reading stopped at a failure (already a serious fail).
    bool ReadIniFile(const std::string& path);

    // Internal joints throughout. Frame of the A3 axis; stores m_WristCenter.
    void ForwardKinJ1toJ3(const JointArray& joints, DataTypes::Matrix44& out);
    // Ry(A3) followed by the flange distance lz4.
    void ForwardKinJ4toJ6(const JointArray& joints, DataTypes::Matrix44& out) const;
    // Flange pose times the tool transform (TCP, without linear-axis shift).
    void ForwardKin(const JointArray& joints, DataTypes::Matrix44& out);
    // A1 and A2 of a flange pose; throws codes 21 and 22.
    void ComputeA1toA3(const DataTypes::Matrix44& flange, JointArray& out);
    // A1 to A3 of a TCP pose (tool removed here); other slots untouched.
    void InverseKin(const DataTypes::Matrix44& tcp, JointArray& out);
    // Turns the tool z axis into the vertical plane through the position.
    void LimitOrientation(DataTypes::Matrix44* pose) const;

    float lz0 = 0.0f; // base to shoulder, first part (mm)
    float lz1 = 0.0f; // base to shoulder, second part
    float lz2 = 0.0f; // upper arm: A1 axis to A2 axis
    float lz3 = 0.0f; // forearm: A2 axis to A3 axis
    float lz4 = 0.0f; // A3 axis to flange
    // Half-width of the square around the base z axis the wrist point must leave (mm).
    float m_SingCenter = 0.0f;
    // Margin taken off the stretched length lz2 + lz3 (mm).
    float m_SingEllbow = 0.0f;
    // Largest accepted distance of the wrist point from the arm plane (mm).
    float m_PlaneTolerance = 0.01f;
    // Wrist point (A3 axis) of the last forward or inverse computation.
    DataTypes::Vector3 m_WristCenter{};
    bool m_ConfElbow = true;
    bool m_ConfFront = true;
    bool m_KinErrorLogged = false;
};

} // namespace Zorvan::Kinematic
