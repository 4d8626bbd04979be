#pragma once
// The laser scanner's own serial protocol, for the standard scan: requests
// "A5 cmd" (with a size, payload and XOR checksum where they carry data,
// as the motor PWM "A5 F0 02 lo hi xor"), replies behind the descriptor
// "A5 5A len(30 bits) mode(2 bits) type", and the scan's 5-byte
// measurement nodes (start flag and its inverse, check bit, angle in 1/64
// degree, distance in quarter millimetres), converted to LidarNode.
//
// Threads: as LidarDriver.

#include "platform/sensors/LidarDriver.h"
#include "platform/sensors/SerialPort.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Zorvan::Sensors {

// Finds the 5-byte nodes in a byte stream: a node whose start flag equals
// its inverse, or whose check bit is clear, costs one byte and the search
// goes on (garbage costs at most the nodes it hides). Pure; for the driver
// and the fuzz target.
class LidarNodeDecoder {
public:
    // Appends the bytes; the nodes found go to out (each with flag bit 0
    // set for the start of a revolution). Returns how many.
    std::size_t Feed(const std::uint8_t* data, std::size_t size, std::vector<LidarNode>& out);
    void Reset() { m_Size = 0; }
    // Bytes skipped while resynchronising.
    std::size_t Skipped() const { return m_Skipped; }

    // One node of the wire format, or false when the bytes are not one.
    static bool Decode(const std::uint8_t* bytes, LidarNode& node);

private:
    std::array<std::uint8_t, 5> m_Pending{};
    std::size_t m_Size = 0;
    std::size_t m_Skipped = 0;
};

// Collects decoded nodes into whole revolutions: the nodes from one start
// node up to the next. Capacity fixed at construction; a longer revolution
// is dropped.
class LidarRevolutions {
public:
    explicit LidarRevolutions(std::size_t capacity) { m_Current.reserve(capacity); }
    // True when node closed a revolution (now in Done()).
    bool Add(const LidarNode& node);
    const std::vector<LidarNode>& Done() const { return m_Done; }
    void Reset()
    {
        m_Current.clear();
        m_Started = false;
    }

private:
    std::vector<LidarNode> m_Current;
    std::vector<LidarNode> m_Done;
    bool m_Started = false;
};

class SerialLidarDriver : public LidarDriver {
public:
    static constexpr std::uint16_t kDefaultPwm = 660;

    SerialLidarDriver();
    ~SerialLidarDriver() override;

    LidarResult connect(const char* port, std::uint32_t baudrate, std::uint32_t flags) override;
    bool isConnected() override;
    void disconnect() override;
    LidarResult startMotor() override;
    LidarResult stopMotor() override;
    LidarResult startScan(bool force, bool useTypicalScan, std::uint32_t options) override;
    LidarResult setMotorPWM(std::uint16_t pwm) override;
    LidarResult grabScanDataHq(LidarNode* nodes, std::size_t& count, std::uint32_t timeoutMs) override;
    LidarResult ascendScanData(LidarNode* nodes, std::size_t count) override;

    // The request bytes of a command with its payload ("A5 cmd" alone
    // without one).
    static std::vector<std::uint8_t> Request(std::uint8_t command, const std::vector<std::uint8_t>& payload = {});

private:
    bool Send(std::uint8_t command, const std::vector<std::uint8_t>& payload = {});
    // Waits for a reply descriptor of that type and reads its payload of
    // payloadSize bytes (0: the descriptor only).
    LidarResult Expect(std::uint8_t type, std::size_t payloadSize, std::uint32_t timeoutMs);

    std::mutex m_Mutex;
    SerialPort m_Port;
    LidarNodeDecoder m_Decoder;
    LidarRevolutions m_Revolutions;
    std::vector<LidarNode> m_Decoded;
    std::vector<std::uint8_t> m_Bytes;
    bool m_ModeNoted = false;
};

} // namespace Zorvan::Sensors
