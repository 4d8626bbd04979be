#pragma once
// A platform kinematic for tests of its users (hardware protocols, robot
// master): wheels with given CAN ids and gear scale, no drive equations;
// it records the smoothed command (mm/s, deg/s) of the last cycle.
// Links the platform library.

#include "platform/PlatformKinematic.h"

#include <vector>

namespace ZorvanTest {

class StubPlatform : public Zorvan::MobilePlatform::PlatformKinematic {
public:
    explicit StubPlatform(unsigned wheels) : PlatformKinematic(wheels) {}
    StubPlatform(const std::vector<int>& ids, float gearScale) : PlatformKinematic(static_cast<unsigned>(ids.size()))
    {
        m_CanIds = ids;
        m_GearScale = gearScale;
    }
    int Init(const std::string&, Zorvan::SensorMaster*, const std::string&, float) override { return 0; }
    std::array<float, 4> InvKin(float, float, float) override { return {}; }
    void MovePlatform(float vx, float vy, float omega, bool) override { lastMove = {vx, vy, omega}; }
    void ReconstructPoseFromTics(std::array<float, 4> tics) override { m_LastTics = tics; }
    float GetCollisionOverride() override { return 1.0f; }
    DataTypes::Pose FwdKin(std::array<float, 4>) override { return {}; }

    std::array<float, 3> lastMove{};
};

} // namespace ZorvanTest
