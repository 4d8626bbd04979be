#pragma once
// Hand-made nodes of the laser scanner for the tests that compute scans
// without its thread.

#include "platform/sensors/LidarDriver.h"

#include <cmath>
#include <vector>

namespace ZorvanTest {

// A scanner node: angle in degrees (clockwise), distance in metres (0: no
// echo).
inline Zorvan::Sensors::LidarNode LidarNodeAt(double degrees, double metres, bool start = false)
{
    Zorvan::Sensors::LidarNode n;
    n.angle_z_q14 = static_cast<std::uint16_t>(std::lround(degrees * 16384.0 / 90.0));
    n.dist_mm_q2 = static_cast<std::uint32_t>(std::lround(metres * 4000.0));
    n.flag = start ? 1 : 0;
    return n;
}

// The nodes, then a revolution that sees nothing within range (an echo at
// 20 m every degree): every sector of the field has a valid reading, and
// only the given nodes become points.
inline std::vector<Zorvan::Sensors::LidarNode> InClearField(std::vector<Zorvan::Sensors::LidarNode> nodes)
{
    for (int degree = 0; degree < 360; ++degree)
        nodes.push_back(LidarNodeAt(degree, 20.0));
    return nodes;
}

} // namespace ZorvanTest
