#include "navigation/NavigationMaster.h"

#include "core/Log.h"
#include "platform/PlatformKinematic.h"

#include <filesystem>
#include <stdexcept>

namespace Zorvan::Navigation {

NavigationMaster& NavigationMaster::Instance()
{
    static NavigationMaster instance;
    return instance;
}

void NavigationMaster::Init(const std::string& file, std::shared_ptr<MobilePlatform::PlatformKinematic> platform,
                            bool quiet)
{
    std::lock_guard lock(m_Mutex);
    m_File = file;
    m_Platform = std::move(platform);
    if (!quiet)
        Log::instance()->addInternal(Logging::LogLevel::INFO, "NavigationMaster: configuration \"%s\"", file.c_str());
}

void NavigationMaster::Start() { m_Started.store(true); }

void NavigationMaster::Stop() { m_Started.store(false); }

void NavigationMaster::Shutdown()
{
    Log::addInfo("NavigationMaster: Shutdown");
    m_Started.store(false);
}

void NavigationMaster::UpdateConfiguration(std::string& file)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error))
        throw std::runtime_error("platform file not found: " + file);
    {
        std::lock_guard lock(m_Mutex);
        m_LastUpdated = file;
    }
    ++m_UpdateCount;
}

std::string NavigationMaster::GetLastUpdated() const
{
    std::lock_guard lock(m_Mutex);
    return m_LastUpdated;
}

std::string NavigationMaster::GetFile() const
{
    std::lock_guard lock(m_Mutex);
    return m_File;
}

std::shared_ptr<MobilePlatform::PlatformKinematic> NavigationMaster::GetPlatform() const
{
    std::lock_guard lock(m_Mutex);
    return m_Platform;
}

} // namespace Zorvan::Navigation
