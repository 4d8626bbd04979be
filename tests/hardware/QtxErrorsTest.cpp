// QTX module errors: the error texts, the log lines of error frames and
// advanced error frames with their rate limits, and the combined error
// state the tick asks for.

#include "QtxTestRig.h"

#include <stdexcept>

namespace {

// An error frame: 07 00 00 code word1 word2.
void InjectError(QtxRig& rig, unsigned id, std::uint8_t code, std::uint16_t word1, std::uint16_t word2)
{
    // Both words go out high byte first, so a word1 of 9000 (0x2328) becomes the bytes 0x23 0x28.
    // The casts are needed because a shifted or masked word is an int, which a braced list of
    // bytes does not take without one.
    rig.bus->Inject(CanId(id),
                    {0x07, 0x00, 0x00, code, static_cast<std::uint8_t>(word1 >> 8),
                     static_cast<std::uint8_t>(word1 & 0xFF), static_cast<std::uint8_t>(word2 >> 8),
                     static_cast<std::uint8_t>(word2 & 0xFF)});
}

// Fixture for tests that inject raw frames and read the relayed log lines. Both protocol versions
// are configured because one code can mean different things on each: 0x73 is a board
// overtemperature on 0x21 (version 2) but a supply voltage error on 0x31 (version 3).
class QtxErrorFrameTest : public QtxTest {
protected:
    void SetUp() override
    {
        // The override replaces the base set-up, so that has to be called by hand, before the rig
        // is started.
        QtxTest::SetUp();
        rig.StartOnBus("Complete.xml"); // 0x10 version 3, 0x20 version 2, 0x30 version 3
    }
};

} // namespace

