#include "config/ProjectManager.h"

#include <filesystem>
#include <utility>

namespace Zorvan {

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
    const bool scheduled = m_NotificationScheduled;
    m_NotificationScheduled = false;
    return scheduled;
}

} // namespace Zorvan
