#pragma once
// The shared bodies of RobotKinematicSerialArm, for the arms' sources only
// (it pulls in Eigen through ArmMath.h). Include it, specialise the arm's
// own members, then instantiate the class for the arm.

#include "core/Log.h"
#include "kinematics/ArmMath.h"
#include "kinematics/RobotFile.h"
#include "kinematics/RobotKinematicSerialArm.h"
#include "kinematics/tools/Tool.h"

#include <cstddef>

namespace Zorvan::Kinematic {

template <class Arm>
RobotKinematicSerialArm<Arm>::RobotKinematicSerialArm(const char* initLabel, JointLines lines, bool commitAll)
    : m_InitLabel(initLabel), m_JointLines(lines), m_CommitAll(commitAll)
{
}

template <class Arm>
std::unique_ptr<RobotKinematic> RobotKinematicSerialArm<Arm>::clone() const
{
    return std::make_unique<Arm>(Self());
}

template <class Arm>
void RobotKinematicSerialArm<Arm>::Init(const std::string& robotName, const std::string& robotType,
                                        const std::string& robotFile, int velocitySetting)
{
    BeginArmInit(m_InitLabel, robotName, robotType, robotFile, velocitySetting);
    SetArmDefaults();
    ReadIniFile(robotFile);
    LogJointData(m_JointLines);
    SetMinMaxValues(m_MinMax);
    AfterRead();
    Log::addInfo(" ");
    m_KinErrorLogged = false;
}

template <class Arm>
ArmMath::ArmFrames RobotKinematicSerialArm<Arm>::Frames(const JointArray& joints) const
{
    return {WristFrame(joints), HandFrame(joints)};
}

template <class Arm>
void RobotKinematicSerialArm<Arm>::SetJoints(const JointArray& userJoints, bool check)
{
    CommitForward(userJoints, check);
}

template <class Arm>
inline void RobotKinematicSerialArm<Arm>::CommitForward(const JointArray& userJoints, bool check)
{
    JointArray j;
    const ArmMath::ArmFrames frames = ArmMath::ForwardAndCommit(
        *this, userJoints, check, m_CommitAll, [this](const JointArray& q) { return Frames(q); }, j);
    m_WristCenter = ArmMath::ToVector3(frames.wrist.t);
    KeepConfiguration(frames.wrist, j);
}

template <class Arm>
bool RobotKinematicSerialArm<Arm>::ForwardPose(const JointArray& internal, DataTypes::Matrix44& tcp)
{
    tcp = ArmMath::ToMatrix(ArmMath::TcpOf(Frames(internal), *m_Tool));
    return true;
}

template <class Arm>
void RobotKinematicSerialArm<Arm>::ForwardKinJ1toJ3(const JointArray& joints, DataTypes::Matrix44& out)
{
    out = ArmMath::WristMatrix(WristFrame(joints), m_WristCenter);
}

template <class Arm>
void RobotKinematicSerialArm<Arm>::ForwardKinJ4toJ6(const JointArray& joints, DataTypes::Matrix44& out) const
{
    out = ArmMath::ToMatrix(HandFrame(joints));
}

template <class Arm>
void RobotKinematicSerialArm<Arm>::ForwardKin(const JointArray& joints, DataTypes::Matrix44& out)
{
    out = ArmMath::TcpMatrix(Frames(joints), *m_Tool, m_WristCenter);
}

template <class Arm>
bool RobotKinematicSerialArm<Arm>::ReadIniFile(const std::string& path)
{
    return ReadArmFile(path);
}

template <class Arm>
ArmMath::Transform RobotKinematicSerialArm<Arm>::WristFrame(const JointArray& joints) const
{
    return WristFrameOf(joints);
}

template <class Arm>
ArmMath::Transform RobotKinematicSerialArm<Arm>::HandFrame(const JointArray& joints) const
{
    return HandFrameOf(joints);
}

template <class Arm>
void RobotKinematicSerialArm<Arm>::ComputeA1toA3(const DataTypes::Matrix44& flange, JointArray& joints)
{
    SolveWrist(ArmMath::FromMatrix(flange), joints);
}

template <class Arm>
void RobotKinematicSerialArm<Arm>::SolveA1toA3(const ArmMath::Transform& flange, JointArray& joints)
{
    SolveWrist(flange, joints);
}

template <class Arm>
void RobotKinematicSerialArm<Arm>::InverseKin(const DataTypes::Matrix44& tcp, JointArray& joints)
{
    JointArray solved = joints;
    SolveTcpPose(ArmMath::FromMatrix(tcp), solved);
    for (int i = 0; i < m_NumRobotJoints; ++i)
        joints[static_cast<std::size_t>(i)] = solved[static_cast<std::size_t>(i)];
}

template <class Arm>
void RobotKinematicSerialArm<Arm>::SolveWrist(const ArmMath::Transform& flange, JointArray& joints)
{
    // The margins of the singularities: off the stretched arm, around the base z axis.
    ArmMath::ArmGeometry g = Geometry();
    g.maxReach = g.maxReach - m_SingEllbow;
    g.singCenter = m_SingCenter;
    ArmMath::SolveArmA1toA3(g, flange, m_ConfFront, m_ConfElbow, *this, m_KinErrorLogged, joints);
}

template <class Arm>
void RobotKinematicSerialArm<Arm>::SolveTcpPose(const ArmMath::Transform& tcp, JointArray& joints)
{
    SolveFlangePose(ArmMath::TimesTool(tcp, m_Tool->m_ToolMatrixInverse), joints);
}

template <class Arm>
ArmMath::Transform RobotKinematicSerialArm<Arm>::WristFrameOf(const JointArray& joints) const
{
    const Arm& k = Self();
    return ArmMath::StackedWristFrame(joints, k.lz0, k.lz1, k.lz2, k.lz3);
}

template <class Arm>
bool RobotKinematicSerialArm<Arm>::ReadArmFile(const std::string& path)
{
    const ArmFileReasons reasons{m_KinematicType.c_str(), "52 Robot Ini not valid"};
    return ReadArmRobotFile(*this, path, reasons, [this](const tinyxml2::XMLElement& e) { Self().Read(e); },
                            {{"Center", &m_SingCenter}, {"Ellbow", &m_SingEllbow}});
}

template <class Arm>
void RobotKinematicSerialArm<Arm>::AfterRead()
{
    Self().LogLengths();
}

template <class Arm>
void SetStackedArmDefaults(RobotKinematicSerialArm<Arm>& arm)
{
    arm.m_Tcp = DataTypes::Matrix44();
    arm.m_Tcp.SetTranslation(0.0f, 0.0f, 300.0f);
    arm.m_Joints[0] = 0.0f;
    arm.m_Joints[1] = -20.0f;
    arm.m_Joints[2] = 110.0f;
    arm.m_MinMax[0] = {-150.0f, 150.0f};
    arm.m_MinMax[1] = {-40.0f, 60.0f};
    arm.m_MinMax[2] = {-120.0f, 140.0f};
    arm.m_Limits.jointVel.fill(100.0f);
    arm.m_Limits.jointAcc.fill(100.0f);
    arm.m_Limits.cartAcc = 1000.0;
    arm.m_Limits.cartAccInc = 2000.0;
    static_cast<Arm&>(arm).SetDefaults();
    arm.m_SingCenter = 5.0f;
    arm.m_SingEllbow = 30.0f;
    arm.m_ConfElbow = true;
    arm.m_ConfFront = true;
}

template <class Arm>
void RobotKinematicSerialArm<Arm>::KeepConfiguration(const ArmMath::Transform& wrist, const JointArray& joints)
{
    ArmMath::ArmConfiguration(wrist.t, joints[0], joints[2], 0.0, m_ConfFront, m_ConfElbow);
}

} // namespace Zorvan::Kinematic
