// The CANopen module registry: adding, updating, replacing and removing
// external axes and I/O modules, the channel numbering, the node-id map.

#include "CanOpenProtocolRig.h"

namespace {

// Drives the registry through its add, replace, remove and look-up calls on a protocol that has
// already read a valid robot file with six joints. Modules are numbered in one row, robot joints
// first, then external axes, then I/O modules, so the first external axis is rig.Axis(6). A
// separate map leads from node id to module and has to follow every change tested here. Results
// are checked both in the module objects and in the relayed log lines, which DrainRelay hands over
// and clears, so the place of each drain decides which lines a check sees.
class CanOpenRegistryTest : public CanOpenTest {
protected:
    void SetUp() override
    {
        // The base set-up has to run before the robot file is read, and the lines of that read are
        // drained so that a test's first check sees only its own.
        CanOpenTest::SetUp();
        rig.InitValid();
        DrainRelay();
    }
    ProtocolRig rig;
};

} // namespace

TEST_F(CanOpenRegistryTest, ExternalAxes)
{
    auto& p = *rig.protocol;
    struct Refused {
        int id;
        const char* line;
    };
    // The ids lie just outside both ends of 1..127, plus a negative one, which is printed in
    // decimal. Each must log exactly one line and leave the count at 0.
    for (const Refused& r : {Refused{0, "CANopen: CAN ID 0x00 for External Joint is out of range (1..127)"},
                             Refused{128, "CANopen: CAN ID 0x80 for External Joint is out of range (1..127)"},
                             Refused{-3, "CANopen: CAN ID -3 for External Joint is out of range (1..127)"}}) {
        p.AddExternalJoint(External(r.id), -1);
        EXPECT_EQ(p.GetExternalAxisCount(), 0u);
        EXPECT_THAT(DrainRelay(), ElementsAre(RelayedEntry{LogLevel::ERROR, r.line}));
    }
    // Index -1 appends. The 7 on the next call is past the end of the list and appends too, so
    // node 127 becomes external joint 1.
    p.AddExternalJoint(External(1, ExternalAxis::Velocity, 12.5, 200), -1);
    p.AddExternalJoint(External(127, ExternalAxis::Torque), 7);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("   External Joint 0: CAN ID 0x01 - GearScale 200.000 - Type velocity",
                            "   External Joint 1: CAN ID 0x7F - GearScale 100.000 - Type torque"));
    ASSERT_EQ(p.GetExternalAxisCount(), 2u);
    auto first = rig.Axis(6);
    EXPECT_EQ(first->m_ControlMode.load(), Zorvan::Hardware::AxisModule::Velocity);
    EXPECT_EQ(first->m_MaxVelocity, 12.5);
    EXPECT_EQ(first->m_GearZero, 0.0);
    EXPECT_EQ(first->m_ErrorCode.load(), JointErrorCode::ModuleDead);
    EXPECT_EQ(rig.Axis(7)->m_ControlMode.load(), Zorvan::Hardware::AxisModule::Torque);

    // The same id at an index: mode and gear scale in the same object.
    first->m_Referenced = true;
    p.AddExternalJoint(External(1, ExternalAxis::Position, 0, 300), 0);
    // The module object must stay the same one, so whoever holds a pointer to it sees the new mode
    // and scale, and the referenced flag survives.
    EXPECT_EQ(rig.Axis(6), first);
    EXPECT_EQ(first->m_ControlMode.load(), Zorvan::Hardware::AxisModule::Position);
    EXPECT_EQ(first->m_GearScale, 300.0);
    EXPECT_EQ(first->CountsToPosition(3000), 10.0) << "the reader's copy of the gear follows";
    EXPECT_TRUE(first->m_Referenced.load());
    // Another id replaces.
    p.AddExternalJoint(External(2), 0);
    // A different node id gets a fresh object; the old pointer no longer belongs to the registry.
    EXPECT_NE(rig.Axis(6), first);
    EXPECT_EQ(rig.Axis(6)->m_CanId.GetValue(), 2);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("   Updating External Joint 0: CAN ID 0x01 - GearScale 300.000 - Type position",
                            "   Replacing External Joint 0: CAN ID 0x02 - GearScale 100.000 - Type position"));

    // A fourth would write past the state's three slots; a gear scale of 0
    // would divide positions by zero.
    p.AddExternalJoint(External(3), -1);
    // Nodes 2, 127 and 3 fill the three places by now, so node 4 is refused. The call after it
    // aims at index 1, and its refusal must leave node 127 there, as the last check of this test
    // confirms.
    p.AddExternalJoint(External(4), -1);
    p.AddExternalJoint(External(9, ExternalAxis::Position, 0, 0), 1);
    EXPECT_EQ(p.GetExternalAxisCount(), 3u);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("CANopen: Cannot add more than 3 external axes, CAN ID 0x04 not added!",
                            "CANopen: GearScale 0 of External Joint with CAN ID 0x09 is not usable, not added"));

    // For removal -1 means the last axis, here node 3. Index 7 is past the end and removes
    // nothing, unlike in AddExternalJoint, where it appends.
    p.RemoveExternalJoint(-1);
    p.RemoveExternalJoint(7);
    EXPECT_EQ(p.GetExternalAxisCount(), 2u);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("Removing external axis with ID 0x03"));
    EXPECT_EQ(p.GetModules()->m_IdMap[3], nullptr);
    EXPECT_EQ(p.GetModules()->m_IdMap[127], rig.Axis(7));
}

