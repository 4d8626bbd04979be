#include "kinematics/RobotKinematic3AxisPlane.h"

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

// Frame of the A3 axis (wrist point) for internal joints.
Transform WristFrame(const RobotKinematic3AxisPlane& k, const JointArray& j)
{
    return Translation(0, 0, k.lz0) * RotYAt(j[0], Vec3(0, 0, k.lz1)) * RotYAt(j[1], Vec3(0, 0, k.lz2)) *
        Translation(0, 0, k.lz3);
}

Transform HandFrame(const RobotKinematic3AxisPlane& k, const JointArray& j)
{
    return RotYAt(j[2], Vec3::Zero()) * Translation(0, 0, k.lz4);
}

ArmFrames Frames(const RobotKinematic3AxisPlane& k, const JointArray& j) { return {WristFrame(k, j), HandFrame(k, j)}; }

// A1 and A2 of a flange pose (internal degrees); stores the wrist point.
void SolveA1A2(RobotKinematic3AxisPlane& k, const Transform& f, double& a1, double& a2)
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

// A1 to A3 of a flange pose into out (internal degrees).
void SolveFlange(RobotKinematic3AxisPlane& k, const Transform& f, JointArray& out)
{
    double a1 = 0.0, a2 = 0.0;
    SolveA1A2(k, f, a1, a2);
    JointArray solved{};
    solved[0] = static_cast<float>(a1);
    solved[1] = static_cast<float>(a2);
    const Transform x = WristFrame(k, solved).Inverse() * f;
    out[0] = solved[0];
    out[1] = solved[1];
    out[2] = static_cast<float>(k.NearestBranchInLimits(2, -std::atan2(-x.R(0, 2), x.R(2, 2)) * kRadToDeg));
}

} // namespace

RobotKinematic3AxisPlane::RobotKinematic3AxisPlane()
{
    SetUpArm("RobotKinematic3AxisPlane", 3);
    for (int j = 0; j < 4; ++j)
        m_Joints[j] = 10.0f;
}

RobotKinematic3AxisPlane::~RobotKinematic3AxisPlane() = default;

std::unique_ptr<RobotKinematic> RobotKinematic3AxisPlane::clone() const
{
    return std::make_unique<RobotKinematic3AxisPlane>(*this);
}

void RobotKinematic3AxisPlane::Init(const std::string& robotName, const std::string& robotType,
                                    const std::string& robotFile, int velocitySetting)
{
    BeginArmInit("RK3AxisPlane", robotName, robotType, robotFile, velocitySetting);

    m_Tcp = Matrix44();
    m_Tcp.SetTranslation(0.0f, 0.0f, 300.0f);
    m_Joints[0] = 0.0f;
    m_Joints[1] = -20.0f;
    m_Joints[2] = 110.0f;
    m_Limits.jointVel.fill(100.0f);
    m_Limits.jointAcc.fill(100.0f);
    m_Limits.jointAccInc.fill(100.0f);
    m_MinMax[0] = {-150.0f, 150.0f};
    m_MinMax[1] = {-40.0f, 60.0f};
    m_MinMax[2] = {-120.0f, 140.0f};
    lz0 = 158.0f;
    lz1 = 60.0f;
    lz2 = 190.0f;
    lz3 = 220.0f;
    lz4 = 46.0f;
    m_Limits.cartAcc = 1000.0;
    m_Limits.cartAccInc = 2000.0;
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
    Log::addInfo(" ");
    m_KinErrorLogged = false;
}

bool RobotKinematic3AxisPlane::ReadIniFile(const std::string& path)
{
    static const ArmFileReasons reasons{"RobotKinematic3AxisPlane", "52 Robot Ini not valid"};
    return ReadArmRobotFile(
        *this, path, reasons,
        [this](const tinyxml2::XMLElement& e) {
            ReadFloatAttributes(e, {{"lz0", &lz0}, {"lz1", &lz1}, {"lz2", &lz2}, {"lz3", &lz3}, {"lz4", &lz4}});
        },
        {{"Center", &m_SingCenter}, {"Ellbow", &m_SingEllbow}});
}

void RobotKinematic3AxisPlane::ForwardKinJ1toJ3(const JointArray& joints, Matrix44& out)
{
    out = WristMatrix(WristFrame(*this, joints), m_WristCenter);
}

void RobotKinematic3AxisPlane::ForwardKinJ4toJ6(const JointArray& joints, Matrix44& out) const
{
    out = ToMatrix(HandFrame(*this, joints));
}

void RobotKinematic3AxisPlane::ForwardKin(const JointArray& joints, Matrix44& out)
{
    out = TcpMatrix(Frames(*this, joints), *m_Tool, m_WristCenter);
}

void RobotKinematic3AxisPlane::SetJoints(const JointArray& userJoints, bool check)
{
    JointArray j;
    const ArmFrames frames = ForwardAndCommit(
        *this, userJoints, check, false, [this](const JointArray& q) { return Frames(*this, q); }, j);
    m_WristCenter = ToVector3(frames.wrist.t);
    m_ConfFront = frames.wrist.t.x() >= 0.0;
    const bool elbowPositive = ElbowFlag(j[1], 0.0);
    m_ConfElbow = m_ConfFront ? elbowPositive : !elbowPositive;
}

bool RobotKinematic3AxisPlane::ForwardPose(const JointArray& internal, Matrix44& tcp)
{
    tcp = ToMatrix(TcpOf(Frames(*this, internal), *m_Tool));
    return true;
}

void RobotKinematic3AxisPlane::ComputeA1toA3(const Matrix44& flange, JointArray& out)
{
    double a1 = 0.0, a2 = 0.0;
    SolveA1A2(*this, FromMatrix(flange), a1, a2);
    out[0] = static_cast<float>(a1);
    out[1] = static_cast<float>(a2);
}

void RobotKinematic3AxisPlane::InverseKin(const Matrix44& tcp, JointArray& out)
{
    SolveFlange(*this, FromMatrix(tcp) * FromMatrix(m_Tool->m_ToolMatrixInverse), out);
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
    SolveFlange(*this, flange, n);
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
