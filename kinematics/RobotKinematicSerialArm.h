#pragma once
// What the serial arms share (the three-axis planar arm and the four-, five-
// and six-axis articulated arms): a chain of a wrist frame W (A1 to A3, up to
// the wrist point) and a hand frame R (from there to the flange), the forward
// operations built on it, Init and SetJoints around the arm's own steps, and
// the state the inverse solution keeps (wrist point, configuration,
// singularity margins, the log-once flag).
//
// Each arm's source file defines the members marked as the arm's own as
// specialisations for its class and instantiates the class for it once
// (the shared bodies are in RobotKinematicSerialArm.inl, for the arms'
// sources only), so other sources use the instantiation without seeing
// either.

#include "kinematics/RobotKinematic.h"

namespace tinyxml2 {
class XMLElement;
}

namespace Zorvan::Kinematic {

namespace ArmMath {
struct Transform;
struct ArmFrames;
struct ArmGeometry;
} // namespace ArmMath

template <class Arm>
class RobotKinematicSerialArm : public RobotKinematic {
public:
    std::unique_ptr<RobotKinematic> clone() const override;
    // [setup] BeginArmInit with the arm's label, the arm's defaults,
    // ReadIniFile (a failed read keeps what it had), the joint lines, the
    // limits into internal format, the arm's dimension lines, a blank line.
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile,
              int velocitySetting) override;
    // [tick] Commits the chain of the user joints (checked when asked), then
    // keeps the wrist point and the configuration of the committed joints.
    void SetJoints(const JointArray& joints, bool check) override;
    // [tick] W · R · tool of internal joints.
    bool ForwardPose(const JointArray& internal, DataTypes::Matrix44& tcp) override;

    // Internal joints throughout. W as a matrix; stores m_WristCenter.
    void ForwardKinJ1toJ3(const JointArray& joints, DataTypes::Matrix44& out);
    // R as a matrix.
    void ForwardKinJ4toJ6(const JointArray& joints, DataTypes::Matrix44& out) const;
    // The TCP pose W · R · tool without linear-axis shift; stores m_WristCenter.
    void ForwardKin(const JointArray& joints, DataTypes::Matrix44& out);

    // [setup] The arm's part of the robot file; false when reading stopped at
    // a failure (already a serious fail).
    bool ReadIniFile(const std::string& path);
    // [tick] W and R of internal joints.
    ArmMath::Transform WristFrame(const JointArray& joints) const;
    ArmMath::Transform HandFrame(const JointArray& joints) const;
    // A1 to A3 of a flange pose (the planar arm: A1 and A2); throws codes 21
    // and 22.
    void ComputeA1toA3(const DataTypes::Matrix44& flange, JointArray& joints);
    // The same for a flange pose in double precision.
    void SolveA1toA3(const ArmMath::Transform& flange, JointArray& joints);
    // The arm's joints of a TCP pose (the tool removed here); the other
    // slots keep their values.
    void InverseKin(const DataTypes::Matrix44& tcp, JointArray& joints);

    // Wrist point of the last forward or inverse computation.
    DataTypes::Vector3 m_WristCenter{};
    // Configuration of the last SetJoints, which the inverse solution keeps.
    bool m_ConfElbow = true;
    bool m_ConfFront = true;
    bool m_KinErrorLogged = false;
    // Half-width of the square around the base z axis the wrist point must
    // leave (mm).
    float m_SingCenter = 0.0f;
    // Margin taken off the stretched arm (mm).
    float m_SingEllbow = 0.0f;

protected:
    // initLabel: the header of Init's lines; lines: the format of its joint
    // lines; commitAll: SetJoints commits all nine joints (else the arm's own
    // and E1 to E3).
    RobotKinematicSerialArm(const char* initLabel, JointLines lines, bool commitAll);
    RobotKinematicSerialArm(const RobotKinematicSerialArm&) = default;
    RobotKinematicSerialArm& operator=(const RobotKinematicSerialArm&) = default;

    // ---- The arm's own ------------------------------------------------------
    // Specialised in the arm's source for its class; only the members of this
    // class and of the arm call them. Those with a shared body below serve
    // the arms that do not specialise them.
    // W; shared: the stacked articulated arms' (ArmMath::StackedWristFrame of
    // lz0 to lz3).
    ArmMath::Transform WristFrameOf(const JointArray& joints) const;
    ArmMath::Transform HandFrameOf(const JointArray& joints) const;
    // Its part of the robot file; shared: the stacked arms' (below), with
    // the Kinematic line's lengths and the margins Center and Ellbow, failures
    // named by the kinematic type.
    bool ReadArmFile(const std::string& path);
    // Init's values before the file is read.
    void SetArmDefaults();
    // Init's lines after the limits: the dimensions as read, and what the
    // arm derives from them; shared: the stacked arms' lengths.
    void AfterRead();
    // The dimensions of the shared A1 to A3 solution (ArmMath::SolveArmA1toA3),
    // maxReach the stretched arm's: the shared body takes the margins off.
    ArmMath::ArmGeometry Geometry() const;
    // A1 to A3 of a flange pose; shared: the A1 to A3 solution of Geometry().
    void SolveWrist(const ArmMath::Transform& flange, JointArray& joints);
    // The arm's joints of a flange pose.
    void SolveFlangePose(const ArmMath::Transform& flange, JointArray& joints);
    // The arm's joints of a TCP pose; shared: SolveFlangePose of the pose
    // with the tool removed.
    void SolveTcpPose(const ArmMath::Transform& tcp, JointArray& joints);
    // The configuration flags of the committed internal joints, whose wrist
    // frame is wrist; shared: front or back and elbow (ArmMath::ArmConfiguration
    // without a forearm angle).
    void KeepConfiguration(const ArmMath::Transform& wrist, const JointArray& joints);

    // SetJoints' work, for an arm whose SetJoints takes it into code of its
    // own.
    [[gnu::always_inline]] void CommitForward(const JointArray& joints, bool check);

    const Arm& Self() const { return static_cast<const Arm&>(*this); }
    Arm& Self() { return static_cast<Arm&>(*this); }

private:
    ArmMath::ArmFrames Frames(const JointArray& joints) const;

    const char* m_InitLabel;
    JointLines m_JointLines;
    bool m_CommitAll;
};

// The lengths of the arms whose links stand on one another in their
// vertical plane (the stacked arms: the three-axis planar and the four-axis
// arm), from the robot file's Kinematic line (mm). Such an arm derives from
// this too; SetStackedArmDefaults (RobotKinematicSerialArm.inl) sets what
// both start Init with.
struct StackedArmLengths {
    float lz0 = 0.0f; // base to the first bending axis, first part
    float lz1 = 0.0f; // the same, second part
    float lz2 = 0.0f; // upper arm: first to second bending axis
    float lz3 = 0.0f; // forearm: second to last bending axis
    float lz4 = 0.0f; // last bending axis to flange

    // [setup] The lengths these arms start Init with.
    void SetDefaults();
    // [setup] The attributes lz0 to lz4 present in the Kinematic element.
    void Read(const tinyxml2::XMLElement& kinematic);
    // [setup] "   Joint length: lz0 .., lz1 .., ..." (INFO).
    void LogLengths() const;
};

} // namespace Zorvan::Kinematic
