// Referencing: the robot's referencing state from the axes' status flags,
// starting a referencing run, setting an axis to zero, the referencing
// offsets kept in the axis modules' parameter memory, and the
// absolute-encoder readings with their CSV log.
//
// Frames to an axis module (its identifier id):
//   01 0B                     start referencing (twice: the repeat goes with
//                             the first cycle 2 ms or more later)
//   01 0A                     disable: ends a referencing run (the command
//                             set has no other way)
//   01 08 7D 00               set the current position as zero (twice)
//   01 CD                     unlock the parameter memory
//   96 idx sub                parameter read      -> 96 idx sub value on id + 2
//   94 idx sub value          parameter write     -> 06 00 00 68, or the refusal
//                                                    07 00 00 AA|68 .. 94|idx sub
//   03 63                     version-2 offset read  -> 63 offset .. speed
//   02 82 offset 92           version-2 offset write (not acknowledged)
// A version-3 module keeps its referencing offset as parameter 2.2. Values
// are signed 32-bit, high byte first.

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "core/Log.h"
#include "hardware/qtx/QtxConversions.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {
constexpr std::uint8_t ZeroPositionCommand = 0x08;
constexpr std::uint8_t ReferenceCommand = 0x0B;
constexpr std::uint8_t UnlockCommand = 0xCD;
constexpr std::chrono::milliseconds PollInterval{50};
constexpr std::chrono::seconds PollLimit{1};
constexpr std::chrono::milliseconds UnlockPause{50};
constexpr std::uint8_t AbsEncValid = 0x7E;
// Axes in one record of the absolute-encoder log.
constexpr unsigned AbsEncLogAxes = 16;
} // namespace

void HardwareProtocolQTXCANV2::CheckReferencingStatus()
{
    bool referenced = true;
    bool aligned = true;
    bool ready = true;
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    for (const auto* list : {&lists->m_RobotAxes, &lists->m_ExternalAxes}) {
        for (const AxisPtr& axis : *list) {
            referenced = referenced && axis->m_Referenced.load();
            aligned = aligned && axis->m_Aligned.load();
            if (axis->m_CheckReady)
                ready = ready && axis->m_Ready.load();
        }
    }
    if (ready != m_AllReady) {
        m_AllReady = ready;
        Log::addInfo(ready ? "QTXCANv2: axes are ready now" : "QTXCANv2: axes are NOT ready");
    }
    if (aligned != m_AllAligned) {
        m_AllAligned = aligned;
        Log::addInfo(aligned ? "QTXCANv2: robot is aligned now" : "QTXCANv2: robot is NOT aligned");
    }
    if (referenced != m_AllReferenced) {
        m_AllReferenced = referenced;
        Log::addInfo(referenced ? "QTXCANv2: robot is referenced now" : "QTXCANv2: robot is NOT referenced");
    }
}

bool HardwareProtocolQTXCANV2::ReferenceSingleJoint(std::shared_ptr<AxisModule> axis)
{
    const AxisPtr qtxAxis = std::dynamic_pointer_cast<AxisModuleCanV2>(axis);
    if (!qtxAxis) {
        Log::addError("QTXCANv2: Could not reference axis: wrong module type");
        return false;
    }
    const std::string idText = qtxAxis->m_CanId.ToString();
    const int code = static_cast<int>(qtxAxis->m_ErrorCode.load());
    if (code != 0) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Can not reference joint with ID %s, error code %d",
                                     idText.c_str(), code);
        return false;
    }
    if (!m_Interface->IsConnected()) {
        // No frame would go out, and no reply end the run.
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Can not reference joint with ID %s: not connected",
                                     idText.c_str());
        return false;
    }
    Log::instance()->addInternal(LogLevel::INFO, "QTXCANv2: Starting to reference joint with ID %s", idText.c_str());
    // Under the lock the cycle takes: it reads the replies and sends the
    // frames against these marks. Nothing here waits, as the cycle (or the
    // reference-all sequence on it) may be what calls it.
    std::lock_guard lock(m_Mutex);
    // Not referenced while it runs; the cycle sends it no position until a
    // reply to a frame sent after this says the run has ended.
    qtxAxis->m_Referenced = false;
    qtxAxis->m_RunReplyWrites = -1;
    qtxAxis->m_StartHold.Release();
    qtxAxis->m_Referencing = true;
    SendCommand(qtxAxis->m_CanId, ReferenceCommand);
    qtxAxis->m_ReferenceRepeatAtNs = (Now() + CommandSpacing).time_since_epoch().count();
    SettleFollowing();
    return true;
}

