// Where a drive starts when it takes set-points again: enabled after a
// disable during motion, after a quick stop, after the error reset, after
// it restarted (with its whole configuration written again first). Every
// set-point the emulated drives receive is recorded and judged (none away
// from where a drive stands while it does not follow, none beyond the
// joint's velocity or acceleration limit once it does); the protocol is
// ticked by hand as the robot master ticks it, the commanded joints handed
// in as a caller would.

#include "CanOpenCycleSupport.h"

#include <algorithm>
#include <cmath>

namespace {

using namespace std::chrono_literals;
using namespace ZorvanTest::CanOpenCycle;
using ZorvanTest::AxisSetPointLimits;
using ZorvanTest::JudgeReceived;

constexpr auto Cycle = 20ms;
// The moves below stay under these (a 10 degree smooth move over a second:
// 15 degrees/s, 60 degrees/s² at most).
constexpr double Velocity = 20;
constexpr double Acceleration = 100;

struct StartSetup {
    const char* name;
    AxisModuleCanOpen::CANopenProfile profile;
    bool pdo;
};

class CanOpenStartTest : public ZorvanTest::CanOpenTest, public testing::WithParamInterface<StartSetup> {
protected:
    void Build()
    {
        cell = std::make_unique<Cell>(GetParam().profile, GetParam().pdo, false);
        for (unsigned node : cell->nodes)
            cell->rig.emulator.Update(node, [](auto& n) { n.recordSetPoints = true; });
        Tick();
        Tick();
    }
    std::vector<std::string> Tick() { return cell->Tick(state, Cycle); }
    // A smooth move of joint j by `by` over `ticks` cycles, from the
    // commanded position; only the first `run` cycles of it when given.
    void Move(unsigned j, double by, int ticks, int run = -1)
    {
        const double from = state.targetJointPos[j];
        for (int t = 1; t <= (run < 0 ? ticks : run); ++t) {
            const double s = static_cast<double>(t) / ticks;
            state.targetJointPos[j] = static_cast<float>(from + by * s * s * (3 - 2 * s));
            Tick();
        }
    }
    // A tick in which a drive held where it stands (its command elsewhere)
    // takes nothing that moves it: it gets where it stands, the others
    // their commands, which are where they stand.
    void TickHeld(const std::string& why)
    {
        std::vector<std::int32_t> before;
        for (unsigned axis = 0; axis < cell->nodes.size(); ++axis)
            before.push_back(Position(axis));
        Tick();
        for (unsigned axis = 0; axis < cell->nodes.size(); ++axis)
            EXPECT_EQ(Position(axis), before[axis]) << "drive " << cell->nodes[axis] << ": " << why;
    }
    // The caller's re-sync: the commanded joints from the read-back.
    void Resync()
    {
        for (unsigned j = 0; j < 6; ++j)
            state.targetJointPos[j] = state.actualJointPos[j];
    }
    double Joint(unsigned axis, std::int32_t counts) const
    {
        const auto drive = cell->rig.Axis(axis);
        return (counts - drive->m_GearZero) / drive->m_GearScale;
    }
    std::int32_t Position(unsigned axis) const { return cell->rig.emulator.Position(cell->nodes[axis]); }
    // Every drive's recorded set-points against the limits.
    void ExpectJudged()
    {
        for (unsigned axis = 0; axis < cell->nodes.size(); ++axis) {
            const auto drive = cell->rig.Axis(axis);
            AxisSetPointLimits limits{drive->m_GearScale, drive->m_GearZero, Velocity, Acceleration, Cycle};
            EXPECT_THAT(JudgeReceived(cell->rig.emulator.Get(cell->nodes[axis]).received, limits), IsEmpty())
                << "drive " << cell->nodes[axis];
        }
    }

