// The cyclic exchange against emulated drives and I/O modules, ticked by
// hand on a fake clock in the order of the robot master's cycle
// (SetJoints, GetJoints, SendSync, then outputs and inputs): set-points
// and SYNC in PDO and SDO mode, the skips, the IPO re-arm, the watchdogs
// and faults of the bus.

#include "CanOpenProtocolRig.h"

#include "hardware/can/SocketCanInterface.h"

#include "support/hardware/CanSeamPeer.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Zorvan::Hardware::HardwareProtocol;
using Zorvan::Hardware::HardwareProtocolCANopenPDO;

// " D0 07 00 00": a 32-bit value as the trace shows it.
std::string Le(std::int32_t value)
{
    const auto v = static_cast<std::uint32_t>(value);
    char text[16];
    std::snprintf(text, sizeof text, " %02X %02X %02X %02X", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return text;
}
std::string Id(unsigned base, unsigned node)
{
    char text[8];
    std::snprintf(text, sizeof text, "%03X", base + node);
    return text;
}
bool Has(const std::vector<std::string>& trace, const std::string& entry)
{
    return std::find(trace.begin(), trace.end(), entry) != trace.end();
}
std::size_t CountWith(const std::vector<std::string>& trace, const std::string& part)
{
    return static_cast<std::size_t>(std::count_if(trace.begin(), trace.end(), [&](const std::string& entry) {
        return entry.find(part) != std::string::npos;
    }));
}
// Frames on one identifier.
std::size_t FramesOn(const std::vector<std::string>& trace, unsigned id)
{
    const std::string prefix = Id(id, 0) + " ";
    return static_cast<std::size_t>(std::count_if(trace.begin(), trace.end(), [&](const std::string& entry) {
        return entry.rfind(prefix, 0) == 0 || entry == Id(id, 0);
    }));
}
// Whether `part` occurs in the trace as one contiguous run.
bool HasRun(const std::vector<std::string>& trace, const std::vector<std::string>& part)
{
    return std::search(trace.begin(), trace.end(), part.begin(), part.end()) != trace.end();
}
std::chrono::nanoseconds Waited(const std::vector<std::string>& trace)
{
    std::chrono::nanoseconds total{0};
    for (const std::string& entry : trace) {
        if (entry.rfind("wait ", 0) != 0)
            continue;
        const long long n = std::stoll(entry.substr(5));
        total += entry.find("ms") != std::string::npos ? std::chrono::nanoseconds(std::chrono::milliseconds(n))
                                                       : std::chrono::nanoseconds(n);
    }
    return total;
}

// The robot file's bus (nodes 5.., CycleTimeMS 20, GapMS 0.5, SyncGapMS
// 1), two I/O modules (node 20: one input and one output byte; node 21: two
// of each), connected and enabled against the emulator (`prepare` changes
// the emulated nodes first); what connecting and enabling logged is kept.
class Cell {
public:
    Cell(AxisModuleCanOpen::CANopenProfile profile, bool pdo, bool fourAxes,
         const std::function<std::string(std::string)>& edit = {},
         const std::function<void(ZorvanTest::CanOpenNodeEmulator&)>& prepare = {})
        : rig(profile), m_Pdo(pdo)
    {
        std::string text = ZorvanTest::ValidRobotFile();
        if (edit)
            text = edit(text);
        if (!pdo)
            text = ZorvanTest::Mutated(text, "UsePDOs=\"true\"", "UsePDOs=\"false\"");
        if (fourAxes)
            text = ZorvanTest::Mutated(text, "NrOfJoints=\"6\"", "NrOfJoints=\"4\"");
        rig.InitText(text);
        for (unsigned node = 5; node < (fourAxes ? 9u : 11u); ++node)
            nodes.push_back(node);
        if (fourAxes) {
            // E1 a position axis, E2 a velocity axis (VelMax 5).
            rig.protocol->AddExternalJoint(External(11, ExternalAxis::Position, 0, 1000), -1);
            rig.protocol->AddExternalJoint(External(12, ExternalAxis::Velocity, 5, 100), -1);
            nodes.push_back(11);
            nodes.push_back(12);
        }
        for (unsigned node : nodes)
            rig.emulator.AddDrive(node);
        rig.protocol->AddDIOModule(CanId(20u), 8, 8, -1);
        rig.protocol->AddDIOModule(CanId(21u), 16, 16, -1);
        rig.emulator.AddDigitalIO(20, 1, 1);
        rig.emulator.AddDigitalIO(21, 2, 2);
        if (prepare)
            prepare(rig.emulator);
        rig.protocol->Connect();
        rig.protocol->EnableMotors(true);
        rig.TakeTrace();
        setUpLines = DrainRelay();
    }
    // One cycle in the robot master's order; the trace of what it sent.
    std::vector<std::string> Tick(DataTypes::RobotState& state, std::chrono::nanoseconds step = 20ms)
    {
        rig.clock.Advance(step);
        rig.emulator.Poll();
        rig.TakeTrace();
        rig.protocol->SetJoints(state);
        rig.protocol->GetJoints(&state);
        rig.protocol->SendSync();
        rig.protocol->SetDigitalOutputs(state.dOuts);
        rig.protocol->GetDigitalInputs(state.dIns);
        return rig.TakeTrace();
    }
    // The drive counts of a joint value.
    std::int32_t Counts(unsigned axis, float joint) const
    {
        const auto drive = rig.Axis(axis);
        return HardwareProtocolCANopenPDO::Increments(
            std::fma(static_cast<double>(joint), drive->m_GearScale, drive->m_GearZero));
    }
    unsigned Axes() const { return static_cast<unsigned>(nodes.size()); }

    // Whether the tick's trace carries a set-point (receive PDO or SDO
    // download of 0x607A) for any drive.
    bool AnySetPoint(const std::vector<std::string>& trace) const
    {
        for (unsigned node : nodes)
            if (FramesOn(trace, 0x200 + node) > 0 || CountWith(trace, Id(0x600, node) + " 23 7A 60 00") > 0)
                return true;
        return false;
    }
    std::string ErrorShort() { return rig.protocol->GetErrorShort(); }
    JointErrorCode Code(unsigned axis)
    {
        HardwareProtocol::ErrorCodes codes{};
        rig.protocol->GetErrorCodes(codes);
        return codes[axis];
    }

    ProtocolRig rig;
    RootPathScope root{rig.folder.Path()};
    std::vector<unsigned> nodes; // drives in axis order
    std::vector<RelayedEntry> setUpLines;
    bool m_Pdo;
};

struct CycleSetup {
    const char* name;
    AxisModuleCanOpen::CANopenProfile profile;
    bool pdo;
    bool fourAxes; // four robot axes, E1 position, E2 velocity
};

class CanOpenCycleTest : public ZorvanTest::CanOpenTest, public testing::WithParamInterface<CycleSetup> {};

// Over a ramp and a whole polling window (121 cycles): every drive's
// set-point, the positions back, the velocity axis, outputs and inputs by
// the decade map, the SDO polls and the staggered status requests.
TEST_P(CanOpenCycleTest, ExchangeOverARamp)
{
    const CycleSetup& setup = GetParam();
    Cell cell(setup.profile, setup.pdo, setup.fourAxes);
    auto& rig = cell.rig;
    const unsigned axes = cell.Axes();
    const unsigned robotAxes = setup.fourAxes ? 4 : 6;
    rig.emulator.SetInputs(20, 0xA5);
    rig.emulator.SetInputs(21, 0x3C5A);

    DataTypes::RobotState state;
    state.velocityOverride = 50;
    state.setpointJointVel[7] = 7; // E2: clamped to 5, at 50 % → 2.5 → 2
    state.dOuts[30] = state.dOuts[39] = true; // module 1: bits 0 and 9
    std::vector<std::int32_t> before(axes, 0);
    std::vector<std::int32_t> armed(axes, 0); // Position, PDO mode: the set-point sent with bit 4 cleared
    // PDO mode: until the first SYNC has brought the transmit PDOs, the
    // watchdog holds every drive dead, so set-points start in cycle 2.
    const int first = setup.pdo ? 2 : 1;
    for (int tick = 1; tick <= 121; ++tick) {
        SCOPED_TRACE(testing::Message() << setup.name << " tick " << tick);
        std::vector<std::int32_t> counts(axes);
        for (unsigned i = 0; i < 9; ++i)
            state.targetJointPos[i] = 0.25f * static_cast<float>(tick) + static_cast<float>(i) * 1.5f;
        for (unsigned i = 0; i < axes; ++i)
            counts[i] = cell.Counts(i, state.targetJointPos[i < robotAxes ? i : 6 + (i - robotAxes)]);

        const auto trace = cell.Tick(state);
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back(), "080") << "each cycle ends with SYNC";
        const bool arming = (tick - first) % 2 == 0;

        if (tick < first) {
            EXPECT_EQ(CountWith(trace, " 23 7A 60 00"), 0u);
            EXPECT_EQ(CountWith(trace, " 23 C1 60 01"), 0u);
            for (unsigned node : cell.nodes)
                EXPECT_EQ(FramesOn(trace, 0x200 + node), 0u);
            for (unsigned i = 0; i < axes; ++i)
                before[i] = rig.emulator.Position(cell.nodes[i]);
            continue;
        }
        for (unsigned i = 0; i < axes; ++i) {
            const unsigned node = cell.nodes[i];
            const bool velocityAxis = setup.fourAxes && i == 5;
            if (velocityAxis) {
                EXPECT_TRUE(Has(trace, setup.pdo ? Id(0x200, node) + Le(2) : Id(0x600, node) + " 23 FF 60 00" + Le(2)));
                EXPECT_EQ(state.actualJointPos[7], 0.0f);
                continue;
            }
            const std::string sdoPoint = Id(0x600, node) + " 23 7A 60 00" + Le(counts[i]);
            switch (setup.profile) {
            case AxisModuleCanOpen::CSP:
                EXPECT_TRUE(Has(trace, setup.pdo ? Id(0x200, node) + Le(counts[i]) : sdoPoint)) << node;
                break;
            case AxisModuleCanOpen::IPO: {
                const std::string point =
                    setup.pdo ? Id(0x200, node) + Le(counts[i]) : Id(0x600, node) + " 23 C1 60 01" + Le(counts[i]);
                const std::string control = Id(0x600, node) + " 2B 40 60 00 ";
                if (tick == first)
                    EXPECT_TRUE(HasRun(trace, {control + "0F 00 00 00", point})) << node;
                else if (tick == first + 1)
                    EXPECT_TRUE(HasRun(trace, {control + "1F 00 00 00", point})) << node;
                else
                    EXPECT_TRUE(Has(trace, point)) << node;
                break;
            }
            case AxisModuleCanOpen::Position: {
                const std::string control = Id(0x600, node) + " 2B 40 60 00 ";
                if (!setup.pdo) {
                    EXPECT_TRUE(HasRun(trace, {control + "0F 00 00 00", sdoPoint, "wait 1ms", control + "1F 00 00 00"}))
                        << node;
                } else if (arming) {
                    // PDO mode waits for nothing: the set-point goes with
                    // bit 4 cleared...
                    EXPECT_TRUE(HasRun(trace, {control + "0F 00 00 00", sdoPoint})) << node;
                    EXPECT_FALSE(Has(trace, control + "1F 00 00 00")) << node;
                    armed[i] = counts[i];
                } else {
                    // ...and bit 4 rises in the next tick.
                    EXPECT_TRUE(Has(trace, control + "1F 00 00 00")) << node;
                    EXPECT_EQ(CountWith(trace, Id(0x600, node) + " 23 7A 60 00"), 0u) << node;
                }
                break;
            }
            default: FAIL();
            }
            const std::int32_t emulated = rig.emulator.Position(node);
            if (setup.profile == AxisModuleCanOpen::Position && setup.pdo) {
                EXPECT_EQ(emulated, arming ? before[i] : armed[i]) << node << " takes it on the rising bit 4";
            } else if (setup.profile != AxisModuleCanOpen::IPO || tick > first) {
                EXPECT_EQ(emulated, counts[i]) << node;
            }
            const unsigned slot = i < robotAxes ? i : 6 + (i - robotAxes);
            const auto drive = rig.Axis(i);
            // PDO mode: the position of the last SYNC; SDO mode: the poll's.
            if (setup.pdo && tick >= 2) {
                EXPECT_EQ(state.actualJointPos[slot], static_cast<float>(drive->CountsToPosition(before[i]))) << node;
            }
            if (!setup.pdo && tick == 20) {
                EXPECT_EQ(state.actualJointPos[slot], static_cast<float>(drive->CountsToPosition(emulated))) << node;
            }
            before[i] = emulated;
        }
        if (setup.profile == AxisModuleCanOpen::IPO && tick > first + 1) {
            EXPECT_EQ(CountWith(trace, " 2B 40 60 00 "), 0u) << "interpolation runs: set-points only";
        }

        // Outputs: set after the first cycle, sent from the second on.
        if (tick >= 2) {
            if (setup.pdo) {
                EXPECT_TRUE(Has(trace, "214 00"));
                EXPECT_TRUE(Has(trace, "215 01 02"));
            } else {
                EXPECT_TRUE(Has(trace, "614 2F 00 62 01 00 00 00 00"));
                EXPECT_TRUE(HasRun(trace, {"615 2F 00 62 01 01 00 00 00", "615 2F 00 62 02 02 00 00 00"}));
            }
            EXPECT_EQ(rig.emulator.Outputs(21), 0x201u);
            for (unsigned i = 0; i < 64; ++i) {
                const bool expected =
                    (i >= 20 && i < 28 && ((0xA5 >> (i - 20)) & 1)) || (i >= 30 && i < 38 && ((0x5A >> (i - 30)) & 1));
                EXPECT_EQ(state.dIns[i], expected) << "input " << i;
            }
        }

        if (!setup.pdo) {
            // One statusword per cycle, in axis order.
            const auto poll = std::find_if(trace.begin(), trace.end(),
                                           [](const std::string& entry) { return entry.find(" 40 41 60 00") == 3; });
            ASSERT_NE(poll, trace.end());
            EXPECT_EQ(*poll,
                      Id(0x600, cell.nodes[static_cast<unsigned>(tick - 1) % axes]) + " 40 41 60 00 00 00 00 00");
            if (setup.profile != AxisModuleCanOpen::IPO || tick != first + 1) {
                EXPECT_EQ(CountWith(trace, " 40 41 60 00"), 1u) << "one statusword a cycle";
            }
        }
        // The staggered requests, one kind per cycle of the window.
        struct Poll {
            const char* request;
            int tick;
            bool pdoToo;
            std::size_t perDrive;
        };
        for (const Poll& poll : {Poll{" 40 64 60 00", 20, false, 1}, Poll{" 40 14 40 03", 40, false, 1},
                                 Poll{" 40 39 20 ", 60, false, 2}, Poll{" 40 03 10 00", 80, true, 1},
                                 Poll{" 40 01 10 00", 100, false, 1}, Poll{" 40 14 40 01", 121, false, 1}}) {
            const bool due = tick == poll.tick && (poll.pdoToo || !setup.pdo);
            EXPECT_EQ(CountWith(trace, poll.request), due ? axes * poll.perDrive : 0u) << poll.request;
        }
        EXPECT_EQ(CountWith(trace, " 40 03 10 01"), 0u) << "no error register, no error field asked";

        // Bounded: the sync gap, a gap after every drive and module, a
        // Position drive's 1 ms, the position poll's gaps.
        const auto bound = 1ms + (axes + 2) * 500us +
            (setup.profile == AxisModuleCanOpen::Position && !setup.pdo ? axes * 1ms : 0ms) +
            (tick == 20 && !setup.pdo ? axes * 500us : 0us);
        EXPECT_EQ(Waited(trace), bound);
    }
    EXPECT_EQ(rig.protocol->GetSupplyVoltage(), 24000.0f);
    if (setup.fourAxes) {
        EXPECT_GT(rig.emulator.Position(12), 0) << "E2 turns at 2 counts a second";
    }
    EXPECT_THAT(Lines(LogLevel::ERROR), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Modes, CanOpenCycleTest,
                         testing::Values(CycleSetup{"CSP PDO", AxisModuleCanOpen::CSP, true, false},
                                         CycleSetup{"CSP SDO", AxisModuleCanOpen::CSP, false, false},
                                         CycleSetup{"IPO PDO", AxisModuleCanOpen::IPO, true, false},
                                         CycleSetup{"IPO SDO", AxisModuleCanOpen::IPO, false, false},
                                         CycleSetup{"Position PDO", AxisModuleCanOpen::Position, true, false},
                                         CycleSetup{"Position SDO", AxisModuleCanOpen::Position, false, false},
                                         CycleSetup{"four axes E1 E2 PDO", AxisModuleCanOpen::CSP, true, true},
                                         CycleSetup{"four axes E1 E2 SDO", AxisModuleCanOpen::CSP, false, true}),
                         [](const testing::TestParamInfo<CycleSetup>& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

// No gaps in the robot file: a cycle's own time is then zero.
std::string NoGaps(std::string text)
{
    text = ZorvanTest::Mutated(text, "GapMS=\"0.5\"", "GapMS=\"0\"");
    return ZorvanTest::Mutated(text, "SyncGapMS=\"1\"", "SyncGapMS=\"0\"");
}

class CanOpenCycleCaseTest : public ZorvanTest::CanOpenTest {};

// The cycle sends nothing without a bus or while a sequence holds the
// mutex; one drive not ready stops every set-point and halts the velocity
// drives, while outputs still go.
TEST_F(CanOpenCycleCaseTest, Skips)
{
    Cell cell(AxisModuleCanOpen::CSP, true, true);
    auto& rig = cell.rig;
    DataTypes::RobotState state;
    state.dOuts[30] = true;
    for (int i = 0; i < 3; ++i)
        cell.Tick(state);

    rig.bus->Disconnect();
    EXPECT_THAT(cell.Tick(state), IsEmpty()) << "disconnected";
    ASSERT_TRUE(rig.bus->Connect());

    std::promise<void> locked, release;
    std::thread holder([&] {
        std::lock_guard lock(rig.protocol->Mutex());
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    EXPECT_THAT(cell.Tick(state), IsEmpty()) << "mutex held: no set-point, no SYNC";
    release.set_value();
    holder.join();
    // The reconnected bus has no transmit PDO yet: the first cycle finds every
    // drive dead, its SYNC brings them.
    cell.Tick(state);
    auto trace = cell.Tick(state);
    EXPECT_TRUE(Has(trace, "205" + Le(cell.Counts(0, state.targetJointPos[0]))));

    // Drive 6 drops to switched_on.
    rig.protocol->SDO().SendSDO(CanId(6u), 0x6040, 0, 2, 0x07);
    rig.protocol->SDO().RequestSDO(CanId(6u), 0x6041, 0);
    ASSERT_FALSE(rig.Axis(1)->is_enabled());
    rig.TakeTrace();
    trace = cell.Tick(state);
    for (unsigned node : cell.nodes)
        EXPECT_EQ(FramesOn(trace, 0x200 + node), 0u) << node;
    EXPECT_TRUE(HasRun(trace, {"60C 2B 40 60 00 0F 01 00 00", "60C 23 FF 60 00 00 00 00 00"})) << "velocity halted";
    EXPECT_TRUE(Has(trace, "215 01 00")) << "outputs still go";
    EXPECT_EQ(trace.back(), "080");
}

// IPO: the interpolation bit goes off with a set-point, and on again with
// the set-point of the first cycle at least 5 ms later; no cycle waits.
TEST_F(CanOpenCycleCaseTest, IpoReArm)
{
    Cell cell(AxisModuleCanOpen::IPO, true, false, NoGaps);
    DataTypes::RobotState state;
    state.targetJointPos[0] = 1.5f;
    cell.Tick(state); // watchdog: no TPDO yet
    const std::string control = "605 2B 40 60 00 ";
    const std::string point = "205" + Le(cell.Counts(0, 1.5f));
    auto trace = cell.Tick(state);
    EXPECT_TRUE(HasRun(trace, {control + "0F 00 00 00", point}));
    for (int step = 1; step <= 2; ++step) {
        trace = cell.Tick(state, 2ms);
        EXPECT_TRUE(Has(trace, point));
        EXPECT_EQ(CountWith(trace, control), 0u) << step * 2 << " ms later: not yet";
        EXPECT_EQ(Waited(trace), 0ms);
    }
    trace = cell.Tick(state, 2ms);
    EXPECT_TRUE(HasRun(trace, {control + "1F 00 00 00", point})) << "6 ms later";
    EXPECT_EQ(Waited(trace), 0ms);
    trace = cell.Tick(state, 2ms);
    EXPECT_EQ(CountWith(trace, control), 0u) << "running: the set-point only";
    EXPECT_EQ(cell.rig.emulator.Position(5), cell.Counts(0, 1.5f));

    // A drive that never shows bit 12 is re-armed again and again, without
    // a wait.
    cell.rig.emulator.Update(5, [](auto& node) { node.interpolationBlocked = true; });
    cell.rig.protocol->SDO().SendSDO(CanId(5u), 0x6040, 0, 2, 0x0F);
    std::vector<std::string> words;
    for (int tick = 0; tick < 6; ++tick) {
        trace = cell.Tick(state);
        EXPECT_EQ(Waited(trace), 0ms);
        for (const std::string& entry : trace)
            if (entry.rfind(control, 0) == 0)
                words.push_back(entry.substr(control.size(), 2));
    }
    // The first cycle still has the last statusword of a running interpolation.
    EXPECT_THAT(words, ElementsAre("0F", "1F", "0F", "1F", "0F"));
}

// The transmit-PDO watchdog: a drive whose first transmit PDO misses so
// many SYNCs in a row (the robot file's PDOTimeoutSyncs, 5 without it) is
// dead at once, whatever the time, the whole code replaced; an I/O
// module's older than 1,999,999,999 ns is dead. A fresh frame brings either
// back.
TEST_F(CanOpenCycleCaseTest, TransmitPdoWatchdog)
{
    for (const int syncs : {5, 3}) {
        SCOPED_TRACE(syncs);
        ProtocolRig rig;
        const std::string file = NoGaps(ZorvanTest::ValidRobotFile()); // the clock moves only by hand
        rig.InitText(syncs == 5
                         ? file
                         : ZorvanTest::Mutated(file, "UsePDOs=\"true\"", "UsePDOs=\"true\" PDOTimeoutSyncs=\"3\""));
        ASSERT_EQ(rig.protocol->GetPdoTimeoutSyncs(), syncs);
        rig.protocol->AddDIOModule(CanId(20u), 8, 8, -1);
        rig.Dio(0)->m_InputBytes.store(1);
        const DataTypes::RobotState state;
        const auto start = rig.clock.Now();
        rig.protocol->SendSync();
        rig.Inject(0x185, {0x37, 0x02, 0, 0, 0, 0, 0, 0x08}); // the answer to that SYNC
        rig.Inject(0x194, {0x01});
        EXPECT_EQ(rig.Axis(0)->m_ErrorCode.load(), JointErrorCode::NoError);
        EXPECT_EQ(rig.Dio(0)->m_ErrorCode.load(), JointErrorCode::NoError);
        rig.Axis(0)->m_ErrorCode.store(JointErrorCode::CommWatchdog);

        for (int n = 1; n < syncs; ++n)
            rig.protocol->SendSync();
        rig.clock.Set(start + 1999999999ns);
        rig.protocol->SetJoints(state);
        EXPECT_EQ(rig.Axis(0)->m_ErrorCode.load(), JointErrorCode::CommWatchdog) << syncs - 1 << " SYNCs missed";
        EXPECT_EQ(rig.Dio(0)->m_ErrorCode.load(), JointErrorCode::NoError);
        EXPECT_EQ(rig.Axis(1)->m_ErrorCode.load(), JointErrorCode::ModuleDead) << "never sent one";
        rig.protocol->SendSync();
        rig.protocol->SetJoints(state);
        EXPECT_EQ(rig.Axis(0)->m_ErrorCode.load(), JointErrorCode::ModuleDead) << "the whole code replaced";
        EXPECT_EQ(rig.Dio(0)->m_ErrorCode.load(), JointErrorCode::NoError) << "an I/O module goes by time";
        rig.clock.Advance(1ns);
        rig.protocol->SetJoints(state);
        EXPECT_EQ(rig.Dio(0)->m_ErrorCode.load(), JointErrorCode::ModuleDead);
        rig.Inject(0x185, {0x37, 0x02, 0, 0, 0, 0, 0, 0x08});
        rig.Inject(0x194, {0x01});
        EXPECT_EQ(rig.Axis(0)->m_ErrorCode.load(), JointErrorCode::NoError);
        EXPECT_EQ(rig.Dio(0)->m_ErrorCode.load(), JointErrorCode::NoError);
        // Time alone does not kill a drive: without SYNCs no answer is due.
        rig.clock.Advance(10s);
        rig.protocol->SetJoints(state);
        EXPECT_EQ(rig.Axis(0)->m_ErrorCode.load(), JointErrorCode::NoError);
    }
}

// No frame for more than 2 s: the 101st late cycle gives the bus up; a
// frame in between starts the count again.
TEST_F(CanOpenCycleCaseTest, BusWatchdog)
{
    ProtocolRig rig;
    rig.InitValid();
    const DataTypes::RobotState state;
    rig.Inject(0x705, {0x05});
    rig.clock.Advance(2s);
    rig.protocol->SetJoints(state);
    EXPECT_EQ(rig.protocol->GetTimeoutCount(), 0) << "2 s is not late";
    rig.clock.Advance(1ns);
    for (int i = 0; i < 100; ++i)
        rig.protocol->SetJoints(state);
    EXPECT_EQ(rig.protocol->GetTimeoutCount(), 100);
    rig.Inject(0x705, {0x05});
    EXPECT_EQ(rig.protocol->GetTimeoutCount(), 0);
    DrainRelay();
    rig.clock.Advance(2001ms);
    for (int i = 0; i < 100; ++i)
        rig.protocol->SetJoints(state);
    EXPECT_TRUE(rig.bus->IsConnected());
    EXPECT_THAT(Lines(LogLevel::INFO), IsEmpty());
    rig.protocol->SetJoints(state);
    EXPECT_FALSE(rig.bus->IsConnected()) << "the main loop connects again";
    EXPECT_THAT(Lines(LogLevel::INFO), ElementsAre("CANopen: Connection timed out, disconnecting"));
    EXPECT_EQ(rig.protocol->GetTimeoutCount(), 0);
}

// SDO mode: a drive whose answers stop is dead within the bound and the
// set-points stop; its answers back, they go again.
TEST_F(CanOpenCycleCaseTest, SdoModeWatchdog)
{
    Cell cell(AxisModuleCanOpen::CSP, false, false);
    auto& rig = cell.rig;
    DataTypes::RobotState state;
    for (int i = 0; i < 3; ++i)
        cell.Tick(state);
    rig.emulator.Update(7, [](auto& node) { node.sdo = false; });
    const auto silent = rig.clock.Now();
    std::vector<std::string> trace;
    while (!HasError(rig.Axis(2)->m_ErrorCode.load(), JointErrorCode::ModuleDead)) {
        trace = cell.Tick(state);
        if (!HasError(rig.Axis(2)->m_ErrorCode.load(), JointErrorCode::ModuleDead)) {
            EXPECT_TRUE(Has(trace, "605 23 7A 60 00" + Le(cell.Counts(0, state.targetJointPos[0]))));
        }
        ASSERT_LT(rig.clock.Now() - silent, 2100ms) << "marked within 2 s and a cycle";
    }
    EXPECT_GE(rig.clock.Now() - silent, 2s);
    trace = cell.Tick(state);
    EXPECT_EQ(CountWith(trace, " 23 7A 60 00"), 0u) << "no set-point to any drive";
    EXPECT_EQ(trace.back(), "080");
    rig.emulator.Update(7, [](auto& node) { node.sdo = true; });
    for (int i = 0; i < 6; ++i)
        trace = cell.Tick(state);
    EXPECT_EQ(rig.Axis(2)->m_ErrorCode.load(), JointErrorCode::NoError) << "its statusword poll answered";
    EXPECT_EQ(CountWith(trace, " 23 7A 60 00"), 6u);
}

// Faults of the bus: nodes that answer no SDO or nothing at all never make a
// cycle longer than its own pauses; short transmit PDOs are dropped with
// their line; a restarted node loses its PDO set-up and goes dead.
TEST_F(CanOpenCycleCaseTest, FaultsFromTheBus)
{
    for (const bool pdo : {true, false}) {
        for (const bool silent : {true, false}) {
            SCOPED_TRACE(testing::Message() << (pdo ? "PDO" : "SDO") << (silent ? " silent" : " no SDO"));
            Cell cell(AxisModuleCanOpen::CSP, pdo, false);
            DataTypes::RobotState state;
            for (unsigned node : cell.nodes)
                cell.rig.emulator.Update(node, [&](auto& n) {
                    n.silent = silent;
                    n.sdo = false;
                });
            bool timedOut = false;
            for (int tick = 1; tick <= 250 && !timedOut; ++tick) {
                const auto trace = cell.Tick(state);
                EXPECT_LE(Waited(trace), 1ms + 8 * 500us + 6 * 500us);
                timedOut = !cell.rig.bus->IsConnected();
            }
            // Silent drives: only the I/O modules keep the bus alive.
            EXPECT_FALSE(timedOut);
        }
    }

    Cell cell(AxisModuleCanOpen::CSP, true, false);
    auto& rig = cell.rig;
    DataTypes::RobotState state;
    for (int i = 0; i < 3; ++i)
        cell.Tick(state);
    DrainRelay();
    const double before = rig.Axis(0)->m_PositionActual.load();
    rig.emulator.Update(5, [](auto& node) { node.pdoLength = 6; });
    state.targetJointPos[0] = 10;
    cell.Tick(state);
    EXPECT_EQ(rig.Axis(0)->m_PositionActual.load(), before);
    EXPECT_THAT(Lines(LogLevel::ERROR), ElementsAre("CANopen: Dropped short TPDO from node 0x05 (ID 0x185, length 6)"));

    rig.emulator.Restart(6);
    EXPECT_THAT(Lines(LogLevel::WARN),
                testing::Contains("CANopen: Device 6 restarted, its PDOs are set up again at the next set-up"));
    EXPECT_FALSE(rig.Axis(1)->m_PDOSetUp.load());
    const auto restarted = rig.clock.Now();
    while (!HasError(rig.Axis(1)->m_ErrorCode.load(), JointErrorCode::ModuleDead)) {
        cell.Tick(state);
        ASSERT_LT(rig.clock.Now() - restarted, 2100ms);
    }
    const auto trace = cell.Tick(state);
    for (unsigned node : cell.nodes)
        EXPECT_EQ(FramesOn(trace, 0x200 + node), 0u) << "no set-point while a drive is dead";
}

// A drive whose mode of operation is not the one its set-up asked for
// (the write of 0x6060 refused, or another mode shown in 0x6061 or in its
// first transmit PDO) is not ready: it is not enabled, no drive takes a
// set-point, and the error names it with both modes.
TEST_F(CanOpenCycleCaseTest, DriveInAnotherModeIsNotReady)
{
    struct Case {
        const char* name;
        std::function<void(ZorvanTest::CanOpenNodeEmulator&)> prepare;
        const char* line;
        const char* shortText;
    };
    const Case cases[] = {
        {"0x6060 refused", [](auto& emulator) { emulator.SetObject(10, 0x6502, 0, 4, 0x165, false); }, // no CSP
         "mode of operation 8 asked (refused), 0 reported", "MODE_0x0A_ASKED_8_REPORTED_0"},
        {"another mode shown", [](auto& emulator) { emulator.Update(10, [](auto& node) { node.displayedMode = 7; }); },
         "mode of operation 8 asked, 7 reported", "MODE_0x0A_ASKED_8_REPORTED_7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cell cell(AxisModuleCanOpen::CSP, true, false, {}, c.prepare);
        auto& rig = cell.rig;
        const auto errors = TextsOf(cell.setUpLines, LogLevel::ERROR);
        EXPECT_THAT(errors, testing::Contains(std::string("CANopen: Joint 0x0A not ready: ") + c.line));
        EXPECT_THAT(errors, testing::Contains(std::string("CANopen: Joint 0x0A not enabled: ") + c.line));
        EXPECT_NE(rig.emulator.GetObject(10, 0x6041, 0) & 0x6F, 0x27u) << "not enabled";
        EXPECT_EQ(rig.emulator.GetObject(5, 0x6041, 0) & 0x6F, 0x27u) << "the others are";
        EXPECT_FALSE(rig.protocol->IsMotorsEnabled());
        DataTypes::RobotState state;
        for (int tick = 1; tick <= 5; ++tick) {
            state.targetJointPos[0] = 0.1f * static_cast<float>(tick);
            EXPECT_FALSE(cell.AnySetPoint(cell.Tick(state))) << tick;
        }
        EXPECT_EQ(cell.ErrorShort(), c.shortText);
        EXPECT_EQ(cell.Code(5),
                  JointErrorCode::NotReady | JointErrorCode::DriverError | JointErrorCode::MotorNotEnabled);
    }

    // A drive that shows another mode while it runs: held from the SYNC that
    // brings it, logged once.
    Cell cell(AxisModuleCanOpen::CSP, true, false);
    auto& rig = cell.rig;
    DataTypes::RobotState state;
    for (int tick = 1; tick <= 3; ++tick)
        cell.Tick(state);
    EXPECT_TRUE(cell.AnySetPoint(cell.Tick(state)));
    rig.emulator.Update(10, [](auto& node) { node.dictionary[{0x6061, 0}].value = 1; });
    EXPECT_TRUE(cell.AnySetPoint(cell.Tick(state))) << "its SYNC brings the mode";
    for (int tick = 1; tick <= 3; ++tick)
        EXPECT_FALSE(cell.AnySetPoint(cell.Tick(state))) << tick;
    EXPECT_THAT(Lines(LogLevel::ERROR),
                ElementsAre("CANopen: Joint 0x0A not ready: mode of operation 8 asked, 1 reported"));
    EXPECT_EQ(cell.ErrorShort(), "MODE_0x0A_ASKED_8_REPORTED_1");
    EXPECT_FALSE(rig.protocol->IsMotorsEnabled());
}

// A drive that leaves NMT operational (a heartbeat says pre-operational or
// stopped, or a boot-up) stops the whole robot at once: no drive takes a
// set-point from the next tick on, the motors count as off, and the error
// names the drive. An error reset starts it again.
TEST_F(CanOpenCycleCaseTest, DriveThatLeavesOperationalStopsTheRobotAtOnce)
{
    struct Case {
        const char* name;
        std::function<void(ZorvanTest::CanOpenNodeEmulator&)> leave;
        const char* shortText;
    };
    const Case cases[] = {
        {"pre-operational", [](auto& emulator) { emulator.ChangeNmtState(6, 0x7F); }, "NMT_0x06_PRE-OPERATIONAL"},
        {"stopped", [](auto& emulator) { emulator.ChangeNmtState(6, 0x04); }, "NMT_0x06_STOPPED"},
        {"boot-up", [](auto& emulator) { emulator.Restart(6); }, "NMT_0x06_BOOT-UP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cell cell(AxisModuleCanOpen::CSP, true, false, NoGaps);
        auto& rig = cell.rig;
        DataTypes::RobotState state;
        for (int tick = 1; tick <= 3; ++tick)
            cell.Tick(state, 10ms);
        ASSERT_TRUE(cell.AnySetPoint(cell.Tick(state, 10ms)));
        ASSERT_TRUE(rig.protocol->IsMotorsEnabled());
        c.leave(rig.emulator);
        for (int tick = 1; tick <= 10; ++tick) {
            state.targetJointPos[0] = 0.1f * static_cast<float>(tick);
            const auto trace = cell.Tick(state, 10ms);
            EXPECT_FALSE(cell.AnySetPoint(trace)) << tick;
            EXPECT_EQ(trace.back(), "080");
        }
        EXPECT_FALSE(rig.protocol->IsMotorsEnabled());
        EXPECT_EQ(cell.ErrorShort(), c.shortText);
        constexpr auto Held = JointErrorCode::NotReady | JointErrorCode::CommWatchdog | JointErrorCode::MotorNotEnabled;
        EXPECT_EQ(cell.Code(1) & Held, Held);

        // The reset starts the drive again and sets it up; then it runs.
        DrainRelay();
        rig.protocol->ResetError();
        EXPECT_THAT(Lines(LogLevel::INFO), testing::Contains("CANopen: NMT-Request ENTER_OPERATIONAL for device 0x06"));
        EXPECT_EQ(rig.emulator.Get(6).nmtState, 0x05);
        cell.Tick(state, 10ms);
        rig.protocol->EnableMotors(true);
        cell.Tick(state, 10ms);
        const auto trace = cell.Tick(state, 10ms);
        for (unsigned node : cell.nodes)
            EXPECT_EQ(FramesOn(trace, 0x200 + node), 1u) << node;
        EXPECT_EQ(cell.ErrorShort(), "operation_enabled");
    }
}

// PDO mode: a drive whose first transmit PDO misses 5 SYNCs in a row is dead
// at the next tick, whatever the cycle time; until then the set-points go.
TEST_F(CanOpenCycleCaseTest, DriveWithoutTransmitPdosIsDeadAfterFiveSyncs)
{
    Cell cell(AxisModuleCanOpen::CSP, true, false, NoGaps);
    auto& rig = cell.rig;
    DataTypes::RobotState state;
    for (int tick = 1; tick <= 3; ++tick)
        cell.Tick(state, 10ms);
    rig.emulator.Update(6, [](auto& node) { node.pdo = false; });
    std::vector<bool> setPoints;
    for (int tick = 1; tick <= 10; ++tick)
        setPoints.push_back(cell.AnySetPoint(cell.Tick(state, 10ms)));
    EXPECT_THAT(setPoints, ElementsAre(true, true, true, true, true, false, false, false, false, false));
    EXPECT_EQ(cell.Code(1), JointErrorCode::ModuleDead);
    EXPECT_EQ(cell.ErrorShort(), "DEAD");
    EXPECT_FALSE(rig.protocol->IsMotorsEnabled());
    rig.emulator.Update(6, [](auto& node) { node.pdo = true; });
    cell.Tick(state, 10ms);
    EXPECT_TRUE(cell.AnySetPoint(cell.Tick(state, 10ms))) << "its PDOs back";
}

// For ThreadSanitizer: a 4 ms cycle over the SocketCAN binding's seam,
// the emulated nodes answering every SYNC with their transmit PDOs on the
// binding's reader, while a front end switches the motors on and off (the
// cycle holding back meanwhile, as under the robot master's hardware-busy
// flag) and adds and removes an I/O module.
TEST_F(CanOpenCycleCaseTest, CycleBesideFrontEnd)
{
    ZorvanTest::CanSeamPeer peer;
    ZorvanTest::CanOpenNodeEmulator emulator(peer.Bus());
    emulator.AddDrive(5);
    emulator.AddDrive(6);
    emulator.AddDigitalIO(9, 2, 1);
    emulator.AddDigitalIO(12, 1, 1);
    auto can = std::make_shared<Zorvan::Hardware::CANInterfaceSocketCAN>([&] { return peer.Open(); });
    HardwareProtocolCANopen protocol(can, AxisModuleCanOpen::CSP);
    protocol.SetWaitFunction([&](std::chrono::nanoseconds pause) {
        std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, std::chrono::milliseconds(2)));
        emulator.Poll();
    });
    protocol.AddExternalJoint(External(5), -1);
    protocol.AddExternalJoint(External(6, ExternalAxis::Velocity, 10), -1);
    protocol.AddDIOModule(CanId(9u), 16, 8, -1);
    protocol.Connect();
    ASSERT_TRUE(protocol.GetConnectionStatus());

    std::atomic<bool> stop{false};
    std::atomic<bool> busy{false}; // the robot master's hardware-busy flag
    std::atomic<int> ticks{0};
    std::thread tick([&] {
        DataTypes::RobotState state;
        HardwareProtocol::ErrorCodes codes{};
        std::string text, shortText;
        while (!stop.load()) {
            if (busy.load()) { // the exchange waits while the front end enables
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
                continue;
            }
            state.targetJointPos[6] = static_cast<float>(ticks.load() % 100) * 0.01f;
            state.dOuts[20] = !state.dOuts[20];
            protocol.SetJoints(state);
            protocol.GetJoints(&state);
            protocol.SendSync();
            protocol.GetErrorCodes(codes);
            protocol.GetErrorShort(shortText, text);
            protocol.SetDigitalOutputs(state.dOuts);
            protocol.GetDigitalInputs(state.dIns);
            ++ticks;
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    });
    for (int round = 0; round < 3; ++round) {
        // (a list change switches enabled motors off first)
        protocol.AddDIOModule(CanId(12u), 8, 8, -1);
        busy = true;
        protocol.EnableMotors(true);
        busy = false;
        // Set-points flow once the cycle has seen the enabled drives.
        const unsigned taken = emulator.Get(5).pdosTaken;
        EXPECT_TRUE(WaitUntil([&] { return emulator.Get(5).pdosTaken > taken + 2; }));
        busy = true;
        protocol.EnableMotors(false);
        busy = false;
        protocol.RemoveDIOModule(1);
    }
    EXPECT_TRUE(WaitUntil([&] { return ticks.load() > 20; }));
    stop = true;
    tick.join();
    EXPECT_GT(emulator.Get(9).pdosTaken, 0u) << "outputs arrived by PDO";
    protocol.Disconnect();
}

} // namespace
