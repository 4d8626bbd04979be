// Referencing by the drives' own homing (CiA 402 mode 6): starting a
// homing run, setting the current position as zero, forgetting the
// references, and the per-cycle bookkeeping of the referenced flags.

#include "hardware/canopen/HardwareProtocolCANopen.h"

#include "core/Log.h"

#include <array>
#include <cstdio>

namespace Zorvan::Hardware {

using Logging::LogLevel;
using namespace std::chrono_literals;

namespace {

constexpr int SetToZeroMethod = 35; // the current position is the home position
// A wait step asks the drive again (controlword, statusword or mode) this
// often while its report does not come.
constexpr std::chrono::nanoseconds AskAgain = 100ms;
// Halt with the homing start bit cleared: the run ends braking.
constexpr unsigned HomingHalt = 0x10F;

std::int64_t HomingTicks(SteadyTime time) { return time.time_since_epoch().count(); }
std::int64_t HomingTicks(std::chrono::nanoseconds span)
{
    return std::chrono::duration_cast<SteadyTime::duration>(span).count();
}

// Why a drive can neither home nor stand by while another homes; null
// when it can.
const char* Unfit(const AxisModuleCanOpen& drive)
{
    using DriveState = AxisModuleCanOpen::DriveState;
    if (drive.IsSilent())
        return "it does not answer";
    if (drive.m_NmtHold.load() >= 0)
        return "it left NMT operational";
    if (drive.ModeMismatch())
        return "it is not in the mode asked";
    switch (drive.GetDriveState()) {
    case DriveState::Fault:
    case DriveState::FaultReactionActive: return "it is in fault";
    case DriveState::QuickStopActive: return "it is in quick stop";
    case DriveState::NotReadyToSwitchOn:
    case DriveState::StartUp:
    case DriveState::NoState: return "it is not ready";
    default: return nullptr;
    }
}

} // namespace

std::size_t HardwareProtocolCANopen::HomingWrites(const AxisModuleCanOpen& drive,
                                                  std::array<HomingWrite, MaxHomingWrites>& out)
{
    const int method = drive.m_HomingMethod.load();
    const bool extended = drive.HasExtendedFirmware();
    std::size_t n = 0;
    if (!extended)
        out[n++] = {0x3243, 1, 0u};
    out[n++] = {0x607C, 0, static_cast<std::uint32_t>(drive.m_HomeOffset.load())};
    out[n++] = {0x607D, 1, static_cast<std::uint32_t>(drive.m_MinPositionLimit.load())};
    out[n++] = {0x607D, 2, static_cast<std::uint32_t>(drive.m_MaxPositionLimit.load())};
    if (method != SetToZeroMethod && !extended)
        out[n++] = {0x3701, 0, 0xFFFFu};
    out[n++] = {0x6098, 0, static_cast<std::uint32_t>(static_cast<std::uint8_t>(method))};
    out[n++] = {0x6060, 0, 6u};
    return n;
}

void HardwareProtocolCANopen::BeginHomingSetUp(AxisModuleCanOpen& drive)
{
    const int method = drive.m_HomingMethod.load();
    Log::instance()->addInternal(LogLevel::INFO, "CANopen: initializing Homing mode for CANid %s, method %d",
                                 drive.m_CanId.ToString().c_str(), method);
    drive.m_TargetProfile.store(method == SetToZeroMethod ? AxisModuleCanOpen::HomingSetToZero
                                                          : AxisModuleCanOpen::Homing);
    drive.m_HomingStatusBits.store(0xFFFF);
}

void HardwareProtocolCANopen::InitJointForHoming(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    BeginHomingSetUp(*drive);
    std::array<HomingWrite, MaxHomingWrites> writes{};
    const std::size_t count = HomingWrites(*drive, writes);
    for (std::size_t k = 0; k < count; ++k) {
        const HomingWrite& write = writes[k];
        if (write.index == 0x6060)
            WriteModeOfOperation(drive, static_cast<std::uint8_t>(write.value));
        else
            m_SDO.SendSDO(drive->m_CanId, write.index, write.subIndex, write.value);
        Wait(5ms);
    }
}

void HardwareProtocolCANopen::InitJointForHomingSetToZero(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    Log::instance()->addInternal(LogLevel::INFO, "CANopen: initializing Homing mode (set-to-zero) for CANid %s",
                                 drive->m_CanId.ToString().c_str());
    drive->m_TargetProfile.store(AxisModuleCanOpen::HomingSetToZero);
    drive->m_HomingStatusBits.store(0xFFFF);
    auto write = [&](int index, int subIndex, std::uint32_t value) {
        m_SDO.SendSDO(drive->m_CanId, index, subIndex, value);
        Wait(5ms);
    };
    write(0x607C, 0, 0u);
    const std::int64_t low = drive->m_MinPositionLimit.load();
    const std::int64_t high = drive->m_MaxPositionLimit.load();
    const std::int64_t offset = drive->m_HomeOffset.load();
    if (low != 0 && high != 0) {
        write(0x607D, 1, static_cast<std::uint32_t>(low + offset));
        write(0x607D, 2, static_cast<std::uint32_t>(offset + high));
    } else {
        write(0x607D, 1, 0u);
        write(0x607D, 2, 0u);
    }
    write(0x6098, 0, static_cast<std::uint32_t>(SetToZeroMethod));
    WriteModeOfOperation(drive, 6);
    Wait(5ms);
}

bool HardwareProtocolCANopen::ReferenceSingleJoint(std::shared_ptr<AxisModule> axis)
{
    auto drive = std::dynamic_pointer_cast<AxisModuleCanOpen>(axis);
    if (!drive) {
        Log::instance()->addInternal(LogLevel::ERROR, "Could not reference axis: wrong module type");
        return false;
    }
    {
        // An end of the runs still to be sent goes before this start.
        std::unique_lock lock(m_Mutex, std::try_to_lock);
        if (lock.owns_lock())
            EndHomingRuns();
    }
    // A drive homes only on a bus where every drive can stand by: the
    // fault of any one ends every run.
    const int node = drive->m_CanId.GetValue();
    char refusal[128] = "";
    if (!m_Interface->IsConnected()) {
        std::snprintf(refusal, sizeof refusal, "the bus is not connected");
    } else if (const char* reason = Unfit(*drive)) {
        std::snprintf(refusal, sizeof refusal, "%s", reason);
    } else {
        ForEachDrive([&](const std::shared_ptr<AxisModuleCanOpen>& other) {
            const char* why = other == drive ? nullptr : Unfit(*other);
            if (why && refusal[0] == '\0')
                std::snprintf(refusal, sizeof refusal, "joint 0x%02X: %s", other->m_CanId.GetValue(), why);
        });
    }
    if (refusal[0] != '\0') {
        Log::instance()->addInternal(LogLevel::WARN, "CANopen: Joint 0x%02X not referenced: %s", node, refusal);
        return false;
    }
    drive->m_Referenced.store(false);
    Log::instance()->addInternal(LogLevel::INFO, "CANopen: Starting to reference joint with and ID %s",
                                 drive->m_CanId.ToString().c_str());
    // The cycle walks the start from here, under m_Mutex, one step as the
    // drive reports: nothing waits here, and the other drives take their
    // set-points meanwhile. The step goes before the flag: a cycle that
    // finds the flag finds the start too.
    const std::int64_t now = HomingTicks(Now());
    drive->m_HomingSeenActive.store(false);
    drive->m_HomingDueNs.store(now);
    drive->m_HomingWaitNs.store(now);
    drive->m_HomingSentNs.store(now - HomingTicks(AskAgain));
    drive->m_HomingStep.store(AxisModuleCanOpen::HomingSwitchOff);
    drive->m_Referencing.store(true);
    return true;
}

void HardwareProtocolCANopen::AdvanceHomingStarts(const Modules& modules)
{
    const SteadyTime now = Now();
    for (const auto* list : {&modules.m_RobotAxes, &modules.m_ExternalAxes})
        for (const auto& drive : *list)
            if (drive->m_CanId.GetValue() > 0)
                AdvanceHomingStart(drive, now);
}

void HardwareProtocolCANopen::AdvanceHomingStart(const std::shared_ptr<AxisModuleCanOpen>& drive, SteadyTime now)
{
    using DriveState = AxisModuleCanOpen::DriveState;
    const int step = drive->m_HomingStep.load();
    if (step == AxisModuleCanOpen::HomingIdle || step == AxisModuleCanOpen::HomingRunning ||
        HomingTicks(now) < drive->m_HomingDueNs.load())
        return;
    if (const char* reason = Unfit(*drive)) {
        CutReferencing(*drive, reason);
        return;
    }
    const bool waitedOut = HomingTicks(now) - drive->m_HomingWaitNs.load() >= HomingTicks(HomingStepLimit);
    const bool askAgain = HomingTicks(now) - drive->m_HomingSentNs.load() >= HomingTicks(AskAgain);
    const bool sdo = !m_UsePDOs.load();
    const DriveState state = drive->GetDriveState();
    // The next step, due after pause, its wait starting now.
    auto next = [&](int nextStep, std::chrono::nanoseconds pause) {
        drive->m_HomingDueNs.store(HomingTicks(now + pause));
        drive->m_HomingWaitNs.store(HomingTicks(now));
        drive->m_HomingStep.store(nextStep);
    };
    // Operation enabled asked (in SDO mode its statusword too: no transmit
    // PDO brings it).
    auto enable = [&] {
        SendControlWord(drive, 0x0F);
        if (sdo)
            m_SDO.RequestSDO(drive->m_CanId, 0x6041, 0);
        drive->m_HomingSentNs.store(HomingTicks(now));
    };
    switch (step) {
    case AxisModuleCanOpen::HomingSwitchOff: {
        // Walked to switched_on, a transition a cycle as the drive reports.
        if (state == DriveState::SwitchedOn) {
            next(AxisModuleCanOpen::HomingObjects, 5ms);
            return;
        }
        if (waitedOut) {
            CutReferencing(*drive, "it did not switch on for its homing");
            return;
        }
        unsigned want = 0x07;
        if (state == DriveState::SwitchOnDisabled)
            want = 0x06;
        else if (state == DriveState::OperationEnabled && drive->m_TargetProfile.load() == AxisModuleCanOpen::IPO &&
                 !drive->HasExtendedFirmware())
            want = 0x00; // as the walk to switched_on does for such a drive
        if (drive->m_ControlWord.load() != want || askAgain) {
            SendControlWord(drive, want);
            if (sdo)
                m_SDO.RequestSDO(drive->m_CanId, 0x6041, 0);
            drive->m_HomingSentNs.store(HomingTicks(now));
        }
        return;
    }
    case AxisModuleCanOpen::HomingModeReported:
        // Enabled only once it reports the homing mode: enabled in its
        // cyclic mode it would go to its last target.
        if (drive->m_ModeConfirmed.load() && drive->m_ModeReported.load() == 6) {
            enable();
            next(AxisModuleCanOpen::HomingEnable, 0ns);
        } else if (waitedOut) {
            CutReferencing(*drive, "it did not report the homing mode");
        } else if (askAgain) {
            m_SDO.RequestSDO(drive->m_CanId, 0x6061, 0);
            drive->m_HomingSentNs.store(HomingTicks(now));
        }
        return;
    case AxisModuleCanOpen::HomingEnable:
        if (state == DriveState::OperationEnabled) {
            drive->m_RequestedState.store(operation_enabled);
            next(AxisModuleCanOpen::HomingSettle, HomingSettle);
        } else if (waitedOut) {
            CutReferencing(*drive, "it was not enabled for its homing");
        } else if (askAgain) {
            enable();
        }
        return;
    case AxisModuleCanOpen::HomingSettle:
        if (state != DriveState::OperationEnabled) {
            CutReferencing(*drive, "it was switched off");
            return;
        }
        SendControlWord(drive, 0x1F); // homing operation start
        drive->m_HomingSentNs.store(HomingTicks(now));
        next(AxisModuleCanOpen::HomingRunning, 0ns);
        return;
    default: break;
    }
    // The homing objects, one a step, 5 ms apart.
    const std::size_t k = static_cast<std::size_t>(step - AxisModuleCanOpen::HomingObjects);
    if (k == 0) {
        drive->m_HomingState.store(3);
        BeginHomingSetUp(*drive);
    }
    std::array<HomingWrite, MaxHomingWrites> writes{};
    const std::size_t count = HomingWrites(*drive, writes);
    if (k < count) {
        const HomingWrite& write = writes[k];
        if (write.index == 0x6060)
            WriteModeOfOperation(drive, static_cast<std::uint8_t>(write.value));
        else
            m_SDO.SendSDO(drive->m_CanId, write.index, write.subIndex, write.value);
    }
    if (k + 1 < count) {
        next(step + 1, 5ms);
    } else {
        next(AxisModuleCanOpen::HomingModeReported, 5ms);
        drive->m_HomingSentNs.store(HomingTicks(now) - HomingTicks(AskAgain)); // asked at once
    }
}

void HardwareProtocolCANopen::WatchHomingRuns(const Modules& modules)
{
    using DriveState = AxisModuleCanOpen::DriveState;
    bool any = false;
    modules.ForEachAxis([&](const AxisModuleCanOpen& drive) {
        any = any || drive.m_Referencing.load() || drive.m_HomingStep.load() != AxisModuleCanOpen::HomingIdle;
    });
    if (!any)
        return;
    const std::int64_t now = HomingTicks(Now());
    for (const auto* list : {&modules.m_RobotAxes, &modules.m_ExternalAxes})
        for (const auto& drive : *list) {
            if (drive->m_CanId.GetValue() <= 0)
                continue;
            const int step = drive->m_HomingStep.load();
            const char* reason = nullptr;
            if (step == AxisModuleCanOpen::HomingRunning) {
                if (drive->m_Referenced.load()) {
                    drive->m_HomingStep.store(AxisModuleCanOpen::HomingIdle);
                    continue;
                }
                const std::uint16_t bits = drive->m_HomingStatusBits.load();
                if (bits == 0x0000)
                    drive->m_HomingSeenActive.store(true);
                reason = Unfit(*drive);
                if (!reason && drive->GetDriveState() != DriveState::OperationEnabled)
                    reason = "it was switched off";
                else if (!reason && !drive->InHomingProfile())
                    reason = "its mode was set up again";
                else if (!reason && drive->m_HomingState.load() == 7)
                    reason = "homing error";
                else if (!reason && bits == 0x0400 &&
                         (drive->m_HomingSeenActive.load() ||
                          now - drive->m_HomingSentNs.load() >= HomingTicks(HomingStepLimit)))
                    reason = "homing interrupted";
                if (reason) {
                    CutReferencing(*drive, reason);
                    return;
                }
            } else if (step == AxisModuleCanOpen::HomingIdle) {
                if (drive->m_Referencing.load() && !drive->m_Referenced.load()) {
                    CutReferencing(*drive, "no homing under way");
                    return;
                }
                // A drive that stands by: its fault ends every run.
                if (const char* fault = Unfit(*drive)) {
                    Log::instance()->addInternal(LogLevel::ERROR,
                                                 "CANopen: Joint 0x%02X: %s while referencing: every referencing "
                                                 "run ends",
                                                 drive->m_CanId.GetValue(), fault);
                    EndReferencing();
                    return;
                }
            }
        }
}

void HardwareProtocolCANopen::CutReferencing(AxisModuleCanOpen& drive, const char* reason)
{
    drive.m_Referenced.store(false);
    Log::instance()->addInternal(LogLevel::ERROR, "CANopen: Joint 0x%02X: referencing cut: %s",
                                 drive.m_CanId.GetValue(), reason);
    EndReferencing();
}

void HardwareProtocolCANopen::EndReferencing()
{
    m_EndHomingRequested.store(true);
    // A start cleared the referenced flag: one that has it again attained
    // its reference before the end and keeps it; a cut one stays without.
    ForEachDrive([](const std::shared_ptr<AxisModuleCanOpen>& drive) { drive->m_Referencing.store(false); });
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (lock.owns_lock())
        EndHomingRuns();
}

void HardwareProtocolCANopen::EndHomingRuns()
{
    using DriveState = AxisModuleCanOpen::DriveState;
    if (!m_EndHomingRequested.exchange(false))
        return;
    ForEachDrive([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        const int step = drive->m_HomingStep.exchange(AxisModuleCanOpen::HomingIdle);
        if (step == AxisModuleCanOpen::HomingIdle || drive->m_Referenced.load())
            return;
        const int node = drive->m_CanId.GetValue();
        const DriveState state = drive->GetDriveState();
        // Enabled for its homing: halted there, the run ended; asked to
        // enable, kept switched on. Nothing to one in fault or quick stop,
        // nor to one set up for its cyclic mode again. One that does not
        // answer may still hear, and what it last reported may be stale: it
        // is halted all the same (one that hears nothing loses nothing).
        const bool enabledForIt = step >= AxisModuleCanOpen::HomingEnable && drive->InHomingProfile();
        const bool silent = drive->IsSilent();
        if (enabledForIt && (state == DriveState::OperationEnabled || (silent && state != DriveState::SwitchedOn))) {
            SendControlWord(drive, HomingHalt);
            Log::instance()->addInternal(LogLevel::INFO, "CANopen: Joint 0x%02X: referencing ended, halted", node);
        } else if (enabledForIt && state == DriveState::SwitchedOn) {
            SendControlWord(drive, 0x07);
            Log::instance()->addInternal(LogLevel::INFO, "CANopen: Joint 0x%02X: referencing ended, switched on", node);
        } else {
            Log::instance()->addInternal(LogLevel::INFO, "CANopen: Joint 0x%02X: referencing ended", node);
        }
    });
}

void HardwareProtocolCANopen::SetToZeroPos(std::shared_ptr<AxisModule> axis)
{
    auto drive = std::dynamic_pointer_cast<AxisModuleCanOpen>(axis);
    if (!drive)
        return;
    drive->m_Referenced.store(true);
    Log::instance()->addInternal(LogLevel::INFO, "CANopen: Setting joint with ID %s to zero ",
                                 drive->m_CanId.ToString().c_str());
    std::lock_guard lock(m_Mutex);
    SetControlWord(drive, switched_on);
    Wait(5ms);
    InitJointForHomingSetToZero(drive);
    SendControlWord(drive, 0x17); // homing start, operation not enabled
    drive->m_Referenced.store(true);
    drive->m_HomingState.store(3);
    CheckHomingFinished();
}

void HardwareProtocolCANopen::ReferenceReset()
{
    ForEachDrive([](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        drive->m_Referenced.store(false);
        drive->m_Referencing.store(false);
        drive->m_HomingState.store(2);
    });
    m_AllReferencedFlag.store(false);
}

void HardwareProtocolCANopen::CheckHomingFinished()
{
    const auto modules = m_Modules.Get();
    bool all = true;
    for (const auto* list : {&modules->m_RobotAxes, &modules->m_ExternalAxes})
        for (const auto& axis : *list) {
            if (!axis->m_Referenced.load())
                all = false;
            else if (axis->m_Referencing.load())
                axis->m_Referencing.store(false);
        }
    if (m_AllReferencedFlag.exchange(all) != all)
        Log::addInfo(all ? "CANopen: robot is referenced now" : "CANopen: robot is NOT referenced");
}

} // namespace Zorvan::Hardware
