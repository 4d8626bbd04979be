#pragma once
// The kinematic's default tool when no tool is installed (no tool file).

#include "kinematics/tools/ToolWithoutGripper.h"

namespace Zorvan::Kinematic::Tool {

class ToolNone final : public ToolWithoutGripper {
public:
    ToolNone() = default;
};

} // namespace Zorvan::Kinematic::Tool
