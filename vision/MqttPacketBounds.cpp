/*
 * Walks a byte stream through type byte, length bytes and body, and judges each packet as soon as
 * its length is decoded. Stage and counters survive between calls, so a packet may be split at any
 * byte.
 */
#include "vision/MqttPacketBounds.h"

#include <algorithm>

namespace Zorvan::Cloud {

MqttPacketBounds::Verdict MqttPacketBounds::Feed(const std::uint8_t* data, std::size_t size)
{
    std::size_t i = 0;
    while (m_Verdict == Verdict::Within && i < size) {
        switch (m_Stage) {
        case Stage::Type:
            m_PacketStart = m_Fed + i;
            m_Length = 0;
            m_LengthBytes = 0;
            m_Stage = Stage::Length;
            ++i;
            break;
        case Stage::Length: {
            const std::uint8_t byte = data[i++];
            m_Length |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * m_LengthBytes);
            ++m_LengthBytes;
            m_Declared = m_Length;
            if ((byte & 0x80) != 0) {
                // A fifth length byte is not MQTT: refused at the fourth.
                if (m_LengthBytes == 4)
                    m_Verdict = Verdict::Malformed;
                break;
            }
            // Summed in 64 bits and inclusive of the header: with a maximum of 4096, a remaining
            // length of 4093 fits (1 + 2 + 4093) and 4094 does not.
            if (1 + m_LengthBytes + static_cast<std::uint64_t>(m_Length) > m_Max) {
                m_Verdict = Verdict::TooLarge;
                break;
            }
            m_BodyLeft = m_Length;
            m_Stage = m_BodyLeft == 0 ? Stage::Type : Stage::Body;
            break;
        }
        case Stage::Body: {
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(m_BodyLeft, size - i));
            m_BodyLeft -= take;
            i += take;
            if (m_BodyLeft == 0)
                m_Stage = Stage::Type;
            break;
        }
        }
    }
    if (m_Verdict == Verdict::Within) {
        m_Fed += size;
        m_SafeBytes = m_Fed;
    } else {
        // The offending packet may have begun in an earlier feed, so this can be less than the
        // bytes already fed.
        m_SafeBytes = m_PacketStart;
    }
    return m_Verdict;
}

} // namespace Zorvan::Cloud
