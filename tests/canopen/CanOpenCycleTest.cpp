// The cyclic exchange against emulated drives and I/O modules, ticked by
// hand on a fake clock in the order of the robot master's cycle
// (SetJoints, GetJoints, SendSync, then outputs and inputs): set-points
// and SYNC in PDO and SDO mode over a ramp. The skips, the IPO re-arm, the
// watchdogs and faults of the bus are in CanOpenCycleCaseTest.cpp.

#include "CanOpenCycleSupport.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

using namespace std::chrono_literals;
using namespace ZorvanTest::CanOpenCycle;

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
    // The ramp starts where the drives stand.
    std::array<double, 9> standing{};
    for (unsigned i = 0; i < 9; ++i)
        standing[i] = static_cast<double>(static_cast<float>(i) * 1.5f);
    Cell cell(setup.profile, setup.pdo, setup.fourAxes, {}, {}, standing);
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
    // The drives reported enabled when the cell enabled them: the watchdog's
    // mark before the first SYNC has brought their transmit PDOs stops none
    // (a drive found silent may still hear), so set-points start at once.
    const int first = 1;
    for (unsigned i = 0; i < axes; ++i)
        before[i] = rig.emulator.Position(cell.nodes[i]);
    for (int tick = 1; tick <= 121; ++tick) {
        SCOPED_TRACE(testing::Message() << setup.name << " tick " << tick);
        std::vector<std::int32_t> counts(axes);
        for (unsigned i = 0; i < 9; ++i)
            state.targetJointPos[i] = 0.25f * static_cast<float>(tick - 1) + static_cast<float>(i) * 1.5f;
        for (unsigned i = 0; i < axes; ++i)
            counts[i] = cell.Counts(i, state.targetJointPos[i < robotAxes ? i : 6 + (i - robotAxes)]);

        const auto trace = cell.Tick(state);
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back(), "080") << "each cycle ends with SYNC";
        const bool arming = (tick - first) % 2 == 0;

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

} // namespace
