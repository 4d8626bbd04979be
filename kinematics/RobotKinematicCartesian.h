#pragma once
// Cartesian gantries: linear axes that move the flange along fixed
// directions of the base frame, the tool at a fixed orientation, optionally
// with a rotary axis that turns the tool about the vertical.
//
//   class                               keywords                     joints
//   RobotKinematicCartesian3Axis        "Cartesian3Axis", "Cartesian" A1..A3 linear, A4 rotary
//   RobotKinematicCartesian2AxisLine    "Cartesian2AxisLine"          A1, A2 in the x-z plane, A3 rotary
//   RobotKinematicCartesian2AxisPlane   "Cartesian2AxisPlane"         A1, A2 in the x-y plane, A3 rotary
//   RobotKinematicCartesian1Axis        "Cartesian1Axis"              A1 (computed as the 3-axis gantry), A4 rotary
//
// The rotary axis exists only with FourthAxis; it turns the tool
// right-handed about the tool's own z axis: Rz(-angle)·Rx(180°) in the base
// frame for the gantries whose tool points down, Rz(angle) for the plane
// gantry whose tool points up. Forward and inverse use the same relation.
//
// Robot file (root "Robot"), read by Init:
//   Kinematic                FourthAxis lx ly lz xOffset yOffset zOffset
//                            dirA1 dirA2 dirA3 ("x y z"; no dirA3 for the two-axis gantries)
//   SoftwareMinMax           A<n>Min A<n>Max of the joints in use (plane gantry: A1..A3 always)
//   UnrefMinMaxIgnore        A<n> of the same joints
//   JointVelocities[n], JointAccelerations[n], JointAccelerationIncs[n]  A1..A9
//   CartVelocities[n]        VelTrans VelOri
//   CartAccelerations[n]     AccLin AccLinInc AccOri AccOriInc
// UpdateConfigurationFile writes the SoftwareMinMax limits back.
//
// Init throws std::runtime_error when the axis directions span no space
// (e.g. a line gantry whose file leaves out dirA2); the caller turns that
// into a serious failure.

#include "kinematics/RobotKinematic.h"

namespace Zorvan::Kinematic {

class RobotKinematicCartesianGantry : public RobotKinematic {
public:
    enum class Form { ThreeAxis, Line, Plane, OneAxis };

    ~RobotKinematicCartesianGantry() override;

    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile,
              int velocitySetting) override;
    // [tick]
    void SetJoints(const JointArray& joints, bool check) override;
    // [tick] Commits the forward pose of the solution: the target's
    // translation with the gantry's own orientation.
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override;
    // [tick] TCP pose of internal joints (no linear-axis shift).
    bool ForwardPose(const JointArray& internal, DataTypes::Matrix44& tcp) override;
    void UpdateConfigurationFile(tinyxml2::XMLDocument* document, tinyxml2::XMLElement* robot) override;
    DataTypes::Vector3 GetDefaultOrientation() const override;
    void GetMoveDirections(bool& x, bool& y, bool& z) const override;
    // Three axes: X0, Y0, Z3; the line: X0, Z2; the plane: X0, Y0.
    std::array<const char*, 3> VariableJointNames() const override;

    // Stops at the first failure (already a serious fail).
    void ReadIniFile(const std::string& path);

    // directionMatrix and its inverse from the directions (Init does it
    // after reading them); throws std::runtime_error, changing neither,
    // when they span no space.
    void BuildDirectionMatrices();

    Form GetForm() const { return m_Form; }
    // Slot of the rotary axis, or -1 without FourthAxis.
    int RotarySlot() const;

    float lx = 500.0f; // axis lengths (mm), logged only
    float ly = 500.0f;
    float lz = 100.0f;
    // Flange travel per millimetre of each axis, base frame (not normalised).
    DataTypes::Vector3 dirA1{1.0f, 0.0f, 0.0f};
    DataTypes::Vector3 dirA2{0.0f, 1.0f, 0.0f};
    DataTypes::Vector3 dirA3{0.0f, 0.0f, -1.0f};
    // Columns dirA1, dirA2 and the third direction; built by Init.
    DataTypes::Matrix44 directionMatrix;
    DataTypes::Matrix44 directionMatrixInverse;
    // Flange position with every linear axis at 0.
    DataTypes::Vector3 baseOffset{};
    bool FourthAxis = false;

protected:
    RobotKinematicCartesianGantry(Form form, const char* kinematicType);
    RobotKinematicCartesianGantry(const RobotKinematicCartesianGantry&) = default;

private:
    // Joints whose limits and ignore flags the robot file holds.
    int FileJoints() const;
    bool ToolPointsDown() const { return m_Form != Form::Plane; }
    // TCP pose of internal joints, with the dependent linear axes' shift.
    DataTypes::Matrix44 Forward(const JointArray& q);
    void Commit(const JointArray& q, const DataTypes::Matrix44& tcp);

    Form m_Form;
};

class RobotKinematicCartesian3Axis final : public RobotKinematicCartesianGantry {
public:
    static constexpr const char* KIN_TYPE_CONSTANT = "RobotKinematicCartesian3Axis";
    RobotKinematicCartesian3Axis();
    std::unique_ptr<RobotKinematic> clone() const override;
};

class RobotKinematicCartesian2AxisLine final : public RobotKinematicCartesianGantry {
public:
    static constexpr const char* KIN_TYPE_CONSTANT = "RobotKinematicCartesian2AxisLine";
    RobotKinematicCartesian2AxisLine();
    std::unique_ptr<RobotKinematic> clone() const override;
};

class RobotKinematicCartesian2AxisPlane final : public RobotKinematicCartesianGantry {
public:
    static constexpr const char* KIN_TYPE_CONSTANT = "RobotKinematicCartesian2AxisPlane";
    RobotKinematicCartesian2AxisPlane();
    std::unique_ptr<RobotKinematic> clone() const override;
};

// Also the robot master's placeholder before any robot file is read.
class RobotKinematicCartesian1Axis final : public RobotKinematicCartesianGantry {
public:
    static constexpr const char* KIN_TYPE_CONSTANT = "RobotKinematicCartesian1Axis";
    RobotKinematicCartesian1Axis();
    std::unique_ptr<RobotKinematic> clone() const override;
};

} // namespace Zorvan::Kinematic
