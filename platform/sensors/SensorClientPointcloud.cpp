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

SensorClientPointcloud::SensorClientPointcloud() = default;

SensorClientPointcloud::~SensorClientPointcloud()
{
    Stop();
    if (m_Thread.joinable())
        m_Thread.join();
}

int SensorClientPointcloud::Init(const std::string& name, const std::string& host, int port)
{
    m_Name = name;
    m_Host = host;
    m_Port = port;
    return 0;
}

void SensorClientPointcloud::Start()
{
    if (m_Running.load())
        return;
    if (m_Thread.joinable())
        m_Thread.join();
    m_Running.store(true);
    m_Thread = std::thread([this] { Loop(); });
}

void SensorClientPointcloud::Stop()
{
    if (m_Running.load())
        Log::instance()->addInternal(Logging::LogLevel::INFO, "SensorClientPointcloud %s stopping", m_Name.c_str());
    m_Running.store(false);
}

void SensorClientPointcloud::Loop()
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

void SensorClientPointcloud::ParseReply(std::string_view reply)
{
    std::lock_guard lock(m_Mutex);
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