void HardwareProtocolQTXCANV2::SendDueReferenceRepeat(AxisModuleCanV2& axis)
{
    const std::int64_t due = axis.m_ReferenceRepeatAtNs.load();
    if (due == 0 || Now().time_since_epoch().count() < due)
        return;
    axis.m_ReferenceRepeatAtNs = 0;
    SendCommand(axis.m_CanId, ReferenceCommand);
}

void HardwareProtocolQTXCANV2::EndReferencing()
{
    // No lock, no pause: the cycle may call it while a front end holds the
    // lock. A module ends its run when it is switched off.
    GetModuleLists()->ForEachAxis([this](AxisModuleCanV2& axis) {
        if (!axis.m_Referencing.load())
            return;
        Log::instance()->addInternal(LogLevel::INFO, "QTXCANv2: Ending the referencing of joint with ID %s",
                                     axis.m_CanId.ToString().c_str());
        CutReferencing(axis);
    });
    SettleFollowing();
}

void HardwareProtocolQTXCANV2::CutReferencing(AxisModuleCanV2& axis)
{
    axis.ClearReferencingRun();
    axis.m_Referenced = false;
    if (!axis.m_DisableSent.load())
        EnableModule(axis, false);
}

void HardwareProtocolQTXCANV2::EndRunOnFailure(AxisModuleCanV2& axis, bool answered, bool restarted)
{
    if (!axis.m_Referencing.load())
        return;
    // A fault, a switch-off or a restart ends the module's run by itself; one
    // that went silent may still hear us and run on: it is switched off.
    // "Not ready" is no error bit of its reply.
    const JointErrorCode code = axis.m_ReplyCode;
    const bool fault = HasError(code, ~(JointErrorCode::MotorNotEnabled | JointErrorCode::NotReady));
    const bool off = HasError(code, JointErrorCode::MotorNotEnabled) || axis.m_DisableSent.load();
    const char* why = !answered ? "it does not answer"
        : restarted             ? "it restarted"
        : fault                 ? "it reports a fault"
        : off                   ? "it is switched off"
                                : nullptr;
    if (why == nullptr)
        return;
    Log::instance()->addInternal(LogLevel::ERROR,
                                 "QTXCANv2: Referencing of joint with ID %s ended before it was referenced: %s (error "
                                 "code 0x%X)",
                                 axis.m_CanId.ToString().c_str(), why, static_cast<unsigned>(code));
    CutReferencing(axis);
}

void HardwareProtocolQTXCANV2::SetToZeroPos(std::shared_ptr<AxisModule> axis)
{
    std::lock_guard lock(m_Mutex);
    const AxisPtr qtxAxis = std::dynamic_pointer_cast<AxisModuleCanV2>(axis);
    if (!qtxAxis)
        return;
    const std::string idText = qtxAxis->m_CanId.ToString();
    Log::instance()->addInternal(LogLevel::INFO, "QTXCANv2: Setting joint with ID %s to zero...", idText.c_str());
    if (!m_Interface->IsConnected()) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Could not set joint with ID %s to zero: not connected",
                                     idText.c_str());
        return;
    }
    SendZeroPosition(qtxAxis->m_CanId);
}

void HardwareProtocolQTXCANV2::SendZeroPosition(CanId id)
{
    SendCommandTwice(id, ZeroPositionCommand, std::chrono::microseconds(500), 4, 0x7D, 0x00);
    Pause(std::chrono::milliseconds(1));
}

// --- Parameter exchange ---

void HardwareProtocolQTXCANV2::UnlockEEPROM(CanId id) { SendCommand(id, UnlockCommand); }

void HardwareProtocolQTXCANV2::RequestParameterV2(AxisModuleCanV2& axis, std::uint8_t index, std::uint8_t subIndex)
{
    m_Interface->WriteMessage(axis.m_CanId, 3, ParameterReadCommand, index, subIndex, 0, 0, 0, 0, 0);
}

void HardwareProtocolQTXCANV2::SetParameterV2(AxisModuleCanV2& axis, std::uint8_t index, std::uint8_t subIndex,
                                              int value)
{
    axis.m_ParameterIndex = index;
    axis.m_ParameterSubIndex = subIndex;
    axis.m_ParameterWriteState = 1;
    std::uint8_t data[8] = {ParameterWriteCommand, index, subIndex};
    Qtx::PutInt32BE(data + 3, value);
    m_Interface->WriteMessage(axis.m_CanId, 7, data);
}

