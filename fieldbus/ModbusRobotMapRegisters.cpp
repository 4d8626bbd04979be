// The input and holding register maps: robot state, program and browser
// state, texts and program variables on reads; commands, settings, program
// loads and variables on writes.
#include "fieldbus/ModbusRobotMap.h"

#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "fieldbus/ModbusServer.h"
#include "hardware/HardwareProtocol.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace Zorvan::Modbus {

using Logging::LogLevel;

namespace {

// Length of one text area, in registers. The block bounds further down rely on it: 267 to 298, 299
// to 330, 333 to 364, 365 to 396 and 400 to 431 each span 32 registers.
constexpr unsigned TextRegisters = 32;

// Keeps the low 16 bits and drops the rest, so 70000 becomes 4464. Use it where wrapping is
// acceptable or the value is known to fit.
std::uint16_t Low16(std::uint32_t value) { return static_cast<std::uint16_t>(value & 0xFFFFu); }
// Negative values come out in two's complement: -125 becomes 65411, which a PLC reading the
// register as signed sees as -125 again.
std::uint16_t Low16(std::int32_t value) { return Low16(static_cast<std::uint32_t>(value)); }
// Clamps at the top instead of wrapping: 70000 gives 65535 here, where Low16 would give a harmless
// looking 4464.
std::uint16_t Saturated16(double value)
{
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(RobotMap::ToUInt32(value), 65535u));
}

// Module classes in module order: robot, external, tool, platform axes,
// digital I/O modules.
std::array<unsigned, 5> ModuleCounts(Hardware::HardwareProtocol* protocol)
{
    // Without a protocol the five counts are zero, so registers 20 to 24 read 0 and ClassOf finds
    // no module.
    if (protocol == nullptr)
        return {};
    // The position in this list is the class number used by ClassOf, by the groupSizes arrays and
    // by registers 20 to 24. Reordering it would shift them all.
    return {protocol->GetRobotAxisCount(), protocol->GetExternalAxisCount(), protocol->GetToolAxisCount(),
            protocol->GetPlatformAxisCount(), protocol->GetDigitalIOModuleCount()};
}

// The class and the index within it of module j; false beyond all modules.
bool ClassOf(const std::array<unsigned, 5>& counts, unsigned j, unsigned classes, unsigned& cls, unsigned& index)
{
    // Takes off the size of each class until j falls inside one. With counts {6, 2, 1, 0, 1} and j
    // = 7, class 0 leaves j = 1, which is below 2, so the result is class 1, index 1. An empty
    // class is passed over. Limiting classes to 4 leaves out the digital I/O modules.
    for (cls = 0; cls < classes; ++cls) {
        if (j < counts[cls]) {
            index = j;
            return true;
        }
        // Cannot wrap below zero, because j is at least counts[cls] once the test above has
        // failed.
        j -= counts[cls];
    }
    return false;
}

// prefix followed by n: the names a PLC reads are formatted on every
// status read, so no printf.
void FormatName(char (&buffer)[16], const char* prefix, int n)
{
    // One byte stays reserved for the terminator, so an overlong prefix is cut rather than written
    // past the buffer.
    const std::size_t length = std::min(std::strlen(prefix), sizeof buffer - 1);
    std::memcpy(buffer, prefix, length);
    // to_chars writes no terminator, hence the explicit one on the next line. If the digits do not
    // fit, the name ends after the prefix.
    const std::to_chars_result number = std::to_chars(buffer + length, buffer + sizeof buffer - 1, n);
    *(number.ec == std::errc{} ? number.ptr : buffer + length) = '\0';
}

} // namespace

// ---- Shared fills ----------------------------------------------------------------------

void RobotMap::FillModuleErrors(std::uint16_t* registers, unsigned first, unsigned areaSize,
                                const std::array<unsigned, 5>& groupSizes)
{
    // Cleared before the protocol check, so modules that are absent, or a missing protocol, read
    // as 0 instead of an error left from an earlier request.
    std::fill(registers + first, registers + first + areaSize, std::uint16_t{0});
    const std::shared_ptr<Hardware::HardwareProtocol>& protocol = m_Protocol;
    if (!protocol)
        return;
    const std::array<unsigned, 5> counts = ModuleCounts(protocol.get());
    Hardware::HardwareProtocol::ErrorCodes codes{};
    protocol->GetErrorCodes(codes);
    // The codes lie in one row in module order, while the registers reserve a fixed number of
    // places per class. The loop translates from one layout to the other.
    for (unsigned j = 0; j < codes.size(); ++j) {
        unsigned cls = 0;
        unsigned index = 0;
        if (!ClassOf(counts, j, 5, cls, index))
            break;
        // Skips the module instead of ending the loop: a class with more modules than places loses
        // the surplus, but the classes after it still have to be reported.
        if (index >= groupSizes[cls])
            continue;
        unsigned offset = 0;
        // The places of the earlier classes give the start of this one. With first = 25 and groups
        // {6, 3, 3, 4, 3}, the second external axis has offset 6 and index 1, so it lands in
        // register 32, however many robot axes are fitted.
        for (unsigned c = 0; c < cls; ++c)
            offset += groupSizes[c];
        registers[first + offset + index] = static_cast<std::uint16_t>(codes[j]);
    }
}

