// Module errors: the log lines of the error frames (07 xx 00 code word1
// word2 on a module's identifiers) and of the advanced error frames (E0 on
// an axis' id + 2), and the combined error state the tick asks for.
//
// Error frames of one kind can arrive every cycle (a pressed emergency stop
// makes every axis report "no current"): such series are rate-limited, and
// a frame that is not logged is handled without allocating.

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "core/Log.h"
#include "hardware/qtx/QtxConversions.h"

#include <array>
#include <string>

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {

// A "No current" line per identifier at most every 30 s.
constexpr std::chrono::nanoseconds NoCurrentLogInterval{30000000000};
// A series of one unnamed error code from one identifier lasts 10 s.
constexpr std::chrono::nanoseconds UnknownErrorSeries{9999999999};
// Supply warnings at most every 10 s.
constexpr std::int64_t LowSupplyLogIntervalS = 10;

// The axis number shown in error lines, from the frame's identifier.
int AxisLabel(int id)
{
    // Clearing the two low bits makes a module's base identifier and the next three give the same
    // label: 0x1B becomes 0x18 and shows axis 7. The named cases are bases that the division would
    // label wrongly, since 0x18 / 16 is 1. Other identifiers use the division, so 0x31 shows axis
    // 3.
    switch (id & ~3) {
    case 0x18: return 7;
    case 0x28: return 8;
    case 0x38: return 9;
    case 0x48: return 10;
    case 0x58: return 6;
    default: return id / 16;
    }
}

// Repeated lines of a series: the 2nd to 9th frame, every 10th up to 99,
// then every 100th.
bool LogsRepeat(std::uint32_t n) { return n <= 9 || (n <= 99 && n % 10 == 0) || n % 100 == 0; }

// One row of the table that ParseAdvancedErrorInfo walks: a bit of one frame byte and the text
// logged when that bit changes. Bit is a mask to be ANDed with the byte, not a bit position.
struct AdvancedBit {
    unsigned byte;
    std::uint8_t bit;
    bool whenCleared; // logged when the bit goes from set to clear
    const char* what;
};

// The byte's group in "Extended <group> error on axis ...".
const char* AdvancedGroup(unsigned byte)
{
    // The default stands for byte 6, the one remaining byte in AdvancedBits. A table row for
    // another byte needs its own case here, or its line would name the motor-side encoder.
    switch (byte) {
    case 1: return "motor";
    case 2: return "ADC";
    case 3: return "encoder V2";
    case 4: return "control";
    case 5: return "encoder V3 GEAR";
    default: return "encoder V3 MOTOR";
    }
}

// Entry k belongs to mask 1 << k, so 0x20 takes entry 5. Bytes 5 and 6 share these texts, and the
// group name in the log line tells the two encoders apart.
constexpr const char* EncoderV3Bits[] = {
    "Communication error",
    "Analog error on nonius track",
    "Analog error on master track",
    "Communication with EEPROM not possible or faulty",
    "Checksum does not match EEPROM data",
    "Absolute position does not match counted position",
    "Not calibrated",
    "Absolute position was inconsistent during referencing or anomal error register is set",
};

// The order of the rows is the order of the log lines when one frame changes several bits. A bit
// without a row, such as 0x10 in byte 3, is stored with the frame but changes without a log line.
constexpr AdvancedBit AdvancedBits[] = {
    {1, 0x01, false, "Motor not connected"},
    {1, 0x02, false, "Over current in single phase"},
    {1, 0x04, false, "Over current in RMS"},
    {2, 0x01, false, "ADC offset"},
    {3, 0x01, false, "Check sum error (COM error)"},
    {3, 0x02, false, "Absolute encoder out of range"},
    {3, 0x04, false, "Absolute encoder calibration logic error"},
    {3, 0x08, false, "Absolute encoder calibration is corrupt"},
    {3, 0x40, false, "Absolute encoder contact A failed"},
    {3, 0x80, false, "Absolute encoder contact B failed"},
    {4, 0x01, false, "Max velocity exceeded"},
    {4, 0x02, false, "Could not read all parameters"},
    {4, 0x04, false, "Could not reach alignment current"},
    {4, 0x08, false, "No free rotation after alignment"},
    // Bytes 5 and 6: the gear- and motor-side encoders of a version-3
    // module; bit 0x01 reports communication while it is set.
    {5, 0x01, true, EncoderV3Bits[0]},
    {5, 0x02, false, EncoderV3Bits[1]},
    {5, 0x04, false, EncoderV3Bits[2]},
    {5, 0x08, false, EncoderV3Bits[3]},
    {5, 0x10, false, EncoderV3Bits[4]},
    {5, 0x20, false, EncoderV3Bits[5]},
    {5, 0x40, false, EncoderV3Bits[6]},
    {5, 0x80, false, EncoderV3Bits[7]},
    {6, 0x01, true, EncoderV3Bits[0]},
    {6, 0x02, false, EncoderV3Bits[1]},
    {6, 0x04, false, EncoderV3Bits[2]},
    {6, 0x08, false, EncoderV3Bits[3]},
    {6, 0x10, false, EncoderV3Bits[4]},
    {6, 0x20, false, EncoderV3Bits[5]},
    {6, 0x40, false, EncoderV3Bits[6]},
    {6, 0x80, false, EncoderV3Bits[7]},
};

// Undoes the packing in ParseAdvancedErrorInfo, where frame byte 0 sits in the lowest eight bits.
// Byte must stay within 0 to 7, because a shift by 64 or more is undefined.
std::uint8_t ByteOf(std::uint64_t packed, unsigned byte)
{
    // The shift binds tighter than the mask, so for byte 3 the value moves down by 24 bits first
    // and is then cut to eight.
    return static_cast<std::uint8_t>(packed >> (8 * byte) & 0xFF);
}

// True, with the time noted, when the next low-supply line of a source is
// due.
bool LowSupplyLineDue(int& lastLogTime, std::int64_t now)
{
    // Times are whole seconds and the limit itself still counts as too early: after a line at
    // second 100, second 110 is held back and second 111 is due.
    if (now - lastLogTime <= LowSupplyLogIntervalS)
        return false;
    // The time is noted only for a line that goes out. If held-back calls moved it too, a supply
    // that stays low would never be logged again.
    lastLogTime = static_cast<int>(now);
    return true;
}

// The fields of one error frame every line names.
struct ErrorFrame {
    CanId id;
    bool v3; // version-3 texts
    int word1;
    int word2;
    int label;
    // The identifier's text, made only for a line that goes out.
    std::string idText;

    // Makes the text on first use and keeps it, which is why the log functions take the frame by
    // non-const reference. The pointer belongs to idText and is valid only while the frame lives.
    const char* Ids()
    {
        if (idText.empty())
            idText = id.ToString();
        return idText.c_str();
    }
};

// The drive's events 0x70 to 0x79; false for a code it does not know.
bool LogDriveEvent(std::uint8_t code, ErrorFrame& f, Log& log)
{
    const int label = f.label;
    const int word1 = f.word1;
    const int word2 = f.word2;
    const bool v3 = f.v3;
    // Several codes mean different things in the two protocol versions, so the version must be
    // known before the words can be named. Supply voltage, for one, is 0x72 in version 2 and 0x73
    // in version 3, while 0x73 in version 2 is a board temperature.
    switch (code) {
    case 0x70:
        log.addInternal(LogLevel::ERROR, "QTXCANv2: I2T event on ID %s (axis %d)! actIntegrator: %d - Max: %d", f.Ids(),
                        label, word1, word2);
        return true;
    case 0x71:
        // Version 2 has no text for this code. Returning false passes the frame to
        // HandleUnknownError, which logs it as part of a rate-limited series.
        if (!v3)
            return false;
        log.addInternal(LogLevel::ERROR,
                        "QTXCANv2: Overtemperature board (0x71) on ID %s (axis %d)! acttemp : %d - Max: %d", f.Ids(),
                        label, word1, word2);
        return true;
    case 0x72:
        if (v3)
            log.addInternal(LogLevel::ERROR, "QTXCANv2: TempMotor on ID %s (axis %d)! acttemp : %d - Max: %d", f.Ids(),
                            label, word1, word2);
        else
            log.addInternal(LogLevel::ERROR,
                            "QTXCANv2: Low voltage on ID %s (axis %d)! actSupplyVoltage : %d - VoltageMin: %d", f.Ids(),
                            label, word1, word2);
        return true;
    case 0x73:
        if (v3)
            log.addInternal(LogLevel::ERROR,
                            "QTXCANv2: Supply voltage error on ID %s (axis %d)! actSupplyVoltage : %d - VoltageMin: %d",
                            f.Ids(), label, word1, word2);
        else
            log.addInternal(LogLevel::ERROR,
                            "QTXCANv2: Overtemperature board (0x73) on ID %s (axis %d)! acttemp : %d - Max: %d",
                            f.Ids(), label, word1, word2);
        return true;
    case 0x74:
        if (v3)
            log.addInternal(LogLevel::ERROR, "QTXCANv2: Velocity error on ID %s (axis %d)! actVel  : %d - MaxVel: %d",
                            f.Ids(), label, word1, word2);
        else
            log.addInternal(LogLevel::ERROR,
                            "QTXCANv2: Overtemperature board (0x74) on ID %s (axis %d)! acttemp : %d - Max: %d",
                            f.Ids(), label, word1, word2);
        return true;
    case 0x75:
        if (v3)
            log.addInternal(LogLevel::ERROR,
                            "QTXCANv2: Overcurrent event on ID %s (axis %d)! MeasuredCurrent: %d mA - AllowedCurrent: "
                            "%d mA",
                            f.Ids(), label, word1, word2);
        else
            log.addInternal(LogLevel::ERROR,
                            "QTXCANv2: Overtemperature stepper controller on ID %s (axis %d)! word1: %d - word2: %d",
                            f.Ids(), label, word1, word2);
        return true;
    case 0x76:
        log.addInternal(LogLevel::ERROR,
                        "QTXCANv2: Communication watch dog timer event on ID %s (axis %d)! 0: %d - 0: %d", f.Ids(),
                        label, word1, word2);
        return true;
    case 0x77:
        log.addInternal(LogLevel::ERROR, "QTXCANv2: Position lag on ID %s (axis %d)! actPos : %d - cmdPos: %d", f.Ids(),
                        label, word1, word2);
        return true;
    case 0x78:
        log.addInternal(LogLevel::ERROR, "QTXCANv2: Encoder error on ID %s (axis %d)! actPass : %d - 0x7E: %d", f.Ids(),
                        label, word1, word2);
        return true;
    case 0x79:
        log.addInternal(LogLevel::ERROR,
                        "QTXCANv2: Driver low align error on ID %s (axis %d)! actCurrent : %d - threshold: %d", f.Ids(),
                        label, word1, word2);
        return true;
    default: return false;
    }
}

// 0x7A: the motor alignment failed; byte 4 tells why, byte 5 the state.
void LogAlignmentFailed(const CanMessage& message, ErrorFrame& f, Log& log)
{
    // This code is read byte by byte, not as 16-bit words: with bytes 4 and 5 at 01 02 the general
    // line shows 1 and 2, where the frame's word1 would be 258.
    if (message[4] == 0x23)
        log.addInternal(LogLevel::ERROR,
                        "QTXCANv2: Alignment failed on ID %s (axis %d) due to missing current or current sensors "
                        "not init'd! Init state: %d",
                        f.Ids(), f.label, message[5]);
    else
        log.addInternal(LogLevel::ERROR, "QTXCANv2: Alignment failed on ID %s (axis %d)! word1: %d - word2: %d",
                        f.Ids(), f.label, message[4], message[5]);
}

// 0x80: an encoder stall (version 2), or the free-rotation check's
// collision and the position lag (version 3).
void LogStallOrCollision(ErrorFrame& f, Log& log)
{
    const int label = f.label;
    const int word1 = f.word1;
    const int word2 = f.word2;
    // In version 3 the first word selects the meaning of the second: a position difference for 1
    // and 2, a collision count for 3. With another first word the two are the actual and the
    // maximum lag. The first two cases are warnings, the rest errors.
    if (!f.v3)
        log.addInternal(LogLevel::ERROR, "QTXCANv2: Encoder stall on ID %s (axis %d)! actPass : %d - 0x7E: %d", f.Ids(),
                        label, word1, word2);
    else if (word1 == 1)
        log.addInternal(LogLevel::WARN,
                        "QTXCANv2: Collision during free rotation check (positive dir) on ID %s (axis %d)! word1: "
                        "%d position diff: %d",
                        f.Ids(), label, word1, word2);
    else if (word1 == 2)
        log.addInternal(LogLevel::WARN,
                        "QTXCANv2: Collision during free rotation check (negative dir) on ID %s (axis %d)! word1: "
                        "%d position diff: %d",
                        f.Ids(), label, word1, word2);
    else if (word1 == 3)
        log.addInternal(LogLevel::ERROR,
                        "QTXCANv2: Collision during free rotation check (positive dir) on ID %s (axis %d)! word1: "
                        "%d collision count: %d",
                        f.Ids(), label, word1, word2);
    else
        log.addInternal(LogLevel::ERROR, "QTXCANv2: Position lag! actual: %d max: %d", word1, word2);
}

// 0x81: referencing did not start or was aborted; false for words it does
// not know.
bool LogReferencingAborted(ErrorFrame& f, Log& log)
{
    const int label = f.label;
    const int word1 = f.word1;
    const int word2 = f.word2;
    // The words must match a known pair exactly. Anything else falls through to the final false,
    // and the caller logs it as an unknown error with its raw words.
    if (word1 == 0 && word2 == 0x0F01) {
        log.addInternal(LogLevel::ERROR,
                        "QTXCANv2: Not ready in InitReferencing on ID %s (axis %d)! word1: 0x%02x word2 0x%04x",
                        f.Ids(), label, word1, word2);
        return true;
    }
    if (word1 == 0x10 && word2 >= 1 && word2 <= 3) {
        // The condition above limits word2 to 1, 2 or 3, so the last arm can only mean 3. Data
        // bytes 00 10 00 02 give word1 0x10 and word2 2, which logs mode "02 Sinus".
        const char* mode = word2 == 1 ? "01 Straight" : word2 == 2 ? "02 Sinus" : "03 HalfDisc";
        log.addInternal(LogLevel::ERROR,
                        "QTXCANv2: Referencing aborted in mode %s on ID %s (axis %d)! word1: 0x%02x word2 0x%02x", mode,
                        f.Ids(), label, word1, word2);
        return true;
    }
    if (word1 == 0x12 && word2 == 0x12) {
        log.addInternal(LogLevel::ERROR,
                        "QTXCANv2: Referencing aborted in DoReferencing on ID %s (axis %d)! word1: 0x%02x word2 "
                        "0x%02x",
                        f.Ids(), label, word1, word2);
        return true;
    }
    return false;
}

} // namespace

