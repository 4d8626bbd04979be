#pragma once
// Binds the console (main loop, operator commands, status report) to the
// robot master.
// The binding forwards every call of ConsoleRobotLink to the robot master's
// operation of the same name and keeps the robot master alive.

#include "app/ConsoleRobotLink.h"

#include <memory>

namespace Zorvan {

class RobotMaster;

// [setup, main loop] Null for a null robot.
std::shared_ptr<ConsoleRobotLink> BindConsoleRobot(std::shared_ptr<RobotMaster> robot);

} // namespace Zorvan
