// The receive hook on the bus reader's thread: frames that carry events are
// sorted by their first data byte. The cyclic replies are not handled here;
// the tick reads them from the interface's last-message table.
//
//   01 02 03 04 ..         start-up frame (Connection)
//   06 00 00 68            parameter write acknowledged
//   07 00 00 67|AA|68 ..   parameter request refused
//   07 xx 00 code w1 w2    module error frame (Errors)
//   12 99|AA ..            base readings, on the base module's id + 3
//   63 offset .. speed     referencing offset of a version-2 module
//   96 idx sub value       parameter reply
//   E0 ..                  advanced error information (Errors)
//   E1 low over            base error bits, on the base module's id + 2
//   EF .. 7E position      absolute-encoder reading (Referencing)
//   on 0xFF: 01 stage 71   the base board's shutdown request, stage 0x0C
//                          then 0x29 within a second
//
// An event frame shorter than its layout counts as not received, with an
// ERROR line (a short frame's missing bytes would read as zeros).
//
// The receive side takes no lock (but the shutdown sequence's, shared with
// the tick): it walks the published module snapshot and writes only atomics
// of the records. Nothing here allocates unless it logs.

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "hardware/qtx/QtxConversions.h"

#include <algorithm>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {

constexpr std::uint8_t ShutdownStageOne = 0x0C;
constexpr std::uint8_t ShutdownStageTwo = 0x29;
// Stage 2 counts up to this long after stage 1.
constexpr std::chrono::nanoseconds ShutdownWindow{999999999};
// The cyclic check looks at a shutdown frame up to this age.
constexpr std::chrono::nanoseconds ShutdownFrameMaxAge{50000000};

bool IsStartUpFrame(const CanMessage& message)
{
    return message[0] == 0x01 && message[1] == 0x02 && message[2] == 0x03 && message[3] == 0x04;
}

bool IsShutdownRequest(const CanMessage& message)
{
    return message.GetLength() >= 3 && message[0] == 0x01 && message[2] == 0x71;
}

// First bytes of the cyclic and command frames only a master sends.
bool IsMasterCommand(std::uint8_t b0) { return b0 == 0x14 || b0 == 0xBB || b0 == 0xFE; }

// Ends a parameter write with its outcome, only while one is in progress (1).
void EndParameterWrite(AxisModuleCanV2& axis, int outcome)
{
    int inProgress = 1;
    axis.m_ParameterWriteState.compare_exchange_strong(inProgress, outcome);
}

} // namespace

bool HardwareProtocolQTXCANV2::FrameLineAllowed(const CanMessage& message, unsigned& suppressed)
{
    // The module's four identifiers share one budget.
    return m_FrameLines.Allow(static_cast<unsigned>(message.GetId().GetValue()) >> 2, Now(), suppressed);
}

bool HardwareProtocolQTXCANV2::LongEnough(const CanMessage& message, unsigned length, const char* kind)
{
    if (message.GetLength() >= length)
        return true;
    unsigned suppressed = 0;
    if (FrameLineAllowed(message, suppressed)) {
        char suffix[48];
        BusLineLimiter::SuppressedSuffix(suppressed, suffix);
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: %s %s too short, ignored%s", kind,
                                     message.ToString().c_str(), suffix);
    }
    return false;
}

bool HardwareProtocolQTXCANV2::FrameLinesDue(const CanMessage& message)
{
    unsigned suppressed = 0;
    if (!FrameLineAllowed(message, suppressed))
        return false;
    if (suppressed > 0)
        Log::instance()->addInternal(LogLevel::WARN,
                                     "QTXCANv2: %u lines of frames from ID %s suppressed (a babbling "
                                     "module?)",
                                     suppressed, message.GetId().ToString().c_str());
    return true;
}

