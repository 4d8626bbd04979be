// The status panel's frames on their own: jog bytes, jog modes, key codes
// and the three controller frames, byte for byte against frames written out
// by hand.

#include "app/Display4DSFrames.h"

#include "DisplayTestFrames.h"

#include "support/AllocationCounter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>

using namespace Zorvan::Display4DSFrames;
using Zorvan::OperatorCommand;
using ZorvanTest::Bytes;
using ZorvanTest::ExpectedJointFrame;
using ZorvanTest::ExpectedPlatformFrame;

namespace {

// Turns a fixed-size frame into the byte vector that the expected frames use. The frame's length
// then takes part in the comparison, and a mismatch is printed byte by byte.
template <std::size_t N>
Bytes ToBytes(const std::array<std::uint8_t, N>& frame)
{
    return Bytes(frame.begin(), frame.end());
}

// Runs nine jog bytes through a complete input frame, so the positions of the mode and the jog
// bytes within the frame are tested along with the decoding.
JogValues Decode(int jogMode, const std::array<int, 9>& jogBytes, int bias = 30)
{
    const Bytes frame = ZorvanTest::InputFrame(jogMode, 0, jogBytes, 0);
    JogValues jog;
    // No jog byte can decode to 99, so an entry that DecodeJogValues failed to write would show up
    // in the result.
    jog.fill(99.0f);
    DecodeJogValues(frame.data(), bias, jog);
    return jog;
}

} // namespace

TEST(Display4DSFramesTest, JogBytesDecodeWithTheDeadBand)
{
    struct Case {
        int bias;
        int byte;
        int expected;
    };
    // The byte's distance from 128 is reduced by the bias, halved towards zero and limited to 50
    // either way. With bias 30, 255 gives (127 - 30) / 2 = 48, 0 gives (-128 + 30) / 2 = -49, and
    // 159 gives 1 / 2 = 0, so 160 is the first byte to move. With bias 0, 255 would give 63 and is
    // cut to 50. Odd biases have to give defined results too: 1000 swallows the whole stick
    // travel, and the smallest int ends at the limit of -50.
    const Case cases[] = {
        {30, 128, 0},
        {30, 158, 0},
        {30, 98, 0},
        {30, 99, 0},
        {30, 157, 0},
        {30, 255, 48},
        {30, 0, -49},
        {30, 159, 0},
        {30, 160, 1},
        {30, 96, -1},
        {0, 188, 30},
        {0, 255, 50},
        {0, 0, -50},
        {0, 128, 0},
        {0, 129, 0},
        {0, 130, 1},
        {-10, 128, -5},
        {1000, 255, 0},
        {-2147483647 - 1, 128, -50},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeJogByte(static_cast<std::uint8_t>(c.byte), c.bias), c.expected)
            << "bias " << c.bias << " byte " << c.byte;
}

TEST(Display4DSFramesTest, JogModesMapTheNineJogBytes)
{
    // Bytes chosen so that jog byte k decodes to k (bias 0: 128 + 2k).
    const std::array<int, 9> bytes{130, 132, 134, 136, 138, 140, 142, 144, 146};
    // Since byte k decodes to k, each expected number names its source byte and the sign shows a
    // reversal. Modes 0 and 1 keep the order and negate the first, second and fifth.
    EXPECT_THAT(Decode(0, bytes, 0), testing::ElementsAre(-1, -2, 3, 4, -5, 6, 0, 0, 0));
    EXPECT_THAT(Decode(1, bytes, 0), testing::ElementsAre(-1, -2, 3, 4, -5, 6, 0, 0, 0));
    // Modes 2 to 5 also rotate the first three: outputs 1, 2 and 3 come from bytes 2, 3 and 1, the
    // first and last of them negated.
    for (int mode = 2; mode <= 5; ++mode)
        EXPECT_THAT(Decode(mode, bytes, 0), testing::ElementsAre(-2, 3, -1, 4, -5, 6, 0, 0, 0)) << mode;
    // Mode 6 uses the last three bytes and holds the six axes before them at zero.
    EXPECT_THAT(Decode(6, bytes, 0), testing::ElementsAre(0, 0, 0, 0, 0, 0, 7, 8, 9));
    // Mode 7 takes the first three bytes, swaps the first two and negates all three.
    EXPECT_THAT(Decode(7, bytes, 0), testing::ElementsAre(-2, -1, -3, 0, 0, 0, 0, 0, 0));
    // Modes past 7 must write zeros and not leave the old values standing, or an unknown mode
    // would keep an axis moving.
    EXPECT_THAT(Decode(8, bytes, 0), testing::Each(0.0f));
    EXPECT_THAT(Decode(255, bytes, 0), testing::Each(0.0f));
}

