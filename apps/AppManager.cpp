#include "apps/AppManager.h"

#include "config/StateSingleton.h"
#include "core/Log.h"

#include <filesystem>
#include <vector>

namespace Zorvan::Apps {

namespace {

std::mutex& InstanceMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Managers replaced by ResetInstance stay alive (another thread may still
// hold the pointer) and reachable.
std::vector<std::unique_ptr<AppManager>>& Retired()
{
    static std::vector<std::unique_ptr<AppManager>> retired;
    return retired;
}

} // namespace

std::atomic<AppManager*> AppManager::m_instance{nullptr};

AppManager* AppManager::Instance()
{
    if (AppManager* manager = m_instance.load(std::memory_order_acquire))
        return manager;
    std::lock_guard lock(InstanceMutex());
    if (AppManager* manager = m_instance.load(std::memory_order_acquire))
        return manager;
    auto* manager = new AppManager();
    Retired().emplace_back(manager);
    m_instance.store(manager, std::memory_order_release);
    return manager;
}

void AppManager::ResetInstance()
{
    std::lock_guard lock(InstanceMutex());
    m_instance.store(nullptr, std::memory_order_release);
}

void AppManager::LoadApps()
{
    const std::filesystem::path folder = StateSingleton::Instance().m_RootPath / "Data" / "Apps";
    std::error_code error;
    int found = 0;
    if (std::filesystem::is_directory(folder, error))
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            if (entry.is_directory(error))
                ++found;
    Log::instance()->addInternal(Logging::LogLevel::INFO, "AppManager: %d app folder(s) found, none loaded", found);
}

void AppManager::StartGrpcServer(const std::string& address, int port, UpdateRobotStateFunction updateRobotState,
                                 WaitForNewRobotStateFunction waitForNewRobotState, GetVariableFunction getVariable,
                                 std::weak_ptr<RobotMaster> robotMaster, std::weak_ptr<ProjectManager> projectManager)
{
    {
        std::lock_guard lock(m_Mutex);
        m_Server = ServerArguments{address,
                                   port,
                                   std::move(updateRobotState),
                                   std::move(waitForNewRobotState),
                                   std::move(getVariable),
                                   std::move(robotMaster),
                                   std::move(projectManager)};
        m_ServerStarted = true;
    }
    Log::instance()->addInternal(Logging::LogLevel::INFO, "AppManager: app interface %s:%d (not served yet)",
                                 address.c_str(), port);
}

bool AppManager::IsGrpcServerStarted() const
{
    std::lock_guard lock(m_Mutex);
    return m_ServerStarted;
}

AppManager::ServerArguments AppManager::GetServerArguments() const
{
    std::lock_guard lock(m_Mutex);
    return m_Server;
}

void AppManager::EnableApp(const std::string& name)
{
    const std::shared_ptr<App> app = GetApp(name);
    if (!app) {
        Log::instance()->addInternal(Logging::LogLevel::WARN, "AppManager: cannot enable unknown app '%s'",
                                     name.c_str());
        return;
    }
    app->m_Enabled.store(true);
    if (m_RegisterAppCallback)
        m_RegisterAppCallback(name);
    if (m_ProjectChangedCallback)
        m_ProjectChangedCallback();
}

std::shared_ptr<App> AppManager::GetApp(const std::string& name) const
{
    std::lock_guard lock(m_Mutex);
    const auto found = m_Apps.find(name);
    return found == m_Apps.end() ? nullptr : found->second;
}

void AppManager::ForEachEnabledApp(const std::function<void(const App& app)>& visit) const
{
    std::vector<std::shared_ptr<App>> apps;
    {
        std::lock_guard lock(m_Mutex);
        for (const auto& [name, app] : m_Apps)
            apps.push_back(app);
    }
    for (const auto& app : apps)
        if (app->m_Enabled.load())
            visit(*app);
}

void AppManager::StopAllApps() { m_StopAllCount.fetch_add(1); }

std::shared_ptr<App> AppManager::AddApp(const std::string& name)
{
    std::lock_guard lock(m_Mutex);
    std::shared_ptr<App>& app = m_Apps[name];
    if (!app)
        app = std::make_shared<App>(name);
    return app;
}

} // namespace Zorvan::Apps
