#include "kinematics/RobotKinematicArticulatedArm4Axis.h"

#include "core/Log.h"
#include "kinematics/ArmMath.h"
#include "kinematics/RobotFile.h"
#include "kinematics/tools/Tool.h"

#include <tinyxml2.h>

#include <cmath>

namespace Zorvan::Kinematic {

using DataTypes::Matrix44;
using Logging::LogLevel;
using namespace ArmMath;

namespace {

using Arm = RobotKinematicArticulatedArm4Axis;

Transform WristFrame(const Arm& k, const JointArray& j)
{
    return Transform{RotZ(j[0]), Vec3(0, 0, k.lz0)} * RotYAt(j[1], Vec3(0, 0, k.lz1)) *
        RotYAt(j[2], Vec3(0, 0, k.lz2)) * Translation(0, 0, k.lz3);
}

Transform HandFrame(const Arm& k, const JointArray& j) { return RotYAt(j[3], Vec3::Zero()) * Translation(0, 0, k.lz4); }

ArmFrames Frames(const Arm& k, const JointArray& j) { return {WristFrame(k, j), HandFrame(k, j)}; }

void SolveA1toA3(Arm& k, const Transform& f, JointArray& out)
{
    ArmGeometry g;
    g.upperArm = k.lz2;
    g.forearm = k.lz3;
    g.maxReach = static_cast<double>(k.lz2) + k.lz3 - k.m_SingEllbow;
    g.singCenter = k.m_SingCenter;
    g.flangeDistance = static_cast<double>(k.lz4);
    g.shoulderHeight = static_cast<double>(k.lz0) + k.lz1;
    SolveArmA1toA3(g, f, k.m_ConfFront, k.m_ConfElbow, k, k.m_KinErrorLogged, out);
}

// A1..A4 of a flange pose.
void SolveFlange(Arm& k, const Transform& f, JointArray& out)
{
    SolveA1toA3(k, f, out);
    const Transform w = WristFrame(k, out);
    const Mat3 m = w.R.transpose() * f.R;
    out[3] = static_cast<float>(k.NearestBranchInLimits(3, -std::atan2(-m(0, 2), m(2, 2)) * kRadToDeg));
}

} // namespace

RobotKinematicArticulatedArm4Axis::RobotKinematicArticulatedArm4Axis()
{
    SetUpArm("ArticulatedArm4Axis", 4);
    for (int j = 0; j < 4; ++j)
        m_Joints[j] = 10.0f;
}

RobotKinematicArticulatedArm4Axis::~RobotKinematicArticulatedArm4Axis() = default;

std::unique_ptr<RobotKinematic> RobotKinematicArticulatedArm4Axis::clone() const
{
    return std::make_unique<RobotKinematicArticulatedArm4Axis>(*this);
}

void RobotKinematicArticulatedArm4Axis::Init(const std::string& robotName, const std::string& robotType,
                                             const std::string& robotFile, int velocitySetting)
{
    BeginArmInit("ArticulatedArm4Axis", robotName, robotType, robotFile, velocitySetting);
    m_Tcp = Matrix44();
    m_Tcp.SetTranslation(0.0f, 0.0f, 300.0f);
    m_Joints[0] = 0.0f;
    m_Joints[1] = -20.0f;
    m_Joints[2] = 110.0f;
    m_Joints[3] = 0.0f;
    m_MinMax[0] = {-150.0f, 150.0f};
    m_MinMax[1] = {-40.0f, 60.0f};
    m_MinMax[2] = {-120.0f, 140.0f};
    m_MinMax[3] = {-150.0f, 150.0f};
    for (int k = 6; k < 9; ++k)
        m_MinMax[k] = {-150.0f, 150.0f};
    m_Limits.jointVel.fill(100.0f);
    m_Limits.jointAcc.fill(100.0f);
    m_Limits.cartAcc = 1000.0;
    m_Limits.cartAccInc = 2000.0;
    lz0 = 158.0f;
    lz1 = 60.0f;
    lz2 = 190.0f;
    lz3 = 220.0f;
    lz4 = 46.0f;
    m_SingCenter = 5.0f;
    m_SingEllbow = 30.0f;
    m_ConfElbow = true;
    m_ConfFront = true;

    ReadIniFile(robotFile);

    LogJointData(JointLines::Arm);
    SetMinMaxValues(m_MinMax);
    Log::instance()->addInternal(LogLevel::INFO,
                                 "   Joint length: lz0 %.1lf, lz1 %.1lf, lz2 %.1lf, lz3 %.1lf, lz4 %.1lf",
                                 static_cast<double>(lz0), static_cast<double>(lz1), static_cast<double>(lz2),
                                 static_cast<double>(lz3), static_cast<double>(lz4));
    Log::instance()->addInternal(LogLevel::INFO, "   Singularities: Center %.1lf, Ellbow %.1lf",
                                 static_cast<double>(m_SingCenter), static_cast<double>(m_SingEllbow));
    Log::addInfo(" ");
    m_KinErrorLogged = false;
}

bool RobotKinematicArticulatedArm4Axis::ReadIniFile(const std::string& path)
{
    static const ArmFileReasons reasons{"ArticulatedArm4Axis", "52 Robot Ini not valid"};
    return ReadArmRobotFile(
        *this, path, reasons,
        [this](const tinyxml2::XMLElement& e) {
            ReadFloatAttributes(e, {{"lz0", &lz0}, {"lz1", &lz1}, {"lz2", &lz2}, {"lz3", &lz3}, {"lz4", &lz4}});
        },
        {{"Center", &m_SingCenter}, {"Ellbow", &m_SingEllbow}});
}

void RobotKinematicArticulatedArm4Axis::ForwardKinJ1toJ3(const JointArray& joints, Matrix44& out)
{
    out = WristMatrix(WristFrame(*this, joints), m_WristCenter);
}

void RobotKinematicArticulatedArm4Axis::ForwardKinJ4toJ6(const JointArray& joints, Matrix44& out) const
{
    out = ToMatrix(HandFrame(*this, joints));
}

void RobotKinematicArticulatedArm4Axis::ForwardKin(const JointArray& joints, Matrix44& out)
{
    out = TcpMatrix(Frames(*this, joints), *m_Tool, m_WristCenter);
}

bool RobotKinematicArticulatedArm4Axis::ForwardPose(const JointArray& internal, Matrix44& tcp)
{
    tcp = ToMatrix(TcpOf(Frames(*this, internal), *m_Tool));
    return true;
}

void RobotKinematicArticulatedArm4Axis::ComputeA1toA3(const Matrix44& flange, JointArray& joints)
{
    SolveA1toA3(*this, FromMatrix(flange), joints);
}

void RobotKinematicArticulatedArm4Axis::InverseKin(const Matrix44& tcp, JointArray& joints)
{
    JointArray solved = joints;
    SolveFlange(*this, FromMatrix(tcp) * FromMatrix(m_Tool->m_ToolMatrixInverse), solved);
    for (int i = 0; i < 4; ++i)
        joints[i] = solved[i];
}

void RobotKinematicArticulatedArm4Axis::LimitOrientation(Matrix44* pose) const
{
    Transform p = FromMatrix(*pose);
    LimitToVerticalPlane(p);
    *pose = ToMatrix(p);
}

void RobotKinematicArticulatedArm4Axis::SetJoints(const JointArray& userJoints, bool check)
{
    JointArray j;
    const ArmFrames frames = ForwardAndCommit(
        *this, userJoints, check, true, [this](const JointArray& q) { return Frames(*this, q); }, j);
    m_WristCenter = ToVector3(frames.wrist.t);
    ArmConfiguration(frames.wrist.t, j[0], j[2], 0.0, m_ConfFront, m_ConfElbow);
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
    SolveFlange(*this, flange, n);
    // The limited pose is what the arm accepted. In the back configuration
    // the arm reaches it turned by half a turn about the approach axis (the
    // plane's normal points the other way), so the pose stored is the
    // forward pose of the solution, which clones start their paths from.
    const double a1 = n[0] * kDegToRad;
    const Vec3 armNormal(-std::sin(a1), std::cos(a1), 0.0);
    if (armNormal.dot(flange.R.col(1)) < 0.0)
        flange = flange * Transform{RotZ(180.0), Vec3::Zero()};
    CheckReachesTarget(n, ToMatrix(flange * tool));
    Matrix44 reached;
    ForwardPose(n, reached);
    reached.SetTranslation(reached.GetTranslation() + d);
    CheckSolution(n, joints);

    m_Joints = n;
    m_Tcp = reached;
    m_KinErrorLogged = false;
}

} // namespace Zorvan::Kinematic
