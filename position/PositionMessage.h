#pragma once
// The bodies of the position interface's frames, both directions. Pure
// functions without locks or allocation.
//
// A target body carries optional groups, each found at the first occurrence
// of its key anywhere in the body and followed by numbers separated by
// blanks: "J " up to six joints A1..A6, "E " up to three external axes,
// "C " exactly six values X Y Z (mm) A B C (degrees). Numbers are finite
// decimal floating-point values. A "J" or "E" group cut short by the body's
// end or by another key is filled with zeros; one cut short by anything
// else ("J 10 x 30"), and a "C" group with fewer than six numbers, make the
// body invalid.

#include "position/TargetPosition.h"

#include "core/Vector3.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace Zorvan::Network::PositionInterface {

// Reads the groups of a target body (what follows "Pos" may be anything the
// groups are found in) into target, leaving its time alone. False when the
// body is invalid; target may then be partly written.
bool ParseTargetBody(std::string_view body, TargetPosition& target);

// One finite decimal number filling the whole token (optional sign,
// fraction and exponent; no "nan", "inf", hexadecimal or overflow).
bool ParseFiniteNumber(std::string_view token, float& value);

// Longest published body: 15 values of at most 13 characters and the keys.
constexpr std::size_t MaxPositionBody = 256;

// "Pos J a1 .. a6 E e1 e2 e3 C x y z a b c", every value as printf's %g
// writes it. Returns the length written into buffer (MaxPositionBody bytes,
// terminated).
std::size_t FormatPositionBody(char (&buffer)[MaxPositionBody], const std::array<float, 9>& joints,
                               const DataTypes::Vector3& position, const std::array<float, 3>& orientation);

} // namespace Zorvan::Network::PositionInterface
