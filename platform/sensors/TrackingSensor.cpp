/*
 * Runs a request and reply loop on a serial port and turns the text replies into values for other
 * threads. Start hands MainLoop to a thread, which opens the port and calls Poll until m_Running
 * goes false. Poll sends the queries, reads once and passes the bytes to HandleRead, which joins
 * them to the kept tail and gives finished replies to ParseMessage. Values and reply time are
 * stored together under m_Mutex, which the getters take too. The descriptor and the pending bytes
 * have no lock, so the thread must have ended before anyone else touches them.
 */
#include "platform/sensors/TrackingSensor.h"

#include "core/Log.h"
#include "platform/sensors/SensorSerialOpen.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

namespace Zorvan::Sensors {

using Logging::LogLevel;

namespace {

constexpr std::chrono::milliseconds kConnectPause{200};
constexpr int kDebugEveryCycles = 100;

// One value of the C conversion %i at the front of text: leading white
// space, an optional sign, then decimal, 0x hexadecimal or 0 octal digits.
// False when no digit converts or the value leaves the int range.
bool ScanInt(std::string_view& text, int& value)
{
    std::size_t i = 0;
    // The range from tab to carriage return covers the line ends, so a value may follow a stray
    // carriage return.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int base = 10;
    std::size_t digitsFrom = i;
    // A leading 0 stays part of the digits, so a lone "0" converts to 0. "010" gives 8, "0x1F"
    // gives 31, and "0x" without a hexadecimal digit gives 0 and leaves the "x" in the text.
    if (i < text.size() && text[i] == '0') {
        base = 8;
        if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2])) != 0) {
            base = 16;
            i += 2;
            digitsFrom = i;
        }
    }
    long long v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int d = 0;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        if (d >= base)
            break;
        v = v * base + d;
        // Checked after each digit, so v cannot overflow however long the number is. The extra 1
        // admits the magnitude of INT_MIN: "-2147483648" passes here, and the same digits without
        // the sign fail at the range check below.
        if (v > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    if (i == digitsFrom)
        return false;
    v = negative ? -v : v;
    if (v < INT_MIN || v > INT_MAX)
        return false;
    // Text and value change on success alone; after a failure the caller still has the whole text.
    value = static_cast<int>(v);
    text.remove_prefix(i);
    return true;
}

// "<literal>=v1:v2:...:vN": true when all N values convert. The closing
// carriage return is white space to the conversion and not required.
bool ScanValues(std::string_view segment, std::string_view literal, int* values, int count)
{
    // A failure later in this function can leave the first values already written, so callers scan
    // into locals and copy them once the scan has succeeded.
    if (segment.substr(0, literal.size()) != literal)
        return false;
    segment.remove_prefix(literal.size());
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            if (segment.empty() || segment.front() != ':')
                return false;
            segment.remove_prefix(1);
        }
        if (!ScanInt(segment, values[i]))
            return false;
    }
    return true;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

} // namespace

// The vector keeps these 16 elements for life: the MZ branch of ParseMessage copies 16 values into
// it without resizing.
TrackingSensor::TrackingSensor() : m_ZoneValues(16, 0) {}

TrackingSensor::~TrackingSensor()
{
    // The thread uses m_Fd until it ends, so it is joined before the descriptor is closed.
    Stop();
    if (m_Fd >= 0)
        ::close(m_Fd);
}

int TrackingSensor::Init(const std::string& type, const std::string& comPort)
{
    m_SensorType = type;
    m_ComPort = comPort;
    return 0;
}

void TrackingSensor::Start() { m_Life.Start(m_Running, &TrackingSensor::ThreadMainLoop, this); }

void TrackingSensor::Stop()
{
    if (m_Running.load())
        Log::instance()->addInternal(LogLevel::INFO, "TrackingSensor %s stopping", m_Name.c_str());
    m_Life.Stop(m_Running);
}

void TrackingSensor::ThreadMainLoop(void* self) { static_cast<TrackingSensor*>(self)->MainLoop(); }

