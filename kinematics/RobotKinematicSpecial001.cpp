#include "kinematics/RobotKinematicSpecial001.h"

#include "kinematics/ArmMath.h"
#include "kinematics/KinematicState.h"
#include "kinematics/RobotFile.h"
#include "kinematics/tools/Tool.h"

#include <cmath>

namespace Zorvan::Kinematic {

using DataTypes::Matrix44;
using namespace ArmMath;

RobotKinematicSpecial001::RobotKinematicSpecial001()
{
    SetUpParallel("RobotKinematicSpecial001", 4);
    m_JointType[0] = m_JointType[1] = 2;
    m_JointType[2] = m_JointType[3] = 1;
    for (int slot = 6; slot < 9; ++slot)
        m_MinMax[slot] = {-179.5f, 179.5f};
}

RobotKinematicSpecial001::~RobotKinematicSpecial001() = default;

std::unique_ptr<RobotKinematic> RobotKinematicSpecial001::clone() const
{
    return std::make_unique<RobotKinematicSpecial001>(*this);
}

void RobotKinematicSpecial001::Init(const std::string& robotName, const std::string& robotType,
                                    const std::string& robotFile, int velocitySetting)
{
    InitParallel("RKCartesian", robotName, robotType, robotFile, velocitySetting, [&] { ReadIniFile(robotFile); },
                 nullptr, {});
}

bool RobotKinematicSpecial001::ReadIniFile(const std::string& path)
{
    RobotFile file("RobotKinematicSpecial001");
    const tinyxml2::XMLElement* robot = nullptr;
    const tinyxml2::XMLElement* kinematic = file.OpenKinematic(path, robot);
    if (kinematic == nullptr)
        return false;
    ReadFloatAttributes(*kinematic,
                        {{"y0", &y0},
                         {"z0", &z0},
                         {"x4", &x4},
                         {"y4", &y4},
                         {"z4", &z4},
                         {"z3", &z3},
                         {"z5", &z5},
                         {"xOffset", &xOffset},
                         {"yOffset", &yOffset},
                         {"zOFfset", &zOFfset}});
    // This machine's line for a missing SoftwareMinMax has always carried
    // the linear delta's name.
    if (!RobotFile("RobotKinematicDeltaLinear").ReadLimits(*this, *robot, 4, "55 Robot Ini not complete"))
        return false;
    ReadIniFileVelocities(robot);
    return true;
}

double RobotKinematicSpecial001::Lateral() const { return static_cast<double>(y4) + yOffset - y0; }

void RobotKinematicSpecial001::ForwardKin(const JointArray& joints, Matrix44& pose) const
{
    const Vec3 arm(static_cast<double>(xOffset) + joints[0] - x4, Lateral(),
                   static_cast<double>(zOFfset) + joints[1] + z0 - z3 - z4 - z5);
    const Transform flange{RotZ(static_cast<double>(joints[2]) + 180.0 - joints[3]), RotZ(-joints[3]) * arm};
    pose = ToMatrix(flange * FromMatrix(m_Tool->m_ToolMatrix));
}

void RobotKinematicSpecial001::InverseKin(const Matrix44& target, JointArray& joints)
{
    const Transform flange = FromMatrix(target) * FromMatrix(m_Tool->m_ToolMatrixInverse);
    const double x = flange.t.x(), y = flange.t.y(), z = flange.t.z();

    // The flange lies at radius reach along the arm and lateral across it.
    const double lateral = Lateral();
    const double squared = x * x + y * y - lateral * lateral;
    if (squared < 0.0)
        throw OutOfReachException();
    const double reach = std::sqrt(squared);
    // A3 from the flange's turn about z: Rz(A3 + 180 - A4).
    const double a3Turn = std::atan2(flange.R(1, 0), flange.R(0, 0)) * kRadToDeg;

    // Two branches: the radial axis ahead of the A4 axis (radial coordinate
    // reach) or behind it (-reach, A4 half a turn round, A1 below
    // x4 - xOffset). A4 solves Rz(-A4)·(radial, lateral) = (x, y).
    std::array<JointArray, 2> candidates{};
    std::array<bool, 2> inside{};
    for (int b = 0; b < 2; ++b) {
        const double radial = b == 0 ? reach : -reach;
        JointArray& q = candidates[static_cast<std::size_t>(b)];
        q[0] = static_cast<float>(radial - xOffset + x4);
        q[1] = static_cast<float>(z - zOFfset - z0 + z3 + z4 + z5);
        const double a = WrapDeg((std::atan2(lateral, radial) - std::atan2(y, x)) * kRadToDeg);
        // A4 in the turn of its current value.
        const int current = static_cast<int>(m_Joints[3]);
        int turns = current / 360;
        const double rest = current - 360 * turns;
        if (rest - a > 90.0)
            ++turns;
        else if (rest - a < -90.0)
            --turns;
        double a4 = 360.0 * turns + a;
        // Beyond its limits the turn inside them nearest the joint.
        if (!WithinLimits(3, a4))
            a4 = NearestBranchInLimits(3, a4);
        // A3 in the turn inside its limits nearest its committed value
        // (whole turns apart both lie inside limits of +-180, and a jump
        // between them is no motion of the machine).
        const double a3 = NearestBranchInLimits(2, a3Turn - 180.0 + a4);
        q[2] = static_cast<float>(a3);
        q[3] = static_cast<float>(a4);
        inside[static_cast<std::size_t>(b)] = true;
        for (int j = 0; j < 4; ++j)
            inside[static_cast<std::size_t>(b)] = inside[static_cast<std::size_t>(b)] && WithinLimits(j, q[j]);
    }
    // The branch of the committed joints while it lies inside the limits,
    // else the other one inside them; with neither inside, the committed
    // one, and the joint check decides.
    const int committed = m_Joints[0] + xOffset - x4 < 0.0f ? 1 : 0;
    const int branch = inside[static_cast<std::size_t>(committed)] || !inside[static_cast<std::size_t>(1 - committed)]
        ? committed
        : 1 - committed;
    for (int j = 0; j < 4; ++j)
        joints[j] = candidates[static_cast<std::size_t>(branch)][j];
}

bool RobotKinematicSpecial001::ForwardPose(const JointArray& internal, Matrix44& tcp)
{
    ForwardKin(internal, tcp);
    return true;
}

void RobotKinematicSpecial001::SetJoints(const JointArray& joints, bool check)
{
    if (check)
        CheckJoints(joints);
    Matrix44 pose;
    ForwardKin(joints, pose);
    AddLinearAxisPositionOffset(joints, pose);
    CommitJoints(joints, m_NumRobotJoints);
    m_Tcp = pose;
}

void RobotKinematicSpecial001::SetPosition(const Matrix44& target, const JointArray& joints)
{
    CheckVirtualBox(target.GetTranslation(), m_Tcp.GetTranslation());
    // The travel axes shift what SetJoints reports; take the shift out first.
    Matrix44 corrected = target;
    SubtractLinearAxisPositionOffset(joints, corrected);
    JointArray q{};
    InverseKin(corrected, q);
    // The machine turns its tool about the vertical only: the flange
    // position is what it has to reach.
    CheckReachesTarget(q, m_Tool->m_ToolMatrixInverse * corrected, ReachCheck::FlangePosition); // a * b is b·a
    CheckSolution(q, joints);

    // The pose the machine takes: the target's position with the
    // orientation the joints give.
    Matrix44 pose;
    ForwardKin(q, pose);
    pose.SetTranslation(target.GetTranslation());
    CommitJoints(q, 4);
    m_Tcp = pose;
}

} // namespace Zorvan::Kinematic
