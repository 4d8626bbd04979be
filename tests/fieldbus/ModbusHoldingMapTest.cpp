// The holding register map on the simulated arm, called on a mapping
// directly: settings and commands, velocity pairs, bit fields, program
// loads with their names, the browser, program variables and mirrors.
#include "RobotMapTestSupport.h"

#include <gmock/gmock.h>

using namespace ZorvanTest;
using testing::ElementsAre;
using testing::IsEmpty;
using Zorvan::Logging::LogLevel;
using Zorvan::Modbus::ModbusServer;
using Zorvan::Modbus::RobotMap;
using Zorvan::Programs::IPO;

namespace {

// Adds nothing to the shared fixture; the separate name gives these tests a suite of their own.
class HoldingMap : public RobotMapTest {};

TEST_F(HoldingMap, OverrideSavesOnlyOnAChange)
{
    // The saves are a running total over the steps, not a count per step, so a repeated total
    // means that the step saved nothing.
    struct Step {
        std::uint16_t value;
        float percent;
        int saves;
    };
    // Set directly on the robot to give a known start; the first step expects a total of 1, so
    // this call must not show up in the count.
    m_Robot->SetOverride(100.0f);
    // One count is 0.01 percent, so 5000 means 50. Repeating it, or writing 5005, leaves the
    // override at 50 without another save. Values above 10000 end at 100 percent: 20000 and 65535
    // both do.
    for (const Step step : {Step{5000, 50.0f, 1}, Step{5000, 50.0f, 1}, Step{5005, 50.0f, 1}, Step{20000, 100.0f, 2},
                            Step{0, 0.0f, 3}, Step{65535, 100.0f, 4}}) {
        WriteHolding(187, {step.value});
        EXPECT_FLOAT_EQ(m_Robot->GetOverride(), step.percent) << step.value;
        EXPECT_EQ(m_Saves.load(), step.saves) << step.value;
    }
    // Written through the upper copy, then read at both addresses: either one reports the robot's
    // override, 25.5 percent as 2550.
    WriteHolding(2105, {2550});
    ReadHolding(187, 1);
    ReadHolding(2105, 1);
    EXPECT_EQ(HR()[187], 2550);
    EXPECT_EQ(HR()[2105], 2550);
}

TEST_F(HoldingMap, VelocityPairsMirrorAndReachTheAxisOnce)
{
    // A velocity is a signed 32-bit value in tenths, low word first, so {25, 0} is 2.5. Both words
    // arrive in one write and must give a single call, not one per register.
    WriteHolding(181, {25, 0});
    EXPECT_THAT(m_Link->Calls(), ElementsAre("SetVelocityE1 2.5"));
    EXPECT_EQ(HR()[2099], 25);
    EXPECT_EQ(HR()[2100], 0);

    m_Link->ClearCalls();
    WriteHolding(183, {65535, 65535});
    WriteHolding(2104, {0}); // the high word alone: with the stored low word 2103
    // Puts the low word in place without a map call. The following write of the high word then
    // combines to 0xFFFFFFF6, which is -10 or a velocity of -1. The earlier write of 0 to the same
    // high word found a low word of 0 and gave 0.
    HR()[2103] = 0xFFF6;
    WriteHolding(2104, {0xFFFF});
    EXPECT_THAT(m_Link->Calls(), ElementsAre("SetVelocityE2 -0.1", "SetVelocityE3 0", "SetVelocityE3 -1"));
    // The lower copy receives both words, also the low one that was not part of the write.
    EXPECT_EQ(HR()[185], 0xFFF6);
    EXPECT_EQ(HR()[186], 0xFFFF);

    // The read starts at 182, the high word of the first pair, yet both words and the upper copy
    // are refreshed. -12.34 arrives as -123.
    m_Link->velocities = {-12.34f, 0.0f, 3.0f};
    ReadHolding(182, 5);
    EXPECT_EQ(RobotMap::GetInt32(HR() + 181), -123);
    EXPECT_EQ(RobotMap::GetInt32(HR() + 2099), -123);
    EXPECT_EQ(RobotMap::GetInt32(HR() + 185), 30);
}

TEST_F(HoldingMap, MotionModeMapsUnknownValuesToJoint)
{
    // The mode is first moved away from Joint, so the fallback for the unknown value 7 is a
    // visible change. Writing at one address and reading at the other also shows that both stand
    // for the same setting.
    WriteHolding(188, {2});
    EXPECT_EQ(m_Robot->GetMotionMode(), Zorvan::MotionType::CartTool);
    ReadHolding(2106, 1);
    EXPECT_EQ(HR()[2106], 2);
    WriteHolding(2106, {7});
    EXPECT_EQ(m_Robot->GetMotionMode(), Zorvan::MotionType::Joint);
}

TEST_F(HoldingMap, SignalAndOutputBitFields)
{
    // Register 206 starts at signal 96, and only the signals up to 99 may be set: the upper twelve
    // bits of 0xFFFF must cause no call.
    WriteHolding(206, {0xFFFF});
    EXPECT_THAT(m_Link->Calls(),
                ElementsAre("SetGlobalSignal 96 1", "SetGlobalSignal 97 1", "SetGlobalSignal 98 1",
                            "SetGlobalSignal 99 1"));
    m_Link->ClearCalls();
    WriteHolding(207, {0x0005});
    // Outputs whose bit is 0 are sent too, so a write sets the state of all 16 and does not merely
    // switch some on.
    std::vector<std::string> expected;
    for (int k = 0; k < 16; ++k)
        expected.push_back("SetManualDOut " + std::to_string(k) + (k == 0 || k == 2 ? " 1" : " 0"));
    EXPECT_EQ(m_Link->Calls(), expected);

    // Read back from the published state, not from what was written.
    DataTypes::RobotState state;
    state.dOuts[0] = state.dOuts[2] = true;
    // Signal 17 is bit 1 of the second register, 200 + 17 / 16 = 201, hence 2. Signal 99 is bit 3
    // of register 206, hence 8.
    state.gSigs[17] = state.gSigs[99] = true;
    m_Link->SetState(state);
    // A leftover value that the read has to clear, as none of the outputs behind this register is
    // on.
    HR()[208] = 0xFFFF;
    ReadHolding(200, 11);
    EXPECT_EQ(HR()[201], 2);
    EXPECT_EQ(HR()[206], 8);
    EXPECT_EQ(HR()[207], 5);
    EXPECT_EQ(HR()[208], 0);
}

TEST_F(HoldingMap, RunCommandActsOnEveryWrite)
{
    // The command is not compared with the last one: writing 1 twice starts twice. 2 pauses; 0 and
    // the unknown 7 both stop.
    for (std::uint16_t value : {1, 1, 2, 7, 0})
        WriteHolding(260, {value});
    EXPECT_THAT(m_Link->Calls(),
                ElementsAre("StartProgram", "StartProgram", "PauseProgram 3", "StopProgram 3", "StopProgram 3"));
    // The last value written was 0, and the read returns the run state, in which 0 also means
    // stopped.
    ReadHolding(260, 1);
    EXPECT_EQ(HR()[260], 0); // stopped
}

TEST_F(HoldingMap, ReplayModeChangesOnlyWhenDifferent)
{
    // Set behind the map's back, so the write of 2 finds the same mode and must neither log nor
    // save.
    m_Robot->GetIPO().m_ReplayMode.store(IPO::STEP);
    WriteHolding(261, {2});
    EXPECT_EQ(m_Saves.load(), 0);
    EXPECT_EQ(m_Log.CountContaining("Replaymode"), 0u);
    // 9 is no replay mode and falls back to SINGLE. That differs from STEP, so it counts as a
    // change, with one log entry and one save.
    WriteHolding(261, {9});
    EXPECT_EQ(m_Robot->GetIPO().m_ReplayMode.load(), IPO::SINGLE);
    EXPECT_TRUE(m_Log.Has("Modbus: Replaymode 'SINGLE' requested", LogLevel::INFO));
    EXPECT_EQ(m_Saves.load(), 1);
    WriteHolding(261, {1});
    ReadHolding(261, 1);
    EXPECT_EQ(HR()[261], 1);
    EXPECT_EQ(m_Saves.load(), 2);
}

TEST_F(HoldingMap, ProgramNamesLoadUnloadOrOnlySaveInBothByteOrders)
{
    for (const bool swapped : {false, true}) {
        // Coil 150 selects the byte order for texts and has to match the order in which the test
        // packs the name.
        T().coils[150] = swapped ? 1 : 0;
        // Counter and log are cleared in each pass because the checks that follow use absolute
        // totals.
        m_Saves = 0;
        m_Log.Clear();
        WriteHolding(267, Text("main.xml", swapped));
        EXPECT_TRUE(m_Log.Has("Modbus: Loading motion program 'main.xml' requested", LogLevel::INFO));
        // The write only starts the load, which finishes later, so the test waits until a program
        // is present and loading has ended.
        ASSERT_TRUE(
            Eventually([&] { return m_Robot->GetIPO().IsProgramLoaded() && !m_Robot->GetIPO().IsProgramLoading(); }));
        EXPECT_EQ(m_Saves.load(), 1);
        // Reading a single register from the middle of the name refreshes the whole text from 267
        // on.
        ReadHolding(280, 1);
        EXPECT_EQ(ModbusServer::StringFromRegisters(HR() + 267, 32, swapped), m_Robot->GetIPO().GetLoadedProgramName());

        // A missing file is not ignored: it unloads the current program, and that cleared state is
        // saved.
        WriteHolding(267, Text("missing.xml", swapped));
        EXPECT_TRUE(m_Log.Has("Modbus: Robot program file 'missing.xml' requested but does not exist, clearing "
                              "loaded program",
                              LogLevel::INFO));
        EXPECT_FALSE(m_Robot->GetIPO().IsProgramLoaded());
        EXPECT_EQ(m_Saves.load(), 2);

        // An empty name still saves, which brings the total of this pass to three.
        WriteHolding(267, Text("", swapped));
        EXPECT_EQ(m_Saves.load(), 3);
    }
    // The logic program: looked up in its own interpreter's folder.
    WriteHolding(299, Text("logic.xml", true));
    EXPECT_TRUE(m_Log.Has("Modbus: Loading logic program 'logic.xml' requested", LogLevel::INFO));
    ASSERT_TRUE(Eventually([&] { return m_Robot->GetLogicIPO().IsProgramLoaded(); }));
    // Coil 150 still holds 1 from the second pass of the loop, so the logic names are packed
    // swapped. A path into a subfolder is accepted and fails only because the file does not exist.
    WriteHolding(299, Text("a/missing.xml", true));
    EXPECT_TRUE(m_Log.Has("Modbus: Logic program file 'a/missing.xml' requested but does not exist, clearing "
                          "loaded program",
                          LogLevel::INFO));
    EXPECT_FALSE(m_Robot->GetLogicIPO().IsProgramLoaded());
}

TEST_F(HoldingMap, NamesOutsideTheProgramFolderAreRefusedWithoutAnyAction)
{
    // A program has to be loaded first; otherwise a refusal that wrongly cleared it would go
    // unnoticed.
    ASSERT_EQ(m_Robot->GetIPO().LoadProgramSynchronous("main.xml", true), 0);
    m_Root.WriteFile("Data/x.xml", "<Program/>");
    // A refusal differs from a missing file: it logs its own message, keeps the loaded program and
    // does not save. The third name begins inside the folder and leaves it only through the dots
    // that follow.
    for (const std::string name : {"../x.xml", "/etc/hostname", "a/../../x.xml"}) {
        m_Log.Clear();
        WriteHolding(267, Text(name, false));
        WriteHolding(299, Text(name, false));
        // Two entries, because the motion and the logic register refuse the same name with the
        // same wording.
        EXPECT_EQ(m_Log.CountContaining("Modbus: Program name '" + name + "' refused"), 2u) << name;
        EXPECT_TRUE(m_Robot->GetIPO().IsProgramLoaded()) << name;
    }
    EXPECT_EQ(m_Saves.load(), 0);

    // A tab makes the name empty: a save and nothing else.
    auto tabbed = Text("main.xml", false);
    // This register holds the third and fourth character. Unswapped, the low byte 0x74 ('t') comes
    // first and the tab 0x09 second, so the control character sits in the middle of the name.
    tabbed[1] = 0x0974; // "\tt"
    WriteHolding(267, tabbed);
    EXPECT_EQ(m_Saves.load(), 1);
    EXPECT_TRUE(m_Robot->GetIPO().IsProgramLoaded());
}

TEST_F(HoldingMap, BrowserSelectionWithinTheEntriesOnly)
{
    // The folder lists three entries, so 0 to 2 are valid and 2 is main.xml. Of the two writes
    // past the end, 3 is the first invalid index; both must leave the selection where it is.
    WriteHolding(332, {2});
    EXPECT_EQ(m_Robot->GetIPO().Browser().GetSelection(), 2);
    EXPECT_EQ(m_Robot->GetIPO().GetCurrentProgShowName(), "main.xml");
    WriteHolding(332, {9999});
    WriteHolding(332, {3});
    EXPECT_EQ(m_Robot->GetIPO().Browser().GetSelection(), 2);
    ReadHolding(332, 1);
    EXPECT_EQ(HR()[332], 2);
}

TEST_F(HoldingMap, NumberVariablesAreSigned16OnWriteAndUnsignedOnRead)
{
    m_Robot->GetProgramMemory().SetModbusVariablesEnabled(true);
    // 65535 is taken as the signed 16-bit value -1. On the way back a negative variable reads as
    // 0, so register 440 does not return what was written.
    WriteHolding(440, {65535, 300});
    WriteHolding(2002, {7});
    auto& memory = m_Robot->GetProgramMemory();
    EXPECT_DOUBLE_EQ(memory.GetVariable("mb_num_w1").m_Value, -1.0);
    EXPECT_DOUBLE_EQ(memory.GetVariable("mb_num_w2").m_Value, 300.0);
    EXPECT_DOUBLE_EQ(memory.GetVariable("mb_num_w3").m_Value, 7.0);
    ReadHolding(440, 3);
    // The numbers are reachable at 440 and at 2000. The third was written through 2002 and has to
    // appear in both blocks.
    ReadHolding(2000, 3);
    EXPECT_THAT(std::vector<std::uint16_t>(HR() + 440, HR() + 443), ElementsAre(0, 300, 7));
    EXPECT_THAT(std::vector<std::uint16_t>(HR() + 2000, HR() + 2003), ElementsAre(0, 300, 7));
}

TEST_F(HoldingMap, PositionSlotStoredWholeByItsMode)
{
    auto& memory = m_Robot->GetProgramMemory();
    memory.SetModbusVariablesEnabled(true);
    memory.Initialize(m_Robot->CloneKinematic(), nullptr);
    memory.SetModbusVariablesEnabled(true);

    // A reachable pose of the arm: its joints and the pose from them.
    memory.SetVariablePosJoint("probe", true, 10, -20, 30, 5, 40, -15, 0, 0, 0);
    // Storing joints also fills in the pose calculated from them, which gives the slot a pair of
    // joints and pose that belong together.
    const DataTypes::RobotState probe = memory.GetVariable("probe").m_State;
    // Tenths, rounded and stored as 16-bit two's complement: -20 becomes -200 and goes into the
    // register as 65336.
    auto r10 = [](double v) { return static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 10))); };
    // Offsets 0 to 5 hold the robot joints, 9 to 11 the position, 12 to 14 the angles and 15 the
    // mode. Offsets 6 to 8 stay 0.
    std::vector<std::uint16_t> slot(16, 0);
    for (unsigned k = 0; k < 6; ++k)
        slot[k] = r10(probe.targetJointPos[k]);
    slot[9] = r10(probe.tcp(0, 3));
    slot[10] = r10(probe.tcp(1, 3));
    slot[11] = r10(probe.tcp(2, 3));
    slot[12] = r10(probe.a);
    slot[13] = r10(probe.b);
    slot[14] = r10(probe.c);

    struct Case {
        std::uint16_t mode;
        bool stored;
        bool posePrecise; // the pose as written (else computed from the joints)
        bool jointsPrecise; // the joints as written (else computed from the pose)
    };
    // Mode 0 stores joints and pose as written, 1 takes the joints and calculates the pose, 2
    // takes the pose and calculates the joints, and 3 stores nothing.
    for (const Case c : {Case{0, true, true, true}, Case{1, true, false, true}, Case{2, true, true, false},
                         Case{3, false, false, false}}) {
        // Near the probe: the inverse solution starts from these joints.
        memory.SetVariablePosJoint("mb_pos_w1", true, 10.5, -19.5, 30.5, 5.5, 40.5, -14.5, 0, 0, 0);
        slot[15] = c.mode;
        // Copied straight into the registers, past the map, so nothing is stored until the call
        // for register 470 finds the complete slot.
        std::copy(slot.begin(), slot.end(), HR() + 456);
        // Only offset 14 written: the whole slot goes in.
        m_Map->WriteHoldingRegisters(Server(), T(), 470, 1);
        const DataTypes::RobotState stored = memory.GetVariable("mb_pos_w1").m_State;
        // With mode 3 the variable must keep the 10.5 it was given at the start of this pass; the
        // slot itself holds 10.0 for that joint.
        if (!c.stored) {
            EXPECT_FLOAT_EQ(stored.targetJointPos[0], 10.5f) << c.mode;
            continue;
        }
        if (c.jointsPrecise) {
            for (unsigned k = 0; k < 6; ++k)
                EXPECT_NEAR(stored.targetJointPos[k], static_cast<std::int16_t>(slot[k]) * 0.1, 1e-4)
                    << c.mode << " joint " << k;
        }
        if (c.posePrecise) {
            EXPECT_NEAR(stored.tcp(0, 3), static_cast<std::int16_t>(slot[9]) * 0.1, 1e-3) << c.mode;
            EXPECT_NEAR(stored.a, static_cast<std::int16_t>(slot[12]) * 0.1, 1e-3) << c.mode;
        }
        if (c.mode == 1) {
            // The pose computed from the joints as written.
            memory.SetVariablePosJoint("check", true, stored.targetJointPos[0], stored.targetJointPos[1],
                                       stored.targetJointPos[2], stored.targetJointPos[3], stored.targetJointPos[4],
                                       stored.targetJointPos[5], 0, 0, 0);
            EXPECT_NEAR(stored.tcp(2, 3), memory.GetVariable("check").m_State.tcp(2, 3), 1e-3);
        }
        // The joints are not compared with the slot, since one pose can be reached with different
        // joint values. Only the pose they lead to has to agree, within 0.001.
        if (c.mode == 2) {
            // Joints computed from the pose: their pose is the pose written.
            memory.SetVariablePosJoint("check", true, stored.targetJointPos[0], stored.targetJointPos[1],
                                       stored.targetJointPos[2], stored.targetJointPos[3], stored.targetJointPos[4],
                                       stored.targetJointPos[5], 0, 0, 0);
            const DataTypes::RobotState check = memory.GetVariable("check").m_State;
            EXPECT_NEAR(check.tcp(0, 3), static_cast<std::int16_t>(slot[9]) * 0.1, 1e-3);
            EXPECT_NEAR(check.tcp(1, 3), static_cast<std::int16_t>(slot[10]) * 0.1, 1e-3);
            EXPECT_NEAR(check.tcp(2, 3), static_cast<std::int16_t>(slot[11]) * 0.1, 1e-3);
        }
    }
}

