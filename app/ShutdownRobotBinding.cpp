#include "app/ShutdownRobotBinding.h"

#include "project/ProjectManager.h"
#include "robot/RobotMaster.h"

namespace Zorvan {
namespace {

class ShutdownRobotBinding final : public ShutdownRobotLink {
public:
    explicit ShutdownRobotBinding(std::shared_ptr<RobotMaster> robot) : m_Robot(std::move(robot)), m_R(*m_Robot) {}

    void StopProgram(Programs::IPO::StopReason reason) override { m_R.StopProgram(reason); }
    void Reset() override { m_R.Reset(); }
    bool HasPlatformKinematic() const override { return m_R.GetPlatformKinematic() != nullptr; }
    int GetCycleTimeMs() const override { return m_R.GetCycleTimeMs(); }
    bool IsSimulation() const override { return m_R.IsSimulation(); }
    void SaveProject(ProjectManager& project) override { project.UpdateConfiguration(m_Robot, true); }

private:
    const std::shared_ptr<RobotMaster> m_Robot;
    RobotMaster& m_R;
};

} // namespace

std::unique_ptr<ShutdownRobotLink> BindShutdownRobot(std::shared_ptr<RobotMaster> robot)
{
    if (!robot)
        return nullptr;
    return std::make_unique<ShutdownRobotBinding>(std::move(robot));
}

} // namespace Zorvan
