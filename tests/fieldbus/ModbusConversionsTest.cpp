// Texts in registers and the enumerations on the wire, as one table each.
#include "fieldbus/ModbusServer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Zorvan::Modbus::ModbusServer;

namespace {

// The expected registers also set the size of the area handed to the function. A row with two
// registers for "ABCDEF" therefore tests the cut, and a row with three for "ABC" tests the zero
// fill.
struct PackCase {
    std::string text;
    bool swapped;
    std::vector<std::uint16_t> registers;
};

// The register count is passed along as the length, so a row without a zero character shows that
// reading ends with the area.
struct ReadCase {
    std::vector<std::uint16_t> registers;
    bool swapped;
    std::string text;
};

} // namespace

TEST(ModbusConversions, TextsPackTwoCharactersPerRegisterInTheChosenByteOrder)
{
    // Unswapped, the first character goes into the low byte: "ABC" gives 'A' 0x41 and 'B' 0x42 as
    // 0x4241, then 'C' with a zero high byte as 0x0043. Swapped, the same text gives 0x4142 and
    // 0x4300.
    const std::vector<PackCase> packs = {
        {"ABC", false, {0x4241, 0x0043, 0x0000}},
        {"ABC", true, {0x4142, 0x4300, 0x0000}},
        {"", false, {0, 0}},
        {"ABCDEF", false, {0x4241, 0x4443}}, // cut to the area, no terminator
        {"\xC3\xA9", false, {0xA9C3}}, // bytes as they are
    };
    for (const PackCase& c : packs) {
        SCOPED_TRACE(c.text + (c.swapped ? " swapped" : ""));
        // Prefilled with 0xFFFF so that an expected 0 has to be written by the call and cannot be
        // left over.
        std::vector<std::uint16_t> registers(c.registers.size(), 0xFFFF);
        ModbusServer::StringToRegisters(c.text, registers.data(), static_cast<std::uint16_t>(registers.size()),
                                        c.swapped);
        EXPECT_EQ(registers, c.registers);
    }
    std::uint16_t untouched = 0x1234;
    // A length of 0 must write nothing, not even a terminating zero.
    ModbusServer::StringToRegisters("AB", &untouched, 0, false);
    EXPECT_EQ(untouched, 0x1234);

    // A zero character ends the text, while a control character empties the whole result, even
    // after good ones: 0x7F43 holds 'C' and then DEL, and the "AB" before it is dropped too.
    const std::vector<ReadCase> reads = {
        {{0x4241, 0x0043, 0x0000}, false, "ABC"},
        {{0x4142, 0x4300}, true, "ABC"},
        {{0x0041}, false, "A"},
        {{0x0041}, true, ""}, // first character 0
        {{0x4109}, false, ""}, // tab, then "A": the whole text is empty
        {{0x4241, 0x7F43}, false, ""}, // DEL
        {{0x4241, 0x4443}, false, "ABCD"},
    };
    for (const ReadCase& c : reads)
        EXPECT_EQ(ModbusServer::StringFromRegisters(c.registers.data(), static_cast<std::uint16_t>(c.registers.size()),
                                                    c.swapped),
                  c.text);

    // Round trip of 64 printable characters, '!' (0x21) to 0x60. They fill 32 registers exactly,
    // so no terminator is stored and the reader has to stop at the register count.
    for (const bool swapped : {false, true}) {
        std::string name;
        for (int i = 0; i < 64; ++i)
            name.push_back(static_cast<char>('!' + i));
        std::uint16_t area[32];
        ModbusServer::StringToRegisters(name, area, 32, swapped);
        EXPECT_EQ(ModbusServer::StringFromRegisters(area, 32, swapped), name);
    }
}