// Same class layout as FillModuleErrors, for the four axis classes. The selector which picks the
// source: 0 board temperature, 1 motor temperature, any other value the joint current.
// Temperatures are sent in tenths, so 41.5 becomes 415; currents go out unscaled.
void RobotMap::FillModuleValues(std::uint16_t* registers, unsigned first, const std::array<unsigned, 4>& groupSizes,
                                int which)
{
    const std::shared_ptr<Hardware::HardwareProtocol>& protocol = m_Protocol;
    if (!protocol)
        return;
    const std::array<unsigned, 5> counts = ModuleCounts(protocol.get());
    for (unsigned j = 0; j < Hardware::HardwareProtocol::MaxReportedModules; ++j) {
        unsigned cls = 0;
        unsigned index = 0;
        // Four classes instead of five: the first digital I/O module ends the loop, and as that
        // class comes last, no axis is lost.
        if (!ClassOf(counts, j, 4, cls, index))
            break;
        if (index >= groupSizes[cls])
            continue;
        unsigned offset = 0;
        for (unsigned c = 0; c < cls; ++c)
            offset += groupSizes[c];
        // The state arrays are indexed by j, the running module number, whereas the target
        // register uses the index within the class. The two must not be mixed up.
        std::int32_t value = 0;
        if (which == 0)
            value = ToInt32(m_State.temperatureBoard[j] * 10.0);
        else if (which == 1)
            value = ToInt32(m_State.temperatureMotor[j] * 10.0);
        else
            value = m_State.jointCurrents[j];
        registers[first + offset + index] = Low16(value);
    }
}

void RobotMap::FillPose(std::uint16_t* registers)
{
    // The fourth column of the tcp matrix holds the translation; the three angles follow.
    // FillHoldingRegister repeats this order for its upper block, so change both together.
    const double values[6] = {m_State.tcp(0, 3), m_State.tcp(1, 3), m_State.tcp(2, 3), m_State.a, m_State.b, m_State.c};
    for (unsigned k = 0; k < 6; ++k) {
        // Hundredths in a 32-bit pair: 512.25 is sent as 51225. Six pairs fill 130 to 141, and the
        // same values go to 2032 to 2043, so both blocks agree whichever one was asked for.
        const std::int32_t value = ToInt32(values[k] * 100.0);
        PutInt32(registers + 130 + 2 * k, value);
        PutInt32(registers + 2032 + 2 * k, value);
    }
}

void RobotMap::FillJoints(std::uint16_t* registers)
{
    for (unsigned k = 0; k < 12; ++k) {
        // Nine joints come first, then three tool axes, where k = 9 maps to tool axis 0. That axis
        // therefore starts at register 160, and at 2062 in the upper block.
        const double joint = k < 9 ? m_State.targetJointPos[k] : m_State.targetToolAxes[k - 9];
        const std::int32_t value = ToInt32(joint * 100.0);
        PutInt32(registers + 142 + 2 * k, value);
        PutInt32(registers + 2044 + 2 * k, value);
    }
}

void RobotMap::FillText(std::uint16_t* registers, const std::string& text, bool swapped)
{
    ModbusServer::StringToRegisters(text, registers, TextRegisters, swapped);
}

void RobotMap::MissingVariable(const char* name)
{
    // One line per request, and only while the server logs its requests:
    // a PLC polling the upper block would otherwise fill the log files.
    if (m_MissingLogged)
        return;
    // ReadRegisters presets this flag to true when request logging is off, which silences the
    // method entirely. With logging on, just the first missing variable of a request is named.
    m_MissingLogged = true;
    Log::instance()->addInternal(LogLevel::DEBUG, "Modbus: Variable %s not defined, reading 0", name);
}

void RobotMap::FillNumberVariable(std::uint16_t* registers, const char* prefix, int n)
{
    char name[16];
    FormatName(name, prefix, n);
    Programs::MemoryPosition variable;
    // The lookup reports a missing variable through its result, so a gap costs one zero register
    // and not the whole request, as an exception would.
    if (!Robot().GetProgramMemory().TryGetVariable(name, variable)) {
        // A variable no program made reads 0; the rest of the request goes on.
        MissingVariable(name);
        *registers = 0;
        return;
    }
    *registers = Low16(RoundToUInt32(variable.m_Value));
}

