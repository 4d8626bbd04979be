// The cyclic exchange: one command frame per axis (position, velocity or
// zero torque by its control mode), one output frame per I/O module and the
// base module, each followed by the gap wait; then the replies.
//
// Frames (big-endian values, the cycle's message counter in every frame):
//   position     0x14, velocity byte, ticks (4 bytes), counter, outputs
//   velocity     0x25, value (2 bytes), counter
//   zero torque  0x16, 0x00, 0x00, counter
//   outputs      0x14, 0, 0, 0, 0, 0, counter, outputs

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "core/Log.h"
#include "hardware/qtx/QtxConversions.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {
constexpr std::uint8_t PositionCommand = 0x14;
constexpr std::uint8_t VelocityCommand = 0x25;
constexpr std::uint8_t ZeroTorqueCommand = 0x16;
constexpr float GearPlayThreshold = 0.05f;
constexpr float GearPlayHysteresis = 0.01f;
} // namespace

void HardwareProtocolQTXCANV2::SetJoints(const DataTypes::RobotState& state)
{
    if (!m_Interface->IsConnected() || m_CyclicMessagesBlocked.load())
        return;
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return; // a list change or a blocking command holds the bus
    try {
        const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
        SequencedEnable();
        m_MessageCounter = (m_MessageCounter + 1) % 255;

        const double overridePercent = state.velocityOverride;
        // Each position axis by the one belief the robot master read for
        // this exchange: the command to one that follows, where it stands to
        // one held there or one that takes none (nothing where that is
        // unknown), no position to one that goes by itself. Grippers and
        // wheels take positions only: the same rules, no velocity (and no
        // gear play of their own).
        SettleBeforeExchange();
        const auto write = [&](AxisModuleCanV2& axis, float target, float velocity) {
            if (axis.m_ControlMode.load() != AxisModule::Position) {
                WriteAxis(axis, target, velocity, overridePercent);
                return;
            }
            switch (axis.m_Following.load()) {
            case AxisModule::Following::Follows: WriteAxisPosition(axis, CompensateGearPlay(axis, target)); break;
            case AxisModule::Following::Held: WriteAxisPosition(axis, HeldTarget(axis, target)); break;
            case AxisModule::Following::ByItself: WriteReferencingAxis(axis); break;
            case AxisModule::Following::No:
                if (axis.PositionUnknown())
                    WriteAxisWithoutTarget(axis); // a frame without a position makes it answer
                else
                    WriteAxisPosition(axis, StandingTarget(axis));
                break;
            }
        };
        ForEachSetpoint(*lists, state, write, [&](AxisModuleCanV2& axis, float target) { write(axis, target, 0.0f); });
        for (const DIOPtr& module : lists->m_DIOModules)
            WriteDigitalOutputs(*module);
        if (lists->m_BaseModule) {
            WriteDigitalOutputs(*lists->m_BaseModule);
            ReadBaseResponse();
        }

        // Modules that answered this cycle (a reply not read before); the
        // base module's does not count.
        m_NewReplies = 0;
        lists->ForEachModule([&](AxisModuleCanV2& axis) { ReadAxisResponse(axis); },
                             [&](DigitalIOModuleCanV2& module) { ReadDigitalIOResponse(module); });
        if (m_NewReplies > 0) {
            m_NoReplyCycles = 0;
        } else if (++m_NoReplyCycles > NoReplyCycleLimit && OperationMode() != operationMode::CANBridge) {
            // In CAN-bridge mode another master owns the bus.
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "QTXCANv2: Did not receive any reply in %d cycles, disconnecting",
                                         m_NoReplyCycles);
            Disconnect();
            m_NoReplyCycles = 0;
        }

        ++m_CycleCount;
        if (m_CycleCount % 10 == 0)
            CheckReferencingStatus();
        if (m_CycleCount > 100) {
            m_CycleCount = 0;
            ReadTemp(); // temperatures change slowly
        }
        ReadMainDIO();
        ReadShutdownMessage();
        SettleAfterExchange();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Exception in SetJoints: %s", e.what());
    }
}

void HardwareProtocolQTXCANV2::WriteAxis(AxisModuleCanV2& axis, double position, double velocity,
                                         double overridePercent)
{
    try {
        switch (axis.m_ControlMode.load()) {
        case AxisModule::Position: WriteAxisPosition(axis, position); break;
        case AxisModule::Torque:
        case AxisModule::ZeroTorque: WriteAxisTorque(axis, 0); break;
        case AxisModule::Velocity: WriteAxisVelocity(axis, velocity, overridePercent); break;
        default: break;
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Exception while writing axis with ID %d: %s",
                                     axis.m_CanId.GetValue(), e.what());
    }
}

