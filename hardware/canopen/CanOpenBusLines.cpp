/*
 * Logs a bus frame that came in too short, once the limiter lets the node's line through, and adds
 * how many lines were held back before it.
 */
#include "hardware/canopen/CanOpenBusLines.h"

#include "core/Log.h"

#include <cstdio>

namespace Zorvan::Hardware {

void CanOpenBusLines::ShortFrame(CanId node, const CanMessage& message, std::string_view kind, SteadyTime now)
{
    unsigned suppressed = 0;
    if (!Allow(node, now, suppressed))
        return;
    char suffix[48];
    SuppressedSuffix(suppressed, suffix);
    // A string_view need not end in NUL, so its length is passed to %.*s.
    Log::instance()->addInternal(Logging::LogLevel::ERROR,
                                 "CANopen: Dropped short %.*s from node %s (ID 0x%03X, length %u)%s",
                                 static_cast<int>(kind.size()), kind.data(), node.ToString().c_str(),
                                 static_cast<unsigned>(message.GetId().GetValue()), message.GetLength(), suffix);
}

} // namespace Zorvan::Hardware