// --- Error frames ---

void HardwareProtocolQTXCANV2::ParseErrorMessage(const CanMessage& message)
{
    const CanId id = message.GetId();
    const AxisPtr axis = GetAxisByMessageID(id);
    // The code picks the text, and the two big-endian words behind it are its arguments: bytes 4
    // and 5 at 01 02 give word1 258. The words are read for every code, even where a handler looks
    // at the single bytes instead.
    const std::uint8_t code = message[3];
    ErrorFrame frame{id,
                     axis && axis->m_ProtocolVersion == QTXCANVersion::V3, // no axis: version-2 texts
                     Qtx::GetUInt16BE(message, 4),
                     Qtx::GetUInt16BE(message, 6),
                     AxisLabel(id.GetValue()),
                     {}};
    Log& log = *Log::instance();

    // Stays true for the codes that are handled here in full. Only LogReferencingAborted and
    // LogDriveEvent can clear it, and the frame then goes to HandleUnknownError.
    bool known = true;
    switch (code) {
    case 0x7A: LogAlignmentFailed(message, frame, log); break;
    case 0x7B: {
        // Every axis reports it while the emergency stop is pressed.
        const TimePoint now = Now();
        // The first frame of an identifier inserts the current time and is logged at once. For a
        // later one try_emplace changes nothing and hands back the stored time of the last logged
        // line.
        const auto [last, added] = m_LastMessageTimes.try_emplace(id, now);
        if (!added) {
            // Returning before the stored time is touched matters: the 30 s run from the last
            // logged line, so a steady stream still gives a line about every 30 s. It also comes
            // before Ids(), so a held-back frame builds no text.
            if (now - last->second <= NoCurrentLogInterval)
                return;
            last->second = now;
        }
        log.addInternal(LogLevel::ERROR,
                        "QTXCANv2: No current (EStop?) on ID %s (axis %d)! actCurrent : %d - threshold: %d",
                        frame.Ids(), frame.label, frame.word1, frame.word2);
        break;
    }
    case 0x80: LogStallOrCollision(frame, log); break;
    case 0x81: known = LogReferencingAborted(frame, log); break;
    default: known = LogDriveEvent(code, frame, log); break;
    }
    if (!known)
        HandleUnknownError(message, code, frame.label, frame.word1, frame.word2);
}

