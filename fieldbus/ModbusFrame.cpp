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
    default:
        // Functions without data (7, 11, 12, 17) and unknown ones, which
        // libmodbus answers with an illegal-function exception.
        return {8, 0};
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
    if (filled < check.expected)
        return check;
    check.status = FrameStatus::Complete;
    check.length = check.expected;
    return check;
}

} // namespace Zorvan::Modbus
