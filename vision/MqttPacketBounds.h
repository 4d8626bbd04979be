#pragma once
// Follows the packet boundaries of one direction of an MQTT byte stream
// from its fixed headers alone (a type byte, then the remaining length as a
// variable byte integer of at most four bytes), without holding any of the
// bytes: the cloud client's relay checks with it that no packet the broker
// announces is larger than the client allows, before any byte of that
// packet reaches the MQTT library.

#include <cstddef>
#include <cstdint>

namespace Zorvan::Cloud {

class MqttPacketBounds {
public:
    enum class Verdict {
        Within, // every packet begun so far fits
        TooLarge, // a header announced a packet above the maximum
        Malformed, // a remaining length that runs past four bytes
    };

    // The largest whole packet (fixed header, remaining length and body),
    // as MQTT 5 counts its maximum packet size.
    explicit MqttPacketBounds(std::uint32_t maxPacketBytes) : m_Max(maxPacketBytes) {}

    // Takes the next bytes of the stream. Once the verdict is not Within it
    // stays so, and the bytes from the start of the offending packet on
    // must not be passed on.
    Verdict Feed(const std::uint8_t* data, std::size_t size);
    Verdict Result() const { return m_Verdict; }
    // How many bytes of everything fed lie before the offending packet
    // (all of them while the verdict is Within).
    std::uint64_t SafeBytes() const { return m_SafeBytes; }
    // The remaining length the offending packet announced (TooLarge), or
    // what its header decoded to so far (Malformed).
    std::uint32_t DeclaredLength() const { return m_Declared; }
    // The offending packet's whole size as the maximum counts it: its type
    // byte, its length bytes and the remaining length (TooLarge).
    std::uint64_t DeclaredPacketBytes() const { return 1u + m_LengthBytes + static_cast<std::uint64_t>(m_Declared); }
    // True between packets: a packet of the other side may be put in here.
    bool AtBoundary() const { return m_Stage == Stage::Type; }

    // The largest remaining length four bytes can carry.
    static constexpr std::uint32_t MaxRemainingLength = 268'435'455;

private:
    enum class Stage { Type, Length, Body };

    std::uint32_t m_Max;
    Verdict m_Verdict = Verdict::Within;
    Stage m_Stage = Stage::Type;
    std::uint32_t m_Length = 0; // remaining length decoded so far
    unsigned m_LengthBytes = 0; // its bytes read so far
    std::uint64_t m_BodyLeft = 0; // bytes of the current body still to come
    std::uint64_t m_PacketStart = 0;
    std::uint64_t m_Fed = 0;
    std::uint64_t m_SafeBytes = 0;
    std::uint32_t m_Declared = 0;
};

} // namespace Zorvan::Cloud
