/*
 * Converts between joint units and the raw fields of a frame, without keeping any state.
 * Set-points are scaled and then narrowed through one saturating template, while readings are
 * assembled from single bytes and scaled back with the inverse formula.
 */
#include "hardware/qtx/QtxConversions.h"

#include <cmath>
#include <limits>

namespace Zorvan::Hardware::Qtx {

namespace {
template <typename Int>
Int SaturateTo(double value)
{
    // Must come first: NaN fails both limit comparisons below, and casting it to an integer is
    // undefined.
    if (std::isnan(value))
        return 0;
    const double truncated = std::trunc(value);
    if (truncated <= static_cast<double>(std::numeric_limits<Int>::min()))
        return std::numeric_limits<Int>::min();
    if (truncated >= static_cast<double>(std::numeric_limits<Int>::max()))
        return std::numeric_limits<Int>::max();
    return static_cast<Int>(truncated);
}
} // namespace

std::int32_t SaturateToInt32(double value) { return SaturateTo<std::int32_t>(value); }

std::int32_t PositionToTicks(double position, double gearScale, double gearZero)
{
    return SaturateToInt32(gearScale * position + gearZero);
}

double TicksToPosition(std::int32_t ticks, double gearScale, double gearZero)
{
    return (static_cast<double>(ticks) - gearZero) / gearScale;
}

double StandingPosition(double position, double gearScale, double gearZero)
{
    if (gearScale == 0.0 || !std::isfinite(position))
        return position;
    // With scale 100 and zero 0, position 1.23 is tick 123 and returns as 1.235; PositionToTicks
    // makes 123.5 of it and truncates to 123 again. Below zero, -123 becomes -123.5, which
    // truncates to -123.
    const double ticks = std::round(gearScale * position + gearZero);
    return (ticks + (ticks < 0.0 ? -0.5 : 0.5) - gearZero) / gearScale;
}

std::uint8_t PositionFrameVelocityByte(double targetVelocity)
{
    // Velocity 0 gives 128 and 508 gives 255; 512 gives 256, sent as 0. At -516 the value is -1,
    // so 0 is sent.
    const std::int32_t value = SaturateToInt32(0.25 * targetVelocity + 128.0);
    if (value < 0)
        return 0;
    return static_cast<std::uint8_t>(value & 0xFF);
}

std::int16_t VelocityFrameValue(double velocity, double gearScale)
{
    return SaturateTo<std::int16_t>(velocity * gearScale);
}

std::int32_t GetInt32BE(const CanMessage& message, unsigned first)
{
    // Each byte is widened to unsigned before its shift, so a first byte of 0x80 or more never
    // shifts into a sign bit.
    const std::uint32_t value = static_cast<std::uint32_t>(message[first]) << 24 |
        static_cast<std::uint32_t>(message[first + 1]) << 16 | static_cast<std::uint32_t>(message[first + 2]) << 8 |
        static_cast<std::uint32_t>(message[first + 3]);
    return static_cast<std::int32_t>(value);
}

std::uint16_t GetUInt16BE(const CanMessage& message, unsigned first)
{
    return static_cast<std::uint16_t>(message[first] << 8 | message[first + 1]);
}

void PutInt32BE(std::uint8_t* bytes, std::int32_t value)
{
    const auto bits = static_cast<std::uint32_t>(value);
    bytes[0] = static_cast<std::uint8_t>(bits >> 24);
    bytes[1] = static_cast<std::uint8_t>(bits >> 16);
    bytes[2] = static_cast<std::uint8_t>(bits >> 8);
    bytes[3] = static_cast<std::uint8_t>(bits);
}

} // namespace Zorvan::Hardware::Qtx
