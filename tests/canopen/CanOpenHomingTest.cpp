// Referencing by the drives' own homing: the emulated drive's homing run
// (it moves by itself, finds its switch, moves its zero, brakes), what cuts
// a run, and the protocol's homing start, end and bookkeeping against it.

#include "CanOpenCycleSupport.h"

#include <future>
#include <thread>

#include <cmath>
#include <cstdlib>
#include <functional>

namespace {

using Node = ZorvanTest::CanOpenNodeEmulator::Node;
using namespace ZorvanTest::CanOpenCycle;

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

// ---- The protocol's homing against emulated drives, ticked by hand ----

// A download to a node as the trace shows it (unused bytes zero).
std::string Download(unsigned node, int index, int subIndex, unsigned size, std::uint32_t value)
{
    static constexpr unsigned Commands[] = {0x2F, 0x2B, 0x27, 0x23};
    const std::uint32_t used = size == 4 ? value : value & ((1u << (8 * size)) - 1u);
    char text[64];
    std::snprintf(text, sizeof text, "%03X %02X %02X %02X %02X%s", 0x600 + node, Commands[size - 1], index & 0xFF,
                  index >> 8, subIndex, Le(static_cast<std::int32_t>(used)).c_str());
    return text;
}

// The six-axis cell (CSP, no gaps: a cycle waits for nothing of its own),
// every drive with a homing run of 0.55 s that moves its zero by 2500
// counts.
class HomingCell : public Cell {
public:
    explicit HomingCell(bool pdo = true, const std::function<void(ZorvanTest::CanOpenNodeEmulator&)>& prepare = {})
        : Cell(AxisModuleCanOpen::CSP, pdo, false, NoGaps, [&](ZorvanTest::CanOpenNodeEmulator& emulator) {
              for (unsigned node = 5; node <= 10; ++node) {
                  emulator.Update(node, [](Node& n) { n.homingRun = {20000.0, 100000.0, 5000, 2500}; });
              }
              if (prepare)
                  prepare(emulator);
          })
    {
        for (int i = 0; i < 3; ++i)
            Cell::Tick(state);
        DrainRelay();
    }
    std::vector<std::string> Tick() { return Cell::Tick(state); }
    // Ticks until the condition holds (false after max ticks).
    template <typename Condition>
    bool TickUntil(Condition condition, int max = 200)
    {
        for (int i = 0; i < max && !condition(); ++i)
            Tick();
        return condition();
    }
    // Drives 6 and 7 (axes 1 and 2) on their runs at speed.
    bool StartTwoRuns()
    {
        return rig.protocol->ReferenceSingleJoint(rig.Axis(1)) && rig.protocol->ReferenceSingleJoint(rig.Axis(2)) &&
            TickUntil([&] { return Running(6) && Running(7); });
    }
    bool Running(unsigned node) const
    {
        return rig.emulator.Get(node).homingPhase == Node::HomingPhase::Seeking &&
            std::fabs(rig.emulator.Get(node).homingVelocity) > 10000.0;
    }
    DataTypes::RobotState state;
};

// The start returns at once and sends nothing; the cycle walks it, a step
// a cycle as the drive reports, with the objects, method and order of the
// homing set-up: switched on, the homing objects, mode 6, enabled once mode
// 6 is reported, the homing start bit no sooner than 500 ms after. Every
// other drive takes its set-point in every cycle meanwhile, the homing one
// none; no cycle waits; the asked mode not yet reported is no fault. The
// drive homes by itself and is referenced, then referencing no more.
TEST_F(CanOpenHomingTest, TheCycleWalksTheHomingStartWhileTheOthersTakeTheirSetPoints)
{
    for (const bool pdo : {true, false}) {
        SCOPED_TRACE(pdo ? "PDO" : "SDO");
        HomingCell cell(pdo);
        auto& rig = cell.rig;
        const auto drive = rig.Axis(1);
        drive->m_HomingMethod.store(17);
        drive->m_HomeOffset.store(50);
        drive->m_MinPositionLimit.store(-1000);
        drive->m_MaxPositionLimit.store(2000);
        ASSERT_TRUE(rig.protocol->ReferenceSingleJoint(drive));
        EXPECT_THAT(rig.TakeTrace(), IsEmpty()) << "nothing sent, nothing waited for";
        EXPECT_TRUE(drive->m_Referencing.load());
        EXPECT_TRUE(rig.protocol->IsReferencing());

        std::vector<std::string> sequence;
        std::vector<Zorvan::SteadyTime> sentAt;
        int ticks = 0;
        for (; ticks < 200 && !drive->m_Referenced.load(); ++ticks) {
            const std::vector<std::string> trace = cell.Tick();
            for (const std::string& entry : trace) {
                EXPECT_EQ(entry.rfind("wait", 0), std::string::npos) << entry;
                if (entry.rfind("606 2", 0) == 0 && entry.find(" 7A 60 ") == std::string::npos) {
                    sequence.push_back(entry);
                    sentAt.push_back(rig.clock.Now());
                }
            }
            for (unsigned node : cell.nodes)
                EXPECT_EQ(Cell::SetPointTo(trace, node), node != 6) << "node " << node << " tick " << ticks;
            EXPECT_EQ(cell.ErrorShort().rfind("MODE_", 0), std::string::npos) << cell.ErrorShort();
            EXPECT_FALSE(drive->FollowsSetPoints());
        }
        ASSERT_TRUE(drive->m_Referenced.load()) << "after " << ticks << " ticks";
        cell.Tick();
        EXPECT_FALSE(drive->m_Referencing.load());
        EXPECT_FALSE(rig.protocol->IsReferencing());
        EXPECT_EQ(drive->m_HomingState.load(), 5);
        EXPECT_EQ(rig.emulator.Get(6).homingRuns, 1u);
        const std::vector<std::string> expected =
            {Download(6, 0x6040, 0, 2, 0x07), Download(6, 0x3243, 1, 4, 0), Download(6, 0x607C, 0, 4, 50),
             Download(6, 0x607D, 1, 4, 0xFFFFFC18), Download(6, 0x607D, 2, 4, 2000), Download(6, 0x3701, 0, 2, 0xFFFF),
             Download(6, 0x6098, 0, 1, 17), Download(6, 0x6060, 0, 1, 6), Download(6, 0x6040, 0, 2, 0x0F),
             Download(6, 0x6040, 0, 2, 0x1F),
             // the saved option code back
             Download(6, 0x3701, 0, 2, static_cast<std::uint16_t>(drive->m_LimitSwitchErrorOptionCode.load()))};
        EXPECT_TRUE(SameTrace(sequence, expected));
        ASSERT_EQ(sentAt.size(), expected.size());
        for (std::size_t k = 2; k < 8; ++k)
            EXPECT_GE(sentAt[k] - sentAt[k - 1], 5ms) << k;
        EXPECT_GE(sentAt[9] - sentAt[8], HardwareProtocolCANopen::HomingSettle);
        EXPECT_THAT(Lines(LogLevel::ERROR), IsEmpty());
    }
}

// A mode asked is a fault only once the drive took the ask (it confirmed
// the write) and reports another, or after a bounded number of reports of
// the old one without a confirmation: then the start is cut.
TEST_F(CanOpenHomingTest, AModeNotTakenIsAFaultWithinABound)
{
    struct Case {
        const char* name;
        bool answers; // the drive's download confirmations are heard
        int reportsBefore; // reports of mode 8 before the mismatch at most
    };
    for (const Case& c : {Case{"confirmed, then reports another", true, 1},
                          Case{"never confirmed", false, AxisModuleCanOpen::ModeReportGrace}}) {
        SCOPED_TRACE(c.name);
        HomingCell cell;
        auto& rig = cell.rig;
        const auto drive = rig.Axis(1);
        rig.emulator.Update(6, [&](Node& n) {
            n.displayedMode = 8;
            if (!c.answers)
                n.answerLength = 4; // cut short: dropped
        });
        ASSERT_TRUE(rig.protocol->ReferenceSingleJoint(drive));
        ASSERT_TRUE(cell.TickUntil([&] { return drive->m_ModeAsked.load() == 6; }));
        int reports = 0;
        for (; reports < 20 && cell.ErrorShort().rfind("MODE_", 0) != 0; ++reports)
            cell.Tick();
        EXPECT_LE(reports, c.reportsBefore + 1);
        EXPECT_EQ(cell.ErrorShort(), "MODE_0x06_ASKED_6_REPORTED_8");
        cell.Tick();
        EXPECT_FALSE(drive->m_Referencing.load());
        EXPECT_FALSE(drive->m_Referenced.load());
        EXPECT_THAT(Lines(LogLevel::ERROR),
                    testing::Contains("CANopen: Joint 0x06: referencing cut: it is not in the mode asked"));
        EXPECT_NE(rig.emulator.GetObject(6, 0x6040, 0), 0x1Fu) << "never started";
    }
}

// Whatever cuts a run of one drive, on itself or on another drive, leaves
// no joint referencing and the cut ones not referenced, and ends every other
// run: a drive enabled for its homing is halted with the homing start bit
// cleared, brakes and stands. Nothing of it stays set after a reset.
TEST_F(CanOpenHomingTest, ACutRunEndsEveryRunAndLeavesNothingSet)
{
    struct Case {
        const char* name;
        unsigned node; // the drive it happens to (6 and 7 home)
        std::function<void(HomingCell&)> cut;
    };
    const Case cases[] = {
        {"fault", 6, [](HomingCell& c) { c.rig.emulator.Fault(6); }},
        {"quick stop", 6, [](HomingCell& c) { c.rig.emulator.QuickStop(6); }},
        {"restart", 6, [](HomingCell& c) { c.rig.emulator.Restart(6); }},
        {"power loss", 6, [](HomingCell& c) { c.rig.emulator.Update(6, [](Node& n) { n.silent = true; }); }},
        {"silence", 6,
         [](HomingCell& c) {
             c.rig.emulator.Update(6, [](Node& n) {
                 n.pdo = false;
                 n.sdo = false;
             });
         }},
        {"NMT stop", 6, [](HomingCell& c) { c.rig.emulator.ChangeNmtState(6, 0x04); }},
        {"homing error", 6,
         [](HomingCell& c) {
             c.rig.emulator.Update(6, [](Node& n) {
                 n.homingPhase = Node::HomingPhase::None;
                 n.dictionary[{0x6041, 0}].value = (n.dictionary[{0x6041, 0}].value & ~0x3400u) | 0x2400u;
             });
         }},
        {"switched off", 0, [](HomingCell& c) { c.rig.protocol->EnableMotors(false); }},
        {"reset", 0, [](HomingCell& c) { c.rig.protocol->ResetError(); }},
        {"another drive faults", 9, [](HomingCell& c) { c.rig.emulator.Fault(9); }},
        {"another drive falls silent", 9,
         [](HomingCell& c) { c.rig.emulator.Update(9, [](Node& n) { n.silent = true; }); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HomingCell cell;
        auto& rig = cell.rig;
        ASSERT_TRUE(cell.StartTwoRuns());
        DrainRelay();
        c.cut(cell);
        ASSERT_TRUE(cell.TickUntil([&] { return !rig.protocol->IsReferencing(); }, 20));
        for (unsigned axis : {1u, 2u}) {
            EXPECT_FALSE(rig.Axis(axis)->m_Referencing.load()) << axis;
            EXPECT_FALSE(rig.Axis(axis)->m_Referenced.load()) << axis;
        }
        const auto errors = Lines(LogLevel::ERROR);
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [](const std::string& line) {
            return line.find("referencing cut") != std::string::npos ||
                line.find("while referencing") != std::string::npos;
        })) << testing::PrintToString(errors);
        // Drive 7 was halted, not left running: it brakes and stands,
        // without its reference.
        if (c.node != 0) {
            EXPECT_EQ(rig.emulator.GetObject(7, 0x6040, 0), 0x10Fu);
        }
        cell.TickUntil([] { return false; }, 40);
        for (unsigned node : {6u, 7u}) {
            const Node n = rig.emulator.Get(node);
            EXPECT_EQ(n.homingPhase, Node::HomingPhase::None) << node;
            EXPECT_NE(rig.emulator.GetObject(node, 0x6041, 0) & 0x1000u, 0x1000u) << node << " never attained";
        }
        EXPECT_FALSE(rig.Axis(2)->m_Referenced.load());
        // Reset and enabled, nothing is left referencing.
        if (c.name != std::string("power loss") && c.name != std::string("silence")) {
            rig.protocol->ResetError();
            rig.protocol->EnableMotors(true);
            cell.TickUntil([] { return false; }, 5);
            // Back in its cyclic mode and enabled.
            for (unsigned node : {6u, 7u}) {
                EXPECT_EQ(rig.emulator.GetObject(node, 0x6061, 0), 8u) << node;
                EXPECT_TRUE(rig.Axis(node - 5)->is_enabled()) << node;
            }
        }
        EXPECT_FALSE(rig.protocol->IsReferencing());
        EXPECT_FALSE(rig.Axis(1)->m_Referenced.load());
    }
}

// A drive that falls silent during its homing may still hear: the end of
// every run is sent to it too (the halt with the homing start bit
// cleared), and it brakes and stands without its reference instead of
// homing on to its end while the others stopped. One that hears nothing
// (its power lost) loses nothing by the halt.
TEST_F(CanOpenHomingTest, ADriveSilentDuringItsHomingIsSentTheEndOfItsRunToo)
{
    struct Case {
        const char* name;
        bool hears;
    };
    for (const Case& c : {Case{"silent, still hearing", true}, Case{"its power lost", false}}) {
        SCOPED_TRACE(c.name);
        HomingCell cell;
        auto& rig = cell.rig;
        ASSERT_TRUE(cell.StartTwoRuns());
        rig.TakeTrace();
        rig.emulator.Update(6, [&](Node& n) {
            n.pdo = !c.hears;
            n.sdo = !c.hears;
            n.silent = !c.hears;
        });
        std::vector<std::string> trace;
        for (int k = 0; k < 40 && (k < 2 || rig.protocol->IsReferencing()); ++k)
            for (const std::string& entry : cell.Tick())
                trace.push_back(entry);
        ASSERT_FALSE(rig.protocol->IsReferencing());
        const auto sent = [&](unsigned node) {
            return std::find(trace.begin(), trace.end(), Download(node, 0x6040, 0, 2, 0x10F)) != trace.end();
        };
        EXPECT_TRUE(sent(6)) << "the silent drive's run not ended";
        EXPECT_TRUE(sent(7));
        // Long enough for a run that went on to reach its switch.
        cell.TickUntil([] { return false; }, 100);
        const std::int32_t stood = rig.emulator.Position(6);
        cell.TickUntil([] { return false; }, 10);
        EXPECT_EQ(rig.emulator.Position(6), stood) << "it stands";
        const Node n = rig.emulator.Get(6);
        EXPECT_EQ(n.homingPhase, Node::HomingPhase::None);
        EXPECT_EQ(n.homingsCut, 1u);
        EXPECT_NE(rig.emulator.GetObject(6, 0x6041, 0) & 0x1000u, 0x1000u) << "never attained";
        EXPECT_LT(n.zeroShifted, 1) << "it never reached its switch";
        EXPECT_FALSE(rig.Axis(1)->m_Referenced.load());
        EXPECT_FALSE(rig.Axis(2)->m_Referenced.load());
    }
}

// EndReferencing halts every drive that homes, at once and without a wait;
// taken while a sequence holds the protocol's lock, the flags go at once
// and the halt with the next cycle.
TEST_F(CanOpenHomingTest, EndReferencingHaltsEveryRun)
{
    for (const bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "lock held" : "lock free");
        HomingCell cell;
        auto& rig = cell.rig;
        ASSERT_TRUE(rig.protocol->ReferenceSingleJoint(rig.Axis(1)));
        ASSERT_TRUE(rig.protocol->ReferenceSingleJoint(rig.Axis(3)));
        ASSERT_TRUE(cell.TickUntil([&] { return cell.Running(6) && cell.Running(8); }));
        rig.TakeTrace();
        std::promise<void> held, release;
        std::thread holder;
        if (locked) {
            holder = std::thread([&] {
                std::lock_guard lock(rig.protocol->Mutex());
                held.set_value();
                release.get_future().wait();
            });
            held.get_future().wait();
        }
        rig.protocol->EndReferencing();
        EXPECT_FALSE(rig.protocol->IsReferencing());
        const std::vector<std::string> halts = {Download(6, 0x6040, 0, 2, 0x10F), Download(8, 0x6040, 0, 2, 0x10F)};
        if (locked) {
            EXPECT_THAT(rig.TakeTrace(), IsEmpty());
            release.set_value();
            holder.join();
            const auto trace = cell.Tick();
            EXPECT_TRUE(HasRun(trace, halts)) << testing::PrintToString(trace);
        } else {
            EXPECT_TRUE(SameTrace(rig.TakeTrace(), halts));
        }
        const std::int32_t at = rig.emulator.Position(6);
        const double speed = rig.emulator.Get(6).homingVelocity;
        cell.TickUntil([] { return false; }, 40);
        for (unsigned node : {6u, 8u}) {
            EXPECT_EQ(rig.emulator.Get(node).homingsCut, 1u) << node;
            EXPECT_EQ(rig.emulator.GetObject(node, 0x6041, 0) & 0x3400u, 0x0400u) << node << " interrupted";
        }
        EXPECT_NEAR(rig.emulator.Position(6) - at, speed * speed / (2 * 100000.0), 500)
            << "braked from its speed, not cut short";
        EXPECT_FALSE(rig.Axis(1)->m_Referenced.load());
        EXPECT_FALSE(rig.Axis(3)->m_Referenced.load());
        EXPECT_THAT(Lines(LogLevel::ERROR), IsEmpty());
    }
}

