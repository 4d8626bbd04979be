#pragma once
// What the project reader and writer need of the robot, as one interface
// (the robot master's binding, project/ProjectRobotBinding.h, implements
// it). The reader configures the robot from the file; the writer reads the
// live configuration back. Nothing else of the robot master is reachable
// from the project code.
//
// Threads: [setup] the reader's calls, on the main thread before the front
// ends start; [main loop, front end] the writer's reads, during a save.
// Nothing here runs on the control cycle.

#include "core/ExternalAxis.h"
#include "core/Vector3.h"
#include "robot/PLCTrigger.h"
#include "robot/RobotTypes.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace Zorvan {

class MissionInterpreter;
namespace Hardware {
class HardwareProtocol;
}
namespace Kinematic {
class RobotKinematic;
}
namespace MobilePlatform {
class PlatformKinematic;
}
namespace Programs {
class IPO;
}

class ProjectRobotLink {
public:
    virtual ~ProjectRobotLink() = default;

    // ---- The reader [setup] ----
    // Reads the robot file below Data/Robots and builds the kinematic and
    // the protocol it names.
    virtual void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile) = 0;
    // A refused home position leaves the previous in place.
    virtual void SetHomePos(const std::array<double, 9>& joints) = 0;
    virtual void SetProgramDefaultState(int state) = 0;
    virtual void SetTool(const std::string& name) = 0;
    virtual void SetVirtualBox(bool enabled, const DataTypes::Vector3& min, const DataTypes::Vector3& max) = 0;
    // type "Mecanum" or "Differential"; any other type is refused.
    virtual void SetMobilePlatform(std::string type, std::string file, std::string map, std::string mission,
                                   bool repeat) = 0;
    virtual void SetExternalAxis(const Hardware::ExternalAxis& axis) = 0;
    virtual void SetDIOModules(const std::vector<DIOModuleConfiguration>& modules) = 0;
    virtual void SetDOutTargetStates(const DOutTargets& onReset, const DOutTargets& onError) = 0;
    virtual void SetResetBeforeRefAll(bool reset) = 0;
    virtual void SetReferencingProgram(const std::string& name, bool runAfterRefAll) = 0;
    // Refused with an INFO line once ten are configured.
    virtual void AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger) = 0;

    // ---- The writer [main loop, front end]; the reader reads some too ----
    virtual void GetDOutTargetStates(DOutTargets& onReset, DOutTargets& onError) const = 0;
    virtual std::vector<PLCTrigger::PLCInterfaceTrigger> GetPLCTriggers() const = 0;
    // The motion and the logic interpreter (program file, replay mode).
    virtual const Programs::IPO& GetIPO() const = 0;
    virtual const Programs::IPO& GetLogicIPO() const = 0;
    virtual float GetOverride() const = 0;
    virtual int GetProgramDefaultState() const = 0;
    virtual std::shared_ptr<MobilePlatform::PlatformKinematic> GetPlatformKinematic() const = 0;
    // Null without a mission interpreter.
    virtual MissionInterpreter* GetMissionInterpreter() const = 0;
    // Leading configured external axes (0..3); GetExternalAxis(n) throws for
    // an axis not configured.
    virtual int GetExternalAxisCount() const = 0;
    virtual Hardware::ExternalAxis GetExternalAxis(int n) const = 0;
    // The I/O modules the protocol found.
    virtual std::shared_ptr<Hardware::HardwareProtocol> GetHardwareProtocol() const = 0;
    virtual bool IsResetBeforeRefAll() const = 0;
    virtual std::string GetReferencingProgram() const = 0;
    virtual bool IsReferencingProgramAfterRefAll() const = 0;
    virtual bool IsPositionInterfaceStarted() const = 0;
    // A clone of the live kinematic, taken between two ticks.
    virtual std::unique_ptr<Kinematic::RobotKinematic> CloneKinematic() const = 0;
};

} // namespace Zorvan
