/*
 * Turns a requested tool pose into four joint angles, and supplies the specialisations that the
 * shared serial-arm template needs for this arm. SetPosition takes out the linear-axis offset and
 * the tool, limits the flange to the vertical plane, and solves A1 to A3 first, then A4 from the
 * rotation left over. The result is run forward again and checked before the stored joints and
 * pose change, so a check that throws leaves both as they were.
 */
#include "kinematics/RobotKinematicArticulatedArm4Axis.h"

#include "core/Log.h"
#include "kinematics/ArmMath.h"
#include "kinematics/RobotFile.h"
#include "kinematics/RobotKinematicSerialArm.inl"
#include "kinematics/tools/Tool.h"

#include <tinyxml2.h>

#include <cmath>

namespace Zorvan::Kinematic {

using DataTypes::Matrix44;
using Logging::LogLevel;
using namespace ArmMath;
using Arm = RobotKinematicArticulatedArm4Axis;

// Ry(A4) followed by the flange distance lz4.
template <>
Transform RobotKinematicSerialArm<Arm>::HandFrameOf(const JointArray& j) const
{
    return RotYAt(j[3], Vec3::Zero()) * Translation(0, 0, Self().lz4);
}

template <>
ArmGeometry RobotKinematicSerialArm<Arm>::Geometry() const
{
    const Arm& k = Self();
    ArmGeometry g;
    g.upperArm = k.lz2;
    g.forearm = k.lz3;
    g.maxReach = static_cast<double>(k.lz2) + k.lz3;
    g.flangeDistance = static_cast<double>(k.lz4);
    g.shoulderHeight = static_cast<double>(k.lz0) + k.lz1;
    return g;
}

// A1..A4 of a flange pose.
template <>
void RobotKinematicSerialArm<Arm>::SolveFlangePose(const Transform& f, JointArray& out)
{
    SolveA1toA3(f, out);
    const Transform w = WristFrame(out);
    const Mat3 m = w.R.transpose() * f.R;
    // A4 is the tilt left between the wrist frame and the flange, so A1 to A3 must already be in
    // out. With m(0, 2) = 1 and m(2, 2) = 0 the angle is 90 degrees before the branch within the
    // limits is chosen.
    out[3] = static_cast<float>(NearestBranchInLimits(3, -std::atan2(-m(0, 2), m(2, 2)) * kRadToDeg));
}

template <>
void RobotKinematicSerialArm<Arm>::SetArmDefaults()
{
    SetStackedArmDefaults(*this);
    m_Joints[3] = 0.0f;
    m_MinMax[3] = {-150.0f, 150.0f};
    for (int k = 6; k < 9; ++k)
        m_MinMax[k] = {-150.0f, 150.0f};
}

template <>
void RobotKinematicSerialArm<Arm>::AfterRead()
{
    Self().LogLengths();
    Log::instance()->addInternal(LogLevel::INFO, "   Singularities: Center %.1lf, Ellbow %.1lf",
                                 static_cast<double>(m_SingCenter), static_cast<double>(m_SingEllbow));
}

// Must follow the specialisations above, because a member cannot be specialised once it has been
// instantiated.
template class RobotKinematicSerialArm<Arm>;

RobotKinematicArticulatedArm4Axis::RobotKinematicArticulatedArm4Axis()
    : RobotKinematicSerialArm("ArticulatedArm4Axis", JointLines::Arm, true)
{
    SetUpArm("ArticulatedArm4Axis", 4);
    for (int j = 0; j < 4; ++j)
        m_Joints[j] = 10.0f;
}

// Works on the pose exactly as given, without removing the tool as SetPosition does; pose must not
// be null.
void RobotKinematicArticulatedArm4Axis::LimitOrientation(Matrix44* pose) const
{
    Transform p = FromMatrix(*pose);
    LimitToVerticalPlane(p);
    *pose = ToMatrix(p);
}

void RobotKinematicArticulatedArm4Axis::SetPosition(const Matrix44& target, const JointArray& joints)
{
    CheckVirtualBox(target.GetTranslation(), m_Tcp.GetTranslation());
    Matrix44 shifted = target;
    const DataTypes::Vector3 d = SubtractLinearAxisPositionOffset(joints, shifted);

    const Transform tool = FromMatrix(m_Tool->m_ToolMatrix);
    Transform flange = FromMatrix(shifted) * FromMatrix(m_Tool->m_ToolMatrixInverse);
    LimitToVerticalPlane(flange);
    JointArray n{};
    SolveFlangePose(flange, n);
    // The limited pose is what the arm accepted. In the back configuration
    // the arm reaches it turned by half a turn about the approach axis (the
    // plane's normal points the other way), so the pose stored is the
    // forward pose of the solution, which clones start their paths from.
    const double a1 = n[0] * kDegToRad;
    // For A1 = 0 the normal is (0, 1, 0); a flange y axis of (0, -1, 0) gives a dot product of -1
    // and triggers the half turn, which keeps the flange position and z axis.
    const Vec3 armNormal(-std::sin(a1), std::cos(a1), 0.0);
    if (armNormal.dot(flange.R.col(1)) < 0.0)
        flange = flange * Transform{RotZ(180.0), Vec3::Zero()};
    CheckReachesTarget(n, ToMatrix(flange * tool));
    Matrix44 reached;
    ForwardPose(n, reached);
    // The solution was found with d taken out, so it is added back to store the pose in the
    // target's coordinates.
    reached.SetTranslation(reached.GetTranslation() + d);
    CheckSolution(n, joints);

    m_Joints = n;
    m_Tcp = reached;
    m_KinErrorLogged = false;
}

} // namespace Zorvan::Kinematic
