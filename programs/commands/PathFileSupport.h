#pragma once
// What the path-file readers share: number parsing and the log texts of the
// two commands that read path files.

#include "programs/commands/PathFile.h"

#include <optional>
#include <string_view>

namespace Zorvan::Programs::PathFileSupport {

// The number at the start of text (leading white space and a '+' allowed,
// trailing text ignored), read the same in every locale. Empty when there is
// none, and for infinities, NaN and values beyond float: a coordinate of
// that kind would reach the motion as a non-number.
std::optional<double> ParseNumber(std::string_view text);
// ParseNumber, 0 when there is no number (strtod's answer).
double NumberOrZero(std::string_view text);

// Log and error texts that differ between the path and the point-sequence command.
struct Texts {
    const char* command; // "CommandPath"
    const char* programNotFound; // + full path
    const char* fileNotFound; // + File + fileNotFoundEnd
    const char* fileNotFoundEnd;
    const char* cannotOpen; // + File + "'!"
    const char* noEntities;
    const char* wrongPoint;
    const char* wrongAcDbPoint;
    const char* wrongCircle;
    const char* dxfFailed;
    const char* csvFailed;
    const char* readDone; // printf, %d points
    const char* unexpectedEnd;
};

const Texts& TextsFor(PathFileUser user);

} // namespace Zorvan::Programs::PathFileSupport
