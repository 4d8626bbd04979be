/*
 * Supplies one robot state and, as separate literals, the panel values and frame bytes that should
 * follow from it. The tests hand the state to the display and compare what the panel receives with
 * the expected joint or platform frame. Both frames are 103 bytes: a three-byte head, 36 bytes for
 * the axes and a shared tail. A changed sample value must be changed by hand in the values and
 * bytes derived from it.
 */
#pragma once
// One robot state and the position frames it must produce, written out
// byte by byte (not built by the code under test).

#include "app/Display4DSFrames.h"
#include "core/RobotState.h"

#include "PanelTestSupport.h"

#include <cstring>

namespace ZorvanTest {

using Zorvan::Hardware::JointErrorCode;

// The numbers sit on edges: temperatures that are negative, fractional or above a byte, positions
// beyond 16 bits once scaled, and a negative command index. Entries such as output 5, temperature
// 9 and error code 15 show up in no expected value, so a wrong index is noticed.
inline DataTypes::RobotState SampleRobotState()
{
    DataTypes::RobotState s;
    s.targetJointPos = {-360.0f, 0.0f, 12.5f, -0.05f, 359.5f, 1000.0f, 6553.5f, -1.0f, -400.0f};
    const int codes[16] = {0, 0x1, 0x6, 0x1000, 0x100, 0x80, 0x10, 0x20, 0x40, 0x8, 0x200, 0, 0, 0, 0, 0x4};
    for (int i = 0; i < 16; ++i)
        s.jointErrorCodes[i] = static_cast<JointErrorCode>(codes[i]);
    s.temperatureBoard = {25.9f, -3.7f, 0.0f, 100.0f, 255.5f, 256.0f, 40.0f, 41.0f, 42.0f, 77.0f};
    s.supplyVoltage = 24567;
    s.currentAll = 3456;
    s.velocityOverride = 75.9f;
    s.kinematicState = 3;
    s.reservedProgramValue = 300;
    s.programState = 1;
    s.programCommandIndex = -5;
    s.programIndex = 258;
    s.programName = "Weld.prg";
    s.allReferenced = true;
    for (int i : {0, 3, 9, 15})
        s.moduleReferenced[i] = true;
    for (int i : {20, 27, 31, 40, 41, 42, 43, 44, 45, 46, 47})
        s.dIns[i] = true;
    for (int i : {5, 22, 35, 47})
        s.dOuts[i] = true;
    s.hardwareStateString = "MNE";
    s.targetPlatformAxes = {1.5f, -2.0f, 0.0f, 360.0f};
    return s;
}

// The panel values SetValues makes of SampleRobotState.
inline Zorvan::Display4DSFrames::PanelValues SamplePanelValues()
{
    Zorvan::Display4DSFrames::PanelValues v;
    v.jointPositions = {-360.0f, 0.0f, 12.5f, -0.05f, 359.5f, 1000.0f, 6553.5f, -1.0f, -400.0f};
    v.jointErrorCodes = {0, 0x1, 0x6, 0x1000, 0x100, 0x80, 0x10, 0x20, 0x40};
    v.jointTemperatures = {25, -3, 0, 100, 255, 256, 40, 41, 42};
    v.allReferenced = 1;
    // Bits 0, 3, 9 and 15: 1 + 8 + 512 + 32768 = 0x8209.
    v.referencedMask = 0x8209;
    v.platformPositions = {1.5f, -2.0f, 0.0f, 360.0f};
    // These are the error codes at indexes 7 to 10, so the first two also appear as the last two
    // joint codes.
    v.platformErrorCodes = {0x20, 0x40, 0x8, 0x200};
    v.kinematicState = 3;
    v.overridePercent = 75;
    v.programPosition = 0;
    v.programIndex = 258;
    v.programState = 1;
    v.programValue = 300;
    std::memcpy(v.programName.data(), "Weld.prg            ", 20);
    std::memcpy(v.stateText.data(), "MNE                 ", 20);
    // Masks start at 20, 30 and 40, inputs first: inputs 20 and 27 give 0x81, input 31 gives 0x02,
    // output 35 gives 0x20.
    v.ioMasks = {0x81, 0x02, 0xFF, 0x04, 0x20, 0x80};
    return v;
}

// Bytes 39 to 102 of both layouts: supply 24567 -> 24560, current 3456 -> 345.
inline Bytes FrameTail()
{
    // The program value 300 keeps its low byte, 0x2C, and command index -5 is sent as 0.
    Bytes tail = {0x5F, 0xF0, 0x01, 0x59, 75, 3, 0x2C, 1, 0x00, 0x00, 0x01, 0x02, 0};
    for (char c : std::string("Weld.prg            "))
        tail.push_back(static_cast<std::uint8_t>(c));
    tail.insert(tail.end(), {1, 0x82, 0x09, 0x81, 0x02, 0xFF, 0x04, 0x20, 0x80});
    for (char c : std::string("MNE                 "))
        tail.push_back(static_cast<std::uint8_t>(c));
    tail.insert(tail.end(), {0x42, 0xFF});
    return tail;
}

// presetTemperatures: all nine at 33, as Connect leaves them until the
// next robot state.
inline Bytes ExpectedJointFrame(bool presetTemperatures = false)
{
    Bytes frame = {0xFF, 0x00, 28};
    // Position pair, error code, temperature per joint.
    const std::uint8_t joints[9][4] = {
        {0x00, 0x00, 0x00, 25},  {0x0E, 0x10, 0x01, 0xFD}, {0x0E, 0x8D, 0x06, 0},
        {0x0E, 0x10, 0x00, 100}, {0x1C, 0x1B, 0x00, 255},  {0x35, 0x20, 0x80, 0},
        {0x0E, 0x0F, 0x10, 40},  {0x0E, 0x06, 0x20, 41},   {0xFF, 0x70, 0x40, 42},
    };
    // A position is sent as ten times the angle plus 3600: 12.5 gives 3725, 0x0E8D. 6553.5 gives
    // 69135 and wraps to 3599, 0x0E0F. -400 gives -400, whose quotient by 256 is -1, 0xFF, and
    // remainder -144, 0x70. Error codes keep their low byte, so 0x1000 shows as 0.
    for (const auto& joint : joints) {
        frame.insert(frame.end(), joint, joint + 4);
        if (presetTemperatures)
            frame.back() = 33;
    }
    const Bytes tail = FrameTail();
    frame.insert(frame.end(), tail.begin(), tail.end());
    return frame;
}

inline Bytes ExpectedPlatformFrame()
{
    Bytes frame = {0xFF, 0x00, 28};
    const std::uint8_t axes[4][4] = {{0x0E, 0x1F, 0x20, 0},
                                     {0x0D, 0xFC, 0x40, 0},
                                     {0x0E, 0x10, 0x08, 0},
                                     {0x1C, 0x20, 0x00, 0}};
    for (const auto& axis : axes)
        frame.insert(frame.end(), axis, axis + 4);
    // Fills the space of the five joints that have no platform axis, so the tail starts at byte 39
    // as in the joint layout.
    frame.insert(frame.end(), 20, 0); // bytes 19 to 38
    const Bytes tail = FrameTail();
    frame.insert(frame.end(), tail.begin(), tail.end());
    return frame;
}

} // namespace ZorvanTest