// Fills one 16-register slot: 0 to 8 joints, 9 to 11 translation, 12 to 14 angles, in tenths. Read
// as signed 16-bit numbers they span -3276.8 to 3276.7. WritePositionSlot expects the same order.
void RobotMap::FillPositionVariable(std::uint16_t* slot, const char* prefix, int n)
{
    char name[16];
    FormatName(name, prefix, n);
    Programs::MemoryPosition variable;
    if (!Robot().GetProgramMemory().TryGetVariable(name, variable)) {
        MissingVariable(name);
        // Clears 15 registers, not 16: the last one of the slot is left as it is, here and on the
        // normal path. In the writable slots it carries the store type.
        std::fill(slot, slot + 15, std::uint16_t{0});
        return;
    }
    const DataTypes::RobotState& state = variable.m_State;
    for (unsigned k = 0; k < 9; ++k)
        slot[k] = Low16(ToInt32(state.targetJointPos[k] * 10.0));
    for (unsigned k = 0; k < 3; ++k)
        slot[9 + k] = Low16(ToInt32(state.tcp(static_cast<int>(k), 3) * 10.0));
    slot[12] = Low16(ToInt32(state.a * 10.0));
    slot[13] = Low16(ToInt32(state.b * 10.0));
    slot[14] = Low16(ToInt32(state.c * 10.0));
}

// ---- Input registers ----------------------------------------------------------------------