// The start is refused, said and nothing sent, where the drive cannot home
// or another drive could not stand by.
TEST_F(CanOpenHomingTest, StartRefusedWithItsReason)
{
    struct Case {
        const char* name;
        std::function<void(HomingCell&)> make;
        const char* line;
    };
    const Case cases[] = {
        {"bus closed", [](HomingCell& c) { c.rig.bus->Disconnect(); },
         "CANopen: Joint 0x06 not referenced: the bus is not connected"},
        {"in fault", [](HomingCell& c) { c.rig.emulator.Fault(6); },
         "CANopen: Joint 0x06 not referenced: it is in fault"},
        {"another silent", [](HomingCell& c) { c.rig.emulator.Update(9, [](Node& n) { n.silent = true; }); },
         "CANopen: Joint 0x06 not referenced: joint 0x09: it does not answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HomingCell cell;
        c.make(cell);
        cell.Tick();
        cell.Tick();
        cell.Tick();
        cell.Tick();
        cell.Tick();
        cell.Tick();
        DrainRelay();
        cell.rig.TakeTrace();
        EXPECT_FALSE(cell.rig.protocol->ReferenceSingleJoint(cell.rig.Axis(1)));
        EXPECT_THAT(Lines(LogLevel::WARN), ElementsAre(c.line));
        EXPECT_FALSE(cell.rig.protocol->IsReferencing());
        EXPECT_THAT(cell.rig.TakeTrace(), IsEmpty());
    }
}

// An IPO drive without the extended firmware is switched off by 0x00 and
// walks up from switch_on_disabled; method 35 sets no limit switch option
// and takes the set-to-zero profile; such a drive attains at once.
TEST_F(CanOpenHomingTest, IpoDriveWalksUpAndSetsItsZero)
{
    Cell cell(AxisModuleCanOpen::IPO, true, false, NoGaps);
    auto& rig = cell.rig;
    DataTypes::RobotState state;
    for (int i = 0; i < 3; ++i)
        cell.Tick(state);
    const auto drive = rig.Axis(1);
    drive->m_HomingMethod.store(35);
    ASSERT_TRUE(rig.protocol->ReferenceSingleJoint(drive));
    std::vector<std::string> sequence;
    std::vector<std::string> states;
    for (int i = 0; i < 100 && !drive->m_Referenced.load(); ++i)
        for (const std::string& entry : cell.Tick(state)) {
            // Switched off on the way, it reads as homing: no fault.
            if (states.empty() || states.back() != cell.ErrorShort())
                states.push_back(cell.ErrorShort());
            if (entry.rfind("606 2", 0) == 0 && entry.find(" C1 60 ") == std::string::npos &&
                entry.find(" C4 60 ") == std::string::npos)
                sequence.push_back(entry);
        }
    EXPECT_TRUE(drive->m_Referenced.load());
    EXPECT_EQ(drive->m_TargetProfile.load(), AxisModuleCanOpen::HomingSetToZero);
    EXPECT_THAT(states, ElementsAre("Homing"));
    EXPECT_TRUE(SameTrace(sequence,
                          {Download(6, 0x6040, 0, 2, 0x00), Download(6, 0x6040, 0, 2, 0x06),
                           Download(6, 0x6040, 0, 2, 0x07), Download(6, 0x3243, 1, 4, 0), Download(6, 0x607C, 0, 4, 0),
                           Download(6, 0x607D, 1, 4, 0), Download(6, 0x607D, 2, 4, 0), Download(6, 0x6098, 0, 1, 35),
                           Download(6, 0x6060, 0, 1, 6), Download(6, 0x6040, 0, 2, 0x0F),
                           Download(6, 0x6040, 0, 2, 0x1F), Download(6, 0x3701, 0, 2, 0xFFFF)}));
}

// The referenced flags: a homing done references its joint and, with the
// others set to zero, the robot (said once); the references forgotten say
// nothing more; a homing error leaves the joint not referenced and not
// referencing; a module of another kind is refused.
TEST_F(CanOpenHomingTest, TheRobotReferenced)
{
    HomingCell cell;
    auto& rig = cell.rig;
    for (unsigned axis : {0u, 2u, 3u, 4u, 5u})
        rig.protocol->SetToZeroPos(rig.Axis(axis));
    cell.Tick();
    DrainRelay();
    const auto drive = rig.Axis(1);
    ASSERT_TRUE(rig.protocol->ReferenceSingleJoint(drive));
    ASSERT_TRUE(cell.TickUntil([&] { return drive->m_Referenced.load(); }));
    cell.Tick();
    cell.Tick();
    auto lines = Lines(LogLevel::INFO);
    EXPECT_THAT(lines, testing::Contains("Joint 0x06: Homing done"));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "CANopen: robot is referenced now"), 1);
    EXPECT_FALSE(drive->m_Referencing.load());

    rig.protocol->ReferenceReset();
    EXPECT_FALSE(drive->m_Referenced.load());
    EXPECT_EQ(drive->m_HomingState.load(), 2);
    rig.protocol->CheckHomingFinished();
    EXPECT_THAT(Lines(LogLevel::INFO), IsEmpty()) << "the flag is already false";

    // A homing error: not referenced, and nothing left referencing.
    rig.emulator.Update(6, [](Node& n) {
        n.homingRun = {};
        n.homingFails = true;
    });
    rig.protocol->ResetError();
    rig.protocol->EnableMotors(true);
    ASSERT_TRUE(rig.protocol->ReferenceSingleJoint(drive));
    ASSERT_TRUE(cell.TickUntil([&] { return drive->m_HomingState.load() == 7; }));
    cell.Tick();
    EXPECT_FALSE(drive->m_Referenced.load());
    EXPECT_FALSE(rig.protocol->IsReferencing());
    EXPECT_FALSE(rig.protocol->AllReferenced());
    EXPECT_THAT(Lines(LogLevel::ERROR), testing::Contains("CANopen: Joint 0x06: referencing cut: homing error"));

    for (unsigned axis : {0u, 2u, 3u, 4u, 5u})
        rig.protocol->SetToZeroPos(rig.Axis(axis));
    DrainRelay();
    rig.protocol->SetToZeroPos(drive);
    EXPECT_THAT(Lines(LogLevel::INFO), testing::Contains("CANopen: robot is referenced now"));
    EXPECT_FALSE(rig.protocol->ReferenceSingleJoint(std::make_shared<Zorvan::Hardware::AxisModule>()));
    EXPECT_THAT(Lines(LogLevel::ERROR), testing::Contains("Could not reference axis: wrong module type"));
}

