#include "platform/sensors/SensorLidar.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "platform/sensors/SerialLidarDriver.h"

#include <algorithm>
#include <cmath>

namespace Zorvan::Sensors {

using Logging::LogLevel;

namespace {

constexpr double kPi = 3.14159265358979323846;

} // namespace

SensorLidar::SensorLidar() : SensorLidar(std::make_unique<SerialLidarDriver>()) {}

SensorLidar::SensorLidar(std::unique_ptr<LidarDriver> driver) : m_Driver(std::move(driver)) {}

SensorLidar::~SensorLidar() { Stop(); }

bool SensorLidar::Init(LidarConfiguration c)
{
    if (!c.name.empty())
        m_Name = c.name;
    {
        std::lock_guard lock(m_Mutex);
        m_ComPort = c.comPort;
        // A scan taken under the last configuration (another mount, other
        // zones, perhaps another clock) never frees the way for this one:
        // the drive waits for this scanner's first whole revolution.
        m_HaveScan = false;
        m_NewScan = false;
        m_ScanTime = SteadyTime{};
        m_CollisionOverrides = CollisionOverrides{};
    }
    m_MountAngle = c.mountAngle;
    const double mount = -static_cast<double>(m_MountAngle) * kPi / 180.0;
    m_MountCos = std::cos(mount);
    m_MountSin = std::sin(mount);
    m_Shift = {c.xShift, c.yShift, c.zShift};
    m_RangeLow = c.rangeLow;
    m_RangeHigh = c.rangeHigh;
    m_ScanMode = c.scanMode;
    m_Blindness = c.blindness;
    m_RPM = c.rpm;
    m_PauseMs = 0;
    UpdateSectorZones();
    return true;
}

void SensorLidar::SetFallbackPorts(std::string pattern, std::vector<std::string> excluded)
{
    m_FallbackPattern = std::move(pattern);
    m_ExcludedPorts = std::move(excluded);
}

void SensorLidar::Start() { m_Life.Start(m_Running, &SensorLidar::ThreadMainLoop, this); }

void SensorLidar::Stop()
{
    if (m_Running.load())
        Log::instance()->addInternal(LogLevel::INFO, "SensorLidar %s stopping!", m_Name.c_str());
    // The thread first: the driver then has one user only. The keep flag
    // ends a thread that has not set m_Running yet (still connecting).
    m_Life.Stop(m_Running);
    Shutdown();
}

void SensorLidar::Shutdown()
{
    m_Driver->stopMotor();
    if (m_Driver->isConnected())
        m_Driver->disconnect();
}

void SensorLidar::Disconnect()
{
    if (m_Driver->isConnected())
        m_Driver->disconnect();
}

int SensorLidar::Connect()
{
    std::string text;
    unsigned int result = m_Driver->connect(m_ComPort.c_str(), kBaudRate, 0);
    if (TranslateErrorCode(result, text)) {
        Log::instance()->addInternal(LogLevel::INFO, "Connected to %s on %s.", m_Name.c_str(), m_ComPort.c_str());
        return 0;
    }
    Log::instance()->addInternal(LogLevel::ERROR,
                                 "Could not Connect to %s on port %s as specified in configuration file: %s Trying "
                                 "other ports...",
                                 m_Name.c_str(), m_ComPort.c_str(), text.c_str());
    for (int k = 0; k < 5; ++k) {
        // Stop asked: the thread ends without trying further ports.
        if (!m_Life.Keep().load())
            return 1;
        const std::size_t at = m_FallbackPattern.find("%d");
        const std::string port = at == std::string::npos
            ? m_FallbackPattern
            : m_FallbackPattern.substr(0, at) + std::to_string(k) + m_FallbackPattern.substr(at + 2);
        // Never the port of another sensor: scanner commands at 256000 baud
        // would reach it.
        if (std::find(m_ExcludedPorts.begin(), m_ExcludedPorts.end(), port) != m_ExcludedPorts.end()) {
            Log::instance()->addInternal(LogLevel::ERROR, "Could not Connect to %s on port %s: Reason: %s",
                                         m_Name.c_str(), port.c_str(), "in use by another sensor");
            continue;
        }
        result = m_Driver->connect(port.c_str(), kBaudRate, 0);
        if (TranslateErrorCode(result, text)) {
            {
                // The port in use is read by the project writer (GetComPort).
                std::lock_guard lock(m_Mutex);
                m_ComPort = port;
            }
            Log::instance()->addInternal(LogLevel::INFO, "Connected to %s on %s.", m_Name.c_str(), port.c_str());
            return 0;
        }
        Log::instance()->addInternal(LogLevel::ERROR, "Could not Connect to %s on port %s: Reason: %s", m_Name.c_str(),
                                     port.c_str(), text.c_str());
    }
    Log::addError("Connection unsuccessful!");
    return 1;
}

void SensorLidar::ThreadMainLoop(void* scanner) { static_cast<SensorLidar*>(scanner)->MainLoop(); }

void SensorLidar::MainLoop()
{
    std::string text;
    Log::addInfo("SensorLidar: Starting Sensor Thread...");
    if (!m_Driver->isConnected()) {
        Log::addInfo("SensorLidar: Sensor not connected. Try reconnect...");
        if (Connect() != 0) {
            Log::addError("SensorLidar: Could not connect to sensor.");
            return;
        }
    }
    unsigned int result = m_Driver->startMotor();
    if (!TranslateErrorCode(result, text)) {
        Log::instance()->addInternal(LogLevel::ERROR, "SensorLidar: Could not start motor: %s", text.c_str());
        m_Running.store(false);
        Shutdown();
        return;
    }
    // Stop came while connecting: no scan starts (Stop shuts down after
    // the join).
    if (!m_Life.Keep().load())
        return;
    Log::addInfo("SensorLidar: Start scanning.");
    m_Running.store(true);
    unsigned int scan = m_Driver->startScan(false, m_ScanMode != 0, 0);
    unsigned int pwm = m_Driver->setMotorPWM(static_cast<std::uint16_t>(m_RPM));
    if (!TranslateErrorCode(pwm, text))
        Log::instance()->addInternal(LogLevel::ERROR, "SensorLidar: Could not set motorspeed: %s", text.c_str());
    if (!TranslateErrorCode(scan, text)) {
        Log::instance()->addInternal(LogLevel::ERROR, "SensorLidar: Could not start Scan: %s", text.c_str());
        // Cleared, so that IsRunning tells the truth and a later Start tries
        // again.
        m_Running.store(false);
        return;
    }
    // Keep as well: a Stop between the check above and m_Running's store
    // would otherwise be overwritten.
    // The revolution a grab returns began when the grab before it returned
    // (its first node came with the start flag that closed that one).
    SteadyTime revolutionStart = ClockNow(m_Clock);
    bool silenceInRevolution = false;
    while (m_Running.load() && m_Life.Keep().load()) {
        std::size_t count = kMaxNodes;
        unsigned int grab = m_Driver->grabScanDataHq(m_Nodes.data(), count, kGrabTimeoutMs);
        const SteadyTime now = ClockNow(m_Clock);
        if (!LidarResults::Failed(grab)) {
            m_NodeCount = std::min(count, kMaxNodes);
            // A revolution with a silence in it holds data as old as the
            // silence: the start flag after it must not make it fresh.
            const char* broken = silenceInRevolution || now - revolutionStart > kMaxScanAge
                ? "it spans a silence"
                : CheckRevolution(m_Nodes.data(), m_NodeCount);
            if (broken != nullptr) {
                DropRevolution(broken);
            } else {
                unsigned int order = m_Driver->ascendScanData(m_Nodes.data(), m_NodeCount);
                if (!LidarResults::Failed(order)) {
                    ComputePoints(revolutionStart);
                    m_PointsAvailable.store(true);
                } else {
                    Warn(m_ReorderWarning, "Failed to reorder Scan data: %s", order);
                }
            }
            revolutionStart = now;
            silenceInRevolution = false;
        } else {
            silenceInRevolution = true;
            if (grab != LidarResults::OperationTimeout) {
                Warn(m_GrabWarning, "Failed to get Scan data: %s", grab);
                // A vanished scanner fails at once: without a pause the
                // thread would spin a core beside the control cycle.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (m_PauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(m_PauseMs));
    }
}

const char* SensorLidar::CheckRevolution(const LidarNode* nodes, std::size_t count)
{
    if (count < kSectors)
        return "too few nodes";
    constexpr int kFull = 4 * 16384; // 360 degrees in the nodes' unit
    constexpr int kMaxGap = kSectorDeg * 16384 / 90;
    int previous = nodes[0].angle_z_q14;
    for (std::size_t i = 1; i < count; ++i) {
        const int angle = nodes[i].angle_z_q14;
        if (angle + kOrderToleranceQ14 < previous)
            return "nodes out of order";
        if (angle - previous > kMaxGap)
            return "a gap in the field";
        previous = std::max(previous, angle);
    }
    // Round to the first node again.
    if (kFull - previous + nodes[0].angle_z_q14 > kMaxGap)
        return "a gap in the field";
    return nullptr;
}

void SensorLidar::DropRevolution(const char* reason)
{
    m_DroppedRevolutions.fetch_add(1);
    WarnLine(m_RevolutionWarning,
             StringUtils::Format("SensorLidar: Dropped a revolution that is no whole scan: %s", reason));
}

void SensorLidar::Warn(Throttle& throttle, const char* text, unsigned int code)
{
    std::string reason;
    TranslateErrorCode(code, reason);
    WarnLine(throttle, StringUtils::Format(text, reason.c_str()));
}

void SensorLidar::WarnLine(Throttle& throttle, std::string line)
{
    const SteadyTime now = ClockNow(m_Clock);
    if (throttle.logged && now - throttle.last < std::chrono::seconds(1)) {
        ++throttle.heldBack;
        return;
    }
    if (throttle.heldBack > 0)
        line += StringUtils::Format(" (%d more in the last second)", throttle.heldBack);
    Log::addWarn(line);
    throttle.last = now;
    throttle.logged = true;
    throttle.heldBack = 0;
}

CollisionOverrides SensorLidar::GetLatestScan(std::vector<DataTypes::Vector3>& points, bool& isNew)
{
    const SteadyTime now = ClockNow(m_Clock);
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // The scanning thread or a front end holds the lock: the cycle goes
        // on with what it took last and asks again next time.
        isNew = false;
        if (!m_TakenHaveScan || now - m_TakenScanTime > kMaxScanAge)
            return CollisionOverrides{0.0, 0.0, 0.0, 0.0, true};
        return m_TakenFactors;
    }
    m_TakenFactors = m_CollisionOverrides;
    m_TakenScanTime = m_ScanTime;
    m_TakenHaveScan = m_HaveScan;
    if (m_NewScan) {
        // The caller's old points go to the scanning thread, which
        // overwrites them with the next scan.
        points.swap(m_HandOver);
        isNew = true;
        m_NewScan = false;
    } else {
        isNew = false;
    }
    // A scanner that fell silent, sends what is no scan or was unplugged
    // never keeps its last "free" in force.
    if (!m_HaveScan || now - m_ScanTime > kMaxScanAge)
        return CollisionOverrides{0.0, 0.0, 0.0, 0.0, true};
    return m_CollisionOverrides;
}

int SensorLidar::GetPoints(std::vector<DataTypes::Vector3>& points, bool clear)
{
    std::lock_guard lock(m_Mutex);
    for (int index : m_Indices)
        if (index >= 0 && static_cast<std::size_t>(index) < m_Points.size())
            points.push_back(m_Points[static_cast<std::size_t>(index)]);
    points.insert(points.end(), m_Points.begin(), m_Points.end());
    if (clear)
        m_PointsAvailable.store(false);
    return static_cast<int>(m_Indices.size());
}

void SensorLidar::SetSafetyDistance(std::array<float, 2> distances)
{
    float outer = distances[0];
    float inner = distances[1];
    const float limit = std::fabs(m_Shift.x) + m_RangeLow;
    if (limit > inner)
        inner = limit + 0.1f;
    if (inner < outer)
        outer = inner + 0.2f;
    m_InnerX.store(inner);
    m_InnerY.store(inner);
    m_OuterX.store(outer);
    m_OuterY.store(outer);
    UpdateSectorZones();
}

void SensorLidar::CheckSafetyDistances(const DataTypes::Vector3& p)
{
    const double outer = m_OuterX.load();
    const double inner = m_InnerX.load();
    const double ax = std::fabs(p.x);
    const double ay = std::fabs(p.y);
    if (!(ax < outer) || !(ay < outer))
        return;
    CollisionOverrides& f = m_CollisionOverrides;
    if (ax < inner) {
        const double factor = ay < inner ? 0.0 : static_cast<float>((ay - inner) / (outer - inner));
        double& side = p.y > 0 ? f.left : f.right;
        side = std::min(side, factor);
    }
    if (ay < inner) {
        const double factor = ax < inner ? 0.0 : static_cast<float>((ax - inner) / (outer - inner));
        double& end = p.x > 0 ? f.front : f.rear;
        end = std::min(end, factor);
    }
}

DataTypes::Vector3 SensorLidar::ToPlatform(float theta, float d) const
{
    const double a = theta * kPi / 180.0;
    const double x = d * std::cos(a) - m_Shift.x;
    const double y = -d * std::sin(a) - m_Shift.y;
    return {static_cast<float>(x * m_MountCos - y * m_MountSin), static_cast<float>(x * m_MountSin + y * m_MountCos),
            -m_Shift.z};
}

bool SensorLidar::Hidden(float theta) const
{
    for (const auto& range : m_Blindness)
        if (range[0] <= theta && theta <= range[1])
            return true;
    return false;
}

namespace {

// The box around the platform origin that the platform itself fills.
bool InBox(const DataTypes::Vector3& p) { return std::fabs(p.x) <= 0.23f && std::fabs(p.y) <= 0.17f; }

} // namespace

void SensorLidar::UpdateSectorZones()
{
    std::array<std::uint8_t, kSectors> zones{};
    const double outer = m_OuterX.load();
    const double inner = m_InnerX.load();
    if (outer > 0.0) {
        // Along each sector's rays (both edges and every half degree) from
        // the range's low end to beyond the outer square's far corner, in
        // 5 mm steps: the zones CheckSafetyDistances lowers a factor in.
        const double reach = std::hypot(std::fabs(m_Shift.x) + outer, std::fabs(m_Shift.y) + outer) + 0.01;
        const double from = std::max(static_cast<double>(m_RangeLow), 0.0);
        for (std::size_t s = 0; s < kSectors; ++s) {
            for (int k = 0; k <= 2 * kSectorDeg; ++k) {
                const float theta = static_cast<float>(s * kSectorDeg) + 0.5f * static_cast<float>(k);
                if (Hidden(theta))
                    continue;
                for (double d = from; d <= reach; d += 0.005) {
                    const DataTypes::Vector3 p = ToPlatform(theta, static_cast<float>(d));
                    const double ax = std::fabs(p.x);
                    const double ay = std::fabs(p.y);
                    if (InBox(p) || !(ax < outer) || !(ay < outer))
                        continue;
                    if (ax < inner)
                        zones[s] |= p.y > 0 ? kLeft : kRight;
                    if (ay < inner)
                        zones[s] |= p.x > 0 ? kFront : kRear;
                }
            }
        }
    }
    std::lock_guard lock(m_Mutex);
    m_SectorZones = zones;
}

std::uint8_t SensorLidar::SectorZones(std::size_t sector) const
{
    std::lock_guard lock(m_Mutex);
    return sector < kSectors ? m_SectorZones[sector] : 0;
}

void SensorLidar::ComputePoints() { ComputePoints(ClockNow(m_Clock)); }

void SensorLidar::ComputePoints(SteadyTime revolutionStart)
{
    std::lock_guard lock(m_Mutex);
    m_Points.clear();
    m_Indices.clear();
    m_CollisionOverrides = CollisionOverrides{};
    std::array<bool, kSectors> seen{};
    for (std::size_t i = 0; i < m_NodeCount; ++i) {
        const LidarNode node = m_Nodes[i];
        const float theta = static_cast<float>(node.angle_z_q14) * 90.0f / 16384.0f;
        const bool hidden = Hidden(theta);
        const float d = static_cast<float>(node.dist_mm_q2) / 1000.0f * 0.25f;
        // An echo at or beyond the range's low end tells what lies along
        // that ray; none (0) or one too close to trust does not.
        if (!hidden && node.dist_mm_q2 != 0 && d >= m_RangeLow)
            seen[std::min(static_cast<std::size_t>(theta / kSectorDeg), kSectors - 1)] = true;
        if (hidden || !(m_RangeLow <= d && d <= m_RangeHigh))
            continue;
        const DataTypes::Vector3 p = ToPlatform(theta, d);
        if (InBox(p))
            continue;
        CheckSafetyDistances(p);
        m_Points.push_back(p);
    }
    // What no reading showed is blocked.
    CollisionOverrides& f = m_CollisionOverrides;
    for (std::size_t s = 0; s < kSectors; ++s) {
        if (seen[s])
            continue;
        const std::uint8_t zones = m_SectorZones[s];
        f.front = (zones & kFront) != 0 ? 0.0 : f.front;
        f.left = (zones & kLeft) != 0 ? 0.0 : f.left;
        f.rear = (zones & kRear) != 0 ? 0.0 : f.rear;
        f.right = (zones & kRight) != 0 ? 0.0 : f.right;
    }
    // Assigning copies over the elements already there in one block move
    // (appending to a cleared vector constructs them one by one).
    m_HandOver.assign(m_Points.begin(), m_Points.end());
    m_NewScan = true;
    m_ScanTime = revolutionStart;
    m_HaveScan = true;
}

void SensorLidar::GetComPort(std::string& port) const
{
    std::lock_guard lock(m_Mutex);
    port = m_ComPort;
}

void SensorLidar::SetNodes(const std::vector<LidarNode>& nodes)
{
    m_NodeCount = std::min(nodes.size(), kMaxNodes);
    std::copy_n(nodes.begin(), m_NodeCount, m_Nodes.begin());
}

bool SensorLidar::TranslateErrorCode(unsigned int& code, std::string& text)
{
    if (!LidarResults::Failed(code))
        return true;
    switch (code) {
    case LidarResults::InvalidData: text = "Invalid Data"; break;
    case LidarResults::OperationFail: text = "Operation failed"; break;
    case LidarResults::OperationTimeout: text = "Operation timed out"; break;
    case LidarResults::OperationStop: text = "Operation stopped"; break;
    case LidarResults::FormatNotSupport: text = "Invalid format"; break;
    case LidarResults::InsufficientMemory: text = "Insufficient memory"; break;
    case LidarResults::OperationAborted: text = "Operation aborted"; break;
    case LidarResults::NotFound: text = "Not Found"; break;
    case LidarResults::Reconnecting: text = "Reconnecting"; break;
    default: text = "Uknown Error"; break;
    }
    return false;
}

} // namespace Zorvan::Sensors
