/*
 * Gives the project code a ProjectRobotLink whose calls land on a live RobotMaster.
 * BindProjectRobot wraps the master in a class hidden in the anonymous namespace, so callers work
 * with the interface and need no definition of RobotMaster. Setters pass on what the reader found
 * in the file, and getters ask the master anew at each call, so two calls in a row can give
 * different answers while the robot runs. No check or lock is added on the way.
 */
#include "project/ProjectRobotBinding.h"

#include "robot/RobotMaster.h"

#include <utility>

namespace Zorvan {
namespace {

class ProjectRobotBinding final : public ProjectRobotLink {
public:
    explicit ProjectRobotBinding(RobotMaster& robot) : m_Robot(robot) {}

    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile) override
    {
        m_Robot.Init(robotName, robotType, robotFile);
    }
    void SetHomePos(const std::array<double, 9>& joints) override { m_Robot.SetHomePos(joints); }
    void SetProgramDefaultState(int state) override { m_Robot.SetProgramDefaultState(state); }
    void SetTool(const std::string& name) override { m_Robot.SetTool(name); }
    void SetVirtualBox(bool enabled, const DataTypes::Vector3& min, const DataTypes::Vector3& max) override
    {
        m_Robot.SetVirtualBox(enabled, min, max);
    }
    void SetMobilePlatform(std::string type, std::string file, std::string map, std::string mission,
                           bool repeat) override
    {
        // The strings arrive by value and are moved on, so this step adds no further copy.
        m_Robot.SetMobilePlatform(std::move(type), std::move(file), std::move(map), std::move(mission), repeat);
    }
    void SetExternalAxis(const Hardware::ExternalAxis& axis) override { m_Robot.SetExternalAxis(axis); }
    void SetDIOModules(const std::vector<DIOModuleConfiguration>& modules) override { m_Robot.SetDIOModules(modules); }
    void SetDOutTargetStates(const DOutTargets& onReset, const DOutTargets& onError) override
    {
        m_Robot.SetDOutTargetStates(onReset, onError);
    }
    void SetResetBeforeRefAll(bool reset) override { m_Robot.SetResetBeforeRefAll(reset); }
    void SetReferencingProgram(const std::string& name, bool runAfterRefAll) override
    {
        m_Robot.SetReferencingProgram(name, runAfterRefAll);
    }
    void AddPLCTrigger(const PLCTrigger::PLCInterfaceTrigger& trigger) override { m_Robot.AddPLCTrigger(trigger); }

    void GetDOutTargetStates(DOutTargets& onReset, DOutTargets& onError) const override
    {
        m_Robot.GetDOutTargetStates(onReset, onError);
    }
    std::vector<PLCTrigger::PLCInterfaceTrigger> GetPLCTriggers() const override { return m_Robot.GetPLCTriggers(); }
    // A const method does not make the object behind a reference member const, so as_const is
    // needed to call GetIPO on a const master.
    const Programs::IPO& GetIPO() const override { return std::as_const(m_Robot).GetIPO(); }
    const Programs::IPO& GetLogicIPO() const override { return std::as_const(m_Robot).GetLogicIPO(); }
    float GetOverride() const override { return m_Robot.GetOverride(); }
    int GetProgramDefaultState() const override { return m_Robot.GetProgramDefaultState(); }
    std::shared_ptr<MobilePlatform::PlatformKinematic> GetPlatformKinematic() const override
    {
        return m_Robot.GetPlatformKinematic();
    }
    MissionInterpreter* GetMissionInterpreter() const override { return m_Robot.GetMissionInterpreter(); }
    int GetExternalAxisCount() const override { return m_Robot.GetExternalAxisCount(); }
    // An exception for an axis that is not configured passes through; WriteExternalAxes catches it
    // and ends its list there.
    Hardware::ExternalAxis GetExternalAxis(int n) const override { return m_Robot.GetExternalAxis(n); }
    std::shared_ptr<Hardware::HardwareProtocol> GetHardwareProtocol() const override
    {
        return m_Robot.GetHardwareProtocol();
    }
    bool IsResetBeforeRefAll() const override { return m_Robot.IsResetBeforeRefAll(); }
    std::string GetReferencingProgram() const override { return m_Robot.GetReferencingProgram(); }
    bool IsReferencingProgramAfterRefAll() const override { return m_Robot.IsReferencingProgramAfterRefAll(); }
    bool IsPositionInterfaceStarted() const override { return m_Robot.IsPositionInterfaceStarted(); }
    std::unique_ptr<Kinematic::RobotKinematic> CloneKinematic() const override { return m_Robot.CloneKinematic(); }

private:
    // A plain reference without shared ownership: during a read, the shared pointer given to
    // ReadProjectFile holds the master. It also ties the binding to one master for good, since a
    // reference cannot be reseated.
    RobotMaster& m_Robot;
};

} // namespace

std::unique_ptr<ProjectRobotLink> BindProjectRobot(RobotMaster& robot)
{
    return std::make_unique<ProjectRobotBinding>(robot);
}

} // namespace Zorvan