TEST(Display4DSFramesTest, CentredSticksGiveZerosAndTheFirstByteIsNegatedInModeZero)
{
    // Comparing with 0.0f accepts -0.0f as well, and negating a centred axis could produce one.
    // That is why the loop at the end looks at the sign bit.
    EXPECT_THAT(Decode(0, {128, 128, 128, 128, 128, 128, 128, 128, 128}), testing::Each(0.0f));
    // 255 decodes to (127 - 30) / 2 = 48, and mode 0 negates the first axis.
    const JogValues jog = Decode(0, {255, 128, 128, 128, 128, 128, 128, 128, 128});
    EXPECT_EQ(jog[0], -48.0f);
    // No negative zeros reach the main loop's merge.
    for (float value : Decode(0, {128, 128, 128, 128, 128, 128, 128, 128, 128}))
        EXPECT_FALSE(std::signbit(value));
}

TEST(Display4DSFramesTest, OnlyWholeFramesWithTheirStartAreAccepted)
{
    // A valid frame is the starting point, so each refusal below has a single cause: first the
    // length, then one wrong byte at a time.
    Bytes frame = ZorvanTest::CentredFrame();
    EXPECT_TRUE(IsInputFrame(frame.data(), 17));
    EXPECT_FALSE(IsInputFrame(frame.data(), 16));
    EXPECT_FALSE(IsInputFrame(frame.data(), 0));
    frame[1] = 0x01;
    EXPECT_FALSE(IsInputFrame(frame.data(), 17));
    // The second byte is restored before the first is spoilt; otherwise the last check would pass
    // without the first byte being looked at.
    frame[1] = 0x00;
    frame[0] = 0xFE;
    EXPECT_FALSE(IsInputFrame(frame.data(), 17));
}

TEST(Display4DSFramesTest, EveryKeyCodeBecomesItsCommand)
{
    using C = OperatorCommand;
    // The table holds the keys whose command needs no parameter or value. Neighbouring keys such
    // as 10 and 11 share one command.
    const std::pair<int, int> keys[] = {
        {10, C::MotionTypeJoint},    {11, C::MotionTypeJoint},
        {12, C::MotionTypeCartBase}, {13, C::MotionTypeCartBase},
        {14, C::MotionTypeCartTool}, {15, C::MotionTypeCartTool},
        {17, C::MotionTypePlatform}, {30, C::Reset},
        {40, C::SetJointsToZero},    {50, C::EnableMotors},
        {79, C::ReferenceAllJoints}, {80, C::StartProgramSingle},
        {81, C::PauseProgram},       {82, C::StopProgram},
        {83, C::StartProgramRepeat}, {85, C::ReplayModeSingle},
        {86, C::ReplayModeRepeat},   {87, C::ReplayModeStep},
        {90, C::DeleteProgram},      {91, C::AddJointCommand},
        {92, C::AddLinearCommand},   {93, C::AddWaitCommand},
        {94, C::AddGripperCommand},  {95, C::JogResetOnly83},
        {96, C::AddDIOCommand},      {97, C::JogResetOnly57},
        {100, C::ShowNextProgram},   {101, C::ShowPreviousProgram},
        {102, C::LoadShownProgram},  {103, C::SendShownProgramName},
        {110, C::Ignored70},         {111, C::Ignored71},
    };
    const std::array<bool, 64> outputs{};
    for (const auto& [key, code] : keys) {
        // Preset with values that TranslateKey has no reason to produce. The override passed in is
        // 42, so copying it by mistake would change the 8.
        OperatorCommand command{0, 77, 8.0f};
        ASSERT_TRUE(TranslateKey(key, 42, outputs, command)) << key;
        EXPECT_EQ(command.code, code) << key;
        // Keys that name no parameter or value leave both alone.
        EXPECT_EQ(command.parameter, 77) << key;
        EXPECT_EQ(command.value, 8.0f) << key;
    }
}

