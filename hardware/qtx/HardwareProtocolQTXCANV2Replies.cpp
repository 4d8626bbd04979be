// Reading back what the modules answered, from the interface's
// last-message table (filled by the bus reader). A frame shorter than its
// fields counts as not received:
//   axis reply (id + 1)   error bits, ticks (4 bytes), current (v3: 2 bytes,
//                         v2: byte 6), status (0x80 referenced, 0x40
//                         aligned, 0x10 ready)
//   I/O reply (id + 1)    error bits, ..., inputs in byte 7
//   base reply (id + 1)   error bits, millivolts (2 bytes), current (2 bytes)
//   temperatures (id + 3) 0x12, -, -, -, motor raw (2 bytes), board raw (2 bytes)
//   main board (id 6)     -, -, supply in 10 mV (2), current raw (2), e-stop
//                         bits in bit 7 of bytes 6 and 7

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "core/Log.h"
#include "hardware/qtx/QtxConversions.h"

#include <algorithm>
#include <cmath>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {
constexpr std::uint8_t StatusReferenced = 0x80;
constexpr std::uint8_t StatusAligned = 0x40;
constexpr std::uint8_t StatusReady = 0x10;
constexpr std::uint8_t TemperatureFrame = 0x12;
constexpr std::chrono::seconds ReenableTimeout{5};
} // namespace

template <typename Module>
bool HardwareProtocolQTXCANV2::GetReply(Module& module, unsigned minLength, CanMessage& reply)
{
    std::uint32_t writes = 0;
    if (GetFreshMessage(CanId(static_cast<unsigned>(module.m_CanId.GetValue() + 1)), minLength, reply, writes)) {
        if (writes != module.m_ReplyWrites) {
            module.m_ReplyWrites = writes;
            module.m_CyclesWithoutReply = 0;
            module.m_Answered = true;
            if (module.m_ResetUnanswered.load() && writes != module.m_ResetReplyWrites.load())
                module.m_ResetUnanswered.store(false);
            // A reply sent after its restart (stored after its start-up
            // frame) tells where it stands now.
            std::int64_t restarted = module.m_RestartedAtNs.load();
            if (restarted != 0 && writes != module.m_RestartReplyWrites.load() &&
                module.m_RestartedAtNs.compare_exchange_strong(restarted, 0))
                module.m_MayBeEnabled.store(false);
            ++m_NewReplies;
            return true;
        }
        // The reply read before: one that comes late is read next cycle.
        if (++module.m_CyclesWithoutReply < SilentCycles)
            return true;
    }
    module.m_ErrorCode = MissingReplyCode();
    return false;
}

bool HardwareProtocolQTXCANV2::ReferencingRunEnded(const AxisModuleCanV2& axis)
{
    // Not a reply from before the run (it may still say referenced), nor
    // one in flight when the command went out: one stored after the first
    // cyclic frame that followed the command.
    const std::int64_t mark = axis.m_RunReplyWrites.load();
    return axis.m_ControlMode.load() == AxisModule::Velocity ||
        (mark >= 0 && static_cast<std::int64_t>(axis.m_ReplyWrites) != mark);
}

bool HardwareProtocolQTXCANV2::ReadAxisResponse(AxisModuleCanV2& axis)
{
    try {
        CanMessage reply;
        const bool unknown = axis.PositionUnknown();
        // Unheard while the cycle idled, not switched off by us: one still
        // enabled is held where it stands without a complaint, as the robot
        // master takes its stale command there (its reset after the idle
        // mode).
        const bool restarted = axis.m_RestartedAtNs.load() != 0;
        const bool unheard = restarted && !axis.m_DisableSent.load();
        const bool read = ReadAxisReply(axis, reply);
        if (read && unknown) {
            // Heard for the first time, or since its restart or since it went
            // unheard: it starts from where it reports it stands, whatever it
            // was sent before.
            const bool quiet = unheard && axis.m_ErrorCode.load() == JointErrorCode::NoError;
            axis.m_StartHold.Arm(Qtx::StandingPosition(axis.m_ActualPosition, axis.m_GearScale, axis.m_GearZero),
                                 axis.m_GearScale, quiet);
            axis.m_GearPlayOffset = 0;
            axis.m_GearPlayTurnPoint = static_cast<float>(axis.m_ActualPosition);
        }
        // What the module reported; held where it was enabled (not
        // quietly), the axis reads as not enabled on top.
        axis.m_ReplyCode = axis.m_ErrorCode.load();
        if (read)
            axis.m_LastAnswerCode = axis.m_ReplyCode;
        // Restarted (or unheard) and not heard since: not following,
        // whatever its last reply before said.
        if (axis.m_StartHold.IsRefusalReported() || axis.m_RestartedAtNs.load() != 0)
            axis.m_ErrorCode = axis.m_ReplyCode | JointErrorCode::MotorNotEnabled;
        EndRunOnFailure(axis, read, restarted);
        return read;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Exception while reading axis response for ID %d: %s",
                                     axis.m_CanId.GetValue(), e.what());
        return false;
    }
}

