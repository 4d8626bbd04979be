#pragma once
// What the CRI server needs of the robot, as one interface (the robot
// master's binding, cri/CRIRobotBinding.h, implements it). The connections
// and the manager hold only this link; each operation does what the robot
// master's operation of the same name does.
//
// Threads: [front end] a connection's reader or writer thread or the
// manager's thread; [setup] the manager's Init. Nothing here runs on the
// control cycle.

#include "core/ExternalAxis.h"
#include "core/RobotState.h"
#include "core/Vector3.h"
#include "kinematics/RobotKinematic.h"
#include "programs/IPO.h"
#include "robot/MissionInterpreter.h"
#include "robot/PLCTrigger.h"
#include "robot/RobotFileChange.h"
#include "robot/RobotTypes.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Zorvan {

class ProjectManager;
class ReferencingWithProgram;
class Timer;
namespace Hardware {
class HardwareProtocol;
}
namespace MobilePlatform {
class PlatformKinematic;
}
namespace Programs {
class ProgramMemory;
}

class CRIRobotLink {
public:
    virtual ~CRIRobotLink() = default;

    // ---- State [front end] ----
    // Copies the last published state.
    virtual void UpdateRobotState(DataTypes::RobotState& out) const = 0;
    virtual bool IsSimulation() const = 0;
    virtual int GetVelocitySetting() const = 0;
    virtual bool AreOperationModesActive() const = 0;
    virtual const std::shared_ptr<Timer>& GetTimer() const = 0;
    virtual std::shared_ptr<Hardware::HardwareProtocol> GetHardwareProtocol() const = 0;
    // A clone of the live kinematic, taken between two ticks.
    virtual std::unique_ptr<Kinematic::RobotKinematic> CloneKinematic() const = 0;
    virtual std::shared_ptr<MobilePlatform::PlatformKinematic> GetPlatformKinematic() const = 0;
    // [setup, front end] Called after every change of the live kinematic;
    // empty removes it.
    virtual void SetKinematicsChangedCallback(std::function<void()> callback) = 0;

    // ---- Interpreters and program variables [front end]; they serialise their own calls ----
    virtual Programs::IPO& GetIPO() = 0;
    virtual Programs::IPO& GetLogicIPO() = 0;
    virtual Programs::IPO& GetMoveToIPO() = 0;
    virtual Programs::ProgramMemory& GetProgramMemory() = 0;
    // Null without a mission interpreter.
    virtual MissionInterpreter* GetMissionInterpreter() const = 0;
    virtual ReferencingWithProgram& GetReferencingWithProgram() const = 0;

