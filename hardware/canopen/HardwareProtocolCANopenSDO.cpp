// The SDO client: the object table, requests and downloads, and the routing
// of answers and aborts.

#include "hardware/canopen/HardwareProtocolCANopenSDO.h"

#include "core/Log.h"

#include <sstream>
#include <stdexcept>

namespace Zorvan::Hardware {

namespace {

using Logging::LogLevel;

// Access codes kept with each table entry; the lookup, request and download functions below do not
// test them.
constexpr int RO = 0;
constexpr int RW = 2;

// Size in bytes (1 to 4) to the table's size code.
void Add(std::vector<SDOparameter>& table, int index, int subIndex, const char* name, int size, int access,
         int flag = 1)
{
    // The table holds size minus one, so 4 bytes become code 3. The SendSDO overload without a
    // size adds the one back.
    table.push_back(SDOparameter{index, subIndex, name, flag, size - 1, access});
}

void AddRange(std::vector<SDOparameter>& table, int index, int firstSub, int lastSub, const char* name, int size,
              int access)
{
    // Both ends are included: 1 to 8 adds eight entries, all under the same name.
    for (int sub = firstSub; sub <= lastSub; ++sub)
        Add(table, index, sub, name, size, access);
}

// Mapping objects: sub 0 the count, subs 1 to 4 the objects.
void AddMapping(std::vector<SDOparameter>& table, int index, const std::string& prefix)
{
    static const char* const Ordinals[] = {"1st", "2nd", "3rd", "4th"};
    // These entries bypass Add, so the size codes are given directly: 0 is the one-byte count, 3 a
    // four-byte mapping entry.
    table.push_back(SDOparameter{index, 0, prefix + " - Nr of objects", 1, 0, RW});
    for (int sub = 1; sub <= 4; ++sub)
        table.push_back(SDOparameter{index, sub, prefix + " - " + Ordinals[sub - 1] + " Object", 1, 3, RW});
}

// Transmit PDO communication objects: identifier, transmission type,
// inhibit time.
void AddTransmitComm(std::vector<SDOparameter>& table, int index, const std::string& prefix)
{
    // The size codes 3, 0 and 1 here mean 4, 1 and 2 bytes.
    table.push_back(SDOparameter{index, 1, prefix + " - COD-ID", 1, 3, RW});
    table.push_back(SDOparameter{index, 2, prefix + " - Transmission Type", 1, 0, RW});
    table.push_back(SDOparameter{index, 3, prefix + " - Inhibit Time", 1, 1, RW});
}

// Lists the objects this client may address by index and subindex. RequestSDO refuses an object
// that is not listed, and so does the SendSDO overload that takes its size from here, so a new
// object needs an entry with the right size before either can use it.
void BuildTable(std::vector<SDOparameter>& t)
{
    t.reserve(150);
    Add(t, 0x1001, 0, "Error Register", 1, RO);
    Add(t, 0x1003, 0, "Pre-defined Error Field - Number of Errors", 1, RW, 0);
    AddRange(t, 0x1003, 1, 8, "Pre-defined Error Field", 4, RO);
    // The identification texts are entered as single bytes under subindexes 0 to 32. Reading past
    // the end of a text brings an abort, which ParseSDOError keeps out of the log.
    AddRange(t, 0x1008, 0, 32, "Manufacturer Device Name", 1, RO);
    AddRange(t, 0x100A, 0, 32, "Manufacturer Software Version", 1, RO);
    Add(t, 0x2039, 1, "Motor Currents - I_d", 4, RO);
    Add(t, 0x2039, 2, "Motor Currents - I_q", 4, RO);
    Add(t, 0x2039, 3, "Motor Currents - I_a", 4, RO);
    Add(t, 0x2039, 4, "Motor Currents - I_b", 4, RO);
    Add(t, 0x2052, 0, "Encoder Resolution", 4, RW);
    Add(t, 0x3240, 1, "Digital inputs control - Special Function Enable", 4, RW);
    Add(t, 0x3240, 2, "Digital inputs control - Function Inverted", 4, RW);
    Add(t, 0x3240, 6, "Digital inputs control - Input Range Select", 4, RW);
    Add(t, 0x3243, 1, "Digital Input Homing Capture", 4, RW);
    Add(t, 0x3701, 0, "Limit Switch Error Option Code", 2, RW);
    Add(t, 0x4014, 1, "Voltage UB Power", 4, RO);
    Add(t, 0x4014, 2, "Voltage UB Logic", 4, RO);
    Add(t, 0x4014, 3, "Temperature PCB", 4, RO);
    Add(t, 0x6000, 0, "Read Digital Input 8 Bit - Number of indexes supported", 1, RO, 0);
    AddRange(t, 0x6000, 1, 8, "Read Digital Input 8 Bit", 1, RO);
    Add(t, 0x6200, 0, "Write Digital Output 8 Bit - Number of indexes supported", 1, RO, 0);
    AddRange(t, 0x6200, 1, 8, "Write Digital Output 8 Bit", 1, RW);
    Add(t, 0x6040, 0, "Controlword", 2, RW);
    Add(t, 0x6041, 0, "Statusword", 2, RO);
    // The answer to a write of this object drives the mode check: ParseSDOAnswer marks the mode as
    // confirmed or refused and then calls CheckMode.
    Add(t, 0x6060, 0, "Mode of Operation", 1, RW);
    Add(t, 0x6061, 0, "Modes of operation display", 1, RO);
    Add(t, 0x6062, 0, "Position Demand Value", 4, RO);
    Add(t, 0x6063, 0, "Position Actual Internal Value", 4, RO);
    Add(t, 0x6064, 0, "Position Actual Value", 4, RO);
    Add(t, 0x6065, 0, "Following error window", 4, RW);
    Add(t, 0x6066, 0, "Following error time out", 2, RW);
    Add(t, 0x607A, 0, "Target Position", 4, RW);
    Add(t, 0x607B, 1, "Position Range Limit Min", 4, RW);
    Add(t, 0x607B, 2, "Position Range Limit Max", 4, RW);
    Add(t, 0x607D, 1, "Min Position Limit", 4, RW);
    Add(t, 0x607D, 2, "Max Position Limit", 4, RW);
    Add(t, 0x6081, 0, "Profile Velocity", 4, RW);
    Add(t, 0x6083, 0, "Profile Acceleration", 4, RW);
    Add(t, 0x6084, 0, "Profile Deceleration", 4, RW);
    Add(t, 0x607C, 0, "Home Offset", 4, RW);
    Add(t, 0x6098, 0, "Homing Method", 1, RW);
    AddRange(t, 0x6099, 1, 2, "Speed during Search for Switch", 4, RW);
    Add(t, 0x60A9, 0, "SI Unit Velocity", 4, RW);
    Add(t, 0x60C1, 1, "1st set-point", 4, RW);
    Add(t, 0x60C2, 1, "Interpolation time unit", 1, RW);
    Add(t, 0x60C2, 2, "Interpolation time index", 1, RW);
    Add(t, 0x60C4, 6, "Buffer clear", 1, RW);
    Add(t, 0x60F2, 0, "Positioning Option Code", 2, RW);
    Add(t, 0x60FF, 0, "Target Velocity", 4, RW);
    AddMapping(t, 0x1600, "Receive PDO 1 Mapping");
    AddMapping(t, 0x1601, "Receive PDO 2 Mapping");
    AddMapping(t, 0x1A00, "Transmit PDO 1 Mapping");
    AddMapping(t, 0x1A01, "Transmit PDO 2 Mapping");
    AddMapping(t, 0x1A02, "Transmit PDO 3 Mapping");
    AddMapping(t, 0x1A03, "Transmit PDO 4 Mapping");
    Add(t, 0x1400, 1, "Receive PDO 1 Communication Parameter - COD-ID", 4, RW);
    Add(t, 0x1400, 2, "Receive PDO 1 Communication Parameter - Transmission Type", 1, RW);
    Add(t, 0x1401, 1, "Receive PDO 2 Communication Parameter - COD-ID", 4, RW);
    Add(t, 0x1401, 2, "Receive PDO 2 Communication Parameter - Transmission Type", 1, RW);
    AddTransmitComm(t, 0x1800, "Transmit PDO 1 Communication Parameter");
    AddTransmitComm(t, 0x1801, "Transmit PDO 2 Communication Parameter");
    AddTransmitComm(t, 0x1802, "Transmit PDO 3 Communication Parameter");
    AddTransmitComm(t, 0x1803, "Transmit PDO 4 Communication Parameter");
    // An answer for this object also tells ParseSDOAnswer that the drive has responded after its
    // start, so reading it elsewhere would trigger that step too.
    Add(t, 0x1017, 0, "Producer Heartbeat Time", 2, RW);
    Add(t, 0x3202, 0, "Motor Drive Submode Select", 4, RW);
    Add(t, 0x320A, 3, "Motor Drive Sensor Display Open Loop - Velocity", 4, RW);
    Add(t, 0x320A, 4, "Motor Drive Sensor Display Open Loop - Position", 4, RW);
    Add(t, 0x3212, 1, "Motor Drive Flags - Legacy Power Mode", 1, RW);
}

// Takes the data field, bytes 4 to 7, low byte first: 00 00 02 06 gives 0x06020000. ParseSDOAnswer
// has already dropped frames shorter than eight bytes.
std::uint32_t U32(const CanMessage& m)
{
    return static_cast<std::uint32_t>(m[4]) | static_cast<std::uint32_t>(m[5]) << 8 |
        static_cast<std::uint32_t>(m[6]) << 16 | static_cast<std::uint32_t>(m[7]) << 24;
}

// Returns null for a code without a text, and the caller then prints the number itself.
const char* AbortText(std::uint32_t code)
{
    switch (code) {
    case 0x05030000: return "toggle bit not changed (missing message)";
    case 0x05040001: return "command specifier unknown";
    case 0x06010000: return "unsupported access";
    case 0x06010002: return "read only entry";
    case 0x06020000: return "object not existing";
    case 0x06040041: return "object can not be pdo mapped";
    case 0x06040042: return "mapped pdo exceed pdo";
    case 0x06070012: return "parameter length too long";
    case 0x06070013: return "parameter length too short";
    case 0x06090011: return "subindex not existing";
    case 0x06090031: return "value too great";
    case 0x06090032: return "value too small";
    case 0x08000000: return "general error";
    case 0x08000022: return "data cannot be read ot stored in this state (could not configure PDO)";
    default: return nullptr;
    }
}

} // namespace

// The separator appears only when base already holds text, so a list can be built from an empty
// string without a leading separator.
std::string addStringWithSeparator(const std::string& base, const std::string& add, const std::string& separator)
{
    return base.empty() ? add : base + separator + add;
}

HardwareProtocolCANopenSDO::HardwareProtocolCANopenSDO(std::shared_ptr<CANInterface> interface, bool debug)
    : m_Interface(std::move(interface)), m_Debug(debug)
{
    // Tests the member, because the parameter has been moved from by now. Write and ParseSDOAnswer
    // use the interface without a check of their own, so a null one must stop here.
    if (!m_Interface)
        throw std::invalid_argument("HardwareProtocolCANopenSDO: no CAN interface");
    BuildTable(m_Parameters);
}

// Linear search where the first match wins. The result points into m_Parameters and stays valid
// only while that table is not changed; null means the object is not listed.
const SDOparameter* HardwareProtocolCANopenSDO::FindParameter(int index, int subIndex) const
{
    for (const SDOparameter& parameter : m_Parameters)
        if (parameter.Index == index && parameter.SubIndex == subIndex)
            return &parameter;
    return nullptr;
}

// Requests go to 0x600 plus the node, so node 5 is addressed at 0x605. The frame is eight bytes
// long even when the object has fewer, with the unused bytes left at zero.
void HardwareProtocolCANopenSDO::Write(CanId node, const std::uint8_t (&bytes)[8])
{
    m_Interface->WriteMessage(CanId(0x600u + static_cast<unsigned>(node.GetValue())), 8, bytes);
}

// Sends the question and returns without waiting. The answer comes in on the bus reader and is
// routed by ParseSDOAnswer.
void HardwareProtocolCANopenSDO::RequestSDO(CanId node, int index, int subIndex)
{
    if (!FindParameter(index, subIndex)) {
        Log::instance()->addInternal(LogLevel::INFO, "RequestSDO Error: index 0x%02X with subindex %d not defined!",
                                     static_cast<unsigned>(index), subIndex);
        return;
    }
    // 0x40 starts an upload, that is, a read from the node. The index follows low byte first, so
    // 0x1003 with subindex 1 becomes 40 03 10 01 and four zeros.
    const std::uint8_t bytes[8] = {0x40,
                                   static_cast<std::uint8_t>(index),
                                   static_cast<std::uint8_t>(index >> 8),
                                   static_cast<std::uint8_t>(subIndex),
                                   0,
                                   0,
                                   0,
                                   0};
    Write(node, bytes);
}

// This overload trusts the caller's size and does not consult the table, so it can also write
// objects that are not listed.
void HardwareProtocolCANopenSDO::SendSDO(CanId node, int index, int subIndex, int size, std::uint32_t value)
{
    if (m_Debug)
        Log::instance()->addInternal(LogLevel::INFO, "Send SDO ID: %s Index: 0x%04X:%02X value: 0x%08X",
                                     node.ToString().c_str(), static_cast<unsigned>(index),
                                     static_cast<unsigned>(subIndex), value);
    // Expedited downloads, indexed by size minus one: the command byte also tells the node how
    // many of the four data bytes are used, from 0x2F for one to 0x23 for four.
    static constexpr std::uint8_t Commands[] = {0x2F, 0x2B, 0x27, 0x23};
    // Keeps the index into Commands and the copy loop within bounds. It also ends the call when
    // the other overload passes 0 for an unusable size code.
    if (size < 1 || size > 4)
        return;
    std::uint8_t bytes[8] = {Commands[size - 1], static_cast<std::uint8_t>(index),
                             static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(subIndex)};
    // Low byte first, and bits above the size are cut off. Writing 0x000F to 0x6040 with size 2
    // sends 2B 40 60 00 0F 00 00 00.
    for (int i = 0; i < size; ++i)
        bytes[4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    Write(node, bytes);
}

void HardwareProtocolCANopenSDO::SendSDO(CanId node, int index, int subIndex, std::uint32_t value)
{
    const SDOparameter* parameter = FindParameter(index, subIndex);
    if (!parameter) {
        Log::instance()->addInternal(LogLevel::ERROR, "ERROR - could not find SDO 0x%X, subindex %d in list!",
                                     static_cast<unsigned>(index), subIndex);
        return;
    }
    // Turns the stored code back into bytes, so 3 becomes 4. A code outside 0 to 3 gives size 0,
    // and nothing is sent.
    const int size = parameter->SizeCode >= 0 && parameter->SizeCode <= 3 ? parameter->SizeCode + 1 : 0;
    SendSDO(node, index, subIndex, size, value);
}

// Sorts an answer in a fixed order: confirmed downloads first, then aborts, then data by object
// index. The first two return early because their frames carry no object value, and decoding them
// as data would store a false reading.
void HardwareProtocolCANopenSDO::ParseSDOAnswer(std::shared_ptr<CanOpenModule> module, const CanMessage& message)
{
    if (!module)
        return;
    // Missing bytes would read as zeros (a 3-byte position answer becomes a
    // position of -zero/scale): such frames are dropped.
    if (message.GetLength() < 8) {
        m_BusLines.ShortFrame(module->m_CanId, message, "SDO answer", m_Interface->Now());
        return;
    }
    // Null for a module that is not a drive; the steps that concern drives test it.
    auto* axis = dynamic_cast<AxisModuleCanOpen*>(module.get());
    // An answer shows the drive is there: nothing else would clear these.
    if (axis)
        ClearErrorBits(*axis, JointErrorCode::BusDead | JointErrorCode::ModuleDead);

    const std::uint8_t command = message[0];
    const int index = message[1] | message[2] << 8;
    if (command == 0x60) {
        // Counted for every kind of module and object, before the special case of the mode.
        module->m_DownloadsConfirmed.fetch_add(1);
        // The mode asked reached the drive: what it reports from now on is
        // what it took.
        if (axis && index == 0x6060 && message[3] == 0) {
            // A report of another mode before it is older than the write.
            if (axis->m_ModeReported.load() != axis->m_ModeAsked.load())
                axis->m_ModeReported.store(-1);
            // From here on ReportMode no longer counts a differing report as one from before the
            // confirmation. The -1 stored above lies outside the 0 to 255 that a report can hold,
            // so it marks that no report has come since.
            axis->m_ModeConfirmed.store(true);
            CheckMode(*axis);
        }
        return;
    }
    // Only a set-up reads the heartbeat time (an upload, or its abort): the
    // answer that follows the drive's start.
    if (axis && index == 0x1017 && message[3] == 0)
        axis->NmtStartAnswered();
    // An abort. It is handled after the heartbeat check above, because a refused read of 0x1017
    // also shows that the drive answers.
    if (command == 0x80) {
        const std::string text = ParseSDOError(module, message);
        if (!text.empty())
            Log::instance()->addInternal(LogLevel::ERROR, "CANopen SDO ERROR: %s", text.c_str());
        // The mode of operation refused: the drive is not in the mode asked.
        if (axis && index == 0x6060) {
            // Stays set until ReportMode sees the drive report the mode asked.
            axis->m_ModeRefused.store(true);
            CheckMode(*axis);
        }
        return;
    }
    // 0x6000 to 0x9FFF is the device profile area, where the meaning of an object depends on the
    // kind of module. Other objects are decoded the same way for drives and I/O modules.
    if (index < 0x6000 || index > 0x9FFF) {
        ParseSDOAnswerGeneral(module, message);
        return;
    }
    if (axis) {
        // Shares ownership with module while pointing to the derived type. Building a shared_ptr
        // from the raw pointer alone would create a second owner and delete the module twice.
        ParseSDOAnswerProfileMotors(std::shared_ptr<AxisModuleCanOpen>(module, axis), message);
        return;
    }
    if (auto* io = dynamic_cast<DigitalIOModuleCanOpen*>(module.get())) {
        ParseSDOAnswerProfileIO(std::shared_ptr<DigitalIOModuleCanOpen>(module, io), message);
        return;
    }
    Log::instance()->addInternal(LogLevel::ERROR, "Received SDO answer for module of unknown type");
}

// Called for each TPDO1 with the mode the drive displays. A match withdraws an earlier refusal; a
// different mode is counted only while the write is unconfirmed. The report is stored first,
// because CheckMode judges the stored fields.
void HardwareProtocolCANopenSDO::ReportMode(AxisModuleCanOpen& axis, std::uint8_t mode)
{
    axis.m_ModeReported.store(mode);
    if (mode == axis.m_ModeAsked.load())
        axis.m_ModeRefused.store(false);
    else if (!axis.m_ModeConfirmed.load())
        axis.m_ModeReportsBefore.fetch_add(1);
    CheckMode(axis);
}

void HardwareProtocolCANopenSDO::CheckMode(AxisModuleCanOpen& axis)
{
    if (!axis.ModeMismatch()) {
        // Forgets the last logged mismatch, so the same one is logged again if it returns after a
        // good phase.
        axis.m_ModeMismatchLogged.store(0);
        return;
    }
    // Once per mismatch and its numbers: a TPDO repeats it at every SYNC.
    const int key = 1 + (axis.m_ModeAsked.load() & 0xFF) + ((axis.m_ModeReported.load() + 1) & 0x1FF) * 0x100 +
        (axis.m_ModeRefused.load() ? 0x20000 : 0);
    // The key packs the asked mode, the reported mode and the refusal. Asked 8 and reported 1 give
    // 1 + 8 + 2 * 256 = 521, and a refusal adds 0x20000. The leading 1 keeps the key apart from 0,
    // which stands for no mismatch, even when no report has come.
    if (axis.m_ModeMismatchLogged.exchange(key) == key)
        return;
    char text[96];
    axis.ModeText(text, sizeof text);
    Log::instance()->addInternal(LogLevel::ERROR, "CANopen: Joint %s not ready: %s", axis.m_CanId.ToString().c_str(),
                                 text);
}

// Builds the log text for an abort. An empty result tells the caller to log nothing, and a null
// module is shown as device ID -1.
std::string HardwareProtocolCANopenSDO::ParseSDOError(std::shared_ptr<CanOpenModule> module, const CanMessage& message)
{
    const int index = message[1] | message[2] << 8;
    // The identification texts are read until their end: those aborts are
    // expected.
    if (index == 0x1008 || index == 0x100A)
        return {};
    // In an abort the data field holds the reason code instead of an object value.
    const std::uint32_t code = U32(message);
    std::ostringstream text;
    if (const char* known = AbortText(code))
        text << known;
    else
        text << "unknown error: " << std::hex << code << std::dec;
    // The stream keeps its number base, so std::dec must follow the index or the subindex and
    // device ID would print in hex. The cast to int makes the subindex print as a number, not as a
    // character.
    text << " (object: 0x" << std::hex << index << std::dec << ", subindex: " << static_cast<int>(message[3])
         << ", device ID: " << (module ? module->m_CanId.GetValue() : -1) << ")";
    return text.str();
}

} // namespace Zorvan::Hardware