bool HardwareProtocolQTXCANV2::ReadAxisReply(AxisModuleCanV2& axis, CanMessage& reply)
{
    if (!GetReply(axis, 8, reply))
        return false;
    const std::uint8_t errorBits = reply[0];
    SetModuleError(axis, errorBits);
    const double before = axis.m_ActualPosition;
    axis.m_ActualPosition = Qtx::TicksToPosition(Qtx::GetInt32BE(reply, 1), axis.m_GearScale, axis.m_GearZero);
    if (m_LogAbsEnc.load(std::memory_order_relaxed)) {
        const double zero = axis.m_GearZero / axis.m_GearScale;
        axis.m_MotorPositionForLog.store(axis.m_GearScale > 0 ? axis.m_ActualPosition + zero
                                                              : -axis.m_ActualPosition - zero,
                                         std::memory_order_relaxed);
    }
    const int raw = axis.m_ProtocolVersion > QTXCANVersion::V2 ? static_cast<std::int16_t>(Qtx::GetUInt16BE(reply, 5))
                                                               : static_cast<int>(reply[6]);
    axis.m_Current = axis.m_CurrentZero + axis.m_CurrentScale * raw;
    const std::uint8_t status = reply[7];
    axis.m_DigitalInputs = status;
    axis.m_Ready = (status & StatusReady) != 0;
    axis.m_Aligned = (status & StatusAligned) != 0;
    const bool referenced = (status & StatusReferenced) != 0 || axis.m_ControlMode.load() == AxisModule::Velocity;
    if (!axis.m_Referencing.load()) {
        axis.m_Referenced = referenced;
    } else if (referenced && ReferencingRunEnded(axis) &&
               std::fabs(axis.m_ActualPosition - before) <=
                   StartHold::Tolerance(axis.m_ActualPosition, axis.m_GearScale)) {
        // It stands where it braked, counted from its new zero: the robot
        // master takes that before the next cycle sends it a position. Not
        // from a report that differs from the one before (a glitch would
        // be taken as where it stands): the next one tells.
        axis.ClearReferencingRun();
        axis.m_Referenced = true;
        axis.m_StartHold.Release();
        axis.m_TargetPosition = axis.m_ActualPosition;
        axis.m_GearPlayOffset = 0;
        axis.m_GearPlayTurnPoint = static_cast<float>(axis.m_ActualPosition);
    }
    if (errorBits == 0 && (status & StatusReady) == 0 && axis.m_CheckReady)
        axis.m_ErrorCode = JointErrorCode::NotReady;
    return true;
}

