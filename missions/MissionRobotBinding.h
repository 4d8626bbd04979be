#pragma once
// Binds the missions to the robot master: the one place of the mission code
// that names it. The binding forwards every call of MissionRobotLink to the
// robot master's operation of the same name and holds no state of its own.

#include "missions/MissionRobotLink.h"

#include <memory>

namespace Zorvan {
class MissionInterpreter;
class RobotMaster;
} // namespace Zorvan

namespace Zorvan::ProgramsPltf {

// [setup, any] The link over robot; the robot outlives it (the robot master
// owns the mission interpreter that holds it).
std::shared_ptr<MissionRobotLink> BindMissionRobot(RobotMaster& robot);

// [setup] The factory the application installs in the robot master
// (RobotMaster::SetMissionInterpreterFactory): the mission interpreter over
// BindMissionRobot(robot).
std::unique_ptr<MissionInterpreter> MakeMissionInterpreter(RobotMaster& robot);

} // namespace Zorvan::ProgramsPltf