TEST(Display4DSFramesTest, KeysWithParametersAndValues)
{
    std::array<bool, 64> outputs{};
    OperatorCommand command;
    // Key 60 is the one that uses the override argument: 75 arrives unchanged as the command's
    // value.
    ASSERT_TRUE(TranslateKey(60, 75, outputs, command));
    EXPECT_EQ(command.code, OperatorCommand::SetOverride);
    EXPECT_EQ(command.value, 75.0f);
    // Keys 70 to 74 name joints 0 to 4, so the parameter is the key minus 70.
    for (int joint = 0; joint <= 4; ++joint) {
        ASSERT_TRUE(TranslateKey(70 + joint, 0, outputs, command));
        EXPECT_EQ(command.code, OperatorCommand::ReferenceJoint);
        EXPECT_EQ(command.parameter, joint);
    }
    // Key 75 breaks that pattern: it names joint 6, not 5.
    ASSERT_TRUE(TranslateKey(75, 0, outputs, command));
    EXPECT_EQ(command.code, OperatorCommand::ReferenceJoint);
    EXPECT_EQ(command.parameter, 6);

    // Keys from 120 on switch the output numbered key - 120, so 125 is output 5. The command
    // depends on the output's present state: one that is on is switched off, one that is off is
    // switched on.
    outputs[5] = true;
    ASSERT_TRUE(TranslateKey(125, 0, outputs, command));
    EXPECT_EQ(command.code, OperatorCommand::DOutOff);
    EXPECT_EQ(command.parameter, 5);
    outputs[5] = false;
    ASSERT_TRUE(TranslateKey(125, 0, outputs, command));
    EXPECT_EQ(command.code, OperatorCommand::DOutOn);
    // 183 - 120 = 63 is the last of the 64 outputs and 120 - 120 = 0 the first; both ends of the
    // key range have to index within the array.
    ASSERT_TRUE(TranslateKey(183, 0, outputs, command));
    EXPECT_EQ(command.parameter, 63);
    ASSERT_TRUE(TranslateKey(120, 0, outputs, command));
    EXPECT_EQ(command.parameter, 0);
}

TEST(Display4DSFramesTest, UnknownKeysKeepThePendingCommand)
{
    const std::array<bool, 64> outputs{};
    // The keys lie in the gaps between the known ones and just outside the ranges: 16 and 18
    // enclose 17, 76 follows the joints, 119 and 184 enclose the output keys.
    for (int key : {0, 1, 16, 18, 31, 76, 84, 98, 104, 112, 119, 184, 255}) {
        // The preset command stands for one still waiting to be handled. A key that is not known
        // returns false and must change none of its three fields.
        OperatorCommand command{OperatorCommand::Reset, 3, 4.0f};
        EXPECT_FALSE(TranslateKey(key, 9, outputs, command)) << key;
        EXPECT_EQ(command.code, OperatorCommand::Reset) << key;
        EXPECT_EQ(command.parameter, 3) << key;
        EXPECT_EQ(command.value, 4.0f) << key;
    }
}

TEST(Display4DSFramesTest, PositionFrameByteForByte)
{
    PositionFrame frame;
    // Bytes that the builder does not write keep 0xEE and show up in the comparison.
    frame.fill(0xEE);
    BuildPositionFrame(ZorvanTest::SamplePanelValues(), 24567, 3456, frame);
    EXPECT_EQ(ToBytes(frame), ExpectedJointFrame());
}

TEST(Display4DSFramesTest, PlatformJogModeSendsThePlatformAxes)
{
    PanelValues values = ZorvanTest::SamplePanelValues();
    // Nothing but the jog mode differs from the test above, so the mode alone selects the platform
    // axes.
    values.jogMode = PlatformJogMode;
    PositionFrame frame;
    frame.fill(0xEE);
    BuildPositionFrame(values, 24567, 3456, frame);
    EXPECT_EQ(ToBytes(frame), ExpectedPlatformFrame());
}

TEST(Display4DSFramesTest, PositionPairsAndSaturation)
{
    std::uint8_t pair[2];
    // A position is multiplied by ten, truncated and raised by 3600, so -360 becomes 0 and 0
    // becomes 3600 = 0x0E10; 0.05 truncates to the same. Larger sums lose their upper bits: 65535
    // + 3600 = 69135 leaves 3599 = 0x0E0F. For -400 the sum is -400: the high byte is -400 / 256,
    // cut towards zero to -1 = 0xFF, and the low byte is 0x70.
    const std::tuple<float, std::uint8_t, std::uint8_t> cases[] = {
        {-360.0f, 0x00, 0x00}, {0.0f, 0x0E, 0x10},    {0.05f, 0x0E, 0x10},   {-0.05f, 0x0E, 0x10},
        {1000.0f, 0x35, 0x20}, {6553.5f, 0x0E, 0x0F}, {-400.0f, 0xFF, 0x70},
    };
    for (const auto& [position, high, low] : cases) {
        PutPair(pair, PositionValue(position));
        EXPECT_EQ(pair[0], high) << position;
        EXPECT_EQ(pair[1], low) << position;
    }
    // Out-of-range and broken numbers saturate instead of being undefined.
    EXPECT_EQ(PositionValue(std::numeric_limits<float>::quiet_NaN()), 3600);
    // The limit has to hold after the offset as well: adding 3600 to the largest int would
    // overflow, so the sum stays at the maximum. At the lower end there is room, and the offset is
    // added normally.
    EXPECT_EQ(PositionValue(1e30f), std::numeric_limits<int>::max());
    EXPECT_EQ(PositionValue(-1e30f), std::numeric_limits<int>::min() + 3600);
    EXPECT_EQ(TruncateToInt(std::numeric_limits<double>::infinity()), std::numeric_limits<int>::max());
    EXPECT_EQ(TruncateToInt(-2.9), -2);
}