// Referenced, the drive stands in homing mode elsewhere by its new zero;
// the error reset sets its cyclic mode up and enables it where it stands:
// it gets no set-point but where it stands until the command comes there,
// then follows from there.
TEST_F(CanOpenHomingTest, BackInItsCyclicModeItStartsWhereItStands)
{
    HomingCell cell;
    auto& rig = cell.rig;
    const auto drive = rig.Axis(1);
    ASSERT_TRUE(rig.protocol->ReferenceSingleJoint(drive));
    ASSERT_TRUE(cell.TickUntil([&] { return drive->m_Referenced.load(); }));
    cell.Tick();
    const std::int32_t standing = rig.emulator.Position(6);
    ASSERT_GT(standing, 5000 + 2500) << "past its switch, by its new zero";
    rig.emulator.Update(6, [](Node& n) {
        n.received.clear();
        n.recordSetPoints = true;
    });
    rig.protocol->ResetError();
    EXPECT_EQ(rig.emulator.GetObject(6, 0x6041, 0) & 0x6F, 0x27u) << "operation enabled again";
    EXPECT_EQ(rig.emulator.GetObject(6, 0x6061, 0), 8u);
    for (int i = 0; i < 5; ++i)
        cell.Tick(); // the command still where the drive stood before
    EXPECT_FALSE(drive->FollowsSetPoints()) << "held where it stands";
    cell.state.targetJointPos[1] = static_cast<float>(drive->m_PositionActual.load());
    for (int i = 0; i < 3; ++i)
        cell.Tick();
    EXPECT_TRUE(drive->FollowsSetPoints());
    const auto received = rig.emulator.Get(6).received;
    ASSERT_FALSE(received.empty());
    for (const auto& point : received)
        EXPECT_NEAR(point.target, standing, 1) << "no step";
    EXPECT_TRUE(received.back().enabled);
}

} // namespace