TEST_F(CanOpenRegistryTest, IoModulesAndTheirNumbers)
{
    auto& p = *rig.protocol;
    p.AddDIOModule(CanId(0u), 8, 8, -1);
    p.AddDIOModule(Zorvan::Hardware::DeviceID(128u), 8, 8, -1);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::ERROR),
                ElementsAre("CANopen: CAN ID 0x00 for DIO module is out of range (1..127)",
                            "CANopen: CAN ID 128 for DIO module is out of range (1..127)"));
    // The first line still shows the requested 70 inputs because it is logged before the limit is
    // applied. The negative output count becomes 0 without an error.
    p.AddDIOModule(CanId(20u), 70, -3, -1);
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::INFO, "Adding DIO module with CAN ID 0x14, 70 inputs, 0 outputs"},
                            RelayedEntry{LogLevel::ERROR, "CANopen DIO input count limited from 70 to 64"}));
    EXPECT_EQ(rig.Dio(0)->m_InputCount, 64);
    EXPECT_EQ(rig.Dio(0)->m_OutputCount, 0);
    auto module = rig.Dio(0);
    // Unlike an external joint, an I/O module is not updated by a second add with its own id: the
    // 8 and 8 given here are ignored and nothing is logged.
    p.AddDIOModule(CanId(20u), 8, 8, 0);
    EXPECT_EQ(rig.Dio(0), module) << "the same id keeps module and counts";
    EXPECT_EQ(module->m_InputCount, 64);
    EXPECT_THAT(DrainRelay(), IsEmpty());

    // The log counts I/O modules from 1, so index 0 appears as module 1. Index 9 further down is
    // past the end and appends.
    p.AddDIOModule(CanId(21u), 8, 8, 0);
    p.AddDIOModule(CanId(22u), 16, 4, -1);
    p.AddDIOModule(CanId(23u), 4, 4, 9);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO),
                ElementsAre("Replacing DIO module 1, CAN ID old: 0x14 new: 0x15, 8 inputs, 8 outputs",
                            "Adding DIO module with CAN ID 0x16, 16 inputs, 4 outputs",
                            "Adding DIO module with CAN ID 0x17, 4 inputs, 4 outputs"));
    std::vector<int> inputs, outputs, stateInputs;
    for (unsigned n = 0; n < 3; ++n) {
        inputs.push_back(rig.Dio(n)->m_FirstInput);
        outputs.push_back(rig.Dio(n)->m_FirstOutput);
        stateInputs.push_back(rig.Dio(n)->m_FirstInputIndex);
    }
    // Each module starts where the one before it ends: input counts 8, 16, 4 give 0, 8, 24 and
    // output counts 8, 4, 4 give 0, 8, 12. The 64 inputs of the replaced node 20 no longer count.
    EXPECT_EQ(inputs, (std::vector<int>{0, 8, 24}));
    EXPECT_EQ(outputs, (std::vector<int>{0, 8, 12}));
    // These indices do not depend on the input counts: they start at 20 and go up by 10 per
    // module.
    EXPECT_EQ(stateInputs, (std::vector<int>{20, 30, 40}));

    p.RemoveDIOModule(-1);
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::INFO), ElementsAre("Removing DIO module with ID 0x17"));
    const auto before = p.GetModules();
    p.RemoveDIOModule(5);
    EXPECT_EQ(p.GetDigitalIOModuleCount(), 2u);
    EXPECT_NE(p.GetModules(), before) << "the id map is rebuilt all the same";
    EXPECT_THAT(DrainRelay(), IsEmpty());
    EXPECT_EQ(p.GetModules()->m_IdMap[23], nullptr);
    EXPECT_EQ(p.GetModules()->m_IdMap[22], rig.Dio(1));
}