    std::unique_ptr<Cell> cell;
    DataTypes::RobotState state;
};

// A drive switched off during a move comes to rest elsewhere (it coasted,
// or someone pushed it); enabled again it starts there, not at the target
// it last had. The caller that does not re-sync gets no command through
// (the drive held where it stands, and one ERROR line), the one that does
// moves on from there.
TEST_P(CanOpenStartTest, EnabledAgainAfterADisableDuringMotion)
{
    Build();
    Move(0, 10, 50, 25); // half-way: moving at 15 degrees/s
    ASSERT_NEAR(Joint(0, Position(0)), state.targetJointPos[0], 1e-3);
    cell->rig.protocol->EnableMotors(false);
    ASSERT_FALSE(cell->rig.protocol->IsMotorsEnabled());
    const double commanded = state.targetJointPos[0];
    // Switched off, the drive comes to rest 3 degrees further.
    const std::int32_t rest = Position(0) + static_cast<std::int32_t>(3 * cell->rig.Axis(0)->m_GearScale);
    cell->rig.emulator.Update(5, [&](auto& n) { n.dictionary[{0x6064, 0}].value = static_cast<std::uint32_t>(rest); });
    for (int t = 0; t < 5; ++t)
        EXPECT_FALSE(cell->AnySetPoint(Tick()));

    DrainRelay();
    cell->rig.protocol->EnableMotors(true);
    ASSERT_TRUE(cell->rig.protocol->IsMotorsEnabled());
    EXPECT_EQ(Position(0), rest) << "enabled, the drive stays where it stands";
    for (int t = 0; t < 5; ++t) {
        TickHeld("the command is still " + std::to_string(commanded));
        EXPECT_EQ(Position(0), rest);
    }
    EXPECT_THAT(Lines(LogLevel::ERROR),
                ElementsAre(testing::StartsWith(
                    "CANopen: Joint 0x05 stands at 8.0000 since it was enabled; commanded 5.0000")));
    EXPECT_NEAR(state.actualJointPos[0], commanded + 3, 1e-3);

    Resync();
    Tick();
    EXPECT_TRUE(cell->AnySetPoint(Tick()));
    Move(0, -10, 50);
    Move(1, 5, 50);
    EXPECT_NEAR(Joint(0, Position(0)), commanded + 3 - 10, 1e-3);
    ExpectJudged();
}

// The quick stop's release and the error reset start the drives from where
// they stand too.
TEST_P(CanOpenStartTest, QuickStopReleaseAndResetStartWhereTheDrivesStand)
{
    Build();
    Move(2, 6, 50, 25);
    // A quick stop: the drive halts on its own, short of the target.
    const auto drive = cell->rig.Axis(2);
    cell->rig.protocol->SetControlWord(drive, HardwareProtocolCANopen::quick_stop_active);
    Tick();
    const std::int32_t halted = Position(2) - static_cast<std::int32_t>(drive->m_GearScale);
    cell->rig.emulator.Update(7, [&](auto& n) {
        n.dictionary[{0x6064, 0}].value = static_cast<std::uint32_t>(halted);
    });
    Tick();
    cell->rig.protocol->SetControlWord(drive, HardwareProtocolCANopen::operation_enabled);
    EXPECT_EQ(Position(2), halted);
    for (int t = 0; t < 3; ++t)
        TickHeld("quick stop released");
    Resync();
    Move(2, 2, 25);

    // A fault mid-move; the drive is pushed away while in fault; the reset
    // enables it again (it was enabled) where it then stands.
    Move(3, 4, 50, 12);
    cell->rig.emulator.Update(8, [](auto& n) { n.dictionary[{0x6041, 0}].value = 0x0218; });
    cell->rig.protocol->SDO().RequestSDO(CanId(8u), 0x6041, 0);
    Tick();
    const std::int32_t pushed = Position(3) - 2 * static_cast<std::int32_t>(cell->rig.Axis(3)->m_GearScale);
    cell->rig.emulator.Update(8, [&](auto& n) {
        n.dictionary[{0x6064, 0}].value = static_cast<std::uint32_t>(pushed);
    });
    cell->rig.protocol->ResetError();
    cell->rig.protocol->EnableMotors(true);
    ASSERT_TRUE(cell->rig.protocol->IsMotorsEnabled());
    EXPECT_EQ(Position(3), pushed);
    TickHeld("reset where it was pushed");
    Resync();
    Tick();
    Move(3, -4, 50);
    ExpectJudged();
}

// A drive that restarts mid-motion (boot-up, its object dictionary back to
// its defaults, its position too) is held and reported; the reset gives it
// the configuration of the connect again (heartbeat, the parameter file's
// entries for its node, PDOs, mode) and leaves it off; only then can it be
// enabled, and it starts where it stands.
TEST_P(CanOpenStartTest, RestartedDriveGetsItsWholeConfigurationBeforeItIsEnabled)
{
    Build();
    auto& rig = cell->rig;
    auto entry = [](int node, const char* index, int sub, int value) {
        return "<Parameter NodeID=\"" + std::to_string(node) + "\" Name=\"Limit\" AdressHex=\"" + index +
            "\" SubAdressHex=\"" + std::to_string(sub) + "\" SizeInByte=\"4\" ValueDec=\"" + std::to_string(value) +
            "\"/>";
    };
    rig.folder.WriteFile("Data/Robots/CANopenTest/CANopenParameter.xml",
                         "<CANopenParameter>" + entry(6, "607D", 1, -90000) + entry(6, "607D", 2, 90000) +
                             entry(7, "607D", 1, -45000) + entry(21, "1017", 0, 500) + "</CANopenParameter>");
    rig.protocol->InitCANopenParameterFile("CANopenTest"); // as the connect does
    auto object = [&](unsigned node, int index, int sub) {
        return static_cast<std::int32_t>(rig.emulator.GetObject(node, index, sub));
    };
    ASSERT_EQ(object(6, 0x607D, 1), -90000);
    ASSERT_EQ(object(6, 0x1017, 0), 1000);
    ASSERT_EQ(object(21, 0x1017, 0), 500);

    Move(1, 4, 50, 25);
    DrainRelay();
    rig.emulator.Restart(6);
    for (int t = 0; t < 3; ++t)
        EXPECT_FALSE(cell->SetPointTo(Tick(), 6)) << "none to the restarted drive";
    EXPECT_EQ(cell->ErrorShort(), "NMT_0x06_BOOT-UP");
    EXPECT_FALSE(rig.protocol->IsMotorsEnabled());
    EXPECT_THAT(Lines(LogLevel::WARN),
                testing::Contains("CANopen: Device 6 restarted, its configuration is written "
                                  "again at the next reset before it may be enabled"));
    EXPECT_EQ(object(6, 0x1017, 0), 0) << "defaults after the boot-up";
    EXPECT_EQ(object(6, 0x607D, 1), 0);
    rig.protocol->EnableMotors(true);
    EXPECT_NE(rig.emulator.GetObject(6, 0x6041, 0) & 0x6F, 0x27u) << "not before its set-up";

    rig.TakeTrace();
    rig.protocol->ResetError();
    EXPECT_EQ(object(6, 0x1017, 0), 1000);
    EXPECT_EQ(object(6, 0x607D, 1), -90000);
    EXPECT_EQ(object(6, 0x607D, 2), 90000);
    EXPECT_EQ(object(6, 0x6060, 0), GetParam().profile == AxisModuleCanOpen::IPO ? 7 : 8);
    if (GetParam().pdo) {
        EXPECT_EQ(object(6, 0x1A00, 0), 4);
        EXPECT_EQ(object(6, 0x1800, 1), 0x186);
        EXPECT_EQ(object(6, 0x1400, 1), 0x206);
    }
    EXPECT_EQ(object(7, 0x607D, 1), -45000) << "the other drives keep theirs";
    EXPECT_NE(rig.emulator.GetObject(6, 0x6041, 0) & 0x6F, 0x27u) << "the reset leaves it off";
    EXPECT_EQ(rig.emulator.GetObject(7, 0x6041, 0) & 0x6F, 0x27u) << "the others were enabled: enabled again";
    Tick();
    rig.protocol->EnableMotors(true);
    const auto trace = rig.TakeTrace();
    EXPECT_EQ(rig.emulator.GetObject(6, 0x6041, 0) & 0x6F, 0x27u);
    EXPECT_TRUE(rig.protocol->IsMotorsEnabled());
    // Every object of its configuration went before its enable.
    const auto enable = std::find(trace.begin(), trace.end(), "606 2B 40 60 00 0F 00 00 00");
    EXPECT_NE(enable, trace.end());
    EXPECT_EQ(std::find_if(enable, trace.end(),
                           [](const std::string& entry) {
                               return entry.rfind("606 2", 0) == 0 && entry.find(" 40 60 00 ") == std::string::npos &&
                                   entry.find(" 7A 60 00 ") == std::string::npos &&
                                   entry.find(" C1 60 01 ") == std::string::npos &&
                                   entry.find(" C4 60 06 ") == std::string::npos;
                           }),
              trace.end());

    TickHeld("the command is where it stood before the restart");
    Resync();
    Tick();
    Move(1, -3, 50);
    ExpectJudged();

    // An I/O module that restarts gets its parameters and PDOs again.
    rig.emulator.Restart(21);
    EXPECT_EQ(object(21, 0x1A00, 0), 0);
    EXPECT_EQ(object(21, 0x1017, 0), 0);
    rig.protocol->ResetError();
    EXPECT_EQ(object(21, 0x1017, 0), 500);
    if (GetParam().pdo) {
        EXPECT_EQ(object(21, 0x1A00, 0), 2);
        EXPECT_EQ(object(21, 0x1600, 0), 2);
        EXPECT_EQ(object(21, 0x1800, 1), 0x195);
    }
    EXPECT_EQ(rig.emulator.Get(21).nmtState, 0x05);
    EXPECT_FALSE(rig.Dio(1)->m_Restarted.load());
}

INSTANTIATE_TEST_SUITE_P(Profiles, CanOpenStartTest,
                         testing::Values(StartSetup{"CspPdo", AxisModuleCanOpen::CSP, true},
                                         StartSetup{"CspSdo", AxisModuleCanOpen::CSP, false},
                                         StartSetup{"IpoPdo", AxisModuleCanOpen::IPO, true},
                                         StartSetup{"IpoSdo", AxisModuleCanOpen::IPO, false}),
                         [](const testing::TestParamInfo<StartSetup>& info) { return std::string(info.param.name); });

} // namespace
