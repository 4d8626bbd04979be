/*
 * Turns a robot state and a set of gathered values into the text of the STATUS line.
 * CRIFormatStatus is the main entry: it shifts copies of the joint positions, packs the digital
 * inputs and outputs into masks and prints everything in one call. The motion mode and global
 * signal texts are not made there; the caller prepares them with the other functions and hands
 * them in as pointers, which must stay valid until the call returns. Nothing here keeps state
 * between calls.
 */
#include "cri/CRIStatusFormat.h"

#include <cstdio>

namespace Zorvan {

// The result points to a string literal, so it can be stored in CRIStatusValues::mode without
// copying or freeing it.
const char* CRIMotionModeText(int motionType)
{
    switch (motionType) {
    case 1: return "cartbase";
    case 2: return "carttool";
    case 3: return "platform";
    default: return "joint";
    }
}

int CRIClientRunState(int runState)
{
    // Only 2 keeps its number: 0 becomes 1, while 1 falls to the default and becomes 0.
    switch (runState) {
    case 0: return 1;
    case 2: return 2;
    default: return 0;
    }
}

std::uint64_t CRIBitMask(const std::array<bool, 64>& flags)
{
    // Flags 0 and 3 give 1 + 8 = 9. The shifted one must be 64 bits wide, as shifting a plain int
    // by 32 or more is undefined.
    std::uint64_t mask = 0;
    for (std::size_t i = 0; i < flags.size(); ++i)
        if (flags[i])
            mask |= std::uint64_t{1} << i;
    return mask;
}

void CRIFormatGlobalSignals(const std::array<bool, 100>& signals, char (&out)[CRIGlobalSignalsSize])
{
    std::uint64_t low = 0;
    std::uint64_t high = 0; // bits 64 to 99
    for (std::size_t i = 0; i < 64; ++i)
        if (signals[i])
            low |= std::uint64_t{1} << i;
    for (std::size_t i = 64; i < signals.size(); ++i)
        if (signals[i])
            high |= std::uint64_t{1} << (i - 64);
    // The padding keeps the lower digits in place: signals 0 and 64 give "1" followed by
    // "0000000000000001", where unpadded output would read "11", the text for signals 0 and 4.
    if (high == 0)
        std::snprintf(out, sizeof out, "%llx", static_cast<unsigned long long>(low));
    else
        std::snprintf(out, sizeof out, "%llx%016llx", static_cast<unsigned long long>(high),
                      static_cast<unsigned long long>(low));
}

void CRIShiftExternalAxes(std::array<float, 9>& joints, int robotAxes, int externalAxes)
{
    // With at most 6 robot axes the highest index used is 6 + 2 = 8, the last of the array; a
    // count outside the range leaves the joints untouched.
    if (robotAxes < 0 || robotAxes > 6)
        return;
    // Each source is cleared before the next step may fill it. With 5 robot axes and 2 external
    // ones, index 6 moves to 5 and is zeroed, then 7 moves to 6 and is zeroed; clearing after the
    // loop would wipe the second axis.
    for (int e = 0; e < externalAxes && e < 3; ++e) {
        joints[static_cast<std::size_t>(robotAxes + e)] = joints[static_cast<std::size_t>(6 + e)];
        if (robotAxes < 6)
            joints[static_cast<std::size_t>(6 + e)] = 0.0f;
    }
}

int CRIFormatStatus(char* buffer, std::size_t size, const DataTypes::RobotState& s, const CRIStatusValues& v)
{
    std::array<float, 9> target = s.targetJointPos;
    std::array<float, 9> actual = s.actualJointPos;
    CRIShiftExternalAxes(target, v.robotAxes, v.externalAxes);
    CRIShiftExternalAxes(actual, v.robotAxes, v.externalAxes);
    const DataTypes::Pose& platform = v.slamActive ? s.platformPoseMap : s.platformPoseOdometry;
    const auto d = [](float value) { return static_cast<double>(value); };
    const auto e = [&](std::size_t i) { return static_cast<int>(s.jointErrorCodes[i]); };

    // The arguments must match the format in order and type. Each joint block prints 16 values: 9
    // joints, 3 tool axes and 4 platform axes; the 9 joint currents are filled up to 16 with
    // literal zeros.
    return std::snprintf(
        buffer, size,
        "STATUS MODE %s POSJOINTSETPOINT %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f "
        "%4.2f %4.2f %4.2f %4.2f POSJOINTCURRENT %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f %4.2f "
        "%4.2f %4.2f %4.2f %4.2f %4.2f POSCARTROBOT %1.1f %1.1f %1.1f %1.2f %1.2f %1.2f POSCARTPLATTFORM %1.3f %1.3f "
        "%1.3f OVERRIDE %1.1f DIN %llx DOUT %llx ESTOP %lu SUPPLY %d CURRENTALL %d CURRENTJOINTS %d %d %d %d %d %d %d "
        "%d %d 0 0 0 0 0 0 0 ERROR %s %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d KINSTATE %d OPMODE %d CARTSPEED "
        "%1.1lf GSIG %s FRAMEROBOT %s %1.1f %1.1f %1.1f %1.2f %1.2f %1.2f",
        v.mode, d(target[0]), d(target[1]), d(target[2]), d(target[3]), d(target[4]), d(target[5]), d(target[6]),
        d(target[7]), d(target[8]), d(s.targetToolAxes[0]), d(s.targetToolAxes[1]), d(s.targetToolAxes[2]),
        d(s.targetPlatformAxes[0]), d(s.targetPlatformAxes[1]), d(s.targetPlatformAxes[2]), d(s.targetPlatformAxes[3]),
        d(actual[0]), d(actual[1]), d(actual[2]), d(actual[3]), d(actual[4]), d(actual[5]), d(actual[6]), d(actual[7]),
        d(actual[8]), d(s.actualToolAxes[0]), d(s.actualToolAxes[1]), d(s.actualToolAxes[2]),
        d(s.actualPlatformAxes[0]), d(s.actualPlatformAxes[1]), d(s.actualPlatformAxes[2]), d(s.actualPlatformAxes[3]),
        d(s.tcp(0, 3)), d(s.tcp(1, 3)), d(s.tcp(2, 3)), d(s.a), d(s.b), d(s.c), d(platform.position.x),
        d(platform.position.y), d(platform.heading), d(s.velocityOverride),
        static_cast<unsigned long long>(CRIBitMask(s.dIns)), static_cast<unsigned long long>(CRIBitMask(s.dOuts)),
        static_cast<unsigned long>(static_cast<unsigned>(s.eStop)), s.supplyVoltage, s.currentAll, s.jointCurrents[0],
        s.jointCurrents[1], s.jointCurrents[2], s.jointCurrents[3], s.jointCurrents[4], s.jointCurrents[5],
        s.jointCurrents[6], s.jointCurrents[7], s.jointCurrents[8], s.hardwareStateString.c_str(), e(0), e(1), e(2),
        e(3), e(4), e(5), e(6), e(7), e(8), e(9), e(10), e(11), e(12), e(13), e(14), e(15), s.kinematicState,
        v.operationMode, static_cast<double>(s.cartesianVelocity), v.globalSignals, v.frameName, d(v.framePosition.x),
        d(v.framePosition.y), d(v.framePosition.z), d(v.frameAbc.x), d(v.frameAbc.y), d(v.frameAbc.z));
}

} // namespace Zorvan
