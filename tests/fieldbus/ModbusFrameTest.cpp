// Complete-request detection and the MBAP length check, byte by byte.
#include "fieldbus/ModbusFrame.h"

#include "ModbusTestSupport.h"

#include <gtest/gtest.h>

using namespace ZorvanTest;
using Zorvan::Modbus::CheckFrame;
using Zorvan::Modbus::FrameStatus;

namespace {

// The length matters only to the test of complete requests; the test of refused frames compares
// the status alone.
struct FrameCase {
    const char* name;
    Bytes frame;
    FrameStatus status; // of the whole frame
    std::size_t length; // Complete: the request's length
};

// Overwrites the MBAP length field, high byte first, and leaves the number of bytes in the frame
// as it was: 300 is stored as 0x01, 0x2C. The frame is taken by value, so the caller's copy keeps
// its length. It must have at least six bytes.
Bytes WithLength(Bytes frame, unsigned length)
{
    frame[4] = static_cast<std::uint8_t>(length >> 8);
    frame[5] = static_cast<std::uint8_t>(length);
    return frame;
}

} // namespace

TEST(ModbusFrame, EveryPrefixOfAWholeRequestNeedsMoreAndTheWholeOneIsComplete)
{
    // The expected length is that of the whole request, the six bytes up to the length field
    // included. For the coil write it is 7 header bytes, 1 function, 2 address, 2 quantity, 1 byte
    // count and 2 data, together 15. The row with 252 data bytes reaches the limit exactly: 7 + 1
    // + 252 = 260.
    const std::vector<FrameCase> cases = {
        {"read coils", Request(1, 0, 10), FrameStatus::Complete, 12},
        {"read input registers", Request(4, 100, 125), FrameStatus::Complete, 12},
        {"write single coil", Request(5, 51, 0xFF00), FrameStatus::Complete, 12},
        {"write coils", WriteMultiple(15, 200, 9, {0xFF, 0x01}), FrameStatus::Complete, 15},
        {"write registers", WriteMultiple(16, 181, 2, {0, 25, 0, 0}), FrameStatus::Complete, 17},
        {"mask write", Frame(22, {0, 4, 0, 0xF2, 0, 0x25}), FrameStatus::Complete, 14},
        {"read and write", ReadWrite(0, 4, 10, {1, 2}), FrameStatus::Complete, 21},
        {"report server id", Frame(17, {}), FrameStatus::Complete, 8},
        {"unknown function", Frame(99, {}), FrameStatus::Complete, 8},
        // Functions the server does not handle, framed by their MBAP length.
        {"diagnostics with data", Frame(8, {0, 0, 0x12, 0x34}), FrameStatus::Complete, 12},
        {"read device identification", Frame(43, {0x0E, 1, 0}), FrameStatus::Complete, 11},
        {"unknown function with the most data", Frame(100, Bytes(252, 7)), FrameStatus::Complete, 260},
        {"largest write", WriteMultiple(16, 0, 123, Bytes(246, 0)), FrameStatus::Complete, 259},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at 0 bytes, so prefixes too short to hold the length field or the function code
        // are covered as well; they must ask for more instead of being refused.
        for (std::size_t n = 0; n < c.frame.size(); ++n)
            EXPECT_EQ(CheckFrame(c.frame.data(), n).status, FrameStatus::NeedMore) << n << " bytes";
        const auto check = CheckFrame(c.frame.data(), c.frame.size());
        EXPECT_EQ(check.status, c.status);
        EXPECT_EQ(check.length, c.length);
        // A following request's bytes change nothing.
        Bytes two = c.frame;
        two.insert(two.end(), c.frame.begin(), c.frame.end());
        // With two requests in the buffer the length must still be that of the first, because it
        // marks where the next one begins.
        EXPECT_EQ(CheckFrame(two.data(), two.size()).length, c.length);
    }
}

TEST(ModbusFrame, AnMbapLengthUnlikeTheFunctionsOrBeyond260BytesIsRefused)
{
    // A read request has a fixed MBAP length of 6, so 5 and 7 are both refused, the latter even
    // though the extra byte is really there. Two registers need a length of 11, which 9
    // contradicts. The limit applies to the total: 300 + 6 exceeds 260, and so does a byte count
    // of 254 with its 13 leading bytes. In the HTTP text the length field holds '/' and ' ',
    // 0x2F20 or 12064. A length of 1 leaves room for the unit id but not for a function code.
    const std::vector<FrameCase> cases = {
        {"read with a short length", WithLength(Request(3, 0, 1), 5), FrameStatus::BadLength, 0},
        {"read with a longer length", WithLength(Request(3, 0, 1) + Bytes{0}, 7), FrameStatus::BadLength, 0},
        {"write registers, byte count beyond the length", WithLength(WriteMultiple(16, 0, 2, {0, 1, 0, 2}), 9),
         FrameStatus::BadLength, 0},
        {"length 0", WithLength(Request(3, 0, 1), 0), FrameStatus::BadLength, 0},
        {"length past 260 bytes", WithLength(Request(3, 0, 1), 300), FrameStatus::TooLong, 0},
        {"byte count past 260 bytes", WithLength(WriteMultiple(16, 0, 127, Bytes(254, 0)), 261 - 6),
         FrameStatus::TooLong, 0},
        {"HTTP text", Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1'}, FrameStatus::TooLong, 0},
        // Function 'y' is unknown: its MBAP length is taken only with protocol id 0.
        {"text with a small length field", Bytes{'a', 'b', 'c', 'd', 0, 6, 'x', 'y', 'z', 'w', 'v', 'u'},
         FrameStatus::BadLength, 0},
        {"unknown function with length 1", WithLength(Frame(8, {}), 1), FrameStatus::BadLength, 0},
        {"unknown function past 260 bytes", Frame(100, Bytes(253, 7)), FrameStatus::TooLong, 0},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CheckFrame(c.frame.data(), c.frame.size()).status, c.status);
    }
}
