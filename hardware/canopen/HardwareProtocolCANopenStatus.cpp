// Status requests of the cycle and the error reporting: the drives' codes
// from their statusword and error register, and the protocol's error text
// from the worst drive.

#include "hardware/canopen/HardwareProtocolCANopen.h"

#include "core/Log.h"

#include <string_view>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {

// The walk's power state of a drive's state (what its state text reads as:
// anything but the five names is fault).
HardwareProtocolCANopen::ControlWordStatus WalkState(AxisModuleCanOpen::DriveState state)
{
    using DriveState = AxisModuleCanOpen::DriveState;
    switch (state) {
    case DriveState::OperationEnabled: return HardwareProtocolCANopen::operation_enabled;
    case DriveState::SwitchedOn: return HardwareProtocolCANopen::switched_on;
    case DriveState::ReadyToSwitchOn: return HardwareProtocolCANopen::ready_to_switch_on;
    case DriveState::SwitchOnDisabled: return HardwareProtocolCANopen::switch_on_disabled;
    case DriveState::QuickStopActive: return HardwareProtocolCANopen::quick_stop_active;
    default: return HardwareProtocolCANopen::fault;
    }
}

void SetTexts(std::string& text, std::string& shortText, std::string_view longValue, std::string_view shortValue)
{
    // assign keeps the callers' storage: no allocation once it is large enough.
    text.assign(longValue);
    shortText.assign(shortValue);
}

} // namespace

void HardwareProtocolCANopen::RequestTemperatures()
{
    ForEachDrive(
        [this](const std::shared_ptr<AxisModuleCanOpen>& drive) { m_SDO.RequestSDO(drive->m_CanId, 0x4014, 3); });
}

void HardwareProtocolCANopen::RequestCurrents()
{
    ForEachDrive([this](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        const bool closedLoop = (drive->m_MotorDriveSubmode.load() & 1u) != 0;
        m_SDO.RequestSDO(drive->m_CanId, 0x2039, closedLoop ? 1 : 3);
        m_SDO.RequestSDO(drive->m_CanId, 0x2039, closedLoop ? 2 : 4);
    });
}

void HardwareProtocolCANopen::RequestErrorsErrorCount()
{
    ForEachDrive(
        [this](const std::shared_ptr<AxisModuleCanOpen>& drive) { m_SDO.RequestSDO(drive->m_CanId, 0x1003, 0); });
}

void HardwareProtocolCANopen::RequestErrorsErrorRegister()
{
    ForEachDrive(
        [this](const std::shared_ptr<AxisModuleCanOpen>& drive) { m_SDO.RequestSDO(drive->m_CanId, 0x1001, 0); });
}

void HardwareProtocolCANopen::ReadVoltagePower()
{
    const bool sdo = !m_UsePDOs.load();
    double sum = 0;
    int count = 0;
    ForEachDrive([&](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        if (sdo)
            m_SDO.RequestSDO(drive->m_CanId, 0x4014, 1);
        // What was decoded so far: in SDO mode one pass behind.
        const double volts = drive->m_SupplyVoltageActual.load();
        if (volts > static_cast<double>(0.1f)) {
            sum += volts;
            ++count;
        }
    });
    m_SupplyVoltage = count > 0 ? static_cast<int>(sum / count * 1000.0) : 0;
}

JointErrorCode
HardwareProtocolCANopen::TranslateJointErrorCode(const std::shared_ptr<const AxisModuleCanOpen>& drive) const
{
    const auto profile = drive->m_TargetProfile.load();
    if (profile == AxisModuleCanOpen::None || profile == AxisModuleCanOpen::Homing)
        return JointErrorCode::MotorNotEnabled;
    if (!m_Interface->IsConnected())
        return JointErrorCode::BusDead;
    const std::uint16_t sw = drive->m_StatusWord.load();
    std::int32_t code = 0;
    // A drive the watchdog found silent reports as one that never did,
    // whatever its last statusword said.
    if (sw == 0 || HasError(drive->m_ErrorCode.load(), JointErrorCode::ModuleDead)) {
        code = 0x200;
    } else {
        if ((sw & 0x4F) == 0x00)
            code = 0x84;
        else if ((sw & 0x4F) == 0x40)
            code = 0x4;
        else if ((sw & 0x6D) == 0x21)
            code = 0x4;
        else if ((sw & 0x6F) == 0x27)
            code = 0;
        else if ((sw & 0x6F) == 0x07)
            code = 0x6;
        else if ((sw & 0x4F) == 0x08 || (sw & 0x4F) == 0x0F)
            code = 0x84;
        if ((profile == AxisModuleCanOpen::Position || profile == AxisModuleCanOpen::CSP) && (sw & 0x2000))
            code |= 0x10;
    }
    const std::uint8_t reg = drive->m_ErrorRegister.load();
    if (reg & 0x01)
        code |= 0x80;
    if (reg & 0x02)
        code |= 0x40;
    if (reg & 0x04)
        code |= 0x80;
    if (reg & 0x08)
        code |= 0x1;
    if (reg & 0x10)
        code |= 0x8;
    if (reg & 0x20)
        code |= 0x80;
    if (reg & 0x80)
        code |= 0x80;
    // Not ready and counted as not enabled, although its power state may say
    // enabled: out of NMT operational (communication), or not in the mode
    // asked (driver).
    constexpr JointErrorCode Held = JointErrorCode::NotReady | JointErrorCode::MotorNotEnabled;
    if (drive->m_NmtHold.load() >= 0)
        code |= static_cast<std::int32_t>(Held | JointErrorCode::CommWatchdog);
    if (drive->ModeMismatch())
        code |= static_cast<std::int32_t>(Held | JointErrorCode::DriverError);
    // Held where it stands while commanded elsewhere: it takes nothing.
    if (drive->m_StartHold.IsRefusalReported())
        code |= static_cast<std::int32_t>(Held);
    return static_cast<JointErrorCode>(code);
}

