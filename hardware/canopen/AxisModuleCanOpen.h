#pragma once
// An axis of a CANopen drive (CiA 402): the motion profiles that the robot
// file's protocol keyword selects, and the drive's record with what the
// status reports read of it (configured and actual profile, the last
// control word and status word). The drive's state machine, PDOs and SDOs
// come with the CANopen protocol's own work and fill these fields.
//
// Threads: the protocol writes the fields on the tick and the bus reader;
// the main loop's reports read them. All of them are atomics.

#include "hardware/HardwareModule.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace Zorvan::Hardware {

class AxisModuleCanOpen : public CanModule, public AxisModule {
public:
    // Profile position, interpolated position, cyclic synchronous position,
    // profile velocity, cyclic synchronous velocity, homing, homing that
    // only takes the current position as zero. 0: none reported yet.
    enum CANopenProfile : int {
        None = 0,
        Position = 1,
        IPO = 2,
        CSP = 3,
        Velocity = 4,
        CSV = 5,
        Homing = 6,
        HomingSetToZero = 7,
    };

    // "Position", "IPO", "CSP", "Velocity", "CSV", "Homing",
    // "Homing (set-to-zero)"; "unknown" for any other value.
    static std::string CANopenProfileToString(CANopenProfile profile);

    // A drive that has not reported yet: ModuleDead, no profile.
    explicit AxisModuleCanOpen(CanId id);
    ~AxisModuleCanOpen() override;

    // The profile the robot file asks for, and the one the drive reports.
    std::atomic<CANopenProfile> m_TargetProfile{None};
    std::atomic<CANopenProfile> m_ActualProfile{None};
    // The last status word received and the control word last written (or
    // read back).
    std::atomic<std::uint16_t> m_StatusWord{0};
    std::atomic<std::uint16_t> m_ControlWord{0};
};

} // namespace Zorvan::Hardware