// One frame per row, with the single line it must cause. The axis label follows from the
// identifier even where no axis is configured (0x46 reads axis 4), and identifiers that share
// their upper digit can differ: 0x12 is axis 1, 0x1A is axis 7.
TEST_F(QtxErrorFrameTest, LinesByCodeVersionAndAxisLabel)
{
    struct Case {
        unsigned id;
        std::uint8_t code;
        // For some codes the words choose the text too. With 0x81 on a version 3 module, word2
        // values 1, 2 and 3 name the referencing mode and 0x0F01 means not ready, while 4 falls
        // through to the unknown-error line.
        std::uint16_t word1, word2;
        // Holds level and text together, so a wrong level fails as well. Code 0x80 needs this: on
        // a version 3 module word1 values 1 and 2 are warnings, 3 is an error with nearly the same
        // wording, and 9 is reported as a position lag.
        RelayedEntry line;
    };
    const auto E = LogLevel::ERROR;
    // Code 0x7A splits word1 into its two bytes. In 0x2302 the high byte 0x23 selects the
    // missing-current text and the low byte is printed as init state 2. In 0x0102 the high byte
    // selects nothing special, so the general line prints the bytes 1 and 2 under the names word1
    // and word2, although the frame's own word2 is 0.
    const Case cases[] = {
        {0x12, 0x70, 80, 75, {E, "QTXCANv2: I2T event on ID 0x12 (axis 1)! actIntegrator: 80 - Max: 75"}},
        {0x12, 0x71, 80, 75, {E, "QTXCANv2: Overtemperature board (0x71) on ID 0x12 (axis 1)! acttemp : 80 - Max: 75"}},
        {0x22, 0x71, 80, 75, {E, "QTXCANv2: unknown error message 0x71 from ID 0x22 (axis 2)! word1: 80 - word2: 75"}},
        {0x46, 0x71, 80, 75, {E, "QTXCANv2: unknown error message 0x71 from ID 0x46 (axis 4)! word1: 80 - word2: 75"}},
        {0x5A,
         0x72,
         24,
         20,
         {E,
          "QTXCANv2: Low voltage on ID 0x5A (axis 6)! actSupplyVoltage : 24 - VoltageMin: 20"}}, // no axis: version 2
        {0x11, 0x72, 90, 85, {E, "QTXCANv2: TempMotor on ID 0x11 (axis 1)! acttemp : 90 - Max: 85"}},
        {0x21, 0x73, 80, 75, {E, "QTXCANv2: Overtemperature board (0x73) on ID 0x21 (axis 2)! acttemp : 80 - Max: 75"}},
        {0x31,
         0x73,
         18,
         20,
         {E, "QTXCANv2: Supply voltage error on ID 0x31 (axis 3)! actSupplyVoltage : 18 - VoltageMin: 20"}},
        {0x31, 0x74, 500, 400, {E, "QTXCANv2: Velocity error on ID 0x31 (axis 3)! actVel  : 500 - MaxVel: 400"}},
        {0x23, 0x74, 80, 75, {E, "QTXCANv2: Overtemperature board (0x74) on ID 0x23 (axis 2)! acttemp : 80 - Max: 75"}},
        {0x12,
         0x75,
         9000,
         8000,
         {E, "QTXCANv2: Overcurrent event on ID 0x12 (axis 1)! MeasuredCurrent: 9000 mA - AllowedCurrent: 8000 mA"}},
        {0x22,
         0x75,
         1,
         2,
         {E, "QTXCANv2: Overtemperature stepper controller on ID 0x22 (axis 2)! word1: 1 - word2: 2"}},
        {0x1A, 0x76, 0, 0, {E, "QTXCANv2: Communication watch dog timer event on ID 0x1A (axis 7)! 0: 0 - 0: 0"}},
        {0x2A, 0x77, 100, 50, {E, "QTXCANv2: Position lag on ID 0x2A (axis 8)! actPos : 100 - cmdPos: 50"}},
        {0x3A, 0x78, 3, 0x7E, {E, "QTXCANv2: Encoder error on ID 0x3A (axis 9)! actPass : 3 - 0x7E: 126"}},
        {0x4A,
         0x79,
         10,
         20,
         {E, "QTXCANv2: Driver low align error on ID 0x4A (axis 10)! actCurrent : 10 - threshold: 20"}},
        {0x12,
         0x7A,
         0x2302,
         0,
         {E,
          "QTXCANv2: Alignment failed on ID 0x12 (axis 1) due to missing current or current sensors not init'd! "
          "Init state: 2"}},
        {0x12, 0x7A, 0x0102, 0, {E, "QTXCANv2: Alignment failed on ID 0x12 (axis 1)! word1: 1 - word2: 2"}},
        {0x22, 0x80, 3, 0x7E, {E, "QTXCANv2: Encoder stall on ID 0x22 (axis 2)! actPass : 3 - 0x7E: 126"}},
        {0x12,
         0x80,
         1,
         40,
         {LogLevel::WARN,
          "QTXCANv2: Collision during free rotation check (positive dir) on ID 0x12 (axis 1)! word1: 1 "
          "position diff: 40"}},
        {0x12,
         0x80,
         2,
         40,
         {LogLevel::WARN,
          "QTXCANv2: Collision during free rotation check (negative dir) on ID 0x12 (axis 1)! word1: 2 "
          "position diff: 40"}},
        {0x12,
         0x80,
         3,
         4,
         {E,
          "QTXCANv2: Collision during free rotation check (positive dir) on ID 0x12 (axis 1)! word1: 3 collision "
          "count: 4"}},
        {0x12, 0x80, 9, 8, {E, "QTXCANv2: Position lag! actual: 9 max: 8"}},
        {0x12,
         0x81,
         0,
         0x0F01,
         {E, "QTXCANv2: Not ready in InitReferencing on ID 0x12 (axis 1)! word1: 0x00 word2 0x0f01"}},
        {0x12,
         0x81,
         0x10,
         1,
         {E, "QTXCANv2: Referencing aborted in mode 01 Straight on ID 0x12 (axis 1)! word1: 0x10 word2 0x01"}},
        {0x12,
         0x81,
         0x10,
         2,
         {E, "QTXCANv2: Referencing aborted in mode 02 Sinus on ID 0x12 (axis 1)! word1: 0x10 word2 0x02"}},
        {0x12,
         0x81,
         0x10,
         3,
         {E, "QTXCANv2: Referencing aborted in mode 03 HalfDisc on ID 0x12 (axis 1)! word1: 0x10 word2 0x03"}},
        {0x12,
         0x81,
         0x12,
         0x12,
         {E, "QTXCANv2: Referencing aborted in DoReferencing on ID 0x12 (axis 1)! word1: 0x12 word2 0x12"}},
        {0x32, 0x81, 0x10, 4, {E, "QTXCANv2: unknown error message 0x81 from ID 0x32 (axis 3)! word1: 16 - word2: 4"}},
    };
    // All rows share one rig, so the limiter's state and the relay carry over from row to row. A
    // new row can be placed anywhere as long as the clock step and the drain stay in the loop.
    for (const Case& c : cases) {
        rig.clock.Advance(1s); // beyond the limit of lines a module's frames may cause
        InjectError(rig, c.id, c.code, c.word1, c.word2);
        // ElementsAre with one entry also fails when a frame causes no line or a second one. The
        // code is cast to int in the failure message because a byte would be printed as a
        // character.
        EXPECT_THAT(DrainRelay(), ElementsAre(c.line)) << std::hex << c.id << " " << int(c.code);
    }
}

