/*
 * Range-checks device numbers on construction and renders them as text, decimal for plain devices
 * and hexadecimal for non-negative CAN identifiers.
 */
#include "hardware/can/DeviceID.h"

#include "core/StringUtils.h"

#include <climits>
#include <stdexcept>

namespace Zorvan::Hardware {

DeviceID::DeviceID(unsigned value)
{
    if (value > static_cast<unsigned>(INT_MAX))
        throw std::invalid_argument("given device ID exceeds INT_MAX");
    m_Value = static_cast<std::int32_t>(value);
}

bool DeviceID::IsValid() const { return true; }

std::string DeviceID::ToString() const { return StringUtils::Format("%d", m_Value); }

// The cast turns -1 into 4294967295, so one comparison rejects both negative and too large values.
bool CanId::IsValid() const { return static_cast<unsigned>(m_Value) < Count; }

std::string CanId::ToString() const
{
    if (m_Value < 0)
        return StringUtils::Format("%d", m_Value);
    return StringUtils::Format("0x%02X", static_cast<unsigned>(m_Value));
}

} // namespace Zorvan::Hardware
