#pragma once
// The process data of the CANopen protocol: the frames the cycle sends to
// the drives and I/O modules (receive PDO 1: one 32-bit set-point, or the
// output bytes) and the decoders of what the modules send after each SYNC
// (transmit PDOs 1 to 3), as the set-up maps them:
//   drive TPDO1 0x180 + node: statusword (16), position (32), error
//     register (8), modes of operation display (8)
//   drive TPDO2 0x280 + node: supply voltage in mV (32), temperature in
//     0.1 degrees (32)
//   drive TPDO3 0x380 + node: two current components in mA (32 each)
//   I/O module TPDO1 0x180 + node: the input bytes, RPDO1 the output bytes
// All values little-endian.
//
// Threads: the Send... functions run on the [tick] (one frame each, no
// allocation), the Parse... decoders on the [bus reader]; the fields they
// share are the records' atomics.

#include "hardware/can/CanInterface.h"
#include "hardware/canopen/AxisModuleCanOpen.h"
#include "hardware/canopen/DigitalIOModuleCanOpen.h"
#include "hardware/canopen/HardwareProtocolCANopenSDO.h"

#include <cstdint>
#include <memory>

namespace Zorvan::Hardware {

class HardwareProtocolCANopenPDO {
public:
    // Neither is owned; the protocol keeps both alive.
    HardwareProtocolCANopenPDO(CANInterface& interface, HardwareProtocolCANopenSDO& sdo, bool debug);

    // [tick] the set-point, truncated toward zero (clamped to 32 bits, NaN
    // 0), to 0x200 + node: positions only in IPO and CSP, velocities only
    // in Velocity.
    void SendPosPDO(const std::shared_ptr<const AxisModuleCanOpen>& drive, double value);
    void SendVelPDO(const std::shared_ptr<const AxisModuleCanOpen>& drive, double value);
    // [tick] the module's output bytes (at most eight), as long as it has
    // output bytes.
    void SendDIOPDO(const std::shared_ptr<const DigitalIOModuleCanOpen>& module);

    // [bus reader] a drive's transmit PDO (function code 0x180, 0x280,
    // 0x380); frames shorter than eight bytes are dropped with a line. CSV
    // drives' PDOs are ignored.
    void ParsePDO(const std::shared_ptr<AxisModuleCanOpen>& drive, int functionCode, const CanMessage& frame);
    // [bus reader] an I/O module's TPDO1: the input bytes (a frame shorter
    // than them is dropped with a line); the module counts as alive.
    void ParseDIOPDO(const std::shared_ptr<DigitalIOModuleCanOpen>& module, int functionCode, const CanMessage& frame);

    // Drive increments of a set-point: truncated toward zero, clamped to the
    // 32-bit range, NaN 0 (a float-to-int cast out of range is undefined).
    static std::int32_t Increments(double value);

private:
    void SendSetPoint(const AxisModuleCanOpen& drive, double value);

    CANInterface& m_Interface;
    HardwareProtocolCANopenSDO& m_SDO;
    bool m_Debug = false;
};

} // namespace Zorvan::Hardware
