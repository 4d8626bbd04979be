#pragma once
// The seam between the laser scanner and its connection: the operations the
// scanner uses, its high-quality measurement node and its result codes.
// SerialLidarDriver speaks the scanner's serial protocol itself; tests hand
// SensorLidar a driver of their own.
//
// Threads: a driver belongs to its SensorLidar; the scanning thread calls
// it, and Stop (another thread) calls stopMotor and disconnect after the
// scanning thread was told to end, so implementations guard their port.

#include <cstddef>
#include <cstdint>

namespace Zorvan::Sensors {

using LidarResult = std::uint32_t;

namespace LidarResults {
constexpr LidarResult Ok = 0;
// Failures: the top bit set, 0x80008000 + n.
constexpr LidarResult FailBit = 0x80000000u;
constexpr LidarResult InvalidData = 0x80008000u;
constexpr LidarResult OperationFail = 0x80008001u;
constexpr LidarResult OperationTimeout = 0x80008002u;
constexpr LidarResult OperationStop = 0x80008003u;
constexpr LidarResult OperationNotSupport = 0x80008004u;
constexpr LidarResult FormatNotSupport = 0x80008005u;
constexpr LidarResult InsufficientMemory = 0x80008006u;
constexpr LidarResult OperationAborted = 0x80008007u;
constexpr LidarResult NotFound = 0x80008008u;
constexpr LidarResult Reconnecting = 0x80008009u;

inline bool Failed(LidarResult r) { return (r & FailBit) != 0; }
} // namespace LidarResults

// One measurement: angle in 90/16384 degree, distance in quarter
// millimetres (0: no echo), quality and flags (bit 0: start of a
// revolution). 8 bytes, packed.
struct __attribute__((packed)) LidarNode {
    std::uint16_t angle_z_q14 = 0;
    std::uint32_t dist_mm_q2 = 0;
    std::uint8_t quality = 0;
    std::uint8_t flag = 0;
};
static_assert(sizeof(LidarNode) == 8);

class LidarDriver {
public:
    virtual ~LidarDriver() = default;

    // [setup] Opens the port at that baud rate and checks that a scanner
    // answers there.
    virtual LidarResult connect(const char* port, std::uint32_t baudrate, std::uint32_t flags) = 0;
    // [any]
    virtual bool isConnected() = 0;
    virtual void disconnect() = 0;
    virtual LidarResult startMotor() = 0;
    virtual LidarResult stopMotor() = 0;
    // useTypicalScan: the scanner's typical mode; a driver without it runs
    // the standard scan.
    virtual LidarResult startScan(bool force, bool useTypicalScan, std::uint32_t options) = 0;
    virtual LidarResult setMotorPWM(std::uint16_t pwm) = 0;
    // [sensor thread] One whole revolution into nodes (count: room on
    // entry, nodes delivered on return); OperationTimeout after timeoutMs.
    virtual LidarResult grabScanDataHq(LidarNode* nodes, std::size_t& count, std::uint32_t timeoutMs) = 0;
    // Sorts the nodes by angle.
    virtual LidarResult ascendScanData(LidarNode* nodes, std::size_t count) = 0;
};

} // namespace Zorvan::Sensors
