// The coil and discrete-input map: live status bits on every read (both
// tables alike), commands on rising edges and a few levels on writes.
#include "fieldbus/ModbusRobotMap.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "fieldbus/ModbusServer.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/KinematicState.h"

#include <algorithm>
#include <limits>

namespace Zorvan::Modbus {

using Logging::LogLevel;

namespace {

// Supplies live values for status bits and turns written coils into robot calls. ReadBits fetches
// the protocol and state once, then steps through the live ranges that overlap the request.
// FillBit sets one bit or a whole block and reports where it ended, so the loop can skip ahead.
// WriteCoil tests level blocks first, then move groups, then the zero torque level, and last the
// commands that need a rising edge. Alias lets upper-block addresses share the cases of the lower
// ones. FillBit and its helpers depend on the scratch members ReadBits has prepared.
bool On(std::uint8_t value) { return value != 0; }

// The alias of an upper-block status or command bit below 200; itself
// otherwise.
std::uint16_t Alias(std::uint16_t address)
{
    // Callers use the alias to choose a case but keep the original address for the bit itself:
    // 2001 is handled by case 37 and fills bits[2001]. The move coils 2018..2021 and the joint
    // blocks are absent because their users test those addresses directly.
    switch (address) {
    case 2001: return 37;
    case 2002: return 50;
    case 2004: return 52;
    case 2005: return 53;
    case 2006: return 54;
    case 2007: return 60;
    case 2017: return 74;
    case 2022: return 107;
    case 2023: return 110;
    case 2024: return 111;
    case 2025: return 112;
    case 2026: return 120;
    case 2027: return 121;
    case 2028: return 122;
    case 2029: return 123;
    case 2030: return 124;
    default: return address;
    }
}

// The addresses FillBit has a live source for (first, last), in order;
// a read skips the rest of the table, which stays as the PLC wrote it.
struct BitRange {
    // Both ends are inclusive, so a single address has first equal to last.
    std::uint16_t first;
    std::uint16_t last;
};
// ReadBits visits only these ranges, so a new case in FillBit needs its address listed here too.
// An address that is listed but has no case, such as 2002, keeps its stored value.
constexpr BitRange LiveBits[] = {
    {10, 14},   {20, 30},   {37, 44},   {50, 50},   {53, 54},     {60, 72},
    {110, 112}, {120, 124}, {132, 132}, {200, 427}, {2000, 2041},
};
// Only the last entry is tested, which is enough as long as the ranges stay in ascending order.
static_assert(LiveBits[std::size(LiveBits) - 1].last < ModbusServer::FirstErrorBit);

} // namespace

// Codes are ORed, so modules reporting 0x01 and 0x04 give 0x05, and which module set a bit is no
// longer visible. A null protocol gives 0, and the no-error bits 20 and 2000 then read 1.
std::uint32_t RobotMap::ModuleErrorWord(Hardware::HardwareProtocol* protocol)
{
    if (protocol == nullptr)
        return 0;
    std::uint32_t word = 0;
    protocol->WalkModules<true>(std::numeric_limits<unsigned>::max(), [&](unsigned, Hardware::HardwareModule& module) {
        word |= static_cast<std::uint32_t>(module.m_ErrorCode.load());
    });
    return word;
}

std::uint32_t RobotMap::RequestErrorWord()
{
    // Bits 20..30, 2000 and 2031..2041 can fall into one request; the cached word keeps them
    // consistent and walks the modules once. ReadBits has to clear the flag at the start of each
    // request.
    if (!m_ErrorWordRead) {
        m_ErrorWord = ModuleErrorWord(m_Protocol.get());
        m_ErrorWordRead = true;
    }
    return m_ErrorWord;
}

// Writes one referenced bit per axis at fixed offsets: robot axes at 0..5, external axes at 6..8,
// tool axes at 9..11. With first = 61, the second external axis lands on 61 + 6 + 1 = 68; with
// first = 2008, on 2015.
void RobotMap::FillReferenced(std::uint8_t* bits, unsigned size, unsigned first, bool withTools)
{
    // The block is cleared first, so positions without an axis, or a whole block without a
    // protocol, read 0 and not an old value.
    const unsigned blockSize = withTools ? 12 : 9;
    for (unsigned k = 0; k < blockSize && first + k < size; ++k)
        bits[first + k] = 0;
    const std::shared_ptr<Hardware::HardwareProtocol>& protocol = m_Protocol;
    if (!protocol)
        return;
    auto put = [&](unsigned offset, const std::shared_ptr<Hardware::AxisModule>& axis) {
        if (first + offset < size && axis)
            bits[first + offset] = axis->m_Referenced.load() ? 1 : 0;
    };
    // The cap keeps each kind of axis in its own part: a seventh robot axis would otherwise land
    // on offset 6, the first external axis.
    const unsigned robotAxes = std::min(6u, protocol->GetRobotAxisCount());
    for (unsigned i = 0; i < robotAxes; ++i)
        put(i, protocol->GetRobotAxis(i));
    const unsigned externalAxes = std::min(3u, protocol->GetExternalAxisCount());
    for (unsigned i = 0; i < externalAxes; ++i)
        put(6 + i, protocol->GetExternalAxis(i));
    const unsigned toolAxes = withTools ? std::min(3u, protocol->GetToolAxisCount()) : 0u;
    for (unsigned i = 0; i < toolAxes; ++i)
        put(9 + i, protocol->GetToolAxis(i));
}

// Needs m_Protocol and m_State filled for the request. The single-bit cases write bits[address]
// unchecked, so address must be below size, which the loop in ReadBits ensures. last returns the
// final address covered and stays at address when nothing matches.
void RobotMap::FillBit(std::uint8_t* bits, unsigned size, std::uint16_t address, std::uint16_t& last)
{
    using namespace Kinematic;
    last = address;
    const std::shared_ptr<Hardware::HardwareProtocol>& protocol = m_Protocol;
    // Checks size itself because a block may extend beyond the requested addresses. last is set to
    // the block's end even if the table stops earlier; the caller's loop condition then ends the
    // walk.
    auto setBlock = [&](unsigned first, unsigned end, auto value) {
        for (unsigned a = first; a <= end && a < size; ++a)
            bits[a] = value(a) ? 1 : 0;
        last = static_cast<std::uint16_t>(end);
    };
    const int kinematic = m_State.kinematicState;
    const std::uint16_t alias = Alias(address);
    // The switch looks at the alias but the cases store at address, so a lower bit and its upper
    // copy come from the same source. The checks of protocol make these bits 0 while there is
    // none.
    switch (alias) {
    case 10: bits[address] = protocol && protocol->GetRobotAxisCount() != 0; return;
    case 11: bits[address] = protocol && protocol->GetExternalAxisCount() != 0; return;
    case 12: bits[address] = protocol && protocol->GetToolAxisCount() != 0; return;
    case 13: bits[address] = protocol && protocol->GetPlatformAxisCount() != 0; return;
    case 14: bits[address] = protocol && protocol->GetDigitalIOModuleCount() != 0; return;
    case 37: bits[address] = kinematic == KinOK; return;
    case 50: bits[address] = static_cast<std::uint8_t>(protocol ? protocol->GetConnectionStatus() : 0); return;
    case 53: bits[address] = protocol && protocol->IsMotorsEnabled(); return;
    case 54: bits[address] = StateSingleton::Instance().m_OperationMode.load() == operationMode::Normal; return;
    case 60: bits[address] = protocol && protocol->IsReferenced(); return;
    case 110: bits[address] = IsZeroTorqueAllowed(); return;
    case 111: bits[address] = IsZeroTorqueActive(); return;
    case 112: bits[address] = IsMoving(); return;
    case 120: bits[address] = Robot().GetIPO().IsProgramLoaded(); return;
    case 121: bits[address] = Robot().GetLogicIPO().IsProgramLoaded(); return;
    case 122: bits[address] = Robot().GetIPO().GetRunState() == Programs::IPO::RUNNING; return;
    case 123: bits[address] = Robot().GetIPO().GetRunState() == Programs::IPO::PAUSED; return;
    case 124: bits[address] = Robot().GetIPO().GetRunState() == Programs::IPO::STOPPED; return;
    case 132: bits[address] = Robot().GetIPO().IsSelectedEntryAFile(); return;
    case 2000: bits[address] = RequestErrorWord() == 0; return;
    default: break;
    }
    if (address >= 20 && address <= 30) {
        const std::uint32_t word = RequestErrorWord();
        // Bit 20 means no error; 21..30 show bits 0..9 of the word. A word of 0x0005 sets 21 and
        // 23 and clears 20.
        setBlock(20, 30, [&](unsigned a) { return a == 20 ? word == 0 : (word & (1u << (a - 21))) != 0; });
    } else if (address >= 38 && address <= 44) {
        setBlock(38, 44, [&](unsigned a) {
            switch (a) {
            case 38: return kinematic == JointLimitMin;
            case 39: return kinematic == JointLimitMax;
            case 40: return kinematic == KinCenter;
            case 41: return kinematic == KinReach;
            case 42: return kinematic == KinWrist;
            case 43: return kinematic >= VBoxXPos && kinematic <= VBoxZNeg;
            default: return kinematic == MotionNotAllowed;
            }
        });
    } else if (address >= 61 && address <= 72) {
        FillReferenced(bits, size, 61, true);
        last = 72;
    } else if (address >= 200 && address <= 299) {
        // Taken from the state copied at the start of the request, so the whole block belongs to
        // one published state. Bit 215 shows gSigs[15].
        setBlock(200, 299, [&](unsigned a) { return m_State.gSigs[a - 200]; });
    } else if (address >= 300 && address <= 363) {
        setBlock(300, 363, [&](unsigned a) { return m_State.dOuts[a - 300]; });
    } else if (address >= 364 && address <= 427) {
        // These are status only: WriteCoil has no action for 364..427, and the next read replaces
        // whatever a client wrote there.
        setBlock(364, 427, [&](unsigned a) { return m_State.dIns[a - 364]; });
    } else if (address >= 2008 && address <= 2016) {
        FillReferenced(bits, size, 2008, false);
        last = 2016;
    } else if (address >= 2031 && address <= 2041) {
        const std::uint32_t word = RequestErrorWord();
        setBlock(2031, 2041, [&](unsigned a) {
            // 2031..2040 show bits 0..9, the same as 21..30, but 2041 breaks the pattern and shows
            // bit 12. A word of 0x1000 therefore sets 2041 and none of 21..30.
            const std::uint32_t mask = a == 2041 ? 0x1000u : 1u << (a - 2031);
            return (word & mask) != 0;
        });
    }
}

void RobotMap::ReadBits(const Tables& tables, BitTable table, std::uint16_t start, int count)
{
    std::uint8_t* bits = table == BitTable::Coils ? tables.coils : tables.discreteInputs;
    const unsigned size = table == BitTable::Coils ? tables.coilCount : tables.discreteInputCount;
    // The sum is unsigned and clipped to the table, so neither a high start nor a large count
    // leads past the end. A negative count gives an empty request.
    const unsigned end = std::min(static_cast<unsigned>(start) + static_cast<unsigned>(std::max(count, 0)), size);
    int rounds = 0;
    try {
        // Done once before the walk, so the bits of one request share one protocol and one state
        // copy. The error word is only marked stale, and its module walk happens if one of the
        // requested bits needs it.
        m_Protocol = GetProtocol();
        m_ErrorWordRead = false;
        CopyRobotState(m_State);
        for (const BitRange& range : LiveBits) {
            // Starts at the later of request and range. For start 25 and count 20, end is 45:
            // address 25 fills block 20..30, 37 is filled alone, and 38 fills 38..44, so three
            // rounds cover the request.
            for (unsigned address = std::max<unsigned>(start, range.first); address <= range.last && address < end;) {
                // Each round moves past at least one requested address, so there can be no more
                // rounds than count unless the walk has stopped advancing.
                if (++rounds > count) {
                    Log::instance()
                        ->addInternal(LogLevel::ERROR,
                                      "ERROR: Modbus Watchdog overflow detected: possible infinite loop while "
                                      "reading coil/discrete input %d. Leaving loop.",
                                      static_cast<int>(address));
                    return;
                }
                std::uint16_t last = static_cast<std::uint16_t>(address);
                FillBit(bits, size, static_cast<std::uint16_t>(address), last);
                // A block is filled whole, whichever of its bits was asked for.
                address = std::max<unsigned>(address, last) + 1;
            }
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Exception in Modbus::OnReadBits (address %d, num %d): %s",
                                     static_cast<int>(start), count, e.what());
    }
}

// ---- Writes ------------------------------------------------------------------------

void RobotMap::CartesianMoveTo(const Tables& tables, std::uint16_t coil)
{
    const std::uint16_t* h = tables.holdingRegisters;
    // Each number takes two registers, low word first, in hundredths: 12345 gives 123.45. The
    // velocity in register 180 is a single unsigned register in tenths, so 505 gives 50.5.
    auto value = [&](unsigned address) { return static_cast<float>(GetInt32(h + address) * 0.01); };
    const DataTypes::Vector3 position{value(130), value(132), value(134)};
    const DataTypes::Vector3 orientation{value(136), value(138), value(140)};
    // The same registers serve as the last three joints in JointMoveTo, so both kinds of move take
    // their external axis targets from 154..159.
    const std::array<float, 3> external{value(154), value(156), value(158)};
    const float velocity = static_cast<float>(h[180] * 0.1);
    if (coil == 100)
        MoveLinear(position, orientation, external, velocity);
    else if (coil == 101)
        MoveRelativeBase(position, orientation, external, velocity);
    else
        MoveRelativeTool(position, orientation, external, velocity);
    StartMoveTo();
}

void RobotMap::JointMoveTo(const Tables& tables, std::uint16_t coil)
{
    const std::uint16_t* h = tables.holdingRegisters;
    std::array<float, 9> joints{};
    // Nine targets lie two registers apart from 142: j = 0 reads 142 and 143, j = 8 reads 158 and
    // 159.
    for (unsigned j = 0; j < joints.size(); ++j)
        joints[j] = static_cast<float>(GetInt32(h + 142 + 2 * j) * 0.01);
    const float velocity = static_cast<float>(h[180] * 0.1);
    if (coil == 103)
        MoveJoint(joints, velocity);
    else
        MoveRelativeJoint(joints, velocity);
    StartMoveTo();
}

// Handles the written coil at address and returns the last address it dealt with; lastAddress is
// the end of the written part. The values are taken from tables.coils, which must already hold the
// new levels.
std::uint16_t RobotMap::WriteCoil(ModbusServer& server, const Tables& tables, std::uint16_t address,
                                  std::uint16_t lastAddress)
{
    const bool on = On(tables.coils[address]);
    auto rising = [&](std::uint16_t a) { return server.CoilRisingEdge(a); };

    // Blocks of levels: every written coil, ascending.
    if (address >= 200 && address <= 299) {
        // A write may run past the block. For 290..310 this call handles 290..299 and returns 299,
        // which leaves 300 onward to the output block below.
        const std::uint16_t end = std::min<std::uint16_t>(lastAddress, 299);
        for (unsigned a = address; a <= end; ++a)
            SetGlobalSignal(static_cast<int>(a - 200), On(tables.coils[a]));
        return end;
    }
    if (address >= 300 && address <= 363) {
        const std::uint16_t end = std::min<std::uint16_t>(lastAddress, 363);
        for (unsigned a = address; a <= end; ++a)
            SetManualDOut(static_cast<int>(a - 300), On(tables.coils[a]));
        return end;
    }
    // Groups: the first coil of the written part with a rising edge acts.
    struct Group {
        // base is the lower-block coil that first corresponds to, so both copies of a group use
        // the same move codes.
        std::uint16_t first, last, base;
    };
    static constexpr Group groups[] = {{100, 102, 100}, {103, 104, 103}, {2018, 2019, 100}, {2020, 2021, 103}};
    for (const Group& group : groups) {
        if (address < group.first || address > group.last)
            continue;
        const std::uint16_t end = std::min(lastAddress, group.last);
        for (unsigned a = address; a <= end; ++a) {
            if (!rising(static_cast<std::uint16_t>(a)))
                continue;
            // Translates an upper-block coil to its lower one: 2019 gives 100 + 1 = 101, the
            // relative base move, and 2021 gives 103 + 1 = 104, the relative joint move.
            const auto coil = static_cast<std::uint16_t>(group.base + (a - group.first));
            if (group.base == 100)
                CartesianMoveTo(tables, coil);
            else
                JointMoveTo(tables, coil);
            break;
        }
        // Returned even when a move has started early in the group, so further coils raised in the
        // same write do not queue a second move.
        return group.last;
    }

    const std::uint16_t alias = Alias(address);
    // Must come before the rising-edge test below, because writing 0 has to switch the mode off.
    // The mode is set on each write; only the log line is limited to a real change.
    if (alias == 111) {
        if (on != IsZeroTorqueActive())
            Log::instance()->addInternal(LogLevel::INFO,
                                         on ? "Modbus: Zero torque mode requested"
                                            : "Modbus: Disabling zero torque mode requested");
        SetZeroTorqueMode(on);
        return address;
    }
    // From here on, a written 0 or a repeated 1 does nothing. A client has to clear a command coil
    // before it can trigger it again.
    if (!rising(address))
        return address;
    const auto log = [](const char* text) { Log::instance()->addInternal(LogLevel::INFO, "%s", text); };
    switch (alias) {
    case 52:
        log("Modbus: Reset requested");
        Reset();
        return address;
    case 53: {
        // The coil toggles, so the present motor state decides. It is fetched now because
        // m_Protocol holds what the last read request left. Without a protocol the enable branch
        // is taken.
        const std::shared_ptr<Hardware::HardwareProtocol> protocol = GetProtocol();
        if (protocol && protocol->IsMotorsEnabled()) {
            log("Modbus: Disable motors requested");
            EnableMotors(false);
        } else {
            log("Modbus: Reset+Enable motors requested");
            ResetEnableMotors();
        }
        return address;
    }
    case 60:
        log("Modbus: Reference all joints requested");
        ReferenceAllJoints(true);
        return address;
    case 73:
        log("Modbus: Set-to-zero requested");
        ResetAllJointsToZero();
        return address;
    case 74:
        log("Modbus: Reference all joints with referencing programm requested");
        ReferenceAllWithProgram();
        return address;
    case 107: StopMoveTo(); return address;
    case 122:
        log("Modbus: Start program requested");
        StartProgram();
        return address;
    case 123:
        log("Modbus: Pause program");
        PauseProgram(Programs::IPO::MODBUS);
        return address;
    case 124:
        log("Modbus: Stop program requested");
        StopProgram(Programs::IPO::MODBUS);
        return address;
    case 130:
    case 131:
        // The browser moves within the entries of its last listing: list
        // the folder as it is now first.
        Robot().GetIPO().GetCurrentProgShowName();
        if (alias == 130)
            Robot().GetIPO().ProgShowCntIncrease();
        else
            Robot().GetIPO().ProgShowCntDecrease();
        return address;
    case 133: Robot().GetIPO().LoadCurrentDirectoryOrProgram(); return address;
    case 134: Robot().GetIPO().GotoBasedir(); return address;
    case 135:
        log("Modbus: Unload robot program requested");
        Robot().GetIPO().DeleteAll();
        // Saving comes after the unload, so the project is saved with the program already gone.
        server.SaveProject();
        return address;
    case 136:
        log("Modbus: Unload logic program requested");
        Robot().GetLogicIPO().DeleteAll();
        server.SaveProject();
        return address;
    default: break;
    }
    // Alias does not map the joint blocks, so both address ranges are tested here. Coil 2011 gives
    // n = 3 and is logged as joint 4.
    if ((address >= 61 && address <= 66) || (address >= 2008 && address <= 2013)) {
        const unsigned n = address - (address >= 2008 ? 2008u : 61u);
        Log::instance()->addInternal(LogLevel::INFO, "Modbus: Reference joint %u requested", n + 1);
        ReferenceRobotJoint(n);
    } else if ((address >= 67 && address <= 69) || (address >= 2014 && address <= 2016)) {
        const unsigned n = address - (address >= 2014 ? 2014u : 67u);
        Log::instance()->addInternal(LogLevel::INFO, "Modbus: Reference joint E%u requested", n + 1);
        ReferenceExternalJoint(n);
    } else if (address >= 70 && address <= 72) {
        const unsigned n = address - 70u;
        const std::shared_ptr<Hardware::HardwareProtocol> protocol = GetProtocol();
        // A tool axis that does not exist is ignored without a log line. Tool axes have coils in
        // the lower block only, since 2008..2016 ends with the external axes.
        if (protocol && n < protocol->GetToolAxisCount()) {
            Log::instance()->addInternal(LogLevel::INFO, "Modbus: Reference joint T%u requested", n + 1);
            ReferenceToolAxis(n);
        }
    }
    return address;
}

} // namespace Zorvan::Modbus