void HardwareProtocolQTXCANV2::ForgetDriveReports()
{
    // Still enabled perhaps (another master may have driven it meanwhile),
    // unlike a restarted one: once it has answered it is held where it
    // reported it stands (ReadAxisResponse) until the command starts there.
    const std::int64_t now = Now().time_since_epoch().count();
    GetModuleLists()->ForEachAxis([&](AxisModuleCanV2& axis) {
        axis.m_MayBeEnabled.store(true);
        MarkUnheard(axis, now);
    });
    SettleFollowing();
}

bool HardwareProtocolQTXCANV2::ReportFresh(const AxisModule& axis) const
{
    const auto* module = dynamic_cast<const AxisModuleCanV2*>(&axis);
    return module == nullptr || module->m_CyclesWithoutReply <= 1;
}

void HardwareProtocolQTXCANV2::WriteReferencingAxis(AxisModuleCanV2& axis)
{
    try {
        // Replies stored from now on answer frames it got after the
        // reference command (the cycle's frames keep their order).
        if (axis.m_RunReplyWrites.load() < 0)
            axis.m_RunReplyWrites = ReplyWrites(axis);
        // Its last target is where it was last heard: the one a silent
        // module is sent once it no longer references.
        axis.m_TargetPosition = axis.m_ActualPosition;
        SendDueReferenceRepeat(axis);
        // Velocity 0 carries no position: a position made before its last
        // reply was read could be from before its count was reset, and
        // once its run has ended it would take it.
        SendVelocityFrame(axis, 0);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Exception while writing axis with ID %d: %s",
                                     axis.m_CanId.GetValue(), e.what());
    }
}

void HardwareProtocolQTXCANV2::WriteAxisWithoutTarget(AxisModuleCanV2& axis)
{
    try {
        // Left enabled perhaps: velocity 0 holds it where it stands, where
        // zero torque would let it go (a vertical axis without brake sags).
        // The stored target velocity (byte 1 of position frames) stays.
        if (axis.m_MayBeEnabled.load())
            SendVelocityFrame(axis, 0);
        else
            WriteAxisTorque(axis, 0);
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Exception while writing axis with ID %d: %s",
                                     axis.m_CanId.GetValue(), e.what());
    }
}

void HardwareProtocolQTXCANV2::WriteAxisPosition(AxisModuleCanV2& axis, double position)
{
    // A NaN set-point commands no move: the frame repeats the last target
    // (infinite ones saturate in the conversion).
    if (std::isnan(position))
        position = axis.m_TargetPosition;
    axis.m_TargetPosition = position;
    std::uint8_t data[8];
    data[0] = PositionCommand;
    data[1] = Qtx::PositionFrameVelocityByte(axis.m_TargetVelocity);
    Qtx::PutInt32BE(data + 2, Qtx::PositionToTicks(position, axis.m_GearScale, axis.m_GearZero));
    data[6] = static_cast<std::uint8_t>(m_MessageCounter);
    data[7] = static_cast<std::uint8_t>(axis.m_DigitalOutputs.load() & 0xFF);
    m_Interface->WriteMessage(axis.m_CanId, 8, data);
    WaitCycleGap();
}

void HardwareProtocolQTXCANV2::WriteAxisVelocity(AxisModuleCanV2& axis, double velocity, double overridePercent)
{
    const double v = axis.SetTargetVelocity(velocity, overridePercent);
    SendVelocityFrame(axis, static_cast<std::uint16_t>(Qtx::VelocityFrameValue(v, axis.m_GearScale)));
}

void HardwareProtocolQTXCANV2::SendVelocityFrame(AxisModuleCanV2& axis, std::uint16_t value)
{
    m_Interface->WriteMessage(axis.m_CanId, 4, VelocityCommand, static_cast<std::uint8_t>(value >> 8),
                              static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(m_MessageCounter), 0,
                              0, 0, 0);
    WaitCycleGap();
}

void HardwareProtocolQTXCANV2::WriteAxisTorque(AxisModuleCanV2& axis, double)
{
    m_Interface->WriteMessage(axis.m_CanId, 4, ZeroTorqueCommand, 0x00, 0x00,
                              static_cast<std::uint8_t>(m_MessageCounter), 0, 0, 0, 0);
    WaitCycleGap();
}

void HardwareProtocolQTXCANV2::WriteDigitalOutputs(CanV2Module& module)
{
    try {
        m_Interface->WriteMessage(module.m_CanId, 8, PositionCommand, 0, 0, 0, 0, 0,
                                  static_cast<std::uint8_t>(m_MessageCounter),
                                  static_cast<std::uint8_t>(module.m_DigitalOutputs.load() & 0xFF));
        WaitCycleGap();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Exception while writing to IO module with ID %d: %s",
                                     module.m_CanId.GetValue(), e.what());
    }
}

