/*
 * Talks to a laser scanner over a serial port and turns its byte stream into whole revolutions of
 * nodes. After startScan, grabScanDataHq reads blocks of bytes, passes them through m_Decoder and
 * then m_Revolutions, and copies a revolution out once the next one begins. Both keep state
 * between calls, so a node or a revolution may span several reads. Methods that use the port hold
 * m_Mutex for their whole run, waits included; Send and Expect rely on the caller's lock.
 */
#include "platform/sensors/SerialLidarDriver.h"

#include "core/Clock.h"
#include "core/Log.h"
#include "platform/sensors/SensorLidar.h"

#include <algorithm>
#include <chrono>

namespace Zorvan::Sensors {

namespace {

constexpr std::uint8_t kSync = 0xA5;
constexpr std::uint8_t kReplySync = 0x5A;
constexpr std::uint8_t kStop = 0x25;
constexpr std::uint8_t kScan = 0x20;
constexpr std::uint8_t kForceScan = 0x21;
constexpr std::uint8_t kGetHealth = 0x52;
constexpr std::uint8_t kSetPwm = 0xF0;
constexpr std::uint8_t kHealthType = 0x06;
constexpr std::uint8_t kScanType = 0x81;

} // namespace

bool LidarNodeDecoder::Decode(const std::uint8_t* b, LidarNode& node)
{
    const bool start = (b[0] & 0x01) != 0;
    const bool inverse = (b[0] & 0x02) != 0;
    // The two low bits must differ: 01 starts a revolution, 10 continues it. With 00 or 11 the
    // bytes are not a node.
    if (start == inverse || (b[1] & 0x01) == 0)
        return false;
    // The angle has 15 bits, the low seven in b[1] above the check bit and the high eight in b[2].
    // 90 degrees arrive as 5760 and become 5760 * 256 / 90 = 16384.
    const unsigned angleQ6 = (static_cast<unsigned>(b[1]) >> 1) | (static_cast<unsigned>(b[2]) << 7);
    // 1/64 degree to 90/16384 degree.
    node.angle_z_q14 = static_cast<std::uint16_t>((angleQ6 * 256u) / 90u);
    node.dist_mm_q2 = static_cast<std::uint32_t>(b[3]) | (static_cast<std::uint32_t>(b[4]) << 8);
    node.quality = static_cast<std::uint8_t>(b[0] >> 2);
    node.flag = start ? 1 : 0;
    // 360 degrees or more is refused: 23040 would scale to 65536 and wrap to 0 in the 16-bit
    // angle. The node is already written by then, so its content counts only when the result is
    // true.
    return angleQ6 < 360u * 64u;
}

std::size_t LidarNodeDecoder::Feed(const std::uint8_t* data, std::size_t size, std::vector<LidarNode>& out)
{
    std::size_t found = 0;
    std::size_t i = 0;
    // Bytes left over from the last read first, one at a time.
    while (m_Size > 0 && i < size) {
        m_Pending[m_Size++] = data[i++];
        if (m_Size < m_Pending.size())
            continue;
        LidarNode node;
        if (Decode(m_Pending.data(), node)) {
            out.push_back(node);
            ++found;
            m_Size = 0;
        } else {
            // Drops just the first byte, as a node may begin at any of the other four. With four
            // kept, the next byte completes a candidate again.
            std::copy(m_Pending.begin() + 1, m_Pending.end(), m_Pending.begin());
            m_Size = m_Pending.size() - 1;
            ++m_Skipped;
        }
    }
    // Then straight from the read: a node in place, else one byte on.
    while (i + m_Pending.size() <= size) {
        LidarNode node;
        if (Decode(data + i, node)) {
            out.push_back(node);
            ++found;
            i += m_Pending.size();
        } else {
            ++i;
            ++m_Skipped;
        }
    }
    // Fewer than five bytes are left here, and m_Pending is empty if there are any, so they fit
    // and wait for the next call.
    for (; i < size; ++i)
        m_Pending[m_Size++] = data[i];
    return found;
}

// A revolution is complete only when the start node of the next one arrives. That node belongs to
// the new revolution, so it is stored after the old one has been copied to m_Done. Nodes before
// the first start node are dropped.
bool LidarRevolutions::Add(const LidarNode& node)
{
    if ((node.flag & 1) != 0) {
        const bool closed = m_Started && !m_Current.empty();
        // Copying rather than swapping leaves m_Current its reserved capacity, which is the length
        // limit below.
        if (closed)
            m_Done.assign(m_Current.begin(), m_Current.end());
        m_Current.clear();
        m_Started = true;
        m_Current.push_back(node);
        return closed;
    }
    if (!m_Started)
        return false;
    if (m_Current.size() == m_Current.capacity()) {
        Reset(); // longer than any revolution: broken, wait for the next start
        return false;
    }
    m_Current.push_back(node);
    return false;
}

SerialLidarDriver::SerialLidarDriver() : m_Revolutions(SensorLidar::kMaxNodes)
{
    m_Decoded.reserve(1024);
    m_Bytes.resize(4096);
}

SerialLidarDriver::~SerialLidarDriver() { disconnect(); }

// The checksum covers the sync byte, command, size and payload. A PWM of 660 is 0x0294, so its
// request is A5 F0 02 94 02 C1. The size takes one byte, which limits a payload to 255 bytes.
std::vector<std::uint8_t> SerialLidarDriver::Request(std::uint8_t command, const std::vector<std::uint8_t>& payload)
{
    std::vector<std::uint8_t> bytes{kSync, command};
    if (!payload.empty()) {
        bytes.push_back(static_cast<std::uint8_t>(payload.size()));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        std::uint8_t checksum = 0;
        for (std::uint8_t b : bytes)
            checksum ^= b;
        bytes.push_back(checksum);
    }
    return bytes;
}

bool SerialLidarDriver::Send(std::uint8_t command, const std::vector<std::uint8_t>& payload)
{
    const std::vector<std::uint8_t> bytes = Request(command, payload);
    return m_Port.Write(bytes.data(), bytes.size());
}

// Reads one byte at a time so that nothing behind the reply is consumed: after a scan request the
// nodes follow directly and belong to grabScanDataHq.
LidarResult SerialLidarDriver::Expect(std::uint8_t type, std::size_t payloadSize, std::uint32_t timeoutMs)
{
    const auto end = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<std::uint8_t> seen;
    const std::size_t total = 7 + payloadSize;
    while (SteadyClock::now() < end) {
        std::uint8_t byte = 0;
        const int n = m_Port.Read(reinterpret_cast<char*>(&byte), 1, std::chrono::milliseconds(20));
        if (n < 0)
            return LidarResults::OperationFail;
        if (n == 0)
            continue;
        // When the byte after A5 is A5 again, the second is kept as a possible first one, so A5 A5
        // 5A still finds the descriptor.
        seen.push_back(byte);
        // Skip to the descriptor's sync bytes.
        if (seen.size() == 1 && seen[0] != kSync)
            seen.clear();
        else if (seen.size() == 2 && seen[1] != kReplySync)
            seen.erase(seen.begin(), seen.begin() + (seen[1] == kSync ? 1 : 2));
        if (seen.size() == 7 && seen[6] != type)
            return LidarResults::InvalidData;
        if (seen.size() == total)
            return LidarResults::Ok;
    }
    return LidarResults::OperationTimeout;
}

LidarResult SerialLidarDriver::connect(const char* port, std::uint32_t baudrate, std::uint32_t)
{
    std::lock_guard lock(m_Mutex);
    std::string error;
    if (!m_Port.Open(port, baudrate, error))
        return LidarResults::OperationFail;
    // Only a scanner that answers counts as connected.
    if (!Send(kGetHealth) || Expect(kHealthType, 3, 1000) != LidarResults::Ok) {
        m_Port.Close();
        return LidarResults::OperationTimeout;
    }
    return LidarResults::Ok;
}

bool SerialLidarDriver::isConnected()
{
    std::lock_guard lock(m_Mutex);
    return m_Port.IsOpen();
}

void SerialLidarDriver::disconnect()
{
    std::lock_guard lock(m_Mutex);
    if (!m_Port.IsOpen())
        return;
    Send(kStop);
    m_Port.Close();
}

LidarResult SerialLidarDriver::startMotor()
{
    std::lock_guard lock(m_Mutex);
    if (!m_Port.IsOpen())
        return LidarResults::OperationFail;
    m_Port.SetDtr(false); // the motor line of the USB adapters
    const std::uint16_t pwm = kDefaultPwm;
    return Send(kSetPwm, {static_cast<std::uint8_t>(pwm & 0xFF), static_cast<std::uint8_t>(pwm >> 8)})
        ? LidarResults::Ok
        : LidarResults::OperationFail;
}

LidarResult SerialLidarDriver::stopMotor()
{
    std::lock_guard lock(m_Mutex);
    if (!m_Port.IsOpen())
        return LidarResults::OperationFail;
    const bool sent = Send(kSetPwm, {0, 0});
    m_Port.SetDtr(true);
    return sent ? LidarResults::Ok : LidarResults::OperationFail;
}

LidarResult SerialLidarDriver::setMotorPWM(std::uint16_t pwm)
{
    std::lock_guard lock(m_Mutex);
    if (!m_Port.IsOpen())
        return LidarResults::OperationFail;
    return Send(kSetPwm, {static_cast<std::uint8_t>(pwm & 0xFF), static_cast<std::uint8_t>(pwm >> 8)})
        ? LidarResults::Ok
        : LidarResults::OperationFail;
}

LidarResult SerialLidarDriver::startScan(bool force, bool useTypicalScan, std::uint32_t)
{
    std::lock_guard lock(m_Mutex);
    if (!m_Port.IsOpen())
        return LidarResults::OperationFail;
    if (useTypicalScan && !m_ModeNoted) {
        m_ModeNoted = true;
        Log::addInfo("SensorLidar: the serial driver runs the standard scan for every scan mode");
    }
    // Leftovers of an earlier scan would otherwise join the first nodes of this one.
    m_Decoder.Reset();
    m_Revolutions.Reset();
    if (!Send(force ? kForceScan : kScan))
        return LidarResults::OperationFail;
    return Expect(kScanType, 0, 1000);
}

// On entry count is the room in nodes, on return the number copied; a longer revolution is cut to
// fit. A time-out keeps the partial revolution, so the next call goes on collecting where this one
// ended.
LidarResult SerialLidarDriver::grabScanDataHq(LidarNode* nodes, std::size_t& count, std::uint32_t timeoutMs)
{
    std::lock_guard lock(m_Mutex);
    const auto end = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    while (SteadyClock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
        const int n = m_Port.Read(reinterpret_cast<char*>(m_Bytes.data()), m_Bytes.size(),
                                  std::min(left, std::chrono::milliseconds(100)));
        if (n < 0) {
            // Gone mid-revolution: nothing partial is handed out.
            m_Revolutions.Reset();
            m_Decoder.Reset();
            count = 0;
            return LidarResults::OperationFail;
        }
        m_Decoded.clear();
        m_Decoder.Feed(m_Bytes.data(), static_cast<std::size_t>(n), m_Decoded);
        bool closed = false;
        for (std::size_t i = 0; i < m_Decoded.size(); ++i) {
            // Add stands before the || so that it also runs for the nodes after a closing one,
            // which begin the next revolution. If one read closes two revolutions, the later one
            // is handed out.
            closed = m_Revolutions.Add(m_Decoded[i]) || closed;
        }
        if (closed) {
            const std::vector<LidarNode>& done = m_Revolutions.Done();
            count = std::min(count, done.size());
            std::copy_n(done.begin(), count, nodes);
            return LidarResults::Ok;
        }
    }
    count = 0;
    return LidarResults::OperationTimeout;
}

// Works on the caller's array alone and takes no lock. Nodes with equal angles may end up in any
// order.
LidarResult SerialLidarDriver::ascendScanData(LidarNode* nodes, std::size_t count)
{
    if (count == 0)
        return LidarResults::InvalidData;
    std::sort(nodes, nodes + count,
              [](const LidarNode& a, const LidarNode& b) { return a.angle_z_q14 < b.angle_z_q14; });
    return LidarResults::Ok;
}

} // namespace Zorvan::Sensors