// A series is counted per identifier and code. Its first frame gives the plain line, frames 2 to
// 10 give lines with a repeat count, and after that only multiples of ten are logged.
TEST_F(QtxErrorFrameTest, UnknownErrorSeriesIsThinnedAndEndsAfterTenSeconds)
{
    // Frame n arrives (n - 1) * 0.5 s after the first, so frame 12 comes at 5.5 s and the loop
    // leaves the clock at 6 s, inside the ten-second window. word1 changes with each frame to show
    // that the words do not start a new series.
    for (int n = 1; n <= 12; ++n) {
        InjectError(rig, 0x22, 0x99, static_cast<std::uint16_t>(n), 7);
        rig.clock.Advance(500ms);
    }
    std::vector<std::string> expected = {
        "QTXCANv2: unknown error message 0x99 from ID 0x22 (axis 2)! word1: 1 - word2: 7"};
    // Stops at 10 although twelve frames were sent: 11 and 12 are counted but must stay silent.
    // Each line carries the word1 of its own frame, so the repeat count and word1 are equal here.
    for (int n = 2; n <= 10; ++n)
        expected.push_back("QTXCANv2: unknown error message 0x99 from ID 0x22 (axis 2)! word1: " + std::to_string(n) +
                           " - word2: 7 (repeated " + std::to_string(n) + " times, omitting further messages)");
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::ERROR), expected);

    // Frames 13 to 20 (within ten seconds of the first): nothing; 20 is a multiple of ten.
    for (int n = 13; n <= 20; ++n)
        InjectError(rig, 0x22, 0x99, 0, 0);
    // One line for eight frames. The count of 20 shows that the silent frames 11 to 19 were
    // counted too, and that draining the relay does not touch the series.
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: unknown error message 0x99 from ID 0x22 (axis 2)! word1: 0 - word2: 0 (repeated "
                            "20 times, omitting further messages)"));

    // Another code, or ten seconds after the series began, starts a new series.
    InjectError(rig, 0x22, 0x98, 0, 0);
    InjectError(rig, 0x21, 0x98, 0, 0); // another identifier has its own series
    // Only 4.1 s into the series, so the next 0x22 frame is still a repeat and counts as number 2.
    // The 0x21 frame sent in between neither interrupts the series nor adds to it.
    rig.clock.Advance(4100ms);
    InjectError(rig, 0x22, 0x98, 0, 0);
    // The window runs from the first frame of a series, not from the latest: the last 0x98 frame
    // is only 6 s old at this point, yet the next one gets the plain line again.
    rig.clock.Advance(6000ms); // 10.1 s after the series began
    InjectError(rig, 0x22, 0x98, 0, 0);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("QTXCANv2: unknown error message 0x98 from ID 0x22 (axis 2)! word1: 0 - word2: 0",
                            "QTXCANv2: unknown error message 0x98 from ID 0x21 (axis 2)! word1: 0 - word2: 0",
                            "QTXCANv2: unknown error message 0x98 from ID 0x22 (axis 2)! word1: 0 - word2: 0 (repeated "
                            "2 times, omitting further messages)",
                            "QTXCANv2: unknown error message 0x98 from ID 0x22 (axis 2)! word1: 0 - word2: 0"));
}

