#pragma once
// Fixed-notation number text for the value types' ToString, sized from the
// value so that no magnitude or precision can overrun a buffer.

#include <string>

namespace DataTypes {

// Appends value as printf "%.<decimals>f" would write it.
void AppendFixed(std::string& text, double value, int decimals);

} // namespace DataTypes
