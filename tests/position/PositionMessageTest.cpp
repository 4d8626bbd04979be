// Framing and the target bodies without a socket: what the listener hands
// to the parser, and what the parser makes of each body.

#include "position/PositionMessage.h"
#include "position/FrameBuffer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using Zorvan::Network::PositionInterface::FormatPositionBody;
using Zorvan::Network::PositionInterface::FrameBuffer;
using Zorvan::Network::PositionInterface::MaxPositionBody;
using Zorvan::Network::PositionInterface::ParseFiniteNumber;
using Zorvan::Network::PositionInterface::ParseTargetBody;
using Zorvan::Network::PositionInterface::TargetPosition;

namespace {

// Feeds the chunks in order and collects every body handed out.
std::vector<std::string> Frames(const std::vector<std::string>& chunks)
{
    // One buffer serves all the chunks, so a marker or body split between two chunks is joined
    // here, while each call of Frames starts empty and no row of a table affects the next.
    FrameBuffer buffer;
    std::vector<std::string> bodies;
    for (const std::string& chunk : chunks) {
        buffer.Append(chunk);
        std::string_view body;
        // One chunk can complete several frames, so the buffer is drained before the next Append.
        // Each view is copied into a string at once, so the result doesn't depend on the buffer's
        // storage.
        while (buffer.Next(body))
            bodies.emplace_back(body);
    }
    return bodies;
}

// Cuts the text into one-character chunks, the finest split a stream can deliver: the 23 bytes of
// "MSGSTART Pos J 1 MSGEND" become 23 Append calls, and the body must still come out exactly once.
std::vector<std::string> Bytewise(const std::string& text)
{
    std::vector<std::string> chunks;
    for (char c : text)
        chunks.emplace_back(1, c);
    return chunks;
}

} // namespace