bool RobotMap::FillInputRegister(const Tables& tables, std::uint16_t address, std::uint16_t& last)
{
    std::uint16_t* r = tables.inputRegisters;
    // The contract with ReadRegisters: last names the final register that is now up to date. It
    // starts at the address itself, so a branch handling a single register need not touch it, and
    // an address in a gap moves the loop on by one.
    last = address;
    StateSingleton& stateObject = StateSingleton::Instance();
    // Sets last and hands back first, so a block's bounds can stand directly inside the call that
    // fills it.
    auto block = [&](unsigned first, unsigned end) {
        last = static_cast<std::uint16_t>(end);
        return first;
    };
    auto systemVar = [&](int index, bool high) {
        const int value = stateObject.GetSystemVar(static_cast<SystemVar>(index));
        // Negative counters are raised to 0 first; converted directly they would show up as huge
        // unsigned values.
        const auto bits = static_cast<std::uint32_t>(std::max(value, 0));
        return high ? static_cast<std::uint16_t>(bits >> 16) : Low16(bits);
    };
    if (address <= 3) {
        static constexpr std::uint16_t header[] = {ProductNumber, MajorVersion, MinorVersion, ModbusServer::MapVersion};
        r[address] = header[address];
        return true;
    }
    // Four counters of two registers each, with system variable index 0 to 3. Address 7 gives
    // index (7 - 4) / 2 = 1 and an odd remainder, so it is the high word of variable 1.
    if (address <= 11) {
        // Up-time counters, low word then high word.
        r[address] = systemVar((address - 4) / 2, (address - 4) % 2 == 1);
        return true;
    }
    switch (address) {
    case 12: r[12] = systemVar(static_cast<int>(SystemVar::ProgramStarts), false); return true;
    case 13: r[13] = Low16(ToUInt32(Robot().m_CycleTimeMs * 10.0)); return true;
    case 14: {
        // Dividing by 100000 turns nanoseconds into tenths of a millisecond: 12500000 becomes 125,
        // or 12.5 ms. The result saturates so that a very long stall cannot wrap round to a small,
        // normal looking period. Without a timer it reads 0.
        const std::shared_ptr<Timer>& timer = Robot().GetTimer();
        // Longest period of the last window, 0.1 ms like register 13.
        r[14] = timer ? Saturated16(static_cast<double>(timer->cycleTimeMax.load()) / 100000.0) : 0;
        return true;
    }
    case 15: {
        const std::shared_ptr<Timer>& timer = Robot().GetTimer();
        r[15] = timer ? Low16(ToUInt32(timer->frequency.load() * 100.0)) : 0;
        return true;
    }
    case 16: r[16] = Low16(ToUInt32(GetWorkload() * 100.0)); return true;
    case 92: {
        const std::shared_ptr<Hardware::HardwareProtocol>& protocol = m_Protocol;
        r[92] = protocol ? Low16(ToUInt32(protocol->GetSupplyVoltage() * 0.1)) : 0;
        return true;
    }
    case 93: r[93] = Low16(static_cast<std::int32_t>(m_State.currentAll)); return true;
    case 95: r[95] = ModbusServer::FromKinematicState(m_State.kinematicState); return true;
    case 96: r[96] = ModbusServer::FromOperationMode(static_cast<int>(stateObject.m_OperationMode.load())); return true;
    case 262: r[262] = Low16(static_cast<std::uint32_t>(Robot().GetIPO().GetPrograms()->size())); return true;
    case 263: r[263] = Low16(static_cast<std::int32_t>(Robot().GetIPO().GetActiveProgramIdx())); return true;
    case 264: {
        // The shared pointer keeps this list alive while it is indexed. The active index is
        // fetched separately, so it is checked against this very list; a negative or too large
        // index reads as 0 commands.
        const std::shared_ptr<const Programs::ProgramList> programs = Robot().GetIPO().GetPrograms();
        const int index = Robot().GetIPO().GetActiveProgramIdx();
        r[264] = index >= 0 && static_cast<std::size_t>(index) < programs->size()
            ? Low16(static_cast<std::uint32_t>((*programs)[static_cast<std::size_t>(index)].m_Commands.size()))
            : 0;
        return true;
    }
    case 265:
        // 65535 marks a stopped interpreter, since 0 is a valid command index.
        r[265] = Robot().GetIPO().GetRunState() == Programs::IPO::STOPPED
            ? 65535
            : Low16(static_cast<std::int32_t>(Robot().GetIPO().GetCurrentCommandIdx()));
        return true;
    case 266: r[266] = ModbusServer::FromIPOStopReason(Robot().GetIPO().GetStopReason()); return true;
    case 331:
        // Called for its side effect, with the returned name dropped. It has to come before the
        // count, which would otherwise belong to the previous listing.
        Robot().GetIPO().GetCurrentProgShowName(); // lists the folder afresh
        r[331] = Low16(static_cast<std::int32_t>(Robot().GetIPO().Browser().GetEntryCount()));
        return true;
    case 332: r[332] = Low16(static_cast<std::int32_t>(Robot().GetIPO().Browser().GetSelection())); return true;
    default: break;
    }
    // The ranges from here on mostly cover blocks that are filled in one go, whichever of their
    // registers was asked for.
    if (address >= 20 && address <= 24) {
        r[address] = Low16(ModuleCounts(m_Protocol.get())[address - 20]);
    } else if (address >= 25 && address <= 43) {
        // The group sizes must add up to the area size: 6 + 3 + 3 + 4 + 3 = 19 registers, 25 to
        // 43.
        FillModuleErrors(r, block(25, 43), 19, {6, 3, 3, 4, 3});
    } else if (address >= 2107 && address <= 2127) {
        // The same errors with room for five digital I/O modules instead of three, hence 21
        // registers.
        FillModuleErrors(r, block(2107, 2127), 21, {6, 3, 3, 4, 5});
    } else if (address >= 44 && address <= 59) {
        // The three value blocks have 6 + 3 + 3 + 4 = 16 registers each and no places for digital
        // I/O modules.
        FillModuleValues(r, block(44, 59), {6, 3, 3, 4}, 0);
    } else if (address >= 60 && address <= 75) {
        FillModuleValues(r, block(60, 75), {6, 3, 3, 4}, 1);
    } else if (address >= 76 && address <= 91) {
        FillModuleValues(r, block(76, 91), {6, 3, 3, 4}, 2);
    } else if ((address >= 130 && address <= 141) || (address >= 2032 && address <= 2043)) {
        FillPose(r);
        // FillPose has refreshed both blocks, but last must end the one being read, or the loop in
        // ReadRegisters would jump too far or not at all.
        last = address >= 2032 ? 2043 : 141;
    } else if ((address >= 142 && address <= 165) || (address >= 2044 && address <= 2067)) {
        FillJoints(r);
        last = address >= 2044 ? 2067 : 165;
    } else if (address >= 207 && address <= 210) {
        block(207, 210);
        for (unsigned g = 0; g < 4; ++g) {
            std::uint16_t bits = 0;
            // Sixteen inputs per register, lowest number in bit 0: input index 19 is bit 3 of
            // register 208.
            for (unsigned k = 0; k < 16; ++k)
                if (m_State.dIns[16 * g + k])
                    bits = static_cast<std::uint16_t>(bits | (1u << k));
            r[207 + g] = bits;
        }
    } else if (address >= 333 && address <= 364) {
        m_Name = BrowserShortName(Robot().GetIPO().GetCurrentProgShowName());
        FillText(r + block(333, 364), m_Name, m_Swapped);
    } else if (address >= 365 && address <= 396) {
        FillText(r + block(365, 396), Robot().GetIPO().Browser().GetBrowserPath(), m_Swapped);
    } else if (address >= 400 && address <= 431) {
        // Emptied before the call and again when there is no message, so neither an old nor a
        // half-filled text reaches the PLC.
        m_Text.clear();
        if (!stateObject.DisplayGetMessage(&m_Text))
            m_Text.clear();
        FillText(r + block(400, 431), m_Text, m_Swapped);
    } else if (address >= 440 && address <= 455) {
        // Numbering starts at 1: register 440 is mb_num_r1 and 455 is mb_num_r16. The block from
        // 2016 shows the same sixteen variables.
        FillNumberVariable(r + address, "mb_num_r", address - 439);
    } else if (address >= 2016 && address <= 2031) {
        FillNumberVariable(r + address, "mb_num_r", address - 2015);
    } else if ((address >= 456 && address <= 711) || (address >= 1744 && address <= 1999)) {
        const unsigned base = address >= 1744 ? 1744 : 456;
        // Address 475 gives (475 - 456) / 16 = 1, so mb_pos_r2 is written to 472 to 487. A request
        // starting in the middle of a slot still fills it from its beginning.
        const unsigned slot = (address - base) / 16;
        FillPositionVariable(r + base + 16 * slot, "mb_pos_r", static_cast<int>(slot + 1));
        last = static_cast<std::uint16_t>(base + 16 * slot + 15);
    } else {
        // A gap in the map: the register keeps what the table holds, and the request goes on.
        return false;
    }
    return true;
}

