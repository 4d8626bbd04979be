#pragma once
// Binds the cloud client to the robot master: the one place of the vision
// code that names it. The link reads the kinematic and the protocol through
// the robot master's getters that copy them under its lock, and the motion
// interpreter's published program list.

#include "vision/CloudRobotLink.h"

#include <memory>

namespace Zorvan {
class RobotMaster;
}

namespace Zorvan::Cloud {

// [setup, any] The link over robot, which it keeps alive; null for a null
// robot.
std::shared_ptr<CloudRobotLink> BindCloudRobot(std::shared_ptr<RobotMaster> robot);

} // namespace Zorvan::Cloud
