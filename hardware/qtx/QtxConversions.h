#pragma once
// Value conversions of the QTX frames: joint units to encoder ticks and
// back, the velocity fields, and big-endian byte access. Every conversion
// from double to an integer saturates (a NaN gives 0), so no set-point can
// wrap to the far end of the range. Allocation-free; used on the tick.

#include "hardware/can/CanMessage.h"

#include <cstdint>

namespace Zorvan::Hardware::Qtx {

// Truncated toward zero and limited to the int32 range; NaN gives 0.
std::int32_t SaturateToInt32(double value);

// gearScale x position + gearZero, truncated toward zero, saturated.
std::int32_t PositionToTicks(double position, double gearScale, double gearZero);
// (ticks - gearZero) / gearScale.
double TicksToPosition(std::int32_t ticks, double gearScale, double gearZero);
// A position read back from the ticks t, to be sent back as t: half a tick
// further from zero ticks, so that neither the float of a set-point nor the
// truncation of PositionToTicks makes it t - 1 (a step of the module).
double StandingPosition(double position, double gearScale, double gearZero);

// Byte 1 of the position frame: the integer part of 0.25 x velocity + 128,
// 0 when that is negative, of which the low 8 bits are sent (the module
// firmware expects exactly this byte, wrap above 255 included).
std::uint8_t PositionFrameVelocityByte(double targetVelocity);

// The velocity frame's value: velocity x gearScale, truncated toward zero
// and limited to the 16-bit range the frame carries (a wrapped value would
// turn the axis the wrong way).
std::int16_t VelocityFrameValue(double velocity, double gearScale);

// Big-endian fields of a frame's data bytes.
std::int32_t GetInt32BE(const CanMessage& message, unsigned first);
std::uint16_t GetUInt16BE(const CanMessage& message, unsigned first);
void PutInt32BE(std::uint8_t* bytes, std::int32_t value);

} // namespace Zorvan::Hardware::Qtx
