#pragma once
// The map pose of a mobile platform between two poses from navigation:
// dead reckoning from the change of the pose reconstructed from the wheels.
//
// Threads: DeadReckonMapPose pure function, [tick]; CycleMapPose [tick].

#include "core/Pose.h"

namespace Zorvan {

namespace Navigation {
class NavigationMaster;
}

// map moved by the change from odometryBefore to odometryAfter: the change
// of position, seen in the odometry frame, is turned by the difference of
// the two frames' headings into the map frame; the heading changes by the
// same angle as the odometry's and is kept in (-pi, pi]. Metres and radians.
DataTypes::Pose DeadReckonMapPose(const DataTypes::Pose& map, const DataTypes::Pose& odometryBefore,
                                  const DataTypes::Pose& odometryAfter);

// [tick] The map pose of a cycle whose odometry went from odometryBefore
// to odometry: navigation's new pose carried forward from the odometry of
// its scan (the platform moved on while the filter stepped), else map
// carried by the odometry's change.
DataTypes::Pose CycleMapPose(Navigation::NavigationMaster& navigation, const DataTypes::Pose& map,
                             const DataTypes::Pose& odometryBefore, const DataTypes::Pose& odometry);

} // namespace Zorvan
