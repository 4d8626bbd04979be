/*
 * Supplies a contour scan, either parsed from a sensor process's replies or simulated by casting
 * rays from the current pose against a wall map. Both ways fill m_Points, copy it to m_HandOver
 * and raise m_NewData; GetData then takes the copy and clears the flag. m_Mutex guards the points
 * and the pose, m_WallsMutex the map, and m_ScanMutex the simulation's reused buffers. GetData and
 * UpdatePose only try m_Mutex, so their caller never waits for a scan.
 */
#include "platform/sensors/SensorClientContour.h"

#include "config/StateSingleton.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "core/XmlUtils.h"

#include <tinyxml2.h>

#include <cfloat>
#include <cmath>
#include <fstream>

namespace Zorvan::Sensors {

using Logging::LogLevel;

namespace {

const RequestLoopSettings kLoop{
    "SensorClientContour",
    ReplyCollector::Kind::Contour,
    SensorClientContour::kBufferSize,
    false,
    "%s %s connecting on IP %s port %d...",
    "%s %s Connection successful",
    "%s timeout",
    "%s: no data available!",
};

} // namespace

SensorClientContour::SensorClientContour()
    : SensorClientBase("SensorClientContour", "ContourClient", "192.168.1.50", 50040)
{
}

SensorClientContour::~SensorClientContour()
{
    Stop();
    JoinLoop();
}

// Belongs before Start, as the client's thread reads these settings without a lock. A map that
// cannot be loaded does not fail Init: LoadSimMap logs it, the walls stay as they were and the
// result is still 0.
int SensorClientContour::Init(const std::string& name, const std::string& host, int port, bool simulated,
                              const std::string& map)
{
    SetEndpoint(name, host, port);
    m_Simulated = simulated;
    m_MapName = map;
    if (simulated) {
        LoadSimMap(map);
        m_Noise = std::normal_distribution<double>(0.0, kNoiseSigma);
        m_RangeNoiseOn = true;
        m_Generator.seed(m_RandomDevice());
    }
    return 0;
}

void SensorClientContour::Run()
{
    if (m_Simulated) {
        SimulationLoop();
        return;
    }
    RunPlainRequestLoop(
        kLoop, [this](std::string_view reply) { ParseReply(reply); }, m_NewData);
}

void SensorClientContour::ParseReply(std::string_view reply)
{
    std::lock_guard lock(m_Mutex);
    // Seeded with INT_MAX rather than the last distance, so a nearer point of an earlier reply
    // does not count against this one.
    PointReplyResult result{m_ClosestPoint, INT_MAX};
    ParseContourReply(reply, m_Points, m_DebugDepth, result);
    // A copy, because GetData gives m_HandOver away while FindClosest still needs m_Points.
    m_HandOver.assign(m_Points.begin(), m_Points.end());
    m_ClosestPoint = result.closestPoint;
    m_ClosestDistance.store(result.closestDistance);
}

void SensorClientContour::UpdatePose(DataTypes::Pose pose)
{
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return; // the next cycle's pose follows at once
    // Only heading, x and y are taken over; the stored z keeps its value.
    m_Pose.heading = pose.heading;
    m_Pose.position.x = pose.position.x;
    m_Pose.position.y = pose.position.y;
}

DataTypes::Pose SensorClientContour::GetPose() const
{
    std::lock_guard lock(m_Mutex);
    return m_Pose;
}

CollisionOverrides SensorClientContour::GetData(std::vector<DataTypes::Vector3>& points, bool& newData)
{
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    // A stopped client returns without touching newData, so the caller has to give it a value
    // beforehand.
    if (!m_Running.load())
        return {};
    if (!lock.owns_lock() || !m_NewData.load()) {
        newData = false;
        return {};
    }
    // Swapping hands over the scan without copying it under the lock. The caller's old vector
    // becomes m_HandOver, whose contents the next scan overwrites while reusing its memory.
    points.swap(m_HandOver);
    newData = true;
    // In simulation this also releases the next scan, since SimulationLoop computes none while the
    // flag is set.
    m_NewData.store(false);
    return {};
}

void SensorClientContour::FindClosest()
{
    std::lock_guard lock(m_Mutex);
    int closest = m_ClosestDistance.load();
    for (std::size_t i = 0; i < m_Points.size(); ++i) {
        const int d = DistanceMm(m_Points[i]);
        // The first point always replaces the stored distance, which may stem from an earlier
        // scan. Without points, both the distance and the point stay as they were.
        if (i == 0 || d < closest) {
            closest = d;
            m_ClosestPoint = m_Points[i];
        }
    }
    m_ClosestDistance.store(closest);
}

int SensorClientContour::ReadWallMap(const std::string& file, std::vector<DataTypes::Line>& walls)
{
    Log* log = Log::instance();
    tinyxml2::XMLDocument document;
    if (document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) {
        log->addInternal(LogLevel::WARN, "SensorClientContour: could not read ini File for simulation map: %s",
                         file.c_str());
        return 3;
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement("Map");
    if (root == nullptr) {
        log->addInternal(LogLevel::WARN, "SensorClientContour: Line Map not found in Map file: %s", file.c_str());
        return 4;
    }
    // Collected apart and swapped in at the end, so a file that fails to load leaves the caller's
    // walls unchanged.
    std::vector<DataTypes::Line> read;
    int index = 0;
    for (const tinyxml2::XMLElement* e = root->FirstChildElement("WallSegment"); e != nullptr;
         e = e->NextSiblingElement("WallSegment"), ++index) {
        float v[4] = {};
        const char* names[4] = {"sx", "sy", "ex", "ey"};
        bool ok = true;
        for (int i = 0; i < 4; ++i)
            ok = ok && XmlUtils::ParseFloat(e->Attribute(names[i]), v[i]);
        if (!ok) {
            log->addInternal(LogLevel::WARN,
                             "SensorClientContour: WallSegment %d of simulation map %s skipped: sx, sy, ex and ey "
                             "must be numbers",
                             index, file.c_str());
            // The loop still advances index here, so the number in the warning is the element's
            // position in the file, counted from 0 with skipped segments included.
            continue;
        }
        read.emplace_back(v[0], v[1], v[2], v[3]);
    }
    walls.swap(read);
    return 0;
}

int SensorClientContour::LoadSimMap(std::string name)
{
    Log* log = Log::instance();
    // Only the exact ending "xml" counts: "hall" becomes "hall.xml" and "hall.v2" becomes
    // "hall.v2.xml", while "hall.xml" stays as it is.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.substr(dot + 1) != "xml")
        name += ".xml";
    const std::filesystem::path folder = StateSingleton::Instance().m_RootPath / "Data" / "Maps";
    std::filesystem::path path;
    try {
        // A refused name arrives as std::invalid_argument and gives 2, the same result as a
        // missing file.
        path = Filesystem::JoinInsideResolved(folder, name);
    } catch (const std::invalid_argument& e) {
        log->addInternal(LogLevel::WARN, "SensorClientContour: simulation map name refused: %s (%s)", name.c_str(),
                         e.what());
        return 2;
    }
    const std::string file = path.string();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || !std::ifstream(path).good()) {
        log->addInternal(LogLevel::WARN, "SensorClientContour: could not find ini File for simulation map: %s",
                         file.c_str());
        return 2;
    }
    // The file is parsed before m_WallsMutex is taken, so a running simulation waits only for the
    // swap and keeps its old map if reading fails.
    std::vector<DataTypes::Line> walls;
    const int result = ReadWallMap(file, walls);
    if (result != 0)
        return result;
    std::lock_guard lock(m_WallsMutex);
    m_Walls.swap(walls);
    return 0;
}

void SensorClientContour::SetRangeNoise(double relativeSigma)
{
    // A normal distribution needs a positive deviation: 0 switches the noise off.
    m_RangeNoiseOn = relativeSigma > 0.0;
    if (m_RangeNoiseOn)
        m_Noise = std::normal_distribution<double>(0.0, relativeSigma);
}

std::size_t SensorClientContour::CountWalls() const
{
    std::lock_guard lock(m_WallsMutex);
    return m_Walls.size();
}

float SensorClientContour::NoisyRange(float r)
{
    // The error is relative and grows with the distance: with n = 0.01, a range of 2 m becomes
    // 2.02 m and one of 10 m becomes 10.1 m.
    const float n = m_RangeNoiseOn ? static_cast<float>(m_Noise(m_Generator)) : 0.0f;
    return r + n * r;
}

DataTypes::Vector3 SensorClientContour::AddNoise(DataTypes::Vector3 point, const DataTypes::Vector3& position)
{
    const DataTypes::Vector3 d = point - position;
    const float noisy = NoisyRange(d.Length());
    const std::optional<DataTypes::Vector3> unit = d.Normalized();
    // A crossing at the position itself has no direction (and lies below
    // the range anyway).
    if (!unit)
        return point;
    // Keeps the direction and changes only the distance: a point 3 m away with a noisy range of
    // 3.03 m moves 3 cm outward.
    return position + *unit * noisy;
}

namespace {

// Line::Intersection of the ray (start, end) with the wall, term for term,
// inlined into the ray loop (the call per ray and wall and the ray's Line
// were most of a scan's cost): true with the crossing's parameter t along
// the ray.
inline bool RayCrossesWall(const DataTypes::Vector3& start, const DataTypes::Vector3& end,
                           const std::array<float, 4>& wall, float& t)
{
    const float x1 = start.x, y1 = start.y, x2 = end.x, y2 = end.y;
    const float x3 = wall[0], y3 = wall[1], x4 = wall[2], y4 = wall[3];
    // Solves for the crossing of two lines; d is 0 when they are parallel or the wall has no
    // length. t is the share along the ray and u the share along the wall, and both must lie in 0
    // to 1. Ray (0,0) to (10,0) with wall (4,-1) to (4,1): d = 20, t = 8/20 = 0.4 and u = 10/20 =
    // 0.5, a crossing at x = 4.
    const float d = (x1 - x2) * (y3 - y4) - (y1 - y2) * (x3 - x4);
    if (d == 0.0f)
        return false;
    t = ((x1 - x3) * (y3 - y4) - (y1 - y3) * (x3 - x4)) / d;
    const float u = -((x1 - x2) * (y1 - y3) - (y1 - y2) * (x1 - x3)) / d;
    return t >= 0.0f && t <= 1.0f && u >= 0.0f && u <= 1.0f;
}

} // namespace

void SensorClientContour::SimulateScan()
{
    // Held for the whole scan because m_Scan and m_WallEnds are members kept for their memory.
    // m_Mutex is taken only briefly, to copy the pose and to publish, so the try-locks in
    // UpdatePose and GetData seldom fail on account of the ray casting.
    std::lock_guard scratch(m_ScanMutex);
    DataTypes::Pose pose;
    {
        std::lock_guard lock(m_Mutex);
        pose = m_Pose;
    }
    const float heading = static_cast<float>(pose.heading);
    const DataTypes::Vector3 position{pose.position.x, pose.position.y, 0.0f};
    m_Scan.clear();
    m_Scan.reserve(kRays);
    float best = FLT_MAX;
    DataTypes::Vector3 closest{};
    bool haveClosest = false;
    // Every point turns by the same angle into the platform's frame.
    const float turnCos = std::cos(-heading);
    const float turnSin = std::sin(-heading);
    {
        std::lock_guard walls(m_WallsMutex);
        // A Line holds its direction too: packed, a thousand walls stay in
        // the cache through a ray.
        m_WallEnds.resize(m_Walls.size());
        for (std::size_t w = 0; w < m_Walls.size(); ++w)
            m_WallEnds[w] = {m_Walls[w].start.x, m_Walls[w].start.y, m_Walls[w].end.x, m_Walls[w].end.y};
        const float headingDeg = static_cast<float>(heading * 57.29577951308232);
        for (int i = 0; i < kRays; ++i) {
            // Rays turn counter-clockwise in steps of 0.36 degrees, starting at the heading: ray
            // 10 looks 3.6 degrees to its left.
            const float deg = static_cast<float>(headingDeg + i * 0.36);
            const float angle = static_cast<float>(deg * 0.017453292519943295);
            const DataTypes::Vector3 rayEnd =
                position + DataTypes::Vector3{std::cos(angle), std::sin(angle), 0.0f} * 1000.0f;
            // The range of a crossing is its share of the ray's length; only
            // the nearest becomes a point.
            const float rayLength = (rayEnd - position).Length();
            float nearest = FLT_MAX;
            float nearestT = 0.0f, nearestRange = 0.0f;
            bool hit = false;
            for (const std::array<float, 4>& wall : m_WallEnds) {
                float t = 0.0f;
                if (!RayCrossesWall(position, rayEnd, wall, t))
                    continue;
                // The ray is about 1000 m long, so t = 0.004 is a range of 4 m.
                const float r = t * rayLength;
                // Each crossing draws its own error and the noisy ranges are compared, so of two
                // walls close behind one another the farther may win.
                const float noisy = NoisyRange(r);
                if (!hit || noisy < nearest) {
                    hit = true;
                    nearest = noisy;
                    nearestT = t;
                    nearestRange = r;
                }
            }
            // A ray whose nearest wall is out of range adds no point, even if another wall behind
            // it would be in range. The scan can therefore hold fewer than kRays points, and a
            // point's index does not give its angle.
            if (hit && nearest > kMinRangeM && nearest < kMaxRangeM) {
                // The crossing moved along its ray by the range error, as
                // AddNoise does, without normalising the ray again.
                const DataTypes::Vector3 crossing{position.x + nearestT * (rayEnd.x - position.x),
                                                  position.y + nearestT * (rayEnd.y - position.y), 0.0f};
                const DataTypes::Vector3 d = crossing - position;
                // A true range of 4 m with a noisy one of 4.04 m scales the offset by 1.01. A true
                // range of 0 cannot reach this division, as its noisy range is 0 too.
                const DataTypes::Vector3 offset = d * (nearest / nearestRange);
                // Rotation by minus the heading. At a heading of 90 degrees turnCos is 0 and
                // turnSin is -1, so an offset of (0, 2) becomes (2, 0): 2 m straight ahead.
                const DataTypes::Vector3 local{turnCos * offset.x - turnSin * offset.y,
                                               turnSin * offset.x + turnCos * offset.y, offset.z};
                m_Scan.push_back(local);
                if (nearest < best) {
                    best = nearest;
                    closest = local;
                    haveClosest = true;
                }
            }
        }
    }
    std::lock_guard lock(m_Mutex);
    // m_Scan gets the previous scan's vector back, to be cleared and refilled next time.
    m_Points.swap(m_Scan);
    m_HandOver.assign(m_Points.begin(), m_Points.end());
    // A scan without hits publishes an empty contour but leaves the last closest point in place.
    if (haveClosest)
        m_ClosestPoint = closest;
    m_NewData.store(true);
}

void SensorClientContour::SimulationLoop()
{
    while (m_Running.load()) {
        // A scan nobody has fetched is not replaced, so rays are cast only as fast as GetData
        // takes the results. The wait sets the pace and also watches m_Running, which lets a stop
        // end the loop.
        if (!m_NewData.load())
            SimulateScan();
        WaitWhileRunning(std::chrono::milliseconds(10), m_Running);
    }
}

void SensorClientContour::GetClusters(std::vector<std::vector<int>>& clusters) const
{
    std::lock_guard lock(m_Mutex);
    clusters = m_Clusters;
}

std::string SensorClientContour::GetDebugDepth() const
{
    std::lock_guard lock(m_Mutex);
    return m_DebugDepth;
}

} // namespace Zorvan::Sensors
