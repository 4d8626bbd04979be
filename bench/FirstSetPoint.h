#pragma once
// The time from a program's start to its first set-point on a robot the
// benchmark runs in simulation, and that robot brought up.

#include "core/RobotState.h"
#include "hardware/HardwareProtocol.h"
#include "robot/RobotMaster.h"

#include <chrono>
#include <memory>
#include <string>

namespace ZorvanBench {

// The robot of the robot file (group, folder, file) in simulation, enabled
// at the benchmarks' home without referencing, its cycle running; home is
// where it stands.
inline std::unique_ptr<Zorvan::RobotMaster> SimulatedRobot(const std::string& folder, const std::string& file,
                                                           DataTypes::RobotState& home)
{
    using namespace std::chrono_literals;
    auto robot = std::make_unique<Zorvan::RobotMaster>(0, false);
    robot->SetTimerPrecision(Zorvan::Timer::TimerPrecision::Simulation);
    robot->SetHomePos({0, -20, 30, 0, 45, 0, 0, 0, 0});
    robot->Init("Bench", folder, file);
    robot->GetHardwareProtocol()->Connect();
    robot->GetHardwareProtocol()->m_ReferencingMandatory = false;
    robot->EnableMotors(true);
    robot->FinishInit();
    robot->UsePositionInterface(false);
    robot->WaitForNewRobotState(2s);
    robot->UpdateRobotState(home);
    return robot;
}

// Starts the robot's program and waits, at most timeout, for the first
// published state whose joint set-points (A1..A6) differ from from's: the
// seconds that took; moved tells whether they did.
inline double TimeToFirstSetPoint(Zorvan::RobotMaster& robot, const DataTypes::RobotState& from,
                                  std::chrono::seconds timeout, bool& moved)
{
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::now();
    robot.StartProgram();
    DataTypes::RobotState now;
    moved = false;
    while (!moved && std::chrono::steady_clock::now() - start < timeout) {
        robot.WaitForNewRobotState(1s);
        robot.UpdateRobotState(now);
        for (int j = 0; j < 6; ++j)
            moved = moved || now.targetJointPos[j] != from.targetJointPos[j];
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace ZorvanBench