TEST_F(CanOpenRegistryTest, LookUpsAndTheIdMap)
{
    auto& p = *rig.protocol;
    EXPECT_EQ(p.GetRobotAxisCount(), 6u);
    EXPECT_EQ(p.GetRobotAxis(5)->m_GearZero, -250.0);
    // The part after the prefix is libstdc++'s own text for a failed vector::at, so these
    // expectations are tied to that standard library.
    ZorvanTest::ExpectThrowText<std::out_of_range>([&] { p.GetRobotAxis(6); },
                                                   "tried to access invalid robot axis number: vector::_M_range_check: "
                                                   "__n (which is 6) >= this->size() (which is 6)");
    ZorvanTest::ExpectThrowText<std::out_of_range>(
        [&] { p.GetExternalAxis(0); },
        "tried to access invalid external axis number: "
        "vector::_M_range_check: __n (which is 0) >= this->size() (which is 0)");
    ZorvanTest::ExpectThrowText<std::out_of_range>(
        [&] { p.GetDigitalIOModule(2); },
        "tried to access invalid digital IO module number: "
        "vector::_M_range_check: __n (which is 2) >= this->size() (which is 0)");
    // Two modules on node 7 (robot joint 2 and an I/O module): the later wins.
    p.AddDIOModule(CanId(7u), 8, 8, -1);
    EXPECT_EQ(p.GetModules()->m_IdMap[7], rig.Dio(0));
    EXPECT_EQ(p.GetModules()->m_IdMap[5], rig.Axis(0));
    // Only the node id map loses joint 2. Look-up by number goes by position, and with six joints
    // and no external axis the I/O module is number 6.
    EXPECT_EQ(p.GetModule(6), rig.Dio(0));
}