// One read request over a register table: the robot state copied once,
// each address filled by fill, which may fill a whole block and say where
// it ends.
void RobotMap::ReadRegisters(const Tables& tables, std::uint16_t start, int count, unsigned tableSize, const char* kind,
                             const char* handler, bool (RobotMap::*fill)(const Tables&, std::uint16_t, std::uint16_t&),
                             bool logMissing)
{
    // Coil 150 selects the swapped order for texts. It is sampled once, so one request cannot mix
    // both orders.
    m_Swapped = tables.coils[150] != 0;
    int rounds = 0;
    try {
        // Fetched once and kept in the member, so the protocol object stays alive and the same for
        // the fills of this request.
        m_Protocol = GetProtocol();
        m_MissingLogged = !logMissing;
        // Must precede the loop: the fills read m_State, and a single copy makes pose, joints and
        // signals in one answer belong together.
        CopyRobotState(m_State);
        for (int i = 0; i < count; ++i) {
            const auto address = static_cast<std::uint16_t>(start + i);
            // Registers beyond the table are left out without an error.
            if (address >= tableSize)
                break;
            // Each round moves i forward by at least one, so rounds cannot pass count. The check
            // trips only if a later change breaks that step.
            if (++rounds > count) {
                Log::instance()->addInternal(LogLevel::ERROR,
                                             "ERROR: Modbus Watchdog overflow detected: possible infinite loop while "
                                             "reading %s register %d. Leaving loop.",
                                             kind, static_cast<int>(address));
                return;
            }
            std::uint16_t last = address;
            (this->*fill)(tables, address, last);
            // Jumps to the end of the filled block. Start 40 and count 10: address 40 fills 25 to
            // 43, last is 43, i becomes 3, and the next round handles 44. The max keeps i from
            // ever moving backwards.
            i = std::max(i, static_cast<int>(last) - static_cast<int>(start));
        }
    } catch (const std::exception& e) {
        // The exception stops here. Registers filled before it keep their new values, the
        // remaining ones their old contents.
        Log::instance()->addInternal(LogLevel::ERROR, "Exception in Modbus::%s (address %d, num %d): %s", handler,
                                     static_cast<int>(start), count, e.what());
    }
}

void RobotMap::ReadInputRegisters(ModbusServer& server, const Tables& tables, std::uint16_t start, int count)
{
    ReadRegisters(tables, start, count, tables.inputRegisterCount, "input", "OnReadInputRegisters",
                  &RobotMap::FillInputRegister, server.m_LoggingEnabled.load());
}

// ---- Holding registers: reads ----------------------------------------------------------------

