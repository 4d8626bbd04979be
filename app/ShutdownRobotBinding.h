#pragma once
// Binds the ordered shutdown to the robot master. The shutdown keeps only a
// weak reference to the robot master and binds it for each sequence, so the
// binding holds it for that sequence only. It forwards every call of
// ShutdownRobotLink to the robot master's operation of the same name.

#include "app/ShutdownRobotLink.h"

#include <memory>

namespace Zorvan {

class RobotMaster;

// [any] Null for a null robot.
std::unique_ptr<ShutdownRobotLink> BindShutdownRobot(std::shared_ptr<RobotMaster> robot);

} // namespace Zorvan