// This code has its own limit instead of the series with repeat counts: a suppressed frame leaves
// no trace in later lines.
TEST_F(QtxErrorFrameTest, NoCurrentAtMostEveryThirtySecondsPerIdentifier)
{
    const std::string line12 = "QTXCANv2: No current (EStop?) on ID 0x12 (axis 1)! actCurrent : 0 - threshold: 5";
    const std::string line22 = "QTXCANv2: No current (EStop?) on ID 0x22 (axis 2)! actCurrent : 0 - threshold: 5";
    InjectError(rig, 0x12, 0x7B, 0, 5);
    InjectError(rig, 0x22, 0x7B, 0, 5);
    rig.clock.Advance(20s);
    // Suppressed at 20 s, and it must not restart the wait. If it did, the frames at 30 s and 31 s
    // would come only 10 s and 11 s later and the third expected line would be missing.
    InjectError(rig, 0x12, 0x7B, 0, 5);
    rig.clock.Advance(10s);
    InjectError(rig, 0x12, 0x7B, 0, 5); // exactly 30 s after the logged one
    rig.clock.Advance(1s);
    InjectError(rig, 0x12, 0x7B, 0, 5);
    InjectError(rig, 0x12, 0x7B, 0, 5);
    // Six frames give three lines: one per identifier at the start, then a single one for the
    // three 0x12 frames at 30 s and 31 s. The line for 0x22 right after the first shows that
    // identifiers do not share a limit.
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR), ElementsAre(line12, line22, line12));
}

// In a 0xE0 frame, bytes 1 to 6 hold the bits for motor, ADC, encoder V2, control, encoder V3 GEAR
// and encoder V3 MOTOR. New bits are found by comparison with the axis's previous frame, so the
// order of the calls below matters.
TEST_F(QtxErrorFrameTest, AdvancedErrorInformationLogsNewBits)
{
    // Sends one frame and returns just the error lines it caused. Draining on each call ties every
    // line to its own frame.
    auto advanced = [&](unsigned id, std::initializer_list<std::uint8_t> bytes) {
        rig.bus->Inject(CanId(id), bytes);
        return TextsOf(DrainRelay(), LogLevel::ERROR);
    };
    // Bit 0x01 of the encoder bytes is the communication being fine.
    EXPECT_THAT(advanced(0x12, {0xE0, 0, 0, 0, 0, 0x01, 0x01, 0}), IsEmpty());
    EXPECT_THAT(advanced(0x12, {0xE0, 0, 0, 0, 0, 0x01, 0x01, 0}), IsEmpty());
    // The gear byte drops from 0x01 to 0x00. For this one bit the loss is the error, while for the
    // others it is the appearance.
    EXPECT_THAT(advanced(0x12, {0xE0, 0, 0, 0, 0, 0x00, 0x01, 0}),
                ElementsAre("Extended encoder V3 GEAR error on axis 1 (0x00): Communication error"));
    // Several bits in one byte give one line each, and each line shows the whole byte: 0x03
    // appears twice. The gear byte is still 0x00, so its communication error is not repeated. In
    // the motor encoder byte 0x81 only 0x80 is new. Byte 7 (0x55) causes no line.
    EXPECT_THAT(
        advanced(0x12, {0xE0, 0x03, 0x01, 0x41, 0x08, 0x00, 0x81, 0x55}),
        ElementsAre("Extended motor error on axis 1 (0x03): Motor not connected",
                    "Extended motor error on axis 1 (0x03): Over current in single phase",
                    "Extended ADC error on axis 1 (0x01): ADC offset",
                    "Extended encoder V2 error on axis 1 (0x41): Check sum error (COM error)",
                    "Extended encoder V2 error on axis 1 (0x41): Absolute encoder contact A failed",
                    "Extended control error on axis 1 (0x08): No free rotation after alignment",
                    "Extended encoder V3 MOTOR error on axis 1 (0x81): Absolute position was inconsistent during "
                    "referencing or anomal error register is set"));
    // The whole frame is kept in one 64-bit value with byte 0 lowest, so the 0xE0 stands at the
    // right end and the last byte, 0x55, at the left.
    EXPECT_EQ(rig.Axis(0)->m_AdvancedErrorInfo.load(), 0x55810008410103E0ull);
    // Bits that stay set, or go away, are not logged again; the third axis has its own bytes.
    EXPECT_THAT(advanced(0x12, {0xE0, 0x02, 0x01, 0x41, 0x0C, 0x00, 0x80, 0}),
                ElementsAre("Extended control error on axis 1 (0x0C): Could not reach alignment current",
                            "Extended encoder V3 MOTOR error on axis 1 (0x80): Communication error"));
    // The gear byte 0x02 lacks bit 0x01, and so does the motor encoder byte, yet no communication
    // error is expected: this axis has not had the bit set before, so nothing was lost. Bit 0x20
    // of the encoder V2 byte causes no line either.
    EXPECT_THAT(advanced(0x32, {0xE0, 0x04, 0, 0x20, 0, 0x02, 0, 0}),
                ElementsAre("Extended motor error on axis 3 (0x04): Over current in RMS",
                            "Extended encoder V3 GEAR error on axis 3 (0x02): Analog error on nonius track"));
    EXPECT_THAT(advanced(0x52, {0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}), IsEmpty()); // no axis there
}