bool RobotMap::FillHoldingRegister(const Tables& tables, std::uint16_t address, std::uint16_t& last)
{
    std::uint16_t* h = tables.holdingRegisters;
    // Same contract as in FillInputRegister. Many registers of this table are plain storage for
    // the PLC and match no branch, so a read returns what was last written.
    last = address;
    if ((address >= 181 && address <= 186) || (address >= 2099 && address <= 2104)) {
        // Two registers per axis: address 184 gives (184 - 181) / 2 = 1, so 183 and 184 are filled
        // together with their twins 2101 and 2102, and last becomes 184.
        const unsigned axis = (address - (address >= 2099 ? 2099u : 181u)) / 2;
        const std::int32_t value = ToInt32(GetVelocityExternal(static_cast<int>(axis)) * 10.0);
        PutInt32(h + 181 + 2 * axis, value);
        PutInt32(h + 2099 + 2 * axis, value);
        last = static_cast<std::uint16_t>((address >= 2099 ? 2100 : 182) + 2 * axis);
        return true;
    }
    switch (address) {
    case 187:
    // Hundredths of a percent, the inverse of WriteOverride: 50 % reads as 5000. The live value is
    // shown, which may differ from what the PLC wrote.
    case 2105: h[address] = Low16(ToUInt32(Robot().GetOverride() * 100.0)); return true;
    case 188:
    case 2106: h[address] = ModbusServer::FromMotionType(static_cast<int>(Robot().GetMotionMode())); return true;
    case 260: h[260] = ModbusServer::FromRunState(Robot().GetIPO().GetRunState()); return true;
    case 261: h[261] = ModbusServer::FromReplayMode(Robot().GetIPO().m_ReplayMode.load()); return true;
    case 332: h[332] = Low16(static_cast<std::int32_t>(Robot().GetIPO().Browser().GetSelection())); return true;
    case 2098: h[2098] = h[180]; return true;
    default: break;
    }
    if (address >= 200 && address <= 206) {
        last = 206;
        for (unsigned g = 0; g < 7; ++g) {
            std::uint16_t bits = 0;
            // Seven registers offer 112 bits; the size check stops at the end of the signal array,
            // and the bits left over stay 0.
            for (unsigned k = 0; k < 16 && 16 * g + k < m_State.gSigs.size(); ++k)
                if (m_State.gSigs[16 * g + k])
                    bits = static_cast<std::uint16_t>(bits | (1u << k));
            h[200 + g] = bits;
        }
    } else if (address >= 207 && address <= 210) {
        // Outputs here, whereas the same addresses of the input register table show the digital
        // inputs.
        last = 210;
        for (unsigned g = 0; g < 4; ++g) {
            std::uint16_t bits = 0;
            for (unsigned k = 0; k < 16; ++k)
                if (m_State.dOuts[16 * g + k])
                    bits = static_cast<std::uint16_t>(bits | (1u << k));
            h[207 + g] = bits;
        }
    } else if (address >= 267 && address <= 298) {
        last = 298;
        FillText(h + 267, Robot().GetIPO().GetLoadedProgramName(), m_Swapped);
    } else if (address >= 299 && address <= 330) {
        last = 330;
        FillText(h + 299, Robot().GetLogicIPO().GetLoadedProgramName(), m_Swapped);
    } else if (address >= 440 && address <= 455) {
        // Read back from program memory instead of the table, so a change made by a program is
        // visible to the PLC.
        FillNumberVariable(h + address, "mb_num_w", address - 439);
    } else if (address >= 2000 && address <= 2015) {
        FillNumberVariable(h + address, "mb_num_w", address - 1999);
    } else if (address >= 2016 && address <= 2031) {
        FillNumberVariable(h + address, "mb_num_r", address - 2015);
    } else if ((address >= 456 && address <= 711) || (address >= 1488 && address <= 1999)) {
        // Three slot blocks: 456 and 1488 both show mb_pos_w, 1744 shows mb_pos_r. Address 1760
        // lies in slot 1 of the last one, so it fills mb_pos_r2 in 1760 to 1775.
        const unsigned base = address >= 1744 ? 1744 : (address >= 1488 ? 1488 : 456);
        const unsigned slot = (address - base) / 16;
        FillPositionVariable(h + base + 16 * slot, base == 1744 ? "mb_pos_r" : "mb_pos_w", static_cast<int>(slot + 1));
        last = static_cast<std::uint16_t>(base + 16 * slot + 15);
    } else if (address >= 2032 && address <= 2043) {
        // The input registers' pose, here in the upper block only: 130 to
        // 159 of this table belong to the PLC.
        const double values[6] = {m_State.tcp(0, 3), m_State.tcp(1, 3), m_State.tcp(2, 3),
                                  m_State.a,         m_State.b,         m_State.c};
        for (unsigned k = 0; k < 6; ++k)
            PutInt32(h + 2032 + 2 * k, ToInt32(values[k] * 100.0));
        last = 2043;
    } else if (address >= 2044 && address <= 2067) {
        for (unsigned k = 0; k < 12; ++k) {
            const double joint = k < 9 ? m_State.targetJointPos[k] : m_State.targetToolAxes[k - 9];
            PutInt32(h + 2044 + 2 * k, ToInt32(joint * 100.0));
        }
        last = 2067;
    } else if (address >= 2068 && address <= 2094) {
        // Copies 27 registers, 130 to 156, since the end pointer is exclusive. The lower block is
        // the source, as PLC writes to either block end up there too.
        std::copy(h + 130, h + 157, h + 2068);
        last = 2094;
    } else if (address >= 2107 && address <= 2127) {
        FillModuleErrors(h, 2107, 21, {6, 3, 3, 4, 5});
        last = 2127;
    } else {
        return false;
    }
    return true;
}

void RobotMap::ReadHoldingRegisters(ModbusServer& server, const Tables& tables, std::uint16_t start, int count)
{
    ReadRegisters(tables, start, count, tables.holdingRegisterCount, "holding", "OnReadHoldingRegisters",
                  &RobotMap::FillHoldingRegister, server.m_LoggingEnabled.load());
}

// ---- Holding registers: writes -------------------------------------------------------------

void RobotMap::WriteVelocityPair(const Tables& tables, int axis, std::uint16_t written)
{
    std::uint16_t* h = tables.holdingRegisters;
    const unsigned lower = 181 + 2 * static_cast<unsigned>(axis);
    const unsigned upper = 2099 + 2 * static_cast<unsigned>(axis);
    // The block the PLC wrote to is the source and the other one is overwritten. Swapping them
    // would replace the new value with the old one. For axis 1 written at 2101, registers 2101 and
    // 2102 go to 183 and 184.
    const unsigned from = written >= 2099 ? upper : lower;
    const unsigned to = written >= 2099 ? lower : upper;
    h[to] = h[from];
    h[to + 1] = h[from + 1];
    // Tenths in a signed 32-bit pair: 125 sets 12.5.
    SetVelocityExternal(axis, static_cast<float>(GetInt32(h + from) * 0.1));
}

void RobotMap::WriteOverride(ModbusServer& server, std::uint16_t value)
{
    // Hundredths of a percent: 5000 means 50 %. The largest register value, 65535, would be 655.35
    // % and is cut to 100.
    float percent = static_cast<float>(value * 0.01);
    if (!(percent > 0.0f))
        percent = 0.0f;
    else if (percent >= 100.0f)
        percent = 100.0f;
    // Differences up to 0.1 percent are ignored, so a PLC that writes the same override cyclically
    // does not cause a project save each time.
    if (std::abs(percent - Robot().GetOverride()) > 0.1f) {
        SetOverride(percent);
        server.SaveProject();
    }
}

