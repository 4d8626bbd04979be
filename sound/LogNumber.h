#pragma once
// Numbers in the sound subsystem's log lines and in "audio.xml": as a
// double on a default stream (six significant digits, no trailing zeros),
// written with std::to_chars, which gives the same text ("%g" in the C
// locale) without a stream and its locale per number.

#include <charconv>
#include <cstdint>
#include <string>

namespace Zorvan::PkgSound {

inline void AppendLogNumber(std::string& text, double value)
{
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    text.append(buffer, result.ptr);
}

inline void AppendLogNumber(std::string& text, uint32_t value)
{
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    text.append(buffer, result.ptr);
}

inline void AppendLogNumber(std::string& text, uint64_t value)
{
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    text.append(buffer, result.ptr);
}

inline std::string LogNumber(double value)
{
    std::string text;
    AppendLogNumber(text, value);
    return text;
}

} // namespace Zorvan::PkgSound
