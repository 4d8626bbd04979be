#pragma once
// What the path-file readers share: number parsing and the log texts of the
// two commands that read path files.

#include "programs/commands/PathFile.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace Zorvan::Programs::PathFileSupport {

// How a CSV field or a DXF value line reads as a number: the whole text,
// white space around it allowed and a leading '+', read the same in every
// locale. Infinities and values beyond float are out of range, NaN and any
// other text are no number: a coordinate of that kind would move the arm
// to a place nobody gave.
struct NumberText {
    enum Kind { Empty, Number, NotANumber, OutOfRange };
    Kind kind = Empty;
    double value = 0.0; // the number when kind is Number, else 0
};
NumberText ReadNumberText(std::string_view text);

// "<command>: Path file '<file>' line <line>: <what> '<text>' is not a
// number" (or "is out of range"); what names the column and may be empty.
std::string NumberErrorText(const char* command, const std::string& file, std::uint64_t line, std::string_view what,
                            std::string_view text, NumberText::Kind kind);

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