    // ---- Robot file and run-time configuration [front end] ----
    virtual void QueueUpdateRobotFile() = 0;
    // The robot file written with the change, then the change made live;
    // false with the reason, nothing changed, when the file could not be
    // written or the limits were refused.
    virtual bool ChangeRobotFile(const RobotFileChange& change, std::string& refusal) = 0;
    // The project file written with the live configuration; done is told
    // whether it was written, else why not (the save is tried again): at
    // once, or, while the start-up holds saves, once the held save has run
    // (on the start-up's thread).
    using SaveDone = std::function<void(bool written, const std::string& failure)>;
    virtual void SaveProject(ProjectManager& project, SaveDone done) = 0;
    // False when refused while the arm moves (refusal says why), nothing changed.
    virtual bool SetTool(const std::string& name, std::string* refusal) = 0;
    virtual void SetExternalAxis(const Hardware::ExternalAxis& axis) = 0;
    virtual void RemoveExternalAxis(int n) = 0;
    virtual Hardware::ExternalAxis GetExternalAxis(int n) const = 0;
    virtual void ClearExternalAxes() = 0;
    virtual int GetExternalAxisCount() const = 0;
    virtual void SetDIOModules(const std::vector<DIOModuleConfiguration>& modules) = 0;
    // False when refused while the arm moves (refusal names the joint and
    // why), nothing changed.
    virtual bool SetMinMaxValues(const Kinematic::JointLimits& limits, std::string* refusal) = 0;
    virtual bool SetVirtualBox(bool enabled, const DataTypes::Vector3& min, const DataTypes::Vector3& max,
                               std::string* refusal) = 0;
    virtual void SetVariableJoints(double x0, double y0, double z) = 0;
    virtual std::array<double, 3> GetVariableJoints() const = 0;
    virtual int GetLookAhead() const = 0;
    virtual void SetLookAhead(int lookAhead) = 0;
    virtual void AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger) = 0;
    virtual std::vector<PLCTrigger::PLCInterfaceTrigger> GetPLCTriggers() const = 0;
    virtual void ClearPLCTriggers() = 0;
    virtual void SetProgramDefaultState(int state) = 0;
    virtual int GetProgramDefaultState() const = 0;
    virtual void SetReferencingProgram(const std::string& name, bool runAfterRefAll) = 0;
    virtual std::string GetReferencingProgram() const = 0;
    virtual bool IsReferencingProgramAfterRefAll() const = 0;
    virtual void SetDOutTargetStates(const DOutTargets& onReset, const DOutTargets& onError) = 0;
    virtual void GetDOutTargetStates(DOutTargets& onReset, DOutTargets& onError) const = 0;
    virtual int GetBrakeDOut() const = 0;
    virtual void SetBrakeDOut(int channel) = 0;
    virtual int GetBrakeDelayMs() const = 0;
    virtual void SetBrakeDelayMs(int delayMs) = 0;
    virtual int GetEStopDIn() const = 0;
    virtual void SetEStopDIn(int channel) = 0;
    virtual int GetEStopDelayMs() const = 0;
    virtual void SetEStopDelayMs(int delayMs) = 0;

    // ---- Jogging and motion mode [front end] ----
    virtual void SetMotionMode(MotionType mode) = 0;
    virtual MotionType GetMotionMode() const = 0;
    virtual void SetOverride(float percent) = 0;
    virtual float GetOverride() const = 0;

    // ---- Hardware operations [front end]; the blocking ones hold the hardware lock ----
    // False when the robot master refused (refusal, if given, says why).
    virtual bool EnableMotors(bool enable, std::string* refusal) = 0;
    virtual bool ResetEnableMotors(std::string* refusal) = 0;
    virtual bool Reset(std::string* refusal) = 0;
    virtual bool ReferenceJoint(Kinematic::AxisType type, unsigned index, std::string* refusal) = 0;
    // Reference-all as the robot file's referencing button makes it.
    virtual bool ReferenceAllAsConfigured(std::string* refusal) = 0;
    virtual void ReferenceAllWithProgram() = 0;
    virtual bool ResetAllJointsToZero(std::string* refusal) = 0;
    virtual bool SetZeroTorqueMode(bool on) = 0;
    virtual bool IsZeroTorqueActive() const = 0;
    virtual bool IsZeroTorqueAllowed() const = 0;
    virtual void GetZeroTorqueableAxes(std::vector<bool>& out) const = 0;
    virtual bool SetGripperPosition(float target, std::string* refusal) = 0;

    // ---- Digital I/O [front end] ----
    virtual void SetManualDOut(int n, bool on) = 0;
    virtual void SetGlobalSignal(int n, bool on) = 0;
    virtual void SetSimulatedDIn(int n, bool on) = 0;

    // ---- Programs, missions and the position interface [front end] ----
    // True when the motion program runs afterwards, else refusal says why
    // (IPO::RefusedWhileLoading while a program loads).
    virtual bool StartProgram(std::string* refusal) = 0;
    // The move-to interpreter's loaded motion started; false (refusal says
    // why) while the motion program runs or is paused.
    virtual bool StartMoveTo(std::string* refusal) = 0;
    // CMD StartAt with StartProgram's hand-over; throws as IPO::StartAt.
    virtual bool StartAt(const std::string& name, int index, bool async) = 0;
    virtual void PauseProgram(Programs::IPO::StopReason reason) = 0;
    virtual void StopProgram(Programs::IPO::StopReason reason) = 0;
    virtual void DeleteProgram() = 0;
    virtual void DeleteLogicProgram() = 0;
    virtual void LoadLogicProgramAndStartAsync(const std::string& name, Programs::IPO::StopReason reason) = 0;
    // True when the mission runs; else refusal (when given) says why.
    virtual bool StartMission(std::string* refusal) = 0;
    virtual void PauseMission(MissionInterpreter::StopReasonPltf reason) = 0;
    virtual void StopMission(MissionInterpreter::StopReasonPltf reason) = 0;
    // Odometry of the platform back to its origin (nothing without one).
    virtual void ResetPlatformOdometry() = 0;
    virtual void DeleteMission() = 0;
    virtual void StartPositionInterface() = 0;
    virtual void StopPositionInterface() = 0;
    virtual bool IsPositionInterfaceStarted() const = 0;
    virtual unsigned GetPositionInterfacePort() const = 0;
    virtual void UsePositionInterface(bool use) = 0;
    virtual bool IsPositionInterfaceInUse() const = 0;
};

} // namespace Zorvan
