#pragma once
// Six-joint arm whose geometry lives in closed-form functions of its
// subclasses (SymbolicFK: flange pose, SymbolicJac: body Jacobian, both of
// the internal joints in radians); the inverse is numeric: damped
// Gauss-Newton steps on the body twist that carries the current TCP pose to
// the target, warm-started from the last joints. Abstract: the robot-file
// type keyword selects a variant (RobotKinematicGenericVariants.h).
//
// Robot file (root "Robot"), read by Init:
//   Kinematic > ZeroPos                x y z (TCP position at zero joints: the reach radius)
//   Kinematic > Q > Q1 .. Q6           x y z (a point on each joint axis)
//   Kinematic > Axes > A1 .. A6        x y z (each joint axis direction)
//   Kinematic > Optimization           Stepsize MaxIterations EpsOrientation EpsPosition EpsReach, optional
//   SoftwareMinMax                     A1Min A1Max .. A6Min A6Max (user format)
//   UnrefMinMaxIgnore                  A1 .. A6, optional
//   JointVelocities[n], JointAccelerations[n], JointAccelerationIncs[n],
//   CartVelocities[n], CartAccelerations[n]
//   ManufacturerJointConfig            zOffset A1Offset .. A6Offset A1Dir .. A6Dir
//   SINGULARITIES                      Wrist Center Ellbow (kept)
// Of the file's model only the reach radius enters a computation; the
// variants carry their geometry in their closed forms.
//
// [tick] SetJoints and SetPosition use fixed-size Eigen matrices only; the
// solver is bounded by maxIterations updates and at most two polishing
// steps once within the tolerances.

#include "kinematics/RobotKinematic.h"

#include <Eigen/Core>

#include <array>
#include <utility>

namespace Zorvan::Kinematic {

class RobotKinematicGenericSixAxis : public RobotKinematic {
public:
    using Matrix4f = Eigen::Matrix4f;
    using Matrix6f = Eigen::Matrix<float, 6, 6>;
    using Matrix4d = Eigen::Matrix4d;
    using Matrix3d = Eigen::Matrix3d;
    using Matrix6d = Eigen::Matrix<double, 6, 6>;
    using Vector6d = Eigen::Matrix<double, 6, 1>;

    RobotKinematicGenericSixAxis();
    ~RobotKinematicGenericSixAxis() override;

    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile,
              int velocitySetting) override;
    // [tick] Forward kinematics of user joints (no zOffset).
    void SetJoints(const JointArray& joints, bool check) override;
    // [tick] Solves the target with zOffset added to its z and commits that
    // pose. Throws OutOfReachException (target within EpsReach of the reach
    // radius), the virtual box, GenericSingularity (no convergence, or a
    // singular step) and the joint checks.
    void SetPosition(const DataTypes::Matrix44& target, const JointArray& joints) override;

    // [tick] The TCP pose of internal joints (closed form of the variant).
    bool ForwardPose(const JointArray& internal, DataTypes::Matrix44& tcp) override;
    // GenericSingularity (25): the solver found no joints.
    [[noreturn]] void ThrowNoSolution() const override;

    // False when reading stopped at a failure (already a serious fail).
    // MaxIterations above kMaxIterationsLimit is limited (with a warning);
    // a negative tolerance keeps its value (with a warning).
    bool ReadIniFile(const std::string& path);

    // Largest MaxIterations taken from a robot file.
    static constexpr int kMaxIterationsLimit = 1000;

    // Internal joints (degrees) to the TCP pose: flange pose times tool.
    void ForwardKin(const JointArray& joints, DataTypes::Matrix44& pose);
    // bodyJacobian of the internal joints (degrees).
    void ComputeBodyJacobian(const JointArray& joints);
    // Writes the first six internal joints that put the TCP on the target;
    // throws GenericSingularity.
    void InverseKinNumerical(const DataTypes::Matrix44& target, JointArray& joints);
    // The body twist (omega; v) in the current TCP frame whose exponential
    // carries current to target; returns (|v| in mm, |omega| in radians).
    std::pair<double, double> DeltaTwist(const Matrix4d& current, const Matrix4d& target, Vector6d& twist) const;
    // Joint step (radians) of the damped least-squares solve for the
    // twist, with the Jacobian taken to the TCP; throws GenericSingularity
    // when the factorisation fails.
    void DampedLLT(const Vector6d& twist, Vector6d& delta);

    // Rotation vector of a rotation matrix (angle in [0, pi]).
    static Eigen::Vector3d LogarithmicMap_SO3(const Matrix3d& rotation);
    // Inverse of the left Jacobian of SO(3) at phi.
    static Matrix3d LeftJacobianInv_SO3(const Eigen::Vector3d& phi);
    // [v]x: rows (0, -vz, vy), (vz, 0, -vx), (-vy, vx, 0).
    static Matrix3d Skew(const Eigen::Vector3d& v);

    // Closed forms of a variant (radians, internal joints): flangePose and
    // bodyJacobian. Nothing here.
    virtual void SymbolicFK(float q1, float q2, float q3, float q4, float q5, float q6);
    virtual void SymbolicJac(float q1, float q2, float q3, float q4, float q5, float q6);

    // Flange pose in the base frame (SymbolicFK).
    Matrix4f flangePose = Matrix4f::Identity();
    // Rows omega x, y, z, v x, y, z of the flange twist in the flange frame,
    // per radian of each joint (SymbolicJac).
    Matrix6f bodyJacobian = Matrix6f::Zero();
    Eigen::Vector3f zeroPos = Eigen::Vector3f::Zero();
    Matrix4f homePose = Matrix4f::Identity();
    float reachRadius = 0.0f;
    std::array<Eigen::Vector3f, 6> axisDirections{};
    std::array<Eigen::Vector3f, 6> axisPoints{};
    // Column i: the space screw (omega_i; -omega_i x q_i) of joint i.
    Matrix6f screwAxes = Matrix6f::Zero();
    // Factor on each solver step; 1 is a full Gauss-Newton step.
    float stepSize = 1.0f;
    int maxIterations = 500;
    float epsOrientation = 0.001f; // radians
    float epsPosition = 0.01f; // mm
    float epsReach = 0.0f; // mm
    Matrix6f damping = Matrix6f::Identity() * 1e-6f;
    // The last solver step's J^T J and J^T V.
    Matrix6d jtj = Matrix6d::Zero();
    Vector6d jtv = Vector6d::Zero();
    float singularityCenter = 20.0f;
    float singularityEllbow = 30.0f;
    float singularityWrist = 1.0f;

private:
    // TCP pose of internal joints (degrees), double precision.
    Matrix4d TcpPose(const JointArray& joints);
    // The same with the tool given (nullptr: none).
    Matrix4d TcpPose(const JointArray& joints, const Matrix4d* tool);
    // DampedLLT with the tool's adjoint given (nullptr: none).
    void DampedLLT(const Vector6d& twist, Vector6d& delta, const Matrix6d* toolAdjoint);
    // Full steps on from a solution within the tolerances, each kept only
    // while it lowers the error.
    void Polish(const Matrix4d& goal, const Matrix4d* toolPose, const Matrix6d* toolTwist, JointArray& theta,
                Vector6d& twist, double& position, double& orientation);
};

} // namespace Zorvan::Kinematic
