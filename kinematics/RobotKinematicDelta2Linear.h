#pragma once
// Planar two-rail delta: two straight rails in the x-z plane of the base,
// the left one at negative x (A1) and the right one at positive x (A2),
// each with a carriage on a linear joint (mm from the rail start towards
// the rail end); an arm of fixed length from each carriage meets the other
// at the effector joint, from which the flange hangs at a fixed offset. The
// robot moves in x and z only (tool pointing down); A3 with FourthAxis is
// carried, not computed. Robot-file type keyword "Delta2Linear".
//
// Robot file (root "Robot"), read by Init (RobotKinematicDelta):
//   Kinematic          FourthAxis, mountZ railLUX railLUZ railLDX railLDZ railRUX railRUZ
//                      railRDX railRDZ distStab connDepth lengthJoint tcpLeft tcpRight tcpHeight
//                      (distStab, connDepth, tcpRight kept, unused)
//   SoftwareMinMax     A1Min A1Max A2Min A2Max (user format)
//   UnrefMinMaxIgnore  A1 A2, optional
//   JointVelocities[n], JointAccelerations[n], JointAccelerationIncs[n],
//   CartVelocities[n], CartAccelerations[n]
//
// Forward: the lower intersection of the two arm circles. Inverse: per
// rail the higher of the two rail points at arm length from the effector
// joint (the arm hangs from its carriage; on a level rail the outer one),
// accepted only when the forward computation gives the effector joint back
// as the lower intersection.

#include "kinematics/RobotKinematicDelta.h"

#include <array>

namespace Zorvan::Kinematic {

// Init throws std::invalid_argument for a rail of length 0.
class RobotKinematicDelta2Linear : public RobotKinematicDelta {
public:
    RobotKinematicDelta2Linear();
    ~RobotKinematicDelta2Linear() override;

    std::unique_ptr<RobotKinematic> clone() const override;
    // [tick] Throws OutOfReachException when the arms cannot meet.
    void SetJoints(const JointArray& joints, bool check) override;
    // [tick] Throws std::runtime_error for a target off the y = 0 plane
    // (before any other check), OutOfReachException when a rail cannot
    // reach the effector joint.
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override;
    // x and z move, y does not.
    void GetMoveDirections(bool& x, bool& y, bool& z) const override;
    // Rail points from the dimensions, carriages at the rail starts; throws
    // std::invalid_argument for a rail whose start and end coincide.
    void PrepareKinematic() override;

    // Internal joints to the TCP pose (no checks).
    void ForwardKin(const JointArray& joints, DataTypes::Matrix44& pose) const;
    // A1, A2 of a TCP pose; throws OutOfReachException.
    void InverseKin(const DataTypes::Matrix44& target, JointArray& joints) const;
    // The same with the other carriage point of each rail in other; throws
    // when a rail cannot reach the effector joint and returns false when the
    // higher carriages leave it above their line (not the forward
    // computation's lower point).
    bool InverseKin(const DataTypes::Matrix44& target, JointArray& joints, JointArray& other) const;
    // [tick] ForwardKin; throws OutOfReachException when the arms cannot meet.
    bool ForwardPose(const JointArray& internal, DataTypes::Matrix44& tcp) override;

    // Intersections of two circles in the x-z plane (y of the inputs is
    // ignored, 0 in the outputs): 0 (both points (0, 0, 0)), 1 when they
    // touch (the point twice) or 2.
    int FindCircleCircleIntersections(const DataTypes::Vector3& c1, float r1, const DataTypes::Vector3& c2, float r2,
                                      DataTypes::Vector3& p1, DataTypes::Vector3& p2) const;
    // Intersections of the line through a and b with a circle in the x-z
    // plane: 0 (both (0, 0, 0)), 1 (second (0, 0, 0)) or 2.
    int FindLineCircleIntersections(const DataTypes::Vector3& centre, float radius, const DataTypes::Vector3& a,
                                    const DataTypes::Vector3& b, DataTypes::Vector3& p1, DataTypes::Vector3& p2) const;

    float mountZ = 760.0f; // reference plane the rail heights are measured down from
    float railLUX = 100.0f, railLUZ = 200.0f; // left rail start: x = -railLUX, z = mountZ - railLUZ
    float railLDX = 250.0f, railLDZ = 50.0f; // left rail end
    float railRUX = 100.0f, railRUZ = 200.0f; // right rail start: x = railRUX
    float railRDX = 250.0f, railRDZ = 50.0f; // right rail end
    float lengthJoint = 400.0f; // arm length
    float tcpLeft = 10.0f; // flange x offset from the effector joint
    float tcpHeight = 20.0f; // effector joint above the flange
    float distStab = 30.0f, connDepth = 10.0f, tcpRight = 10.0f; // kept, unused

    // Index 0 left rail, 1 right rail.
    std::array<DataTypes::Vector3, 2> linAxisStart{};
    std::array<DataTypes::Vector3, 2> linAxisEnd{};
    std::array<DataTypes::Vector3, 2> linAxisDirection{};
    // Carriage joint points of the last SetJoints.
    std::array<DataTypes::Vector3, 2> linAxisPos{};

protected:
    bool ReadSections(const RobotFile& file, const tinyxml2::XMLElement& robot,
                      const tinyxml2::XMLElement& kinematic) override;

private:
    DataTypes::Vector3 CarriagePoint(int rail, float joint) const;
    // TCP pose of carriage points; throws OutOfReachException.
    DataTypes::Matrix44 PoseOfCarriages(const DataTypes::Vector3& left, const DataTypes::Vector3& right) const;
};

} // namespace Zorvan::Kinematic
