#pragma once
// Numbers of the navigation and sensor messages, appended to a message's
// text as a default text stream writes them: integers in decimal, floats as
// printf's "%g" (6 significant digits) or, for maps, particles, features,
// contours and clouds, "%.3g". std::to_chars gives printf's text without
// its locale and format parsing; a caller that reserves the text's size
// first appends without allocating.
//
// Threads: pure, any thread.

#include <charconv>
#include <cstddef>
#include <string>

namespace Zorvan::CRINumberText {

// Characters one "%.Ng" number and its blank take at most (sign, digits,
// point, exponent "e-308").
constexpr std::size_t MaxNumberChars = 24;

inline void AppendFloat(std::string& text, double value, int precision)
{
    char buffer[MaxNumberChars + 8];
    const std::to_chars_result result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
    text.append(buffer, result.ptr);
}

// "%g"
inline void AppendG(std::string& text, double value) { AppendFloat(text, value, 6); }
// "%.3g"
inline void AppendG3(std::string& text, double value) { AppendFloat(text, value, 3); }

inline void AppendInt(std::string& text, long long value)
{
    char buffer[24];
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value);
    text.append(buffer, result.ptr);
}

} // namespace Zorvan::CRINumberText
