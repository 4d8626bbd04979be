#include "hardware/canopen/AxisModuleCanOpen.h"

#include <cmath>

namespace Zorvan::Hardware {

std::string AxisModuleCanOpen::CANopenProfileToString(CANopenProfile profile)
{
    switch (profile) {
    case Position: return "Position";
    case IPO: return "IPO";
    case CSP: return "CSP";
    case Velocity: return "Velocity";
    case CSV: return "CSV";
    case Homing: return "Homing";
    case HomingSetToZero: return "Homing (set-to-zero)";
    default: return "unknown";
    }
}

AxisModuleCanOpen::CANopenProfile AxisModuleCanOpen::ProfileFromMode(std::uint8_t mode)
{
    switch (mode) {
    case 1: return Position;
    case 3: return Velocity;
    case 6: return Homing;
    case 7: return IPO;
    case 8: return CSP;
    case 9: return CSV;
    default: return None;
    }
}

AxisModuleCanOpen::DriveState AxisModuleCanOpen::StateFromStatusWord(std::uint16_t statusWord)
{
    const unsigned low = statusWord & 0x4Fu;
    const unsigned quick = statusWord & 0x6Fu;
    if (low == 0x00)
        return DriveState::NotReadyToSwitchOn;
    if (low == 0x40)
        return DriveState::SwitchOnDisabled;
    if (quick == 0x21)
        return DriveState::ReadyToSwitchOn;
    if (quick == 0x23)
        return DriveState::SwitchedOn;
    if (quick == 0x27)
        return DriveState::OperationEnabled;
    if (quick == 0x07)
        return DriveState::QuickStopActive;
    if (low == 0x0F)
        return DriveState::FaultReactionActive;
    if (low == 0x08)
        return DriveState::Fault;
    return DriveState::StartUp;
}

std::string_view AxisModuleCanOpen::DriveStateText(DriveState state)
{
    switch (state) {
    case DriveState::NotReadyToSwitchOn: return "not_ready_to_switch_on";
    case DriveState::SwitchOnDisabled: return "switch_on_disabled";
    case DriveState::ReadyToSwitchOn: return "ready_to_switch_on";
    case DriveState::SwitchedOn: return "switched_on";
    case DriveState::OperationEnabled: return "operation_enabled";
    case DriveState::QuickStopActive: return "quick_stop_active";
    case DriveState::FaultReactionActive: return "fault_reaction_active";
    case DriveState::Fault: return "fault";
    case DriveState::StartUp: return "start_up";
    case DriveState::NoState: break;
    }
    return "na";
}

AxisModuleCanOpen::AxisModuleCanOpen(CanId id) : CanOpenModule(id)
{
    m_ErrorCode.store(JointErrorCode::ModuleDead);
    SetGear(100.0, 0.0);
}

void AxisModuleCanOpen::SetGear(double scale, double zero)
{
    m_GearScale = scale;
    m_GearZero = zero;
    m_GearScaleCopy.store(scale);
    m_GearZeroCopy.store(zero);
}

AxisModuleCanOpen::~AxisModuleCanOpen() = default;

void AxisModuleCanOpen::ResetForConnect()
{
    // Text first: a statusword decoded meanwhile sees NoState and writes its
    // own text after ours.
    m_ErrorText.Set("na");
    m_DriveState.store(DriveState::NoState);
    m_TargetProfile.store(None);
    m_Referenced.store(false);
    m_HomingState.store(0);
    m_HomingStatusBits.store(0);
}

bool AxisModuleCanOpen::is_enabled() const
{
    if (HasError(m_ErrorCode.load(), JointErrorCode::BusDead | JointErrorCode::ModuleDead))
        return false;
    return (m_StatusWord.load() & 0x6Fu) == 0x27u;
}

AxisModuleCanOpen::DriveState AxisModuleCanOpen::StoreStatusWord(std::uint16_t statusWord)
{
    const DriveState state = StateFromStatusWord(statusWord);
    m_StatusWord.store(statusWord);
    // Only the bus reader stores states, so exchange tells a change exactly.
    if (m_DriveState.exchange(state) != state)
        m_ErrorText.Set(DriveStateText(state));
    return state;
}

void AxisModuleCanOpen::StoreCurrentComponents(float a, float b)
{
    m_CurrentA.store(a);
    m_CurrentB.store(b);
    // The magnitude of the two components in milliamperes, in open and in
    // closed loop alike.
    m_CurrentActual.store(std::hypot(static_cast<double>(a), static_cast<double>(b)) * 1000.0);
}

void AxisModuleCanOpen::StoreCurrentA(float a) { StoreCurrentComponents(a, m_CurrentB.load()); }
void AxisModuleCanOpen::StoreCurrentB(float b) { StoreCurrentComponents(m_CurrentA.load(), b); }

} // namespace Zorvan::Hardware