bool HardwareProtocolQTXCANV2::ReceiveCallback(const CanMessage& message)
{
    try {
        CheckForeignMaster(message);

        const unsigned id = static_cast<unsigned>(message.GetId().GetValue());
        auto baseOn = [&](unsigned offset) -> BasePtr {
            BasePtr base = GetBaseModule();
            if (base && static_cast<unsigned>(base->m_CanId.GetValue()) + offset == id)
                return base;
            return nullptr;
        };
        switch (message[0]) {
        case 0x01:
            if (IsStartUpFrame(message))
                ParseStartUpMessage(message);
            break;
        case 0x06:
            if (message[1] == 0 && message[2] == 0 && message[3] == 0x68 &&
                LongEnough(message, 4, "Parameter acknowledgement"))
                ParseWriteAcknowledgement(message);
            break;
        case 0x07:
            if (message[1] == 0 && message[2] == 0 &&
                (message[3] == 0x67 || message[3] == 0xAA || message[3] == 0x68)) {
                if (LongEnough(message, 7, "Parameter refusal"))
                    ParseRefusal(message);
            } else if (message[2] == 0 && LongEnough(message, 8, "Error message") && FrameLinesDue(message)) {
                ParseErrorMessage(message);
            }
            break;
        case 0x12:
            if (const BasePtr base = baseOn(3); base && LongEnough(message, 8, "Base readings message"))
                ParseBaseReadings(*base, message);
            break;
        case 0x63:
            if (LongEnough(message, 8, "Referencing offset message"))
                ParseReferencingOffsetV2(message);
            break;
        case 0x96: ParseParameterReply(message); break;
        case 0xE0:
            if (LongEnough(message, 7, "Advanced error message"))
                ParseAdvancedErrorInfo(message);
            break;
        case 0xE1:
            if (const BasePtr base = baseOn(2); base && LongEnough(message, 3, "Base error message"))
                ParseBaseErrorBits(*base, message);
            break;
        case 0xEF:
            if (LongEnough(message, 8, "Absolute encoder message"))
                ParseAbsEncInfo(message);
            break;
        default: break;
        }

        if (id == ShutdownCanId)
            HandleShutdownMessage(message);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Exception in receive callback for message %s: %s",
                                     message.ToString().c_str(), e.what());
        return false;
    }
    return true;
}

void HardwareProtocolQTXCANV2::CheckForeignMaster(const CanMessage& message)
{
    if (!IsMasterCommand(message[0]))
        return;
    if (OperationMode() != operationMode::Normal)
        return; // in CAN-bridge mode another master owns the bus
    const CanId id = message.GetId();
    // Every module it commands is reported, the base module is not checked.
    auto check = [&](const CanModule& module) {
        if (module.m_CanId != id)
            return;
        Log::addError("ERROR - alien CAN command detected - ABORT!");
        StateSingleton::SetSeriousFail("79 alien CAN msg");
    };
    GetModuleLists()->ForEachModule(check, check);
}

void HardwareProtocolQTXCANV2::ParseBaseReadings(BaseModuleCanV2& base, const CanMessage& message)
{
    switch (message[1]) {
    case 0x99: // motor bus voltage in mV, temperature in 1/100 degrees
        base.SetBaseMotorBusVoltage(Qtx::GetUInt16BE(message, 2) * 0.001);
        base.SetBaseTemperature(Qtx::GetUInt16BE(message, 6) * 0.01);
        break;
    case 0xAA: // current maxima, unscaled
        base.SetBaseMotorCurrentMax(Qtx::GetUInt16BE(message, 2));
        base.SetBaseDIOCurrentMax(Qtx::GetUInt16BE(message, 4));
        base.SetBaseInputCurrentMax(Qtx::GetUInt16BE(message, 6));
        break;
    default: break;
    }
}

void HardwareProtocolQTXCANV2::ParseBaseErrorBits(BaseModuleCanV2& base, const CanMessage& message)
{
    if (base.SetBaseLowVoltageErrorBits(message[1]))
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Base low voltage error bits changed: 0x%02X, %s",
                                     message[1], base.GetBaseLowVoltageErrorStr().c_str());
    if (base.SetBaseOverCurrentErrorBits(message[2]))
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Base over current error bits changed: 0x%02X, %s",
                                     message[2], base.GetBaseOverCurrentErrorStr().c_str());
}

// --- Parameter exchange ---

void HardwareProtocolQTXCANV2::ParseWriteAcknowledgement(const CanMessage& message)
{
    if (const AxisPtr axis = GetAxisByMessageID(message.GetId()))
        EndParameterWrite(*axis, 2);
}

void HardwareProtocolQTXCANV2::ParseRefusal(const CanMessage& message)
{
    const std::uint8_t reason = message[3];
    if (reason != 0xAA && reason != 0x68)
        return; // a refused read changes nothing
    const AxisPtr axis = GetAxisByMessageID(message.GetId());
    if (!axis)
        return;
    // Only a write in progress, and only a refusal of a write or of the
    // parameter being written.
    const bool ofThisWrite = message[5] == ParameterWriteCommand ||
        (message[5] == axis->m_ParameterIndex.load() && message[6] == axis->m_ParameterSubIndex.load());
    if (!ofThisWrite)
        return;
    EndParameterWrite(*axis, reason == 0xAA ? 3 : 4);
}

