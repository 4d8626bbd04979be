/*
 * Puts a CRIRobotLink in front of a RobotMaster, so that code holding the link depends on the
 * interface and not on the robot class. A call on the link becomes the matching call on the robot;
 * saving goes through the project manager instead, and configured referencing through a free
 * function. The link has no state besides its share in the robot, which therefore lives at least
 * as long as the link. BindCRIRobot makes the links.
 */
#include "cri/CRIRobotBinding.h"

#include "project/ProjectManager.h"
#include "robot/ReferenceAllButton.h"
#include "robot/RobotMaster.h"

namespace Zorvan {
namespace {

using Programs::IPO;

// Adds no lock, check or cache of its own: what a setter accepts and what is refused is decided
// behind the calls, and two links to one robot see the same state.
class CRIRobotBinding final : public CRIRobotLink {
public:
    // Needs a non-null robot, since it dereferences it. The reference is taken from the member and
    // not from the parameter, which is already empty after the move.
    explicit CRIRobotBinding(std::shared_ptr<RobotMaster> robot) : m_Robot(std::move(robot)), m_R(*m_Robot) {}

    void UpdateRobotState(DataTypes::RobotState& out) const override { m_R.UpdateRobotState(out); }
    bool IsSimulation() const override { return m_R.IsSimulation(); }
    int GetVelocitySetting() const override { return m_R.GetVelocitySetting(); }
    bool AreOperationModesActive() const override { return m_R.AreOperationModesActive(); }
    // Gives a reference to the pointer, while the protocol and platform getters return a
    // shared_ptr by value. A caller that wants to keep the timer has to copy the pointer.
    const std::shared_ptr<Timer>& GetTimer() const override { return m_R.GetTimer(); }
    std::shared_ptr<Hardware::HardwareProtocol> GetHardwareProtocol() const override
    {
        return m_R.GetHardwareProtocol();
    }
    // The returned object belongs to the caller, who can work on it apart from the robot's own
    // kinematic.
    std::unique_ptr<Kinematic::RobotKinematic> CloneKinematic() const override { return m_R.CloneKinematic(); }
    std::shared_ptr<MobilePlatform::PlatformKinematic> GetPlatformKinematic() const override
    {
        return m_R.GetPlatformKinematic();
    }
    void SetKinematicsChangedCallback(std::function<void()> callback) override
    {
        m_R.SetKinematicsChangedCallback(std::move(callback));
    }

    // These return references, so a command added through them lands in the robot's own
    // interpreter and not in a copy.
    IPO& GetIPO() override { return m_R.GetIPO(); }
    IPO& GetLogicIPO() override { return m_R.GetLogicIPO(); }
    IPO& GetMoveToIPO() override { return m_R.GetMoveToIPO(); }
    Programs::ProgramMemory& GetProgramMemory() override { return m_R.GetProgramMemory(); }
    // A raw pointer where the neighbours return references: the type allows null, and it gives the
    // caller no ownership.
    MissionInterpreter* GetMissionInterpreter() const override { return m_R.GetMissionInterpreter(); }
    ReferencingWithProgram& GetReferencingWithProgram() const override { return m_R.GetReferencingWithProgram(); }

