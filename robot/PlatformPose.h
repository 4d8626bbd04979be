#pragma once
// The map pose of a mobile platform between two poses from navigation:
// dead reckoning from the change of the pose reconstructed from the wheels.
//
// Threads: pure function, [tick].

#include "core/Pose.h"

namespace Zorvan {

// map moved by the change from odometryBefore to odometryAfter: the change
// of position, seen in the odometry frame, is turned by the difference of
// the two frames' headings into the map frame; the heading changes by the
// same angle as the odometry's and is kept in (-pi, pi]. Metres and radians.
DataTypes::Pose DeadReckonMapPose(const DataTypes::Pose& map, const DataTypes::Pose& odometryBefore,
                                  const DataTypes::Pose& odometryAfter);

} // namespace Zorvan