void TrackingSensor::MainLoop()
{
    Pause(m_Timing, kConnectPause, m_Life.Keep());
    Log::instance()->addInternal(LogLevel::INFO, "TrackingSensor: %s connecting on %s...", m_SensorType.c_str(),
                                 m_ComPort.c_str());
    // Without a port name, or once a stop was asked for, the open is skipped, as it could hold up
    // the join.
    const int fd = m_ComPort.empty() || !m_Life.Keep().load() ? -1 : OpenSensorPort(m_ComPort, "TrackingSensor: ");
    if (fd < 0) {
        // A connect cut short by a stop is not an error and gets no log line.
        if (m_Life.Keep().load())
            Log::instance()->addInternal(LogLevel::ERROR, "TrackingSensor: ERROR - could not connect on %s!",
                                         m_ComPort.c_str());
        return;
    }
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = fd;
    // Bytes left from an earlier connection must not be joined to the first reply of this one, and
    // its first failed write must be logged again.
    m_PendingLength = 0;
    m_WriteFailing = false;
    Pause(m_Timing, kConnectPause, m_Life.Keep());
    if (m_Life.Keep().load()) {
        m_Running.store(true);
        // A stop that came between the check above and the store would be overwritten by it and
        // the loop would run on; looking again after the store catches it.
        if (!m_Life.Keep().load())
            m_Running.store(false);
    }
    m_CycleCount = 0;
    if (m_Running.load()) {
        do {
            Poll();
        } while (m_Running.load());
    }
    ::close(m_Fd);
    // The destructor closes any descriptor that is not negative, so a stale number would be closed
    // twice.
    m_Fd = -1;
    Log::instance()->addInternal(LogLevel::INFO, "TrackingSensor stopped.");
    m_Running.store(false);
}

// A short write counts as a failure like an error does. A single good send ends the run of
// failures, so the next failure is logged at once as a first one, and a count not yet reported is
// dropped.
void TrackingSensor::Send(int part, const char* query, std::size_t length)
{
    const ssize_t n = ::write(m_Fd, query, length);
    if (n == static_cast<ssize_t>(length)) {
        m_WriteFailing = false;
        return;
    }
    const SteadyTime now = ClockNow(m_Timing.clock);
    if (!m_WriteFailing) {
        Log::instance()->addInternal(LogLevel::ERROR, "TrackingSensor: Failed to send part %d of message: %s", part,
                                     n < 0 ? std::strerror(errno) : "short write");
        m_WriteFailing = true;
        m_WriteFailures = 0;
        m_WriteFailureReported = now;
        return;
    }
    // The failure already logged is not in this count. With three sends per 50 ms cycle it reaches
    // at most about 600 per report.
    ++m_WriteFailures;
    if (now - m_WriteFailureReported >= kWriteFailureReport) {
        Log::instance()->addInternal(LogLevel::ERROR, "TrackingSensor: %d more failed sends in the last %d s",
                                     m_WriteFailures, static_cast<int>(kWriteFailureReport.count()));
        m_WriteFailures = 0;
        m_WriteFailureReported = now;
    }
}

void TrackingSensor::Poll()
{
    static constexpr char kMarker[] = "?M\r";
    static constexpr char kTracks[] = "?MGT\r";
    static constexpr char kDetect[] = "?MGD\r";
    // sizeof counts the terminating null, which must not go out on the line.
    Send(1, kMarker, sizeof kMarker - 1);
    Send(2, kTracks, sizeof kTracks - 1);
    Send(3, kDetect, sizeof kDetect - 1);
    char buffer[kReadBytes] = {};
    const ssize_t n = ::read(m_Fd, buffer, sizeof buffer);
    // An error and an empty read both become length 0, so the cycle goes on and the reply age
    // grows until data comes again.
    const std::size_t length = n > 0 ? static_cast<std::size_t>(n) : 0;
    HandleRead(buffer, length);
    // The counter passes 100 on the 101st cycle, so with 50 ms pauses a read is logged roughly
    // every 5 s, and not at all if that one was empty.
    if (++m_CycleCount > kDebugEveryCycles) {
        if (length > 0)
            Log::instance()->addInternal(LogLevel::DEBUG, "Tracking Sensor read %d bytes: %.*s",
                                         static_cast<int>(length),
                                         static_cast<int>(std::min<std::size_t>(length, kReadBytes - 1)), buffer);
        m_CycleCount = 0;
    }
    Pause(m_Timing, kCycle, m_Running);
}