void HardwareProtocolQTXCANV2::RequestReferencingOffset(AxisModuleCanV2& axis)
{
    axis.ResetReferencingOffset();
    if (axis.m_ProtocolVersion == QTXCANVersion::V2)
        m_Interface->WriteMessage(axis.m_CanId, 2, 0x03, 0x63, 0, 0, 0, 0, 0, 0);
    else
        RequestParameterV2(axis, OffsetParameterIndex, OffsetParameterSubIndex);
}

void HardwareProtocolQTXCANV2::WriteReferencingOffset(AxisModuleCanV2& axis, int offset)
{
    axis.ResetReferencingOffset();
    axis.m_ParameterWriteState = 1;
    if (axis.m_ProtocolVersion == QTXCANVersion::V2) {
        std::uint8_t data[8] = {0x02, 0x82};
        Qtx::PutInt32BE(data + 2, offset);
        data[6] = 0x92;
        m_Interface->WriteMessage(axis.m_CanId, 7, data);
    } else {
        SetParameterV2(axis, OffsetParameterIndex, OffsetParameterSubIndex, offset);
    }
}

bool HardwareProtocolQTXCANV2::PollForOneSecond(const std::function<bool()>& done)
{
    const TimePoint start = Now();
    while (Now() - start < PollLimit) {
        Pause(PollInterval);
        if (done())
            return true;
    }
    return false;
}

bool HardwareProtocolQTXCANV2::RunParameterExchange(const char* exceptionLine, const std::function<bool()>& exchange)
{
    if (MayBeEnabled())
        EnableMotors(false); // and they stay disabled
    BlockCyclicMessages(true);
    bool result = false;
    try {
        result = exchange();
    } catch (const std::exception&) {
        Log::addError(exceptionLine);
    }
    BlockCyclicMessages(false);
    return result;
}

bool HardwareProtocolQTXCANV2::SetReferencingOffset(std::shared_ptr<AxisModule> axis, int offset)
{
    const AxisPtr qtxAxis = std::dynamic_pointer_cast<AxisModuleCanV2>(axis);
    if (!qtxAxis) {
        Log::addError("QTXCANv2: Could not write offsets to axis, invalid type");
        return false;
    }
    const std::string idText = qtxAxis->m_CanId.ToString();
    const char* ids = idText.c_str();
    Log::instance()->addInternal(LogLevel::INFO, "QTXCANv2: Writing referencing offset to axis with ID %s...", ids);
    return RunParameterExchange("QTXCANv2: Exception while writing referencing offset", [&] {
        UnlockEEPROM(qtxAxis->m_CanId);
        Pause(UnlockPause);
        WriteReferencingOffset(*qtxAxis, offset);
        // The write's outcome is only logged: the read-back decides.
        PollForOneSecond([&] {
            const int state = qtxAxis->m_ParameterWriteState.load();
            const char* failure = state == 0 ? "Not started"
                : state == 3                 ? "Not unlocked"
                : state == 4                 ? "Could not write"
                                             : nullptr;
            if (failure != nullptr)
                Log::instance()->addInternal(LogLevel::ERROR,
                                             "QTXCANv2: Failed to write referencing offset to axis with ID %s: %s", ids,
                                             failure);
            return failure != nullptr || state == 2; // otherwise sent, no answer yet
        });

        RequestReferencingOffset(*qtxAxis);
        PollForOneSecond([&] { return qtxAxis->IsReferencingOffsetSet(); });
        if (!qtxAxis->IsReferencingOffsetSet()) {
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "QTXCANv2: Could not read referencing offset from axis with ID %s", ids);
            return false;
        }
        if (const int read = qtxAxis->GetReferencingOffset(); read != offset) {
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "QTXCANv2: Got wrong offset value from axis with ID %s: expected %d, got %d",
                                         ids, offset, read);
            return false;
        }
        // At the failures' level, so that it stands beside them in an error-only log.
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "QTXCANv2: Referencing offset of axis with ID %s successfully set to %d", ids,
                                     offset);
        return true;
    });
}

