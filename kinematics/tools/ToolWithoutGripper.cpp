#include "kinematics/tools/ToolWithoutGripper.h"

namespace Zorvan::Kinematic::Tool {

void ToolWithoutGripper::Init(const std::string&)
{
    InitEmpty();
}

void ToolWithoutGripper::ParseInterfaceConfig(const tinyxml2::XMLElement&) {}

void ToolWithoutGripper::UpdateInternal(DataTypes::RobotState&) {}

} // namespace Zorvan::Kinematic::Tool
