/*
 * Turns the raw values a CANopen drive reports into states, profiles and texts, and judges from
 * them whether the drive is enabled, held back or following set-points. StoreStatusWord and the
 * StoreCurrent methods fill atomic fields, which is_enabled, JudgeFollowing and the text methods
 * read from other threads. ModeMismatch and the NMT hold together make a drive held, and the same
 * two feed HoldText and ErrorTexts. ResetForConnect clears what belonged to the previous
 * connection before new reports count.
 */
#include "hardware/canopen/AxisModuleCanOpen.h"

#include <cmath>
#include <cstdio>
#include <string_view>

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

// The enumerators are not the mode numbers, so a cast would be wrong: mode 8 gives CSP, whose
// value is 3. Mode 6 always gives Homing, never HomingSetToZero, because the drive's mode does not
// tell them apart.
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

const char* AxisModuleCanOpen::NmtStateName(int state)
{
    switch (state) {
    case 5: return "OPERATIONAL";
    case 127: return "PRE-OPERATIONAL";
    case 4: return "STOPPED";
    case 0: return "BOOT-UP";
    default: return "UNKNOWN";
    }
}

AxisModuleCanOpen::DriveState AxisModuleCanOpen::StateFromStatusWord(std::uint16_t statusWord)
{
    // The narrower mask leaves out bit 5, which the wider one keeps to tell an enabled drive from
    // one in quick stop. 0x0637 gives 0x27, operation enabled; 0x0617 gives 0x07, quick stop
    // active; 0x0218 gives 0x08 under the narrow mask, fault.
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
    // Patterns that match nothing above end here, such as 0x01, where bit 0 is set without bit 5.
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
    // Handled without a default, so the compiler can warn when a new state is missing from this
    // switch.
    case DriveState::NoState: break;
    }
    return "na";
}

AxisModuleCanOpen::AxisModuleCanOpen(CanId id) : CanOpenModule(id)
{
    // Keeps is_enabled false until this error is cleared, whatever the statusword says.
    m_ErrorCode.store(JointErrorCode::ModuleDead);
    SetGear(100.0, 0.0);
}

// CountsToPosition divides by the scale, so it must not be zero. With scale 100 and zero 0, 2500
// counts are 25.0 joint units.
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
    // With nothing asked and nothing reported, ModeMismatch is false and ModeTaken true, so a mode
    // from the last connection cannot hold the drive back.
    m_ModeAsked.store(-1);
    m_ModeRefused.store(false);
    m_ModeReported.store(-1);
    m_ModeMismatchLogged.store(0);
    m_ModeConfirmed.store(true);
    m_ModeReportsBefore.store(0);
    m_NmtHold.store(-1);
    // A connect ends whatever referencing ran: the drives start afresh.
    m_HomingStep.store(HomingIdle);
    m_Referencing.store(false);
    m_Restarted.store(false); // the connect writes the whole configuration
}

bool AxisModuleCanOpen::is_enabled() const
{
    // The last statusword outlives the drive's silence and may still read as enabled, so silence
    // and holds are ruled out first.
    if (IsSilent() || IsHeld())
        return false;
    return (m_StatusWord.load() & 0x6Fu) == 0x27u;
}

bool AxisModuleCanOpen::IsSilent() const
{
    return HasError(m_ErrorCode.load(), JointErrorCode::BusDead | JointErrorCode::ModuleDead);
}

AxisModule::Following AxisModuleCanOpen::JudgeFollowing() const
{
    if (m_ControlMode.load() != AxisModule::Position)
        return Following::No;
    // Must come before the homing profile test, which would otherwise answer No for a drive that
    // is moving on its referencing run.
    if (m_Referencing.load())
        return Following::ByItself;
    if (InHomingProfile() || !ReportsEnabled() || !OperationCommanded() || m_ReportsStale.load() || !ModeTaken())
        return Following::No;
    // The hold is looked at last, so Held is said only of a drive that would otherwise follow.
    return m_StartHold.IsArmed() ? Following::Held : Following::Follows;
}

bool AxisModuleCanOpen::ReportCurrent() const { return !IsSilent() && !m_ReportsStale.load(); }

// Asked 8 with 6 or nothing reported is not taken until the drive confirms the write. After that,
// a missing report does not stand in the way, but an existing one must match the target profile: 8
// passes for CSP, 6 does not.
bool AxisModuleCanOpen::ModeTaken() const
{
    const int asked = m_ModeAsked.load();
    const int reported = m_ModeReported.load();
    if (asked >= 0 && !m_ModeConfirmed.load() && reported != asked)
        return false;
    return reported < 0 || ProfileFromMode(static_cast<std::uint8_t>(reported)) == m_TargetProfile.load();
}

