// The cloud client's bound on the broker's packets: the input after its
// first two bytes is the broker's byte stream, the first two bytes give the
// maximum packet size. The stream is read once whole and once in pieces of
// sizes drawn from the input; both readings must agree, and no byte at or
// after an offending packet may count as safe to pass on.

#include "FuzzTarget.h"

#include "vision/MqttPacketBounds.h"

#include <algorithm>
#include <cstdint>

ZORVAN_FUZZ_ENTRY(mqtt_packet_bounds)
{
    if (size < 2)
        return 0;
    using Zorvan::Cloud::MqttPacketBounds;
    const std::uint32_t max = 2u + (static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8);
    const std::uint8_t* stream = data + 2;
    const std::size_t length = size - 2;

    MqttPacketBounds whole(max);
    whole.Feed(stream, length);

    MqttPacketBounds pieces(max);
    std::uint32_t draw = data[0] * 2654435761u + data[1];
    for (std::size_t at = 0; at < length;) {
        draw = draw * 1103515245u + 12345u;
        const std::size_t piece = std::min<std::size_t>(length - at, 1 + (draw >> 16) % 7);
        pieces.Feed(stream + at, piece);
        at += piece;
    }
    if (whole.Result() != pieces.Result() || whole.SafeBytes() != pieces.SafeBytes() ||
        whole.DeclaredLength() != pieces.DeclaredLength() || whole.SafeBytes() > length)
        __builtin_trap();
    if (whole.Result() == MqttPacketBounds::Verdict::TooLarge && whole.DeclaredLength() + 5u <= max)
        __builtin_trap();
    return 0;
}
