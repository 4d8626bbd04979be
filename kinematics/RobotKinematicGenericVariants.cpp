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

// A joint's screw in the terms its motion needs: [w]x and [w]x^2 of the
// unit axis w, and both applied to the point p on the axis.
struct JointTerms {
    Matrix3d k;
    Matrix3d k2;
    Vector3d kp;
    Vector3d k2p;
};

struct ModelTerms {
    std::array<JointTerms, 6> joints;
    std::array<Vector3d, 6> axis;
    std::array<Vector3d, 6> point;
    Rigid home;
};

ModelTerms TermsOf(const ArmModel& model)
{
    ModelTerms terms;
    for (int i = 0; i < 6; ++i) {
        const Vector3d w = Vec(model.joints[i].axis);
        const Vector3d p = Vec(model.joints[i].point);
        JointTerms& joint = terms.joints[i];
        joint.k << 0.0, -w.z(), w.y(), w.z(), 0.0, -w.x(), -w.y(), w.x(), 0.0;
        joint.k2 = joint.k * joint.k;
        joint.kp = joint.k * p;
        joint.k2p = joint.k2 * p;
        terms.axis[i] = w;
        terms.point[i] = p;
    }
    terms.home.R.col(0) = Vec(model.homeX);
    terms.home.R.col(1) = Vec(model.homeY);
    terms.home.R.col(2) = Vec(model.homeZ);
    terms.home.t = Vec(model.homePosition);
    return terms;
}

const ModelTerms& KvnBasics0103Terms()
{
    static const ModelTerms terms = TermsOf(kKvnBasics0103);
    return terms;
}

const ModelTerms& DorrinTerms()
{
    static const ModelTerms terms = TermsOf(kDorrin);
    return terms;
}

// exp([S]·q) of a revolute screw: the turn by q about the joint's axis line,
// R = I + sin q [w]x + (1 - cos q) [w]x^2 and t = (I - R) p.
Rigid JointMotion(const JointTerms& joint, double q)
{
    const double s = std::sin(q);
    const double c = 1.0 - std::cos(q);
    Rigid motion;
    motion.R = Matrix3d::Identity() + s * joint.k + c * joint.k2;
    motion.t = -(s * joint.kp + c * joint.k2p);
    return motion;
}

// The prefix products of the joint motions at q, unless they are those of q
// already.
void UpdateChain(const ModelTerms& model, const std::array<float, 6>& q, ScrewChain& chain)
{
    if (chain.valid && chain.q == q)
        return;
    Rigid prefix;
    chain.rotation[0] = prefix.R;
    chain.translation[0] = prefix.t;
    for (int i = 0; i < 6; ++i) {
        prefix = prefix * JointMotion(model.joints[i], q[i]);
        chain.rotation[i + 1] = prefix.R;
        chain.translation[i + 1] = prefix.t;
    }
    chain.q = q;
    chain.valid = true;
}

void ForwardOf(const ModelTerms& model, const std::array<float, 6>& q, ScrewChain& chain, Eigen::Matrix4f& flange)
{
    UpdateChain(model, q, chain);
    const Rigid last{chain.rotation[6], chain.translation[6]};
    const Rigid pose = last * model.home;
    flange.setIdentity();
    flange.topLeftCorner<3, 3>() = pose.R.cast<float>();
    flange.topRightCorner<3, 1>() = pose.t.cast<float>();
}

// Column i: the joint's space screw carried by the joints before it,
// Ad(e^[S1]q1 ... e^[Si-1]qi-1)·Si, then taken to the flange frame by
// Ad(T^-1): (R^T·w; R^T·(v - p × w)).
void BodyJacobianOf(const ModelTerms& model, const std::array<float, 6>& q, ScrewChain& chain,
                    RobotKinematicGenericSixAxis::Matrix6f& jacobian)
{
    UpdateChain(model, q, chain);
    const Rigid last{chain.rotation[6], chain.translation[6]};
    const Rigid flange = last * model.home;
    const Matrix3d rt = flange.R.transpose();
    for (int i = 0; i < 6; ++i) {
        const Vector3d w = chain.rotation[i] * model.axis[i];
        const Vector3d point = chain.rotation[i] * model.point[i] + chain.translation[i];
        const Vector3d v = -w.cross(point);
        jacobian.block<3, 1>(0, i) = (rt * w).cast<float>();
        jacobian.block<3, 1>(3, i) = (rt * (v - flange.t.cross(w))).cast<float>();
    }
}

} // namespace

std::unique_ptr<RobotKinematic> RobotKinematicGeneric_KVN_BASICS_0103::clone() const
{
    return std::make_unique<RobotKinematicGeneric_KVN_BASICS_0103>(*this);
}

void RobotKinematicGeneric_KVN_BASICS_0103::SymbolicFK(float q1, float q2, float q3, float q4, float q5, float q6)
{
    ForwardOf(KvnBasics0103Terms(), {q1, q2, q3, q4, q5, q6}, m_Chain, flangePose);
}

void RobotKinematicGeneric_KVN_BASICS_0103::SymbolicJac(float q1, float q2, float q3, float q4, float q5, float q6)
{
    BodyJacobianOf(KvnBasics0103Terms(), {q1, q2, q3, q4, q5, q6}, m_Chain, bodyJacobian);
}

std::unique_ptr<RobotKinematic> RobotKinematicGeneric_Dorrin::clone() const
{
    return std::make_unique<RobotKinematicGeneric_Dorrin>(*this);
}

void RobotKinematicGeneric_Dorrin::SymbolicFK(float q1, float q2, float q3, float q4, float q5, float q6)
{
    ForwardOf(DorrinTerms(), {q1, q2, q3, q4, q5, q6}, m_Chain, flangePose);
}

void RobotKinematicGeneric_Dorrin::SymbolicJac(float q1, float q2, float q3, float q4, float q5, float q6)
{
    BodyJacobianOf(DorrinTerms(), {q1, q2, q3, q4, q5, q6}, m_Chain, bodyJacobian);
}

} // namespace Zorvan::Kinematic
