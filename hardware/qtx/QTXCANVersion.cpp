/*
 * Maps a protocol version to fixed text; a number outside the enumeration leaves the switch
 * unmatched.
 */
#include "hardware/qtx/QTXCANVersion.h"

namespace Zorvan::Hardware {

std::string QTXCANVersionToString(QTXCANVersion version)
{
    switch (version) {
    case QTXCANVersion::V2: return "CANV2";
    case QTXCANVersion::V3: return "CANV3";
    }
    return "unknown";
}

} // namespace Zorvan::Hardware
