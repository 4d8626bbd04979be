/*
 * Computes the pose of a five-joint arm by multiplying one transform per link and then the tool,
 * and offers no way back from a pose to joints. Init sets defaults before it reads the robot file,
 * so what the file does not supply stays at its default. SetJoints stores joints and TCP together
 * once its checks have passed.
 */
#include "kinematics/RobotKinematicDorrinKid.h"

#include "core/Log.h"
#include "kinematics/ArmMath.h"
#include "kinematics/KinematicState.h"
#include "kinematics/RobotFile.h"
#include "kinematics/tools/Tool.h"

#include <tinyxml2.h>

namespace Zorvan::Kinematic {

using DataTypes::Matrix44;
using Logging::LogLevel;
using namespace ArmMath;

RobotKinematicDorrinKid::RobotKinematicDorrinKid() { SetUpArticulatedArm("RobotKinematicDorrinKid", 5); }

RobotKinematicDorrinKid::~RobotKinematicDorrinKid() = default;

std::unique_ptr<RobotKinematic> RobotKinematicDorrinKid::clone() const
{
    return std::make_unique<RobotKinematicDorrinKid>(*this);
}

void RobotKinematicDorrinKid::Init(const std::string& robotName, const std::string& robotType,
                                   const std::string& robotFile, int velocitySetting)
{
    BeginArmInit("RKDorrinKid", robotName, robotType, robotFile, velocitySetting);
    // Must come before ReadIniFile, or the defaults would overwrite what the file supplied.
    SetFiveJointInitDefaults();

    ReadIniFile(robotFile);

    LogJointData(JointLines::Arm);
    // After the reading, so that the limits passed on are those of the file.
    SetMinMaxValues(m_MinMax);
    Log::instance()->addInternal(LogLevel::INFO,
                                 "   Joint length: lz0 %.1lf, lz1 %.1lf, lz2 %.1lf, lz3 %.1lf, lz4 %.1lf, lz5 %.1lf",
                                 static_cast<double>(linkLengths[0]), static_cast<double>(linkLengths[1]),
                                 static_cast<double>(linkLengths[2]), static_cast<double>(linkLengths[3]),
                                 static_cast<double>(linkLengths[4]), static_cast<double>(linkLengths[5]));
    Log::addInfo(" ");
}

void RobotKinematicDorrinKid::ReadIniFile(const std::string& path)
{
    // Reading goes on after each missing element with the next one.
    RobotFile file("RobotKinematicDorrinKid", LogLevel::ERROR);
    const tinyxml2::XMLElement* robot = file.Open(path, {.goOn = true});
    // A file that cannot be opened ends the reading without an exception; Init then goes on with
    // the defaults.
    if (robot == nullptr)
        return;
    if (const tinyxml2::XMLElement* kinematic = file.Require(*robot, "Kinematic", "54 Robot Ini not complete"))
        ReadFloatAttributes(*kinematic,
                            {{"lz0", &linkLengths[0]},
                             {"lz1", &linkLengths[1]},
                             {"lz2", &linkLengths[2]},
                             {"lz3", &linkLengths[3]},
                             {"lz4", &linkLengths[4]},
                             {"lz5", &linkLengths[5]}});
    if (const tinyxml2::XMLElement* minMax = file.Require(*robot, "SoftwareMinMax", "55 Robot Ini not complete"))
        ReadJointLimits(*minMax, m_MinMax, 5);
    file.ReadUnrefMinMaxIgnore(*robot, m_UnrefMinMaxIgnore, 5);
    ReadIniFileVelocities(robot);
    if (const tinyxml2::XMLElement* config =
            file.Require(*robot, "ManufacturerJointConfig", "58 Robot Ini not complete"))
        file.ReadJointConfig(*config, *this, 5);
}

void RobotKinematicDorrinKid::ForwardKin(const JointArray& q, Matrix44& pose) const
{
    // The shift along z is applied in the frame before the joint's own rotation, so each joint
    // turns at the upper end of its link.
    const auto link = [this](const Mat3& rotation, int i) {
        return Transform{rotation, Vec3(0.0, 0.0, linkLengths[i])};
    };
    // At zero joints the default lengths add up to a flange height of 673.45. With A2 at 90
    // degrees the first two links still stand, 198.45 high, and the remaining 475 point sideways.
    // The factors must keep this order, since rotations do not commute.
    const Transform flange = link(RotZ(q[0]), 0) * link(RotY(q[1]), 1) * link(RotZ(q[2]), 2) * link(RotY(q[3]), 3) *
        link(RotZ(q[4]), 4) * link(Mat3::Identity(), 5);
    pose = ToMatrix(flange * FromMatrix(m_Tool->m_ToolMatrix));
}

void RobotKinematicDorrinKid::SetJoints(const JointArray& joints, bool check)
{
    JointArray q;
    UserToInternal(joints, q);
    if (check)
        CheckJoints(q);
    Matrix44 pose;
    ForwardKin(q, pose);
    // Compares with the TCP still stored from the last accepted move, so m_Tcp may change only
    // after this check.
    if (check)
        CheckVirtualBox(pose.GetTranslation(), m_Tcp.GetTranslation());
    m_Joints = q;
    m_Tcp = pose;
}

void RobotKinematicDorrinKid::SetPosition(const Matrix44&, const JointArray&)
{
    // No inverse: a Cartesian motion must fail, not "succeed" standing still.
    throw MotionNotAllowedException();
}

} // namespace Zorvan::Kinematic
