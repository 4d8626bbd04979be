#include "hardware/canopen/CanOpenBusLines.h"

#include "core/Log.h"

#include <cstdio>

namespace Zorvan::Hardware {

bool CanOpenBusLines::Allow(CanId node, SteadyTime now, unsigned& suppressed)
{
    Slot& slot = m_Slots[static_cast<unsigned>(node.GetValue()) & 0x7Fu];
    if (slot.lines == 0 || now - slot.windowStart >= Window || now < slot.windowStart) {
        slot.windowStart = now;
        slot.lines = 0;
    }
    if (slot.lines >= LinesPerWindow) {
        ++slot.suppressed;
        return false;
    }
    ++slot.lines;
    suppressed = slot.suppressed;
    slot.suppressed = 0;
    return true;
}

void CanOpenBusLines::SuppressedSuffix(unsigned suppressed, char (&out)[48])
{
    out[0] = '\0';
    if (suppressed > 0)
        std::snprintf(out, sizeof out, " (%u similar lines suppressed)", suppressed);
}

void CanOpenBusLines::ShortFrame(CanId node, const CanMessage& message, std::string_view kind, SteadyTime now)
{
    unsigned suppressed = 0;
    if (!Allow(node, now, suppressed))
        return;
    char suffix[48];
    SuppressedSuffix(suppressed, suffix);
    Log::instance()->addInternal(Logging::LogLevel::ERROR,
                                 "CANopen: Dropped short %.*s from node %s (ID 0x%03X, length %u)%s",
                                 static_cast<int>(kind.size()), kind.data(), node.ToString().c_str(),
                                 static_cast<unsigned>(message.GetId().GetValue()), message.GetLength(), suffix);
}

} // namespace Zorvan::Hardware