bool HardwareProtocolQTXCANV2::ReadDigitalIOResponse(DigitalIOModuleCanV2& module)
{
    try {
        CanMessage reply;
        if (!GetReply(module, 8, reply))
            return false;
        const auto previous = static_cast<int>(module.m_ErrorCode.load());
        const int code = reply[0];
        SetModuleError(module, reply[0]);
        module.m_DigitalInputs = reply[7];

        // Re-enabling a module that an error switched off, over several cycles.
        const bool timedOut = Now() - module.m_ReenableStateTime > ReenableTimeout;
        auto enter = [&](int state) {
            module.m_ReenableState = state;
            module.m_ReenableStateTime = Now(); // after the reset's pause
        };
        auto giveUp = [&](const char* step) {
            Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: DIO reenable: %s DIO module with ID %s timed out",
                                         step, module.m_CanId.ToString().c_str());
            enter(0);
        };
        switch (module.m_ReenableState) {
        case 0: {
            const int behaviour = m_DOutBehavior.load();
            const bool reenables = behaviour == DOutReenableCom || behaviour == DOutReenable;
            const bool watchdog = (code & ~0x04) == 0x08;
            const bool newError = previous == 0 && behaviour == DOutReenable;
            if (code != 0 && reenables && (watchdog || newError)) {
                Log::instance()->addInternal(LogLevel::WARN,
                                             "QTXCANv2: DIO reenable: DIO module with ID %s reports error 0x%X "
                                             "(before 0x%X), trying to reenable",
                                             module.m_CanId.ToString().c_str(), code, previous);
                if (code != 0x04) {
                    Log::instance()->addInternal(LogLevel::INFO,
                                                 "QTXCANv2: DIO reenable: Resetting DIO module with ID %s...",
                                                 module.m_CanId.ToString().c_str());
                    ResetModule(module);
                }
                enter(1);
            }
            break;
        }
        case 1:
            if (code == 0x04) {
                Log::instance()->addInternal(LogLevel::INFO,
                                             "QTXCANv2: DIO reenable: Enabling DIO module with ID %s...",
                                             module.m_CanId.ToString().c_str());
                EnableModule(module, true);
                enter(2);
            } else if (timedOut) {
                giveUp("Resetting");
            }
            break;
        case 2:
            if (code == 0) {
                Log::instance()->addInternal(LogLevel::INFO,
                                             "QTXCANv2: DIO reenable: DIO module with ID %s is reenabled",
                                             module.m_CanId.ToString().c_str());
                enter(0);
            } else if (timedOut) {
                giveUp("Enabling");
            }
            break;
        default: enter(0); break;
        }
        return true;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "QTXCANv2: Exception while reading IO module response for ID %d: %s",
                                     module.m_CanId.GetValue(), e.what());
        return false;
    }
}

bool HardwareProtocolQTXCANV2::ReadBaseResponse()
{
    const BasePtr base = GetBaseModule();
    if (!base)
        return false;
    try {
        CanMessage reply;
        if (!GetReply(*base, 5, reply))
            return false;
        SetModuleError(*base, reply[0]);
        base->SetBaseInputVoltage(Qtx::GetUInt16BE(reply, 1) * 0.001);
        base->SetBaseInputCurrent(Qtx::GetUInt16BE(reply, 3));
        return true;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Exception while reading base response: %s", e.what());
        return false;
    }
}

void HardwareProtocolQTXCANV2::ReadTemp()
{
    try {
        GetModuleLists()->ForEachAxis([this](AxisModuleCanV2& axis) {
            CanMessage frame;
            if (m_Interface->GetLastMessage(CanId(static_cast<unsigned>(axis.m_CanId.GetValue() + 3)), frame) &&
                frame.GetLength() == 8 && frame[0] == TemperatureFrame) {
                axis.m_TemperatureMotor =
                    axis.m_TempScale * static_cast<float>(Qtx::GetUInt16BE(frame, 4)) + axis.m_TempZero;
                axis.m_TemperatureBoard =
                    axis.m_TempScale * static_cast<float>(Qtx::GetUInt16BE(frame, 6)) + axis.m_TempZero;
            } else {
                axis.m_TemperatureMotor = -1;
                axis.m_TemperatureBoard = -1;
            }
        });
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Exception while reading temperatures: %s", e.what());
    }
}

void HardwareProtocolQTXCANV2::ReadMainDIO()
{
    try {
        CanMessage frame;
        if (!GetFreshMessage(CanId(MainBoardCanId), 8, frame))
            return;
        m_SupplyVoltage = 10 * Qtx::GetUInt16BE(frame, 2);
        m_TotalCurrent = Qtx::GetUInt16BE(frame, 4) - 3300;
        m_EStopState = (frame[6] >> 7) + 2 * (frame[7] >> 7);
    } catch (const std::exception&) {
        Log::addError("QTXCANv2: Exception while reading main DIO");
    }
}

void HardwareProtocolQTXCANV2::GetJoints(DataTypes::RobotState* state)
{
    if (state == nullptr)
        return;
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    CopyActualPositions(*lists, *state);
}

void HardwareProtocolQTXCANV2::GetDigitalInputs(DigitalValues& inputs) const
{
    // Groups of ten from input 20 (the fifth module has 60 to 63); the last
    // two of every group stay false.
    inputs.fill(false);
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    const std::size_t count = std::min<std::size_t>(lists->m_DIOModules.size(), 5);
    for (std::size_t j = 0; j < count; ++j) {
        const std::uint64_t bits = lists->m_DIOModules[j]->m_DigitalInputs.load();
        const unsigned first = 20 + 10 * static_cast<unsigned>(j);
        for (unsigned b = 0; b < 8 && first + b < DigitalChannels; ++b)
            inputs[first + b] = (bits >> b & 1u) != 0;
    }
}

} // namespace Zorvan::Hardware