void RobotMap::WriteReplayMode(ModbusServer& server, std::uint16_t value)
{
    int mode = ModbusServer::ToReplayMode(value);
    // The interpreter knows no FAST mode: it maps like an unknown value.
    if (mode > Programs::IPO::STEP)
        mode = Programs::IPO::SINGLE;
    const auto replay = static_cast<Programs::IPO::ReplayMode>(mode);
    // An unchanged mode ends here, before the log line and the project save, which keeps cyclic
    // writes cheap.
    if (replay == Robot().GetIPO().m_ReplayMode.load())
        return;
    Log::instance()->addInternal(LogLevel::INFO, "Modbus: Replaymode '%s' requested",
                                 ModbusServer::ReplayModeToString(mode).c_str());
    Robot().GetIPO().m_ReplayMode.store(replay);
    server.SaveProject();
}

void RobotMap::WriteProgramName(ModbusServer& server, const Tables& tables, bool logic)
{
    const std::uint16_t* area = tables.holdingRegisters + (logic ? 299 : 267);
    // Decodes the whole 32-register area, whichever part was written. A name sent in several
    // requests is therefore acted on after each of them, with what the area holds by then.
    const std::string name = ModbusServer::StringFromRegisters(area, TextRegisters, m_Swapped);
    // An empty name leaves the loaded program alone; clearing it takes a name whose file does not
    // exist.
    if (name.empty()) {
        server.SaveProject();
        return;
    }
    Programs::IPO& ipo = logic ? Robot().GetLogicIPO() : Robot().GetIPO();
    std::filesystem::path path;
    try {
        // Where the interpreter's own loader will look, and only below it.
        path = Filesystem::JoinInsideResolved(ipo.GetProgramFolder(), name);
    } catch (const std::exception& e) {
        // A refused name changes nothing: the loaded program stays and the project is not saved.
        Log::instance()->addInternal(LogLevel::WARN, "Modbus: Program name '%s' refused: %s", name.c_str(), e.what());
        return;
    }
    std::error_code error;
    // The overload with an error code does not throw. A failed check returns false and is treated
    // like a missing file, which clears the loaded program.
    if (!std::filesystem::is_regular_file(path, error)) {
        Log::instance()->addInternal(LogLevel::INFO,
                                     logic ? "Modbus: Logic program file '%s' requested but does not exist, clearing "
                                             "loaded program"
                                           : "Modbus: Robot program file '%s' requested but does not exist, clearing "
                                             "loaded program",
                                     name.c_str());
        ipo.DeleteAll();
    } else {
        Log::instance()->addInternal(LogLevel::INFO,
                                     logic ? "Modbus: Loading logic program '%s' requested"
                                           : "Modbus: Loading motion program '%s' requested",
                                     name.c_str());
        // The loader gets the name as written, not the resolved path, which served for the checks
        // above.
        ipo.LoadProgramAsync(name, false);
    }
    server.SaveProject();
}

void RobotMap::WritePositionSlot(const std::uint16_t* slot, int n)
{
    Programs::StoreContentType type;
    // The last register of the slot says which part of the position to store: 0 both, 1 joints, 2
    // Cartesian. Any other value drops the write without a log line.
    switch (slot[15]) {
    case 0: type = Programs::StoreContentType::Both; break;
    case 1: type = Programs::StoreContentType::Joints; break;
    case 2: type = Programs::StoreContentType::Cartesian; break;
    default: return;
    }
    char name[16];
    FormatName(name, "mb_pos_w", n);
    // Starts from the variable as program memory returns it, so fields that the slot does not
    // carry are kept. Nothing is stored until SetVariable below, which is told by type which part
    // counts.
    Programs::MemoryPosition variable = Robot().GetProgramMemory().GetVariable(name);
    // The cast to signed comes before scaling: 65411 is -125 and gives -12.5. Without it, negative
    // positions would turn into large positive ones.
    auto value = [&](unsigned k) { return static_cast<float>(static_cast<std::int16_t>(slot[k]) * 0.1); };
    for (unsigned k = 0; k < 9; ++k)
        variable.m_State.targetJointPos[k] = value(k);
    variable.m_State.tcp.SetTranslation(value(9), value(10), value(11));
    variable.m_State.SetABC(value(12), value(13), value(14));
    Robot().GetProgramMemory().SetVariable(variable, type, true);
}

