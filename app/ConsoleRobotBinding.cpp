/*
 * Puts the robot master behind the console's interface, so that console code depends on the
 * abstract link alone. The factory rejects a null robot and otherwise returns a binding that
 * shares ownership of the robot master; after that the calls pass straight through without
 * locking, checking or caching. Saving the project and reference-all are the two calls that do not
 * go to a member function of the robot master.
 */
#include "app/ConsoleRobotBinding.h"

#include "project/ProjectManager.h"
#include "robot/ReferenceAllButton.h"
#include "robot/RobotMaster.h"

namespace Zorvan {
namespace {

using Programs::IPO;

class ConsoleRobotBinding final : public ConsoleRobotLink {
public:
    // The members are initialised in the order of their declaration: m_Robot takes over the
    // pointer first, then m_R is bound to the object behind it. Swapping the declarations would
    // bind m_R through an empty pointer. The robot must not be null; BindConsoleRobot ensures
    // that.
    explicit ConsoleRobotBinding(std::shared_ptr<RobotMaster> robot) : m_Robot(std::move(robot)), m_R(*m_Robot) {}

    bool IsSimulation() const override { return m_R.IsSimulation(); }
    const std::shared_ptr<Timer>& GetTimer() const override { return m_R.GetTimer(); }
    float GetWorkload() const override { return m_R.GetWorkload(); }
    bool AreOperationModesActive() const override { return m_R.AreOperationModesActive(); }
    int GetCycleOperationMode() const override { return m_R.GetCycleOperationMode(); }
    std::shared_ptr<Hardware::HardwareProtocol> GetHardwareProtocol() const override
    {
        return m_R.GetHardwareProtocol();
    }
    std::shared_ptr<MobilePlatform::PlatformKinematic> GetPlatformKinematic() const override
    {
        return m_R.GetPlatformKinematic();
    }
    // A plain pointer: unlike the shared pointers returned above, it does not keep its object
    // alive by itself.
    MissionInterpreter* GetMissionInterpreter() const override { return m_R.GetMissionInterpreter(); }
    IPO& GetIPO() override { return m_R.GetIPO(); }
    const std::string& GetFunctionButtonRefAll() const override { return m_R.GetFunctionButtonRefAll(); }

    void UpdateRobotState(DataTypes::RobotState& out) const override { m_R.UpdateRobotState(out); }
    void SetJogValues(const std::array<float, 9>& values) override { m_R.SetJogValues(values); }
    void UpdateConfiguration() override { m_R.UpdateConfiguration(); }
    IPO& GetLogicIPO() override { return m_R.GetLogicIPO(); }
    // Runs the other way round: the project manager does the work and receives the shared pointer,
    // which is why m_R alone would not be enough.
    void SaveProject(ProjectManager& project, bool force) override { project.UpdateConfiguration(m_Robot, force); }

    void StartProgram() override { m_R.StartProgram(); }
    void PauseProgram(IPO::StopReason reason) override { m_R.PauseProgram(reason); }
    void StopProgram(IPO::StopReason reason) override { m_R.StopProgram(reason); }
    void DeleteProgram() override { m_R.DeleteProgram(); }
    void StartMission() override { m_R.StartMission(); }
    void StopMission(MissionInterpreter::StopReasonPltf reason) override { m_R.StopMission(reason); }
    void Reset() override { m_R.Reset(); }
    void ResetEnableMotors() override { m_R.ResetEnableMotors(); }
    void EnableMotors(bool enable) override { m_R.EnableMotors(enable); }
    bool ResetAllJointsToZero() override { return m_R.ResetAllJointsToZero(); }
    void AlignMotors() override { m_R.AlignMotors(); }
    void ReferenceJoint(int jointIndex) override { m_R.ReferenceJoint(jointIndex); }
    // The namespace qualifier is needed to reach the free function; the unqualified name would
    // find this member, which takes no argument.
    bool ReferenceAllAsConfigured() override { return Zorvan::ReferenceAllAsConfigured(m_R); }
    void SetMotionMode(MotionType mode) override { m_R.SetMotionMode(mode); }
    void ToggleMotionMode() override { m_R.ToggleMotionMode(); }
    void SetManualDOut(int n, bool on) override { m_R.SetManualDOut(n, on); }
    void SetOverride(float percent) override { m_R.SetOverride(percent); }
    float GetOverride() const override { return m_R.GetOverride(); }
    void StartPositionLogging() override { m_R.StartPositionLogging(); }
    void StopPositionLogging() override { m_R.StopPositionLogging(); }

private:
    // Being const, the pointer cannot be redirected, so m_R stays valid for the lifetime of the
    // binding.
    const std::shared_ptr<RobotMaster> m_Robot;
    RobotMaster& m_R;
};

} // namespace

std::shared_ptr<ConsoleRobotLink> BindConsoleRobot(std::shared_ptr<RobotMaster> robot)
{
    // Must come before construction, which dereferences the pointer.
    if (!robot)
        return nullptr;
    return std::make_shared<ConsoleRobotBinding>(std::move(robot));
}

} // namespace Zorvan
