#include "platform/SensorMaster.h"

#include "core/Log.h"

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
