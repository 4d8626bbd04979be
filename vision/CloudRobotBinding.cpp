/*
 * Adapts the robot master to the interface the cloud client reads. BindCloudRobot wraps the shared
 * robot in a link, and each getter of that link asks the robot anew, so nothing is cached between
 * calls.
 */
#include "vision/CloudRobotBinding.h"

#include "robot/RobotMaster.h"

namespace Zorvan::Cloud {

namespace {

class CloudBinding final : public CloudRobotLink {
public:
    explicit CloudBinding(std::shared_ptr<RobotMaster> robot) : m_robot(std::move(robot)) {}
    std::shared_ptr<Hardware::HardwareProtocol> GetHardwareProtocol() const override
    {
        return m_robot->GetHardwareProtocol();
    }
    std::string GetRobotType() const override
    {
        const auto kinematic = m_robot->GetKinematic();
        // A robot without a kinematic reports an empty type.
        return kinematic ? kinematic->m_RobotType : std::string();
    }
    ProgramSnapshot GetProgramState() const override
    {
        const Programs::IPO& ipo = m_robot->GetIPO();
        ProgramSnapshot snapshot;
        snapshot.loadedName = ipo.GetLoadedProgramName();
        snapshot.programs = ipo.GetPrograms();
        snapshot.activeProgram = ipo.GetActiveProgramIdx();
        snapshot.currentCommand = ipo.GetCurrentCommandIdx();
        return snapshot;
    }

private:
    std::shared_ptr<RobotMaster> m_robot;
};

} // namespace

std::shared_ptr<CloudRobotLink> BindCloudRobot(std::shared_ptr<RobotMaster> robot)
{
    // CloudBinding uses its robot without a null test, so a null one is turned away here.
    if (!robot)
        return nullptr;
    return std::make_shared<CloudBinding>(std::move(robot));
}

} // namespace Zorvan::Cloud