float HardwareProtocolQTXCANV2::CompensateGearPlay(AxisModuleCanV2& axis, float target)
{
    if (axis.m_ControlMode.load() != AxisModule::Position || std::isnan(target))
        return target; // a NaN leaves the compensation as it was
    const float play = axis.m_GearPlay;
    if (play > GearPlayThreshold) {
        // The direction turns only when the target leaves the extreme of the
        // current stretch by more than the hysteresis.
        const float& turn = axis.m_GearPlayTurnPoint;
        if (!axis.m_GearPlayDirectionUp && static_cast<double>(turn + GearPlayHysteresis) < static_cast<double>(target))
            axis.m_GearPlayDirectionUp = true;
        else if (axis.m_GearPlayDirectionUp &&
                 static_cast<double>(turn - GearPlayHysteresis) > static_cast<double>(target))
            axis.m_GearPlayDirectionUp = false;

        if (axis.m_GearPlayDirectionUp) {
            if (axis.m_GearPlayTurnPoint < target)
                axis.m_GearPlayTurnPoint = target;
            axis.m_GearPlayOffset = std::min(axis.m_GearPlayOffset + axis.m_GearPlayInc, play);
        } else {
            if (axis.m_GearPlayTurnPoint > target)
                axis.m_GearPlayTurnPoint = target;
            axis.m_GearPlayOffset = std::max(axis.m_GearPlayOffset - axis.m_GearPlayInc, -play);
        }
    }
    axis.m_TargetPosition = target;
    // Compensate only while the modules are free of errors.
    return m_NoError.load() ? target + axis.m_GearPlayOffset : target;
}

double HardwareProtocolQTXCANV2::StandingTarget(AxisModuleCanV2& axis)
{
    // It takes no set-point: it gets where it stands, and starts from there.
    // A silent one that may still hear us stands where it was last sent.
    const JointErrorCode reply = axis.m_ReplyCode;
    const bool silent = reply == JointErrorCode::ModuleDead || reply == JointErrorCode::BusDead;
    const double where = silent ? axis.m_TargetPosition : axis.m_ActualPosition;
    // Sent so that the module gets the very tick it reported.
    const double standing = silent ? where : Qtx::StandingPosition(where, axis.m_GearScale, axis.m_GearZero);
    StartHold& hold = axis.m_StartHold;
    if (!hold.IsArmed() || hold.Position() != standing) {
        hold.Arm(standing, axis.m_GearScale);
        axis.m_GearPlayOffset = 0;
        axis.m_GearPlayTurnPoint = static_cast<float>(where);
    }
    return standing;
}

double HardwareProtocolQTXCANV2::HeldTarget(AxisModuleCanV2& axis, float commanded)
{
    // Held where it stands until the command comes there; then it is the
    // command (the hold ends: it follows from the next exchange on). A
    // held axis gets its position as it is, without gear-play offset.
    StartHold::Result result = StartHold::Result::Free;
    const double target = axis.m_StartHold.Filter(static_cast<double>(commanded), result);
    if (result == StartHold::Result::FirstRefusal)
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "QTXCANv2: Axis with ID %s stands at %.4f since it was enabled; commanded %.4f, "
                                     "it is held there (motor not enabled) until the command starts there",
                                     axis.m_CanId.ToString().c_str(), axis.m_ActualPosition,
                                     static_cast<double>(commanded));
    return target;
}

void HardwareProtocolQTXCANV2::WaitCycleGap()
{
    if (m_GapMS > 0)
        Wait(std::chrono::microseconds(static_cast<std::int64_t>(m_GapMS * 1000.0)), WaitKind::Busy);
}

void HardwareProtocolQTXCANV2::SetDigitalOutputs(const DigitalValues& outputs)
{
    // Outputs 0-9 go to A1, 10-19 to A4, then groups of ten from 20 to the
    // I/O modules (the fifth gets 60-63); only bits 0 to 7 reach the bus.
    auto group = [&outputs](unsigned first) {
        std::uint64_t bits = 0;
        for (unsigned b = 0; b < 10 && first + b < DigitalChannels; ++b)
            if (outputs[first + b])
                bits |= std::uint64_t{1} << b;
        return bits;
    };
    const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
    if (!lists->m_RobotAxes.empty())
        lists->m_RobotAxes[0]->m_DigitalOutputs = group(0);
    if (lists->m_RobotAxes.size() >= 4)
        lists->m_RobotAxes[3]->m_DigitalOutputs = group(10);
    for (std::size_t j = 0; j < lists->m_DIOModules.size(); ++j)
        lists->m_DIOModules[j]->m_DigitalOutputs = j < 5 ? group(20 + 10 * static_cast<unsigned>(j)) : 0;
}

} // namespace Zorvan::Hardware