void TrackingSensor::HandleRead(const char* bytes, std::size_t length)
{
    // The kept tail is at most 512 bytes and Poll reads at most 512, which fits the 1024 of
    // m_Pending; the limit cuts longer input from other callers.
    length = std::min(length, m_Pending.size() - m_PendingLength);
    std::memcpy(m_Pending.data() + m_PendingLength, bytes, length);
    m_PendingLength += length;
    const std::string_view all(m_Pending.data(), m_PendingLength);
    // The last segment is complete with its name's and its reply's
    // carriage returns; otherwise it waits for the next read.
    std::size_t parsed = all.size();
    // "?M\rM=1:0\r" has both carriage returns and is parsed now, while "?M\rM=1:" has one and
    // waits. A tail above 512 bytes is parsed regardless, which leaves room for the next read.
    const std::size_t last = all.rfind('?');
    if (last != std::string_view::npos) {
        const std::string_view tail = all.substr(last);
        if (std::count(tail.begin(), tail.end(), '\r') < 2 && tail.size() <= kReadBytes)
            parsed = last;
    }
    const std::string_view before = all.substr(0, parsed);
    // The result is not needed: these bytes are dropped whether they converted or not, and the
    // next cycle asks again.
    if (!before.empty())
        ParseMessage(before.data(), before.size());
    const std::size_t keep = all.size() - parsed;
    std::memmove(m_Pending.data(), m_Pending.data() + parsed, keep);
    m_PendingLength = keep;
}

// The bits add up over several reads. Once the three queries have each been answered, a reply to
// any one of them renews the age.
void TrackingSensor::Answered(unsigned query, SteadyTime now)
{
    m_Answered |= query;
    if (m_Answered == kAllAnswered)
        m_HaveReply = true;
    m_LastReply = now;
}

int TrackingSensor::ParseMessage(const char* text, std::size_t length)
{
    const std::string_view all(text, length);
    const SteadyTime now = ClockNow(m_Timing.clock);
    std::size_t start = 0;
    // Splits at "?" and picks the branch by the echoed name, so the order of replies does not
    // matter. Text before the first "?" or with an unknown name matches no branch and is skipped.
    while (start <= all.size()) {
        std::size_t next = all.find('?', start);
        if (next == std::string_view::npos)
            next = all.size();
        const std::string_view segment = all.substr(start, next - start);
        start = next + 1;
        if (StartsWith(segment, "MGD\rMGD")) {
            int value = 0;
            if (!ScanValues(segment, "MGD\rMGD=", &value, 1))
                return -1;
            std::lock_guard lock(m_Mutex);
            m_TargetFound = value != 0;
            Answered(kDetectAnswered, now);
        } else if (StartsWith(segment, "M\rM")) {
            int values[2] = {};
            if (!ScanValues(segment, "M\rM=", values, 2))
                return -1;
            std::lock_guard lock(m_Mutex);
            m_MarkerFound = {values[0] != 0, values[1] != 0};
            Answered(kMarkerAnswered, now);
        } else if (StartsWith(segment, "MGT\rMGT")) {
            // The third value must convert for the reply to count, but it is not stored.
            int values[3] = {};
            if (!ScanValues(segment, "MGT\rMGT=", values, 3))
                return -1;
            std::lock_guard lock(m_Mutex);
            m_FirstTrack = values[0];
            m_SecondTrack = values[1];
            Answered(kTracksAnswered, now);
        } else if (StartsWith(segment, "MZ\rMZ")) {
            int values[16] = {};
            if (!ScanValues(segment, "MZ\rMZ=", values, 16))
                return -1;
            std::lock_guard lock(m_Mutex);
            std::copy(std::begin(values), std::end(values), m_ZoneValues.begin());
            // No query bit: a zone reply renews the age but does not help to make it valid.
            Answered(0, now);
        }
        if (next == all.size())
            break;
    }
    return 0;
}

