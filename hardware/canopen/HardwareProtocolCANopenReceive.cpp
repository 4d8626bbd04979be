// The receive hook: every frame of the bus, on the bus reader.

#include "hardware/canopen/HardwareProtocolCANopen.h"

#include "config/StateSingleton.h"
#include "core/Log.h"

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {

// None stands for an identifier that belongs to no module and is not routed.
enum class Kind { None, Emergency, TransmitPDO, SdoAnswer, Heartbeat };

// Kind and node of an identifier (CiA 301 function codes).
Kind KindOf(int id, int& node, int& functionCode)
{
    struct Range {
        int base;
        Kind kind;
    };
    // Each range covers nodes 1 to 127 above its base, and the ranges do not overlap, so their
    // order does not matter.
    static constexpr Range Ranges[] = {{0x080, Kind::Emergency},   {0x180, Kind::TransmitPDO},
                                       {0x280, Kind::TransmitPDO}, {0x380, Kind::TransmitPDO},
                                       {0x480, Kind::TransmitPDO}, {0x580, Kind::SdoAnswer},
                                       {0x700, Kind::Heartbeat}};
    // The base itself is excluded: 0x080 is the SYNC identifier, not an emergency of node 0. For
    // 0x185 the result is node 5 with function code 0x180. Without a match, node and functionCode
    // stay untouched.
    for (const Range& range : Ranges)
        if (id > range.base && id <= range.base + 0x7F) {
            node = id - range.base;
            functionCode = range.base;
            return range.kind;
        }
    return Kind::None;
}

const char* NmtStateText(int state)
{
    switch (state) {
    case 5: return "OPERATIONAL";
    case 127: return "PRE-OPERATIONAL";
    case 4: return "STOPPED";
    default: return "UNKNOWN";
    }
}

} // namespace

// Recognises identifiers that modules do not send, so another sender must be on the bus. None of
// them falls into a range of KindOf, so ReceiveCallback drops such a frame even though it ignores
// this result.
bool HardwareProtocolCANopen::CheckAlien(int id)
{
    const char* line = nullptr;
    if (id == 0)
        line = "CANopen: Received alien NMT message (ID %d) - ABORT!";
    else if (id == 0x80)
        line = "CANopen: Received alien Sync message (ID %d) - ABORT!";
    else if (id == 0x100)
        line = "CANopen: Received alien TimeStamp message (ID %d) - ABORT!";
    else if ((id >= 0x200 && id <= 0x280) || (id >= 0x300 && id <= 0x380) || (id >= 0x400 && id <= 0x480) ||
             (id >= 0x500 && id <= 0x580) || (id >= 0x600 && id <= 0x700))
        line = "CANopen: Received alien PDO or SDO (ID %d) - ABORT!";
    if (line == nullptr)
        return false;
    // The chosen text serves as the format string, so each one must hold exactly one %d for the
    // identifier.
    Log::instance()->addInternal(LogLevel::INFO, line, id);
    StateSingleton::SetSeriousFail("79 alien CAN msg");
    return true;
}

bool HardwareProtocolCANopen::ReceiveCallback(const CanMessage& frame)
{
    // Outside normal operation a frame is left unhandled and does not refresh the receive time
    // either.
    if (StateSingleton::Instance().m_OperationMode.load() != operationMode::Normal)
        return false;
    const int id = frame.GetId().GetValue();
    if (!m_AllowAlienMessages.load())
        CheckAlien(id);

    int node = 0;
    int functionCode = 0;
    const Kind kind = KindOf(id, node, functionCode);
    if (kind == Kind::None)
        return false;
    // This local pointer keeps the module map alive for the whole call; the module reference below
    // points into it.
    const std::shared_ptr<const Modules> modules = m_Modules.Get();
    const std::shared_ptr<CanOpenModule>& module = modules->m_IdMap[static_cast<unsigned>(node)];
    if (!module)
        return false;

    switch (kind) {
    case Kind::TransmitPDO:
        // With PDOs switched off the frame is not decoded, but it still counts as received further
        // down.
        if (m_UsePDOs.load())
            DecodeTransmitPDO(module, functionCode, frame);
        break;
    case Kind::Emergency:
        m_SDO.ParseEmergency(module, frame);
        if (frame.GetLength() >= 8)
            m_SDO.RequestSDO(module->m_CanId, 0x1001, 0);
        break;
    case Kind::SdoAnswer: m_SDO.ParseSDOAnswer(module, frame); break;
    case Kind::Heartbeat: {
        // Without its byte the state would read as a boot-up.
        if (frame.GetLength() < 1) {
            m_SDO.BusLines().ShortFrame(module->m_CanId, frame, "heartbeat", m_Interface->Now());
            break;
        }
        // Bit 7 is masked off, leaving the state: 0x05 is operational, 0x7F pre-operational and 0
        // a boot-up.
        const auto state = static_cast<std::int16_t>(frame[0] & 0x7F);
        // A boot-up: the node restarted with its object dictionary back to
        // its defaults (heartbeat, parameters, PDO mapping, mode) and its
        // power state machine switched off.
        if (state == 0) {
            // Cleared so that the PDO mapping lost in the restart no longer counts as set up.
            module->m_PDOSetUp.store(false);
            if (auto* drive = dynamic_cast<AxisModuleCanOpen*>(module.get()))
                drive->m_ControlWord.store(0);
            if (!module->m_Restarted.exchange(true))
                Log::instance()->addInternal(LogLevel::WARN,
                                             "CANopen: Device %d restarted, its configuration is written again at the "
                                             "next reset before it may be enabled",
                                             node);
        }
        // exchange returns the previous state, so a periodic heartbeat is logged only when the
        // state changes.
        if (module->m_NMTState.exchange(state) != state)
            Log::instance()->addInternal(LogLevel::INFO, "CANopen: Device %d changed state to %s", node,
                                         NmtStateText(state));
        // A drive out of operational takes no PDO: not ready at once.
        if (auto* drive = dynamic_cast<AxisModuleCanOpen*>(module.get())) {
            // Runs on every heartbeat, not just on a change, so the drive's record follows the
            // state even when nothing is logged.
            if (state == 5)
                drive->NmtOperational();
            else
                drive->NmtLeft(state);
        }
        break;
    }
    case Kind::None: break;
    }
    // Reached by frames of known modules only, including a heartbeat dropped as too short: any
    // such frame proves traffic and restarts the timeout count.
    m_LastReceiveTimeNs = frame.m_TimeStamp.time_since_epoch().count();
    m_TimeoutCount = 0;
    return true;
}

} // namespace Zorvan::Hardware
