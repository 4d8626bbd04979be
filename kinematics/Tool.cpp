#include "kinematics/Tool.h"

namespace Zorvan::Kinematic::Tool {

// Out of line so that the tool's virtual table lives in one unit.
Tool::~Tool() = default;

} // namespace Zorvan::Kinematic::Tool
