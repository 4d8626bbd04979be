// The robot map: the walk over the map's tables for each request, the
// shared helpers of the rows, the conversions and the state thread's wait.
#include "fieldbus/ModbusRobotMap.h"

#include "core/Log.h"
#include "fieldbus/ModbusServer.h"
#include "hardware/HardwareProtocol.h"
#include "programs/ProgramMemory.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Zorvan::Modbus {

using Logging::LogLevel;

namespace {

// Serves register and bit requests by looking up the row for an address and letting that row
// produce or consume the value. Reads first fetch the protocol and copy the robot state, then go
// through Encode or a bit row into the server's tables. Writes take what the tables already hold,
// decode it and hand it to the row's write operation. Both directions return or set the last
// address a row covered, and the loops continue after it. The listener methods share m_State,
// m_Protocol and the per-request flags, so they must not run at the same time as one another;
// WaitForNewCycle uses its own copy.
std::uint16_t Low16(std::uint32_t value) { return static_cast<std::uint16_t>(value & 0xFFFFu); }

} // namespace

RobotMap::RobotMap(std::shared_ptr<ModbusRobotLink> robot) : m_Robot(std::move(robot))
{
    // The other methods dereference m_Robot without a check, so a null link has to fail here. The
    // test looks at the member because the parameter has already been moved from.
    if (!m_Robot)
        throw std::invalid_argument("Modbus robot map without a robot link");
}

bool RobotMap::WaitForNewCycle(std::chrono::milliseconds timeout, int& kinematicState)
{
    // On a timeout kinematicState is left as the caller passed it. The copy goes into m_CycleState
    // and not m_State, because the listener may be filling m_State for a request at the same
    // moment.
    if (!m_Robot->WaitForNewRobotState(timeout))
        return false;
    m_Robot->UpdateRobotState(m_CycleState);
    kinematicState = m_CycleState.kinematicState;
    return true;
}

void RobotMap::SetModbusVariablesEnabled(bool enabled)
{
    m_Robot->GetProgramMemory().SetModbusVariablesEnabled(enabled);
}

// ---- Conversions --------------------------------------------------------------------

