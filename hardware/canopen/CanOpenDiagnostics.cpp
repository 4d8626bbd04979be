// Texts of error registers, emergency codes and error-field entries, the
// emergency decoder, and the statusword decoder with its homing follow-up.

#include "hardware/canopen/HardwareProtocolCANopenSDO.h"

#include "core/Log.h"

#include <cstdio>

namespace Zorvan::Hardware {

namespace {

using Logging::LogLevel;

// The longest result, "unknown 0xffffffff", takes 19 bytes with its NUL and fits the buffer.
std::string UnknownHex(unsigned value)
{
    char text[24];
    std::snprintf(text, sizeof text, "unknown 0x%x", value);
    return text;
}

} // namespace

// Collects the names of the set bits from bit 0 upwards, joined by underscores: 0x05 gives
// GEN_VOL. Zero gives an empty string, which callers in this file replace with "none".
std::string HardwareProtocolCANopenSDO::ParseErrorRegister(std::uint8_t reg)
{
    static const char* const Names[8] = {"GEN", "CUR", "VOL", "TEMP", "COM", "PROF", nullptr, "MAN"};
    std::string text;
    for (unsigned bit = 0; bit < 8; ++bit)
        if ((reg >> bit) & 1u && Names[bit])
            text = addStringWithSeparator(text, Names[bit], "_");
    // Reached with a nonzero register only when bit 6, which has no name, is the sole bit set:
    // 0x40 gives UNKNOWN, while 0x41 gives just GEN.
    if (text.empty() && reg != 0)
        text = "UNKNOWN";
    return text;
}

// Matches whole codes only, not their groups: 0x2300 has a text, 0x2310 comes out as "unknown
// 0x2310".
std::string HardwareProtocolCANopenSDO::ParseErrorCode(std::uint16_t code)
{
    switch (code) {
    case 0x0000: return "n/a";
    case 0x1000: return "general error";
    case 0x2300: return "current too high at output of control";
    case 0x3100: return "over-/undercurrent at input of control";
    case 0x4200: return "temperature error";
    case 0x6010: return "software reset (watchdog)";
    case 0x6100: return "generic internal software error";
    case 0x6320: return "nominal current needs to be set (0x203B:01)";
    case 0x7121: return "motor blocked";
    case 0x7305: return "incremental or hall sensor faulty";
    case 0x7600: return "nonvolatile memory full or corrupt, restart needed";
    case 0x8000: return "error at field bus monitoring";
    case 0x8130: return "life guard or heart beat error";
    case 0x8200: return "slave needed too long to send PDO message";
    case 0x8210: return "PDO was not processed due to length error";
    case 0x8220: return "PDO length exceeded";
    case 0x8611: return "error in position monitoring: position lag too large";
    case 0x8612: return "error in position monitoring: end switch and tolerance zone exceeded";
    default: return UnknownHex(code);
    }
}

std::string HardwareProtocolCANopenSDO::ParseErrorNumber(std::uint8_t number)
{
    // The error number is the position in this table, so entries must not be reordered or removed.
    // Numbers 0 to 27 have a text; 28 gives "unknown 0x1c".
    static const char* const Texts[] = {
        "Watchdog-Reset",
        "Input voltage too high",
        "Output current too high",
        "Input voltage too low",
        "Error at field bus",
        "Motor turns in wrong direction",
        "Node guarding request from NMT master delayed",
        "Encoder error: electrical fault or defective hardware",
        "Encoder error: could not find index during auto-setup",
        "Error in AB spur",
        "Exceeded positive end switch and tolerance zone",
        "Exceeded negative end switch and tolerance zone",
        "Temperature limit exceeded",
        "Fault due to following error",
        "Nonvolatile memory full, restart required",
        "Motor blocked",
        "Nonvolatile memory damaged, restart required",
        "Slave needs too long to send PDO message",
        "Hall sensor faulty",
        "Could not parse PDO due to invalid length",
        "PDO length exceeded",
        "Nonvolatile memory full, restart required",
        "Nominal current needs to be set (0x203B:01)",
        "Encoder resolution, pole pair count and other values are incorrect",
        "Motor current too high, change PI parameter",
        "Generic internal software error",
        "Current at digital output too high",
        "Unexpected Sync length",
    };
    if (number < std::size(Texts))
        return Texts[number];
    return UnknownHex(number);
}

void HardwareProtocolCANopenSDO::ParseEmergency(std::shared_ptr<CanOpenModule> module, const CanMessage& message)
{
    if (!module)
        return;
    // Checked before any byte is read, because the decoding below uses all eight. The line for a
    // short frame draws on the same per-node limit as the emergencies themselves.
    if (message.GetLength() < 8) {
        m_BusLines.ShortFrame(module->m_CanId, message, "emergency", m_Interface->Now());
        return;
    }
    const std::uint16_t code = static_cast<std::uint16_t>(message[0] | message[1] << 8);
    const std::uint8_t reg = message[2];
    // Leaves before the limiter is asked, so this frame uses up none of the node's lines. A zero
    // code with a nonzero register is still logged.
    if (code == 0 && reg == 0)
        return; // the end of all errors
    unsigned suppressed = 0;
    // Asked before the texts are built, so a held-back emergency costs little. When the line may
    // go out, suppressed holds the count for its suffix.
    if (!m_BusLines.Allow(module->m_CanId, m_Interface->Now(), suppressed))
        return;
    char suffix[48];
    CanOpenBusLines::SuppressedSuffix(suppressed, suffix);
    unsigned long long manufacturer = 0;
    // Byte 3 ends up as the highest, unlike the error code, which has its low byte first: 00 00 00
    // 01 02 is logged as 0x102.
    for (unsigned i = 3; i < 8; ++i)
        manufacturer = manufacturer << 8 | message[i];
    const std::string id = module->m_CanId.ToString();
    // Only axes get the register and code translated into texts; for other devices the bare
    // numbers are logged.
    if (dynamic_cast<AxisModuleCanOpen*>(module.get())) {
        std::string regText = ParseErrorRegister(reg);
        if (regText.empty())
            regText = "none";
        Log::instance()->addInternal(
            LogLevel::INFO,
            "Received EMERGENCY message from joint %s: err reg '%s', err code '%s', manufacturer err '0x%02llX'%s",
            id.c_str(), regText.c_str(), ParseErrorCode(code).c_str(), manufacturer, suffix);
    } else {
        Log::instance()
            ->addInternal(LogLevel::INFO,
                          "Received EMERGENCY message from device %s (not a motor): err reg '0x%X', err code "
                          "'0x%X', manufacturer err '0x%02llX'%s",
                          id.c_str(), static_cast<unsigned>(reg), static_cast<unsigned>(code), manufacturer, suffix);
    }
}

// Reached from the 0x1001 answer with entry 0 as a placeholder and from the 0x1003 answers with
// the real entry. What gets logged depends on the class text alone, not on number or code.
void HardwareProtocolCANopenSDO::ParsePredefinedErrorField(std::shared_ptr<CanOpenModule> module, std::uint8_t entry,
                                                           std::uint8_t number, std::uint8_t errorClass,
                                                           std::uint16_t code)
{
    std::string classText = ParseErrorRegister(errorClass);
    if (classText.empty())
        classText = "none";
    // One text for all modules: a class that was logged last is not repeated.
    // The register's placeholder (entry 0) keeps its own, so the drive's own
    // entry that follows it is logged even in the same class.
    std::string& last = entry == 0 ? m_LastRegisterClass : m_LastErrorClass;
    if (classText == last)
        return;
    last = classText;
    // The module may be null here, and is then shown as "?".
    Log::instance()->addInternal(LogLevel::INFO, "CANopen: Error #%d at joint %s: class='%s' number='%s' code='%s'",
                                 entry, module ? module->m_CanId.ToString().c_str() : "?", classText.c_str(),
                                 ParseErrorNumber(number).c_str(), ParseErrorCode(code).c_str());
}

// Stores the drive state and returns its text on every path. While a homing profile is the target,
// it also follows the homing bits and starts the closing steps when they report success.
std::string_view HardwareProtocolCANopenSDO::ParseStatusWord(std::shared_ptr<AxisModuleCanOpen> axis, long statusWord)
{
    // Only the low 16 bits of the argument count.
    const auto word = static_cast<std::uint16_t>(statusWord);
    const AxisModuleCanOpen::DriveState state = axis->StoreStatusWord(word);
    const std::string_view text = AxisModuleCanOpen::DriveStateText(state);
    if (m_Debug)
        Log::instance()->addInternal(LogLevel::INFO, "Status ID: 0x%02X Code: 0x%04X value: %.*s",
                                     static_cast<unsigned>(axis->m_CanId.GetValue()), static_cast<unsigned>(word),
                                     static_cast<int>(text.size()), text.data());

    const AxisModuleCanOpen::CANopenProfile profile = axis->m_TargetProfile.load();
    // Bits 12 and 13 depend on the operation mode, so they may be read as homing results only
    // while homing is the target.
    if (profile != AxisModuleCanOpen::Homing && profile != AxisModuleCanOpen::HomingSetToZero)
        return text;
    // Keeps bits 10, 12 and 13: a statusword of 0x1637 leaves 0x1400, which is "Homing done"
    // below.
    const auto bits = static_cast<std::uint16_t>(word & 0x3400u);
    // The exchange stores the new bits and hands back the old ones in one step. Only a change goes
    // on, so repeated statuswords neither flood the log nor run FinishHoming again.
    if (axis->m_HomingStatusBits.exchange(bits) == bits)
        return text;

    const CanId node = axis->m_CanId;
    // The format must contain exactly one %s, which takes the node ID.
    const auto line = [&](LogLevel level, const char* format) {
        Log::instance()->addInternal(level, format, node.ToString().c_str());
    };
    switch (bits) {
    case 0x0000:
        axis->m_HomingState.store(4);
        line(LogLevel::INFO, "Joint %s: Homing active");
        break;
    case 0x0400:
        axis->m_HomingState.store(4);
        line(LogLevel::INFO, "Joint %s: Homing interrupted or not started");
        break;
    // Counts as finished although the target is not reached. If the bits later change to 0x1400,
    // the state moves from 6 to 5 and FinishHoming runs a second time.
    case 0x1000:
        axis->m_HomingState.store(6);
        line(LogLevel::INFO, "Joint %s: Homing confirmed but target not reached");
        FinishHoming(*axis, node);
        break;
    case 0x1400:
        axis->m_HomingState.store(5);
        line(LogLevel::INFO, "Joint %s: Homing done");
        FinishHoming(*axis, node);
        break;
    // Both error cases only set the state and log; without FinishHoming the axis is not marked as
    // referenced here.
    case 0x2000:
        axis->m_HomingState.store(7);
        line(LogLevel::ERROR, "Joint %s: Homing error, motor still moving");
        break;
    case 0x2400:
        axis->m_HomingState.store(7);
        line(LogLevel::ERROR, "Joint %s: Homing error, motor stopped");
        break;
    default: break; // 0x3000, 0x3400: state unchanged
    }
    return text;
}

// Common end of the two successful homing results: marks the axis as referenced, then queues the
// bus traffic that has to follow.
void HardwareProtocolCANopenSDO::FinishHoming(AxisModuleCanOpen& axis, CanId node)
{
    Log::instance()->addInternal(LogLevel::INFO, "CANopen: Homing finished joint %s", node.ToString().c_str());
    axis.m_Referenced.store(true);
    // Asks for the position anew after homing; the answer comes back through
    // ParseSDOAnswerProfileMotors, which updates m_PositionActual.
    RequestSDO(node, 0x6064, 0);
    // The value last stored from a 0x3701 answer, or whatever else was put in the field since.
    const std::int16_t saved = axis.m_LimitSwitchErrorOptionCode.load();
    // Widened through a signed type so the sign is kept: -2 goes out as 0xFFFFFFFE, not
    // 0x0000FFFE.
    SendSDO(node, 0x3701, 0, static_cast<std::uint32_t>(static_cast<std::int32_t>(saved)));
}

} // namespace Zorvan::Hardware
