#pragma once
// Binds the Modbus server to the robot master: the one place of the Modbus
// code that names it. BindModbusRobot gives the map's link, whose calls go
// to the robot master's operations of the same name; BindRobotMaster makes
// the server serve the robot map over that link and installs the robot
// master's Modbus velocity hooks: the control cycle reads the external-axis
// velocities a PLC wrote to holding registers 181..186, and the operations
// that zero velocities (a program stop, a kinematic error) clear those
// registers.

#include "fieldbus/ModbusMapHandler.h"
#include "fieldbus/ModbusRobotLink.h"

#include <memory>

namespace Zorvan {
class RobotMaster;
}

namespace Zorvan::Modbus {

class ModbusServer;

// [setup, any] The link over robot, which it keeps alive; null for a null
// robot.
std::shared_ptr<ModbusRobotLink> BindModbusRobot(std::shared_ptr<RobotMaster> robot);

// [setup, front end] Before the server starts: handler (a RobotMap over
// BindModbusRobot(robot) when empty) becomes the server's map, and the
// robot master's Modbus velocity hooks call the server. The hooks hold a
// plain reference: call UnbindRobotMaster before the server is destroyed.
// The hooks themselves read and store atomics only: no lock, no allocation
// on the tick.
void BindRobotMaster(ModbusServer& server, const std::shared_ptr<RobotMaster>& robot,
                     std::shared_ptr<MapHandler> handler = nullptr);

// [setup, front end] Removes the velocity hooks: the cycle sees no client
// velocities any more. The server keeps its map until its next Init.
void UnbindRobotMaster(RobotMaster& robot);

} // namespace Zorvan::Modbus