void HardwareProtocolQTXCANV2::ParseReferencingOffsetV2(const CanMessage& message)
{
    const std::int32_t offset = Qtx::GetInt32BE(message, 1);
    const auto speed = static_cast<std::int16_t>(Qtx::GetUInt16BE(message, 6));
    if (const AxisPtr axis = GetAxisByMessageID(message.GetId()))
        axis->SetReferencingOffset(offset);
    Log::instance()->addInternal(LogLevel::INFO,
                                 "QTXCANv2: Got referencing offset %d and referencing speed %d for axis with ID %s",
                                 offset, speed, message.GetId().ToString().c_str());
}

void HardwareProtocolQTXCANV2::ParseParameterReply(const CanMessage& message)
{
    if (message[1] != OffsetParameterIndex || message[2] != OffsetParameterSubIndex)
        return; // no other parameter is asked for
    if (!LongEnough(message, 7, "Parameter reply"))
        return;
    const std::int32_t offset = Qtx::GetInt32BE(message, 3);
    if (const AxisPtr axis = GetAxisByMessageID(message.GetId()))
        axis->SetReferencingOffset(offset);
    Log::instance()->addInternal(LogLevel::INFO, "QTXCANv2: Got referencing offset %d for axis with ID %s", offset,
                                 message.GetId().ToString().c_str());
}

// --- Shutdown request ---

void HardwareProtocolQTXCANV2::ApplyShutdownStage(std::uint8_t stage, TimePoint stamp, bool byTick)
{
    enum class Outcome { None, StageOne, Request, Repeat, Sequence };
    Outcome outcome = Outcome::None;
    {
        std::lock_guard lock(m_ShutdownMutex);
        ShutdownSequence& sequence = m_Shutdown;
        // Both handlers may see the same frame: the tick takes only frames
        // newer than any taken; the receive side skips the one frame the tick
        // took before the reader's hook came to it.
        if (byTick ? stamp <= sequence.lastFrameTime
                   : stamp == sequence.lastFrameTime && stage == sequence.lastStage && sequence.lastByTick)
            return;
        // The reader takes frames in order and the tick sees a frame only after
        // the reader's hooks of every older one have run.
        sequence.lastFrameTime = std::max(sequence.lastFrameTime, stamp);
        sequence.lastStage = stage;
        sequence.lastByTick = byTick;
        if (stage == ShutdownStageOne) {
            sequence.stageOneTime = stamp;
            sequence.requested = false; // re-armed: a new request may follow
            sequence.repeatLogged = false;
            outcome = Outcome::StageOne;
        } else if (stage == ShutdownStageTwo && Now() - sequence.stageOneTime <= ShutdownWindow) {
            if (!sequence.requested) {
                sequence.requested = true;
                outcome = Outcome::Request;
            } else if (!sequence.repeatLogged) {
                sequence.repeatLogged = true;
                outcome = Outcome::Repeat;
            }
        } else {
            outcome = Outcome::Sequence;
        }
    }
    switch (outcome) {
    case Outcome::StageOne: Log::addInfo("QTXCANv2: Shutdown request stage 1"); break;
    case Outcome::Request:
        Log::addInfo("QTXCANv2: Shutdown request stage 2 final");
        RequestSystemShutdown(true);
        break;
    case Outcome::Repeat:
        Log::addInfo("QTXCANv2: Shutdown request stage 2 repeated, ignored: the shutdown was requested already");
        break;
    case Outcome::Sequence:
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Shutdown request - error in sequence, received 0x%02X",
                                     stage);
        break;
    case Outcome::None: break;
    }
}

void HardwareProtocolQTXCANV2::HandleShutdownMessage(const CanMessage& message)
{
    if (IsShutdownRequest(message))
        ApplyShutdownStage(message[1], message.m_TimeStamp, false);
}

void HardwareProtocolQTXCANV2::ReadShutdownMessage()
{
    try {
        CanMessage frame;
        if (!m_Interface->GetLastMessage(CanId(ShutdownCanId), frame))
            return;
        if (frame.GetDurationSince(Now()) > ShutdownFrameMaxAge)
            return;
        if (!IsShutdownRequest(frame))
            return;
        ApplyShutdownStage(frame[1], frame.m_TimeStamp, true);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Exception while reading shutdown message: %s",
                                     e.what());
    }
}

} // namespace Zorvan::Hardware
