#include "platform/sensors/SensorClientContour.h"

#include "core/Log.h"

namespace Zorvan::Sensors {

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

SensorClientContour::SensorClientContour() = default;

SensorClientContour::~SensorClientContour()
{
    Stop();
    if (m_Thread.joinable())
        m_Thread.join();
}

int SensorClientContour::Init(const std::string& name, const std::string& host, int port, bool simulated,
                              const std::string& map)
{
    m_Name = name;
    m_Host = host;
    m_Port = port;
    m_Simulated = simulated;
    m_MapName = map;
    return 0;
}

void SensorClientContour::Start()
{
    if (m_Running.load())
        return;
    if (m_Thread.joinable())
        m_Thread.join();
    m_Running.store(true);
    m_Thread = std::thread([this] { Loop(); });
}

void SensorClientContour::Stop()
{
    if (m_Running.load())
        Log::instance()->addInternal(Logging::LogLevel::INFO, "SensorClientContour %s stopping", m_Name.c_str());
    m_Running.store(false);
}

void SensorClientContour::Loop()
{
    SensorRequestLoop loop(kLoop,
                           {[] { return std::string("REQUEST"); },
                            {},
                            [this](std::string_view reply) {
                                ParseReply(reply);
                                m_NewData.store(true);
                            },
                            {}});
    loop.Run(m_Running, m_Connected, m_Name, m_Host, m_Port, m_Timing);
}

void SensorClientContour::ParseReply(std::string_view reply)
{
    std::lock_guard lock(m_Mutex);
    PointReplyResult result{m_ClosestPoint, INT_MAX};
    ParseContourReply(reply, m_Points, m_DebugDepth, result);
    m_ClosestPoint = result.closestPoint;
    m_ClosestDistance.store(result.closestDistance);
}

void SensorClientContour::UpdatePose(DataTypes::Pose pose)
{
    std::lock_guard lock(m_Mutex);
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
    std::lock_guard lock(m_Mutex);
    if (!m_Running.load())
        return {};
    if (!m_NewData.load()) {
        newData = false;
        return {};
    }
    points = m_Points;
    newData = true;
    m_NewData.store(false);
    return {};
}

void SensorClientContour::FindClosest()
{
    std::lock_guard lock(m_Mutex);
    int closest = m_ClosestDistance.load();
    for (std::size_t i = 0; i < m_Points.size(); ++i) {
        const int d = DistanceMm(m_Points[i]);
        if (i == 0 || d < closest) {
            closest = d;
            m_ClosestPoint = m_Points[i];
        }
    }
    m_ClosestDistance.store(closest);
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
