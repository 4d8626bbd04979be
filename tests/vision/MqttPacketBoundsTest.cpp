// The bound on the broker's packets: headers read from a byte stream that
// comes in pieces, and the broker address the relay connects to.

#include "vision/MqttPacketBounds.h"
#include "vision/MqttBrokerRelay.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

using Zorvan::Cloud::MqttPacketBounds;
using Verdict = MqttPacketBounds::Verdict;
using Bytes = std::vector<std::uint8_t>;

// A row feeds its reads in order to one MqttPacketBounds, and the fields after the verdicts hold
// for the state after the last read. The maximum counts the whole packet: a 14-byte body, one type
// byte and one length byte just fit a max of 16.
struct BoundsCase {
    const char* name;
    std::uint32_t max;
    std::vector<Bytes> reads; // as the socket delivers them
    std::vector<Verdict> verdicts; // after each read
    // Counted from the start of the stream across reads, up to the first byte of a refused packet.
    // In the split row 0x30 arrives in the second read, which is still Within, yet the count ends
    // at 4, the acknowledgement alone.
    std::uint64_t safeBytes; // what may go on to the library
    // Fitting packets set it too, from the last header read: 3 in the CONNACK row, 0 after a
    // PINGRESP.
    std::uint32_t declared; // the offending packet's remaining length
    // True when the bytes so far end with a complete packet; a header whose body is still to come
    // leaves it false.
    bool atBoundary;
};

constexpr std::uint32_t Max = 4096;
constexpr Verdict W = Verdict::Within;
constexpr Verdict L = Verdict::TooLarge;
constexpr Verdict M = Verdict::Malformed;

// Each length byte carries seven bits, lowest group first, and its high bit announces another
// byte: 0xFD 0x1F is 125 + 31 * 128 = 4093. A fourth length byte with that bit set is already
// Malformed, as the third read of the split row shows.
const BoundsCase BoundsCases[] = {
    {"connack", Max, {{0x20, 0x03, 0x00, 0x00, 0x00}}, {W}, 5, 3, true},
    {"pingresp without body", Max, {{0xD0, 0x00}}, {W}, 2, 0, true},
    // 4093 = 0xFD 0x1F: with the type byte and two length bytes exactly the maximum.
    {"two length bytes, exactly the maximum", Max, {{0x30, 0xFD, 0x1F}}, {W}, 3, 4093, false},
    {"one byte over the maximum", Max, {{0x30, 0xFE, 0x1F}}, {L}, 0, 4094, false},
    {"largest remaining length", Max, {{0x30, 0xFF, 0xFF, 0xFF, 0x7F}}, {L}, 0, 268'435'455, false},
    {"largest remaining length within a large maximum",
     MqttPacketBounds::MaxRemainingLength + 5,
     {{0x30, 0xFF, 0xFF, 0xFF, 0x7F}},
     {W},
     5,
     268'435'455,
     false},
    {"fifth length byte", Max, {{0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}}, {M}, 0, 0x0FFF'FFFF, false},
    {"acknowledgement, then an oversized publish",
     Max,
     {{0x40, 0x02, 0x00, 0x01, 0x30, 0xFF, 0xFF, 0xFF, 0x7F}},
     {L},
     4,
     268'435'455,
     false},
    {"oversized header split across reads",
     Max,
     {{0x40, 0x02, 0x00}, {0x01, 0x30}, {0xFF}, {0xFF, 0xFF}, {0x7F}},
     {W, W, W, W, L},
     4,
     268'435'455,
     false},
    {"packets split across reads", Max, {{0x40}, {0x02, 0x00}, {0x01, 0xD0}, {0x00}}, {W, W, W, W}, 6, 0, true},
    {"malformed length split across reads", Max, {{0x30, 0x80}, {0x80, 0x80}, {0x80}}, {W, W, M}, 0, 0, false},
    {"nothing after the verdict counts",
     Max,
     {{0x30, 0xFF, 0xFF, 0xFF, 0x7F}, {0x20, 0x03, 0x00, 0x00, 0x00}},
     {L, L},
     0,
     268'435'455,
     false},
    {"body of a fitting packet in several reads",
     16,
     {{0x30, 0x0E, 1, 2, 3}, {4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
     {W, W},
     16,
     14,
     true},
};

class MqttPacketBoundsTest : public testing::TestWithParam<BoundsCase> {};

TEST_P(MqttPacketBoundsTest, ReadsEachHeaderAndStopsAtTheFirstPacketAboveTheMaximum)
{
    const BoundsCase& c = GetParam();
    MqttPacketBounds bounds(c.max);
    ASSERT_EQ(c.reads.size(), c.verdicts.size());
    // The same object takes every read, because a header begun in one read is finished by a later
    // one.
    for (std::size_t i = 0; i < c.reads.size(); ++i)
        EXPECT_EQ(bounds.Feed(c.reads[i].data(), c.reads[i].size()), c.verdicts[i]) << "read " << i;
    EXPECT_EQ(bounds.Result(), c.verdicts.back());
    EXPECT_EQ(bounds.SafeBytes(), c.safeBytes);
    EXPECT_EQ(bounds.DeclaredLength(), c.declared);
    EXPECT_EQ(bounds.AtBoundary(), c.atBoundary);
}

INSTANTIATE_TEST_SUITE_P(Cases, MqttPacketBoundsTest, testing::ValuesIn(BoundsCases),
                         [](const testing::TestParamInfo<BoundsCase>& info) {
                             // GoogleTest wants letters, digits and underscores here, and unique
                             // names, so two rows have to differ in more than punctuation.
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return name;
                         });

struct UriCase {
    const char* uri;
    bool valid;
    const char* host;
    int port;
    bool tls;
};

TEST(MqttBrokerAddressTest, BrokerURIsAreReadAsTheLibraryReadThem)
{
    // Without a port the scheme decides: 8883 with TLS, 1883 without. IPv6 brackets are dropped
    // from the host. A scheme outside these four, an empty host, a port above 65535 or with a
    // letter in it, and an unclosed bracket are refused.
    const UriCase cases[] = {
        {"ssl://mqtt.example.com:8883", true, "mqtt.example.com", 8883, true},
        {"mqtts://localhost:9001", true, "localhost", 9001, true},
        {"tcp://127.0.0.1:1883", true, "127.0.0.1", 1883, false},
        {"mqtt://broker", true, "broker", 1883, false},
        {"ssl://broker", true, "broker", 8883, true},
        {"ssl://[::1]:8883", true, "::1", 8883, true},
        {"ssl://broker:8883/", true, "broker", 8883, true},
        {"ws://broker:80", false, "", 0, false},
        {"broker:8883", false, "", 0, false},
        {"ssl://:8883", false, "", 0, false},
        {"ssl://broker:99999", false, "", 0, false},
        {"ssl://broker:88a3", false, "", 0, false},
        {"ssl://[::1", false, "", 0, false},
    };
    for (const UriCase& c : cases) {
        Zorvan::Cloud::MqttBrokerAddress address;
        ASSERT_EQ(Zorvan::Cloud::ParseBrokerURI(c.uri, address), c.valid) << c.uri;
        // A refused row ends here, so its host, port and tls are only fillers.
        if (!c.valid)
            continue;
        EXPECT_EQ(address.host, c.host) << c.uri;
        EXPECT_EQ(address.port, c.port) << c.uri;
        EXPECT_EQ(address.tls, c.tls) << c.uri;
    }
}

} // namespace
} // namespace ZorvanTest
