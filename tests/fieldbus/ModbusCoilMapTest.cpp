// The coil and discrete-input map on the simulated arm: the status fill as
// a table on a mapping, the commands through the server with a libmodbus
// client, and the register maps end to end with mbpoll and pymodbus.
#include "RobotMapTestSupport.h"

#include <gmock/gmock.h>

using namespace ZorvanTest;
using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::Not;
using Zorvan::Hardware::JointErrorCode;
using Zorvan::Logging::LogLevel;
using Zorvan::Modbus::BitTable;
using Zorvan::Modbus::ModbusServer;

namespace {

// Copies a stretch of a bit table into ints of 0 or 1, any non-zero byte counting as 1, so that a
// failed ElementsAre prints readable numbers. The caller keeps first + count inside the table;
// nothing here checks it.
std::vector<int> Bits(const std::uint8_t* bits, unsigned first, unsigned count)
{
    std::vector<int> values;
    for (unsigned a = first; a < first + count; ++a)
        values.push_back(bits[a] != 0 ? 1 : 0);
    return values;
}

// These tests call the map's fill directly on the tables, with no server or client between, so an
// entry changes only when a read covers its block.
class CoilMap : public RobotMapTest {};

TEST_F(CoilMap, StatusBlocksFillWholeAndBothTablesAlike)
{
    AddModules();
    Protocol().GetModule(0)->m_ErrorCode.store(JointErrorCode::MotorNotEnabled);
    Protocol().GetModule(8)->m_ErrorCode.store(JointErrorCode::NotReady); // second tool axis
    // Arm axes 0 to 5 report at 61 to 66 and external ones from 67, but tool axes start at 70.
    // Axis 8, the second tool axis, is therefore expected at 71 and not at 61 + 8.
    for (unsigned n : {0u, 1u, 3u, 6u, 8u})
        Protocol().GetAxis(n)->m_Referenced.store(true);
    DataTypes::RobotState state;
    state.kinematicState = 22;
    // One bit in each array pins the base of its block: signal 5 appears at 205, output 7 at 307,
    // and input 63 at 364 + 63 = 427, the last address of the inputs.
    state.gSigs[5] = true;
    state.dOuts[7] = true;
    state.dIns[63] = true;
    m_Link->SetState(state);
    T().discreteInputs[2050] = 1; // an error bit of the state thread

    // One address inside 20..30 is asked for, and the whole block must be filled. Addresses 10..14
    // still hold zeros here, although the next, wider read sets four of them.
    ReadBits(25, 1);
    EXPECT_THAT(Bits(T().discreteInputs, 20, 11), ElementsAre(0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_THAT(Bits(T().discreteInputs, 10, 5), ElementsAre(0, 0, 0, 0, 0)) << "only the block was filled";
    // The range ends at 1999, so the blocks from 2000 on stay as they were until they are read
    // below.
    ReadBits(0, 2000);
    EXPECT_THAT(Bits(T().discreteInputs, 10, 5), ElementsAre(1, 1, 1, 0, 1));
    EXPECT_EQ(T().discreteInputs[37], 0);
    EXPECT_THAT(Bits(T().discreteInputs, 38, 7), ElementsAre(0, 0, 0, 1, 0, 0, 0));
    EXPECT_EQ(T().discreteInputs[53], 0) << "an axis reports motor not enabled";
    EXPECT_EQ(T().discreteInputs[54], 1);
    EXPECT_EQ(T().discreteInputs[60], 0);
    EXPECT_THAT(Bits(T().discreteInputs, 61, 12), ElementsAre(1, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0));
    EXPECT_EQ(T().discreteInputs[205], 1);
    EXPECT_EQ(T().discreteInputs[307], 1);
    EXPECT_EQ(T().discreteInputs[427], 1);
    EXPECT_EQ(T().discreteInputs[124], 1) << "no program: stopped";

    // This read covers 2000..2063 in the coil table. The referenced flags at 2008..2016 hold six
    // arm and three external axes only, so axis 8 has no entry there. Address 2050 lies in the
    // range too, yet the 1 planted in the inputs and the 0 in the coils must both survive.
    ReadBits(2000, 64, BitTable::Coils);
    EXPECT_EQ(T().coils[2000], 0);
    EXPECT_THAT(Bits(T().coils, 2008, 9), ElementsAre(1, 1, 0, 1, 0, 0, 1, 0, 0));
    EXPECT_THAT(Bits(T().coils, 2031, 11), ElementsAre(0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1));
    EXPECT_EQ(T().coils[2030], 1);
    EXPECT_EQ(T().discreteInputs[2050], 1);
    EXPECT_EQ(T().coils[2050], 0) << "the error bits are never filled";

    // No module error at all.
    for (unsigned n = 0; n < 11; ++n)
        Protocol().GetModule(n)->m_ErrorCode.store(JointErrorCode::NoError);
    // The tables hold what the last read put there, so each block has to be read again before the
    // cleared errors show. With no error left, 20 and 2000 turn to 1, and so does 53, because no
    // axis reports its motors as not enabled.
    ReadBits(2000, 1);
    ReadBits(20, 11);
    ReadBits(53, 1);
    EXPECT_EQ(T().discreteInputs[2000], 1);
    EXPECT_EQ(T().discreteInputs[20], 1);
    EXPECT_EQ(T().discreteInputs[53], 1);
}

// A second robot with four axes gets a map of its own, while the tables are still the fixture's.
// Axes the robot lacks must be written as 0, not skipped.
TEST_F(CoilMap, AFourAxisRobotFillsItsReferencedFlagsOnly)
{
    auto robot = std::make_shared<Zorvan::RobotMaster>(0, true);
    robot->Init("Arm", "Arm4", "Arm4.xml");
    ASSERT_FALSE(SeriousFail()) << Reason();
    Zorvan::Modbus::RobotMap map(std::make_shared<RecordingLink>(robot));
    // Both blocks start full of ones, since on a zeroed table a skipped entry would look the same
    // as one written with 0. The end pointers are exclusive, so this covers 61..72 and 2008..2016.
    std::fill(T().coils + 61, T().coils + 73, 1);
    std::fill(T().coils + 2008, T().coils + 2017, 1);
    map.ReadBits(T(), BitTable::Coils, 61, 12);
    // Asking for the last flag alone, 2016, must still fill the block from 2008.
    map.ReadBits(T(), BitTable::Coils, 2016, 1);
    // The simulated axes start referenced.
    EXPECT_THAT(Bits(T().coils, 61, 12), ElementsAre(1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_THAT(Bits(T().coils, 2008, 9), ElementsAre(1, 1, 1, 1, 0, 0, 0, 0, 0));
    // Axis 2 reports at 61 + 2 = 63, the fourth value of the range that starts at 60. Only the
    // discrete inputs are read again, so the coil table keeps the older flags.
    robot->GetHardwareProtocol()->GetRobotAxis(2)->m_Referenced.store(false);
    map.ReadBits(T(), BitTable::DiscreteInputs, 60, 13);
    EXPECT_THAT(Bits(T().discreteInputs, 60, 13), ElementsAre(0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0));
}

// Runs the map behind a real server and drives it with a libmodbus client. A write travels over
// the socket to the map, whose commands end up as text in the recording link; tests compare that
// text and its order. The helpers below return only after the handlers of their write have ended,
// so the calls can be checked without waiting.
class CoilServer : public RobotMapTest {
protected:
    void SetUp() override
    {
        RobotMapTest::SetUp();
        AddModules();
        m_Port = FreePort();
        Server().SetPort(m_Port);
        Server().Init(m_Map);
        Server().Start();
        // The client connects only once the server reports that it has started; an earlier attempt
        // could be refused.
        ASSERT_TRUE(m_Log.WaitFor("Modbus Server started"));
        m_Client = std::make_unique<LibmodbusClient>(m_Port);
        ASSERT_TRUE(m_Client->Connected());
        // Start-up lines are dropped, so the counts in the tests cover only what their own
        // requests logged.
        m_Log.Clear();
    }
    void TearDown() override
    {
        // The client closes its connection while the fixture underneath it still stands.
        m_Client.reset();
        RobotMapTest::TearDown();
    }
    // The write handlers run after the reply: the next request is served
    // only after they ended.
    void Sync() { ASSERT_EQ(modbus_read_input_registers(**m_Client, 0, 1, m_Scratch), 1); }
    // Writes several coils in one request, so that groups and blocks reach the map together. A
    // failed ASSERT leaves only this helper, not the test that called it; the checks after it
    // still run.
    void Coils(int address, const std::vector<std::uint8_t>& values)
    {
        ASSERT_EQ(modbus_write_bits(**m_Client, address, static_cast<int>(values.size()), values.data()),
                  static_cast<int>(values.size()));
        Sync();
    }
    // Writes one coil with the single-coil function, a different request from the one Coils sends.
    // Both must lead to the same edge handling.
    void Coil(int address, int value)
    {
        ASSERT_EQ(modbus_write_bit(**m_Client, address, value), 1);
        Sync();
    }
    void Registers(int address, const std::vector<std::uint16_t>& values)
    {
        ASSERT_EQ(modbus_write_registers(**m_Client, address, static_cast<int>(values.size()), values.data()),
                  static_cast<int>(values.size()));
        Sync();
    }

    int m_Port = 0;
    std::unique_ptr<LibmodbusClient> m_Client;
    // Takes the register that Sync reads; its value is never looked at.
    std::uint16_t m_Scratch[4]{};
};

// The edge is judged per coil against the value written before. The second 1 to 52 does nothing,
// 2004 has its own edge for the same command, and 52 acts again only after a 0, which makes three
// resets out of five writes.
TEST_F(CoilServer, CommandCoilsActOnRisingEdgesOnly)
{
    Coil(52, 1);
    Coil(52, 1);
    Coil(2004, 1);
    Coil(52, 0);
    Coil(52, 1);
    EXPECT_THAT(m_Link->Calls(), ElementsAre("Reset", "Reset", "Reset"));
    EXPECT_EQ(m_Log.Count("Modbus: Reset requested"), 3u);

    // Motors: enabled (no axis reports an error) then not enabled.
    m_Link->ClearCalls();
    Coil(53, 1);
    std::uint8_t status = 0;
    ASSERT_EQ(modbus_read_bits(**m_Client, 53, 1, &status), 1);
    EXPECT_EQ(status, 1) << "a command coil reads back live status";
    // The motors now count as not enabled, but the next 1 is still no edge, because the last value
    // written to 53 was 1 as well. Only the 0 and the 1 after it act, and that edge picks reset
    // and enable from the new state.
    Protocol().GetModule(0)->m_ErrorCode.store(JointErrorCode::MotorNotEnabled);
    Coil(53, 1);
    Coil(53, 0);
    Coil(53, 1);
    EXPECT_THAT(m_Link->Calls(), ElementsAre("EnableMotors 0", "ResetEnableMotors"));
    EXPECT_TRUE(m_Log.Has("Modbus: Disable motors requested", LogLevel::INFO));
    EXPECT_TRUE(m_Log.Has("Modbus: Reset+Enable motors requested", LogLevel::INFO));
}

TEST_F(CoilServer, ReferencingCoilsWithTheirLinesAndOnlyExistingToolAxes)
{
    // Fifteen ones cover 60..74: all joints, A0 to A5 at 61..66, E0 to E2 at 67..69, the tool axes
    // at 70..72, set-to-zero at 73 and the referencing program at 74. Address 72 would be a third
    // tool axis, which this robot lacks, so it gives neither a call nor a line. Calls count joints
    // from 0, log lines from 1.
    Coils(60, std::vector<std::uint8_t>(15, 1));
    EXPECT_THAT(m_Link->Calls(),
                ElementsAre("ReferenceAllJoints 1", "ReferenceJoint A0", "ReferenceJoint A1", "ReferenceJoint A2",
                            "ReferenceJoint A3", "ReferenceJoint A4", "ReferenceJoint A5", "ReferenceJoint E0",
                            "ReferenceJoint E1", "ReferenceJoint E2", "ReferenceJoint T0", "ReferenceJoint T1",
                            "ResetAllJointsToZero", "ReferenceAllWithProgram"));
    for (const char* line : {"Modbus: Reference all joints requested", "Modbus: Reference joint 1 requested",
                             "Modbus: Reference joint 6 requested", "Modbus: Reference joint E3 requested",
                             "Modbus: Reference joint T2 requested", "Modbus: Set-to-zero requested",
                             "Modbus: Reference all joints with referencing programm requested"})
        EXPECT_TRUE(m_Log.Has(line, LogLevel::INFO)) << line;
    EXPECT_EQ(m_Log.Count("Modbus: Reference joint T3 requested"), 0u);

    m_Link->ClearCalls();
    // The write starts one address before the block at 2008: index 2 is 2009 (A1), index 8 is 2015
    // (E1) and index 10 is 2017, the referencing program.
    Coils(2007, {0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1});
    EXPECT_THAT(m_Link->Calls(), ElementsAre("ReferenceJoint A1", "ReferenceJoint E1", "ReferenceAllWithProgram"));
}

TEST_F(CoilServer, MoveToGroupsActOnTheirFirstRisingEdge)
{
    // Pose 130..141, joints 142..159 (low word first, x 0.01), velocity 180.
    std::vector<std::uint16_t> targets;
    // Every target gets a value of its own with alternating sign, so a swapped or shifted register
    // shows in the calls. Target k sits at 130 + 2k: k = 1 gives -300, read as -3, and k = 6 gives
    // 1050 at 142, read as 10.5. The last three, 19.5, -21 and 22.5, are the external axes, which
    // the pose moves carry too.
    for (int k = 0; k < 15; ++k) {
        std::uint16_t pair[2];
        Zorvan::Modbus::RobotMap::PutInt32(pair, (k % 2 == 0 ? 1 : -1) * (k + 1) * 150);
        targets.insert(targets.end(), pair, pair + 2);
    }
    Registers(130, targets);
    // The velocity has a scale of 0.1, unlike the targets: 250 arrives as 25.
    Registers(180, {250});

    // The first edge of each group acts (101 of 100..102, 103 of 103, 104).
    Coils(100, {0, 1, 0, 1, 1});
    EXPECT_THAT(m_Link->Calls(),
                ElementsAre("MoveRelativeBase 1.5 -3 4.5 -6 7.5 -9 19.5 -21 22.5 25", "StartMoveTo",
                            "MoveJoint 10.5 -12 13.5 -15 16.5 -18 19.5 -21 22.5 25", "StartMoveTo"));
    m_Link->ClearCalls();
    // Coil 104 was passed over in the first write, but its 1 was remembered. Repeating the write
    // must not start its move late.
    Coils(100, {0, 1, 0, 1, 1});
    EXPECT_THAT(m_Link->Calls(), IsEmpty()) << "no new edge";
    // Coils 100 and 102 both rise, and only 100 acts, as the first of its group. 103 and 104 fall,
    // which starts nothing.
    Coils(100, {1, 0, 1, 0, 0});
    Coil(103, 0);
    Coils(2020, {1, 0});
    EXPECT_THAT(m_Link->Calls(),
                ElementsAre("MoveLinear 1.5 -3 4.5 -6 7.5 -9 19.5 -21 22.5 25", "StartMoveTo",
                            "MoveJoint 10.5 -12 13.5 -15 16.5 -18 19.5 -21 22.5 25", "StartMoveTo"));

    m_Link->ClearCalls();
    // 102 has stood at 1 since the write in which 100 won, so it needs a 0 before it can give an
    // edge.
    Coil(102, 0);
    Coil(102, 1);
    Coil(2021, 1);
    EXPECT_THAT(m_Link->Calls(),
                ElementsAre("MoveRelativeTool 1.5 -3 4.5 -6 7.5 -9 19.5 -21 22.5 25", "StartMoveTo",
                            "MoveRelativeJoint 10.5 -12 13.5 -15 16.5 -18 19.5 -21 22.5 25", "StartMoveTo"));

    m_Link->ClearCalls();
    Coil(107, 1);
    Coil(2022, 1);
    EXPECT_THAT(m_Link->Calls(), ElementsAre("StopMoveTo", "StopMoveTo"));
}

TEST_F(CoilServer, ZeroTorqueIsALevelProgramAndBrowserCoilsAreEdges)
{
    // A level coil passes on every write, so the repeated 1 calls again, though its line is logged
    // only once. The 0 to 2024 switches the mode off without that coil ever having been 1.
    Coil(111, 1);
    Coil(111, 1);
    Coil(2024, 0);
    EXPECT_THAT(m_Link->Calls(), ElementsAre("SetZeroTorqueMode 1", "SetZeroTorqueMode 1", "SetZeroTorqueMode 0"));
    EXPECT_EQ(m_Log.Count("Modbus: Zero torque mode requested"), 1u);
    EXPECT_EQ(m_Log.Count("Modbus: Disabling zero torque mode requested"), 1u);

    m_Link->ClearCalls();
    Coils(122, {1, 1, 1});
    // The 0 makes no call; it only puts 2028 at a known level before the edge that starts the
    // program.
    Coil(2028, 0);
    Coil(2028, 1);
    EXPECT_THAT(m_Link->Calls(), ElementsAre("StartProgram", "PauseProgram 3", "StopProgram 3", "StartProgram"));
    EXPECT_EQ(m_Log.Count("Modbus: Pause program"), 1u);

    // Both interpreters need a loaded program first, or the unload checks below would pass without
    // any unload.
    ASSERT_EQ(m_Robot->GetIPO().LoadProgramSynchronous("main.xml", true), 0);
    ASSERT_EQ(m_Robot->GetLogicIPO().LoadProgramSynchronous("logic.xml", true), 0);
    Coil(130, 1); // a/ to logic.xml
    EXPECT_EQ(m_Robot->GetIPO().Browser().GetSelection(), 1);
    // One request unloads both programs, 135 the robot's and 136 the logic one, and two saves are
    // expected in all.
    Coils(135, {1, 1});
    EXPECT_FALSE(m_Robot->GetIPO().IsProgramLoaded());
    EXPECT_FALSE(m_Robot->GetLogicIPO().IsProgramLoaded());
    EXPECT_EQ(m_Saves.load(), 2);
    EXPECT_TRUE(m_Log.Has("Modbus: Unload robot program requested", LogLevel::INFO));
    EXPECT_TRUE(m_Log.Has("Modbus: Unload logic program requested", LogLevel::INFO));
}

TEST_F(CoilServer, SignalAndOutputBlocksApplyEveryWrittenCoil)
{
    // The write begins below the signals, which start at 200: 198 and 199 are set and still cause
    // no call, and 201 becomes signal 1. Zeros are passed on as well, because these coils are
    // levels and not edges.
    Coils(198, {1, 1, 0, 1, 0});
    std::vector<std::uint8_t> outputs(66, 0);
    outputs[2] = 1;
    outputs[65] = 1; // 363
    // This write crosses from one block into the next. 298 and 299 are signals 98 and 99, 300 is
    // output 0, and index 65 is 363, the last output.
    Coils(298, outputs);
    const auto calls = m_Link->Calls();
    EXPECT_THAT(calls,
                ElementsAre("SetGlobalSignal 0 0", "SetGlobalSignal 1 1", "SetGlobalSignal 2 0", "SetGlobalSignal 98 0",
                            "SetGlobalSignal 99 0", "SetManualDOut 0 1", "SetManualDOut 1 0", "SetManualDOut 2 0",
                            "SetManualDOut 3 0", "SetManualDOut 4 0", "SetManualDOut 5 0", "SetManualDOut 6 0",
                            "SetManualDOut 7 0", "SetManualDOut 8 0", "SetManualDOut 9 0", "SetManualDOut 10 0",
                            "SetManualDOut 11 0", "SetManualDOut 12 0", "SetManualDOut 13 0", "SetManualDOut 14 0",
                            "SetManualDOut 15 0", "SetManualDOut 16 0", "SetManualDOut 17 0", "SetManualDOut 18 0",
                            "SetManualDOut 19 0", "SetManualDOut 20 0", "SetManualDOut 21 0", "SetManualDOut 22 0",
                            "SetManualDOut 23 0", "SetManualDOut 24 0", "SetManualDOut 25 0", "SetManualDOut 26 0",
                            "SetManualDOut 27 0", "SetManualDOut 28 0", "SetManualDOut 29 0", "SetManualDOut 30 0",
                            "SetManualDOut 31 0", "SetManualDOut 32 0", "SetManualDOut 33 0", "SetManualDOut 34 0",
                            "SetManualDOut 35 0", "SetManualDOut 36 0", "SetManualDOut 37 0", "SetManualDOut 38 0",
                            "SetManualDOut 39 0", "SetManualDOut 40 0", "SetManualDOut 41 0", "SetManualDOut 42 0",
                            "SetManualDOut 43 0", "SetManualDOut 44 0", "SetManualDOut 45 0", "SetManualDOut 46 0",
                            "SetManualDOut 47 0", "SetManualDOut 48 0", "SetManualDOut 49 0", "SetManualDOut 50 0",
                            "SetManualDOut 51 0", "SetManualDOut 52 0", "SetManualDOut 53 0", "SetManualDOut 54 0",
                            "SetManualDOut 55 0", "SetManualDOut 56 0", "SetManualDOut 57 0", "SetManualDOut 58 0",
                            "SetManualDOut 59 0", "SetManualDOut 60 0", "SetManualDOut 61 0", "SetManualDOut 62 0",
                            "SetManualDOut 63 1"));
    m_Link->ClearCalls();
    // Called directly because the Coil helper asserts success, while libmodbus returns -1 for an
    // exception reply. The Sync after it shows that the connection still serves, and gives a
    // wrongly started handler time to leave its call.
    EXPECT_EQ(modbus_write_bit(**m_Client, 2100, 1), -1) << "past the table";
    Sync();
    EXPECT_THAT(m_Link->Calls(), IsEmpty());
}

// ---- Real peers ------------------------------------------------------------------------

TEST_F(CoilServer, MbpollReadsHeaderAndSignedPoseLowWordFirst)
{
    DataTypes::RobotState state;
    // Row 0, column 3 is the x position. -1.5 times 100 is -150, which as 32 bits has the low word
    // 65536 - 150 = 65386 and the high word 65535.
    state.tcp(0, 3) = -1.5f;
    m_Link->SetState(state);
    bool ok = false;
    // Type 3 reads input registers, -0 makes the references count from 0 so that they equal the
    // map's addresses, and -1 polls once, without which mbpoll would go on polling.
    std::string out = RunMbpoll(m_Port, {"-t", "3", "-r", "0", "-c", "4", "-0", "-1"}, ok);
    ASSERT_TRUE(ok) << out;
    for (const char* line : {"[0]: \t980", "[1]: \t15", "[2]: \t0", "[3]: \t5"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // The same two registers are read as one signed number and then as separate words, which
    // proves both the value and the word order.
    out = RunMbpoll(m_Port, {"-t", "3:int", "-r", "130", "-c", "1", "-0", "-1"}, ok);
    EXPECT_NE(out.find("[130]: \t-150"), std::string::npos) << out;
    out = RunMbpoll(m_Port, {"-t", "3", "-r", "130", "-c", "2", "-0", "-1"}, ok);
    EXPECT_NE(out.find("[130]: \t65386"), std::string::npos) << out;
    EXPECT_NE(out.find("[131]: \t65535"), std::string::npos) << out;
}

TEST_F(CoilServer, PymodbusDrivesVelocityByteOrderAndProgramLoads)
{
    // Coil 150 switches the byte order of texts. While it is set, the script packs the first
    // character into the high byte, so "ma" travels as 0x6D61; after it is cleared, the browser
    // text is unpacked with the first character in the low byte. Each assert in the script ends it
    // with an error if a write is refused.
    bool ok = false;
    const std::string out =
        RunPython("import logging, struct\n"
                  "logging.disable(logging.CRITICAL)\n"
                  "from pymodbus.client import ModbusTcpClient\n"
                  "c = ModbusTcpClient('127.0.0.1', port=" +
                      std::to_string(m_Port) +
                      ", timeout=30)\n"
                      "assert c.connect()\n"
                      "def text(s, swapped):\n"
                      "    b = s.encode().ljust(64, b'\\0')\n"
                      "    return list(struct.unpack('>32H' if swapped else '<32H', b))\n"
                      "assert not c.write_registers(181, [25, 0], slave=1).isError()\n"
                      "print('mirror', c.read_holding_registers(2099, 2, slave=1).registers)\n"
                      "assert not c.write_coil(150, True, slave=1).isError()\n"
                      "assert not c.write_registers(267, text('main.xml', True), slave=1).isError()\n"
                      "assert not c.write_registers(187, [5000], slave=1).isError()\n"
                      "assert not c.write_coil(150, False, slave=1).isError()\n"
                      "r = c.read_input_registers(333, 32, slave=1).registers\n"
                      "print('browser', struct.pack('<32H', *r).rstrip(b'\\0').decode())\n",
                  ok);
    ASSERT_TRUE(ok) << out;
    // 25 in register 181 means 2.5. The same pair must read back at 2099, which the mirror line
    // checks.
    EXPECT_THAT(m_Link->Calls(), Contains("SetVelocityE1 2.5"));
    EXPECT_NE(out.find("mirror [25, 0]"), std::string::npos) << out;
    EXPECT_NE(out.find("browser a/"), std::string::npos) << out;
    // The name comes out whole only if the swapped bytes were put back in order.
    EXPECT_TRUE(m_Log.Has("Modbus: Loading motion program 'main.xml' requested", LogLevel::INFO));
    // The override has a scale of 0.01: 5000 in register 187 is 50 percent.
    EXPECT_FLOAT_EQ(m_Robot->GetOverride(), 50.0f);
    EXPECT_EQ(m_Saves.load(), 2);
    // The load may finish after the reply to the write that asked for it, so the result is polled
    // for and not checked once.
    EXPECT_TRUE(Eventually([&] { return m_Robot->GetIPO().IsProgramLoaded(); }));
}

} // namespace