std::int32_t RobotMap::ToInt32(double value)
{
    // NaN compares false with both limits and would reach the cast, where converting it is
    // undefined behaviour. The limit tests guard the same cast: 3e9 gives 2147483647, while -1.9
    // passes through and truncates to -1.
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::uint32_t RobotMap::ToUInt32(double value)
{
    // Negative values stop at 0 instead of wrapping, so -5 does not turn into a huge register
    // value. Values from 4294967295 upward saturate, because casting a larger double is undefined.
    if (std::isnan(value) || value <= 0.0)
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

std::uint32_t RobotMap::RoundToUInt32(double value)
{
    if (std::isnan(value))
        return 0;
    // Rounding comes before the range checks in ToUInt32: 2.5 gives 3, and -0.4 rounds to zero and
    // gives 0.
    return ToUInt32(std::round(value));
}

void RobotMap::PutInt32(std::uint16_t* registers, std::int32_t value)
{
    // Going through unsigned keeps the two's complement bits and makes the shift well defined. For
    // -2 the bits are 0xFFFFFFFE, so registers[0] gets 0xFFFE and registers[1] gets 0xFFFF.
    const auto bits = static_cast<std::uint32_t>(value);
    registers[0] = static_cast<std::uint16_t>(bits & 0xFFFFu);
    registers[1] = static_cast<std::uint16_t>(bits >> 16);
}

std::int32_t RobotMap::GetInt32(const std::uint16_t* registers)
{
    // The high word is widened before the shift; as a promoted int, a word of 0x8000 or more would
    // be shifted into the sign bit. This must stay the exact inverse of PutInt32.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(registers[0]) |
                                     (static_cast<std::uint32_t>(registers[1]) << 16));
}

std::string RobotMap::BrowserShortName(const std::string& entry)
{
    // Short entries return early because size() - 2 would wrap around for an empty or
    // one-character text.
    if (entry.size() <= 2)
        return entry;
    // The search starts one character before the end, so a folder's own trailing slash is not
    // taken for the separator. "a/b/" is searched from index 2, finds the slash at 1 and gives
    // "b/"; "a/b.xml" gives "b.xml".
    const std::size_t slash = entry.rfind('/', entry.size() - 2);
    return slash == std::string::npos ? entry : entry.substr(slash + 1);
}

// ---- Shared by the rows -------------------------------------------------------------------

std::uint32_t RobotMap::RequestErrorWord(MapScope& scope)
{
    // The flag and not the word marks the cache as filled, since 0 is a valid result. The codes
    // are ORed, so a bit is set when at least one module reports it; without a protocol the word
    // is 0. ReadBits clears the flag to get a fresh word.
    if (!m_ErrorWordRead) {
        m_ErrorWord = 0;
        if (scope.protocol)
            scope.protocol->WalkModules<true>(std::numeric_limits<unsigned>::max(),
                                              [&](unsigned, Hardware::HardwareModule& module) {
                                                  m_ErrorWord |= static_cast<std::uint32_t>(module.m_ErrorCode.load());
                                              });
        m_ErrorWordRead = true;
    }
    return m_ErrorWord;
}

void RobotMap::MissingVariable(const char* name)
{
    // One line per request, and only while the server logs its requests:
    // a PLC polling the upper block would otherwise fill the log files.
    if (m_MissingLogged)
        return;
    // ReadRegisters presets this flag to the opposite of logMissing, so with request logging off
    // the check above returns at once.
    m_MissingLogged = true;
    Log::instance()->addInternal(LogLevel::DEBUG, "Modbus: Variable %s not defined, reading 0", name);
}

MapScope RobotMap::Scope(ModbusServer& server, const Tables& tables)
{
    // Fetches nothing itself: a read has to fill m_Protocol and m_State before it calls this. The
    // last member is the level of coil 150 at the moment the scope is built.
    return MapScope{*this, *m_Robot, &server, tables, m_State, m_Protocol, tables.coils[150] != 0};
}

// ---- Register reads ------------------------------------------------------------------

void RobotMap::Encode(MapScope& scope, const RegisterRow& row, unsigned index, std::uint16_t* registers)
{
    // Raw rows write their registers themselves and must be handled before the numeric path, which
    // calls read and applies scale.
    if (row.wire == Wire::Raw) {
        row.fill(scope, row, registers, index);
        return;
    }
    if (row.wire == Wire::Bits16) {
        // Packs 16 consecutive read results into one register, the lowest index in bit 0, without
        // applying scale. Index 2 covers items 32..47, so a nonzero item 33 alone gives the value
        // 2.
        std::uint16_t bits = 0;
        for (unsigned k = 0; k < 16; ++k)
            if (row.read(scope, 16 * index + k) != 0.0)
                bits = static_cast<std::uint16_t>(bits | (1u << k));
        *registers = bits;
        return;
    }
    // The product is formed in double and narrowed by wire type. For 70000, U16 keeps the low word
    // and gives 4464, while Sat16 stops at 65535. For -5, S16 gives 65531, the 16-bit two's
    // complement pattern.
    const double value = row.read(scope, index) * row.scale;
    switch (row.wire) {
    case Wire::U16: *registers = Low16(ToUInt32(value)); return;
    case Wire::S16: *registers = Low16(static_cast<std::uint32_t>(ToInt32(value))); return;
    case Wire::Sat16: *registers = static_cast<std::uint16_t>(std::min<std::uint32_t>(ToUInt32(value), 65535u)); return;
    case Wire::RoundU16: *registers = Low16(RoundToUInt32(value)); return;
    case Wire::S32: PutInt32(registers, ToInt32(value)); return;
    default: return;
    }
}

bool RobotMap::FillRegister(MapScope& scope, std::span<const RegisterRow> rows, std::uint16_t* registers,
                            std::uint16_t address, std::uint16_t& last)
{
    unsigned base = 0;
    const RegisterRow* row = FindRow(rows, address, base);
    if (row == nullptr)
        return false;
    // An address inside a multi-register value selects the whole value. With base 130 and width 2,
    // address 133 gives index 1, so registers 132 and 133 are both written and last becomes 133.
    const unsigned index = (address - base) / row->width;
    // FindRow sets base to the start of the copy that was addressed, so this is the start of the
    // opposite one. It is used only when both is true, which excludes rows whose second start is
    // Once.
    const unsigned other = base == row->first ? row->second : row->first;
    const bool both = row->bothCopies && row->second != Once;
    if (row->extent == Extent::Row) {
        // Extent::Row fills the row from its beginning even when the request starts in the middle,
        // and last then skips the remainder of it.
        for (unsigned i = 0; i < row->count / row->width; ++i) {
            Encode(scope, *row, i, registers + base + i * row->width);
            if (both)
                std::copy_n(registers + base + i * row->width, row->width, registers + other + i * row->width);
        }
        last = static_cast<std::uint16_t>(base + row->count - 1);
    } else {
        Encode(scope, *row, index, registers + base + index * row->width);
        if (both)
            std::copy_n(registers + base + index * row->width, row->width, registers + other + index * row->width);
        last = static_cast<std::uint16_t>(base + index * row->width + row->width - 1);
    }
    return true;
}

// One read request over a register table: the robot state copied once,
// each address filled by its row, which may fill a whole block and say
// where it ends.
void RobotMap::ReadRegisters(ModbusServer& server, const Tables& tables, std::uint16_t start, int count, bool input,
                             bool logMissing)
{
    const unsigned tableSize = input ? tables.inputRegisterCount : tables.holdingRegisterCount;
    std::uint16_t* registers = input ? tables.inputRegisters : tables.holdingRegisters;
    const std::span<const RegisterRow> rows = input ? InputRegisterRows() : HoldingReadRows();
    int rounds = 0;
    // An exception from a row or the link ends the request here with a log line. Registers encoded
    // before it keep their new values, the others what they held.
    try {
        m_Protocol = m_Robot->GetHardwareProtocol();
        m_MissingLogged = !logMissing;
        m_Robot->UpdateRobotState(m_State);
        MapScope scope = Scope(server, tables);
        for (int i = 0; i < count; ++i) {
            const auto address = static_cast<std::uint16_t>(start + i);
            if (address >= tableSize)
                break;
            if (LoopOverflow(rounds, count, input ? "reading input register" : "reading holding register", address))
                return;
            std::uint16_t last = address;
            // The result can be ignored: for an address without a row, last stays at address and
            // the register keeps its stored value.
            FillRegister(scope, rows, registers, address, last);
            // Moves on to the end of what was filled. With start 130 and last 135, i becomes 5 and
            // the next address is 136.
            i = std::max(i, static_cast<int>(last) - static_cast<int>(start));
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Exception in Modbus::%s (address %d, num %d): %s",
                                     input ? "OnReadInputRegisters" : "OnReadHoldingRegisters", static_cast<int>(start),
                                     count, e.what());
    }
}

void RobotMap::ReadInputRegisters(ModbusServer& server, const Tables& tables, std::uint16_t start, int count)
{
    ReadRegisters(server, tables, start, count, true, server.m_LoggingEnabled.load());
}

void RobotMap::ReadHoldingRegisters(ModbusServer& server, const Tables& tables, std::uint16_t start, int count)
{
    ReadRegisters(server, tables, start, count, false, server.m_LoggingEnabled.load());
}

// ---- Register writes -------------------------------------------------------------------

std::uint16_t RobotMap::WriteRegister(MapScope& scope, std::uint16_t address)
{
    unsigned base = 0;
    const RegisterRow* row = FindRow(HoldingWriteRows(), address, base);
    if (row == nullptr)
        return address;
    std::uint16_t* h = scope.tables.holdingRegisters;
    const unsigned index = (address - base) / row->width;
    const unsigned value = base + index * row->width;
    // Copies the raw registers to the twin address before decoding, so both copies show the same
    // value whichever one the client wrote.
    if (row->bothCopies && row->second != Once) {
        const unsigned other = (base == row->first ? row->second : row->first) + index * row->width;
        std::copy_n(h + value, row->width, h + other);
    }
    // Wire types other than S16 and S32 are decoded as one unsigned register. A 32-bit value is
    // joined from both table words, even if the request wrote just one of them.
    double decoded = h[value];
    if (row->wire == Wire::S16)
        decoded = static_cast<std::int16_t>(h[value]);
    else if (row->wire == Wire::S32)
        decoded = GetInt32(h + value);
    if (row->write != nullptr)
        row->write(scope, index, decoded * row->scale);
    // The extent decides how often write is called. Value skips the value's remaining registers,
    // so a 32-bit write makes one call; Row makes one call for the rest of the row; otherwise the
    // next register is handled by itself.
    switch (row->extent) {
    case Extent::Value: return static_cast<std::uint16_t>(value + row->width - 1);
    case Extent::Row: return static_cast<std::uint16_t>(base + row->count - 1);
    default: return address;
    }
}

void RobotMap::WriteHoldingRegisters(ModbusServer& server, const Tables& tables, std::uint16_t start, int count)
{
    int rounds = 0;
    try {
        MapScope scope = Scope(server, tables);
        for (int i = 0; i < count; ++i) {
            const auto address = static_cast<std::uint16_t>(start + i);
            if (address >= tables.holdingRegisterCount)
                break;
            if (LoopOverflow(rounds, count, "writing holding register", address))
                return;
            const std::uint16_t last = WriteRegister(scope, address);
            i = std::max(i, static_cast<int>(last) - static_cast<int>(start));
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Exception in Modbus::OnWriteHoldingRegisters (address %d, num %d): %s",
                                     static_cast<int>(start), count, e.what());
    }
}

// ---- Bits ------------------------------------------------------------------------------

void RobotMap::ReadBits(const Tables& tables, BitTable table, std::uint16_t start, int count)
{
    std::uint8_t* bits = table == BitTable::Coils ? tables.coils : tables.discreteInputs;
    const unsigned size = table == BitTable::Coils ? tables.coilCount : tables.discreteInputCount;
    // Computed in unsigned, so a start near 65535 cannot wrap to low addresses. A negative count
    // counts as zero and the loop does not run.
    const unsigned end = std::min(static_cast<unsigned>(start) + static_cast<unsigned>(std::max(count, 0)), size);
    int rounds = 0;
    try {
        m_Protocol = m_Robot->GetHardwareProtocol();
        m_ErrorWordRead = false;
        m_Robot->UpdateRobotState(m_State);
        // Bit reads have no server to hand over, so the scope carries a null pointer and read
        // operations in BitReadRows must not use it.
        MapScope scope{*this, *m_Robot, nullptr, tables, m_State, m_Protocol, false};
        for (unsigned address = start; address < end;) {
            unsigned base = 0;
            const BitRow* row = FindRow(BitReadRows(), address, base);
            if (row == nullptr) {
                ++address;
                continue;
            }
            if (LoopOverflow(rounds, count, "reading coil/discrete input", static_cast<int>(address)))
                return;
            // A block is filled whole, whichever of its bits was asked for.
            const unsigned first = row->block ? base : address;
            const unsigned last = row->block ? base + row->count - 1 : address;
            // A block can reach past the requested range, so the table size is checked for each
            // bit and not just through end.
            for (unsigned a = first; a <= last && a < size; ++a)
                bits[a] = row->read(scope, a - base);
            address = last + 1;
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Exception in Modbus::OnReadBits (address %d, num %d): %s",
                                     static_cast<int>(start), count, e.what());
    }
}

std::uint16_t RobotMap::WriteCoil(ModbusServer& server, const Tables& tables, std::uint16_t address,
                                  std::uint16_t lastAddress)
{
    unsigned base = 0;
    const CoilRow* row = FindRow(CoilWriteRows(), address, base);
    if (row == nullptr)
        return address;
    MapScope scope = Scope(server, tables);
    const auto on = [&](unsigned a) { return tables.coils[a] != 0; };
    // Limits the walk to coils that belong to both this request and this row.
    const auto end = static_cast<std::uint16_t>(std::min<unsigned>(lastAddress, base + row->count - 1));
    switch (row->action) {
    case CoilAction::Levels:
        for (unsigned a = address; a <= end; ++a)
            row->write(scope, a - base, on(a));
        return end;
    case CoilAction::Group:
        // The first rising coil acts and ends the search. Returning the end of the row passes over
        // the group's other coils, so one request starts at most one action of the group.
        for (unsigned a = address; a <= end; ++a) {
            if (server.CoilRisingEdge(static_cast<std::uint16_t>(a))) {
                row->write(scope, a - base, true);
                break;
            }
        }
        return static_cast<std::uint16_t>(base + row->count - 1);
    // Level acts on each write, including a repeated 1 and a 0, while Edge below ignores both.
    case CoilAction::Level: row->write(scope, address - base, on(address)); return address;
    case CoilAction::Edge:
        if (server.CoilRisingEdge(address)) {
            if (row->log != nullptr)
                Log::instance()->addInternal(LogLevel::INFO, "%s", row->log);
            row->write(scope, address - base, true);
        }
        return address;
    }
    return address;
}

} // namespace Zorvan::Modbus
