#pragma once
// The odometry increment of one filter step, as the navigation hub forms
// it from two successive odometry poses: the position change (odometry
// frame, metres, z 0), the heading change (radians) and the current
// odometry pose, whose heading turns the change into the platform frame.
// A plain value.

#include "core/Pose.h"
#include "core/Vector3.h"

namespace Zorvan::Navigation::SLAM {

struct ControlPosition {
    DataTypes::Vector3 delta{};
    double dHeading = 0.0;
    DataTypes::Pose odometry{};
};

} // namespace Zorvan::Navigation::SLAM
