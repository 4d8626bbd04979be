/*
 * Checks the value types under the CAN code: device and CAN identifiers, and the message with its
 * length, eight data bytes and time stamp. The tests fix the limits at which an exception is
 * thrown, the limits at which a value is merely marked invalid, and the exact texts that log lines
 * are built from.
 */
#include "hardware/can/CanMessage.h"
#include "hardware/can/DeviceID.h"

#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>

using namespace std::chrono_literals;
using Zorvan::Hardware::CanId;
using Zorvan::Hardware::CanMessage;
using Zorvan::Hardware::DeviceID;
using ZorvanTest::ExpectThrowText;

TEST(CanId, ValidityAndText)
{
    struct Row {
        CanId id;
        bool valid;
        const char* text;
    };
    // An identifier above 2047 can be made and printed but is not valid. The default one holds -1
    // and prints it in decimal.
    const Row rows[] = {
        {CanId(0u), true, "0x00"},     {CanId(5u), true, "0x05"},      {CanId(0x10u), true, "0x10"},
        {CanId(2047u), true, "0x7FF"}, {CanId(2048u), false, "0x800"}, {CanId(), false, "-1"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.id.IsValid(), row.valid) << row.text;
        EXPECT_EQ(row.id.ToString(), row.text);
    }
}

TEST(CanId, TextThroughTheBaseIsTheCanForm)
{
    const CanId id(0x1Au);
    const DeviceID& base = id;
    EXPECT_EQ(base.ToString(), "0x1A");
    // 3000 is within the range of a DeviceID, so the false shows that the call through the base
    // reaches CanId's own check.
    const CanId beyond(3000u);
    EXPECT_FALSE(static_cast<const DeviceID&>(beyond).IsValid());
}

TEST(CanId, OrdersByValueAsMapKey)
{
    std::map<CanId, int> map;
    map[CanId(0x20u)] = 2;
    map[CanId(0x10u)] = 1;
    map[CanId()] = 0;
    ASSERT_EQ(map.size(), 3u);
    // The unset identifier, -1, sorts before all real ones, and 0x20 comes last.
    EXPECT_EQ(map.begin()->first.GetValue(), -1);
    EXPECT_EQ(map.rbegin()->second, 2);
    EXPECT_EQ(CanId(7u), CanId(DeviceID(7u)));
}

TEST(DeviceID, RangeAndText)
{
    // One more than INT_MAX, the largest value the signed member can take.
    ExpectThrowText<std::invalid_argument>([] { DeviceID id(2147483648u); }, "given device ID exceeds INT_MAX");
    const DeviceID largest(2147483647u);
    EXPECT_TRUE(largest.IsValid());
    EXPECT_EQ(largest.ToString(), "2147483647");
    // An extended-frame identifier (flag in bit 31) is refused the same way.
    EXPECT_THROW(CanId(0x80000123u), std::invalid_argument);
}

TEST(CanMessage, TextShowsTheBytesOfItsLength)
{
    const std::uint8_t bytes[] = {0x14, 0x80, 0x05};
    EXPECT_EQ(CanMessage(CanId(0x10u), 3, bytes, {}).ToString(), "ID: 0x10 DLC: 3 MSG: 14 80 05");
    EXPECT_EQ(CanMessage().ToString(), "ID: -1 DLC: 0 MSG:");

    CanMessage message;
    // SetData stores all eight bytes whatever the length. The length of 3 only limits what the
    // text shows.
    message.SetData(3, 1, 2, 3, 4, 5, 6, 7, 0xAB);
    EXPECT_EQ(message.ToString(), "ID: -1 DLC: 3 MSG: 01 02 03");
    EXPECT_EQ(message[7], 0xAB); // kept beyond the length
}

TEST(CanMessage, ConstructionZeroesAndCopiesTheLength)
{
    const CanMessage::Data data = {1, 2, 3, 4, 5, 6, 7, 8};
    // Unlike SetData, the constructor copies only as many bytes as the length says: two of the
    // eight, the rest stay zero.
    const CanMessage message(CanId(0x7FFu), 2, data, {});
    EXPECT_EQ(message.GetLength(), 2u);
    EXPECT_EQ(message.GetLengthMax(), 8u);
    EXPECT_EQ(message[1], 2);
    EXPECT_EQ(message[2], 0);
    EXPECT_EQ(message[7], 0);

    // A null pointer is accepted with length 0, as no byte is read.
    const CanMessage empty(CanId(1u), 0, nullptr, {});
    for (unsigned j = 0; j < 8; ++j)
        EXPECT_EQ(empty[j], 0);
    EXPECT_EQ(CanMessage().GetId().GetValue(), -1);
    EXPECT_EQ(CanMessage().m_TimeStamp.time_since_epoch().count(), 0);
}

TEST(CanMessage, LengthAboveEightIsRefused)
{
    const CanMessage::Data data{};
    ExpectThrowText<std::out_of_range>([&] { CanMessage(CanId(1u), 9, data, {}); }, "invalid CAN message length");
    CanMessage message(CanId(1u), 4, data, {});
    ExpectThrowText<std::out_of_range>([&] { message.SetLength(9); }, "invalid CAN message length");
    ExpectThrowText<std::out_of_range>([&] { message.SetData(9, 0, 0, 0, 0, 0, 0, 0, 0); },
                                       "invalid CAN message length");
    // The refused calls threw before changing anything, so the length is still 4.
    EXPECT_EQ(message.GetLength(), 4u);
    EXPECT_THROW(message[8], std::out_of_range);
    EXPECT_THROW(static_cast<const CanMessage&>(message)[8], std::out_of_range);
    // Indexing is bounded by the eight bytes, not by the length: byte 7 can be written in a
    // message of length 4.
    EXPECT_NO_THROW(message[7] = 9);
}

TEST(CanMessage, DurationSinceItsStamp)
{
    const auto now = std::chrono::steady_clock::now();
    CanMessage message;
    message.m_TimeStamp = now - 3s;
    EXPECT_EQ(message.GetDurationSince(now), 3s);
    // Without an argument the real steady clock is read, so only a range can be expected.
    EXPECT_GE(message.GetDurationSince(), 3s);
    EXPECT_LT(message.GetDurationSince(), 4s);
}
