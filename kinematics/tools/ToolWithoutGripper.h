#pragma once
// A tool without a gripper and without a tool file: the bare flange
// (identity transform). Init reads nothing; the cycle does nothing.

#include "kinematics/tools/Tool.h"

namespace Zorvan::Kinematic::Tool {

class ToolWithoutGripper : public Tool {
public:
    // Keeps the name; otherwise InitEmpty.
    void Init(const std::string& fileName) override;
    void ParseInterfaceConfig(const tinyxml2::XMLElement& interface) override;
    // [tick] Nothing to do.
    void UpdateInternal(DataTypes::RobotState& state) override;

protected:
    ToolWithoutGripper() = default;
};

} // namespace Zorvan::Kinematic::Tool