bool AxisModuleCanOpen::ModeMismatch() const
{
    const int asked = m_ModeAsked.load();
    if (asked < 0)
        return false;
    // A refusal counts at once, whatever mode is reported.
    if (m_ModeRefused.load())
        return true;
    const int reported = m_ModeReported.load();
    if (reported < 0 || reported == asked)
        return false;
    // Asked 8 and still reporting 6, a drive that confirmed the write is a mismatch immediately;
    // an unconfirmed one becomes so when m_ModeReportsBefore reaches 5.
    return m_ModeConfirmed.load() || m_ModeReportsBefore.load() >= ModeReportGrace;
}

int AxisModuleCanOpen::ModeText(char* out, std::size_t size) const
{
    // Leaves a valid empty string when there is no mismatch. ErrorTexts relies on this: it uses
    // the buffer without checking the result, and the mismatch may have ended since its own test.
    if (size > 0)
        out[0] = '\0';
    if (!ModeMismatch())
        return 0;
    const int reported = m_ModeReported.load();
    char reportedText[12] = "none";
    if (reported >= 0)
        std::snprintf(reportedText, sizeof reportedText, "%d", reported);
    return std::snprintf(out, size, "mode of operation %d asked%s, %s reported", m_ModeAsked.load(),
                         m_ModeRefused.load() ? " (refused)" : "", reportedText);
}

bool AxisModuleCanOpen::HoldText(char* out, std::size_t size) const
{
    // Read once, so that the test and the text use the same state. Both -1 and NmtStarting are
    // negative and do not count as a hold.
    const int nmt = m_NmtHold.load();
    if (nmt >= 0)
        std::snprintf(out, size, "NMT state %s", NmtStateName(nmt));
    else if (ModeText(out, size) <= 0)
        return false;
    return true;
}

// The first matching cause wins: NMT hold, dead module, refused command, then mode mismatch. The
// texts are built in local buffers and assigned only at the end, so a false result leaves the
// callers' strings as they were.
bool AxisModuleCanOpen::ErrorTexts(std::string& text, std::string& shortText) const
{
    const int node = m_CanId.GetValue();
    char longText[128];
    char shortCode[64];
    if (const int nmt = m_NmtHold.load(); nmt >= 0) {
        std::snprintf(longText, sizeof longText, "joint 0x%02X: NMT state %s", node, NmtStateName(nmt));
        std::snprintf(shortCode, sizeof shortCode, "NMT_0x%02X_%s", node, NmtStateName(nmt));
    } else if (HasError(m_ErrorCode.load(), JointErrorCode::ModuleDead)) {
        // The text of a drive that never reported, as before.
        std::snprintf(longText, sizeof longText, "module dead");
        std::snprintf(shortCode, sizeof shortCode, "DEAD");
    } else if (m_StartHold.IsRefusalReported()) {
        std::snprintf(longText, sizeof longText, "joint 0x%02X: held where it stands, commanded elsewhere", node);
        std::snprintf(shortCode, sizeof shortCode, "HELD_0x%02X", node);
    } else if (ModeMismatch()) {
        char mode[96];
        ModeText(mode, sizeof mode);
        std::snprintf(longText, sizeof longText, "joint 0x%02X: %s", node, mode);
        const int reported = m_ModeReported.load();
        char reportedText[12] = "NONE";
        if (reported >= 0)
            std::snprintf(reportedText, sizeof reportedText, "%d", reported);
        std::snprintf(shortCode, sizeof shortCode, "MODE_0x%02X_ASKED_%d_REPORTED_%s", node, m_ModeAsked.load(),
                      reportedText);
    } else {
        return false;
    }
    // assign keeps the callers' storage: no allocation once it is large enough.
    text.assign(longText);
    shortText.assign(shortCode);
    return true;
}

// Going from 0x0237 to 0x0637 stores the new word but keeps the text, since both mean operation
// enabled. No statusword decodes to NoState, so the first one after ResetForConnect always writes
// its text.
AxisModuleCanOpen::DriveState AxisModuleCanOpen::StoreStatusWord(std::uint16_t statusWord)
{
    const DriveState state = StateFromStatusWord(statusWord);
    m_StatusWord.store(statusWord);
    // Only the bus reader stores states, so exchange tells a change exactly.
    if (m_DriveState.exchange(state) != state)
        m_ErrorText.Set(DriveStateText(state));
    return state;
}

// Components of 3 A and 4 A give 5 A, stored as 5000 mA. The result is never negative, so the
// direction of the current shows only in the components.
void AxisModuleCanOpen::StoreCurrentComponents(float a, float b)
{
    m_CurrentA.store(a);
    m_CurrentB.store(b);
    // The magnitude of the two components in milliamperes, in open and in
    // closed loop alike.
    m_CurrentActual.store(std::hypot(static_cast<double>(a), static_cast<double>(b)) * 1000.0);
}

// Pairs the new component with the last stored value of the other, zero before its first report.
// Reading one and storing both is not a single step, so these calls belong to the bus reader
// alone.
void AxisModuleCanOpen::StoreCurrentA(float a) { StoreCurrentComponents(a, m_CurrentB.load()); }
void AxisModuleCanOpen::StoreCurrentB(float b) { StoreCurrentComponents(m_CurrentA.load(), b); }

} // namespace Zorvan::Hardware
