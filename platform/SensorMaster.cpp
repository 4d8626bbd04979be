#include "platform/SensorMaster.h"

#include "core/Log.h"
#include "platform/sensors/TrackingSensor.h"

#include <filesystem>
#include <stdexcept>

namespace Zorvan {

SensorMaster& SensorMaster::Instance()
{
    static SensorMaster instance;
    return instance;
}

void SensorMaster::Init(const std::string& file, float cycleTimeMs)
{
    {
        std::lock_guard lock(m_Mutex);
        m_File = file;
    }
    m_CycleTimeMs.store(cycleTimeMs);
    Log::instance()->addInternal(Logging::LogLevel::INFO, "SensorMaster: configuration \"%s\"", file.c_str());
}

void SensorMaster::SetSafetyDistance(const std::array<float, 2>& distances)
{
    std::lock_guard lock(m_Mutex);
    m_SafetyDistance = distances;
}

bool SensorMaster::GetTrackingSensorActive() const
{
    const std::shared_ptr<Sensors::TrackingSensor> sensor = m_TrackingSensor.load();
    return sensor && sensor->IsRunning();
}

bool SensorMaster::GetTrackingSensorOnTarget() const
{
    const std::shared_ptr<Sensors::TrackingSensor> sensor = m_TrackingSensor.load();
    return sensor && sensor->GetTargetFound();
}

double SensorMaster::GetTrackingSensorDirection() const
{
    const std::shared_ptr<Sensors::TrackingSensor> sensor = m_TrackingSensor.load();
    return sensor ? sensor->GetDirection() : 0.0;
}

std::uint16_t SensorMaster::GetMarker() const
{
    const std::shared_ptr<Sensors::TrackingSensor> sensor = m_TrackingSensor.load();
    if (!sensor)
        return 0;
    const auto [first, second] = sensor->GetMarkerFound();
    return static_cast<std::uint16_t>((first ? 1u : 0u) | (second ? 0x100u : 0u));
}

void SensorMaster::SetTrackSelection(int selection)
{
    if (const std::shared_ptr<Sensors::TrackingSensor> sensor = m_TrackingSensor.load())
        sensor->m_TrackSelection.store(selection);
}

void SensorMaster::StartLoop() { m_LoopStarted.store(true); }

void SensorMaster::StopLoop() { m_LoopStarted.store(false); }

void SensorMaster::Stop()
{
    Log::addInfo("SensorMaster: Stop");
    m_LoopStarted.store(false);
}

void SensorMaster::Configure(std::string& file)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
        throw std::runtime_error("platform file not found: " + file);
    {
        std::lock_guard lock(m_Mutex);
        m_LastConfigured = file;
    }
    ++m_ConfigureCount;
}

CollisionOverrides SensorMaster::GetCollisionOverrides() const
{
    std::shared_lock lock(m_ScanLock);
    return m_CollisionOverrides;
}

void SensorMaster::SetCollisionOverrides(const CollisionOverrides& factors)
{
    std::unique_lock lock(m_ScanLock);
    m_CollisionOverrides = factors;
}

std::string SensorMaster::GetLastConfigured() const
{
    std::lock_guard lock(m_Mutex);
    return m_LastConfigured;
}

std::string SensorMaster::GetFile() const
{
    std::lock_guard lock(m_Mutex);
    return m_File;
}

std::array<float, 2> SensorMaster::GetSafetyDistance() const
{
    std::lock_guard lock(m_Mutex);
    return m_SafetyDistance;
}

} // namespace Zorvan