TEST(Display4DSFramesTest, FileNameFrameHasOneNulThenBlanks)
{
    FileNameFrame frame;
    BuildFileNameFrame("abc.prg", frame);
    // Three header bytes, the last of them the width of the text field; two closing bytes follow
    // the text.
    Bytes expected = {0xFF, 0x01, 20};
    for (char c : std::string("abc.prg"))
        expected.push_back(static_cast<std::uint8_t>(c));
    expected.push_back(0);
    // Seven characters, one NUL and twelve blanks fill the twenty bytes.
    expected.insert(expected.end(), 12, ' ');
    expected.push_back(0x42);
    expected.push_back(0xFF);
    EXPECT_EQ(ToBytes(frame), expected);

    // A name of exactly twenty characters takes the whole field and leaves no room for the NUL, so
    // a reader has to go by the width.
    BuildFileNameFrame("ExactlyTwentyChars!!", frame);
    EXPECT_EQ(std::string(frame.begin() + 3, frame.begin() + 23), "ExactlyTwentyChars!!");
}

TEST(Display4DSFramesTest, MessageFrameFillsOrPadsItsThirtyThreeBytes)
{
    MessageFrame frame;
    const std::string forty = "0123456789012345678901234567890123456789";
    BuildMessageFrame(forty, frame);
    Bytes expected = {0xFF, 0x02, 34};
    // Of the forty characters the first 33 fit; the closing bytes follow directly, without a NUL.
    for (int i = 0; i < 33; ++i)
        expected.push_back(static_cast<std::uint8_t>(forty[i]));
    expected.push_back(0x42);
    expected.push_back(0xFF);
    EXPECT_EQ(ToBytes(frame), expected);

    // The same frame is built again, so leftover digits of the long text would show if the padding
    // did not overwrite them. Three characters, one NUL and 29 blanks make up 33 bytes.
    BuildMessageFrame("Hi!", frame);
    expected = {0xFF, 0x02, 34, 'H', 'i', '!', 0};
    expected.insert(expected.end(), 29, ' ');
    expected.push_back(0x42);
    expected.push_back(0xFF);
    EXPECT_EQ(ToBytes(frame), expected);
}

TEST(Display4DSFramesTest, LongTextsAreCutToTheirFields)
{
    // 300 characters once overflowed the formatting buffers.
    const std::string long300(300, 'x');
    FileNameFrame name;
    BuildFileNameFrame(long300, name);
    EXPECT_EQ(std::string(name.begin() + 3, name.begin() + 23), std::string(20, 'x'));
    // The text occupies bytes 3 to 22, so a text running past its field would hit this byte first.
    // Byte 36 plays the same part in the message frame.
    EXPECT_EQ(name[23], 0x42);
    MessageFrame message;
    BuildMessageFrame(long300, message);
    EXPECT_EQ(std::string(message.begin() + 3, message.begin() + 36), std::string(33, 'x'));
    EXPECT_EQ(message[36], 0x42);
    // Exactly as large as the width passed in, since CopyPadded adds no terminator.
    char field[20];
    CopyPadded(field, sizeof field, long300);
    EXPECT_EQ(std::string(field, sizeof field), std::string(20, 'x'));
    // Like "%s", a text ends at its first NUL.
    CopyPadded(field, sizeof field, std::string("ab\0cd", 5));
    // The explicit length 5 is needed to carry the NUL and "cd" into the string at all. What
    // follows "ab" is blanks throughout; the single NUL in the name and message frames is not
    // added here.
    EXPECT_EQ(std::string(field, sizeof field), "ab" + std::string(18, ' '));
}

TEST(Display4DSFramesTest, BuildingFramesAllocatesNothing)
{
    // All inputs are prepared before the counter starts, because creating the strings and vectors
    // allocates memory.
    const PanelValues values = ZorvanTest::SamplePanelValues();
    // A text far longer than both fields takes the cutting path in the two text builders.
    const std::string text(300, 'y');
    PositionFrame position;
    FileNameFrame name;
    MessageFrame message;
    const Bytes input = ZorvanTest::InputFrame(2, 60, {255, 0, 128, 1, 2, 3, 4, 5, 6}, 125);
    JogValues jog;
    OperatorCommand command;
    const std::array<bool, 64> outputs{};
    // Counts from here on, so nothing that allocates may be placed between this line and the check
    // at the end.
    ZorvanTest::AllocationCounter counter;
    for (int i = 0; i < 100; ++i) {
        BuildPositionFrame(values, 24000 + i, 3000, position);
        BuildFileNameFrame(text, name);
        BuildMessageFrame(text, message);
        DecodeJogValues(input.data(), 30, jog);
        TranslateKey(125, 60, outputs, command);
    }
    EXPECT_EQ(counter.Count(), 0u);
}
