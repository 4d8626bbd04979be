// The CiA 402 power state machine of the drives, walked by controlword
// writes: enabling and disabling the motors and the error reset. The state
// is read once from the drive's state text; the walk then steps its own
// copy forward, with fixed pauses in place of answers.

#include "hardware/canopen/HardwareProtocolCANopen.h"

#include "core/Log.h"

#include <algorithm>
#include <cmath>

namespace Zorvan::Hardware {

using Logging::LogLevel;
using namespace std::chrono_literals;

std::string HardwareProtocolCANopen::ControlWordStatusToString(ControlWordStatus status)
{
    switch (status) {
    case fault: return "fault";
    case quick_stop_active: return "quick_stop_active";
    case switch_on_disabled: return "switch_on_disabled";
    case ready_to_switch_on: return "ready_to_switch_on";
    case switched_on: return "switched_on";
    case operation_enabled: return "operation_enabled";
    }
    return "unknown";
}

HardwareProtocolCANopen::ControlWordStatus HardwareProtocolCANopen::ControlWordStringToStatus(const std::string& text)
{
    for (ControlWordStatus status :
         {quick_stop_active, switch_on_disabled, ready_to_switch_on, switched_on, operation_enabled})
        if (text == ControlWordStatusToString(status))
            return status;
    return fault;
}

void HardwareProtocolCANopen::SendControlWord(const std::shared_ptr<AxisModuleCanOpen>& drive, unsigned value)
{
    // A sequence takes the controlword over: the cycle's IPO re-arm is void.
    drive->m_RearmPending.store(false);
    m_SDO.SendSDO(drive->m_CanId, 0x6040, 0, value);
    drive->m_ControlWord.store(static_cast<std::uint16_t>(value));
}

bool HardwareProtocolCANopen::SetControlWordApplyState(const std::shared_ptr<AxisModuleCanOpen>& drive,
                                                       ControlWordStatus from, ControlWordStatus to)
{
    const std::string node = drive->m_CanId.ToString();
    const unsigned statusWord = drive->m_StatusWord.load();
    Log::instance()->addInternal(LogLevel::INFO, "CANopen: Joint %d: Changing state from %s to %s",
                                 drive->m_CanId.GetValue(), ControlWordStatusToString(from).c_str(),
                                 ControlWordStatusToString(to).c_str());
    switch (to) {
    case switch_on_disabled:
        if (from == fault) {
            Log::instance()->addInternal(LogLevel::INFO, "CANopen: Joint %s: Fault reset from status word 0x%02X",
                                         node.c_str(), statusWord);
            SendControlWord(drive, 0x00);
            Wait(50ms);
            SendControlWord(drive, 0x80);
            Wait(50ms);
        } else {
            SendControlWord(drive, 0x00);
        }
        return true;
    case ready_to_switch_on:
        if (from == switch_on_disabled || from == switched_on || from == operation_enabled) {
            SendControlWord(drive, 0x06);
            return true;
        }
        break;
    case switched_on:
        if (from == operation_enabled && drive->m_TargetProfile.load() == AxisModuleCanOpen::IPO &&
            !drive->HasExtendedFirmware()) {
            SendControlWord(drive, 0x00);
            return true;
        }
        if (from == ready_to_switch_on || from == operation_enabled) {
            SendControlWord(drive, 0x07);
            return true;
        }
        break;
    case operation_enabled:
        // Enabled, a drive follows its target at once: it is where it stands.
        if (from == switched_on) {
            StartFromActual(drive, drive->m_TargetProfile.load());
            SendControlWord(drive, 0x0F);
            return true;
        }
        if (from == quick_stop_active) {
            SendControlWord(drive, 0x0B);
            Log::instance()->addInternal(LogLevel::INFO,
                                         "CANopen: Joint %s: Quick stop reset via operation_enabled from status word "
                                         "0x%02X",
                                         node.c_str(), statusWord);
            Wait(100ms);
            StartFromActual(drive, drive->m_TargetProfile.load());
            SendControlWord(drive, 0x0F);
            return true;
        }
        break;
    default:
        if (from == operation_enabled) {
            SendControlWord(drive, 0x02);
            return true;
        }
        break;
    }
    Log::addInfo("CANopen: tried invalid state change from " + ControlWordStatusToString(from) + " to " +
                 ControlWordStatusToString(to));
    return false;
}

void HardwareProtocolCANopen::SetControlWord(const std::shared_ptr<AxisModuleCanOpen>& drive, ControlWordStatus target)
{
    const std::string node = drive->m_CanId.ToString();
    ControlWordStatus current = ControlWordStringToStatus(drive->m_ErrorText.Get());
    const int requested = drive->m_RequestedState.load();
    if (current == target && requested >= 0 && requested != target)
        current = static_cast<ControlWordStatus>(requested); // the report predates our last request
    if (current == target) {
        Log::instance()->addInternal(LogLevel::INFO, "CANopen: Joint %s: Ignoring requested state change from %s to %s",
                                     node.c_str(), ControlWordStatusToString(target).c_str(),
                                     ControlWordStatusToString(target).c_str());
        return;
    }
    Log::instance()->addInternal(LogLevel::INFO, "CANopen: Joint %s: Requested state change from %s to %s",
                                 node.c_str(), ControlWordStatusToString(current).c_str(),
                                 ControlWordStatusToString(target).c_str());
    if (target == quick_stop_active && current != operation_enabled) {
        Log::instance()->addInternal(LogLevel::INFO, "CANopen: Requested invalid state change from %s to %s",
                                     ControlWordStatusToString(current).c_str(), "quick_stop_active");
        return;
    }
    for (bool done = false; !done;) {
        switch (current) {
        case fault:
            done = !SetControlWordApplyState(drive, fault, switch_on_disabled) || target == switch_on_disabled;
            current = switch_on_disabled;
            break;
        case quick_stop_active:
            done =
                !SetControlWordApplyState(drive, quick_stop_active, operation_enabled) || target == operation_enabled;
            current = operation_enabled;
            break;
        case switch_on_disabled:
            if (target == switched_on || target == operation_enabled) {
                done = !SetControlWordApplyState(drive, switch_on_disabled, ready_to_switch_on);
                current = ready_to_switch_on;
            } else {
                SetControlWordApplyState(drive, switch_on_disabled, target);
                current = target;
                done = true;
            }
            break;
        case ready_to_switch_on:
            if (target == operation_enabled) {
                done = !SetControlWordApplyState(drive, ready_to_switch_on, switched_on);
                current = switched_on;
            } else {
                SetControlWordApplyState(drive, ready_to_switch_on, target);
                current = target;
                done = true;
            }
            break;
        case switched_on:
        case operation_enabled:
            SetControlWordApplyState(drive, current, target);
            current = target;
            done = true;
            break;
        }
        Wait(50ms);
    }
    drive->m_RequestedState.store(target);
    m_SDO.RequestSDO(drive->m_CanId, 0x6041, 0);
}

void HardwareProtocolCANopen::EnableMotors(bool enable)
{
    // Off means switched_on for every drive: walking a drive to
    // operation_enabled on "off" would leave it powered.
    ForEachDrive([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        char hold[96];
        // A drive that is not ready would take no set-point: it is not
        // enabled (an error reset sets it up again).
        if (enable && drive->HoldText(hold, sizeof hold)) {
            Log::instance()->addInternal(LogLevel::ERROR, "CANopen: Joint %s not enabled: %s",
                                         drive->m_CanId.ToString().c_str(), hold);
            return;
        }
        // Nor is one that does not answer: it would start from a stale
        // position. One that only looks silent to the cycle (the first
        // cycle after the connect finds no transmit PDO yet, the SYNC that
        // brings it still to come) is asked where it stands.
        if (enable && drive->IsSilent() && !RefreshPosition(drive)) {
            Log::instance()
                ->addInternal(LogLevel::ERROR,
                              "CANopen: Joint %s not enabled: it does not answer, where it stands is unknown",
                              drive->m_CanId.ToString().c_str());
            return;
        }
        SetControlWord(drive, enable ? operation_enabled : switched_on);
    });
}

void HardwareProtocolCANopen::DisableIfEnabled(const std::string& message)
{
    if (!IsMotorsEnabled())
        return;
    Log::addInfo(message);
    EnableMotors(false);
}

void HardwareProtocolCANopen::HaltVelocityModeJoints()
{
    ForEachDrive([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        const auto profile = drive->m_TargetProfile.load();
        if (profile != AxisModuleCanOpen::Velocity && profile != AxisModuleCanOpen::CSV)
            return;
        SendControlWord(drive, drive->m_ControlWord.load() | 0x100u);
        m_SDO.SendSDO(drive->m_CanId, 0x60FF, 0, 0u);
    });
}

void HardwareProtocolCANopen::RequestActualProfiles()
{
    ForEachDrive([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        m_SDO.RequestSDO(drive->m_CanId, 0x6061, 0);
        Wait(5ms);
    });
}

void HardwareProtocolCANopen::RequestPosition()
{
    ForEachDrive([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        m_SDO.RequestSDO(drive->m_CanId, 0x6064, 0);
        if (m_GapMS.load() > 0)
            Wait(std::chrono::microseconds(static_cast<std::int64_t>(m_GapMS.load() * 1000.0f)));
    });
}

void HardwareProtocolCANopen::ResetError()
{
    HaltVelocityModeJoints();
    Wait(10ms);
    RequestActualProfiles();
    Wait(10ms);
    RequestPosition();
    Wait(10ms);
    ForEachDrive([&](const std::shared_ptr<AxisModuleCanOpen>& drive) { StartFromActual(drive, m_Profile); });
    // Only drives that were enabled are enabled again.
    InitProfileMotors(false);
    // An I/O module that restarted or missed its start-up: its
    // configuration and PDOs again; one whose PDOs were not confirmed: its
    // PDOs again.
    std::lock_guard lock(m_Mutex);
    for (const auto& module : m_Modules.Get()->m_DIOModules) {
        if (module->m_CanId.GetValue() <= 0)
            continue;
        const bool restarted = module->m_Restarted.load() || module->m_StartUpMissed.load();
        if (!restarted && (!m_UsePDOs.load() || module->m_PDOSetUp.load()))
            continue;
        if (restarted)
            RestoreConfiguration(*module);
        InitDigitalIO(module);
        // Started as the connect starts every node (the PDO set-up has
        // done so in PDO mode).
        if (module->m_NMTState.load() != 5)
            SendNMT(module->m_CanId, ENTER_OPERATIONAL);
        module->m_Restarted.store(false);
    }
}

void HardwareProtocolCANopen::StartFromActual(const std::shared_ptr<AxisModuleCanOpen>& drive,
                                              AxisModuleCanOpen::CANopenProfile profile)
{
    // The drive's own report, not the last one the cycle passed on: in SDO
    // mode that may be a hundred cycles old, and no SYNC brings a transmit
    // PDO while a sequence runs.
    // Silent, it may still hear: where it stands is unknown and its last
    // report stale. It keeps the set-point it was sent last (where it stands
    // if it heard), and is not enabled again before it answers.
    // Nor is one whose last report is older than the last exchange (a drive
    // that was unheard, NMT stopped, and is heard again by its answers
    // only): that report may be a glitch or it may have moved since. It
    // takes no set-point before it reports a position anew, then that one.
    if (!RefreshPosition(drive) && (drive->IsSilent() || !ReportFresh(*drive))) {
        drive->ForgetReports();
        return;
    }
    // The cycle writes the target too (it takes m_Mutex or skips its
    // exchange): held from the target to the armed hold, so no set-point of
    // the cycle falls between them. A front end (enable, error reset) calls
    // this without the lock.
    std::lock_guard lock(m_Mutex);
    const double actual = drive->m_PositionActual.load();
    drive->m_TargetPosition = actual;
    // On its way into its homing mode a drive may still be in its cyclic one
    // (the mode asked, not yet taken): enabled there it would go to its last
    // target, so it is sent where it stands for the mode it is in. The hold
    // stays for the profile asked (homing moves by itself).
    const bool homing = profile == AxisModuleCanOpen::Homing || profile == AxisModuleCanOpen::HomingSetToZero;
    if (homing) {
        const int reported = drive->m_ModeReported.load();
        profile = reported >= 0 ? AxisModuleCanOpen::ProfileFromMode(static_cast<std::uint8_t>(reported)) : m_Profile;
    }
    // Rounded, not cut: the drive's own count comes back, not one short.
    const auto counts = static_cast<std::uint32_t>(
        HardwareProtocolCANopenPDO::Increments(std::round(std::fma(actual, drive->m_GearScale, drive->m_GearZero))));
    switch (profile) {
    case AxisModuleCanOpen::IPO:
        m_SDO.SendSDO(drive->m_CanId, 0x60C4, 6, 0u);
        Wait(5ms);
        m_SDO.SendSDO(drive->m_CanId, 0x60C4, 6, 1u);
        m_SDO.SendSDO(drive->m_CanId, 0x60C1, 1, counts);
        break;
    case AxisModuleCanOpen::CSP:
    case AxisModuleCanOpen::Position: m_SDO.SendSDO(drive->m_CanId, 0x607A, 0, counts); break;
    case AxisModuleCanOpen::Velocity:
    case AxisModuleCanOpen::CSV:
        drive->m_TargetVelocity = 0;
        m_SDO.SendSDO(drive->m_CanId, 0x60FF, 0, 0u);
        return;
    default: return; // homing moves by itself; no profile takes no set-point
    }
    if (drive->m_ControlMode.load() == AxisModule::Position && !homing)
        drive->m_StartHold.Arm(actual, drive->m_GearScale);
}

} // namespace Zorvan::Hardware
