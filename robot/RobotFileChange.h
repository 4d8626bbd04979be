#pragma once
// A change of what the robot file holds, as CRI clients make it (kinematic
// limits, brake and emergency-stop monitoring, gantry lengths, path
// generation look-ahead): each member that is set is changed, the others
// stay as they are.

#include "kinematics/RobotKinematic.h"

#include <array>
#include <optional>

namespace Zorvan {

struct RobotFileChange {
    struct Brake {
        int brakeDOut = -1;
        // Unset: the delay that holds stays.
        std::optional<int> brakeDelayMs;
        int eStopDIn = -1;
        int eStopDelayMs = 0;
    };
    std::optional<Kinematic::JointLimits> limits;
    std::optional<Brake> brake;
    std::optional<std::array<double, 3>> variableJoints;
    std::optional<int> lookAhead;
};

} // namespace Zorvan
