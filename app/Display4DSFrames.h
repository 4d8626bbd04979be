#pragma once
// The frames of the serial status panel: decoding the panel's 17-byte input
// frame (jog bytes, key codes) and building the three frames the controller
// sends (position, file name, message). Pure functions over fixed buffers:
// no allocation, no I/O, no lock; every float reaching an integer field
// saturates (a NaN gives 0), every text is copied bounded by its field.
//
// Controller frames: 0xFF, a kind byte (0x00 position, 0x01 file name, 0x02
// message), a length byte, the payload, then 0x42 0xFF. Number fields are
// 16-bit pairs: first byte n / 256, second n % 256 (truncating division, each
// stored as its low eight bits); a position p goes as the pair of
// trunc(10 p) + 3600, i.e. 0.1 units with an offset of 360.0.

#include "app/OperatorCommand.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace Zorvan::Display4DSFrames {

constexpr std::size_t InputFrameSize = 17;
constexpr std::size_t PositionFrameSize = 103;
constexpr std::size_t FileNameFrameSize = 25;
constexpr std::size_t MessageFrameSize = 38;
constexpr std::size_t FileNameTextSize = 20;
constexpr std::size_t MessageTextSize = 33;
constexpr std::size_t ProgramNameSize = 20;
constexpr std::size_t StateTextSize = 20;
constexpr int JogCount = 9;
constexpr int JointCount = 9;
constexpr int PlatformAxisCount = 4;
constexpr int OutputCount = 64;
constexpr int PlatformJogMode = 7;

using PositionFrame = std::array<std::uint8_t, PositionFrameSize>;
using FileNameFrame = std::array<std::uint8_t, FileNameFrameSize>;
using MessageFrame = std::array<std::uint8_t, MessageFrameSize>;
using JogValues = std::array<float, JogCount>;

// What the position frame shows, copied from the robot state (see
// Display4DS::SetValues) plus the jog mode of the last input frame.
struct PanelValues {
    std::array<float, JointCount> jointPositions{};
    std::array<int, JointCount> jointErrorCodes{};
    std::array<int, JointCount> jointTemperatures{};
    std::uint8_t allReferenced = 0;
    int referencedMask = 0; // bit i: module i referenced
    int jogMode = 0;
    std::array<float, PlatformAxisCount> platformPositions{};
    std::array<int, PlatformAxisCount> platformErrorCodes{};
    std::array<int, PlatformAxisCount> platformTemperatures{}; // no source: always 0
    int kinematicState = 0;
    int overridePercent = 0;
    int programPosition = 0; // negative stored as 0
    int programIndex = 0;
    int programState = 0; // 0 none, 1 running, 2 loaded
    int programValue = 0; // the robot state's value after the program state
    // Cut to 20 characters and padded with blanks; "na" and NULs before the
    // first robot state.
    std::array<char, ProgramNameSize> programName{'n', 'a'};
    // The hardware state text as sent: cut to 20, padded with blanks.
    std::array<char, StateTextSize> stateText{};
    // Bit i (0..7): input 20+i, 30+i, 40+i, then output 20+i, 30+i, 40+i.
    std::array<int, 6> ioMasks{};
};

// Truncated toward zero and limited to the int range; NaN gives 0.
int TruncateToInt(double value);
// trunc(10 p) + 3600, saturated.
int PositionValue(float position);
// The 16-bit pair of n at out[0], out[1].
void PutPair(std::uint8_t* out, int n);

// Copies text as "%s" into a field pre-filled with blanks would: the text up
// to its first NUL, cut to width; a shorter text is followed by one NUL and
// then blanks.
void CopyTextField(std::uint8_t* out, std::size_t width, std::string_view text);
// The text up to its first NUL, cut to width, padded with blanks (no NUL).
void CopyPadded(char* out, std::size_t width, std::string_view text);

// supplyAverage and currentAverage are the filters' new averages, truncated.
void BuildPositionFrame(const PanelValues& values, int supplyAverage, int currentAverage, PositionFrame& frame);
void BuildFileNameFrame(std::string_view fileName, FileNameFrame& frame);
void BuildMessageFrame(std::string_view message, MessageFrame& frame);

// Exactly 17 bytes starting 0xFF 0x00.
bool IsInputFrame(const std::uint8_t* data, long count);
// A jog byte (128 = centre) as a number in -50..50, with a dead band of
// jogBias around the centre.
int DecodeJogByte(std::uint8_t byte, int jogBias);
// The nine jog values of an input frame by its jog mode (byte 3).
void DecodeJogValues(const std::uint8_t* frame, int jogBias, JogValues& jog);
// Translates a key code into the pending command; false, command unchanged,
// for a code without a meaning. Only keys that name a parameter or value
// write them. outputs: the digital outputs of the last robot state (keys 120
// to 183 toggle output key - 120).
bool TranslateKey(int key, int valueByte, const std::array<bool, OutputCount>& outputs, OperatorCommand& command);

} // namespace Zorvan::Display4DSFrames
