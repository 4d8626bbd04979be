#pragma once
// Module configurations the protocol tests add: an external axis record and
// a platform with given wheels.

#include "core/ExternalAxis.h"
#include "support/PlatformStub.h"

#include <vector>

namespace ZorvanTest {

// A platform whose wheels have the given CAN identifiers, one gear scale
// for all.
class Wheels : public StubPlatform {
public:
    Wheels(const std::vector<int>& ids, float gearScale) : StubPlatform(ids, gearScale) {}
};

// An external axis; the other fields keep their defaults.
inline Zorvan::Hardware::ExternalAxis
External(int canId, Zorvan::Hardware::ExternalAxis::JointMode mode = Zorvan::Hardware::ExternalAxis::Position,
         double velMax = 0, double gearScale = 100)
{
    Zorvan::Hardware::ExternalAxis axis;
    axis.m_CanId = canId;
    axis.m_MotionMode = mode;
    axis.m_VelMax = velMax;
    axis.m_GearScale = gearScale;
    return axis;
}

} // namespace ZorvanTest
