#pragma once
// The cyclic STATUS line of the CRI protocol and its packed fields, as pure
// functions: the connection gathers the values (robot state, motion mode,
// user frame, ...) and these format them into a fixed buffer, without
// allocating, so that a publication pass costs one formatting call.
//
// Threads: pure; any thread.

#include "core/RobotState.h"
#include "core/Vector3.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace Zorvan {

// Room for the GSIG text: 9 + 16 hexadecimal digits and the zero.
inline constexpr std::size_t CRIGlobalSignalsSize = 40;

// What STATUS shows besides the robot state.
struct CRIStatusValues {
    // "joint", "cartbase", "carttool" or "platform".
    const char* mode = "joint";
    // Robot and external axis counts for the external-axis shift.
    int robotAxes = 6;
    int externalAxes = 0;
    // POSCARTPLATTFORM shows the map pose while SLAM is active, else the
    // odometry pose.
    bool slamActive = false;
    // -1 while operation modes are off, else 0 to 2.
    int operationMode = -1;
    // The GSIG text (CRIFormatGlobalSignals).
    const char* globalSignals = "0";
    // FRAMEROBOT: the active frame's name and the TCP in that frame.
    const char* frameName = "#base";
    DataTypes::Vector3 framePosition{};
    DataTypes::Vector3 frameAbc{};
};

// The MODE text of a motion type: 1 "cartbase", 2 "carttool", 3
// "platform", every other value "joint".
const char* CRIMotionModeText(int motionType);

// An interpreter's run state (0 paused, 1 stopped or idle, 2 running) as
// RUNSTATE shows it: 1 paused, 2 running, 0 everything else.
int CRIClientRunState(int runState);

// Bit i set when flags[i] is set.
std::uint64_t CRIBitMask(const std::array<bool, 64>& flags);

// The 100 global signals as one hexadecimal number: bits 0 to 63 without
// leading zeros ("0" when all are clear) while bits 64 to 99 are clear;
// otherwise bits 64 to 99 without leading zeros, then bits 0 to 63 as
// exactly 16 digits. Lower case.
void CRIFormatGlobalSignals(const std::array<bool, 100>& signals, char (&out)[CRIGlobalSignalsSize]);

// Moves the external axes E1.. (joint indices 6..) behind the robot axes:
// index 6 + e goes to robotAxes + e, and with fewer than six robot axes
// index 6 + e is then cleared, for e = 0, 1, 2 in this order.
void CRIShiftExternalAxes(std::array<float, 9>& joints, int robotAxes, int externalAxes);

// Formats the STATUS line (without frame) into buffer, always
// zero-terminated; returns the length the whole line needs, like
// snprintf, so a result of size or more means the line was cut.
int CRIFormatStatus(char* buffer, std::size_t size, const DataTypes::RobotState& state, const CRIStatusValues& values);

} // namespace Zorvan
