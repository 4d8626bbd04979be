#pragma once
// Binds the CRI server to the robot master: the one place of the CRI code
// that names it. The binding forwards every call of CRIRobotLink to the
// robot master's operation of the same name and keeps the robot master
// alive as long as a connection holds the link.

#include "cri/CRIRobotLink.h"

#include <memory>

namespace Zorvan {

class RobotMaster;

// [setup, any] Null for a null robot.
std::shared_ptr<CRIRobotLink> BindCRIRobot(std::shared_ptr<RobotMaster> robot);

} // namespace Zorvan
