#include "kinematics/RobotKinematic3AxisPlane.h"

#include "core/Log.h"
#include "kinematics/ArmMath.h"
#include "kinematics/RobotFile.h"
#include "kinematics/RobotKinematicSerialArm.inl"
#include "kinematics/tools/Tool.h"

#include <tinyxml2.h>

#include <cmath>

namespace Zorvan::Kinematic {

using DataTypes::Matrix44;
using namespace ArmMath;
using Arm = RobotKinematic3AxisPlane;

// Frame of the A3 axis (wrist point) for internal joints.
template <>
Transform RobotKinematicSerialArm<Arm>::WristFrameOf(const JointArray& j) const
{
    const Arm& k = Self();
    return Translation(0, 0, k.lz0) * RotYAt(j[0], Vec3(0, 0, k.lz1)) * RotYAt(j[1], Vec3(0, 0, k.lz2)) *
        Translation(0, 0, k.lz3);
}

// Ry(A3) followed by the flange distance lz4.
template <>
Transform RobotKinematicSerialArm<Arm>::HandFrameOf(const JointArray& j) const
{
    return RotYAt(j[2], Vec3::Zero()) * Translation(0, 0, Self().lz4);
}

namespace {

// A1 and A2 of a flange pose (internal degrees); stores the wrist point.
void SolveA1A2(Arm& k, const Transform& f, double& a1, double& a2)
{
    const Vec3 w = f.t - static_cast<double>(k.lz4) * f.R.col(2);
    if (std::fabs(w.y()) > k.m_PlaneTolerance)
        ThrowOutOfReach(k.m_KinErrorLogged);
    k.m_WristCenter = ToVector3(w);
    const double h = w.z() - (static_cast<double>(k.lz0) + k.lz1);
    if (std::fabs(w.x()) < k.m_SingCenter && std::fabs(w.y()) < k.m_SingCenter)
        ThrowCenterSingularity(w.x(), w.y(), k.m_SingCenter, k.m_KinErrorLogged);
    // The front solution reaches x >= 0 only, the back one x <= 0: a target
    // on the other side would be solved as its mirror image.
    if (k.m_ConfFront ? w.x() < 0.0 : w.x() > 0.0)
        ThrowOutOfReach(k.m_KinErrorLogged);

    const double r = std::hypot(w.x(), w.y());
    const double reach = static_cast<double>(k.lz2) + k.lz3 - k.m_SingEllbow;
    if (SolveTwoLink(r, h, k.lz2, k.lz3, 0.0, reach, k.m_ConfElbow, a1, a2) != Reach::Ok)
        ThrowOutOfReach(k.m_KinErrorLogged);
    if (!k.m_ConfFront) {
        a1 = -a1;
        a2 = -a2;
    }
    a1 = k.NearestBranchInLimits(0, a1);
    a2 = k.NearestBranchInLimits(1, a2);
}

} // namespace

// A1 to A3 of a flange pose into out (internal degrees).
template <>
void RobotKinematicSerialArm<Arm>::SolveFlangePose(const Transform& f, JointArray& out)
{
    double a1 = 0.0, a2 = 0.0;
    SolveA1A2(Self(), f, a1, a2);
    JointArray solved{};
    solved[0] = static_cast<float>(a1);
    solved[1] = static_cast<float>(a2);
    const Transform x = WristFrame(solved).Inverse() * f;
    out[0] = solved[0];
    out[1] = solved[1];
    out[2] = static_cast<float>(NearestBranchInLimits(2, -std::atan2(-x.R(0, 2), x.R(2, 2)) * kRadToDeg));
}

template <>
void RobotKinematicSerialArm<Arm>::SetArmDefaults()
{
    SetStackedArmDefaults(*this);
    m_Limits.jointAccInc.fill(100.0f);
}

template <>
void RobotKinematicSerialArm<Arm>::KeepConfiguration(const Transform& wrist, const JointArray& j)
{
    m_ConfFront = wrist.t.x() >= 0.0;
    const bool elbowPositive = ElbowFlag(j[1], 0.0);
    m_ConfElbow = m_ConfFront ? elbowPositive : !elbowPositive;
}

// A1 and A2 of a flange pose (A3 is left as it is).
template <>
void RobotKinematicSerialArm<Arm>::SolveWrist(const Transform& flange, JointArray& out)
{
    double a1 = 0.0, a2 = 0.0;
    SolveA1A2(Self(), flange, a1, a2);
    out[0] = static_cast<float>(a1);
    out[1] = static_cast<float>(a2);
}

template class RobotKinematicSerialArm<Arm>;

RobotKinematic3AxisPlane::RobotKinematic3AxisPlane() : RobotKinematicSerialArm("RK3AxisPlane", JointLines::Arm, false)
{
    SetUpArm("RobotKinematic3AxisPlane", 3);
    for (int j = 0; j < 4; ++j)
        m_Joints[j] = 10.0f;
}

void RobotKinematic3AxisPlane::LimitOrientation(Matrix44* pose) const
{
    Transform p = FromMatrix(*pose);
    LimitToVerticalPlane(p);
    *pose = ToMatrix(p);
}

void RobotKinematic3AxisPlane::SetPosition(const Matrix44& target, const JointArray& joints)
{
    JointArray n{};
    CheckVirtualBox(target.GetTranslation(), m_Tcp.GetTranslation());
    Matrix44 p = target;
    SubtractLinearAxisPositionOffset(joints, p);

    Transform flange = FromMatrix(p) * FromMatrix(m_Tool->m_ToolMatrixInverse);
    LimitToVerticalPlane(flange);
    SolveFlangePose(flange, n);
    // What the arm accepted: the limited flange with the wrist point's
    // offset from the arm plane (at most m_PlaneTolerance) taken out, and
    // with the arm's own y axis (limiting a pose behind the base turns it
    // the other way).
    flange.t.y() -= flange.t.y() - static_cast<double>(lz4) * flange.R(1, 2);
    if (flange.R(1, 1) < 0.0)
        flange = flange * Transform{RotZ(180.0), Vec3::Zero()};
    CheckReachesTarget(n, ToMatrix(flange * FromMatrix(m_Tool->m_ToolMatrix)));
    CheckSolution(n, joints);

    m_Tcp = target;
    CommitJoints(n, m_NumRobotJoints);
    m_KinErrorLogged = false;
}

} // namespace Zorvan::Kinematic
