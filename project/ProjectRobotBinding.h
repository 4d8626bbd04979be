#pragma once
// Binds the project reader and writer to the robot master: the one place of
// the project code that names it. The binding forwards every call of
// ProjectRobotLink to the robot master's operation of the same name and
// holds no state of its own.

#include "project/ProjectRobotLink.h"

#include <memory>

namespace Zorvan {

class RobotMaster;

// [any] The robot outlives the binding.
std::unique_ptr<ProjectRobotLink> BindProjectRobot(RobotMaster& robot);

} // namespace Zorvan
