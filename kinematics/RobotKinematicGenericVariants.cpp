#include "kinematics/RobotKinematicGenericVariants.h"

#include <Eigen/Geometry>

#include <array>
#include <cmath>

namespace Zorvan::Kinematic {

namespace {

using Eigen::Matrix3d;
using Eigen::Vector3d;

// A revolute joint at zero joints: unit axis direction and a point on it.
struct JointScrew {
    double axis[3];
    double point[3];
};

// Joint screws in the base frame and the home flange pose (rotation
// columns x, y, z, then the position), all at zero joints.
struct ArmModel {
    JointScrew joints[6];
    double homeX[3];
    double homeY[3];
    double homeZ[3];
    double homePosition[3];
};

constexpr ArmModel kKvnBasics0103{{{{0, 0, 1}, {4, 0, 0}},
                                   {{0, 1, 0}, {19, 0, 139}},
                                   {{0, 1, 0}, {19, 0, 249}},
                                   {{1, 0, 0}, {0, 0, 284}},
                                   {{0, -1, 0}, {179, 0, 284}},
                                   {{1, 0, 0}, {0, 0, 284}}},
                                  {0, 0, -1},
                                  {0, 1, 0},
                                  {1, 0, 0},
                                  {224, 0, 284}};

constexpr ArmModel kDorrin{{{{0, 0, 1}, {0, 0, 0}},
                            {{0, 1, 0}, {0, 0, 252}},
                            {{0, 1, 0}, {0, 0, 489}},
                            {{0, 0, 1}, {0, 0, 0}},
                            {{0, 1, 0}, {0, 0, 786}},
                            {{0, 0, 1}, {0, 0, 0}}},
                           {1, 0, 0},
                           {0, 1, 0},
                           {0, 0, 1},
                           {0, 0, 912}};

Vector3d Vec(const double (&v)[3]) { return {v[0], v[1], v[2]}; }

struct Rigid {
    Matrix3d R = Matrix3d::Identity();
    Vector3d t = Vector3d::Zero();

    Rigid operator*(const Rigid& other) const { return {R * other.R, R * other.t + t}; }
};

// exp([S]·q) of a revolute screw: the turn by q about the joint's axis line.
Rigid JointMotion(const JointScrew& screw, double q)
{
    const Vector3d w = Vec(screw.axis);
    Matrix3d k;
    k << 0.0, -w.z(), w.y(), w.z(), 0.0, -w.x(), -w.y(), w.x(), 0.0;
    Rigid motion;
    motion.R = Matrix3d::Identity() + std::sin(q) * k + (1.0 - std::cos(q)) * (k * k);
    motion.t = (Matrix3d::Identity() - motion.R) * Vec(screw.point);
    return motion;
}

Rigid Home(const ArmModel& model)
{
    Rigid home;
    home.R.col(0) = Vec(model.homeX);
    home.R.col(1) = Vec(model.homeY);
    home.R.col(2) = Vec(model.homeZ);
    home.t = Vec(model.homePosition);
    return home;
}

void ForwardOf(const ArmModel& model, const std::array<float, 6>& q, Eigen::Matrix4f& flange)
{
    Rigid pose;
    for (int i = 0; i < 6; ++i)
        pose = pose * JointMotion(model.joints[i], q[i]);
    pose = pose * Home(model);
    flange.setIdentity();
    flange.topLeftCorner<3, 3>() = pose.R.cast<float>();
    flange.topRightCorner<3, 1>() = pose.t.cast<float>();
}

// Column i: the joint's space screw carried by the joints before it,
// Ad(e^[S1]q1 ... e^[Si-1]qi-1)·Si, then taken to the flange frame by
// Ad(T^-1): (R^T·w; R^T·(v - p × w)).
void BodyJacobianOf(const ArmModel& model, const std::array<float, 6>& q,
                    RobotKinematicGenericSixAxis::Matrix6f& jacobian)
{
    std::array<Vector3d, 6> w;
    std::array<Vector3d, 6> v;
    Rigid prefix;
    for (int i = 0; i < 6; ++i) {
        w[i] = prefix.R * Vec(model.joints[i].axis);
        const Vector3d point = prefix.R * Vec(model.joints[i].point) + prefix.t;
        v[i] = -w[i].cross(point);
        prefix = prefix * JointMotion(model.joints[i], q[i]);
    }
    const Rigid flange = prefix * Home(model);
    const Matrix3d rt = flange.R.transpose();
    for (int i = 0; i < 6; ++i) {
        jacobian.block<3, 1>(0, i) = (rt * w[i]).cast<float>();
        jacobian.block<3, 1>(3, i) = (rt * (v[i] - flange.t.cross(w[i]))).cast<float>();
    }
}

} // namespace

std::unique_ptr<RobotKinematic> RobotKinematicGeneric_KVN_BASICS_0103::clone() const
{
    return std::make_unique<RobotKinematicGeneric_KVN_BASICS_0103>(*this);
}

void RobotKinematicGeneric_KVN_BASICS_0103::SymbolicFK(float q1, float q2, float q3, float q4, float q5, float q6)
{
    ForwardOf(kKvnBasics0103, {q1, q2, q3, q4, q5, q6}, flangePose);
}

void RobotKinematicGeneric_KVN_BASICS_0103::SymbolicJac(float q1, float q2, float q3, float q4, float q5, float q6)
{
    BodyJacobianOf(kKvnBasics0103, {q1, q2, q3, q4, q5, q6}, bodyJacobian);
}

std::unique_ptr<RobotKinematic> RobotKinematicGeneric_Dorrin::clone() const
{
    return std::make_unique<RobotKinematicGeneric_Dorrin>(*this);
}

void RobotKinematicGeneric_Dorrin::SymbolicFK(float q1, float q2, float q3, float q4, float q5, float q6)
{
    ForwardOf(kDorrin, {q1, q2, q3, q4, q5, q6}, flangePose);
}

void RobotKinematicGeneric_Dorrin::SymbolicJac(float q1, float q2, float q3, float q4, float q5, float q6)
{
    BodyJacobianOf(kDorrin, {q1, q2, q3, q4, q5, q6}, bodyJacobian);
}

} // namespace Zorvan::Kinematic
