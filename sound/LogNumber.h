#pragma once
// Numbers in the sound subsystem's log lines and in "audio.xml": as a
// double on a default stream (six significant digits, no trailing zeros).

#include <charconv>
#include <string>

namespace Zorvan::PkgSound {

// The text a default stream writes ("%g" in the "C" locale), without
// building a stream and its locale for every line a request logs.
inline std::string LogNumber(double value)
{
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
    return std::string(text, result.ptr);
}

} // namespace Zorvan::PkgSound
