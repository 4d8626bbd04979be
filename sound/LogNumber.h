#pragma once
// Numbers in the sound subsystem's log lines and in "audio.xml": as a
// double on a default stream (six significant digits, no trailing zeros).

#include <sstream>
#include <string>

namespace Zorvan::PkgSound {

inline std::string LogNumber(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

} // namespace Zorvan::PkgSound
