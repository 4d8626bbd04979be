#pragma once
// Rotary delta robot: three motors 120 degrees apart about the base z axis
// swing upper arms (A1..A3, degrees, 0 horizontal outward, positive down);
// lower-arm linkages with ball joints carry the effector, which keeps its
// orientation (tool pointing down). A4 with FourthAxis is carried, not
// computed. Beyond the kinematics it checks the sideways lean of the lower
// arms (linkage) and an optional working space (a sphere cut by a capped
// cylinder about the base z axis). Robot-file type keyword "DeltaRotatory".
//
// Robot file (root "Robot"), read by Init (RobotKinematicDelta):
//   Kinematic          FourthAxis, mountZ lz0 lx1 lx2 ly1 lx3 lx4 lz5
//   Linkage            MaxAngle MaxReachRemaining
//   SoftwareMinMax     A1Min A1Max .. A3Min A3Max (user format)
//   UnrefMinMaxIgnore  A1 .. A3, optional
//   WorkingSpace       IgnoreInJointMode SphereOffsetZ SphereRadius CylinderRadius
//                      CylinderZMax, optional
//   JointVelocities[n], JointAccelerations[n], JointAccelerationIncs[n],
//   CartVelocities[n], CartAccelerations[n]
// The working-space test uses the tool's TCP offset (translation of the
// tool matrix).

#include "kinematics/RobotKinematicDelta.h"

#include <array>

namespace Zorvan::Kinematic {

class RobotKinematicDeltaRot : public RobotKinematicDelta {
public:
    RobotKinematicDeltaRot();
    ~RobotKinematicDeltaRot() override;

    std::unique_ptr<RobotKinematic> clone() const override;
    // [tick] Throws TrilaterationException (arms cannot meet), with check the
    // joint checks, virtual box and OutOfWorkingSpace, and always
    // LinkageLimitedException.
    void SetJoints(const JointArray& joints, bool check) override;
    // [tick] Keeps the stored rotation and A4. Throws the virtual box,
    // OutOfWorkingSpace, OutOfReachException (per arm), the linkage and the
    // joint checks, in this order.
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override;
    // Effector joints, shoulder and upper arm of arm 0 from the dimensions.
    void PrepareKinematic() override;

    // Internal joints to the TCP pose; stores the elbow points.
    void ForwardKin(const JointArray& joints, DataTypes::Matrix44& pose);
    // A1..A3 of a TCP pose into the first three entries.
    void InverseKin(const DataTypes::Matrix44& target, JointArray& joints) const;
    // Joint angle of one arm for the flange point v in that arm's frame
    // (y mirrored, z measured down from mountZ); throws OutOfReachException,
    // also when the arm's triangle does not exist.
    float ComputeOneJoint(int arm, const DataTypes::Vector3& v) const;
    // The same, with the angle of the elbow on the other side in other.
    float ComputeOneJoint(int arm, const DataTypes::Vector3& v, float& other) const;
    // [tick] The TCP pose of internal joints; throws TrilaterationException
    // when the arms cannot meet. Stores no elbow points.
    bool ForwardPose(const JointArray& internal, DataTypes::Matrix44& tcp) override;
    // 0 inside the working space or without one, else a positive measure
    // that grows outwards.
    float GetWorkingSpaceDistance(const DataTypes::Vector3& point) const;
    // Throws LinkageLimitedException for the first lower arm leaning
    // sideways by more than MaxAngle (flange point in base coordinates).
    void CheckLinkages(const JointArray& joints, const DataTypes::Vector3& flange) const;

    float mountZ = 1200.0f; // motor mounting plane above the base frame
    float lz0 = 97.0f; // shoulder axes below mountZ
    float lx1 = 153.0f; // shoulder axes from the base z axis
    float lx2 = 280.0f; // upper arm
    float ly1 = 55.0f; // kept, unused
    float lx3 = 750.0f; // lower arm
    float lx4 = 50.0f; // effector joints from the flange point
    float lz5 = 6.5f; // effector joints above the flange point
    float MaxAngle = 30.0f; // degrees, sideways lean of a lower arm
    float MaxReachRemaining = 20.0f; // reach margin of the inverse (mm)
    bool IgnoreInJointMode = false; // SetJoints skips the working space
    float SphereOffsetZ = 0.0f;
    float SphereRadius = 0.0f;
    float CylinderRadius = 0.0f;
    float CylinderZMax = 0.0f;

    std::array<DataTypes::Vector3, 3> tcpJointOffset{};
    DataTypes::Vector3 shoulderPos{};
    DataTypes::Vector3 upperArm{};
    // Elbow points of the last forward computation, shoulder frame.
    std::array<DataTypes::Vector3, 3> elbowPos{};

protected:
    bool ReadSections(const RobotFile& file, const tinyxml2::XMLElement& robot,
                      const tinyxml2::XMLElement& kinematic) override;

private:
    // Flange point (base frame) of internal joints; stores the elbows.
    DataTypes::Vector3 FlangePoint(const JointArray& joints);
    DataTypes::Vector3 FlangePoint(const JointArray& joints, std::array<DataTypes::Vector3, 3>& elbows) const;
    // A1..A3 into joints (those of the other elbows into other); returns the
    // flange point of the target.
    DataTypes::Vector3 SolveJoints(const DataTypes::Matrix44& target, JointArray& joints) const;
    DataTypes::Vector3 SolveJoints(const DataTypes::Matrix44& target, JointArray& joints, JointArray& other) const;
    // Working-space distance of a TCP position with the tool's offset added.
    float ToolWorkingSpaceDistance(const DataTypes::Vector3& tcp) const;
};

} // namespace Zorvan::Kinematic
