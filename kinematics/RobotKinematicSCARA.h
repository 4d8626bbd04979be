#pragma once
// SCARA robots: shoulder and elbow turn about vertical axes, so the two arm
// links sweep a horizontal plane.
//
//   class                       keyword        joints
//   RobotKinematicSCARALRRR     "SCARA-LRRR"   A1 vertical linear, A2 shoulder, A3 elbow, A4 tool rotation
//                                              (flange z down)
//   RobotKinematicSCARARRLR     "SCARA-RRLR"   the same joints; the flange z axis lies along the last link
//   RobotKinematicSCARARRR      "SCARA-RRR"    A1 shoulder, A2 elbow, A3 tool rotation at a fixed height
//                                              (flange z along the last link)
// A4 of the first two exists only with FourthAxis. A SCARA-LRRR without it
// holds no orientation of its own (m_HasOrientation false): the flange
// points down and turns with the arm, which no target can change, so
// motion commands and paths keep the flange's downward orientation
// (GetDefaultOrientation) and never spend time turning the tool.
//
// The inverse keeps the elbow side of the last SetJoints (the sign of the
// elbow angle wrapped into [-180, 180)); an arm never flips its elbow
// through Cartesian motion. Every turning joint, which the closed form gives
// only modulo 360°, is taken in the turn nearest its committed value, so a
// configured joint offset or limits beyond ±180° cannot make a reachable
// target jump a turn.
//
// Robot file (root "Robot"), read by Init:
//   Kinematic                LRRR: hbase distx1 radius1 radius2 radius3 distz1 distz2 distz3
//                                  distA2A4Singularity FourthAxis
//                            RRLR: hbase distx1 radius1 radius2 radius3 FourthAxis
//                            RRR:  hbase distx1 h1 h2 h3 radius1 radius2 radius3
//   SoftwareMinMax           A1Min A1Max .. A4Max (RRR: .. A3Max), user format
//   UnrefMinMaxIgnore        A1 .. A4 (RRR: .. A3)
//   JointVelocities[n], JointAccelerations[n], JointAccelerationIncs[n]  A1..A9
//   CartVelocities[n]        VelTrans VelOri
//   CartAccelerations[n]     AccLin AccLinInc AccOri AccOriInc
//   ManufacturerJointConfig  zOffset A1Offset.. A1Dir.. (A1..A4; RRR A1..A3)

#include "kinematics/RobotKinematic.h"

namespace Zorvan::Kinematic {

// An angle wrapped into [-180, 180): 180 gives -180, 190 gives -170.
float LimitTo180(float angle);

namespace ArmMath {
struct Transform;
}

// What the three SCARA classes share: geometry of the planar arm, the
// elbow side, the cycle steps of forward and inverse kinematics around the
// class's own chain and solution.
class RobotKinematicSCARA : public RobotKinematic {
public:
    ~RobotKinematicSCARA() override;

    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile,
              int velocitySetting) override;
    // [tick] Joint checks when asked, the chain, the travel axes' shift, the
    // virtual box; commits joints, pose and the elbow side.
    void SetJoints(const JointArray& joints, bool check) override;
    // [tick] Virtual box, travel axes, the class's solution of the flange
    // pose, E1..E3 from joints, the checks; commits the forward pose of the
    // solution. The elbow side stays.
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override;
    // [tick] TCP pose of internal joints (ForwardKin).
    bool ForwardPose(const JointArray& internal, DataTypes::Matrix44& tcp) override;
    // [setup] Stops at the first failure (already a serious fail).
    virtual void ReadIniFile(const std::string& path) = 0;

    // Internal joints to the TCP pose (tool included, no travel axes).
    void ForwardKin(const JointArray& q, DataTypes::Matrix44& out) const;
    // Flange pose to the internal joints of the robot; the other slots are
    // not touched. Throws OutOfReachException (and GenericSingularity for
    // SCARA-LRRR).
    void InverseKin(const DataTypes::Matrix44& flange, JointArray& q);

