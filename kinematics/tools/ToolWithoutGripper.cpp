#include "kinematics/tools/ToolWithoutGripper.h"

namespace Zorvan::Kinematic::Tool {

void ToolWithoutGripper::Init(const std::string& fileName)
{
    // The name stays: the project writer saves it as the robot's tool.
    m_Filename = fileName;
    InitEmpty();
}

void ToolWithoutGripper::ParseInterfaceConfig(const tinyxml2::XMLElement&) {}

void ToolWithoutGripper::UpdateInternal(DataTypes::RobotState&) {}

} // namespace Zorvan::Kinematic::Tool
