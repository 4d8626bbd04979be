// Texts in registers and the enumerations on the wire.
#include "fieldbus/ModbusServer.h"

namespace Zorvan::Modbus {

bool ModbusServer::IsStringByteOrderSwapped() const
{
    // The shared lock keeps the mapping from being replaced under exclusive lock while coil 150 is
    // read. Without a mapping the order counts as not swapped.
    std::shared_lock<std::shared_mutex> lock(m_MappingMutex);
    return m_Mapping && m_Mapping->GetTables().coils[150] != 0;
}

void ModbusServer::StringToRegisters(const std::string& text, std::uint16_t* registers, std::uint16_t count,
                                     bool swapped)
{
    // Longer text is cut at two characters per register, shorter text is padded with zeros. "ABC"
    // in two registers gives 0x4241, 0x0043, or swapped 0x4142, 0x4300. Text that fills every
    // register has no terminating zero.
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t first = 2 * k;
        const unsigned a = first < text.size() ? static_cast<unsigned char>(text[first]) : 0u;
        const unsigned b = first + 1 < text.size() ? static_cast<unsigned char>(text[first + 1]) : 0u;
        registers[k] = static_cast<std::uint16_t>(swapped ? (a << 8) | b : a | (b << 8));
    }
}

std::string ModbusServer::StringFromRegisters(const std::uint16_t* registers, std::uint16_t count, bool swapped)
{
    std::string text;
    for (std::size_t k = 0; k < count; ++k) {
        const unsigned low = registers[k] & 0xFFu;
        const unsigned high = registers[k] >> 8;
        for (const unsigned character : {swapped ? high : low, swapped ? low : high}) {
            if (character == 0)
                return text;
            // One character outside printable ASCII rejects the whole text, not just the rest.
            if (character < 0x20 || character > 0x7E)
                return std::string();
            text.push_back(static_cast<char>(character));
        }
    }
    return text;
}

std::uint16_t ModbusServer::FromMotionType(int motionType)
{
    // The unsigned cast makes negative values huge, so one comparison covers both ends: -1 gives
    // 65535.
    return static_cast<unsigned>(motionType) <= 3 ? static_cast<std::uint16_t>(motionType) : 65535;
}

// Unknown values fall back to 0, so the 65535 of FromMotionType does not survive a round trip.
int ModbusServer::ToMotionType(std::uint16_t value) { return value >= 1 && value <= 3 ? value : 0; }

std::uint16_t ModbusServer::FromRunState(int runState)
{
    switch (runState) {
    case 0: return 2; // paused
    case 1: return 0; // stopped
    case 2: return 1; // running
    default: return 65535;
    }
}

int ModbusServer::ToRunState(std::uint16_t value)
{
    // Inverts FromRunState for 0 to 2; anything else, 65535 included, becomes stopped.
    switch (value) {
    case 1: return 2; // running
    case 2: return 0; // paused
    default: return 1; // stopped
    }
}

std::uint16_t ModbusServer::FromReplayMode(int replayMode)
{
    return static_cast<unsigned>(replayMode) <= 3 ? static_cast<std::uint16_t>(replayMode) : 65535;
}

int ModbusServer::ToReplayMode(std::uint16_t value) { return value >= 1 && value <= 3 ? value : 0; }

std::string ModbusServer::ReplayModeToString(int replayMode)
{
    switch (replayMode) {
    case 0: return "SINGLE";
    case 1: return "REPEAT";
    case 2: return "STEP";
    case 3: return "FAST";
    default: return "INVALID";
    }
}

std::uint16_t ModbusServer::FromKinematicState(int kinematicState)
{
    return static_cast<unsigned>(kinematicState) <= 65535 ? static_cast<std::uint16_t>(kinematicState) : 65535;
}

std::uint16_t ModbusServer::FromIPOStopReason(int stopReason)
{
    // Indexed by the stop reason, so the order must follow its numbering: 0 gives 6, 3 gives 7, 11
    // gives 8. Reasons outside the table, negative ones included, give 100, the same as reason 8.
    static constexpr std::uint16_t wire[] = {6, 0, 1, 7, 2, 3, 4, 5, 100, 101, 102, 8};
    const auto index = static_cast<unsigned>(stopReason);
    return index < sizeof wire / sizeof wire[0] ? wire[index] : 100;
}

std::uint16_t ModbusServer::FromOperationMode(int operationMode)
{
    return static_cast<unsigned>(operationMode) <= 2 ? static_cast<std::uint16_t>(operationMode) : 65535;
}

} // namespace Zorvan::Modbus
