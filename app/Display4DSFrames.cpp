/*
 * Converts between panel frames and plain values; the functions work only on their arguments and
 * keep no state, so locking is the caller's business. For output, FrameHead clears and frames a
 * buffer, then numbers go in through PutPair or Low8 and texts through a bounded copy. For input,
 * IsInputFrame has to accept the bytes before DecodeJogValues and TranslateKey use fields from
 * them.
 */
#include "app/Display4DSFrames.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace Zorvan::Display4DSFrames {

namespace {

constexpr std::uint8_t kStart = 0xFF;
constexpr std::uint8_t kEndMark = 0x42;
constexpr std::uint8_t kKindPosition = 0x00;
constexpr std::uint8_t kKindFileName = 0x01;
constexpr std::uint8_t kKindMessage = 0x02;

std::uint8_t Low8(int n) { return static_cast<std::uint8_t>(static_cast<unsigned>(n) & 0xFFu); }

// The text as "%s" reads it: up to its first NUL.
std::string_view UpToNul(std::string_view text)
{
    const std::size_t nul = text.find('\0');
    return nul == std::string_view::npos ? text : text.substr(0, nul);
}

// Must come before the payload is written, since it zeroes the whole reused buffer. The length
// byte is the caller's number and does not follow a change of N.
template <std::size_t N>
void FrameHead(std::array<std::uint8_t, N>& frame, std::uint8_t kind, std::uint8_t length)
{
    frame.fill(0);
    frame[0] = kStart;
    frame[1] = kind;
    frame[2] = length;
    frame[N - 2] = kEndMark;
    frame[N - 1] = kStart;
}

} // namespace

