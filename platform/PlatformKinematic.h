#pragma once
// The kinematic of a wheeled mobile platform (differential or mecanum
// drive). Only the wheel configuration is here so far, which the hardware
// protocols read when they create one wheel axis module per wheel; the
// drive kinematics, odometry and limits are added by the platform classes.

#include <vector>

namespace Zorvan::MobilePlatform {

class PlatformKinematic {
public:
    virtual ~PlatformKinematic() = 0;

    // Number of wheel axes: the number of wheel CAN identifiers of the
    // platform file (2 for a differential drive, 4 for mecanum wheels).
    unsigned CountPlatformAxes() const;

    // CAN identifier of wheel k (0-based), reduced to its low 8 bits; an
    // index at or beyond CountPlatformAxes() throws std::out_of_range.
    int GetCanId(int k) const;

    // "GearScale" of the platform file's "Drive" element: encoder ticks per
    // degree of wheel rotation, one value for all wheels.
    float m_GearScale = 0;

protected:
    // A platform of wheelCount wheels, all with CAN identifier 0.
    explicit PlatformKinematic(unsigned wheelCount);

    // CAN identifiers of the wheel modules, index = wheel.
    std::vector<int> m_CanIds;
};

} // namespace Zorvan::MobilePlatform