TEST_F(HoldingMap, MirrorsAndPlainStorage)
{
    // The block at 130 appears again 1938 registers higher, and a write on either side reaches the
    // other at once: 130 goes to 2068, 2097 to 159.
    WriteHolding(130, {1, 2, 3});
    WriteHolding(2097, {9});
    EXPECT_THAT(std::vector<std::uint16_t>(HR() + 2068, HR() + 2071), ElementsAre(1, 2, 3));
    EXPECT_EQ(HR()[159], 9);

    // This pair is not symmetrical. A write to 2098 reaches 180 at once, but a write to 180 shows
    // up in 2098 only when 2098 is read.
    WriteHolding(2098, {777});
    EXPECT_EQ(HR()[180], 777);
    WriteHolding(180, {333});
    EXPECT_EQ(HR()[2098], 777) << "only at its next read";
    ReadHolding(2098, 1);
    EXPECT_EQ(HR()[2098], 333);

    // Changed directly in the lower block, without a write through the map. Reading one register
    // of the upper block brings the change across, for 2068 too, although the request names only
    // 2070.
    HR()[130] = 42;
    ReadHolding(2070, 1);
    EXPECT_EQ(HR()[2068], 42);

    m_Link->ClearCalls();
    // An address without a function just keeps its value: no call to the arm and no save.
    WriteHolding(1500, {1234});
    EXPECT_EQ(HR()[1500], 1234);
    EXPECT_THAT(m_Link->Calls(), IsEmpty());
    EXPECT_EQ(m_Saves.load(), 0);
}

TEST_F(HoldingMap, UpperBlockReadOfPoseAndJointsLeavesThePlcStorageAlone)
{
    DataTypes::RobotState state;
    state.tcp(0, 3) = 5.0f;
    state.targetJointPos[1] = -7.5f;
    m_Link->SetState(state);
    // Here registers 130 and 142 belong to the PLC, whereas in the input map the same addresses
    // carry pose and joints. Refreshing the upper pose and joint blocks must not spill into them.
    HR()[130] = 11;
    HR()[142] = 12;
    // Covers 2003 to 2127 in one request. Values are in hundredths, low word first: 5.0 gives 500
    // at 2032, and the second joint, two registers into its block at 2044, gives -750.
    ReadHolding(2003, 125);
    EXPECT_EQ(RobotMap::GetInt32(HR() + 2032), 500);
    EXPECT_EQ(RobotMap::GetInt32(HR() + 2046), -750);
    EXPECT_EQ(HR()[130], 11);
    EXPECT_EQ(HR()[142], 12);
    EXPECT_EQ(m_Log.CountContaining("Exception"), 0u);
}

} // namespace