// Unlike the advanced axis errors, the base's bits are also logged when they go away, with NoError
// as the text for an empty byte.
TEST_F(QtxErrorFrameTest, BaseErrorBitsLoggedOnChange)
{
    // Byte 1 carries the low voltage bits and byte 2 the over current bits. Each byte has its own
    // names: 0x08 is set both in 0x09 and in 0x0C, but the two lists of names have nothing in
    // common.
    auto bits = [&](std::uint8_t lowVoltage, std::uint8_t overCurrent) {
        rig.bus->Inject(CanId(0x03u), {0xE1, lowVoltage, overCurrent});
        return TextsOf(DrainRelay(), LogLevel::ERROR);
    };
    EXPECT_THAT(bits(0x09, 0), ElementsAre("QTXCANv2: Base low voltage error bits changed: 0x09, VIN,Logic"));
    EXPECT_THAT(bits(0x09, 0), IsEmpty());
    // The low voltage byte is still 0x09, so only the other line appears: the two bytes are
    // compared separately.
    EXPECT_THAT(bits(0x09, 0x0C), ElementsAre("QTXCANv2: Base over current error bits changed: 0x0C, DIO,PiPower"));
    EXPECT_THAT(bits(0, 0),
                ElementsAre("QTXCANv2: Base low voltage error bits changed: 0x00, NoError",
                            "QTXCANv2: Base over current error bits changed: 0x00, NoError"));
}

// --- GetError ---

namespace {

// Fixture for the combined error state, with emulated modules whose error bits a test sets
// directly. Motors are not yet enabled after the set-up, so a test that wants a clean reading
// calls EnableAll and then Query.
class QtxGetErrorTest : public QtxTest {
protected:
    void SetUp() override
    {
        QtxTest::SetUp();
        // The lambda reads wallSeconds at each call, so a test moves the time by changing the
        // member. The supply warnings are limited by this clock, not by the rig's own.
        rig.qtx->SetWallClock([this] { return Zorvan::WallTime(std::chrono::seconds(wallSeconds)); });
        rig.StartEmulated("Robot6.xml"); // six version-2 axes, no base module
        rig.Cycle();
        DrainRelay();
    }

    // One cycle and one error query: the long and the short text.
    std::pair<std::string, std::string> Query(bool cycle = true)
    {
        // A changed emulator state is picked up through a cycle. Tests that set protocol members
        // by hand, or have disconnected, pass false and query the state as it stands.
        if (cycle)
            rig.Cycle();
        std::string text;
        std::string shortText;
        rig.qtx->GetError(text, shortText);
        return {text, shortText};
    }

    void EnableAll()
    {
        rig.qtx->EnableMotors(true);
        rig.TakeSent();
    }

    std::int64_t wallSeconds = 1000;
};

using Texts = std::pair<std::string, std::string>;

} // namespace

// The same status is returned twice but logged once, because only a change is logged. The count
// 2147483647 is the largest 32-bit int, which the counter holds until the first error-free
// reading. No codes are listed in this state.
TEST_F(QtxGetErrorTest, NotConnected)
{
    rig.qtx->Disconnect();
    EXPECT_EQ(Query(false), Texts("Status: not connected", "NotConnected"));
    EXPECT_FALSE(rig.qtx->NoError());
    EXPECT_EQ(Query(false), Texts("Status: not connected", "NotConnected"));
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::WARN,
                                         "CAN status changed: not connected, "
                                         "cntHWError: 2147483647"}));
}