void RobotMap::WriteHoldingRegisters(ModbusServer& server, const Tables& tables, std::uint16_t start, int count)
{
    // The table already holds the new values when this runs; the loop carries out their effects.
    // It advances like ReadRegisters, with last marking the registers already dealt with.
    std::uint16_t* h = tables.holdingRegisters;
    m_Swapped = tables.coils[150] != 0;
    int rounds = 0;
    try {
        for (int i = 0; i < count; ++i) {
            const auto address = static_cast<std::uint16_t>(start + i);
            if (address >= tables.holdingRegisterCount)
                break;
            if (++rounds > count) {
                Log::instance()->addInternal(LogLevel::ERROR,
                                             "ERROR: Modbus Watchdog overflow detected: possible infinite loop while "
                                             "writing holding register %d. Leaving loop.",
                                             static_cast<int>(address));
                return;
            }
            unsigned last = address;
            const std::uint16_t value = h[address];
            // PLC storage that exists twice. A write to either block is copied to the other at the
            // same distance, so 135 and 2073 always receive the same value.
            if (address >= 130 && address <= 159) {
                h[2068 + (address - 130)] = value;
            } else if (address >= 2068 && address <= 2097) {
                h[130 + (address - 2068)] = value;
            } else if (address == 2098) {
                // The opposite direction needs no branch, because reading 2098 copies register
                // 180.
                h[180] = value;
            } else if ((address >= 181 && address <= 186) || (address >= 2099 && address <= 2104)) {
                const unsigned base = address >= 2099 ? 2099 : 181;
                const int axis = static_cast<int>((address - base) / 2);
                // Passes the first register of the pair even if the request began at the second:
                // address 184 gives axis 1 and register 183, whose content is taken from the
                // table. Setting last to the pair's end applies the velocity once for both words.
                WriteVelocityPair(tables, axis, static_cast<std::uint16_t>(base + 2 * axis));
                last = base + 2 * static_cast<unsigned>(axis) + 1;
            } else if (address == 187 || address == 2105) {
                WriteOverride(server, value);
            } else if (address == 188 || address == 2106) {
                SetMotionMode(static_cast<MotionType>(ModbusServer::ToMotionType(value)));
            } else if (address >= 200 && address <= 206) {
                const unsigned g = address - 200u;
                // 100 signals can be written, so register 206 uses just bits 0 to 3, for signals
                // 96 to 99. The bound also keeps the index in range.
                for (unsigned k = 0; k < 16 && 16 * g + k < 100; ++k)
                    SetGlobalSignal(static_cast<int>(16 * g + k), (value >> k) & 1u);
            } else if (address >= 207 && address <= 210) {
                const unsigned g = address - 207u;
                // Sets sixteen outputs at once, including those whose bit did not change: bit 0 of
                // register 208 is output 16.
                for (unsigned k = 0; k < 16; ++k)
                    SetManualDOut(static_cast<int>(16 * g + k), (value >> k) & 1u);
            } else if (address == 260) {
                if (value == 1) {
                    Log::instance()->addInternal(LogLevel::INFO, "Modbus: Start program requested");
                    StartProgram();
                } else if (value == 2) {
                    Log::instance()->addInternal(LogLevel::INFO, "Modbus: Pause program requested");
                    PauseProgram(Programs::IPO::MODBUS);
                } else {
                    // Reached for any value other than 1 and 2, including 0. A block write that
                    // spans this register with a zero therefore stops the program.
                    Log::instance()->addInternal(LogLevel::INFO, "Modbus: Stop program requested");
                    StopProgram(Programs::IPO::MODBUS);
                }
            } else if (address == 261) {
                WriteReplayMode(server, value);
            } else if (address >= 267 && address <= 298) {
                WriteProgramName(server, tables, false);
                // Skips the rest of the name area, so writing all 32 registers requests one load
                // and not 32.
                last = 298;
            } else if (address >= 299 && address <= 330) {
                WriteProgramName(server, tables, true);
                last = 330;
            } else if (address == 332) {
                // An index past the entries would reach the other readers.
                Robot().GetIPO().Browser().SelectEntry(value);
            } else if (address >= 440 && address <= 455) {
                char name[16];
                FormatName(name, "mb_num_w", address - 439);
                // Taken as signed, so 65535 stores -1. Registers 440 and 2000 both set mb_num_w1;
                // if one request could reach both, the later address would win.
                Robot().GetProgramMemory().SetVariableSingle(name, static_cast<std::int16_t>(value), true, false);
            } else if (address >= 2000 && address <= 2015) {
                char name[16];
                FormatName(name, "mb_num_w", address - 1999);
                Robot().GetProgramMemory().SetVariableSingle(name, static_cast<std::int16_t>(value), true, false);
            } else if (address >= 456 && address <= 711) {
                // A write to any register of a slot stores the slot as a whole, with the untouched
                // registers taken from the table. Address 475 belongs to slot 1 and sets
                // mb_pos_w2.
                const unsigned slot = (address - 456u) / 16;
                WritePositionSlot(h + 456 + 16 * slot, static_cast<int>(slot + 1));
            }
            i = std::max(i, static_cast<int>(last) - static_cast<int>(start));
        }
    } catch (const std::exception& e) {
        // Ends the request at the failing register. Commands and settings already carried out stay
        // in effect, while later registers are in the table but have not been acted on.
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Exception in Modbus::OnWriteHoldingRegisters (address %d, num %d): %s",
                                     static_cast<int>(start), count, e.what());
    }
}

} // namespace Zorvan::Modbus
