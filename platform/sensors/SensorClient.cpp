/*
 * Keeps the latest readings of an outside sensor process for other threads to copy. Init creates
 * one distance and position slot per "Sonar" port; after Start, the client's thread sends the
 * request text and passes each reply to ParseReply, which stores the readings and then has
 * FindClosest pick the nearest slot. GetValues returns a copy of the results, and m_Mutex guards
 * everything they share.
 */
#include "platform/sensors/SensorClient.h"

#include "config/ConfigFile.h"
#include "core/Log.h"
#include "platform/PlatformFile.h"

#include <tinyxml2.h>

namespace Zorvan::Sensors {

namespace {

const RequestLoopSettings kLoop{
    "SensorClient", ReplyCollector::Kind::Generic, SensorClient::kBufferSize, true, nullptr, nullptr, nullptr, nullptr,
};

} // namespace

SensorClient::SensorClient() : SensorClientBase("SensorClient", "GenericSensorClient", "192.168.1.50", 50040) {}

SensorClient::~SensorClient()
{
    // Clears the flag directly instead of through EndLoop, so destruction logs no stopping line.
    m_Running.store(false);
    JoinLoop();
}

int SensorClient::Init(const std::string& platform)
{
    Log::addInfo("SensorClient::Init()");
    Configuration::ConfigFile file("SensorMaster");
    const tinyxml2::XMLElement* root = nullptr;
    if (const int status = MobilePlatform::OpenPlatformFile(platform, file, root); status != 0)
        return status;
    const tinyxml2::XMLElement* sensors = root->FirstChildElement("Sensors");
    const tinyxml2::XMLElement* hub = sensors != nullptr ? sensors->FirstChildElement("PhidgetHub") : nullptr;
    // A platform without a hub is no failure: the client just has no distance slots.
    if (hub == nullptr)
        return 0;
    const int ports = hub->IntAttribute("ports", 0);
    std::lock_guard lock(m_Mutex);
    // Slots count Sonar ports, not port numbers: with ports="4" and Sonar only at PortID_1 and
    // PortID_3, those become slots 0 and 1.
    for (int j = 0; j < ports; ++j) {
        const std::string name = "PortID_" + std::to_string(j);
        const tinyxml2::XMLElement* port = hub->FirstChildElement(name.c_str());
        const char* type = port != nullptr ? port->Attribute("Type") : nullptr;
        if (type != nullptr && std::string_view(type) == "Sonar") {
            // Both lists must grow together, because FindClosest uses one index for both.
            m_Distances.push_back(0);
            m_Positions.push_back({});
        }
    }
    return 0;
}

void SensorClient::Stop()
{
    EndLoop();
    JoinLoop();
}

void SensorClient::Run()
{
    {
        std::lock_guard lock(m_Mutex);
        m_Voltage = -1;
        m_Current = -1;
        m_ClosestDistance = -1;
    }
    RunRequestLoop(kLoop,
                   {[this] { return BuildRequest(); },
                    {},
                    [this](std::string_view reply) { ParseReply(reply); },
                    [this] { m_ExtraWarned = false; }});
}

void SensorClient::ParseReply(std::string_view reply)
{
    int extra = 0;
    {
        std::lock_guard lock(m_Mutex);
        GenericReply parsed{m_Distances, m_Positions, m_ReportedContour};
        ParseGenericReply(reply, parsed);
        m_Voltage = parsed.voltage;
        m_Current = parsed.current;
        extra = parsed.extraDistances;
    }
    // Must come after the block above: FindClosest locks m_Mutex itself, and a std::mutex cannot
    // be locked twice by one thread.
    FindClosest();
    if (extra > 0 && !m_ExtraWarned) {
        m_ExtraWarned = true;
        Log::instance()->addInternal(Logging::LogLevel::WARN,
                                     "SensorClient %s: more distance readings than Sonar ports, %d ignored",
                                     m_Name.c_str(), extra);
    }
}

void SensorClient::FindClosest()
{
    std::lock_guard lock(m_Mutex);
    // Slot 0 always replaces the stored minimum, so an old 300 does not outlive new readings of
    // 900 and 700. Equal distances keep the first slot; without slots the old values stay.
    for (std::size_t i = 0; i < m_Distances.size(); ++i)
        if (i == 0 || m_Distances[i] < m_ClosestDistance) {
            m_ClosestDistance = m_Distances[i];
            m_ClosestPosition = m_Positions[i];
        }
}

SensorClient::Values SensorClient::GetValues() const
{
    std::lock_guard lock(m_Mutex);
    return {m_Distances, m_Positions, m_Voltage, m_Current, m_ClosestDistance, m_ClosestPosition, m_ReportedContour};
}

} // namespace Zorvan::Sensors