// Follows the error counter through its whole life: at its maximum before any clean reading, 0
// after one, then 1 to 5 while a module reports a lag, and back to 0. The blocks build on each
// other and cannot be reordered.
TEST_F(QtxGetErrorTest, ErrorsAtOnceUntilTheFirstCleanReadingThenAfterFiveInARow)
{
    // Before the first error-free reading errors are reported at once.
    EXPECT_EQ(Query(), Texts("Status:  - motor not enabled", "_MNE"));
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::WARN,
                                         "CAN status changed:  - motor not enabled, "
                                         "cntHWError: 2147483647, codes: 4 4 4 4 4 4"}));
    EXPECT_EQ(rig.emulator.GetLed(), (std::array<std::uint8_t, 3>{220, 95, 0}));
    EXPECT_FALSE(rig.qtx->NoError());

    // The clean reading that follows is what brings the counter down from its maximum and so
    // starts the tolerance for later errors.
    EnableAll();
    EXPECT_EQ(Query(), Texts("Status: no error", "NoError"));
    EXPECT_TRUE(rig.qtx->NoError()); // gear-play compensation may run
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN), ElementsAre("CAN status changed: no error"));
    EXPECT_EQ(rig.emulator.GetLed(), (std::array<std::uint8_t, 3>{0, 150, 0}));

    // Bit 0x10 on the third module is the 16 in third place of the code list expected further
    // down.
    rig.emulator.Update(0x30, [](auto& module) { module.errorBits = 0x10; });
    for (int n = 1; n <= 4; ++n) {
        EXPECT_EQ(Query(), Texts("Status: no error", "NoError")) << n;
        EXPECT_TRUE(rig.qtx->NoError());
        EXPECT_THAT(DrainRelay(),
                    ElementsAre(RelayedEntry{LogLevel::INFO,
                                             "QTXCANv2: allowing NoError, cntHWError: " + std::to_string(n) +
                                                 "/5 - Error:  - position lag"}));
    }
    // The fifth bad reading in a row is the first one reported. It still writes the 5/5 line
    // before the status change, so two entries are expected.
    EXPECT_EQ(Query(), Texts("Status:  - position lag", "_LAG"));
    EXPECT_FALSE(rig.qtx->NoError());
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::INFO,
                                         "QTXCANv2: allowing NoError, cntHWError: 5/5 - Error:  - "
                                         "position lag"},
                            RelayedEntry{LogLevel::WARN,
                                         "CAN status changed:  - position lag, cntHWError: 5, codes: 0 "
                                         "0 16 0 0 0"}));
    EXPECT_EQ(rig.emulator.GetLed(), (std::array<std::uint8_t, 3>{150, 0, 0}));
    // The error persists but the status does not change, so neither the counting line nor the
    // status line is written again.
    EXPECT_EQ(Query(), Texts("Status:  - position lag", "_LAG"));
    EXPECT_THAT(DrainRelay(), IsEmpty());

    rig.emulator.Update(0x30, [](auto& module) { module.errorBits = 0; });
    // Going back takes a single clean reading; only the way into an error is delayed.
    EXPECT_EQ(Query(), Texts("Status: no error", "NoError"));
    EXPECT_EQ(rig.qtx->HardwareErrorCount(), 0);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN), ElementsAre("CAN status changed: no error"));
}

TEST_F(QtxGetErrorTest, WithoutIgnoredReadingsEveryErrorCountsAtOnce)
{
    rig.qtx->SetIgnoreErrors(0);
    EnableAll();
    // This clean reading matters: without it the error below would be reported at once anyway, and
    // the test would say nothing about the setting.
    EXPECT_EQ(Query(), Texts("Status: no error", "NoError"));
    rig.emulator.Update(0x10, [](auto& module) { module.errorBits = 0x08; });
    EXPECT_EQ(Query(), Texts("Status:  - comm watch dog", "_COM"));
}

TEST_F(QtxGetErrorTest, SequencedEnableReadsAsMotorNotEnabledAndNotReady)
{
    EnableAll();
    // Provides the first clean reading, so that the four tolerated readings below can occur.
    Query();
    // An enable sequence in progress counts as an error although the modules report none. The
    // queries below run without a cycle, so the step stays as set here.
    rig.qtx->SetSequencedEnableStep(0);
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(Query(false), Texts("Status: no error", "NoError"));
    // Two conditions hold at once, so both texts and both short codes are joined in one answer.
    EXPECT_EQ(Query(false), Texts("Status:  - motor not enabled - not ready", "_MNE_NOTREADY"));
}

