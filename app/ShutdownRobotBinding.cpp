/*
 * Adapts a shared robot master to the interface the shutdown works with. BindShutdownRobot wraps
 * the pointer, and each call then goes to the robot master or to the ShutdownStop functions on the
 * same object.
 */
#include "app/ShutdownRobotBinding.h"

#include "project/ProjectManager.h"
#include "robot/RobotMaster.h"
#include "robot/ShutdownStop.h"

namespace Zorvan {
namespace {

class ShutdownRobotBinding final : public ShutdownRobotLink {
public:
    explicit ShutdownRobotBinding(std::shared_ptr<RobotMaster> robot) : m_Robot(std::move(robot)), m_R(*m_Robot) {}

    void HoldMotion() override { ShutdownStop::Hold(m_R); }
    Rest WaitForRest(std::chrono::milliseconds bound) override
    {
        // Maps one enumeration to the other by name, so the two may number their values
        // differently. A value outside the four counts as Moving, so an unknown outcome is never
        // reported as rest.
        switch (ShutdownStop::WaitForRest(m_R, bound)) {
        case ShutdownStop::Rest::Stands: return Rest::Stands;
        case ShutdownStop::Rest::Moving: return Rest::Moving;
        case ShutdownStop::Rest::NoCycle: return Rest::NoCycle;
        case ShutdownStop::Rest::NoDriveReports: return Rest::NoDriveReports;
        }
        return Rest::Moving;
    }
    std::chrono::milliseconds RestBound() const override { return ShutdownStop::RestBound(m_R); }
    void Reset() override { m_R.Reset(); }
    void Disable() override { m_R.EnableMotors(false); }
    void FinishPositionLog() override { ShutdownStop::FinishPositionLog(m_R); }
    bool HasPlatformKinematic() const override { return m_R.GetPlatformKinematic() != nullptr; }
    int GetCycleTimeMs() const override { return m_R.GetCycleTimeMs(); }
    bool IsSimulation() const override { return m_R.IsSimulation(); }
    // Passes the owning pointer, not the reference, and true to force the write.
    void SaveProject(ProjectManager& project) override { project.UpdateConfiguration(m_Robot, true); }

private:
    // Must stay declared before m_R, which is initialised by dereferencing it.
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
