#pragma once
// What the console needs of the robot (the main loop's passes, the operator
// commands of the keyboard, the display and the gamepad, and the status
// report), as one interface; app/ConsoleRobotBinding.h implements it over
// the robot master. Each operation does what the robot master's operation
// of the same name does.
//
// Threads: [main loop] the main loop's passes, the operator commands and
// the status report. Nothing here runs on the control cycle.

#include "core/RobotState.h"
#include "programs/IPO.h"
#include "robot/MissionInterpreter.h"
#include "robot/RobotTypes.h"

#include <array>
#include <memory>
#include <string>

namespace Zorvan {

class ProjectManager;
class Timer;
namespace Hardware {
class HardwareProtocol;
}
namespace MobilePlatform {
class PlatformKinematic;
}

class ConsoleRobotLink {
public:
    virtual ~ConsoleRobotLink() = default;

    // ---- Status [main loop] ----
    virtual bool IsSimulation() const = 0;
    virtual const std::shared_ptr<Timer>& GetTimer() const = 0;
    // Share of the cycle time spent in the tick (1.0 = the whole cycle).
    virtual float GetWorkload() const = 0;
    virtual bool AreOperationModesActive() const = 0;
    // 0 not limited, 1 velocity limited, 2 no motion.
    virtual int GetCycleOperationMode() const = 0;
    virtual std::shared_ptr<Hardware::HardwareProtocol> GetHardwareProtocol() const = 0;
    virtual std::shared_ptr<MobilePlatform::PlatformKinematic> GetPlatformKinematic() const = 0;
    // Null without a mission interpreter.
    virtual MissionInterpreter* GetMissionInterpreter() const = 0;
    // The motion interpreter (replay mode, teach-in commands).
    virtual Programs::IPO& GetIPO() = 0;
    // "refall", "settozero" or "alignmotors".
    virtual const std::string& GetFunctionButtonRefAll() const = 0;

    // ---- The main loop's pass [main loop] ----
    // The state the cycle published last.
    virtual void UpdateRobotState(DataTypes::RobotState& out) const = 0;
    // The merged jog values: robot joints, then the external axes E1..E3.
    virtual void SetJogValues(const std::array<float, 9>& values) = 0;
    // The housekeeping of what the cycle handed over.
    virtual void UpdateConfiguration() = 0;
    // The logic interpreter (the status line).
    virtual Programs::IPO& GetLogicIPO() = 0;
    // The project manager's UpdateConfiguration with this robot: the
    // project file written now when force, else a queued save when due.
    virtual void SaveProject(ProjectManager& project, bool force) = 0;

    // ---- Operator commands [main loop] ----
    virtual void StartProgram() = 0;
    virtual void PauseProgram(Programs::IPO::StopReason reason) = 0;
    virtual void StopProgram(Programs::IPO::StopReason reason) = 0;
    virtual void DeleteProgram() = 0;
    virtual void StartMission() = 0;
    virtual void StopMission(MissionInterpreter::StopReasonPltf reason) = 0;
    virtual void Reset() = 0;
    virtual void ResetEnableMotors() = 0;
    virtual void EnableMotors(bool enable) = 0;
    // False when refused (a jog held, the arm moving); the robot master
    // logs why.
    virtual bool ResetAllJointsToZero() = 0;
    virtual void AlignMotors() = 0;
    // 0..5 robot joints, 6..8 external axes E1..E3.
    virtual void ReferenceJoint(int jointIndex) = 0;
    // Reference-all as the robot file's referencing button makes it; false
    // when refused (the robot master logs why).
    virtual bool ReferenceAllAsConfigured() = 0;
    virtual void SetMotionMode(MotionType mode) = 0;
    virtual void ToggleMotionMode() = 0;
    virtual void SetManualDOut(int n, bool on) = 0;
    virtual void SetOverride(float percent) = 0;
    virtual float GetOverride() const = 0;
    virtual void StartPositionLogging() = 0;
    virtual void StopPositionLogging() = 0;
};

} // namespace Zorvan
