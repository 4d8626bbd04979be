#pragma once
// Sets what the robot file and the start-up settings would give a robot
// master, for tests that need one value without writing the files: the
// operation-mode copies FinishInit takes, the cycle's chosen mode and the
// function button's command.

#include "robot/RobotMaster.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>

namespace Zorvan {

struct RobotMasterTestAccess {
    // Returns once the position log and the serial-message log have
    // written what the cycle queued so far.
    static void WaitForLogs(RobotMaster& robot)
    {
        robot.m_PositionLogger.WaitWritten();
        robot.m_SerialMessageLogger.WaitWritten();
    }
    // Whether the drives stand by their own reports, as an enable or a
    // reset waits for (false while unknown, as after a connect).
    static bool DrivesStand(const RobotMaster& robot) { return robot.m_DriveStandstill.Stand(); }
    // Per joint slot, whether the master counted its drive as following the
    // set-point of the cycle's last exchange.
    static std::array<bool, 9> FollowingJoints(const RobotMaster& robot) { return robot.m_FollowingJoints; }
    // The lock of the hooks, as a front end installing one holds it.
    static std::mutex& HookMutex(RobotMaster& robot) { return robot.m_HookMutex; }
    // Operation-mode supervision on or off, as the start-up settings say.
    static void SetOperationModes(RobotMaster& robot, bool active) { robot.m_OperationModesActive = active; }
    static void SetManualModeMaxVelocity(RobotMaster& robot, float velocity)
    {
        robot.m_ManualModeMaxVelocity = velocity;
    }
    // The automatic-mode input; < 0 not configured.
    static void SetDInOperationModeAuto(RobotMaster& robot, int channel) { robot.m_DInOperationModeAuto = channel; }
    // The input that enables motion in manual mode; < 0 not configured.
    static void SetDInEnableManualMotion(RobotMaster& robot, int channel) { robot.m_DInEnableManualMotion = channel; }
    // The mode the cycle chose last (the next cycle chooses again).
    static void SetOperationMode(RobotMaster& robot, int mode) { robot.m_OperationMode.store(mode); }
    // Collision avoidance switched off (SetIgnoreCollisionFlag), as the cycle reads it.
    static bool IgnoresCollision(const RobotMaster& robot) { return robot.m_IgnoreCollision.load(); }
    // The set-point monitor judges what leaves for the drives (on) or not
    // (the benchmark's tick without it).
    static void SetSetPointMonitorActive(RobotMaster& robot, bool active) { robot.m_SetPointMonitorActive = active; }
    // What made the set-point the next cycle's monitor judges ("program",
    // "hand-over", ...).
    static const char* SetPointSource(const RobotMaster& robot) { return robot.m_SetPointSource; }
    static void SetFunctionButtonRefAll(RobotMaster& robot, const std::string& command)
    {
        robot.m_FunctionButtonRefAll = command;
    }
    // One entry of the DOut target tables, through the public copies.
    static DOutTargetState OnReset(const RobotMaster& robot, int n) { return Tables(robot).first[Index(n)]; }
    static DOutTargetState OnError(const RobotMaster& robot, int n) { return Tables(robot).second[Index(n)]; }
    static void SetOnReset(RobotMaster& robot, int n, DOutTargetState state) { SetTarget(robot, false, n, state); }
    static void SetOnError(RobotMaster& robot, int n, DOutTargetState state) { SetTarget(robot, true, n, state); }
    static std::pair<RobotMaster::DOutTargets, RobotMaster::DOutTargets> Tables(const RobotMaster& robot)
    {
        std::pair<RobotMaster::DOutTargets, RobotMaster::DOutTargets> tables;
        robot.GetDOutTargetStates(tables.first, tables.second);
        return tables;
    }

private:
    static std::size_t Index(int n) { return static_cast<std::size_t>(n); }
    static void SetTarget(RobotMaster& robot, bool onError, int n, DOutTargetState state)
    {
        auto [reset, error] = Tables(robot);
        (onError ? error : reset).at(Index(n)) = state;
        robot.SetDOutTargetStates(reset, error);
    }
};

} // namespace Zorvan
