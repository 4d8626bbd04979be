/*
 * Drives up to six independent axes that have no common geometry, so only joint motion is
 * possible. The base class does all the work, and the two variants differ only in their labels and
 * in the joint type given to its constructor. Init sets defaults, reads the robot file over them
 * and then passes the limits on. After that SetJoints converts, optionally checks and commits the
 * joints, while SetPosition always throws.
 */
#include "kinematics/RobotKinematicSeparateJoints.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"
#include "kinematics/KinematicState.h"
#include "kinematics/RobotFile.h"

#include <tinyxml2.h>

namespace Zorvan::Kinematic {

RobotKinematicSeparateJoints::RobotKinematicSeparateJoints(const char* kinematicType, const char* initLabel,
                                                           int jointType)
    : m_InitLabel(initLabel)
{
    m_KinematicType = kinematicType;
    m_NumRobotJoints = 5;
    // Types are set for all six arm slots although the count starts at 5, because the robot file
    // may raise it to 6 later.
    for (int j = 0; j < 6; ++j)
        m_JointType[j] = jointType;
}

RobotKinematicSeparateJoints::~RobotKinematicSeparateJoints() = default;

void RobotKinematicSeparateJoints::Init(const std::string& robotName, const std::string& robotType,
                                        const std::string& robotFile, int velocitySetting)
{
    BeginArmInit(m_InitLabel, robotName, robotType, robotFile, velocitySetting);
    // Must precede ReadIniFile, which returns at the first failure and leaves these defaults in
    // whatever it did not reach.
    SetInitDefaults(20.0f, 100.0f, 100.0f);

    ReadIniFile(robotFile);

    LogJointData(JointLines::Arm);
    SetMinMaxValues(m_MinMax);
    Log::addInfo(" ");
}

void RobotKinematicSeparateJoints::ReadIniFile(const std::string& path)
{
    RobotFile file(m_KinematicType.c_str());
    const tinyxml2::XMLElement* robot = file.Open(path);
    if (robot == nullptr)
        return;
    const tinyxml2::XMLElement* bus = file.Require(*robot, "BusConfiguration", "59 Robot Ini not complete");
    if (bus == nullptr)
        return;
    const tinyxml2::XMLElement* joints = file.Require(*bus, "Joints", "60 Robot Ini not complete");
    if (joints == nullptr)
        return;
    int count = 0;
    // If no number can be parsed, the count stays as it was and reading goes on. A count of 0 is
    // accepted; 7 would run into slot 6, so it is refused before m_NumRobotJoints changes, and
    // limits and velocities are then not read.
    if (XmlUtils::ParseInt(joints->Attribute("NrOfJoints"), count)) {
        // Only A1..A6 exist; slots 6..8 hold the external axes.
        if (count < 0 || count > 6) {
            file.Fail(StringUtils::Format("NrOfJoints %d in robot ini file is outside 0..6!", count),
                      "60 Robot Ini not complete");
            return;
        }
        m_NumRobotJoints = count;
    }
    // Limits are read for all six slots whatever the count is, and the velocities only if that
    // succeeds.
    if (file.ReadLimits(*this, *robot, 6, "55 Robot Ini not complete"))
        ReadIniFileVelocities(robot);
}

void RobotKinematicSeparateJoints::SetJoints(const JointArray& joints, bool check)
{
    JointArray q;
    UserToInternal(joints, q);
    // Checking the local copy first means that a check that throws leaves m_Joints unchanged. No
    // tool pose is calculated here.
    if (check)
        CheckJoints(q);
    m_Joints = q;
}

void RobotKinematicSeparateJoints::SetPosition(const DataTypes::Matrix44&, const JointArray&)
{
    // Joint space only: a Cartesian motion must fail, not "succeed" standing still.
    throw MotionNotAllowedException();
}

RobotKinematicSeparateJointsLinear::RobotKinematicSeparateJointsLinear()
    : RobotKinematicSeparateJoints("RobotKinematicSeparateJointsLinear", "RKSeperateJointsLinear", 2)
{
}

std::unique_ptr<RobotKinematic> RobotKinematicSeparateJointsLinear::clone() const
{
    return std::make_unique<RobotKinematicSeparateJointsLinear>(*this);
}

RobotKinematicSeparateJointsRotational::RobotKinematicSeparateJointsRotational()
    : RobotKinematicSeparateJoints("RobotKinematicSeparateJointsRotational", "RKSeperateJointsRotational", 1)
{
}

std::unique_ptr<RobotKinematic> RobotKinematicSeparateJointsRotational::clone() const
{
    return std::make_unique<RobotKinematicSeparateJointsRotational>(*this);
}

} // namespace Zorvan::Kinematic
