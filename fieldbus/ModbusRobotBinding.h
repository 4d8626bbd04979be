#pragma once
// Binds the Modbus server to the robot master. The robot master lies below
// the server and reaches it only through the hooks installed here: the
// control cycle reads the external-axis velocities a PLC wrote to holding
// registers 181..186, and the operations that zero velocities (a program
// stop, a kinematic error) clear those registers. The table handlers reach
// the robot through the server's link, by default a RobotMap on the same
// robot master.

#include "fieldbus/ModbusRobotLink.h"

#include <memory>

namespace Zorvan {
class RobotMaster;
}

namespace Zorvan::Modbus {

class ModbusServer;

// [setup, front end] Before the server starts: link (a RobotMap on robot
// when empty) becomes the server's link, and the robot master's Modbus
// velocity hooks call the server. The hooks hold a plain reference: call
// UnbindRobotMaster before the server is destroyed. The hooks themselves
// read and store atomics only: no lock, no allocation on the tick.
void BindRobotMaster(ModbusServer& server, const std::shared_ptr<RobotMaster>& robot,
                     std::shared_ptr<RobotLink> link = nullptr);

// [setup, front end] Removes the velocity hooks: the cycle sees no client
// velocities any more. The server keeps its link until its next Init.
void UnbindRobotMaster(RobotMaster& robot);

} // namespace Zorvan::Modbus