int TrackingSensor::ParseMarkerMessage(const char* text, std::size_t length)
{
    char buffer[32] = {};
    // Skips what would be "?M\rM=", so "1:0" remains and gives two parts. At most 31 bytes are
    // copied, which keeps the buffer null-terminated.
    if (length > 5)
        std::memcpy(buffer, text + 5, std::min<std::size_t>(length - 5, 31));
    const std::string_view rest(buffer);
    int parts = 0;
    std::size_t start = 0;
    // strtok's rule: empty parts between separators do not count.
    while (start < rest.size()) {
        std::size_t next = rest.find(':', start);
        if (next == std::string_view::npos)
            next = rest.size();
        parts += next > start ? 1 : 0;
        start = next + 1;
    }
    return parts == 2 ? 0 : -1;
}

// Must be called with m_Mutex held. Besides returning the direction it follows the fork, so
// calling it can change m_TrackSelection.
double TrackingSensor::ComputeDirectionLocked()
{
    const int selection = m_TrackSelection.load();
    int p = 0;
    if (selection == 1)
        p = m_FirstTrack;
    else if (selection == 0)
        p = m_SecondTrack;
    else if (selection == 2)
        p = std::abs(static_cast<long long>(m_SecondTrack)) < std::abs(static_cast<long long>(m_FirstTrack))
            ? m_SecondTrack
            : m_FirstTrack;
    else
        return m_Direction;
    // Goes through a fraction of the range -100 to 100 and back, so the result is p apart from
    // rounding: 30 gives 0.65, then 30. Values outside the range are not limited.
    m_Direction = ((static_cast<double>(p) + 100.0) / 200.0) * 200.0 - 100.0;
    if (selection == 1 || selection == 0) {
        const long long d = std::llabs(static_cast<long long>(m_FirstTrack) - m_SecondTrack);
        // Two thresholds keep the state from flickering: tracks 12 and -15 are 27 apart and set
        // the fork, distances of 5 to 20 change nothing, and 3 and 1 count as merged. The new
        // selection takes effect at the next call.
        if (d > 20) {
            m_ForkSeen = true;
        } else if (d <= 4 && m_ForkSeen) {
            m_ForkSeen = false;
            m_TrackSelection.store(2);
        }
    }
    return m_Direction;
}

double TrackingSensor::GetDirection()
{
    std::lock_guard lock(m_Mutex);
    return ComputeDirectionLocked();
}

void TrackingSensor::ComputeDirection() { ComputeDirectionLocked(); }

bool TrackingSensor::GetTargetFound()
{
    std::lock_guard lock(m_Mutex);
    return m_TargetFound;
}

std::pair<bool, bool> TrackingSensor::GetMarkerFound()
{
    std::lock_guard lock(m_Mutex);
    return m_MarkerFound;
}

long long TrackingSensor::GetReplyAgeMs()
{
    std::lock_guard lock(m_Mutex);
    if (!m_HaveReply)
        return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(ClockNow(m_Timing.clock) - m_LastReply).count();
}

int TrackingSensor::FindTrack()
{
    std::lock_guard lock(m_Mutex);
    int best = INT_MIN;
    int index = -1;
    for (std::size_t i = 0; i < m_ZoneValues.size(); ++i) {
        // The strict comparison lets the lowest index win among equal values.
        if (m_ZoneValues[i] > best) {
            best = m_ZoneValues[i];
            index = static_cast<int>(i);
        }
    }
    m_TargetFound = best > 30;
    // Index 0 gives -100, index 8 gives 0 and index 15 gives 87.5. This replaces the direction and
    // detection taken from the replies.
    m_Direction = index * 12.5 - 100.0;
    return index;
}

bool TrackingSensor::GetForkSeen()
{
    std::lock_guard lock(m_Mutex);
    return m_ForkSeen;
}

std::pair<int, int> TrackingSensor::GetTracks()
{
    std::lock_guard lock(m_Mutex);
    return {m_FirstTrack, m_SecondTrack};
}

std::vector<int> TrackingSensor::GetZoneValues()
{
    std::lock_guard lock(m_Mutex);
    return m_ZoneValues;
}

void TrackingSensor::SetZoneValues(const std::vector<int>& values)
{
    std::lock_guard lock(m_Mutex);
    // Extra values are ignored and a shorter list leaves the remaining zones as they were, so the
    // size stays 16.
    std::copy_n(values.begin(), std::min(values.size(), m_ZoneValues.size()), m_ZoneValues.begin());
}

} // namespace Zorvan::Sensors
