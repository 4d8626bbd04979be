/*
 * Joins the missions to the robot master through a thin adapter. BindMissionRobot wraps the robot
 * as a link, and MakeMissionInterpreter gives such a link to a new IPOPltf.
 */
#include "missions/MissionRobotBinding.h"

#include "missions/IPOPltf.h"
#include "robot/RobotMaster.h"

namespace Zorvan::ProgramsPltf {

namespace {

class MissionBinding final : public MissionRobotLink {
public:
    explicit MissionBinding(RobotMaster& robot) : m_Robot(robot) {}

    void LoadProgramAndStartAsync(const std::string& name, Programs::IPO::StopReason reason,
                                  LoadStartDone done) override
    {
        // Moved on, so what the callback has captured is not copied again.
        m_Robot.LoadProgramAndStartAsync(name, reason, std::move(done));
    }
    Programs::IPO& GetIPO() override { return m_Robot.GetIPO(); }
    void SetIgnoreCollisionFlag(bool ignore) override { m_Robot.SetIgnoreCollisionFlag(ignore); }

private:
    // A plain reference: sharing the link keeps this binding alive, not the robot.
    RobotMaster& m_Robot;
};

} // namespace

std::shared_ptr<MissionRobotLink> BindMissionRobot(RobotMaster& robot)
{
    return std::make_shared<MissionBinding>(robot);
}

std::unique_ptr<MissionInterpreter> MakeMissionInterpreter(RobotMaster& robot)
{
    return std::make_unique<IPOPltf>(BindMissionRobot(robot));
}

} // namespace Zorvan::ProgramsPltf