// Keeps one series per identifier. The first frame of a series is logged in full, later ones are
// counted and logged ever more rarely. A series ends when the code changes or its time is over;
// different words alone do not end it, and a repeat line shows the words of its own frame.
void HardwareProtocolQTXCANV2::HandleUnknownError(const CanMessage& message, std::uint8_t code, int axisLabel,
                                                  int word1, int word2)
{
    const CanId id = message.GetId();
    // A new identifier gets a default record here, and an existing one is left as it is. The
    // record holds no series yet when added is true, so the next condition has to test added
    // before it looks at the fields.
    const auto [entry, added] = m_LastUnknownErrors.try_emplace(id);
    LastUnknownErrorData& series = entry->second;
    // The age is counted in the frames' own time stamps, not by the clock at handling. The limit
    // lies one nanosecond below 10 s, so a frame exactly 10 s after the first one already starts a
    // new series.
    if (added || series.errorCode != code || message.m_TimeStamp - series.timestamp > UnknownErrorSeries) {
        series.errorCode = code;
        series.word1 = static_cast<std::uint16_t>(word1);
        series.word2 = static_cast<std::uint16_t>(word2);
        series.timestamp = message.m_TimeStamp;
        // The first frame counts as 1, so the next frame of the series is number 2, where the rule
        // in LogsRepeat begins.
        series.repeatCount = 1;
        Log::instance()
            ->addInternal(LogLevel::ERROR,
                          "QTXCANv2: unknown error message 0x%02X from ID %s (axis %d)! word1: %d - word2: %d", code,
                          id.ToString().c_str(), axisLabel, word1, word2);
        return;
    }
    // The series keeps its first frame's words and time: it ends 10 s after it began.
    const std::uint32_t n = ++series.repeatCount;
    // A series of 250 frames gives 20 lines: the first, eight for 2 to 9, nine for 10 to 90, and
    // those for 100 and 200. The return comes before the identifier is turned into text.
    if (!LogsRepeat(n))
        return;
    Log::instance()->addInternal(LogLevel::ERROR,
                                 "QTXCANv2: unknown error message 0x%02X from ID %s (axis %d)! word1: %d - word2: %d "
                                 "(repeated %d times, omitting further messages)",
                                 code, id.ToString().c_str(), axisLabel, word1, word2, static_cast<int>(n));
}

