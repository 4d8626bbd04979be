#pragma once
// Modbus TCP request framing, byte by byte, without libmodbus: how long a
// request is, when the bytes a client sent so far hold a whole one, and
// whether its MBAP header agrees with its body. libmodbus itself would read
// a request by its function code and byte count and never look at the MBAP
// length, so a frame whose length field says otherwise is refused here.
//
// Frame: transaction id (2), protocol id (2), length (2, the bytes that
// follow it), unit id (1), function code (1), data. All big-endian.

#include <cstddef>
#include <cstdint>

namespace Zorvan::Modbus {

// The largest Modbus TCP frame; also each client's receive buffer.
inline constexpr std::size_t MaxFrameLength = 260;
// MBAP header plus function code.
inline constexpr std::size_t HeaderLength = 8;
// Every exception reply is the MBAP header, the function code with 0x80 and
// the exception code; no successful reply has this length.
inline constexpr int ExceptionReplyLength = 9;

enum class FrameStatus {
    NeedMore, // not yet a whole request
    Complete, // length holds the request's length
    BadLength, // the MBAP length differs from what the function gives
    TooLong, // more than MaxFrameLength bytes
};

struct FrameCheck {
    FrameStatus status = FrameStatus::NeedMore;
    std::size_t length = 0; // Complete: the request's length
    std::size_t expected = 0; // BadLength/TooLong: what the function gives
    std::size_t declared = 0; // BadLength/TooLong: what the MBAP header says
};

// [any] Examines the first filled bytes of a receive buffer. Pure.
FrameCheck CheckFrame(const std::uint8_t* bytes, std::size_t filled);

// Big-endian 16-bit word at offset.
inline unsigned Word(const std::uint8_t* bytes, std::size_t offset)
{
    return (static_cast<unsigned>(bytes[offset]) << 8) | bytes[offset + 1];
}

} // namespace Zorvan::Modbus