    void QueueUpdateRobotFile() override { m_R.QueueUpdateRobotFile(); }
    // The refusal text is a required reference here; the other calls that can give one take a
    // pointer.
    bool ChangeRobotFile(const RobotFileChange& change, std::string& refusal) override
    {
        return m_R.ChangeRobotFile(change, refusal);
    }
    // The direction is turned round: the project manager does the saving and gets the robot. It is
    // handed the shared pointer, not the plain reference, so it can take its own share in the
    // robot. The member is const and stays set.
    void SaveProject(ProjectManager& project, SaveDone done) override { project.SaveThen(m_Robot, std::move(done)); }
    bool SetTool(const std::string& name, std::string* refusal) override { return m_R.SetTool(name, refusal); }
    void SetExternalAxis(const Hardware::ExternalAxis& axis) override { m_R.SetExternalAxis(axis); }
    void RemoveExternalAxis(int n) override { m_R.RemoveExternalAxis(n); }
    Hardware::ExternalAxis GetExternalAxis(int n) const override { return m_R.GetExternalAxis(n); }
    void ClearExternalAxes() override { m_R.ClearExternalAxes(); }
    int GetExternalAxisCount() const override { return m_R.GetExternalAxisCount(); }
    void SetDIOModules(const std::vector<DIOModuleConfiguration>& modules) override { m_R.SetDIOModules(modules); }
    bool SetMinMaxValues(const Kinematic::JointLimits& limits, std::string* refusal) override
    {
        return m_R.SetMinMaxValues(limits, refusal);
    }
    // Both corners are passed on as given; whether min lies below max is not looked at here.
    bool SetVirtualBox(bool enabled, const DataTypes::Vector3& min, const DataTypes::Vector3& max,
                       std::string* refusal) override
    {
        return m_R.SetVirtualBox(enabled, min, max, refusal);
    }
    void SetVariableJoints(double x0, double y0, double z) override { m_R.SetVariableJoints(x0, y0, z); }
    std::array<double, 3> GetVariableJoints() const override { return m_R.GetVariableJoints(); }
    int GetLookAhead() const override { return m_R.GetLookAhead(); }
    void SetLookAhead(int lookAhead) override { m_R.SetLookAhead(lookAhead); }
    void AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger) override { m_R.AddPLCTrigger(trigger); }
    std::vector<PLCTrigger::PLCInterfaceTrigger> GetPLCTriggers() const override { return m_R.GetPLCTriggers(); }
    void ClearPLCTriggers() override { m_R.ClearPLCTriggers(); }
    void SetProgramDefaultState(int state) override { m_R.SetProgramDefaultState(state); }
    int GetProgramDefaultState() const override { return m_R.GetProgramDefaultState(); }
    void SetReferencingProgram(const std::string& name, bool runAfterRefAll) override
    {
        m_R.SetReferencingProgram(name, runAfterRefAll);
    }
    std::string GetReferencingProgram() const override { return m_R.GetReferencingProgram(); }
    bool IsReferencingProgramAfterRefAll() const override { return m_R.IsReferencingProgramAfterRefAll(); }
    // Both lists have the same type, so swapping them would compile: the reset states come first,
    // then the error states, and the getter fills its two lists in the same order.
    void SetDOutTargetStates(const DOutTargets& onReset, const DOutTargets& onError) override
    {
        m_R.SetDOutTargetStates(onReset, onError);
    }
    void GetDOutTargetStates(DOutTargets& onReset, DOutTargets& onError) const override
    {
        m_R.GetDOutTargetStates(onReset, onError);
    }
    int GetBrakeDOut() const override { return m_R.GetBrakeDOut(); }
    void SetBrakeDOut(int channel) override { m_R.SetBrakeDOut(channel); }
    int GetBrakeDelayMs() const override { return m_R.GetBrakeDelayMs(); }
    void SetBrakeDelayMs(int delayMs) override { m_R.SetBrakeDelayMs(delayMs); }
    int GetEStopDIn() const override { return m_R.GetEStopDIn(); }
    void SetEStopDIn(int channel) override { m_R.SetEStopDIn(channel); }
    int GetEStopDelayMs() const override { return m_R.GetEStopDelayMs(); }
    void SetEStopDelayMs(int delayMs) override { m_R.SetEStopDelayMs(delayMs); }

    void SetMotionMode(MotionType mode) override { m_R.SetMotionMode(mode); }
    MotionType GetMotionMode() const override { return m_R.GetMotionMode(); }
    void SetOverride(float percent) override { m_R.SetOverride(percent); }
    float GetOverride() const override { return m_R.GetOverride(); }

