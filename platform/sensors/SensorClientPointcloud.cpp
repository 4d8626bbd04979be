/*
 * Keeps the last parsed cloud with its closest point and distance. The loop's thread updates them
 * through ParseReply, and callers read them under the same m_Mutex. GetData copies, so a later
 * caller can fetch the same cloud again.
 */
#include "platform/sensors/SensorClientPointcloud.h"

#include "core/Log.h"

namespace Zorvan::Sensors {

namespace {

const RequestLoopSettings kLoop{
    "SensorClientPointcloud",
    ReplyCollector::Kind::Pointcloud,
    SensorClientPointcloud::kBufferSize,
    false,
    nullptr,
    "%s %s connected to Server!",
    nullptr,
    nullptr,
};

} // namespace

SensorClientPointcloud::SensorClientPointcloud()
    : SensorClientBase("SensorClientPointcloud", "ContourClient", "192.168.1.50", 50041)
{
}

SensorClientPointcloud::~SensorClientPointcloud()
{
    // Stop does not wait; without the join the thread could use destroyed members.
    Stop();
    JoinLoop();
}

int SensorClientPointcloud::Init(const std::string& name, const std::string& host, int port)
{
    SetEndpoint(name, host, port);
    return 0;
}

void SensorClientPointcloud::Run()
{
    RunPlainRequestLoop(
        kLoop, [this](std::string_view reply) { ParseReply(reply); }, m_NewData);
}

void SensorClientPointcloud::ParseReply(std::string_view reply)
{
    std::lock_guard lock(m_Mutex);
    // Starts from the stored values, so a field the parser leaves alone keeps its value.
    PointReplyResult result{m_ClosestPoint, m_ClosestDistance};
    ParsePointcloudReply(reply, m_Points, result);
    m_ClosestPoint = result.closestPoint;
    m_ClosestDistance = result.closestDistance;
}

void SensorClientPointcloud::GetData(std::vector<DataTypes::Vector3>& points)
{
    std::lock_guard lock(m_Mutex);
    points.insert(points.end(), m_Points.begin(), m_Points.end());
    m_NewData.store(false);
}

void SensorClientPointcloud::FindClosest()
{
    std::lock_guard lock(m_Mutex);
    for (std::size_t i = 0; i < m_Points.size(); ++i) {
        const int d = DistanceMm(m_Points[i]);
        // The first point replaces the stored distance unconditionally: with 300 left from before
        // and points at 900 and 700, the result is 700, not 300. An empty cloud changes nothing.
        if (i == 0 || d < m_ClosestDistance) {
            m_ClosestDistance = d;
            m_ClosestPoint = m_Points[i];
        }
    }
}

int SensorClientPointcloud::GetClosestDistance() const
{
    std::lock_guard lock(m_Mutex);
    return m_ClosestDistance;
}

} // namespace Zorvan::Sensors