    float hbase = 200.0f; // shoulder frame height above the base with A1 at 0
    float distx1 = 70.0f; // x of the shoulder axis
    float radius1 = 120.0f; // shoulder axis to elbow axis
    float radius2 = 100.0f; // elbow axis to the next axis
    float radius3 = 30.0f; // last link
    // Elbow side for the inverse: the last SetJoints had a negative elbow.
    bool m_ElbowNegative = true;
    // "InvKin: OutofReach" was written since the last successful SetPosition.
    bool m_OutOfReachLogged = false;

protected:
    // elbowSlot: the joint whose sign is the elbow side.
    RobotKinematicSCARA(const char* kinematicType, int joints, const char* initLabel, int elbowSlot);
    RobotKinematicSCARA(const RobotKinematicSCARA&) = default;

    // [tick] The class's chain: flange pose of internal joints.
    virtual void Flange(const JointArray& q, ArmMath::Transform& flange) const = 0;
    // [tick] The class's inverse: internal joints of a flange pose.
    virtual void SolveFlange(const ArmMath::Transform& flange, JointArray& q) = 0;
    // [tick] The joint checks of the cycle (inverse: after SetPosition's solution).
    virtual void CheckCycleJoints(const JointArray& q, bool inverse);

    // Shoulder and elbow (internal degrees) that put the wrist at (wx, wy) on
    // the elbow side m_ElbowNegative, each in the turn nearest its committed
    // joint (slots shoulder and shoulder + 1). Throws OutOfReachException
    // (logging once) for a wrist beyond the stretched arm less 5 mm, on the
    // shoulder axis or inside the folded arm.
    void SolveArm(double wx, double wy, int shoulderSlot, double& shoulder, double& elbow);
    // The robot file's shared reading: the file, Kinematic (the shared
    // lengths, then readKinematic), SoftwareMinMax (its line FATAL, or ERROR
    // when minMaxError), UnrefMinMaxIgnore, the velocities and
    // ManufacturerJointConfig, for the first joints joints.
    void ReadScaraFile(const std::string& path, bool minMaxError, int joints,
                       const std::function<void(const tinyxml2::XMLElement&)>& readKinematic);

private:
    const char* m_InitLabel;
    int m_ElbowSlot;
};

class RobotKinematicSCARALRRR final : public RobotKinematicSCARA {
public:
    RobotKinematicSCARALRRR();
    ~RobotKinematicSCARALRRR() override;
    std::unique_ptr<RobotKinematic> clone() const override;
    void ReadIniFile(const std::string& path) override;
    // (1, -1, -1): the flange pointing down.
    DataTypes::Vector3 GetDefaultOrientation() const override;

    // The joint checks with A3 and A4 in user format, the others internal.
    void CheckJointsSCARALRRR(const JointArray& q, bool rollover);

    float distz1 = 0.0f; // height step shoulder frame -> elbow frame
    float distz2 = 0.0f; // elbow frame -> A4 frame
    float distz3 = 0.0f; // A4 frame -> flange
    float distA2A4Singularity = 25.0f;
    bool FourthAxis = false;

protected:
    void Flange(const JointArray& q, ArmMath::Transform& flange) const override;
    void SolveFlange(const ArmMath::Transform& flange, JointArray& q) override;
    void CheckCycleJoints(const JointArray& q, bool inverse) override;
};

class RobotKinematicSCARARRLR final : public RobotKinematicSCARA {
public:
    RobotKinematicSCARARRLR();
    ~RobotKinematicSCARARRLR() override;
    std::unique_ptr<RobotKinematic> clone() const override;
    void ReadIniFile(const std::string& path) override;

    bool FourthAxis = false;

protected:
    void Flange(const JointArray& q, ArmMath::Transform& flange) const override;
    void SolveFlange(const ArmMath::Transform& flange, JointArray& q) override;
};

class RobotKinematicSCARARRR final : public RobotKinematicSCARA {
public:
    RobotKinematicSCARARRR();
    ~RobotKinematicSCARARRR() override;
    std::unique_ptr<RobotKinematic> clone() const override;
    void ReadIniFile(const std::string& path) override;

    float h1 = 0.0f; // height steps of the three links
    float h2 = 0.0f;
    float h3 = 0.0f;

protected:
    void Flange(const JointArray& q, ArmMath::Transform& flange) const override;
    // A wrist off the arm's plane is out of reach.
    void SolveFlange(const ArmMath::Transform& flange, JointArray& q) override;
};

} // namespace Zorvan::Kinematic