TEST_F(CanOpenRegistryTest, ChangesSwitchEnabledMotorsOffFirst)
{
    auto& p = *rig.protocol;
    EXPECT_FALSE(p.IsMotorsEnabled());
    for (unsigned n = 0; n < 6; ++n) {
        // Both are needed: a joint starts as ModuleDead, which keeps it off whatever its status
        // word says.
        rig.Axis(n)->m_ErrorCode.store(JointErrorCode::NoError);
        rig.Axis(n)->StoreStatusWord(0x0237);
    }
    EXPECT_TRUE(p.IsMotorsEnabled());
    p.AddExternalJoint(External(40), -1);
    // The new axis starts as ModuleDead as well, so it is brought to the same enabled state as the
    // joints before the next change.
    rig.Axis(6)->m_ErrorCode.store(JointErrorCode::NoError);
    rig.Axis(6)->StoreStatusWord(0x0237);
    p.AddDIOModule(CanId(41u), 8, 8, -1);
    p.RemoveDIOModule(0);
    p.RemoveExternalJoint(0);
    // (The walks of the drives to switched_on log lines of their own.)
    std::vector<std::string> lines;
    for (const std::string& line : TextsOf(DrainRelay(), LogLevel::INFO))
        if (line.rfind("CANopen: Joint", 0) != 0)
            lines.push_back(line);
    // TakeTrace has to come first, as the check below reads the frames from rig.traceFrames.
    rig.TakeTrace();
    // An SDO write to node 5 (0x600 + 5): 0x2B announces two data bytes, 0x40 0x60 is object
    // 0x6040 with its low byte first, and the value 0x0007 takes an enabled drive back to switched
    // on.
    EXPECT_THAT(FramesTo(rig.traceFrames, 0x605), testing::Contains(Bytes{0x2B, 0x40, 0x60, 0, 0x07, 0, 0, 0}))
        << "switched off by switched_on";
    // The disabling line must come before the line of the change itself, once for each of the four
    // changes.
    EXPECT_THAT(lines,
                ElementsAre("Disabling motors due to configuration change",
                            "   External Joint 0: CAN ID 0x28 - GearScale 100.000 - Type position",
                            "Disabling motors due to configuration change",
                            "Adding DIO module with CAN ID 0x29, 8 inputs, 8 outputs",
                            "Disabling motors due to configuration change", "Removing DIO module with ID 0x29",
                            "Disabling motors due to configuration change", "Removing external axis with ID 0x28"));
    // A drive that is only switched on, or dead, is off.
    rig.Axis(0)->StoreStatusWord(0x0233);
    // One joint that is not enabled is enough to make the answer false for the whole robot.
    EXPECT_FALSE(p.IsMotorsEnabled());
    rig.Axis(0)->StoreStatusWord(0x0237);
    rig.Axis(0)->m_ErrorCode.store(JointErrorCode::ModuleDead);
    EXPECT_FALSE(p.IsMotorsEnabled());
}

// CANopen drives robot joints, external axes and I/O modules only. A bus
// gripper or the wheels of a platform handed to it are not driven: each is
// refused with an error naming it, and nothing claims to drive it.
TEST_F(CanOpenRegistryTest, ToolAndPlatformAxesAreRefusedByName)
{
    auto& p = *rig.protocol;
    p.AddTool(Zorvan::Hardware::DeviceID(24u), 1.5f, -2.0f, 0);
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::ERROR,
                                         "CANopen: Tool axis with CAN ID 0x18 not supported on CANopen, "
                                         "the gripper is not driven"}));
    p.AddPlatform(std::make_shared<ZorvanTest::Wheels>(std::vector<int>{0x70, 0x7F}, 20.0f));
    EXPECT_THAT(DrainRelay(),
                ElementsAre(RelayedEntry{LogLevel::ERROR,
                                         "CANopen: Platform axis 0 with CAN ID 0x70 not supported on "
                                         "CANopen, the wheel is not driven"},
                            RelayedEntry{LogLevel::ERROR,
                                         "CANopen: Platform axis 1 with CAN ID 0x7F not supported on "
                                         "CANopen, the wheel is not driven"}));
    // A null platform is accepted and ignored without a log line.
    p.AddPlatform(nullptr);
    EXPECT_THAT(DrainRelay(), IsEmpty());
    EXPECT_EQ(p.GetToolAxisCount(), 0u);
    EXPECT_EQ(p.GetPlatformAxisCount(), 0u);
    EXPECT_EQ(p.GetAllAxisCount(), 6u);
    // The refused ids must not reach the map either, or frames from these nodes would find a
    // module.
    for (unsigned id : {0x18u, 0x70u, 0x7Fu})
        EXPECT_EQ(p.GetModules()->m_IdMap[id], nullptr) << id;
}
