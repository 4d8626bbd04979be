#pragma once
// The Modbus map as tables: one row per register or coil range with its
// address, its second base where the area exists twice, its width, scale
// and wire encoding and the robot-link operation it reads or writes. The
// robot map (fieldbus/ModbusRobotMap.h) walks them; the rows live in
// ModbusRegisterRows.cpp (input and holding registers) and
// ModbusBitRows.cpp (coils and discrete inputs).
//
// Threads: [listener]; the tables are constant.

#include "core/RobotState.h"
#include "fieldbus/ModbusAdapter.h"
#include "fieldbus/ModbusRobotLink.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace Zorvan::Hardware {
class HardwareProtocol;
}

namespace Zorvan::Modbus {

class ModbusServer;
class RobotMap;

// No second base: the area exists once.
constexpr std::uint16_t Once = 0;

// What one read or write of an address covers.
enum class Extent : std::uint8_t {
    Register, // the address alone
    Value, // the width registers of the value the address belongs to
    Row, // every value of the row
};

// How a value goes on the wire (x scale first; truncation toward zero,
// saturating, NaN giving 0).
enum class Wire : std::uint8_t {
    U16, // unsigned, the low 16 bits
    S16, // signed 32-bit, the low 16 bits
    Sat16, // unsigned, 65535 at most
    RoundU16, // rounded half away from zero, unsigned, the low 16 bits
    S32, // signed 32-bit in two registers, low word first
    Bits16, // 16 one-bit values a register, the first in bit 0
    Raw, // the row's fill writes the registers itself
};

// What a row's operation sees of one request.
struct MapScope {
    RobotMap& map;
    ModbusRobotLink& robot;
    ModbusServer* server; // null for bit reads
    const Tables& tables;
    // The state copied once per request, the protocol fetched once.
    const DataTypes::RobotState& state;
    const std::shared_ptr<Hardware::HardwareProtocol>& protocol;
    // Coil 150: texts with the first character in the high byte.
    bool swapped;
};

struct RegisterRow;
using ReadValue = double (*)(MapScope& scope, unsigned index);
using FillRegisters = void (*)(MapScope& scope, const RegisterRow& row, std::uint16_t* registers, unsigned index);
using WriteValue = void (*)(MapScope& scope, unsigned index, double value);

struct RegisterRow {
    std::uint16_t first;
    std::uint16_t second; // the mirror's first address, or Once
    std::uint16_t count; // registers in one copy
    std::uint8_t width; // registers a value
    Extent extent;
    // A read fills both copies (else the addressed one); a write copies
    // the written registers into the other.
    bool bothCopies;
    Wire wire;
    double scale;
    ReadValue read; // the value of item index (for Bits16 bit index)
    FillRegisters fill; // Raw: writes the width registers of item index
    WriteValue write; // holding registers: acts on the written value x scale
};

struct BitRow {
    std::uint16_t first;
    std::uint16_t second;
    std::uint16_t count;
    bool block; // a read fills the whole range
    std::uint8_t (*read)(MapScope& scope, unsigned index);
};

enum class CoilAction : std::uint8_t {
    Levels, // every written coil of the range, its level
    Level, // the written coil's level
    Edge, // on a rising edge
    Group, // the first coil of the written part with a rising edge
};

struct CoilRow {
    std::uint16_t first;
    std::uint16_t second;
    std::uint16_t count;
    CoilAction action;
    const char* log; // INFO line before an edge's operation, or null
    void (*write)(MapScope& scope, unsigned index, bool on);
};

std::span<const RegisterRow> InputRegisterRows();
std::span<const RegisterRow> HoldingReadRows();
std::span<const RegisterRow> HoldingWriteRows();
std::span<const BitRow> BitReadRows();
std::span<const CoilRow> CoilWriteRows();

// The row covering address (either copy) and the first address of that
// copy; null when none.
template <typename Row>
const Row* FindRow(std::span<const Row> rows, unsigned address, unsigned& base)
{
    for (const Row& row : rows) {
        if (address >= row.first && address < row.first + row.count) {
            base = row.first;
            return &row;
        }
        if (row.second != Once && address >= row.second && address < row.second + row.count) {
            base = row.second;
            return &row;
        }
    }
    return nullptr;
}

} // namespace Zorvan::Modbus
