#pragma once
// The system's operation mode: normal, serious failure (the control cycle
// idles until a restart) or CAN bridge (a client drives the bus).

namespace Zorvan {

enum class operationMode : int {
    Normal = 0,
    SeriousFail = 1,
    CANBridge = 2,
};

} // namespace Zorvan
