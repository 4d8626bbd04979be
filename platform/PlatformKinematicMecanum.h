#pragma once
// A four-wheel mecanum platform (CAN ids ID1 to ID4 for wheels 0 to 3):
// forward, sideways and rotation at once, each direction slowed by the
// sensor hub's collision factors (a new obstacle at once, a cleared one
// along the ramp; lost scans brake the whole command along the ramp). No limit of its own: the limits act
// through the jog and mission scaling of the base.
//
// Platform file (PlatformKinematicFile.cpp): Drive PlatformWidth,
// PlatformLength, WheelRadius, GearScale; Velocities MaxForward,
// MaxLateral, MaxRotation; CANids ID1 to ID4; CollisionStop;
// MissionControl kP_ori, kP_pos, kI_ori, kI_pos.
//
// Threads: as PlatformKinematic; MovePlatform takes the hub's reader lock
// while it copies the factors.

#include "platform/PlatformKinematic.h"

namespace Zorvan::MobilePlatform {

class PlatformKinematicMecanum : public PlatformKinematic {
public:
    PlatformKinematicMecanum();
    ~PlatformKinematicMecanum() override;

    int Init(const std::string& type, SensorMaster* sensors, const std::string& file, float cycleTimeMs) override;
    // [setup] The kinematic sections of a parsed platform file: 0, 4, 5 or 6.
    int ReadConfig(const tinyxml2::XMLDocument& document);
    std::array<float, 4> InvKin(float vx, float vy, float omega) override;
    void MovePlatform(float vx, float vy, float omega, bool ignoreCollision) override;
    // Idle until the robot master's first reset (m_TicsValid).
    void ReconstructPoseFromTics(std::array<float, 4> tics) override;
    float GetCollisionOverride() override { return m_CollisionOverride; }
    DataTypes::Pose FwdKin(std::array<float, 4> wheels) override;

    SensorMaster* GetSensors() const { return m_Sensors; }

protected:
    bool ScansLost(bool ignoreCollision) override;
    // InvKin of the velocities.
    std::array<double, 4> WheelSpeeds(double vx, double vy, double omega) override;

private:
    float m_CollisionOverride = 1.0f;
    SensorMaster* m_Sensors = nullptr;
};

} // namespace Zorvan::MobilePlatform