// Each row gives the chunks as they arrive and the bodies expected from them. At most one blank
// next to each marker counts as separator, so two blanks after MSGSTART leave one at the front of
// the body.
TEST(FrameBuffer, FramesOfTheStream)
{
    const std::string pos = "MSGSTART Pos J 1 MSGEND";
    // 16 + 600 + 7 = 623 bytes. Fed as 256, 256 and 111, the last chunk exceeds 512 bytes by 111,
    // which costs the start marker; the end marker left over must not produce a body.
    const std::string longFrame = "MSGSTART Pos J 7" + std::string(600, ' ') + " MSGEND";
    // Exactly 512 bytes from the start marker to the end of the end marker.
    const std::string fullFrame = "MSGSTART Pos J 8" + std::string(512 - 23, ' ') + " MSGEND";
    ASSERT_EQ(fullFrame.size(), 512u);
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        // An empty list means that no frame was completed, whereas a list holding one empty string
        // means that a frame with an empty body was handed out.
        std::vector<std::string> bodies;
    } cases[] = {
        {"one frame", {pos}, {"Pos J 1"}},
        {"byte by byte, handled once", Bytewise(pos), {"Pos J 1"}},
        {"two in one chunk, in order", {pos + "MSGSTART Hello MSGEND"}, {"Pos J 1", "Hello"}},
        {"split marker", {"MSGST", "ART Pos J 1 MSG", "END"}, {"Pos J 1"}},
        {"empty body", {"MSGSTART MSGEND"}, {""}},
        {"empty body with two blanks", {"MSGSTART  MSGEND"}, {""}},
        {"markers without separators", {"MSGSTARTMSGEND"}, {""}},
        {"leading blank stays", {"MSGSTART  Pos J 1 MSGEND"}, {" Pos J 1"}},
        {"stray end marker first: one frame, not two", {"MSGEND " + pos}, {"Pos J 1"}},
        {"stray end marker in a later chunk", {"xx MSGEND yy", pos}, {"Pos J 1"}},
        {"garbage before the start", {"garbage" + pos}, {"Pos J 1"}},
        {"no end yet", {"MSGSTART Pos J 1"}, {}},
        {"start more than 512 bytes before the end is lost",
         {longFrame.substr(0, 256), longFrame.substr(256, 256), longFrame.substr(512), pos},
         {"Pos J 1"}},
        {"a frame of exactly 512 bytes is kept",
         {fullFrame.substr(0, 256), fullFrame.substr(256)},
         {"Pos J 8" + std::string(512 - 23, ' ')}},
        {"one chunk beyond the capacity keeps its end", {std::string(700, 'x') + pos}, {"Pos J 1"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Frames(c.chunks), c.bodies) << c.name;
}

// The 50 rounds add 209 bytes each, 10450 in all, and never an end marker, so unfinished frames
// must be dropped instead of piling up.
TEST(FrameBuffer, NeverHoldsMoreThanItsCapacity)
{
    FrameBuffer buffer;
    std::string_view body;
    for (int i = 0; i < 50; ++i) {
        buffer.Append("MSGSTART " + std::string(200, 'a'));
        EXPECT_FALSE(buffer.Next(body));
        EXPECT_LE(buffer.Size(), FrameBuffer::Capacity);
    }
    // Bytes without a start marker are not kept beyond a possible marker
    // beginning.
    buffer.Clear();
    buffer.Append(std::string(300, 'z') + "MSGST");
    EXPECT_FALSE(buffer.Next(body));
    // The start marker has 8 characters, so at most 7 bytes can be an unfinished one. Of the 305
    // bytes the last 7, "zzMSGST", remain, and the next chunk completes the marker.
    EXPECT_EQ(buffer.Size(), 7u);
    buffer.Append("ART Pos MSGEND");
    ASSERT_TRUE(buffer.Next(body));
    EXPECT_EQ(body, "Pos");
}

// A token counts only if all of it is a decimal number that fits a float: 1e39 would fit a double
// but exceeds the float maximum of about 3.4e38, and "1.2.3" or "10,5" must not be read up to the
// bad character.
TEST(PositionMessage, FiniteDecimalNumbersOnly)
{
    struct Case {
        const char* token;
        std::optional<float> value;
    } cases[] = {
        {"12.5", 12.5f}, {"-90", -90.0f}, {"+3", 3.0f},  {"1e-05", 1e-05f}, {".5", 0.5f}, {"5.", 5.0f},
        {"2E2", 200.0f}, {"nan", {}},     {"NaN", {}},   {"inf", {}},       {"-inf", {}}, {"1e999", {}},
        {"1e39", {}},    {"0x10", {}},    {"x", {}},     {"", {}},          {"1e", {}},   {"--1", {}},
        {"+-1", {}},     {"+", {}},       {"1.2.3", {}}, {"10,5", {}},
    };
    for (const Case& c : cases) {
        // No row expects this value, so a parser that reports success without storing a number
        // fails the comparison below.
        float value = -1234.0f;
        const bool read = ParseFiniteNumber(c.token, value);
        EXPECT_EQ(read, c.value.has_value()) << c.token;
        // EXPECT_EQ doesn't end the test, so both sides are checked again before the optional is
        // dereferenced.
        if (read && c.value) {
            EXPECT_FLOAT_EQ(value, *c.value) << c.token;
        }
    }
}

// J and E fill missing values with zero, and a seventh joint value is ignored. C needs all six
// numbers: with five, a following J group doesn't make up for the sixth. One bad number rejects
// the whole body.
TEST(PositionMessage, TargetBodies)
{
    using J = std::array<float, 6>;
    using E = std::array<float, 3>;
    struct Case {
        const char* body;
        bool valid;
        // An empty optional means the group was absent. "Pos J " differs from "Pos": it names the
        // group without values and gives six zeros.
        std::optional<J> joints;
        std::optional<E> external;
        std::optional<J> cartesian;
    } cases[] = {
        {"Pos J 1 2 3 4 5 6", true, J{1, 2, 3, 4, 5, 6}, {}, {}},
        {"Pos J 10 20", true, J{10, 20, 0, 0, 0, 0}, {}, {}},
        {"Pos J ", true, J{}, {}, {}},
        {"Pos J 1 2 3 4 5 6 7", true, J{1, 2, 3, 4, 5, 6}, {}, {}},
        {"Pos E 100 0 0 J 10 20 30 0 90 0", true, J{10, 20, 30, 0, 90, 0}, E{100, 0, 0}, {}},
        {"Pos J 10 20 30 0 90 0 E 100 0 0", true, J{10, 20, 30, 0, 90, 0}, E{100, 0, 0}, {}},
        {"Pos J 10 E 5", true, J{10, 0, 0, 0, 0, 0}, E{5, 0, 0}, {}},
        {"Pos C 100 200 300 0 90 180", true, {}, {}, J{100, 200, 300, 0, 90, 180}},
        {"Pos C 100 200 300 0 90 180 J 1", true, J{1, 0, 0, 0, 0, 0}, {}, J{100, 200, 300, 0, 90, 180}},
        {"Pos", true, {}, {}, {}},
        {"Pos C 100 200 300 0 90", false, {}, {}, {}},
        {"Pos C 100 200 300 0 90 J 1", false, {}, {}, {}},
        {"Pos J 10 x 30", false, {}, {}, {}},
        {"Pos J nan", false, {}, {}, {}},
        {"Pos J 1 inf", false, {}, {}, {}},
        {"Pos E 1e999", false, {}, {}, {}},
        {"Pos C 1 2 3 4 5 nan", false, {}, {}, {}},
    };
    for (const Case& c : cases) {
        // A new target for each row keeps groups set by an earlier body from passing as results of
        // this one.
        TargetPosition target;
        EXPECT_EQ(ParseTargetBody(c.body, target), c.valid) << c.body;
        if (!c.valid)
            continue;
        EXPECT_EQ(target.joints, c.joints) << c.body;
        EXPECT_EQ(target.externalAxes, c.external) << c.body;
        // One C group must set position and orientation together, the first three numbers going to
        // position and the last three to orientation.
        EXPECT_EQ(target.position.has_value(), c.cartesian.has_value()) << c.body;
        EXPECT_EQ(target.orientation.has_value(), c.cartesian.has_value()) << c.body;
        if (c.cartesian && target.position && target.orientation) {
            const J& v = *c.cartesian;
            EXPECT_EQ(*target.position, (DataTypes::Vector3{v[0], v[1], v[2]})) << c.body;
            EXPECT_EQ(*target.orientation, (DataTypes::Vector3{v[3], v[4], v[5]})) << c.body;
        }
    }
}

// %g keeps six significant digits, so 123.4567 becomes 123.457, and it switches to an exponent for
// very small or large values, as in 1e-05 and 1.23457e+06. Of the nine leading values six go to J
// and three to E.
TEST(PositionMessage, PublishedBodyWritesEveryValueAsPercentG)
{
    char body[MaxPositionBody];
    const std::size_t length = FormatPositionBody(body, {12.5f, -90.0f, 123.4567f, 1e-05f, 0, 0, 1, 2, 3},
                                                  DataTypes::Vector3{400, -0.5f, 1234567.0f}, {180, -45, 0});
    // The string is built from the returned length, so the check covers exactly the bytes reported
    // and doesn't rely on a terminating zero.
    EXPECT_EQ(std::string(body, length), "Pos J 12.5 -90 123.457 1e-05 0 0 E 1 2 3 C 400 -0.5 1.23457e+06 180 -45 0");
}
