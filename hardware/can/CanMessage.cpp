/*
 * Builds, edits, prints and compares CAN frames. The constructors with a length, SetLength and
 * SetData all pass it through CheckLength before storing it, so m_Length stays within 0 to 8 and
 * matches the fixed array.
 */
#include "hardware/can/CanMessage.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace Zorvan::Hardware {

namespace {
void CheckLength(unsigned length)
{
    if (length > CanMessage::MaxLength)
        throw std::out_of_range("invalid CAN message length");
}
} // namespace

Message::~Message() = default;

Message::Clock::duration Message::GetDurationSince() const { return GetDurationSince(Clock::now()); }

CanMessage::CanMessage(CanId id, unsigned length, const Data& data, TimePoint timeStamp)
    : CanMessage(id, length, data.data(), timeStamp)
{
}

CanMessage::CanMessage(CanId id, unsigned length, const std::uint8_t* data, TimePoint timeStamp)
    : Message(timeStamp), m_Id(id)
{
    // Checked before the copy: a length of 9 would otherwise write past the eight bytes of m_Data.
    CheckLength(length);
    m_Length = length;
    if (length > 0)
        std::copy_n(data, length, m_Data.begin());
}

void CanMessage::SetLength(unsigned length)
{
    CheckLength(length);
    m_Length = length;
}

void CanMessage::SetData(unsigned length, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
                         std::uint8_t b4, std::uint8_t b5, std::uint8_t b6, std::uint8_t b7)
{
    // Checking first leaves the frame unchanged when the length is refused.
    CheckLength(length);
    m_Data = {b0, b1, b2, b3, b4, b5, b6, b7};
    m_Length = length;
}

std::string CanMessage::ToString() const
{
    std::string text = "ID: " + m_Id.ToString() + " DLC: " + std::to_string(m_Length) + " MSG:";
    char byte[4];
    for (unsigned j = 0; j < m_Length && j < MaxLength; ++j) {
        std::snprintf(byte, sizeof byte, " %02x", static_cast<unsigned>(m_Data[j]));
        text += byte;
    }
    return text;
}

bool CanMessage::operator==(const CanMessage& other) const
{
    // All eight bytes count, also those beyond the length, so two frames that print alike can
    // still differ.
    return m_Id == other.m_Id && m_Length == other.m_Length && m_Data == other.m_Data &&
        m_TimeStamp == other.m_TimeStamp;
}

} // namespace Zorvan::Hardware