// Compares each frame with the one stored before it and logs only bits that changed in the
// direction their row asks for. A fault that stays set is therefore logged once, however often the
// frame arrives, and again only after it has cleared and returned.
void HardwareProtocolQTXCANV2::ParseAdvancedErrorInfo(const CanMessage& message)
{
    try {
        // The snapshot must be held for the whole function: it keeps the axis behind the raw
        // pointer below alive even if a changed list is published meanwhile.
        const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
        unsigned index = 0;
        AxisModuleCanV2* axis = lists->AxisSendingOn(message.GetId(), 2, index);
        if (axis == nullptr)
            return;
        // This number is the axis' place in the lookup, counted from 1. The lines of the plain
        // error frames use AxisLabel instead, which derives the number from the identifier.
        const int number = static_cast<int>(index) + 1;

        // Frame byte b lands in bits 8b to 8b + 7. Each byte is widened to 64 bits before the
        // shift, since shifting an int by 32 or more would be undefined.
        std::uint64_t packed = 0;
        for (unsigned b = 0; b < CanMessage::MaxLength; ++b)
            packed |= std::uint64_t{message[b]} << (8 * b);
        // Storing the new bytes and fetching the old ones is one atomic step, so no change can
        // slip in between the two.
        const std::uint64_t stored = axis->m_AdvancedErrorInfo.exchange(packed);
        for (const AdvancedBit& entry : AdvancedBits) {
            const std::uint8_t now = ByteOf(packed, entry.byte);
            const std::uint8_t before = ByteOf(stored, entry.byte);
            const bool isSet = (now & entry.bit) != 0;
            const bool wasSet = (before & entry.bit) != 0;
            // If byte 1 goes from 0x01 to 0x03, only the row for 0x02 is logged, and the line
            // shows the whole byte as 0x03. For the rows marked whenCleared the direction is
            // reversed: 0x01 in byte 5 is logged when it goes from 1 to 0.
            if (entry.whenCleared ? (wasSet && !isSet) : (isSet && !wasSet))
                Log::instance()->addInternal(LogLevel::ERROR, "Extended %s error on axis %d (0x%02X): %s",
                                             AdvancedGroup(entry.byte), number, now, entry.what);
        }
    } catch (const std::exception&) {
        // a frame that cannot be read is dropped
    }
}

