#pragma once
// Per-module error bits that every bus module reports. The hardware layer
// produces them; they live here because the robot-state record, which every
// subsystem exchanges, carries one bit set per module.

#include <cstdint>

namespace Zorvan {
namespace Hardware {

// An integer bit set; 0 means no error. Bits 0x400 and 0x800 are unassigned.
enum class JointErrorCode : std::int32_t {
    NoError = 0,
    OverTemperature = 0x1,
    EStopLowSupply = 0x2,
    MotorNotEnabled = 0x4,
    CommWatchdog = 0x8,
    PositionLag = 0x10,
    EncoderError = 0x20,
    OverCurrent = 0x40,
    DriverError = 0x80,
    BusDead = 0x100,
    ModuleDead = 0x200, // also a module that has never reported
    NotReady = 0x1000,
};

constexpr JointErrorCode operator|(JointErrorCode a, JointErrorCode b)
{
    return static_cast<JointErrorCode>(static_cast<std::int32_t>(a) | static_cast<std::int32_t>(b));
}

constexpr JointErrorCode operator&(JointErrorCode a, JointErrorCode b)
{
    return static_cast<JointErrorCode>(static_cast<std::int32_t>(a) & static_cast<std::int32_t>(b));
}

constexpr JointErrorCode operator~(JointErrorCode a)
{
    return static_cast<JointErrorCode>(~static_cast<std::int32_t>(a));
}

constexpr JointErrorCode& operator|=(JointErrorCode& a, JointErrorCode b) { return a = a | b; }

constexpr JointErrorCode& operator&=(JointErrorCode& a, JointErrorCode b) { return a = a & b; }

// True when any bit of `bits` is set in `code`.
constexpr bool HasError(JointErrorCode code, JointErrorCode bits) { return (code & bits) != JointErrorCode::NoError; }

} // namespace Hardware
} // namespace Zorvan
