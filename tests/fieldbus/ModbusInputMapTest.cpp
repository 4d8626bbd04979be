// The input register map on the simulated arm, called on a mapping
// directly: header and system registers, module areas, pose and joints,
// digital inputs, program and browser state, texts and program variables.
#include "RobotMapTestSupport.h"

#include "support/AllocationCounter.h"

#include <gmock/gmock.h>

using namespace ZorvanTest;
using testing::ElementsAre;
using testing::ElementsAreArray;
using Zorvan::Hardware::JointErrorCode;
using Zorvan::Modbus::RobotMap;

namespace {

// Copies the registers from first up to, but not including, first + count, so that they can be
// compared as a container.
std::vector<std::uint16_t> Range(const std::uint16_t* registers, unsigned first, unsigned count)
{
    return {registers + first, registers + first + count};
}

// Only gives the input register tests a suite name of their own.
class InputMap : public RobotMapTest {};

TEST_F(InputMap, HeaderCycleAndUpTimeHighWords)
{
    auto& state = Zorvan::StateSingleton::Instance();
    // Adds 65537 minutes, one more than 16 bits can count, so the high word must be at least 1.
    // The state is a process-wide singleton and may already hold some time, which is why the total
    // is read back instead of being assumed.
    for (int minute = 0; minute < 65537; ++minute)
        state.IncreaseSystemVariables(Zorvan::SystemVar::UpTimeComplete, 60000);
    const auto total = static_cast<std::uint32_t>(state.GetSystemVar(Zorvan::SystemVar::UpTimeComplete));
    m_Link->workload = 0.437f;
    m_Robot->GetTimer()->frequency.store(250.5f);
    m_Robot->GetTimer()->cycleTimeMax.store(4'567'000); // ns
    ReadInput(0, 17);
    EXPECT_THAT(Range(IR(), 0, 4), ElementsAre(980, 15, 0, 5));
    // The 16-bit minutes wrap after 45 days: the next register carries the rest.
    EXPECT_EQ(IR()[4], total & 0xFFFFu);
    EXPECT_EQ(IR()[5], total >> 16);
    EXPECT_GE(IR()[5], 1);
    // Scaled values lose their fraction: the longest period of 4.567 ms reads 45 and the workload
    // of 0.437 reads 43. The frequency is in hundredths, 250.5 as 25050.
    EXPECT_EQ(IR()[13], 40); // 4 ms cycle in 0.1 ms
    EXPECT_EQ(IR()[14], 45);
    EXPECT_EQ(IR()[15], 25050);
    EXPECT_EQ(IR()[16], 43);
    // The longest period saturates rather than wrapping.
    m_Robot->GetTimer()->cycleTimeMax.store(10'000'000'000);
    // Ten seconds are 100000 tenths of a millisecond; cut to 16 bits that would read 34464, a
    // plausible but wrong period.
    ReadInput(14, 1);
    EXPECT_EQ(IR()[14], 65535);
}

TEST_F(InputMap, ModuleCountsErrorCodesTemperaturesAndCurrents)
{
    AddModules();
    // Each module its own code: robot axes 1..6, external 0x10, tools 0x20,
    // 0x40, I/O modules 0x80, 0x100.
    const std::vector<std::uint16_t> codes = {1, 2, 4, 8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x1000, 0x200};
    // By position, modules 0 to 5 are the robot axes with codes 1 to 0x20, module 6 is E1 with
    // 0x40, modules 7 and 8 are the tools with 0x80 and 0x100, and modules 9 and 10 are the I/O
    // modules with 0x1000 and 0x200.
    for (unsigned n = 0; n < codes.size(); ++n)
        Protocol().GetModule(n)->m_ErrorCode.store(static_cast<JointErrorCode>(codes[n]));
    DataTypes::RobotState state;
    // Each index gets its own value, so a register filled from the wrong module shows up in the
    // comparison.
    for (unsigned j = 0; j < 16; ++j) {
        state.temperatureBoard[j] = -1.25f * static_cast<float>(j);
        state.temperatureMotor[j] = 30.5f + static_cast<float>(j);
        state.jointCurrents[j] = 100 + static_cast<int>(j);
    }
    m_Link->SetState(state);
    // A pattern in both code areas and in the temperature and current areas, so that zeros for
    // absent modules have to be written by the read.
    std::fill(IR() + 25, IR() + 92, 0xBEEF);
    std::fill(IR() + 2107, IR() + 2128, 0xBEEF);

    ReadInput(20, 72);
    ReadInput(2107, 21);
    // Counts of robot, external, tool and platform axes and of I/O modules, in the order in which
    // the groups follow in the code area.
    EXPECT_THAT(Range(IR(), 20, 5), ElementsAre(6, 1, 2, 0, 2));
    // Groups have fixed places whatever is fitted: six robot axes, three external, three tool,
    // four platform, then I/O. Module 7, the first tool, therefore lands at offset 9 and not 7.
    // The copy at 2107 has the same layout with two more I/O places.
    EXPECT_THAT(Range(IR(), 25, 19),
                ElementsAre(1, 2, 4, 8, 0x10, 0x20, /*E*/ 0x40, 0, 0, /*T*/ 0x80, 0x100, 0, /*P*/ 0, 0, 0, 0,
                            /*DIO*/ 0x1000, 0x200, 0));
    EXPECT_THAT(Range(IR(), 2107, 21),
                ElementsAre(1, 2, 4, 8, 0x10, 0x20, 0x40, 0, 0, 0x80, 0x100, 0, 0, 0, 0, 0, 0x1000, 0x200, 0, 0, 0));
    // Temperatures x 10, signed; tool axes at their group; 0 for the
    // modules that are not there, whatever the registers held before.
    EXPECT_EQ(IR()[44], 0);
    EXPECT_EQ(static_cast<std::int16_t>(IR()[49]), -62); // robot axis 6: -6.25 degrees
    EXPECT_EQ(static_cast<std::int16_t>(IR()[50]), -75); // E1 is module 6
    EXPECT_EQ(static_cast<std::int16_t>(IR()[53]), -87); // T1 is module 7
    EXPECT_EQ(IR()[60], 305);
    // Register 69 is offset 9 of the motor temperatures, the first tool: module 7 with 37.5
    // degrees. Register 86 is offset 10 of the currents, the second tool: module 8 with 108.
    EXPECT_EQ(IR()[69], 375);
    EXPECT_EQ(IR()[76], 100);
    EXPECT_EQ(IR()[86], 108);
    for (const unsigned area : {44u, 60u, 76u}) {
        SCOPED_TRACE(area);
        // E2, E3, T3 and the four platform axes are missing.
        for (const unsigned missing : {7u, 8u, 11u, 12u, 13u, 14u, 15u})
            EXPECT_EQ(IR()[area + missing], 0) << missing;
    }
}

// A module that is gone (here: the external axis and the tools of a
// project loaded before) leaves no value of its own behind: a PLC reads 0
// where it was, not its last temperature or current as if it were there.
TEST_F(InputMap, ModulesThatAreGoneReadZeroNotTheirLastValues)
{
    AddModules();
    DataTypes::RobotState state;
    // Values are published for all 16 indices and stay published after the removal. The zeros
    // expected later can only come from the modules being gone.
    for (unsigned j = 0; j < 16; ++j) {
        state.temperatureBoard[j] = 40.0f;
        state.temperatureMotor[j] = 50.0f;
        state.jointCurrents[j] = 700;
    }
    m_Link->SetState(state);
    ReadInput(44, 48);
    // Confirms that the registers held values before the removal; without this the later zeros
    // would prove nothing.
    ASSERT_EQ(IR()[50], 400); // E1 there
    ASSERT_EQ(IR()[85], 700); // T1 there

    Protocol().RemoveExternalJoint(0);
    // The higher tool goes first, so that index 0 still names the remaining one.
    Protocol().RemoveTool(1);
    Protocol().RemoveTool(0);
    ASSERT_EQ(Protocol().GetExternalAxisCount() + Protocol().GetToolAxisCount(), 0u);
    ReadInput(44, 48);
    for (const unsigned area : {44u, 60u, 76u}) {
        SCOPED_TRACE(area);
        // Offsets 6 to 15 span the external, tool and platform places of each area.
        EXPECT_THAT(Range(IR(), area + 6, 10), ElementsAreArray(std::vector<std::uint16_t>(10, 0)));
        EXPECT_NE(IR()[area], 0) << "robot axis 1 is still there";
    }
}

TEST_F(InputMap, PoseBlocksBothCopiesSigned32LowWordFirst)
{
    DataTypes::RobotState state;
    state.tcp(0, 3) = -1.5f;
    state.tcp(1, 3) = 700000.0f;
    state.tcp(2, 3) = 123.5f;
    state.a = -180.0f;
    state.targetJointPos[0] = 12.34f;
    state.targetJointPos[8] = -0.5f;
    state.targetToolAxes[2] = 55.5f;
    m_Link->SetState(state);
    // One register in the middle of the pose block refreshes all twelve, and the copy at 2032 with
    // them.
    ReadInput(135, 1);
    // -1.5 becomes -150 in hundredths, which is 0xFFFFFF6A: low word 65536 - 150 = 65386, high
    // word 65535.
    EXPECT_THAT(Range(IR(), 130, 2), ElementsAre(65386, 65535));
    EXPECT_EQ(RobotMap::GetInt32(IR() + 132), 70000000);
    EXPECT_EQ(RobotMap::GetInt32(IR() + 134), 12350);
    EXPECT_EQ(RobotMap::GetInt32(IR() + 136), -18000);
    EXPECT_THAT(Range(IR(), 2032, 12), ElementsAreArray(Range(IR(), 130, 12)));
    EXPECT_EQ(IR()[142], 0) << "the joint block is another block";

    // The other way round: a read in the upper joint block fills the lower one too. The block
    // holds nine joints and three tool axes, two registers each, so the ninth joint is at 142 + 16
    // and the third tool axis at 142 + 22.
    ReadInput(2050, 1);
    EXPECT_EQ(RobotMap::GetInt32(IR() + 142), 1234);
    EXPECT_EQ(RobotMap::GetInt32(IR() + 158), -50);
    EXPECT_EQ(RobotMap::GetInt32(IR() + 164), 5550);
    EXPECT_THAT(Range(IR(), 2044, 24), ElementsAreArray(Range(IR(), 142, 24)));
}

TEST_F(InputMap, DigitalInputBitFields)
{
    DataTypes::RobotState state;
    state.dIns[16] = true; // input 17
    state.dIns[63] = true;
    m_Link->SetState(state);
    std::fill(IR() + 207, IR() + 211, 0xFFFF);
    // Index 16 is bit 0 of the second register, index 63 bit 15 of the fourth. Asking for one
    // register refreshes all four, which replaces the pattern with 0 where no input is on.
    ReadInput(208, 1);
    EXPECT_THAT(Range(IR(), 207, 4), ElementsAre(0, 1, 0, 0x8000));
}

TEST_F(InputMap, KinematicStateSupplyAndOperationMode)
{
    struct Case {
        int kinematic;
        std::uint16_t wire;
    };
    // A state that does not fit into 16 bits, above or below, reads 65535 and not its lower half;
    // 70000 would otherwise look like state 4464.
    for (const Case c : {Case{22, 22}, Case{70000, 65535}, Case{-1, 65535}}) {
        DataTypes::RobotState state;
        state.kinematicState = c.kinematic;
        m_Link->SetState(state);
        ReadInput(95, 1);
        EXPECT_EQ(IR()[95], c.wire) << c.kinematic;
    }
    Protocol().m_SupplyVoltage = 24130; // mV
    Zorvan::StateSingleton::Instance().m_OperationMode.store(Zorvan::operationMode::CANBridge);
    ReadInput(92, 5);
    // 24130 mV are reported in steps of 10 mV.
    EXPECT_EQ(IR()[92], 2413);
    EXPECT_EQ(IR()[96], 2);
}

TEST_F(InputMap, ProgramStateWithoutAndWithAProgram)
{
    // A leftover value, so the 0 expected without a program has to be written by the read.
    IR()[264] = 77;
    ReadInput(262, 5);
    EXPECT_THAT(Range(IR(), 262, 5), ElementsAre(0, 0, 0, 65535, 4)); // stop reason SHUTDOWN

    // Loaded synchronously, so the next read already sees the program and no waiting is needed.
    ASSERT_EQ(m_Robot->GetIPO().LoadProgramSynchronous("main.xml", true), 0);
    ReadInput(262, 5);
    EXPECT_EQ(IR()[262], 1);
    EXPECT_EQ(IR()[264], 2);
    EXPECT_EQ(IR()[265], 65535) << "stopped";
}

TEST_F(InputMap, BrowserNameFolderAndShortNames)
{
    // The short name is the part after the last slash, except that a slash at the very end stays
    // with its folder: "a/c/" gives "c/", and "../" is returned whole.
    for (const auto& [entry, expected] : std::vector<std::pair<std::string, std::string>>{
             {"a/b.xml", "b.xml"}, {"a/c/", "c/"}, {"x.xml", "x.xml"}, {"../", "../"}, {"a/", "a/"}, {"b", "b"}})
        EXPECT_EQ(RobotMap::BrowserShortName(entry), expected) << entry;

    // One request covers the entry count at 331, the selection at 332, the entry name from 333 and
    // the folder from 365, 32 registers for each text.
    ReadInput(331, 66);
    EXPECT_EQ(IR()[331], 3); // a/, logic.xml, main.xml
    EXPECT_EQ(IR()[332], 0);
    EXPECT_EQ(Zorvan::Modbus::ModbusServer::StringFromRegisters(IR() + 333, 32, false), "a/");

    m_Robot->GetIPO().LoadCurrentDirectoryOrProgram(); // into a/
    m_Robot->GetIPO().ProgShowCntIncrease(); // ../, a/b.xml
    // The byte order is looked up when the texts are read, so setting the coil between two reads
    // is enough to change it.
    T().coils[150] = 1;
    ReadInput(333, 64);
    EXPECT_EQ(Zorvan::Modbus::ModbusServer::StringFromRegisters(IR() + 333, 32, true), "b.xml");
    EXPECT_EQ(Zorvan::Modbus::ModbusServer::StringFromRegisters(IR() + 365, 32, true), "a/");
    EXPECT_EQ(IR()[333], 0x622E) << "first character in the high byte";
}

TEST_F(InputMap, DisplayMessageIsReturnedForHalfASecondThenGone)
{
    // A clock moved by hand makes the display time testable without waiting. It replaces the one
    // in the singleton, which outlives this test.
    FakeClock clock;
    auto& state = Zorvan::StateSingleton::Instance();
    state.SetClock(clock.Function());
    std::string drained;
    // Removes messages that earlier tests left in the shared queue. The clock has to advance
    // inside the loop, because a message is let go only after its display time and the loop would
    // not end otherwise.
    while (state.DisplayGetMessage(&drained)) {
        clock.Advance(std::chrono::milliseconds(600));
    }
    // Fills the area with 'A' characters, so an empty queue must really clear it.
    std::fill(IR() + 400, IR() + 432, 0x4141);
    ReadInput(400, 32);
    EXPECT_THAT(Range(IR(), 400, 32), ElementsAreArray(std::vector<std::uint16_t>(32, 0)));

    Zorvan::StateSingleton::DisplayAndServerSetMessage("Hello PLC");
    // A register inside the text is enough to write the message from its beginning at 400.
    ReadInput(410, 1);
    EXPECT_EQ(Zorvan::Modbus::ModbusServer::StringFromRegisters(IR() + 400, 32, false), "Hello PLC");
    // Shown long enough: the queue lets it go, the area reads 0 again.
    clock.Advance(std::chrono::milliseconds(600));
    // Two reads, and the area is checked only after the second: the one that releases the message
    // does not have to be the one that clears the text.
    ReadInput(400, 1);
    ReadInput(400, 1);
    EXPECT_THAT(Range(IR(), 400, 32), ElementsAreArray(std::vector<std::uint16_t>(32, 0)));
    // The local clock ends with this test, so the singleton must not keep a function that uses it.
    state.SetClock({});
}

TEST_F(InputMap, NumberVariablesRoundAndMissingOnesReadZeroWithoutStoppingTheWalk)
{
    auto& memory = m_Robot->GetProgramMemory();
    // Halves round up: 2.5 reads 3, while -2.5 is negative and reads 0. 70000.4 rounds to 70000,
    // of which only the low 16 bits are kept, 4464.
    memory.SetVariableSingle("mb_num_r1", 2.5, true, false);
    memory.SetVariableSingle("mb_num_r2", -2.5, true, false);
    memory.SetVariableSingle("mb_num_r3", 70000.4, true, false);
    std::fill(IR() + 2016, IR() + 2068, 0xBEEF);
    DataTypes::RobotState state;
    state.tcp(0, 3) = 10.0f;
    state.targetJointPos[0] = 1.0f;
    m_Link->SetState(state);

    // The request runs from the sixteen number variables straight into the pose at 2032 and the
    // joints at 2044. If a missing variable ended the walk, the blocks after it would keep the old
    // pattern.
    ReadInput(2016, 52);
    EXPECT_THAT(Range(IR(), 2016, 4), ElementsAre(3, 0, 70000 & 0xFFFF, 0));
    EXPECT_THAT(Range(IR(), 2020, 12), ElementsAreArray(std::vector<std::uint16_t>(12, 0)));
    EXPECT_EQ(RobotMap::GetInt32(IR() + 2032), 1000) << "the pose after the missing variables is current";
    EXPECT_EQ(RobotMap::GetInt32(IR() + 2044), 100);

    // A jog between two reads: the next read follows it.
    state.tcp(0, 3) = 20.0f;
    state.targetJointPos[0] = 2.0f;
    m_Link->SetState(state);
    // The missing variables are met again, and pose and joints must still follow the new state,
    // without an exception in the log.
    ReadInput(2016, 52);
    EXPECT_EQ(RobotMap::GetInt32(IR() + 2032), 2000);
    EXPECT_EQ(RobotMap::GetInt32(IR() + 2044), 200);
    EXPECT_EQ(m_Log.CountContaining("Exception in Modbus::OnReadInputRegisters"), 0u);
}

TEST_F(InputMap, PositionVariableSlotsInBothCopies)
{
    DataTypes::RobotState position;
    position.targetJointPos = {10.06f, -20.0f, 30.0f, 0, 0, 0, 1.0f, 0, -3277.0f};
    position.tcp.SetTranslation(-1.25f, 2.0f, 3.0f);
    position.SetABC(45.0f, 0.0f, -90.0f);
    // Only the second slot gets a variable, so the same reads also show what an absent first slot
    // returns.
    m_Robot->GetProgramMemory().SetVariablePos("mb_pos_r2", position, true, Zorvan::Programs::StoreContentType::Both,
                                               false);
    std::fill(IR() + 456, IR() + 500, 0xBEEF);
    // Slots are 16 registers apart, so this request ends four registers into the second one at
    // 472, and still that slot is filled completely. 1760 is the start of its upper copy.
    ReadInput(456, 20);
    ReadInput(1760, 1);
    // Tenths, cut towards zero: 10.06 gives 100 and -1.25 gives -12. -3277 becomes -32770, below
    // the signed 16-bit range, and wraps to 32766.
    const std::vector<std::uint16_t> expected = {100,
                                                 static_cast<std::uint16_t>(-200),
                                                 300,
                                                 0,
                                                 0,
                                                 0,
                                                 10,
                                                 0,
                                                 static_cast<std::uint16_t>(-32770 & 0xFFFF), // cut, not saturated
                                                 static_cast<std::uint16_t>(-12),
                                                 20,
                                                 30,
                                                 450,
                                                 0,
                                                 static_cast<std::uint16_t>(-900)};
    EXPECT_THAT(Range(IR(), 472, 15), ElementsAreArray(expected));
    EXPECT_EQ(IR()[487], 0xBEEF) << "offset 15 is not written";
    EXPECT_THAT(Range(IR(), 1760, 15), ElementsAreArray(expected));
    EXPECT_EQ(IR()[456], 0) << "a missing slot reads 0";
}

TEST(RobotMapConversions, SaturateAndMapNaNToZero)
{
    // Converting NaN or an out-of-range double to an integer is undefined in C++, so these cases
    // must be caught before the cast.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(RobotMap::ToInt32(nan), 0);
    EXPECT_EQ(RobotMap::ToInt32(1e12), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(RobotMap::ToInt32(-1e12), std::numeric_limits<std::int32_t>::min());
    // ToInt32 cuts towards zero; rounding would give -2.
    EXPECT_EQ(RobotMap::ToInt32(-1.99), -1);
    EXPECT_EQ(RobotMap::ToUInt32(-5.0), 0u);
    EXPECT_EQ(RobotMap::ToUInt32(nan), 0u);
    EXPECT_EQ(RobotMap::ToUInt32(1e20), std::numeric_limits<std::uint32_t>::max());
    // The rounding variant takes halves up and, like ToUInt32, turns negative input into 0.
    EXPECT_EQ(RobotMap::RoundToUInt32(2.5), 3u);
    EXPECT_EQ(RobotMap::RoundToUInt32(-2.5), 0u);
    EXPECT_EQ(RobotMap::RoundToUInt32(1.49), 1u);
    std::uint16_t pair[2];
    // The low word comes first, and GetInt32 puts the sign back together from both words.
    RobotMap::PutInt32(pair, -150);
    EXPECT_EQ(pair[0], 65386);
    EXPECT_EQ(pair[1], 65535);
    EXPECT_EQ(RobotMap::GetInt32(pair), -150);
}

} // namespace

namespace {

TEST_F(InputMap, ReadsOfTheModuleAreasAndThePoseBlocksAllocateNothing)
{
    // With modules present, the reads go through the code, temperature and current areas with real
    // entries.
    AddModules();
    DataTypes::RobotState state;
    state.tcp(0, 3) = 12.5f;
    m_Link->SetState(state);
    // Warm-up: scratch storage and first-use statics.
    ReadInput(0, 125);
    ReadInput(130, 125);
    // Created after the warm-up reads, so that one-time allocations stay out of the count.
    ZorvanTest::AllocationCounter allocations;
    for (int i = 0; i < 10; ++i) {
        ReadInput(0, 125);
        ReadInput(130, 125);
    }
    EXPECT_EQ(allocations.Count(), 0u);
    // Shows that the counted reads did their work: 12.5 arrives as 1250.
    EXPECT_EQ(Zorvan::Modbus::RobotMap::GetInt32(IR() + 130), 1250);
}

} // namespace