    bool EnableMotors(bool enable, std::string* refusal) override { return m_R.EnableMotors(enable, refusal); }
    bool ResetEnableMotors(std::string* refusal) override { return m_R.ResetEnableMotors(refusal); }
    bool Reset(std::string* refusal) override { return m_R.Reset(refusal); }
    bool ReferenceJoint(Kinematic::AxisType type, unsigned index, std::string* refusal) override
    {
        return m_R.ReferenceJoint(type, index, refusal);
    }
    bool ReferenceAllAsConfigured(std::string* refusal) override
    {
        // The namespace has to be written out. Inside the class the plain name finds this member
        // first, which hides the free function, and the call with two arguments would not compile.
        return Zorvan::ReferenceAllAsConfigured(m_R, refusal);
    }
    void ReferenceAllWithProgram() override { m_R.ReferenceAllWithProgram(); }
    bool ResetAllJointsToZero(std::string* refusal) override { return m_R.ResetAllJointsToZero(refusal); }
    // Has no refusal text, so the returned bool is all a caller learns about the outcome.
    bool SetZeroTorqueMode(bool on) override { return m_R.SetZeroTorqueMode(on); }
    bool IsZeroTorqueActive() const override { return m_R.IsZeroTorqueActive(); }
    bool IsZeroTorqueAllowed() const override { return m_R.IsZeroTorqueAllowed(); }
    void GetZeroTorqueableAxes(std::vector<bool>& out) const override { m_R.GetZeroTorqueableAxes(out); }
    bool SetGripperPosition(float target, std::string* refusal) override
    {
        return m_R.SetGripperPosition(target, refusal);
    }

    void SetManualDOut(int n, bool on) override { m_R.SetManualDOut(n, on); }
    void SetGlobalSignal(int n, bool on) override { m_R.SetGlobalSignal(n, on); }
    void SetSimulatedDIn(int n, bool on) override { m_R.SetSimulatedDIn(n, on); }

    bool StartProgram(std::string* refusal) override { return m_R.StartProgram(refusal); }
    bool StartMoveTo(std::string* refusal) override { return m_R.StartMoveTo(refusal); }
    // StartProgram and StartMoveTo can explain a refusal; this one reports only through its
    // result.
    bool StartAt(const std::string& name, int index, bool async) override { return m_R.StartAt(name, index, async); }
    void PauseProgram(IPO::StopReason reason) override { m_R.PauseProgram(reason); }
    void StopProgram(IPO::StopReason reason) override { m_R.StopProgram(reason); }
    void DeleteProgram() override { m_R.DeleteProgram(); }
    void DeleteLogicProgram() override { m_R.DeleteLogicProgram(); }
    // Returns nothing, so a caller cannot tell from this call whether the program was loaded or
    // started.
    void LoadLogicProgramAndStartAsync(const std::string& name, IPO::StopReason reason) override
    {
        m_R.LoadLogicProgramAndStartAsync(name, reason);
    }
    bool StartMission(std::string* refusal) override { return m_R.StartMission(refusal); }
    // Missions have their own reason type, separate from the IPO::StopReason that the program
    // calls take.
    void PauseMission(MissionInterpreter::StopReasonPltf reason) override { m_R.PauseMission(reason); }
    void StopMission(MissionInterpreter::StopReasonPltf reason) override { m_R.StopMission(reason); }
    void ResetPlatformOdometry() override { m_R.ResetPlatformOdometry(); }
    void DeleteMission() override { m_R.DeleteMission(); }
    // Starting the interface and using it are separate calls with separate queries; the link does
    // not make one follow from the other.
    void StartPositionInterface() override { m_R.StartPositionInterface(); }
    void StopPositionInterface() override { m_R.StopPositionInterface(); }
    bool IsPositionInterfaceStarted() const override { return m_R.IsPositionInterfaceStarted(); }
    unsigned GetPositionInterfacePort() const override { return m_R.GetPositionInterfacePort(); }
    void UsePositionInterface(bool use) override { m_R.UsePositionInterface(use); }
    bool IsPositionInterfaceInUse() const override { return m_R.IsPositionInterfaceInUse(); }

private:
    // Const, so it cannot be pointed at another robot, and the reference below stays valid for the
    // link's whole life.
    const std::shared_ptr<RobotMaster> m_Robot;
    // Has to stay declared after the shared pointer: members are initialised in declaration order,
    // and this one is read from it. As a reference it also lets the const methods call non-const
    // ones on the robot.
    RobotMaster& m_R;
};

} // namespace

// Returns the link as its interface type, because the class itself is local to this source. Each
// call with a robot makes a new link.
std::shared_ptr<CRIRobotLink> BindCRIRobot(std::shared_ptr<RobotMaster> robot)
{
    // No robot gives no link, so callers have to check the result. The test must come before the
    // construction, which dereferences the pointer.
    if (!robot)
        return nullptr;
    return std::make_shared<CRIRobotBinding>(std::move(robot));
}

} // namespace Zorvan
