#pragma once
// What the mission commands use of the navigation hub, the sensor hub and
// the robot master, as one small interface: the commands reach those three
// only through here, so the command tests can stand in for all of them.
// HubNavigation is the real one; the interpreter hands it out unless a
// test installed another.
//
// Threads: SLAMActive, GetContour, GetInnerSafetyRadius and
// SetIgnoreCollision [tick] (bounded; GetContour copies under the sensor
// hub's read lock, which only the tick's own scan update writes, with a
// try-lock). GetMap, SaveMapAndGrid, FreezeMapping, ResetParticlesToPose and
// CloseLoopWithKnownPosition take the navigation hub's locks and write
// files: [mission worker] only, never the tick.

#include "core/Clock.h"
#include "core/Pose.h"
#include "core/Vector3.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Zorvan {
class SensorMaster;
}
namespace Zorvan::Navigation::SLAM {
class Map;
}

namespace Zorvan::ProgramsPltf {

class MissionRobotLink;

class MissionNavigation {
public:
    virtual ~MissionNavigation() = default;

    // [tick]
    virtual bool SLAMActive() const = 0;
    // The contour when newer than stamp; stamp := its stamp.
    virtual bool GetContour(std::vector<DataTypes::Vector3>& points, WallTime& stamp) = 0;
    virtual float GetInnerSafetyRadius() const = 0;
    // Collision avoidance off (true) or on again (false).
    virtual void SetIgnoreCollision(bool ignore) = 0;

    // [mission worker]
    // The best particle's map as last published (a copy; null: none yet).
    virtual std::shared_ptr<const Navigation::SLAM::Map> GetMap() const = 0;
    virtual void SaveMapAndGrid(const std::string& name) = 0;
    virtual void FreezeMapping(bool frozen) = 0;
    virtual void ResetParticlesToPose(DataTypes::Pose pose) = 0;
    virtual bool CloseLoopWithKnownPosition(DataTypes::Pose& relative, DataTypes::Pose& known, bool flag) = 0;
};

// The process's hubs and the interpreter's robot link.
class HubNavigation : public MissionNavigation {
public:
    explicit HubNavigation(std::shared_ptr<MissionRobotLink> robot);

    bool SLAMActive() const override;
    bool GetContour(std::vector<DataTypes::Vector3>& points, WallTime& stamp) override;
    float GetInnerSafetyRadius() const override;
    void SetIgnoreCollision(bool ignore) override;
    std::shared_ptr<const Navigation::SLAM::Map> GetMap() const override;
    void SaveMapAndGrid(const std::string& name) override;
    void FreezeMapping(bool frozen) override;
    void ResetParticlesToPose(DataTypes::Pose pose) override;
    bool CloseLoopWithKnownPosition(DataTypes::Pose& relative, DataTypes::Pose& known, bool flag) override;

private:
    std::shared_ptr<MissionRobotLink> m_Robot;
    SensorMaster& m_Sensors; // the process's, looked up once
};

} // namespace Zorvan::ProgramsPltf