// Converting NaN or an out-of-range double to int is undefined, so those cases are settled first.
// The rest rounds towards zero: -2.9 gives -2.
int TruncateToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (value <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

// Gives tenths shifted by 3600, so positions down to -360 stay non-negative: -12.34 gives -123 and
// then 3477.
int PositionValue(float position)
{
    const int tenths = TruncateToInt(static_cast<double>(position) * 10.0);
    // Saturate the offset too, so a huge position cannot wrap.
    return tenths > std::numeric_limits<int>::max() - 3600 ? std::numeric_limits<int>::max() : tenths + 3600;
}

// High byte first: 3477 goes out as 13 and 149. Numbers above 65535 lose their upper bits.
void PutPair(std::uint8_t* out, int n)
{
    out[0] = Low8(n / 256);
    out[1] = Low8(n % 256);
}

void CopyTextField(std::uint8_t* out, std::size_t width, std::string_view text)
{
    const std::string_view shown = UpToNul(text);
    const std::size_t n = std::min(shown.size(), width);
    std::memcpy(out, shown.data(), n);
    // A short text gets a 0 and then spaces, "abc" in a width of 6 being a, b, c, 0, space, space;
    // a text that fills the field has no 0 at all.
    if (n < width) {
        out[n] = 0;
        std::memset(out + n + 1, ' ', width - n - 1);
    }
}

void CopyPadded(char* out, std::size_t width, std::string_view text)
{
    const std::string_view shown = UpToNul(text);
    const std::size_t n = std::min(shown.size(), width);
    std::memcpy(out, shown.data(), n);
    std::memset(out + n, ' ', width - n);
}

void BuildPositionFrame(const PanelValues& v, int supplyAverage, int currentAverage, PositionFrame& frame)
{
    FrameHead(frame, kKindPosition, 28);
    if (v.jogMode == PlatformJogMode) {
        // Bytes 19..38 stay 0.
        for (int k = 0; k < PlatformAxisCount; ++k) {
            std::uint8_t* axis = &frame[3 + 4 * k];
            PutPair(axis, PositionValue(v.platformPositions[k]));
            axis[2] = Low8(v.platformErrorCodes[k]);
            axis[3] = Low8(v.platformTemperatures[k]);
        }
    } else {
        for (int k = 0; k < JointCount; ++k) {
            std::uint8_t* joint = &frame[3 + 4 * k];
            PutPair(joint, PositionValue(v.jointPositions[k]));
            joint[2] = Low8(v.jointErrorCodes[k]);
            joint[3] = Low8(v.jointTemperatures[k]);
        }
    }
    // Integer division drops the last digit here but keeps the scale, 2437 becoming 2430; the
    // current below is really divided, 2437 becoming 243.
    PutPair(&frame[39], supplyAverage / 10 * 10);
    PutPair(&frame[41], currentAverage / 10);
    frame[43] = Low8(v.overridePercent);
    frame[44] = Low8(v.kinematicState);
    frame[45] = Low8(v.programValue);
    frame[46] = Low8(v.programState);
    PutPair(&frame[47], v.programPosition);
    PutPair(&frame[49], v.programIndex);
    frame[51] = 0;
    // The name lies between byte 52 and the flag at byte 72, so ProgramNameSize must not exceed
    // 20.
    std::memcpy(&frame[52], v.programName.data(), ProgramNameSize);
    frame[72] = v.allReferenced ? 1 : 0;
    PutPair(&frame[73], v.referencedMask);
    for (int i = 0; i < 6; ++i)
        frame[75 + i] = Low8(v.ioMasks[i]);
    std::memcpy(&frame[81], v.stateText.data(), StateTextSize);
}

void BuildFileNameFrame(std::string_view fileName, FileNameFrame& frame)
{
    FrameHead(frame, kKindFileName, 20);
    CopyTextField(&frame[3], FileNameTextSize, fileName);
}

void BuildMessageFrame(std::string_view message, MessageFrame& frame)
{
    FrameHead(frame, kKindMessage, 34);
    CopyTextField(&frame[3], MessageTextSize, message);
}

bool IsInputFrame(const std::uint8_t* data, long count)
{
    // The length is tested first, so a short read never has unset bytes examined. Only the two
    // head bytes are checked; the rest is taken as it comes.
    return count == static_cast<long>(InputFrameSize) && data[0] == 0xFF && data[1] == 0x00;
}

int DecodeJogByte(std::uint8_t byte, int jogBias)
{
    // The bias is a robot-file number: keep the arithmetic in 64 bits.
    const long long bias = jogBias;
    const long long j = static_cast<long long>(byte) - 128;
    // A byte of 128 is the centre. With a bias of 30, bytes 99 to 157 fall in the dead band.
    if (-bias < j && j < bias)
        return 0;
    // Taking the bias off makes motion start from 0 at the band's edge instead of jumping: with a
    // bias of 30, byte 200 is 72 off centre, leaves 42 and gives 21.
    const long long x = j > 0 ? j - bias : j + bias;
    if (x > 100)
        return 50;
    if (x < -100)
        return -50;
    return static_cast<int>(x / 2);
}

void DecodeJogValues(const std::uint8_t* frame, int jogBias, JogValues& jog)
{
    // d[k] is the number of jog byte k + 1 (frame byte 5 + k).
    std::array<float, 9> d{};
    for (int k = 0; k < 9; ++k)
        d[k] = static_cast<float>(DecodeJogByte(frame[5 + k], jogBias));
    jog.fill(0.0f);
    // The mode decides order and signs of the stick numbers. In mode 2, for example, d[0] = 21
    // ends up as -21 in jog[2]. An unknown mode keeps the zeros and jogs nothing.
    switch (frame[3]) {
    case 0:
    case 1: jog = {-d[0], -d[1], d[2], d[3], -d[4], d[5], 0, 0, 0}; break;
    case 2:
    case 3:
    case 4:
    case 5: jog = {-d[1], d[2], -d[0], d[3], -d[4], d[5], 0, 0, 0}; break;
    case 6: jog = {0, 0, 0, 0, 0, 0, d[6], d[7], d[8]}; break;
    case 7: jog = {-d[1], -d[0], -d[2], 0, 0, 0, 0, 0, 0}; break;
    default: break;
    }
    // No negative zeros: a centred stick reads 0 whatever its sign.
    for (float& value : jog)
        value += 0.0f;
}

bool TranslateKey(int key, int valueByte, const std::array<bool, OutputCount>& outputs, OperatorCommand& command)
{
    using C = OperatorCommand;
    // parameter and value are not reset, so for codes that set neither they keep what an earlier
    // key left.
    auto set = [&](int code) {
        command.code = code;
        return true;
    };
    switch (key) {
    case 10:
    case 11: return set(C::MotionTypeJoint);
    case 12:
    case 13: return set(C::MotionTypeCartBase);
    case 14:
    case 15: return set(C::MotionTypeCartTool);
    case 17: return set(C::MotionTypePlatform);
    case 30: return set(C::Reset);
    case 40: return set(C::SetJointsToZero);
    case 50: return set(C::EnableMotors);
    case 60: command.value = static_cast<float>(valueByte); return set(C::SetOverride);
    case 70:
    case 71:
    case 72:
    case 73:
    case 74: command.parameter = key - 70; return set(C::ReferenceJoint);
    case 75:
        // The sixth key references joint index 6, not 5: the panel's layout.
        command.parameter = 6;
        return set(C::ReferenceJoint);
    case 79: return set(C::ReferenceAllJoints);
    case 80: return set(C::StartProgramSingle);
    case 81: return set(C::PauseProgram);
    case 82: return set(C::StopProgram);
    case 83: return set(C::StartProgramRepeat);
    case 85: return set(C::ReplayModeSingle);
    case 86: return set(C::ReplayModeRepeat);
    case 87: return set(C::ReplayModeStep);
    case 90: return set(C::DeleteProgram);
    case 91: return set(C::AddJointCommand);
    case 92: return set(C::AddLinearCommand);
    case 93: return set(C::AddWaitCommand);
    case 94: return set(C::AddGripperCommand);
    case 95: return set(C::JogResetOnly83);
    case 96: return set(C::AddDIOCommand);
    case 97: return set(C::JogResetOnly57);
    case 100: return set(C::ShowNextProgram);
    case 101: return set(C::ShowPreviousProgram);
    case 102: return set(C::LoadShownProgram);
    case 103: return set(C::SendShownProgramName);
    case 110: return set(C::Ignored70);
    case 111: return set(C::Ignored71);
    default: break;
    }
    // outputs is the copy from the last SetValues, so the key toggles: key 123 with output 3 on
    // gives DOutOff. A second press before the next SetValues sees the old state and gives the
    // same code again.
    if (key >= 120 && key < 120 + OutputCount) {
        command.parameter = key - 120;
        return set(outputs[key - 120] ? C::DOutOff : C::DOutOn);
    }
    // The command is untouched, so one still pending survives a frame without a known key.
    return false;
}

} // namespace Zorvan::Display4DSFrames