// --- The combined error state ---

void HardwareProtocolQTXCANV2::GetError(std::string& text, std::string& shortText)
{
    // Serialises the queries, which share the status texts, the error counter and the last logged
    // text. The module lists are read through a snapshot, not under m_Mutex.
    std::lock_guard lock(m_ErrorQueryMutex);
    try {
        // Cleared first and set again only at the end of the connected branch, so a missing
        // connection, or an exception before that point, leaves it false.
        m_NoError = false;
        int code = 0;
        if (m_Interface->IsConnected()) {
            constexpr int LowSupply = static_cast<int>(JointErrorCode::EStopLowSupply);
            // A step of 0 or more reports the motors as not enabled and not ready, whatever the
            // modules say. A negative step adds nothing.
            if (m_SequencedEnableStep.load() >= 0)
                code = static_cast<int>(JointErrorCode::MotorNotEnabled | JointErrorCode::NotReady);
            const std::int64_t now = WallSeconds();
            const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
            int number = 0;
            // Takes the same module twice because the log time belongs to CanV2Module and the
            // error code to HardwareModule. The number runs on through all modules visited, so I/O
            // modules do not start again at 1.
            auto collect = [&](CanV2Module& module, HardwareModule& record) {
                ++number;
                const int moduleCode = static_cast<int>(record.m_ErrorCode.load());
                code |= moduleCode;
                // The order of the two tests matters: LowSupplyLineDue notes the time as a side
                // effect and may only run when the bit is set. The module's code is in the
                // combined state either way; only the log line is limited.
                if ((moduleCode & LowSupply) != 0 && LowSupplyLineDue(module.m_LowSupplyLogTime, now))
                    Log::instance()->addInternal(LogLevel::INFO, "QTXCANv2: low supply in module %d", number);
            };
            lists->ForEachModule([&](AxisModuleCanV2& axis) { collect(axis, axis); },
                                 [&](DigitalIOModuleCanV2& module) { collect(module, module); });
            if (BaseModuleCanV2* base = lists->m_BaseModule.get()) {
                const int baseCode = static_cast<int>(base->m_ErrorCode.load());
                if ((baseCode & LowSupply) != 0 && LowSupplyLineDue(base->m_LowSupplyLogTime, now))
                    Log::addInfo("QTXCANv2: low supply in base");
                code |= baseCode;
            }
            if (!m_AllReady)
                code |= static_cast<int>(JointErrorCode::MotorNotEnabled);
            // Every state except 3 reads as low supply, with no log line of its own. The bit is
            // the one the modules and the supply voltage use, so the combined code does not tell
            // the causes apart.
            if (m_EStopState != 3)
                code |= LowSupply;
            // A threshold of 1 or less switches the check off. With a threshold of 40, a voltage
            // of 39 sets the bit and 40 does not.
            if (m_LowSupplyThreshold > 1 && m_SupplyVoltage < m_LowSupplyThreshold) {
                code |= LowSupply;
                if (LowSupplyLineDue(m_LastLowSupplyLogTime, now))
                    Log::addInfo("QTXCANv2: low supply due to supply voltage: " + std::to_string(m_SupplyVoltage));
            }

            DecodeErrorCode(code, m_StatusText, m_StatusShortText);
            // The decoded text decides, not the number, so this literal must stay equal to what
            // DecodeErrorCode returns for a state without errors.
            const bool noError = m_StatusText == "no error";
            if (noError) {
                m_HardwareErrorCount = 0;
            } else if (m_HardwareErrorCount < m_IgnoreErrors) {
                // A short run of errors (a module's hiccup) reads as no error.
                ++m_HardwareErrorCount;
                Log::instance()->addInternal(LogLevel::INFO,
                                             "QTXCANv2: allowing NoError, cntHWError: %d/%d - Error: %s",
                                             m_HardwareErrorCount, m_IgnoreErrors, m_StatusText.c_str());
                // The counter is 1 only at the first error of a run, so each run writes a single
                // dump, close to the moment the trouble began.
                if (m_HardwareErrorCount == 1)
                    m_Interface->WriteMessageDump();
            }
            // With m_IgnoreErrors at 3, the first two faulty queries in a row still read as no
            // error; the third raises the counter to 3 and is reported. The counter then stays at
            // 3 until a query without errors resets it, so a lasting error stays visible.
            if (noError || m_HardwareErrorCount < m_IgnoreErrors) {
                m_StatusText = "no error";
                m_StatusShortText = "NoError";
                m_NoError = true;
            }
        } else {
            m_StatusText = "not connected";
            m_StatusShortText = "NotConnected";
        }

        // Compares the text after short runs of errors have been overwritten, so an ignored error
        // neither logs a status change nor touches the LED.
        if (m_StatusText != m_LastErrorText) {
            std::string codes;
            if (code != 0) {
                // The codes are read again from the current snapshot, so they can differ slightly
                // from those combined above. They appear only in the line that is used when the
                // error counter is not 0.
                const std::shared_ptr<const ModuleLists> lists = GetModuleLists();
                codes = ", codes:";
                auto add = [&codes](const HardwareModule& module) {
                    codes += ' ';
                    codes += std::to_string(static_cast<int>(module.m_ErrorCode.load()));
                };
                lists->ForEachModule(add, add);
                if (lists->m_BaseModule)
                    codes += ", base " + std::to_string(static_cast<int>(lists->m_BaseModule->m_ErrorCode.load()));
            }
            if (m_HardwareErrorCount != 0)
                Log::instance()->addInternal(LogLevel::WARN, "CAN status changed: %s, cntHWError: %d%s",
                                             m_StatusText.c_str(), m_HardwareErrorCount, codes.c_str());
            else
                Log::instance()->addInternal(LogLevel::WARN, "CAN status changed: %s", m_StatusText.c_str());
            SetLED(code);
            // Stored last: if logging or SetLED throws, the old text remains and the next query
            // tries the change again.
            m_LastErrorText = m_StatusText;
        }
        text.assign("Status: ").append(m_StatusText);
        shortText.assign(m_StatusShortText);
    } catch (const std::exception& e) {
        // The cycle asks for the status every pass: report the failure and
        // answer with the last status instead of ending the caller.
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Exception in GetError: %s", e.what());
        text.assign("Status: ").append(m_StatusText);
        shortText.assign(m_StatusShortText);
    }
}

} // namespace Zorvan::Hardware
