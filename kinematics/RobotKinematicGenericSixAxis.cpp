/*
 * Drives a six-joint arm whose geometry comes from a file, with a numerical inverse. The solver
 * starts at the committed joints, measures the remaining error as a twist, takes damped
 * least-squares steps until both error parts are within tolerance, and then polishes the result.
 * Results pass through members: SymbolicFK belongs before a read of flangePose, and
 * ComputeBodyJacobian before DampedLLT, so forward and inverse calls on one object share working
 * storage. SetJoints and SetPosition replace the joints and the TCP only after their checks.
 */
#include "kinematics/RobotKinematicGenericSixAxis.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"
#include "kinematics/KinematicState.h"
#include "kinematics/RobotFile.h"
#include "kinematics/tools/Tool.h"

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include <tinyxml2.h>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace Zorvan::Kinematic {

using DataTypes::Matrix44;
using Eigen::Vector3d;
using Logging::LogLevel;
using Matrix4d = RobotKinematicGenericSixAxis::Matrix4d;
using Matrix3d = RobotKinematicGenericSixAxis::Matrix3d;
using Matrix6d = RobotKinematicGenericSixAxis::Matrix6d;

namespace {

constexpr double kDegToRad = 0.017453292519943295;
constexpr float kRadToDegF = 57.29578f;
constexpr double kPi = 3.14159265358979323846;

Matrix4d ToDouble(const Matrix44& m) { return m.ToEigen().cast<double>(); }

Matrix44 ToMatrix44(const Matrix4d& m) { return Matrix44(Matrix44::EigenMatrix(m.cast<float>())); }

// Uses the transpose as the inverse of the rotation, which holds only for an orthonormal matrix; a
// scaled or sheared one would give a wrong result.
Matrix4d InverseRigid(const Matrix4d& t)
{
    Matrix4d inverse = Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = t.topLeftCorner<3, 3>().transpose();
    // Reads the rotation block just written, so it has to follow the transposition.
    inverse.topRightCorner<3, 1>() = -(inverse.topLeftCorner<3, 3>() * t.topRightCorner<3, 1>());
    return inverse;
}

// Adjoint of a rigid transform acting on twists (omega; v).
Matrix6d Adjoint(const Matrix4d& t)
{
    const Matrix3d r = t.topLeftCorner<3, 3>();
    Matrix6d ad = Matrix6d::Zero();
    ad.topLeftCorner<3, 3>() = r;
    ad.bottomRightCorner<3, 3>() = r;
    // A rotation about one frame's origin moves the other's: with r the identity and a shift of
    // (0, 0, 100), an omega of (0.01, 0, 0) adds (0, 1, 0) to v. The block sits at the bottom left
    // because omega comes first in these twists.
    ad.bottomLeftCorner<3, 3>() = RobotKinematicGenericSixAxis::Skew(t.topRightCorner<3, 1>()) * r;
    return ad;
}

float RadiansOf(float degrees) { return static_cast<float>(degrees * kDegToRad); }

// A tolerance of the solver; a negative one keeps value, with a warning.
void ReadTolerance(const tinyxml2::XMLElement& element, const char* name, float& value)
{
    const float read = XmlUtils::QueryFloat(element, name, value);
    // Zero is accepted. A NaN fails this comparison like a negative number, and so also leaves the
    // previous value.
    if (read >= 0.0f) {
        value = read;
        return;
    }
    Log::addWarn(StringUtils::Format("XML: attribute '%s' of element %s (line %d) is a negative tolerance: \"%s\"; "
                                     "the previous value stays",
                                     name, element.Name(), element.GetLineNum(), element.Attribute(name)));
}

// The fallback of 0 lets an axis along z be written with its z alone.
Eigen::Vector3f ReadPoint(const tinyxml2::XMLElement& element)
{
    return {XmlUtils::QueryFloat(element, "x", 0.0f), XmlUtils::QueryFloat(element, "y", 0.0f),
            XmlUtils::QueryFloat(element, "z", 0.0f)};
}

} // namespace

RobotKinematicGenericSixAxis::RobotKinematicGenericSixAxis()
{
    m_KinematicType = "RobotKinematicGenericSixAxis";
    m_NumRobotJoints = 6;
    brandTrafoJointOffsets.fill(0.0f);
    brandTrafoJointDirections.fill(1.0f);
    brandTrafoZOffset = 0.0f;
    m_Limits.jointVel = {90.0f, 90.0f, 90.0f, 90.0f, 90.0f, 90.0f, 500.0f, 90.0f, 90.0f};
    m_MinMax[6] = {-500.0f, 5000.0f};
    m_MinMax[7] = {-180.0f, 180.0f};
    m_MinMax[8] = {-180.0f, 180.0f};
}

RobotKinematicGenericSixAxis::~RobotKinematicGenericSixAxis() = default;

void RobotKinematicGenericSixAxis::Init(const std::string& robotName, const std::string& robotType,
                                        const std::string& robotFile, int velocitySetting)
{
    RobotKinematic::Init(robotName, robotType, robotFile, velocitySetting);
    Log::addInfo(" ");
    Log::instance()->addInternal(LogLevel::INFO,
                                 "RobotKinematicGenericSixAxis %s / %s - Kinematic Data: ", robotName.c_str(),
                                 robotType.c_str());
    m_Tcp = Matrix44();
    m_Tcp.SetTranslation(400.0f, 50.0f, 300.0f);
    // Set again, so that a repeated Init starts from these values and not from those of an earlier
    // file.
    m_Limits.jointVel = {90.0f, 90.0f, 90.0f, 90.0f, 90.0f, 90.0f, 500.0f, 90.0f, 90.0f};
    m_Limits.jointAcc.fill(100.0f);
    m_MinMax[6] = {-500.0f, 5000.0f};
    m_MinMax[7] = {-180.0f, 180.0f};
    m_MinMax[8] = {-180.0f, 180.0f};

    ReadIniFile(robotFile);

    LogJointData(JointLines::ArmWithAcceleration);
    SetMinMaxValues(m_MinMax);
    Log::addInfo(" ");
}

// Stops with false at the first required element that is missing; what was read up to there stays
// in the members. Optimization is the exception, as its absence only brings a warning.
bool RobotKinematicGenericSixAxis::ReadIniFile(const std::string& path)
{
    RobotFile file("RobotKinematicGenericSixAxis", LogLevel::FATAL, '\'');
    const tinyxml2::XMLElement* robot = nullptr;
    const tinyxml2::XMLElement* kinematic = file.OpenKinematic(path, robot, {.notLoadable = "52 Robot Ini not valid"});
    if (kinematic == nullptr)
        return false;

    const tinyxml2::XMLElement* zero = kinematic->FirstChildElement("ZeroPos");
    if (zero == nullptr)
        return file.Fail("zeroPos missing", "54 Robot Ini not complete");
    zeroPos = ReadPoint(*zero);
    homePose = Matrix4f::Identity();
    homePose.topRightCorner<3, 1>() = zeroPos;
    // Kept as a distance from the origin, because SetPosition compares it with the length of the
    // target's position.
    reachRadius = zeroPos.norm();

    const tinyxml2::XMLElement* points = kinematic->FirstChildElement("Q");
    for (int i = 0; i < 6; ++i) {
        const std::string name = "Q" + std::to_string(i + 1);
        // Without the Q element every lookup gives null, so the reading fails at Q1 with the
        // ordinary message.
        const tinyxml2::XMLElement* point = points ? points->FirstChildElement(name.c_str()) : nullptr;
        if (point == nullptr)
            return file.Fail(name + " missing", "54 Robot Ini not complete");
        axisPoints[i] = ReadPoint(*point);
    }
    const tinyxml2::XMLElement* axes = kinematic->FirstChildElement("Axes");
    if (axes == nullptr)
        return file.Fail("Axes missing", "54 Robot Ini not complete");
    for (int i = 0; i < 6; ++i) {
        const std::string name = "A" + std::to_string(i + 1);
        const tinyxml2::XMLElement* axis = axes->FirstChildElement(name.c_str());
        if (axis == nullptr)
            return file.Fail(name + " missing", "54 Robot Ini not complete");
        axisDirections[i] = ReadPoint(*axis);
    }
    for (int i = 0; i < 6; ++i) {
        screwAxes.block<3, 1>(0, i) = axisDirections[i];
        // The velocity the joint gives to a point at the origin. An axis (0, 0, 1) through (100,
        // 0, 0) has the cross product (0, 100, 0), so the lower half is (0, -100, 0). Directions
        // are used as read, so the file has to give unit vectors.
        screwAxes.block<3, 1>(3, i) = -axisDirections[i].cross(axisPoints[i]);
    }
    flangePose = Matrix4f::Identity();

    ReadIniFileVelocities(robot);

    if (const tinyxml2::XMLElement* optimization = kinematic->FirstChildElement("Optimization")) {
        stepSize = XmlUtils::QueryFloat(*optimization, "Stepsize", stepSize);
        // Each update of the solver costs about a microsecond inside a
        // 4 ms cycle: a file's value must not be able to stall it.
        const int iterations = XmlUtils::QueryInt(*optimization, "MaxIterations", maxIterations);
        if (iterations > kMaxIterationsLimit) {
            Log::instance()->addInternal(LogLevel::WARN,
                                         "RobotKinematicGenericSixAxis: Optimization MaxIterations %d limited to %d",
                                         iterations, kMaxIterationsLimit);
            maxIterations = kMaxIterationsLimit;
        } else {
            maxIterations = iterations;
        }
        // A tolerance below zero is malformed: the previous value stays.
        ReadTolerance(*optimization, "EpsOrientation", epsOrientation);
        ReadTolerance(*optimization, "EpsPosition", epsPosition);
        ReadTolerance(*optimization, "EpsReach", epsReach);
    } else {
        Log::addWarn("Optimization Parameters not found. Using default values.");
    }
    if (!file.ReadLimits(*this, *robot, 6, "54 Robot Ini not complete"))
        return false;

    ReadIniFileVelocities(robot);

    const tinyxml2::XMLElement* jointConfig =
        file.Require(*robot, "ManufacturerJointConfig", "54 Robot Ini not complete");
    if (jointConfig == nullptr || !file.ReadJointConfig(*jointConfig, *this, 6, "54 Robot Ini not valid"))
        return false;

    const tinyxml2::XMLElement* singularities = file.Require(*robot, "SINGULARITIES", "54 Robot Ini not complete");
    if (singularities == nullptr)
        return false;
    ReadFloatAttributes(*singularities,
                        {{"Wrist", &singularityWrist}, {"Center", &singularityCenter}, {"Ellbow", &singularityEllbow}});
    return true;
}

// TcpPose calls this with radians and then reads flangePose, which is where the flange pose has to
// be left. This body writes nothing, so the pose stays the identity set by ReadIniFile.
void RobotKinematicGenericSixAxis::SymbolicFK(float, float, float, float, float, float) {}

// The counterpart for bodyJacobian, which DampedLLT reads: rows in the order omega, v, and columns
// per radian of each joint.
void RobotKinematicGenericSixAxis::SymbolicJac(float, float, float, float, float, float) {}

Matrix4d RobotKinematicGenericSixAxis::TcpPose(const JointArray& joints)
{
    // Without a tool offset (the common case) the flange is the TCP.
    if (m_Tool->m_ToolMatrix == Matrix44())
        return TcpPose(joints, nullptr);
    const Matrix4d tool = ToDouble(m_Tool->m_ToolMatrix);
    return TcpPose(joints, &tool);
}

// A null tool means that the flange is the TCP. The solver uses this overload to convert the tool
// matrix once for all its steps.
Matrix4d RobotKinematicGenericSixAxis::TcpPose(const JointArray& joints, const Matrix4d* tool)
{
    SymbolicFK(RadiansOf(joints[0]), RadiansOf(joints[1]), RadiansOf(joints[2]), RadiansOf(joints[3]),
               RadiansOf(joints[4]), RadiansOf(joints[5]));
    if (tool == nullptr)
        return flangePose.cast<double>();
    return flangePose.cast<double>() * *tool;
}

// Replaces flangePose on the way, but leaves the committed joints and m_Tcp alone. The linear axis
// is not included.
bool RobotKinematicGenericSixAxis::ForwardPose(const JointArray& internal, Matrix44& tcp)
{
    tcp = ToMatrix44(TcpPose(internal));
    return true;
}

// The same exception as when the solver itself gives up.
void RobotKinematicGenericSixAxis::ThrowNoSolution() const { throw GenericSingularity(); }

void RobotKinematicGenericSixAxis::ForwardKin(const JointArray& joints, Matrix44& pose)
{
    pose = ToMatrix44(TcpPose(joints));
}

// Must be called for the same joints before each DampedLLT, which takes bodyJacobian as it finds
// it.
void RobotKinematicGenericSixAxis::ComputeBodyJacobian(const JointArray& joints)
{
    SymbolicJac(RadiansOf(joints[0]), RadiansOf(joints[1]), RadiansOf(joints[2]), RadiansOf(joints[3]),
                RadiansOf(joints[4]), RadiansOf(joints[5]));
}

// Arranged so that Skew(v) * u is the cross product of v and u; swapped signs would reverse every
// lever arm in Adjoint.
Matrix3d RobotKinematicGenericSixAxis::Skew(const Vector3d& v)
{
    Matrix3d s;
    s << 0.0, -v.z(), v.y(), v.z(), 0.0, -v.x(), -v.y(), v.x(), 0.0;
    return s;
}

// Gives the rotation vector, axis times angle in radians. For a quarter turn about z the trace is
// 1, so c is 0, w is (0, 0, 1) and s is 1; the angle is 1.5708 and the result (0, 0, 1.5708).
Vector3d RobotKinematicGenericSixAxis::LogarithmicMap_SO3(const Matrix3d& r)
{
    const double c = (r.trace() - 1.0) * 0.5;
    // sin(angle) times the unit axis.
    const Vector3d w(0.5 * (r(2, 1) - r(1, 2)), 0.5 * (r(0, 2) - r(2, 0)), 0.5 * (r(1, 0) - r(0, 1)));
    const double s = w.norm();
    // atan2 keeps the small angles exact, where acos of the trace loses them.
    const double angle = std::atan2(s, c);
    // For so small an angle the sine equals the angle closely enough, and dividing by s would fail
    // at no rotation at all.
    if (angle < 1e-5)
        return w;
    if (angle < kPi - 1e-3)
        return w * (angle / s);
    // Near a half turn the skew part vanishes: the axis comes from the
    // diagonal, R + R^T = 2(cos·I + (1 - cos)·a·a^T), on its largest entry.
    int k = 0;
    // The largest entry belongs to the largest axis component, which is at least 0.577 for a unit
    // axis, so the division by axis(k) below stays well conditioned. A half turn about x has the
    // diagonal (1, -1, -1) and gives axis(0) = 1.
    r.diagonal().maxCoeff(&k);
    const double oneMinusCos = 1.0 - c;
    Vector3d axis;
    // Rounding can take the quotient slightly below zero; the max keeps the root real.
    axis(k) = std::sqrt(std::max(0.0, (r(k, k) - c) / oneMinusCos));
    for (int j = 0; j < 3; ++j)
        if (j != k)
            axis(j) = (r(j, k) + r(k, j)) / (2.0 * oneMinusCos * axis(k));
    axis.normalize();
    // The sign the skew part still shows below a half turn.
    if (axis.dot(w) < 0.0)
        axis = -axis;
    return axis * angle;
}

Matrix3d RobotKinematicGenericSixAxis::LeftJacobianInv_SO3(const Vector3d& phi)
{
    const double theta = phi.norm();
    const Matrix3d skew = Skew(phi);
    // The closed form divides by theta squared and by 1 - cos, both of which vanish here. The
    // dropped term is about a twelfth of theta squared, far below the tolerance of a float pose.
    if (theta < 1e-5)
        return Matrix3d::Identity() - 0.5 * skew;
    const double s = std::sin(theta);
    const double c = std::cos(theta);
    // Tends to 1/12 for small angles and is about 0.087 at a quarter turn. LogarithmicMap_SO3
    // gives angles up to a half turn, so 1 - cos does not come back to zero.
    const double factor = (1.0 - theta * s / (2.0 * (1.0 - c))) / (theta * theta);
    return Matrix3d::Identity() - 0.5 * skew + factor * skew * skew;
}

// Expresses the way from current to target as one constant motion in the current TCP frame. The
// returned pair is position first, orientation in radians second, the reverse of the order inside
// twist.
std::pair<double, double> RobotKinematicGenericSixAxis::DeltaTwist(const Matrix4d& current, const Matrix4d& target,
                                                                   Vector6d& twist) const
{
    // current^-1 · target of two rigid transforms: (Rc^T Rt, Rc^T (pt - pc)).
    const Matrix3d currentT = current.topLeftCorner<3, 3>().transpose();
    const Matrix3d rotation = currentT * target.topLeftCorner<3, 3>();
    const Vector3d translation = currentT * (target.topRightCorner<3, 1>() - current.topRightCorner<3, 1>());
    const Vector3d omega = LogarithmicMap_SO3(rotation);
    // While the frame turns, a constant velocity traces a curve; the inverse Jacobian corrects for
    // that, so the motion ends at the target position. Without rotation v is the plain
    // translation.
    const Vector3d v = LeftJacobianInv_SO3(omega) * translation;
    twist.head<3>() = omega;
    twist.tail<3>() = v;
    return {v.norm(), omega.norm()};
}

void RobotKinematicGenericSixAxis::DampedLLT(const Vector6d& twist, Vector6d& delta)
{
    if (m_Tool->m_ToolMatrix == Matrix44()) {
        DampedLLT(twist, delta, nullptr);
        return;
    }
    // The inverse, because the flange twist is to be seen from the TCP.
    const Matrix6d toolAdjoint = Adjoint(InverseRigid(ToDouble(m_Tool->m_ToolMatrix)));
    DampedLLT(twist, delta, &toolAdjoint);
}

void RobotKinematicGenericSixAxis::DampedLLT(const Vector6d& twist, Vector6d& delta, const Matrix6d* toolAdjoint)
{
    // The twist belongs to the TCP frame, the Jacobian to the flange: take
    // it along the tool (none without a tool offset).
    Matrix6d j = bodyJacobian.cast<double>();
    if (toolAdjoint != nullptr)
        j = *toolAdjoint * j;
    // Sets up the normal equations: (JtJ + damping) * delta = Jt * twist. The result is in
    // radians.
    jtj.noalias() = j.transpose() * j;
    jtv.noalias() = j.transpose() * twist;
    // Where joint axes line up, JtJ alone is singular and the Cholesky factorisation has no
    // positive pivot. Positive damping keeps the system solvable there, at the price of a shorter
    // step, which the iteration makes up for.
    const Eigen::LLT<Matrix6d> llt(jtj + damping.cast<double>());
    if (llt.info() != Eigen::Success)
        throw GenericSingularity();
    delta = llt.solve(jtv);
}

void RobotKinematicGenericSixAxis::InverseKinNumerical(const Matrix44& target, JointArray& joints)
{
    const Matrix4d goal = ToDouble(target);
    // The tool's terms once per solve, not in every step.
    const bool withTool = !(m_Tool->m_ToolMatrix == Matrix44());
    const Matrix4d tool = withTool ? ToDouble(m_Tool->m_ToolMatrix) : Matrix4d::Identity();
    const Matrix6d toolAdjoint = withTool ? Adjoint(InverseRigid(tool)) : Matrix6d::Identity();
    const Matrix4d* toolPose = withTool ? &tool : nullptr;
    const Matrix6d* toolTwist = withTool ? &toolAdjoint : nullptr;
    // Starts from the committed joints, not from the argument, which is output alone. A nearby
    // start makes the solver settle in the arm configuration it already has.
    JointArray theta = m_Joints;
    Vector6d twist;
    Vector6d delta;
    auto [position, orientation] = DeltaTwist(TcpPose(theta, toolPose), goal, twist);
    for (int n = 0;; ++n) {
        // A NaN error ends the loop too; the joint check refuses its result.
        if (!(position > epsPosition || orientation > epsOrientation)) {
            // A NaN error passes through unchanged, because the loop condition in Polish is false
            // for it.
            Polish(goal, toolPose, toolTwist, theta, twist, position, orientation);
            for (int i = 0; i < m_NumRobotJoints && i < 6; ++i)
                joints[i] = theta[i];
            return;
        }
        ComputeBodyJacobian(theta);
        DampedLLT(twist, delta, toolTwist);
        // With a step size of 0.5, a delta of 0.02 rad moves the joint by 0.57 degrees. A smaller
        // step size is steadier but needs more iterations.
        for (int i = 0; i < 6; ++i)
            theta[i] += stepSize * static_cast<float>(delta(i)) * kRadToDegF;
        std::tie(position, orientation) = DeltaTwist(TcpPose(theta, toolPose), goal, twist);
        // Tested after the update, so an accepted solution has used at most maxIterations updates,
        // and the next one ends here before its error is looked at. A limit of zero or less still
        // stops the loop after one update.
        if (n >= maxIterations)
            throw GenericSingularity();
    }
}

void RobotKinematicGenericSixAxis::Polish(const Matrix4d& goal, const Matrix4d* toolPose, const Matrix6d* toolTwist,
                                          JointArray& theta, Vector6d& twist, double& position, double& orientation)
{
    // Stopping anywhere inside the tolerance leaves a residual that differs
    // from cycle to cycle; near the edge of reach the poor conditioning
    // amplifies it into joint jitter beyond the acceleration limits. A full
    // Gauss-Newton step from inside the tolerance converges quadratically,
    // so a few of them take the residual down to the float rounding of the
    // joints, and the joints follow the path smoothly. Each step is kept
    // only while it lowers the error, which bounds the cost and never
    // leaves the tolerance; an error already below a hundredth of the
    // tolerance (the float rounding of a pose) is left as it is.
    constexpr int kPolishSteps = 2;
    constexpr double kPolishFloor = 0.01;
    // Expresses both errors in units of their tolerance, so that millimetres and radians can be
    // added: 0.05 of 0.1 and 0.0002 of 0.001 make 0.5 + 0.2 = 0.7. The lower bounds avoid a
    // division by zero for a tolerance of 0.
    const double positionScale = 1.0 / std::max(static_cast<double>(epsPosition), 1e-6);
    const double orientationScale = 1.0 / std::max(static_cast<double>(epsOrientation), 1e-9);
    double error = position * positionScale + orientation * orientationScale;
    Vector6d delta;
    Vector6d trialTwist;
    for (int n = 0; n < kPolishSteps && error > kPolishFloor; ++n) {
        ComputeBodyJacobian(theta);
        DampedLLT(twist, delta, toolTwist);
        JointArray trial = theta;
        // A full step without stepSize, which would slow the convergence this close to the target.
        for (int i = 0; i < 6; ++i)
            trial[i] += static_cast<float>(delta(i)) * kRadToDegF;
        const auto [p, o] = DeltaTwist(TcpPose(trial, toolPose), goal, trialTwist);
        const double trialError = p * positionScale + o * orientationScale;
        // The sum alone is not enough: from 0.9 + 0.6 a trial of 1.2 + 0.0 has the lower sum, but
        // its position is outside the tolerance. The negation drops a NaN trial too, and theta
        // keeps the last good joints.
        if (!(trialError < error && p <= epsPosition && o <= epsOrientation))
            return;
        theta = trial;
        twist = trialTwist;
        position = p;
        orientation = o;
        error = trialError;
    }
}

void RobotKinematicGenericSixAxis::SetJoints(const JointArray& userJoints, bool check)
{
    JointArray internal;
    UserToInternal(userJoints, internal);
    if (check)
        CheckJoints(internal);
    Matrix44 pose = ToMatrix44(TcpPose(internal));
    // The arm's pose is relative to the carriage of the linear axis. The shift comes before the
    // virtual box check, so that the box and m_Tcp both see the position in the base frame.
    AddLinearAxisPositionOffset(internal, pose);
    if (check)
        CheckVirtualBox(pose.GetTranslation(), m_Tcp.GetTranslation());
    CommitJoints(internal, m_NumRobotJoints);
    m_Tcp = pose;
}

void RobotKinematicGenericSixAxis::SetPosition(const Matrix44& target, const JointArray& joints)
{
    const DataTypes::Vector3 p = target.GetTranslation();
    // Refuses a band on either side of reachRadius: with a radius of 900 and an epsReach of 5,
    // distances from 895 to 905. Other distances are left to the solver.
    if (epsReach >= std::fabs(reachRadius - p.Length()))
        throw OutOfReachException();
    CheckVirtualBox(p, m_Tcp.GetTranslation());
    Matrix44 shifted = target;
    shifted(2, 3) += brandTrafoZOffset;
    Matrix44 solved = shifted;
    // Uses the linear axis of the requested joints, not the committed one, so the solver sees the
    // target as the arm will see it from the carriage's new place.
    SubtractLinearAxisPositionOffset(joints, solved);

    // Entries past the six arm joints keep their committed values, since the solver writes the arm
    // alone.
    JointArray solution = m_Joints;
    InverseKinNumerical(solved, solution);
    // The solver stops within its own tolerances; a result that is not
    // there (a NaN among them) is refused as no solution.
    CheckReachesTarget(solution, solved, ReachCheck::Pose,
                       std::max(kReachToleranceMm, 2.0 * static_cast<double>(epsPosition)),
                       std::max(kReachToleranceDeg, 2.0 * static_cast<double>(epsOrientation) * (180.0 / kPi)));
    CheckSolution(solution, joints);

    // Stores the pose with the linear axis still in it, as SetJoints does; solved would make the
    // next virtual box check start from the wrong place.
    m_Tcp = shifted;
    m_Joints = solution;
}

} // namespace Zorvan::Kinematic