TEST_F(QtxGetErrorTest, SupplyStateAndRateLimitedSupplyWarnings)
{
    rig.qtx->SetIgnoreErrors(0);
    EnableAll();
    Query();
    DrainRelay();

    // The main board's supply bits and voltage.
    rig.emulator.SetMainBoard({true, 2200, 3300, true, false});
    // The board's 2200 is logged as 22000, ten times the value, which lies below this threshold.
    rig.qtx->m_LowSupplyThreshold = 23000;
    EXPECT_EQ(Query(), Texts("Status:  - estop / low supply", "_ESTOP"));
    EXPECT_EQ(rig.qtx->m_EStopState, 1);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("QTXCANv2: low supply due to supply voltage: 22000"));
    // Exactly ten seconds after the logged line is still too early; the one second added below
    // makes it eleven and the line returns. The status itself is not limited, only the log line.
    wallSeconds += 10;
    Query();
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), IsEmpty());
    wallSeconds += 1;
    Query();
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("QTXCANv2: low supply due to supply voltage: 22000"));

    // A module's own low-supply bit, also rate-limited per module.
    rig.emulator.SetMainBoard({true});
    // With the main board back to normal, the module's bit 0x02 alone must give the same status.
    // The log counts modules from 1, so 0x30 is module 3.
    rig.emulator.Update(0x30, [](auto& module) { module.errorBits = 0x02; });
    EXPECT_EQ(Query(), Texts("Status:  - estop / low supply", "_ESTOP"));
    Query();
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("QTXCANv2: low supply in module 3"));
    wallSeconds += 11;
    Query();
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("QTXCANv2: low supply in module 3"));

    // Not all axes ready.
    rig.emulator.Update(0x30, [](auto& module) { module.errorBits = 0; });
    rig.Cycle();
    // Set after the cycle and queried without another one, so that no cycle can overwrite it. The
    // modules report no error bits now, so the status comes from this flag alone.
    rig.qtx->m_AllReady = false;
    EXPECT_EQ(Query(false), Texts("Status:  - motor not enabled", "_MNE"));
}

// Builds its own rig because the fixture's configuration has no base module. The axes are enabled
// and report 0, so the status can only come from the base's code 2, which the log lists apart from
// the axis codes.
TEST(QtxGetErrorBaseTest, BaseModuleCodeAndLowSupply)
{
    QtxRig rig;
    rig.InitFixture("Complete.xml");
    rig.EmulateConfiguredModules();
    rig.qtx->SetWallClock([] { return Zorvan::WallTime(std::chrono::seconds(5000)); });
    rig.qtx->SetIgnoreErrors(0);
    rig.qtx->SetSequencedEnableByReadyFlag(false);
    rig.Connect();
    rig.EnableWhereTheyStand();
    rig.emulator.Update(0x01, [](auto& module) { module.errorBits = 0x02; });
    rig.Cycle();
    DrainRelay();
    std::string text;
    std::string shortText;
    rig.qtx->GetError(text, shortText);
    EXPECT_EQ(text, "Status:  - estop / low supply");
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::INFO, "QTXCANv2: low supply in base"},
                            RelayedEntry{LogLevel::WARN,
                                         "CAN status changed:  - estop / low supply, "
                                         "cntHWError: 2147483647, codes: 0 0 0, base 2"}));
}

// The wall clock is made to throw in the middle of a query. Both query methods must catch that,
// still fill in their texts and log one line per call, without a rate limit.
TEST_F(QtxGetErrorTest, AnExceptionIsLoggedAndNeverReachesTheCycle)
{
    EnableAll();
    std::string shortText;
    std::string scratch;
    rig.Cycle();
    rig.qtx->GetErrorShort(shortText, scratch);
    EXPECT_EQ(shortText, "NoError");
    DrainRelay();

    // The return type is spelled out because a body that only throws would be deduced as void,
    // which does not fit a clock.
    rig.qtx->SetWallClock([]() -> Zorvan::WallTime { throw std::runtime_error("clock broken"); });
    std::string text;
    EXPECT_NO_THROW(rig.qtx->GetError(text, shortText));
    // The string was empty before the call, so the failing query itself filled it.
    EXPECT_EQ(text, "Status: no error");
    EXPECT_EQ(shortText, "NoError");
    EXPECT_NO_THROW(rig.qtx->GetErrorShort(shortText, scratch));
    EXPECT_EQ(shortText, "NoError");
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::ERROR, "QTXCANv2: Exception in GetError: clock broken"},
                            RelayedEntry{LogLevel::ERROR, "QTXCANv2: Exception in GetError: clock broken"}));
}
