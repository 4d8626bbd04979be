#pragma once
// What the Modbus map needs of the robot, as one interface (the robot
// master's binding, fieldbus/ModbusRobotBinding.h, implements it). The map
// reaches the robot only through this link; each operation does what the
// robot master's operation of the same name does, the move-to operations
// queue the coil groups' moves on its move-to interpreter.
//
// Threads: [listener] the Modbus listener, one request at a time; [state
// thread] the server's state thread. Nothing here runs on the control
// cycle.

#include "core/RobotState.h"
#include "core/Vector3.h"
#include "programs/IPO.h"
#include "robot/RobotTypes.h"

#include <array>
#include <chrono>
#include <memory>
#include <string>

namespace Zorvan {

class Timer;
namespace Hardware {
class AxisModule;
class HardwareProtocol;
} // namespace Hardware
namespace Programs {
class ProgramMemory;
}

class ModbusRobotLink {
public:
    virtual ~ModbusRobotLink() = default;

    // ---- State ----
    // [state thread] True once the cycle published a state within timeout.
    virtual bool WaitForNewRobotState(std::chrono::nanoseconds timeout) = 0;
    // [state thread, listener] Copies the last published state.
    virtual void UpdateRobotState(DataTypes::RobotState& out) const = 0;
    // [listener] The rest.
    virtual std::shared_ptr<Hardware::HardwareProtocol> GetHardwareProtocol() const = 0;
    virtual const std::shared_ptr<Timer>& GetTimer() const = 0;
    virtual int GetCycleTimeMs() const = 0;
    virtual float GetWorkload() const = 0;
    virtual bool IsZeroTorqueActive() const = 0;
    virtual bool IsZeroTorqueAllowed() const = 0;
    // A program or move-to runs or still comes to rest, the position
    // interface streams, or a jog is requested.
    virtual bool IsMoving() const = 0;
    virtual float GetOverride() const = 0;
    virtual MotionType GetMotionMode() const = 0;
    virtual float GetVelocityE1() const = 0;
    virtual float GetVelocityE2() const = 0;
    virtual float GetVelocityE3() const = 0;

    // ---- Interpreters and program variables [listener]; they serialise their own calls ----
    virtual Programs::IPO& GetIPO() = 0;
    virtual Programs::IPO& GetLogicIPO() = 0;
    virtual Programs::IPO& GetMoveToIPO() = 0;
    virtual Programs::ProgramMemory& GetProgramMemory() = 0;

    // ---- Commands [listener] ----
    virtual void Reset() = 0;
    virtual void EnableMotors(bool enable) = 0;
    virtual void ResetEnableMotors() = 0;
    virtual void ReferenceAllJoints(bool withProgram) = 0;
    virtual void ReferenceJoint(Kinematic::AxisType type, unsigned index) = 0;
    virtual void ReferenceJoint(std::shared_ptr<Hardware::AxisModule> axis, const std::string& name) = 0;
    virtual void ResetAllJointsToZero() = 0;
    virtual void ReferenceAllWithProgram() = 0;
    virtual bool SetZeroTorqueMode(bool on) = 0;
    virtual void StartProgram() = 0;
    virtual void PauseProgram(Programs::IPO::StopReason reason) = 0;
    virtual void StopProgram(Programs::IPO::StopReason reason) = 0;
    // Unloads the motion program; a running or paused one ends first with
    // the controlled stop and its end event.
    virtual void DeleteProgram(Programs::IPO::StopReason reason) = 0;
    // A running logic program ends with reason, then it is unloaded.
    virtual void DeleteLogicProgram(Programs::IPO::StopReason reason) = 0;
    virtual void SetGlobalSignal(int n, bool on) = 0;
    virtual void SetManualDOut(int n, bool on) = 0;
    virtual void SetVelocityE1(float velocity) = 0;
    virtual void SetVelocityE2(float velocity) = 0;
    virtual void SetVelocityE3(float velocity) = 0;
    virtual void SetOverride(float percent) = 0;
    virtual void SetMotionMode(MotionType mode) = 0;

    // ---- The move-to interpreter [listener] ----
    // The moves of the coil groups in the base frame, without blending;
    // nothing runs before StartMoveTo.
    virtual void MoveLinear(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                            const std::array<float, 3>& external, float velocity) = 0;
    virtual void MoveRelativeBase(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                                  const std::array<float, 3>& external, float velocity) = 0;
    virtual void MoveRelativeTool(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                                  const std::array<float, 3>& external, float velocity) = 0;
    virtual void MoveJoint(const std::array<float, 9>& joints, float velocity) = 0;
    virtual void MoveRelativeJoint(const std::array<float, 9>& joints, float velocity) = 0;
    virtual void StartMoveTo() = 0;
    // Stops it with the stop reason MODBUS.
    virtual void StopMoveTo() = 0;
};

} // namespace Zorvan
