#include "fieldbus/ModbusFrame.h"

namespace Zorvan::Modbus {

namespace {

// Bytes from the start of the frame up to the byte count of a function that
// carries one, and that count's offset; 0 when it has none.
struct Shape {
    std::size_t fixed; // length without variable data
    std::size_t countOffset; // offset of the byte count, 0 when none
};

Shape ShapeOf(unsigned function)
{
    switch (function) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6: return {12, 0};
    case 15:
    case 16: return {13, 12};
    case 22: return {14, 0};
    case 23: return {17, 16};
    case 7:
    case 11:
    case 12:
    case 17:
        // Functions without data.
        return {8, 0};
    default:
        // Unknown functions: their length is the MBAP header's.
        return {0, 0};
    }
}

} // namespace

FrameCheck CheckFrame(const std::uint8_t* bytes, std::size_t filled)
{
    FrameCheck check;
    if (filled >= 6) {
        check.declared = Word(bytes, 4) + 6;
        if (check.declared > MaxFrameLength) {
            check.status = FrameStatus::TooLong;
            return check;
        }
    }
    if (filled < HeaderLength)
        return check;
    const Shape shape = ShapeOf(bytes[7]);
    if (shape.fixed == 0) {
        // A function the server does not know (libmodbus answers it with
        // the illegal-function exception) is framed by the MBAP length, so
        // that its data does not end the connection. Only a frame that says
        // it is Modbus (protocol id 0) is taken on that word.
        check.expected = check.declared;
        if (Word(bytes, 2) != 0 || check.declared < HeaderLength) {
            check.status = FrameStatus::BadLength;
            return check;
        }
    } else {
        if (shape.countOffset != 0 && filled <= shape.countOffset)
            return check;
        check.expected = shape.fixed + (shape.countOffset != 0 ? bytes[shape.countOffset] : 0);
        if (check.expected > MaxFrameLength) {
            check.status = FrameStatus::TooLong;
            return check;
        }
        if (check.declared != check.expected) {
            check.status = FrameStatus::BadLength;
            return check;
        }
    }
    if (filled < check.expected)
        return check;
    check.status = FrameStatus::Complete;
    check.length = check.expected;
    return check;
}

} // namespace Zorvan::Modbus