TEST(ModbusConversions, EnumerationsOnTheWire)
{
    // Both sides are held as int, so wire codes and internal values compare in one table. The
    // calls run while the table is built; the name identifies the row when a check fails.
    struct Case {
        const char* name;
        int result;
        int expected;
    };
    // The two directions treat unknown values differently. Towards the wire they become 65535;
    // from the wire they become a usable default, 0 for motion type and replay mode and 1
    // (stopped) for the run state. Run states are renumbered as well: 0, 1, 2 go out as 2, 0, 1.
    // The 70000 row guards against plain truncation to 16 bits, which would give 4464.
    const std::vector<Case> cases = {
        {"FromMotionType(0)", ModbusServer::FromMotionType(0), 0},
        {"FromMotionType(3)", ModbusServer::FromMotionType(3), 3},
        {"FromMotionType(4)", ModbusServer::FromMotionType(4), 65535},
        {"FromMotionType(-1)", ModbusServer::FromMotionType(-1), 65535},
        {"ToMotionType(0)", ModbusServer::ToMotionType(0), 0},
        {"ToMotionType(2)", ModbusServer::ToMotionType(2), 2},
        {"ToMotionType(7)", ModbusServer::ToMotionType(7), 0},
        {"FromRunState(paused)", ModbusServer::FromRunState(0), 2},
        {"FromRunState(stopped)", ModbusServer::FromRunState(1), 0},
        {"FromRunState(running)", ModbusServer::FromRunState(2), 1},
        {"FromRunState(3)", ModbusServer::FromRunState(3), 65535},
        {"ToRunState(1)", ModbusServer::ToRunState(1), 2},
        {"ToRunState(2)", ModbusServer::ToRunState(2), 0},
        {"ToRunState(0)", ModbusServer::ToRunState(0), 1},
        {"ToRunState(7)", ModbusServer::ToRunState(7), 1},
        {"FromReplayMode(FAST)", ModbusServer::FromReplayMode(3), 3},
        {"FromReplayMode(4)", ModbusServer::FromReplayMode(4), 65535},
        {"ToReplayMode(2)", ModbusServer::ToReplayMode(2), 2},
        {"ToReplayMode(4)", ModbusServer::ToReplayMode(4), 0},
        {"FromKinematicState(0)", ModbusServer::FromKinematicState(0), 0},
        {"FromKinematicState(22)", ModbusServer::FromKinematicState(22), 22},
        {"FromKinematicState(65535)", ModbusServer::FromKinematicState(65535), 65535},
        {"FromKinematicState(70000)", ModbusServer::FromKinematicState(70000), 65535},
        {"FromKinematicState(-1)", ModbusServer::FromKinematicState(-1), 65535},
        {"FromOperationMode(2)", ModbusServer::FromOperationMode(2), 2},
        {"FromOperationMode(3)", ModbusServer::FromOperationMode(3), 65535},
        {"FromOperationMode(-1)", ModbusServer::FromOperationMode(-1), 65535},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, c.expected) << c.name;

    // The index is the internal reason, the entry its wire code, and the order is not kept: reason
    // 0 goes out as 6, reason 1 as 0. Values outside 0 to 11 share code 100 with reason 8 instead
    // of using 65535.
    const int stopReasonWire[] = {6, 0, 1, 7, 2, 3, 4, 5, 100, 101, 102, 8};
    for (int reason = 0; reason < 12; ++reason)
        EXPECT_EQ(ModbusServer::FromIPOStopReason(reason), stopReasonWire[reason]) << reason;
    EXPECT_EQ(ModbusServer::FromIPOStopReason(12), 100);
    EXPECT_EQ(ModbusServer::FromIPOStopReason(-1), 100);

    // The last two names cover modes 4 and 5, just past the four valid ones.
    const char* replayNames[] = {"SINGLE", "REPEAT", "STEP", "FAST", "INVALID", "INVALID"};
    for (int mode = 0; mode < 6; ++mode)
        EXPECT_EQ(ModbusServer::ReplayModeToString(mode), replayNames[mode]);
    EXPECT_EQ(ModbusServer::ReplayModeToString(-1), "INVALID");
}
