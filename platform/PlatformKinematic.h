#pragma once
// The kinematic of a wheeled mobile platform (differential or mecanum
// drive). So far the wheel configuration, which the hardware protocols read
// when they create one wheel axis module per wheel, and the calls of the
// robot master's control cycle; the drive kinematics, odometry and limits
// are added by the platform classes.
//
// A leaf: it includes only the standard library and core's plain Pose
// value, and everything here is inline, so the hardware library links no
// platform library (nor the sensors and serial devices the platform will
// bring), and classes derived from it in the hardware tests need none.
//
// Threads: the wheel configuration is written while the platform file is
// read and then only read ([setup]: the hardware protocols' AddPlatform);
// the cycle calls below are [tick].

#include "core/Pose.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

namespace Zorvan::MobilePlatform {

class PlatformKinematic {
public:
    virtual ~PlatformKinematic() = 0;

    // [setup] number of wheel axes: the number of wheel CAN identifiers of
    // the platform file (2 for a differential drive, 4 for mecanum wheels).
    unsigned CountPlatformAxes() const { return static_cast<unsigned>(m_CanIds.size()); }

    // [setup] CAN identifier of wheel k (0-based), reduced to its low 8
    // bits; an index at or beyond CountPlatformAxes() throws
    // std::out_of_range (a negative k becomes a huge index and fails the
    // same check).
    int GetCanId(int k) const { return m_CanIds.at(static_cast<std::size_t>(k)) & 0xFF; }

    // "GearScale" of the platform file's "Drive" element: encoder ticks per
    // degree of wheel rotation, one value for all wheels.
    float m_GearScale = 0;

    // ---- The control cycle's calls [tick] ------------------------------
    // What the robot master's cycle calls every cycle with a platform. The
    // drive equations, the odometry and the collision limits come with the
    // platform's own work; until then the commands are only kept, the wheels
    // stand still and both poses stay where they were set or reset.

    // Jog command: forward, sideways and rotation in percent (-100..100),
    // scaled by the override in percent.
    void JogPlatform(float x, float y, float rotation, float overridePercent)
    {
        const float scale = overridePercent / 100.0f;
        m_JogCommand = {x * scale, y * scale, rotation * scale};
    }
    // The mission's velocity fractions.
    void JogPlatformVelocities(const std::array<float, 3>& fractions) { m_MissionCommand = fractions; }
    // Factor on the mission's velocities near an obstacle (1: none).
    virtual float GetCollisionOverride() { return 1.0f; }
    // Integrates the measured wheel positions (degrees) into the
    // reconstructed pose; here only the positions are kept.
    virtual void ReconstructPoseFromTics(const std::array<float, 4>& tics) { m_LastTics = tics; }
    // One cycle of motion from the jog or the mission command.
    virtual void UpdatePlatform(bool /*mission*/, bool /*ignoreCollision*/) {}
    // The wheel joint targets of the configured wheels; the other entries of
    // out stay as they are.
    void GetJoints(std::array<float, 4>& out) const
    {
        const std::size_t wheels = std::min(m_CanIds.size(), out.size());
        for (std::size_t i = 0; i < wheels; ++i)
            out[i] = m_Joints[i];
    }
    // Odometry pose (metres, radians).
    void GetPoseOdo(DataTypes::Pose& out) const { out = m_PoseOdo; }
    // Pose reconstructed from the wheel positions (metres, radians).
    void GetPoseReconstructed(DataTypes::Pose& out) const { out = m_PoseReconstructed; }
    // [tick, front end under the robot master's cycle lock] Wheel joint
    // targets and last wheel positions := wheels.
    virtual void ResetLastJoints(const std::array<float, 4>& wheels)
    {
        m_Joints = wheels;
        m_LastTics = wheels;
    }
    // The reconstructed pose := zero; the odometry pose stays.
    void ResetOdometry() { m_PoseReconstructed = DataTypes::Pose(); }

    const std::array<float, 3>& GetJogCommand() const { return m_JogCommand; }
    const std::array<float, 3>& GetMissionCommand() const { return m_MissionCommand; }

    // Set by the robot master's reset once the wheel positions were taken
    // as the starting point of the reconstruction.
    bool m_TicsValid = false;

protected:
    // A platform of wheelCount wheels, all with CAN identifier 0.
    explicit PlatformKinematic(unsigned wheelCount) : m_CanIds(wheelCount, 0) {}

    // CAN identifiers of the wheel modules, index = wheel.
    std::vector<int> m_CanIds;

    std::array<float, 4> m_Joints{}; // wheel joint targets, degrees
    std::array<float, 4> m_LastTics{}; // wheel positions of the last reconstruction
    std::array<float, 3> m_JogCommand{};
    std::array<float, 3> m_MissionCommand{};
    DataTypes::Pose m_PoseOdo;
    DataTypes::Pose m_PoseReconstructed;
};

inline PlatformKinematic::~PlatformKinematic() = default;

} // namespace Zorvan::MobilePlatform
