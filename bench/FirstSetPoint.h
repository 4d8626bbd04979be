#pragma once
// The time from a program's start to its first set-point on a robot the
// benchmark runs in simulation.

#include "core/RobotState.h"
#include "robot/RobotMaster.h"

#include <chrono>

namespace ZorvanBench {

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
