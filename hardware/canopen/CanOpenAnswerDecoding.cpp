// The decoders of SDO upload answers: every value goes to the record field
// of its object, whoever asked for it.

#include "hardware/canopen/HardwareProtocolCANopenSDO.h"

#include "core/Log.h"

#include <cctype>

namespace Zorvan::Hardware {

namespace {

using Logging::LogLevel;

// The value of an answer starts at byte 4, least significant byte first. These readers look at
// neither the command byte nor the length, so each case below has to pick the width and sign that
// fit its object.
std::uint8_t U8(const CanMessage& m) { return m[4]; }
std::int8_t S8(const CanMessage& m) { return static_cast<std::int8_t>(m[4]); }
// Bytes 0x34 0x12 give 0x1234.
std::uint16_t U16(const CanMessage& m) { return static_cast<std::uint16_t>(m[4] | m[5] << 8); }
// Goes through U16 so that the sign comes from bit 15: 0xFF 0xFF reads as -1.
std::int16_t S16(const CanMessage& m) { return static_cast<std::int16_t>(U16(m)); }
std::uint32_t U32(const CanMessage& m)
{
    // Each byte is widened to 32 bits before its shift; as a plain int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return static_cast<std::uint32_t>(m[4]) | static_cast<std::uint32_t>(m[5]) << 8 |
        static_cast<std::uint32_t>(m[6]) << 16 | static_cast<std::uint32_t>(m[7]) << 24;
}
std::int32_t S32(const CanMessage& m) { return static_cast<std::int32_t>(U32(m)); }

// Takes an unsigned byte because isprint is only defined for 0 to 255 and EOF. Unprintable bytes
// become NUL.
char Printable(std::uint8_t c) { return std::isprint(c) ? static_cast<char>(c) : '\0'; }

const char* CaptureModeText(std::int32_t mode)
{
    switch (mode) {
    case 0: return "deactivated";
    case 1: return "rising edge";
    case 2: return "falling edge";
    case 3: return "both edges";
    default: return "unknown";
    }
}

// A byte count of 0x6000:0 or 0x6200:0, at most eight bytes (a frame's worth).
int LimitedByteCount(std::uint8_t reported, const char* kind, const CanId& id)
{
    // A count of 8 passes unchanged; 12 is logged and becomes 8.
    if (reported <= DigitalIOModuleCanOpen::MaxBytes)
        return reported;
    Log::instance()->addInternal(LogLevel::WARN, "CANopen: %s byte count %d of IO module with ID %s limited to %d",
                                 kind, reported, id.ToString().c_str(), DigitalIOModuleCanOpen::MaxBytes);
    return DigitalIOModuleCanOpen::MaxBytes;
}

} // namespace

// Works in two stages: objects that any module may have come first, then those that need an axis.
// The module must not be null, since the first stage writes to it unchecked.
void HardwareProtocolCANopenSDO::ParseSDOAnswerGeneral(std::shared_ptr<CanOpenModule> module, const CanMessage& message)
{
    // The index has its low byte first: bytes 0x08 0x10 select 0x1008.
    const int index = message[1] | message[2] << 8;
    const int sub = message[3];
    // Null for a module that is not an axis. It is tested only after the first switch, so IO
    // modules still get their error and name objects decoded.
    auto* axis = dynamic_cast<AxisModuleCanOpen*>(module.get());
    switch (index) {
    case 0x1001: {
        const std::uint8_t reg = U8(message);
        module->m_ErrorRegister.store(reg);
        // The register tells only the class of an error, so a placeholder line is logged as entry
        // 0; 255 and 0xFFFF are in no text table and show up as "unknown 0xff" and "unknown
        // 0xffff". The request then fetches entry 1, whose answer arrives in the 0x1003 case.
        if (reg != 0) {
            ParsePredefinedErrorField(module, 0, 255, reg, 0xFFFF);
            RequestSDO(module->m_CanId, 0x1003, 1);
        }
        return;
    }
    case 0x1003:
        // Subindex 0 holds the count. In the entries, bytes 4 and 5 are the error code, byte 6 the
        // class and byte 7 the error number.
        if (sub == 0)
            module->m_NumberOfErrors.store(U8(message));
        else
            ParsePredefinedErrorField(module, static_cast<std::uint8_t>(sub), message[7], message[6],
                                      static_cast<std::uint16_t>(message[4] | message[5] << 8));
        return;
    case 0x1008:
        // The text arrives one character per answer: subindex 1 fills position 0 and subindex 32
        // position 31. Other subindices are ignored, which also keeps sub - 1 from going below
        // zero.
        if (sub >= 1 && sub <= 32)
            module->m_DeviceName.SetChar(static_cast<std::size_t>(sub - 1), Printable(message[4]));
        return;
    case 0x100A:
        if (sub >= 1 && sub <= 32)
            module->m_SoftwareVersion.SetChar(static_cast<std::size_t>(sub - 1), Printable(message[4]));
        return;
    default: break;
    }
    if (!axis)
        return;
    switch (index) {
    case 0x2039:
        // The raw value is in thousandths, so 1500 is stored as 1.5. A subindex outside 1 to 4
        // brings no new component; the two known ones are stored again together.
        if (sub == 1 || sub == 3)
            axis->StoreCurrentA(static_cast<float>(S32(message)) / 1000.0f);
        else if (sub == 2 || sub == 4)
            axis->StoreCurrentB(static_cast<float>(S32(message)) / 1000.0f);
        else
            axis->StoreCurrentComponents(axis->m_CurrentA.load(), axis->m_CurrentB.load());
        return;
    case 0x3202: {
        const std::uint32_t submode = U32(message);
        axis->m_MotorDriveSubmode.store(submode);
        const std::string text = axis->m_CanId.ToString();
        Log::instance()->addInternal(LogLevel::INFO,
                                     (submode & 1u) ? "CANopen: Joint %s in closed loop mode"
                                                    : "CANopen: Joint %s in open loop mode",
                                     text.c_str());
        // Warns only when bits 0 and 3 are both clear: 0x8 is open loop without a warning, 0x40 is
        // open loop with the warning and then also the BLDC line.
        if ((submode & 0x9u) == 0)
            Log::instance()->addInternal(
                LogLevel::WARN,
                "CANopen: WARNING! Open loop current reduction not enabled for joint %s. Is this intended?",
                text.c_str());
        if (submode & 0x40u)
            Log::instance()->addInternal(LogLevel::INFO, "CANopen: Joint %s is in BLDC mode", text.c_str());
        return;
    }
    case 0x3243:
        if (sub == 1) {
            const std::int32_t mode = S32(message);
            axis->m_HomingCaptureMode.store(mode);
            Log::instance()->addInternal(LogLevel::INFO, "CANopen: Got homing capture mode for joint with ID %s: %s",
                                         axis->m_CanId.ToString().c_str(), CaptureModeText(mode));
        }
        return;
    // FinishHoming sends the value stored here back to the drive's 0x3701, so this field decides
    // what the drive gets after homing.
    case 0x3701: {
        const std::int16_t code = S16(message);
        axis->m_LimitSwitchErrorOptionCode.store(code);
        Log::instance()->addInternal(LogLevel::INFO,
                                     "CANopen: Got limit switch error option code of joint with ID %s: %d",
                                     axis->m_CanId.ToString().c_str(), code);
        return;
    }
    case 0x4014:
        // Different scales: a raw 24000 becomes 24.0 for the voltage, a raw 415 becomes 41.5 for
        // the temperature.
        if (sub == 1)
            axis->m_SupplyVoltageActual.store(static_cast<float>(S32(message)) * 0.001f);
        else if (sub == 3)
            axis->m_TemperatureActual.store(static_cast<float>(S32(message)) * 0.1f);
        return;
    default: return;
    }
}

// Selects by index alone and ignores the subindex. The axis must not be null.
void HardwareProtocolCANopenSDO::ParseSDOAnswerProfileMotors(std::shared_ptr<AxisModuleCanOpen> axis,
                                                             const CanMessage& message)
{
    const int index = message[1] | message[2] << 8;
    switch (index) {
    case 0x6040: axis->m_ControlWord.store(U16(message)); return;
    case 0x6041:
        // Decoded before the counter goes up, so code that waits for the counter to move finds the
        // new state already stored.
        ParseStatusWord(axis, U16(message));
        axis->m_StatusWordAnswers.fetch_add(1);
        return;
    // Signed, so that reverse motion survives: 0xFF9C is -100.
    case 0x6044: axis->m_VelocityActual.store(S16(message)); return;
    case 0x6060: axis->m_TargetProfile.store(AxisModuleCanOpen::ProfileFromMode(U8(message))); return;
    case 0x6061: {
        const AxisModuleCanOpen::CANopenProfile actual = AxisModuleCanOpen::ProfileFromMode(U8(message));
        axis->m_ActualProfile.store(actual);
        // Read once, so the comparison and the log line use the same target. A mismatch is only
        // logged; the target stays as it is.
        const AxisModuleCanOpen::CANopenProfile target = axis->m_TargetProfile.load();
        if (actual != target)
            Log::instance()->addInternal(LogLevel::INFO,
                                         "CANopen: Actual profile %d of joint %s does not match target profile %d.",
                                         static_cast<int>(actual), axis->m_CanId.ToString().c_str(),
                                         static_cast<int>(target));
        // Gets the raw mode byte, and is called whether or not the profiles match.
        ReportMode(*axis, U8(message));
        return;
    }
    case 0x6064:
        // The position is stored before both counters rise, for the same reason as with the
        // statusword.
        axis->m_PositionActual.store(axis->CountsToPosition(S32(message)));
        axis->m_PositionReports.fetch_add(1);
        axis->m_PositionAnswers.fetch_add(1);
        return;
    case 0x6078: axis->m_CurrentActual.store(U16(message)); return;
    case 0x607C:
        // Kept as the raw number from the drive, without the conversion that 0x6064 gets.
        axis->m_HomeOffset.store(S32(message));
        Log::instance()->addInternal(LogLevel::INFO, "CANopen: Got homing offset of joint with id %s: %d",
                                     axis->m_CanId.ToString().c_str(), S32(message));
        return;
    case 0x6098:
        axis->m_HomingMethod.store(S8(message));
        Log::instance()->addInternal(LogLevel::INFO, "CANopen: Got homing method of joint with ID %s: %d",
                                     axis->m_CanId.ToString().c_str(), S8(message));
        return;
    default: return;
    }
}

void HardwareProtocolCANopenSDO::ParseSDOAnswerProfileIO(std::shared_ptr<DigitalIOModuleCanOpen> module,
                                                         const CanMessage& message)
{
    // Cleared before the index is looked at, so an answer for an object not handled below clears
    // the error too.
    module->m_ErrorCode.store(JointErrorCode::NoError);
    const int index = message[1] | message[2] << 8;
    const int sub = message[3];
    if (index == 0x6000 && sub == 0) {
        const std::uint8_t count = U8(message);
        const std::string id = module->m_CanId.ToString();
        // Logs the count as reported, before it is limited: 2 means up to 16 inputs.
        Log::instance()
            ->addInternal(LogLevel::INFO,
                          "CANopen: Got number of DIn subindices for module with ID %s: %d (up to %d inputs)",
                          id.c_str(), count, 8 * count);
        if (count == 0)
            Log::instance()->addInternal(LogLevel::INFO, "CANopen: No DIn on IO module with ID %s", id.c_str());
        module->m_InputBytes.store(LimitedByteCount(count, "DIn", module->m_CanId));
    } else if (index == 0x6000 && sub >= 1 && sub <= 8) {
        // Each subindex carries eight inputs: subindex 3 gives shift 16 and mask 0xFF0000, so it
        // replaces bits 16 to 23.
        const unsigned shift = 8u * static_cast<unsigned>(sub - 1);
        const std::uint64_t mask = std::uint64_t{0xFF} << shift;
        const std::uint64_t value = std::uint64_t{U8(message)} << shift;
        std::uint64_t bits = module->m_InputBits.load();
        // Swaps in one byte and keeps the other seven. When the exchange fails, bits is reloaded
        // with the current value and the merge is redone, so a change made meanwhile is not lost.
        while (!module->m_InputBits.compare_exchange_weak(bits, (bits & ~mask) | value)) {
        }
    } else if (index == 0x6200 && sub == 0) {
        // For outputs only the count is taken from the answer; other subindices of 0x6200 leave
        // the output fields alone.
        const std::uint8_t count = U8(message);
        const std::string id = module->m_CanId.ToString();
        Log::instance()
            ->addInternal(LogLevel::INFO,
                          "CANopen: Got number of DOut subindices for module with ID %s: %d (up to %d outputs)",
                          id.c_str(), count, 8 * count);
        if (count == 0)
            Log::instance()->addInternal(LogLevel::INFO, "CANopen: No DOut on IO module with ID %s", id.c_str());
        module->m_OutputBytes.store(LimitedByteCount(count, "DOut", module->m_CanId));
    }
}

} // namespace Zorvan::Hardware
