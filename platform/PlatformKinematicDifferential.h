#pragma once
// A two-wheel differential drive: wheel 0 and wheel 1 on one axle,
// PlatformWidth apart (CAN ids ID1 and ID2). Forward and rotation only,
// each held to the file's maximum; no lateral motion, no collision
// slow-down.
//
// Platform file (PlatformKinematicFile.cpp): Drive PlatformWidth,
// WheelRadius, GearScale; CANids ID1, ID2; CollisionStop; Velocities
// MaxForward, MaxRotation. PlatformLength stays 363 mm, MaxLateral 0.1 m/s.
//
// Threads: as PlatformKinematic.

#include "platform/PlatformKinematic.h"

namespace Zorvan::MobilePlatform {

class PlatformKinematicDifferential : public PlatformKinematic {
public:
    PlatformKinematicDifferential();
    ~PlatformKinematicDifferential() override;

    int Init(const std::string& type, SensorMaster* sensors, const std::string& file, float cycleTimeMs) override;
    // Four zeros: the drive has no inverse of its own.
    std::array<float, 4> InvKin(float vx, float vy, float omega) override;
    // vy and ignoreCollision are not used.
    void MovePlatform(float vx, float vy, float omega, bool ignoreCollision) override;
    // Only tics 0 and 1; idle until the robot master's first reset.
    void ReconstructPoseFromTics(std::array<float, 4> tics) override;
    float GetCollisionOverride() override { return m_CollisionOverride; }
    // A zero pose.
    DataTypes::Pose FwdKin(std::array<float, 4> wheels) override;

    SensorMaster* GetSensors() const { return m_Sensors; }

protected:
    // vy is not used.
    std::array<double, 4> WheelSpeeds(double vx, double vy, double omega) override;

private:
    // The turns of wheels 0 and 1 (degrees) for a move forward (mm) and a
    // turn (degrees).
    std::array<double, 2> WheelTurns(double forward, double turn) const;

    float m_CollisionOverride = 1.0f;
    SensorMaster* m_Sensors = nullptr;
};

} // namespace Zorvan::MobilePlatform
