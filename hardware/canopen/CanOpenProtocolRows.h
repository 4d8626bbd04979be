#pragma once
// The CANopen rows of the hardware protocol table (hardware/ProtocolRegistry.h),
// which lies below this library and cannot name the protocol itself.

namespace Zorvan::Hardware {

// [setup] Adds the keywords "CANopen_CSP", "CANopen_IPO", "CANopen" and
// "CANopen_Position"; a second call adds nothing.
void RegisterCanOpenProtocols();

} // namespace Zorvan::Hardware
