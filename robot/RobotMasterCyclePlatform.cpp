// The control cycle's mobile-platform update (cycle step 27): the sensor
// hub, the mission interpreter's step, the platform kinematic's step, the
// poses and, while a scan source is active, navigation with dead reckoning
// of the map pose between two poses from navigation and from the odometry
// a pose belongs to up to the current one.

#include "robot/PlatformPose.h"
#include "robot/RobotMaster.h"

#include "core/Log.h"
#include "kinematics/KinematicState.h"
#include "navigation/NavigationMaster.h"
#include "platform/PlatformKinematic.h"
#include "platform/SensorMaster.h"

#include <cmath>
#include <exception>

namespace Zorvan {

using Logging::LogLevel;

DataTypes::Pose DeadReckonMapPose(const DataTypes::Pose& map, const DataTypes::Pose& odometryBefore,
                                  const DataTypes::Pose& odometryAfter)
{
    const double dx = static_cast<double>(odometryAfter.position.x) - odometryBefore.position.x;
    const double dy = static_cast<double>(odometryAfter.position.y) - odometryBefore.position.y;
    const double dz = static_cast<double>(odometryAfter.position.z) - odometryBefore.position.z;
    // The odometry frame and the map frame differ by this rotation.
    const double turn = static_cast<double>(map.heading) - odometryBefore.heading;
    const double c = std::cos(turn);
    const double s = std::sin(turn);
    DataTypes::Pose result = map;
    result.position.x = static_cast<float>(map.position.x + c * dx - s * dy);
    result.position.y = static_cast<float>(map.position.y + s * dx + c * dy);
    result.position.z = static_cast<float>(map.position.z + dz);
    const double dHeading = static_cast<double>(odometryAfter.heading) - odometryBefore.heading;
    result.heading = DataTypes::Pose::NormalizeAngle(static_cast<float>(map.heading + dHeading));
    return result;
}

DataTypes::Pose CycleMapPose(Navigation::NavigationMaster& navigation, const DataTypes::Pose& map,
                             const DataTypes::Pose& odometryBefore, const DataTypes::Pose& odometry)
{
    DataTypes::Pose found = map;
    DataTypes::Pose foundOdometry;
    if (navigation.GetSensorPose(found, foundOdometry))
        return DeadReckonMapPose(found, foundOdometry, odometry);
    return DeadReckonMapPose(map, odometryBefore, odometry);
}

void RobotMaster::UpdatePlatform()
{
    DataTypes::RobotState& s = m_RobotState;
    MobilePlatform::PlatformKinematic& platform = *m_PlatformKinematic;
    SensorMaster& sensors = SensorMaster::Instance();

    // 1. Sensor hub.
    sensors.SetErrorState(s.hardwareStateString);
    sensors.SetMotionMode(MotionTypeToString(m_MotionMode.load()));
    sensors.UpdateRangeScan();
    s.supplyVoltage = static_cast<int>(sensors.GetVoltageMV());

    // 2. Mission step. A mission goes on only on its drives: a wheel lost
    // by itself fails it, drives that stopped hold it until an operator
    // starts it again.
    bool missionRunning = m_IPOPltf && m_IPOPltf->IsRunning();
    switch (m_MissionDrives.Judge(*m_HardwareProtocol, missionRunning, !m_MotionGateOpen && m_HardwareNotReady,
                                  s.hardwareStateString)) {
    case MissionDriveWatch::Verdict::FailWheel: m_IPOPltf->FailByDrive(m_MissionDrives.Text()); break;
    case MissionDriveWatch::Verdict::Hold: m_IPOPltf->HoldByDrives(m_MissionDrives.Text()); break;
    case MissionDriveWatch::Verdict::Go: break;
    }
    if (missionRunning && !m_IPOPltf->IsRunning()) {
        // Held or failed: nothing of it stays set.
        missionRunning = false;
        s.platformVelocity = {0.0f, 0.0f, 0.0f};
    }
    if (missionRunning && !m_MotionGateOpen) {
        // Brake applied or no motion: the mission waits, as platform
        // jogging does.
        s.platformVelocity = {0.0f, 0.0f, 0.0f};
        platform.JogPlatformVelocities(s.platformVelocity);
    } else if (missionRunning) {
        try {
            m_IPOPltf->GetNextPosition(m_CycleTimeMs, m_Override.load(), &s);
        } catch (const Kinematic::KinematicException& e) {
            s.kinematicState = static_cast<int>(e.GetErrorCode());
            ResetVelocitiesLocked();
        } catch (const std::exception& e) {
            Log::instance()->addInternal(LogLevel::ERROR, "Error during joint motion: %s", e.what());
            s.kinematicState = -1;
            ResetVelocitiesLocked();
        }
        platform.JogPlatformVelocities(s.platformVelocity);
        const float factor = platform.GetCollisionOverride();
        for (float& v : s.platformVelocity)
            v *= factor;
    }

    // 3. Platform step; its wheels stand once their set-points do.
    platform.ReconstructPoseFromTics(s.actualPlatformAxes);
    platform.UpdatePlatform(missionRunning, m_IgnoreCollision.load());
    const std::array<float, 4> before = s.targetPlatformAxes;
    platform.GetJoints(s.targetPlatformAxes);
    m_PlatformStanding.store(s.targetPlatformAxes == before);

    // 4. Poses.
    const DataTypes::Pose odometryBefore = s.platformPoseOdometry;
    platform.GetPoseOdo(s.platformPose);
    platform.GetPoseReconstructed(s.platformPoseOdometry);
    sensors.UpdatePose(s.platformPose);

    // 5. Navigation.
    if (sensors.m_ContourActive.load() || sensors.m_LidarActive.load()) {
        Navigation::NavigationMaster& navigation = Navigation::NavigationMaster::Instance();
        navigation.UpdateScanAndPose(s.platformPoseOdometry);
        s.platformPoseMap = CycleMapPose(navigation, s.platformPoseMap, odometryBefore, s.platformPoseOdometry);
    }
}

} // namespace Zorvan