void HardwareProtocolCANopen::GetErrorCodes(ErrorCodes& codes)
{
    const std::shared_ptr<const Modules> modules = m_Modules.Get();
    unsigned j = 0;
    for (const auto* list : {&modules->m_RobotAxes, &modules->m_ExternalAxes})
        for (const auto& drive : *list)
            if (j < MaxReportedModules)
                codes[j++] = TranslateJointErrorCode(drive);
    for (const auto& module : modules->m_DIOModules)
        if (j < MaxReportedModules)
            codes[j++] = module->m_ErrorCode.load();
}

void HardwareProtocolCANopen::GetError(std::string& text, std::string& shortText)
{
    if (!m_Interface->IsConnected()) {
        SetTexts(text, shortText, "not connected", "NotConnected");
        return;
    }
    const std::shared_ptr<const Modules> modules = m_Modules.Get();
    if (modules->AxisCount() == 0 && modules->m_DIOModules.empty()) {
        SetTexts(text, shortText, "not inited", "NotInited");
        return;
    }
    // A drive that takes no set-point (left NMT operational, found dead by
    // a watchdog, in another mode) stops the robot as a drive fault does:
    // the first one in axis order names the error.
    bool named = false;
    modules->ForEachAxis([&](const AxisModuleCanOpen& drive) { named = named || drive.ErrorTexts(text, shortText); });
    if (named)
        return;
    ControlWordStatus worst = operation_enabled;
    const AxisModuleCanOpen* worstDrive = nullptr;
    bool homing = false;
    modules->ForEachAxis([&](AxisModuleCanOpen& drive) {
        ControlWordStatus state = WalkState(drive.GetDriveState());
        // A drive walked into its homing passes through the power states
        // below enabled on purpose: it reads as homing, unless it faults.
        const int step = drive.m_HomingStep.load();
        const bool starting = step != AxisModuleCanOpen::HomingIdle && step != AxisModuleCanOpen::HomingRunning;
        if (starting && state != fault && state != quick_stop_active)
            state = operation_enabled;
        if (state <= worst) { // a later drive wins ties
            worst = state;
            worstDrive = &drive;
        }
        homing = homing || starting || drive.InHomingProfile();
    });
    if (worst == operation_enabled && homing) {
        SetTexts(text, shortText, "homing", "Homing");
        return;
    }
    if (worst == fault && worstDrive != nullptr) {
        const auto state = worstDrive->GetDriveState();
        if (state == AxisModuleCanOpen::DriveState::NoState)
            SetTexts(text, shortText, "module dead", "DEAD");
        else
            SetTexts(text, shortText, AxisModuleCanOpen::DriveStateText(state),
                     AxisModuleCanOpen::DriveStateText(state));
        return;
    }
    for (const auto& module : modules->m_DIOModules) {
        const JointErrorCode code = module->m_ErrorCode.load();
        if (HasError(code, JointErrorCode::BusDead)) {
            SetTexts(text, shortText, "bus dead", "BUS");
            return;
        }
        if (HasError(code, JointErrorCode::ModuleDead)) {
            SetTexts(text, shortText, "dio module dead", "DEAD");
            return;
        }
    }
    if (worstDrive == nullptr) {
        Log::instance()->addInternal(LogLevel::ERROR, "CANopen: Invalid value of 'worstIdx', no modules configured?");
        SetTexts(text, shortText, "module dead", "DEAD");
        return;
    }
    const std::string_view state = AxisModuleCanOpen::DriveStateText(worstDrive->GetDriveState());
    SetTexts(text, shortText, state, state);
}

} // namespace Zorvan::Hardware
