// Referencing by the drives' own homing: the emulated drive's homing run
// (it moves by itself, finds its switch, moves its zero, brakes), what cuts
// a run, and the protocol's homing start, end and bookkeeping against it.

#include "CanOpenProtocolRig.h"

#include <cmath>
#include <cstdlib>
#include <functional>

namespace {

using Node = ZorvanTest::CanOpenNodeEmulator::Node;

constexpr auto SyncPeriod = 10ms;

// One emulated drive on node 5, driven by raw frames: operational,
// enabled in homing mode with a run towards its switch.
class EmulatedHoming {
public:
    EmulatedHoming()
    {
        rig.emulator.AddDrive(5);
        rig.emulator.Update(5, [](Node& node) { node.homingRun = Run(); });
        Nmt(0x01);
        Write(0x6098, 1, 17);
        Write(0x6060, 1, 6);
        for (unsigned control : {0x06u, 0x07u, 0x0Fu})
            Write(0x6040, 2, control);
    }
    static Node::HomingRun Run() { return {1000.0, 5000.0, 800, 250}; }

    void Write(int index, int size, std::uint32_t value) { rig.sdo.SendSDO(CanId(5u), index, 0, size, value); }
    void Nmt(std::uint8_t command) { rig.bus->WriteMessage(CanId(0u), 2, command, 5, 0, 0, 0, 0, 0, 0); }
    // SYNCs every 10 ms; the position after each.
    std::vector<std::int32_t> Syncs(int count)
    {
        std::vector<std::int32_t> positions;
        for (int i = 0; i < count; ++i) {
            rig.clock.Advance(SyncPeriod);
            rig.bus->WriteMessage(CanId(0x80u), 0, 0, 0, 0, 0, 0, 0, 0, 0);
            positions.push_back(rig.emulator.Position(5));
        }
        return positions;
    }
    std::uint32_t HomingBits() const { return rig.emulator.GetObject(5, 0x6041, 0) & 0x3400u; }

    SdoRig rig;
};

class CanOpenHomingTest : public CanOpenTest {};

// Started by a rising bit 4, the drive runs by itself within the run's speed
// and acceleration to its switch, where its count jumps by the zero shift
// once, then brakes to rest and reports homing attained.
TEST_F(CanOpenHomingTest, EmulatedDriveRunsToItsSwitchAndMovesItsZero)
{
    EmulatedHoming h;
    h.Write(0x6040, 2, 0x1F);
    EXPECT_EQ(h.HomingBits(), 0u) << "homing in progress";
    const std::vector<std::int32_t> positions = h.Syncs(150);
    const Node::HomingRun run = EmulatedHoming::Run();
    const double dt = std::chrono::duration<double>(SyncPeriod).count();
    std::int32_t last = 0;
    double lastVelocity = 0;
    int shifts = 0;
    for (std::size_t k = 0; k < positions.size(); ++k) {
        std::int32_t step = positions[k] - last;
        if (step > run.zeroShift / 2) {
            ++shifts;
            step -= run.zeroShift;
        }
        const double velocity = step / dt;
        EXPECT_LE(std::fabs(velocity), run.speed + 1 / dt) << k;
        EXPECT_LE(std::fabs(velocity - lastVelocity), run.acceleration * dt + 2 / dt) << k;
        EXPECT_GE(step, 0) << "towards its switch only, at " << k;
        last = positions[k];
        lastVelocity = velocity;
    }
    EXPECT_EQ(shifts, 1);
    // Past the switch by its braking distance (speed² / 2a), counted from
    // the new zero.
    const double braking = run.speed * run.speed / (2 * run.acceleration);
    EXPECT_NEAR(positions.back(), run.switchAt + run.zeroShift + braking, 15.0);
    EXPECT_EQ(positions.back(), positions[positions.size() - 10]) << "at rest";
    EXPECT_EQ(h.HomingBits(), 0x1400u) << "homing attained, target reached";
    EXPECT_EQ(h.rig.emulator.Get(5).homingRuns, 1u);
    EXPECT_EQ(h.rig.emulator.Get(5).homingsCut, 0u);
    h.Write(0x6040, 2, 0x1F);
    EXPECT_EQ(h.rig.emulator.Get(5).homingRuns, 1u) << "bit 4 still set: no new run";
}

// Whatever cuts a run leaves the drive where it is, not referenced: it
// never reaches its switch and reports homing interrupted. Bit 4 cleared
// or halt brakes it to rest first.
TEST_F(CanOpenHomingTest, EmulatedDriveRunCutByEachFault)
{
    struct Case {
        const char* name;
        std::function<void(EmulatedHoming&)> cut;
        bool brakes; // moves on while it brakes
        bool interruptedShown; // bit 10 alone in its statusword afterwards
    };
    const Case cases[] = {
        {"fault", [](EmulatedHoming& h) { h.rig.emulator.Fault(5); }, false, true},
        {"quick stop", [](EmulatedHoming& h) { h.rig.emulator.QuickStop(5); }, false, true},
        {"switched off", [](EmulatedHoming& h) { h.Write(0x6040, 2, 0x07); }, false, true},
        {"mode changed", [](EmulatedHoming& h) { h.Write(0x6060, 1, 8); }, false, false},
        {"NMT stop", [](EmulatedHoming& h) { h.Nmt(0x02); }, false, true},
        {"NMT stopped by itself", [](EmulatedHoming& h) { h.rig.emulator.ChangeNmtState(5, 0x04); }, false, true},
        {"reset node", [](EmulatedHoming& h) { h.Nmt(0x81); }, false, false},
        {"restart", [](EmulatedHoming& h) { h.rig.emulator.Restart(5); }, false, false},
        {"silence",
         [](EmulatedHoming& h) {
             h.rig.emulator.Update(5, [](Node& n) {
                 n.pdo = false;
                 n.sdo = false;
             });
         },
         false, true},
        {"power loss", [](EmulatedHoming& h) { h.rig.emulator.Update(5, [](Node& n) { n.silent = true; }); }, false,
         true},
        {"bit 4 cleared", [](EmulatedHoming& h) { h.Write(0x6040, 2, 0x0F); }, true, true},
        {"halt", [](EmulatedHoming& h) { h.Write(0x6040, 2, 0x11F); }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmulatedHoming h;
        h.Write(0x6040, 2, 0x1F);
        h.Syncs(30); // under way, at full speed, before the switch
        const std::int32_t cutAt = h.rig.emulator.Position(5);
        ASSERT_GT(cutAt, 100);
        ASSERT_LT(cutAt, EmulatedHoming::Run().switchAt - 300);
        c.cut(h);
        h.Syncs(100);
        const std::int32_t end = h.rig.emulator.Position(5);
        const bool reset = c.name == std::string("reset node") || c.name == std::string("restart");
        if (c.brakes) {
            EXPECT_NEAR(end - cutAt, 100, 15) << "braked from full speed";
        } else if (!reset) {
            EXPECT_EQ(end, cutAt) << "cut where it was";
        }
        EXPECT_LT(end, EmulatedHoming::Run().switchAt) << "never reached its switch";
        const Node node = h.rig.emulator.Get(5);
        EXPECT_EQ(node.homingsCut, 1u);
        EXPECT_EQ(node.homingPhase, Node::HomingPhase::None);
        EXPECT_FALSE(node.homing);
        if (c.interruptedShown) {
            EXPECT_EQ(h.HomingBits(), 0x0400u);
        } else {
            EXPECT_NE(h.HomingBits() & 0x1000u, 0x1000u) << "not attained";
        }
    }
}

} // namespace
