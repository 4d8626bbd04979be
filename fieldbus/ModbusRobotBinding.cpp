#include "fieldbus/ModbusRobotBinding.h"

#include "fieldbus/ModbusRobotMap.h"
#include "fieldbus/ModbusServer.h"
#include "robot/RobotMaster.h"

#include <stdexcept>

namespace Zorvan::Modbus {

void BindRobotMaster(ModbusServer& server, const std::shared_ptr<RobotMaster>& robot, std::shared_ptr<RobotLink> link)
{
    if (!robot)
        throw std::invalid_argument("Modbus binding without a robot master");
    server.Init(link ? std::move(link) : std::make_shared<RobotMap>(robot));
    // One pointer each: the functions keep it inline, so the cycle's calls
    // never allocate.
    ModbusServer* const target = &server;
    robot->SetModbusVelocityHooks([target](int n,
                                           float& velocity) { return target->GetExternalJointVelocity(n, velocity); },
                                  [target] { target->ResetExternalJointVelocities(); });
}

void UnbindRobotMaster(RobotMaster& robot) { robot.SetModbusVelocityHooks({}, {}); }

} // namespace Zorvan::Modbus
