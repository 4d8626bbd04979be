#pragma once
// The two drive kinematics of a mobile platform: mecanum wheels (four
// wheels, the platform moves in any direction) and a differential drive
// (two wheels). So far only what the robot master calls when the project
// names a platform: Init keeps the platform file, the sensor hub and the
// cycle time; the drive equations, odometry and collision limits come with
// the platform's own work. Building one opens nothing and starts no thread.
//
// Threads: Init [setup]; the accessors any thread after Init.

#include "platform/PlatformKinematic.h"

#include <array>
#include <string>

namespace Zorvan {
class SensorMaster;
}

namespace Zorvan::MobilePlatform {

class PlatformKinematicDrive : public PlatformKinematic {
public:
    // [setup] type ("Mecanum", "Differential"), the hub, the platform file
    // and the cycle time in ms.
    virtual void Init(const std::string& type, SensorMaster* sensors, const std::string& file, float cycleTimeMs);
    // Collision distances (front, side) for the sensor hub; 0 until the
    // platform file is read.
    std::array<float, 2> GetCollisionThreshold() const { return m_CollisionThreshold; }

    const std::string& GetType() const { return m_Type; }
    const std::string& GetFile() const { return m_File; }
    float GetCycleTimeMs() const { return m_CycleTimeMs; }
    SensorMaster* GetSensors() const { return m_Sensors; }

protected:
    using PlatformKinematic::PlatformKinematic;

    std::string m_Type;
    std::string m_File;
    float m_CycleTimeMs = 0.0f;
    SensorMaster* m_Sensors = nullptr;
    std::array<float, 2> m_CollisionThreshold{};
};

class PlatformKinematicMecanum final : public PlatformKinematicDrive {
public:
    PlatformKinematicMecanum();
};

class PlatformKinematicDifferential final : public PlatformKinematicDrive {
public:
    PlatformKinematicDifferential();
};

} // namespace Zorvan::MobilePlatform
