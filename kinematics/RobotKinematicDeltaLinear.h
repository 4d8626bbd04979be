#pragma once
// Linear delta robot: three straight rails 120 degrees apart about the base
// z axis, each with a carriage on a linear joint (A1..A3, mm from the rail
// start towards the rail end); an arm of fixed length links each carriage
// to the effector, which keeps its orientation (tool pointing down). An
// optional A4 turns the flange about its own axis. Robot-file type keyword
// "DeltaLinear".
//
// Robot file (root "Robot"), read by Init (RobotKinematicDelta):
//   Kinematic          FourthAxis, mountZ distZ1 distZ2 radius1 radius2 lengthJoint
//                      distJoint tcpRadius tcpHeight
//   Linkage            MaxAngle (kept; this class checks no linkage)
//   SoftwareMinMax     A1Min A1Max .. A3Min A3Max (A4Min A4Max with FourthAxis), user format
//   UnrefMinMaxIgnore  A1 .. A3 (A4 with FourthAxis), optional
//   JointVelocities[n], JointAccelerations[n], JointAccelerationIncs[n],
//   CartVelocities[n], CartAccelerations[n]
//
// Forward: the intersection of three spheres (Trilateration). Inverse: per
// rail, the carriage point at arm length from the effector joint on the
// side of the rail start.

#include "kinematics/RobotKinematicDelta.h"

#include <array>

namespace Zorvan::Kinematic {

// Init throws std::invalid_argument for a rail of length 0.
class RobotKinematicDeltaLinear : public RobotKinematicDelta {
public:
    RobotKinematicDeltaLinear();
    ~RobotKinematicDeltaLinear() override;

    std::unique_ptr<RobotKinematic> clone() const override;
    // [tick] Throws TrilaterationException when the arms cannot meet.
    void SetJoints(const JointArray& joints, bool check) override;
    // [tick] Throws OutOfReachException when a rail cannot reach the effector.
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override;
    // Rail and effector points from the dimensions; throws
    // std::invalid_argument for a rail whose start and end coincide.
    void PrepareKinematic() override;

    // Internal joints to the TCP pose (no linear-axis shift, no checks).
    void ForwardKin(const JointArray& joints, DataTypes::Matrix44& pose) const;
    // Internal joint of one rail for a flange point; updates linAxisPos.
    float ComputeOneJoint(int arm, const DataTypes::Vector3& flange);
    // The same, with the joint of the rail's other point at arm length from
    // the effector joint (farther from the rail start) in other.
    float ComputeOneJoint(int arm, const DataTypes::Vector3& flange, float& other);
    // [tick] ForwardKin; throws TrilaterationException when the arms cannot meet.
    bool ForwardPose(const JointArray& internal, DataTypes::Matrix44& tcp) override;
    // A1..A3 of a TCP pose (no A4, no shift, no checks).
    void InverseKin(const DataTypes::Matrix44& target, JointArray& joints);

    float mountZ = 700.0f; // rail mounting plane above the base frame
    float distZ1 = 100.0f; // rail starts below mountZ
    float distZ2 = 200.0f; // rail end below the rail start
    float radius1 = 250.0f; // rail start from the base z axis
    float radius2 = 50.0f; // rail end from the base z axis
    float lengthJoint = 400.0f; // arm length
    float distJoint = 30.0f; // kept, unused
    float tcpRadius = 30.0f; // effector joints from the flange point
    float tcpHeight = 20.0f; // effector joints above the flange point
    float MaxAngle = 30.0f; // kept, unused

    std::array<DataTypes::Vector3, 3> linAxisStart{};
    std::array<DataTypes::Vector3, 3> linAxisEnd{};
    std::array<DataTypes::Vector3, 3> linAxisDirection{};
    std::array<DataTypes::Vector3, 3> tcpJointOffset{};
    // Carriage joint points of the last computation.
    std::array<DataTypes::Vector3, 3> linAxisPos{};

protected:
    bool ReadSections(const RobotFile& file, const tinyxml2::XMLElement& robot,
                      const tinyxml2::XMLElement& kinematic) override;

private:
    DataTypes::Vector3 CarriagePoint(int arm, float joint) const;
    // Trilateration of the carriages of the joints, which it also returns.
    DataTypes::Vector3 FlangePoint(const JointArray& joints, std::array<DataTypes::Vector3, 3>& carriages) const;
};

} // namespace Zorvan::Kinematic
