#pragma once
// The two generations of the QTX CAN protocol. A version-3 module reports
// its current as a signed 16-bit value and keeps its referencing offset as a
// parameter; the protocol object's version is the default for its modules.

#include <string>

namespace Zorvan::Hardware {

enum class QTXCANVersion : int {
    V2 = 2,
    V3 = 3,
};

// "CANV2", "CANV3", "unknown" for any other value.
std::string QTXCANVersionToString(QTXCANVersion version);

} // namespace Zorvan::Hardware
