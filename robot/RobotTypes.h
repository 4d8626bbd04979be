#pragma once
// The small value types of the robot master's operations, in a header of
// their own so that a front end's link (cri/CRIRobotLink.h and its
// neighbours) names them without including the robot master.

#include "hardware/can/DeviceID.h"
#include "robot/DOutTargetState.h"

#include <array>

namespace Zorvan {

// Jog and motion mode.
enum class MotionType : int {
    Joint = 0,
    CartBase = 1,
    CartTool = 2,
    Platform = 3,
};

// "Joint", "CartBase", "CartTool", "Platform"; "na" for other values.
const char* MotionTypeToString(MotionType mode);

// Any jog value's magnitude above 0.001.
bool IsJogRequested(const std::array<float, 9>& values);

namespace Kinematic {
// The four kinds of axes; display names "A", "E", "T", "P" with the 1-based
// index.
enum class AxisType : int {
    Robot = 0,
    External = 1,
    Tool = 2,
    Platform = 3,
};
} // namespace Kinematic

// A digital I/O module of the project or the robot file; a negative count
// asks for the default.
struct DIOModuleConfiguration {
    Hardware::CanId id;
    int inputs = -1;
    int outputs = -1;
    bool operator==(const DIOModuleConfiguration&) const = default;
};

// What each of the 64 digital outputs does on a reset or after an
// interpreter error.
using DOutTargets = std::array<DOutTargetState, 64>;

} // namespace Zorvan
