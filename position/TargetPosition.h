#pragma once
// One target streamed by the position-interface client: any of joints,
// external axes and a Cartesian pose, stamped with the time its message was
// parsed. A plain value: copying it never allocates.

#include "core/Clock.h"
#include "core/Vector3.h"

#include <array>
#include <chrono>
#include <optional>

namespace Zorvan::Network::PositionInterface {

struct TargetPosition {
    // A1..A6.
    std::optional<std::array<float, 6>> joints;
    // E1..E3.
    std::optional<std::array<float, 3>> externalAxes;
    // TCP in the robot base frame, millimetres.
    std::optional<DataTypes::Vector3> position;
    // A, B, C in degrees.
    std::optional<DataTypes::Vector3> orientation;
    SteadyTime time{};
};

} // namespace Zorvan::Network::PositionInterface
