#pragma once
// The kinematic of a wheeled mobile platform (differential or mecanum
// drive). Only the wheel configuration is here so far, which the hardware
// protocols read when they create one wheel axis module per wheel; the
// drive kinematics, odometry and limits are added by the platform classes.
//
// A leaf: it includes only the standard library, and what the hardware
// layer calls is inline, so the hardware library links no platform library
// (nor the sensors and serial devices the platform will bring).
//
// Threads: the wheel configuration is written while the platform file is
// read and then only read ([setup]: the hardware protocols' AddPlatform).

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

protected:
    // A platform of wheelCount wheels, all with CAN identifier 0.
    explicit PlatformKinematic(unsigned wheelCount) : m_CanIds(wheelCount, 0) {}

    // CAN identifiers of the wheel modules, index = wheel.
    std::vector<int> m_CanIds;
};

inline PlatformKinematic::~PlatformKinematic() = default;

} // namespace Zorvan::MobilePlatform
