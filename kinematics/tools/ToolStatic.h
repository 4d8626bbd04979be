#pragma once
// Tool file protocol "none": a tool without a gripper. Its file's offsets
// are not applied; it is the bare flange like ToolNone.

#include "kinematics/tools/ToolWithoutGripper.h"

namespace Zorvan::Kinematic::Tool {

class ToolStatic final : public ToolWithoutGripper {
public:
    ToolStatic() = default;
};

} // namespace Zorvan::Kinematic::Tool
