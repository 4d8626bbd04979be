// The receive hook on the bus reader's thread: frames that carry events are
// sorted by their first data byte. The cyclic replies are not handled here;
// the tick reads them from the interface's last-message table.

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "core/Log.h"

namespace Zorvan::Hardware {

using Logging::LogLevel;

namespace {
bool IsStartUpFrame(const CanMessage& message)
{
    return message[0] == 0x01 && message[1] == 0x02 && message[2] == 0x03 && message[3] == 0x04;
}
} // namespace

bool HardwareProtocolQTXCANV2::ReceiveCallback(const CanMessage& message)
{
    try {
        switch (message[0]) {
        case 0x01:
            if (IsStartUpFrame(message))
                ParseStartUpMessage(message);
            break;
        default:
            break;
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "QTXCANv2: Exception in receive callback for message %s: %s",
                                     message.ToString().c_str(), e.what());
        return false;
    }
    return true;
}

} // namespace Zorvan::Hardware
