/*
 * Carries the part of Init and of the robot-file reading that the delta robots have in common,
 * with their differences handed in through the constructor. Init gives InitParallel the file
 * reading and PrepareKinematic as callbacks, and ReadIniFile in turn leaves the class's own
 * elements to ReadSections. FlangeAt builds its poses from the same diagonal that
 * GetDefaultOrientation reports, so the two agree.
 */
#include "kinematics/RobotKinematicDelta.h"

#include "kinematics/RobotFile.h"

namespace Zorvan::Kinematic {

RobotKinematicDelta::RobotKinematicDelta(const char* kinematicType, int joints, const char* initLabel,
                                         bool fourthAxisLine, int jointsWithFourth,
                                         const DataTypes::Vector3& flangeDiagonal)
    : m_InitLabel(initLabel), m_FourthAxisLine(fourthAxisLine), m_JointsWithFourth(jointsWithFourth),
      m_FlangeDiagonal(flangeDiagonal)
{
    SetUpParallel(kinematicType, joints);
    SetTravelLimits();
}

RobotKinematicDelta::~RobotKinematicDelta() = default;

void RobotKinematicDelta::Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile,
                               int velocitySetting)
{
    // FourthAxis goes in by address, not by value, because the file that sets it is read during
    // this call.
    InitParallel(
        m_InitLabel, robotName, robotType, robotFile, velocitySetting, [&] { ReadIniFile(robotFile); },
        m_FourthAxisLine ? &FourthAxis : nullptr, [this] { PrepareKinematic(); });
}

bool RobotKinematicDelta::ReadIniFile(const std::string& path)
{
    // Each delta's lines name its type.
    RobotFile file(m_KinematicType.c_str());
    const tinyxml2::XMLElement* robot = nullptr;
    const tinyxml2::XMLElement* kinematic = file.OpenKinematic(path, robot);
    if (kinematic == nullptr)
        return false;
    // Has to come before ReadSections, which may depend on FourthAxis: RobotKinematicDeltaLinear
    // reads 4 or 3 joint limits by it.
    ReadFourthAxis(*kinematic, FourthAxis, m_NumRobotJoints, m_JointsWithFourth);
    if (!ReadSections(file, *robot, *kinematic))
        return false;
    ReadIniFileVelocities(robot);
    return true;
}

DataTypes::Vector3 RobotKinematicDelta::GetDefaultOrientation() const { return m_FlangeDiagonal; }

DataTypes::Matrix44 RobotKinematicDelta::FlangeAt(const DataTypes::Vector3& point) const
{
    const DataTypes::Vector3& d = m_FlangeDiagonal;
    return {{d.x, 0.0f, 0.0f}, {0.0f, d.y, 0.0f}, {0.0f, 0.0f, d.z}, point};
}

} // namespace Zorvan::Kinematic
