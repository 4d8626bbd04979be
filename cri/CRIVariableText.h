#pragma once
// The VARINFO texts of a program variable, shared by the VAR replies and
// the push of a changed variable. Numbers as a stream writes a double by
// default (at most six significant digits, no trailing zeros).
//
// Threads: pure, any thread.

#include <string>

namespace Zorvan {

namespace Programs {
class MemoryPosition;
}

// "VARINFO ValueNrVariable <name> <value>" (the number field, whatever
// the variable's type).
std::string CRINumberVariableText(const Programs::MemoryPosition& variable);
// "VARINFO ValuePosVariable <name>" and x, y, z of the TCP, a, b, c and
// the nine target joints.
std::string CRIPositionVariableText(const Programs::MemoryPosition& variable);

} // namespace Zorvan
