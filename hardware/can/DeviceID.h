#pragma once
// Identifiers of bus modules and frames. DeviceID is any non-negative
// device number; CanId narrows it to a standard 11-bit CAN identifier
// (0 to 2047), with -1 marking an empty identifier. Both compare by value,
// so they serve as keys of ordered maps.

#include <compare>
#include <cstdint>
#include <string>

namespace Zorvan::Hardware {

class DeviceID {
public:
    // A value type without a virtual destructor: never deleted through the
    // base. Throws std::invalid_argument "given device ID exceeds INT_MAX" above
    // 2147483647 (a CAN identifier with the extended-frame flag, say).
    DeviceID(unsigned value);

    // Always true for a plain device identifier.
    virtual bool IsValid() const;
    // Decimal ("%d").
    virtual std::string ToString() const;

    int GetValue() const { return m_Value; }

    friend bool operator==(const DeviceID& a, const DeviceID& b) { return a.m_Value == b.m_Value; }
    friend std::strong_ordering operator<=>(const DeviceID& a, const DeviceID& b) { return a.m_Value <=> b.m_Value; }

protected:
    DeviceID() = default; // -1, for CanId's empty identifier

    std::int32_t m_Value = -1;
};

class CanId final : public DeviceID {
public:
    static constexpr unsigned Count = 2048; // identifiers 0 to 2047

    // The empty identifier, -1 (default frames).
    CanId() = default;
    CanId(unsigned value) : DeviceID(value) {}
    // The number of any device identifier.
    explicit CanId(const DeviceID& id) : DeviceID(id) {}

    // A standard identifier: 0 to 2047 (so -1 is not).
    bool IsValid() const override;
    // "0x%02X" (upper-case hexadecimal, at least two digits); "%d" for -1.
    std::string ToString() const override;
};

} // namespace Zorvan::Hardware
