/*
 * Passes the mission commands' navigation calls on to the process-wide navigation and sensor hubs
 * and to the robot link, adding no lock, check or cache of its own. Thread rules and failures are
 * therefore those of the object called.
 */
#include "missions/MissionNavigation.h"

#include "missions/MissionRobotLink.h"
#include "navigation/NavigationMaster.h"
#include "platform/SensorMaster.h"

namespace Zorvan::ProgramsPltf {

using Navigation::NavigationMaster;

// The sensor hub is bound here once, while the navigation hub is looked up again on each call.
HubNavigation::HubNavigation(std::shared_ptr<MissionRobotLink> robot)
    : m_Robot(std::move(robot)), m_Sensors(SensorMaster::Instance())
{
}

bool HubNavigation::SLAMActive() const { return NavigationMaster::Instance().m_SLAMActive.load(); }

bool HubNavigation::GetContour(std::vector<DataTypes::Vector3>& points, WallTime& stamp)
{
    return m_Sensors.GetContour(points, stamp);
}

float HubNavigation::GetInnerSafetyRadius() const { return m_Sensors.GetInnerSafetyRadius(); }

// The one call here that goes through m_Robot, so the link must not be null by then.
void HubNavigation::SetIgnoreCollision(bool ignore) { m_Robot->SetIgnoreCollisionFlag(ignore); }

std::shared_ptr<const Navigation::SLAM::Map> HubNavigation::GetMap() const
{
    return NavigationMaster::Instance().GetMap();
}

void HubNavigation::SaveMapAndGrid(const std::string& name) { NavigationMaster::Instance().SaveMapAndGrid(name); }

void HubNavigation::FreezeMapping(bool frozen) { NavigationMaster::Instance().FreezeMapping(frozen); }

void HubNavigation::ResetParticlesToPose(DataTypes::Pose pose)
{
    NavigationMaster::Instance().ResetParticlesToPose(pose);
}

bool HubNavigation::CloseLoopWithKnownPosition(DataTypes::Pose& relative, DataTypes::Pose& known, bool flag)
{
    return NavigationMaster::Instance().CloseLoopWithKnownPosition(relative, known, flag);
}

} // namespace Zorvan::ProgramsPltf