bool HardwareProtocolQTXCANV2::GetReferencingOffsets(ReferencingOffsets& offsets)
{
    Log::addInfo("QTXCANv2: Reading referencing offsets...");
    return RunParameterExchange("QTXCANv2: Exception while getting referencing offsets", [&] {
        const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
        std::vector<AxisModuleCanV2*> asked;
        for (const auto* list : {&lists->m_RobotAxes, &lists->m_ExternalAxes})
            for (const AxisPtr& axis : *list)
                if (std::find(asked.begin(), asked.end(), axis.get()) == asked.end())
                    asked.push_back(axis.get());
        for (AxisModuleCanV2* axis : asked)
            RequestReferencingOffset(*axis);
        const bool all = PollForOneSecond([&] {
            return std::all_of(asked.begin(), asked.end(),
                               [](const AxisModuleCanV2* axis) { return axis->IsReferencingOffsetSet(); });
        });

        // The array has room for A1..A6 and E1..E3; further axes were asked but are not reported.
        auto report = [&](const AxisModuleCanV2& axis, std::size_t slot, const char* group, std::size_t i) {
            offsets[slot] = axis.GetReferencingOffset();
            if (!axis.IsReferencingOffsetSet())
                Log::instance()->addInternal(LogLevel::WARN, "QTXCANv2: Got no referencing offset for axis %s%d ID %s",
                                             group, static_cast<int>(i) + 1, axis.m_CanId.ToString().c_str());
        };
        for (std::size_t i = 0; i < std::min<std::size_t>(lists->m_RobotAxes.size(), MaxRobotAxes); ++i)
            report(*lists->m_RobotAxes[i], i, "A", i);
        for (std::size_t i = 0; i < std::min<std::size_t>(lists->m_ExternalAxes.size(), MaxExternalAxes); ++i)
            report(*lists->m_ExternalAxes[i], MaxRobotAxes + i, "E", i);
        return all;
    });
}

// --- Absolute encoders ---

void HardwareProtocolQTXCANV2::ParseAbsEncInfo(const CanMessage& message)
{
    if (!m_LogAbsEnc)
        return;
    try {
        const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
        const unsigned count = lists->AxisCount();
        unsigned index = 0;
        AxisModuleCanV2* axis = lists->AxisSendingOn(message.GetId(), 2, index);
        if (axis == nullptr)
            return;
        if (message[3] == AbsEncValid) {
            axis->m_AbsoluteEncoderValue = Qtx::GetInt32BE(message, 4) / 100.0;
        } else {
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "QTXCANv2: AbsEnc Joint %d: Received SPI message code 0x%X not equal to 0x7E! "
                                         "Message not valid!",
                                         static_cast<int>(index) + 1, message[3]);
            axis->m_AbsoluteEncoderValue = 0;
        }
        if (index != 0)
            return; // a record goes out with the first axis' frame

        // Motor position, absolute position and their difference per axis.
        struct Triple {
            double motor = 0, absolute = 0, delta = 0;
        };
        std::array<Triple, AbsEncLogAxes> triples{};
        const unsigned logged = std::min(count, AbsEncLogAxes);
        for (unsigned j = 0; j < logged; ++j) {
            const AxisModuleCanV2& a = *lists->AxisAt(j);
            Triple& t = triples[j];
            t.motor = a.m_MotorPositionForLog.load(std::memory_order_relaxed);
            t.absolute = a.m_AbsoluteEncoderValue.load();
            t.delta = t.absolute - t.motor;
        }
        Log::instance()->addInternal(LogLevel::DEBUG,
                                     "QTXCANv2 AbsEncPos: %4.2lf %4.2lf %4.2lf %4.2lf %4.2lf %4.2lf -§§- %4.2lf %4.2lf "
                                     "%4.2lf %4.2lf %4.2lf %4.2lf",
                                     triples[0].absolute, triples[1].absolute, triples[2].absolute, triples[3].absolute,
                                     triples[4].absolute, triples[5].absolute, triples[0].delta, triples[1].delta,
                                     triples[2].delta, triples[3].delta, triples[4].delta, triples[5].delta);

        std::FILE* file = std::fopen(m_AbsEncLogFile.c_str(), "a");
        if (file == nullptr)
            return; // a diagnostic log: skipped when it cannot be opened
        const double seconds = std::chrono::duration<double>(Now() - m_AbsEncLogStart.load()).count();
        std::fprintf(file, "%4.4f; ", seconds);
        for (unsigned j = 0; j < logged; ++j)
            std::fprintf(file, "%lf; %lf; %lf; ", triples[j].motor, triples[j].absolute, triples[j].delta);
        std::fputs("\n", file);
        std::fclose(file);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "QTXCANv2: Exception while parsing absolute encoder info from message %s: %s",
                                     message.ToString().c_str(), e.what());
    }
}

} // namespace Zorvan::Hardware
