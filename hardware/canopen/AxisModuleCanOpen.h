#pragma once
// An axis of a CANopen drive (CiA 402). So far only the motion profiles
// that the robot file's protocol keyword selects; the module record itself
// comes with the CANopen protocol's own work.

namespace Zorvan::Hardware {

class AxisModuleCanOpen {
public:
    // Profile position, interpolated position, cyclic synchronous position.
    enum CANopenProfile : int {
        Position = 1,
        IPO = 2,
        CSP = 3,
    };
};

} // namespace Zorvan::Hardware
