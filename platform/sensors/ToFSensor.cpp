/*
 * Reads comma-separated distance lines from a serial device on its own thread and turns them into
 * a point cloud that GetData hands to other threads. MainLoop opens the port and calls Update
 * until stopped; Update passes blocks of bytes to HandleBytes, which splits them into fields and
 * calls EndLine at each line feed. An accepted data line updates m_Distances for one sensor, after
 * which the points of the whole ring are worked out afresh and copied to m_Cloud under m_Mutex.
 */
#include "platform/sensors/ToFSensor.h"

#include "core/Log.h"
#include "platform/sensors/SensorSerialOpen.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <unistd.h>

namespace Zorvan::Sensors {

using DataTypes::Vector3;
using Logging::LogLevel;

namespace {

constexpr float kMountOffsetMm = 93.5f;
constexpr float kSensorStepDeg = -45.0f;
constexpr std::chrono::milliseconds kReadPoll{100};
constexpr std::size_t kReadBlock = 512;

// The standard string-to-int rule (leading blanks, sign, digits, the rest
// ignored); false without digits or outside the int range.
bool ToInt(const std::string& field, int& value)
{
    // strtol sets errno on overflow but does not clear it, so an old ERANGE would refuse a good
    // number. "12abc" gives 12, "abc" gives false.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(field.c_str(), &end, 10);
    if (end == field.c_str() || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    value = static_cast<int>(v);
    return true;
}

} // namespace

ToFSensor::ToFSensor()
{
    // The sizes are members declared after the distances.
    m_Distances.assign(static_cast<std::size_t>(m_SensorCount) * m_ZonesPerSensor, 0);
    m_Tokens.reserve(static_cast<std::size_t>(m_ZonesPerSensor) + 1);
    m_Converted.reserve(static_cast<std::size_t>(m_ZonesPerSensor) + 1);
    m_Cloud.reserve(m_Distances.size());
}

ToFSensor::~ToFSensor()
{
    if (m_Running.load())
        Log::instance()->addInternal(LogLevel::INFO, "ToFSensor %s stopping", m_Name.c_str());
    // Joins the thread before the descriptor is closed, so the loop does not poll a closed one.
    Stop();
    if (m_Fd >= 0)
        ::close(m_Fd);
}

int ToFSensor::Init(const std::string& name, const std::string& comPort)
{
    m_Name = name;
    m_ComPort = comPort;
    return 0;
}

void ToFSensor::Start() { m_Life.Start(m_Running, &ToFSensor::ThreadMainLoop, this); }

void ToFSensor::Stop() { m_Life.Stop(m_Running); }

void ToFSensor::GetData(std::vector<Vector3>& points)
{
    std::lock_guard lock(m_Mutex);
    // Appends to points without clearing it. The cloud is in millimetres and the result in metres:
    // 1500 becomes 1.5.
    for (const Vector3& p : m_Cloud)
        points.push_back(p / 1000.0f);
}

void ToFSensor::ThreadMainLoop(void* self) { static_cast<ToFSensor*>(self)->MainLoop(); }

void ToFSensor::MainLoop()
{
    // A restart opens the port anew; the previous descriptor is not kept.
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
    const int fd = m_ComPort.empty() ? -1 : OpenSensorPort(m_ComPort, "ToF Sensor: ");
    if (fd < 0) {
        Log::instance()->addInternal(LogLevel::ERROR, "SensorClientToF: ERROR - could not connect on %s!",
                                     m_ComPort.c_str());
        return;
    }
    m_Fd = fd;
    Log::instance()->addInternal(LogLevel::INFO, "SensorClientToF: Connected on port: %s", m_ComPort.c_str());
    Pause(m_Timing, kStartupWait, m_Life.Keep());
    if (m_Life.Keep().load()) {
        Log::instance()->addInternal(LogLevel::INFO, "SensorClientToF: Sensors initialized!");
        // Stop clears the keep flag before m_Running. If this store lands after Stop's clearing,
        // the check below finds the keep flag down; if it lands before, Stop's own store ends the
        // loop.
        m_Running.store(true);
        // Stop may have come between the check and the store.
        if (!m_Life.Keep().load())
            m_Running.store(false);
    }
    while (m_Running.load())
        Update();
}

// Gathers at least m_SensorCount data lines unless stopped; they need not come from different
// sensors. A line cut by the end of a read is finished by a later one, as the field state lives in
// members.
void ToFSensor::Update()
{
    int lines = 0;
    char buffer[kReadBlock];
    while (lines < m_SensorCount && m_Running.load()) {
        pollfd p{m_Fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(kReadPoll.count()));
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(m_Fd, buffer, sizeof buffer);
        if (n > 0) {
            lines += HandleBytes(std::string_view(buffer, static_cast<std::size_t>(n)));
        } else if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            // The device end is gone: keep waiting without spinning until
            // stopped (there is no reconnect while running).
            WaitWhileRunning(kReadPoll, m_Running);
        }
    }
}

int ToFSensor::HandleBytes(std::string_view bytes)
{
    int lines = 0;
    for (const char c : bytes) {
        // A field closes only at ',' or '\r', so the last one counts only with one of these before
        // the line feed. Empty fields are not counted: "1,,2" with a '\r' behind it has two.
        if (c == ',' || c == '\r') {
            if (!m_Token.empty()) {
                ++m_FieldCount;
                // The count goes on when m_Tokens is full, so an overlong line takes no more room
                // but still fails the count in EndLine.
                if (m_Tokens.size() <= m_ZonesPerSensor)
                    m_Tokens.push_back(m_Token);
                m_Token.clear();
            }
        } else if (c == '\n') {
            lines += EndLine() ? 1 : 0;
        } else if (m_Token.size() < kMaxFieldBytes) {
            m_Token.push_back(c);
        } else {
            // A field cut short could pass for a different number, so the whole line is refused
            // instead.
            m_LineSpoilt = true;
        }
    }
    return lines;
}

bool ToFSensor::EndLine()
{
    const int n = m_FieldCount;
    const bool spoilt = m_LineSpoilt;
    bool data = false;
    if (n == 1 && !spoilt) {
        if (m_Tokens[0].find("Error") != std::string::npos)
            Log::instance()->addInternal(LogLevel::ERROR, "ToFSensor: %s", m_Tokens[0].c_str());
    } else if (n == m_ZonesPerSensor + 1 && !spoilt) {
        if (parseSensorStringtoDistancArray()) {
            distanceArraytoVectorArray();
            localSensorVectorToGlobal();
            vectorArrayToCloud();
        }
        m_Token.clear();
        data = true;
    } else {
        Log::instance()->addInternal(LogLevel::ERROR, "ToFSensor: Vector not inside expected bounds. Size: %d", n);
    }
    m_Tokens.clear();
    m_FieldCount = 0;
    m_LineSpoilt = false;
    return data;
}

bool ToFSensor::parseSensorStringtoDistancArray()
{
    // Everything is converted before m_Distances is touched, so a bad field or sensor number
    // leaves the previous distances in place.
    m_Converted.clear();
    for (const std::string& field : m_Tokens) {
        int value = 0;
        if (!ToInt(field, value)) {
            std::printf("Could not read serial Data. Connected Serial Device probably disconnected.\n"
                        "Retrying connection in 5s\n");
            std::fflush(stdout);
            return false;
        }
        m_Converted.push_back(value);
    }
    const int sensor = m_Converted[0];
    if (sensor < 0 || sensor >= m_SensorCount) {
        Log::instance()->addInternal(LogLevel::WARN, "ToFSensor: No fitting Sensor identifier. Value: %d", sensor);
        return false;
    }
    // Field 0 is the sensor number and field k + 1 its zone k. With 16 zones, for example, sensor
    // 2 fills entries 32 to 47.
    const std::size_t base = static_cast<std::size_t>(sensor) * m_ZonesPerSensor;
    for (std::size_t k = 0; k < m_ZonesPerSensor; ++k)
        m_Distances[base + k] = m_Converted[k + 1];
    return true;
}

// Rebuilds the points of every sensor, not just the one the line was for.
// localSensorVectorToGlobal changes them in place, so it must run exactly once after this; a
// second run would shift and turn them again.
void ToFSensor::distanceArraytoVectorArray()
{
    const float rowStep = m_VerticalFov / static_cast<float>(m_ZonesPerRow);
    const float columnStep = m_HorizontalFov / static_cast<float>(m_ZonesPerRow);
    for (std::size_t s = 0; s < m_SensorCount; ++s) {
        for (std::size_t z = 0; z < m_ZonesPerSensor; ++z) {
            const std::size_t i = s * m_ZonesPerSensor + z;
            const float row = static_cast<float>(z / m_ZonesPerRow);
            const float column = static_cast<float>(z % m_ZonesPerRow);
            Vector3 p{static_cast<float>(m_Distances[i]), 0.0f, 0.0f};
            // The angle points to the middle of the zone. With a field of 40 degrees and 4 rows,
            // for example, rows 0 to 3 give -15, -5, 5 and 15; the columns run the other way, from
            // 15 to -15.
            p.RotateYDeg((row + 0.5f) * rowStep - m_VerticalFov / 2.0f);
            p.RotateZDeg(m_HorizontalFov / 2.0f - (column + 0.5f) * columnStep);
            m_Points[i] = p;
        }
    }
}

void ToFSensor::localSensorVectorToGlobal()
{
    for (std::size_t s = 0; s < m_SensorCount; ++s) {
        for (std::size_t z = 0; z < m_ZonesPerSensor; ++z) {
            Vector3& p = m_Points[s * m_ZonesPerSensor + z];
            // The offset is added along x before the turn, so the sensors' origins lie on a circle
            // of 93.5 mm around the centre. Turning first would shift them all in the same
            // direction.
            p.x += kMountOffsetMm;
            p.RotateZDeg(kSensorStepDeg * static_cast<float>(s));
        }
    }
}

void ToFSensor::vectorArrayToCloud()
{
    // The lock covers just the copy; the points are worked out before it is taken, so GetData is
    // held up only briefly.
    std::lock_guard lock(m_Mutex);
    m_Cloud.clear();
    const std::size_t count = static_cast<std::size_t>(m_SensorCount) * m_ZonesPerSensor;
    m_Cloud.insert(m_Cloud.end(), m_Points.begin(), m_Points.begin() + static_cast<std::ptrdiff_t>(count));
}

void ToFSensor::globalVectorFilter()
{
    const std::size_t count = static_cast<std::size_t>(m_SensorCount) * m_ZonesPerSensor;
    for (std::size_t i = 0; i < count; ++i) {
        Vector3& p = m_Points[i];
        Vector3& q = m_PreviousPoints[i];
        int& n = m_FilterScores[i];
        const bool jump = p.x - q.x >= 300.0f || p.y - q.y >= 300.0f || p.z - q.z >= 300.0f;
        if (jump)
            n = 6;
        else if (p.x != q.x || p.y != q.y || p.z != q.z)
            n = n > 1 ? n - 2 : n;
        else
            n = n <= 11 ? n + 1 : n;
        q = p;
        if (n > 5)
            p = Vector3{0.0f, 0.0f, 0.0f};
    }
}

} // namespace Zorvan::Sensors
