/*
 * Holds the project file's path and a one-shot notice that the file was written; reading reports a
 * serious failure, and the save calls do nothing.
 */
#include "config/ProjectManager.h"

#include "config/StateSingleton.h"
#include "core/Log.h"

#include <filesystem>
#include <utility>

namespace Zorvan {

// The name is taken from m_Path, not from the moved-from parameter, which relies on m_Path being
// declared before m_FileName.
ProjectManager::ProjectManager(std::string path)
    : m_Path(std::move(path)), m_FileName(std::filesystem::path(m_Path).filename().string())
{
}

void ProjectManager::ScheduleProjectFileUpdateNotification()
{
    std::lock_guard lock(m_Mutex);
    m_NotificationScheduled = true;
}

bool ProjectManager::IsProjectFileUpdateNotificationScheduled()
{
    std::lock_guard lock(m_Mutex);
    // Read and cleared under one lock, so a notice arriving meanwhile waits for the next call. Two
    // notices before a call yield a single true.
    const bool scheduled = m_NotificationScheduled;
    m_NotificationScheduled = false;
    return scheduled;
}

void ProjectManager::SetCloud(std::shared_ptr<Cloud::MqttClient> cloud)
{
    std::lock_guard lock(m_Mutex);
    m_Cloud = std::move(cloud);
}

int ProjectManager::ReadProjectFile(const std::shared_ptr<RobotMaster>&)
{
    std::error_code error;
    // A folder in the file's place also counts as not found.
    const char* reason = std::filesystem::is_regular_file(m_Path, error) ? "11 project reading not available"
                                                                         : "4 project file not found";
    Log::instance()->addInternal(Logging::LogLevel::FATAL, "ProjectManager: '%s': %s", m_Path.c_str(), reason);
    StateSingleton::SetSeriousFail(reason);
    return 1;
}

void ProjectManager::QueueUpdateProjectFile() {}

void ProjectManager::UpdateConfiguration(const std::shared_ptr<RobotMaster>&, bool) {}

} // namespace Zorvan
