// The app manager itself: the process's instance, construction and
// destruction, its folders, loading and removing apps, and the gRPC server.
// The registry's lifecycle is in AppRegistry.cpp, the handlers in the
// App*.cpp files named after what they serve.

#include "apps/AppManager.h"

#include "apps/AppProcessRecord.h"

#include "core/Configuration.h"
#include "core/Filesystem.h"
#include "core/Log.h"

#include <grpcpp/resource_quota.h>

#include <algorithm>
#include <iomanip>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Zorvan::Apps {

using Logging::LogLevel;

const grpc::Status STATUS_CANCELLED_APP_NOT_ENABLED(grpc::StatusCode::CANCELLED, "app is not installed or enabled");
const grpc::Status STATUS_CANCELLED_NO_ROBOT_MASTER(grpc::StatusCode::CANCELLED, "robot master not available");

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
    // The log is made first, so that it outlives the retired managers,
    // which log as they go at exit.
    Log::instance();
    static std::vector<std::unique_ptr<AppManager>> retired;
    return retired;
}

// For a server address naming a unix socket, the address an app's process
// is given: a relative path made absolute (the processes run in their
// app's folder), an abstract name as it is. Empty for any other address.
std::optional<std::string> UnixSocketAddress(const std::string& address)
{
    if (address.starts_with("unix-abstract:"))
        return address;
    constexpr std::string_view Scheme = "unix:";
    if (!address.starts_with(Scheme))
        return std::nullopt;
    std::string_view path = std::string_view(address).substr(Scheme.size());
    // "unix:///run/x.sock": an empty authority before an absolute path.
    if (path.starts_with("//"))
        path.remove_prefix(2);
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), error);
    return std::string(Scheme) + (error ? std::string(path) : absolute.string());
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

AppManager::AppManager()
    : m_DataDirectory(std::filesystem::current_path() / "Data"), m_AppsDirectory(m_DataDirectory / "Apps"),
      m_TempDirectory(m_DataDirectory / Filesystem::AppsTempFolder),
      m_ProcessesDirectory(m_DataDirectory / Filesystem::AppsRecordsFolder),
      m_ProcessOwner(std::make_shared<AppProcessOwner>(m_ProcessesDirectory))
{
    // An earlier run that was killed may have left its apps running: they
    // would run twice beside the ones started now. Ending them takes their
    // grace; the start-up goes on meanwhile, and the apps' processes wait.
    if (const std::optional<ControlGroup>& group = m_ProcessOwner->RunGroup())
        Log::instance()->addInternal(LogLevel::INFO, "AppManager: App processes are held in control groups in \"%s\"",
                                     group->Folder().c_str());
    else
        Log::instance()->addInternal(LogLevel::WARN,
                                     "AppManager: App processes are known by their environment only (%s): a program "
                                     "an app starts with a cleared environment is not ended with the app",
                                     m_ProcessOwner->GroupProblem().c_str());
    m_ProcessOwner->StartEndingLeftProcesses(App::DefaultStopGrace);
    try {
        if (FinishUpdates())
            DeleteTempBaseDir();
        CreateTempBaseDir();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::WARN, "AppManager: Could not reset temporary app directory: %s",
                                     e.what());
    }
}

AppManager::~AppManager()
{
    StopGrpcServer();
    JoinWorkers(true);
    m_ProcessOwner->JoinEndingLeftProcesses();
    std::shared_lock lock(m_AppsMutex);
    for (const auto& [name, app] : m_Apps)
        app->RequestStop();
    for (const auto& [name, app] : m_Apps) {
        app->Stop();
        // An app kept elsewhere no longer asks this manager for its address.
        app->SetInterfaceAddress({});
        Log::instance()->addInternal(LogLevel::INFO, "Stopped App \"%s\".", name.c_str());
    }
}

void AppManager::RemoveControlGroup() { m_ProcessOwner->RemoveRunGroup(); }

void AppManager::DeleteTempBaseDir()
{
    std::error_code error;
    if (!std::filesystem::exists(m_TempDirectory, error))
        return;
    Log::instance()->addInternal(LogLevel::INFO, "AppManager: Removing temporary directory \"%s\"...",
                                 m_TempDirectory.c_str());
    std::filesystem::remove_all(m_TempDirectory, error);
    if (error)
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Failed remove temporary directory: %s",
                                     error.message().c_str());
}

std::filesystem::path AppManager::CreateTempBaseDir()
{
    std::filesystem::create_directories(m_AppsDirectory);
    std::filesystem::create_directory(m_TempDirectory);
    if (!std::filesystem::is_directory(m_TempDirectory))
        throw std::runtime_error("Failed to create temporary directory: \"" + m_TempDirectory.string() +
                                 "\" exists but is no directory");
    return m_TempDirectory;
}

void AppManager::LoadApps() { LoadApps(CheckFolderForApps(m_AppsDirectory)); }

void AppManager::LoadApps(const std::vector<std::filesystem::path>& folders)
{
    for (const auto& folder : folders)
        LoadApp(folder, false);
}

std::shared_ptr<App> AppManager::LoadApp(const std::filesystem::path& folder, bool replace)
{
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        return nullptr;
    // Any failure of one folder is logged with that folder; the next one
    // still loads.
    try {
        std::shared_ptr<App> app = LoadApp(App::ReadDescription(folder), folder, replace);
        if (app)
            app->LoadUi(folder / APP_UI_FILE_NAME);
        return app;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Can't load app in folder \"%s\": %s",
                                     std::filesystem::absolute(folder).c_str(), e.what());
        return nullptr;
    }
}

std::shared_ptr<App> AppManager::LoadApp(const std::shared_ptr<Configuration::Configuration>& appConfig,
                                         const std::filesystem::path& folder, bool replace)
{
    const std::filesystem::path absolute = std::filesystem::absolute(folder);
    std::shared_ptr<App> app;
    try {
        app = App::FromConfig(appConfig, absolute);
    } catch (const Configuration::Configuration::ParameterNotFoundException& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Could not load app from directory \"%s\": %s", absolute.c_str(),
                                     e.what());
        return nullptr;
    }
    if (!app) {
        Log::instance()->addInternal(LogLevel::ERROR, "Could not load app from directory \"%s\".", absolute.c_str());
        return nullptr;
    }
    std::unique_lock lock(m_AppsMutex);
    std::shared_ptr<App>& entry = m_Apps[app->GetName()];
    // One app per name: a replacement comes from the same folder.
    if (entry && (!replace || entry->GetFolder().lexically_normal() != app->GetFolder().lexically_normal())) {
        lock.unlock();
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Could not load app \"%s\": an app with the same name already "
                                     "exists!",
                                     app->GetName().c_str());
        return nullptr;
    }
    PrepareApp(*app);
    entry = app;
    return app;
}

void AppManager::PrepareApp(App& app)
{
    app.SetInterfaceAddress([this] { return InterfaceAddress(); });
    app.SetStopGrace(m_AppStopGrace);
    app.SetProcessOwner(m_ProcessOwner);
}

std::vector<std::filesystem::path> AppManager::CheckFolderForApps(const std::filesystem::path& folder) const
{
    Log::instance()->addInternal(LogLevel::INFO, "Checking %s for apps.", folder.c_str());
    std::vector<std::filesystem::path> found;
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) {
        Log::instance()->addInternal(LogLevel::WARN, "Apps folder \"%s\" not found", folder.c_str());
    } else {
        // A package's work folder lies in Temp itself.
        const bool own = Filesystem::IsAppManagerFolder(m_DataDirectory, folder);
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            // The manager's own folders are no apps, whatever they hold.
            if (!own && Filesystem::IsAppManagerFolder(m_DataDirectory, entry.path()))
                continue;
            try {
                // A link that leads out of the apps folder is no app of it.
                Filesystem::JoinInsideResolved(folder, name);
            } catch (const std::exception&) {
                continue;
            }
            if (entry.is_directory(error) && std::filesystem::exists(entry.path() / App::CONFIG_FILE_NAME, error))
                found.push_back(entry.path());
        }
        // Which of two same-named apps wins must not depend on the listing.
        std::sort(found.begin(), found.end());
    }
    if (found.empty()) {
        Log::instance()->addInternal(LogLevel::INFO, "No apps found");
    } else {
        Log::instance()->addInternal(LogLevel::INFO, "Found %d apps:", static_cast<int>(found.size()));
        for (const auto& path : found) {
            std::ostringstream quoted;
            quoted << std::quoted(path.filename().string());
            Log::instance()->addInternal(LogLevel::INFO, "\t%s", quoted.str().c_str());
        }
    }
    return found;
}

void AppManager::RemoveApp(const std::string& name)
{
    Log::instance()->addInternal(LogLevel::INFO, "AppManager: Removing app \"%s\"...", name.c_str());
    const std::shared_ptr<App> app = GetApp(name);
    if (!app) {
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Could not remove app \"%s\": app not found",
                                     name.c_str());
        return;
    }
    if (app->m_Running.load()) {
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Could not remove app \"%s\": app is enabled",
                                     name.c_str());
        return;
    }
    // Its processes still use the folder (a disable under way).
    if (app->HasProcessesLeft()) {
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Could not remove app \"%s\": app is still stopping",
                                     name.c_str());
        return;
    }
    const std::filesystem::path& folder = app->GetFolder();
    std::error_code error;
    SwapStep("removing");
    // Only a folder below the apps folder is ever deleted.
    if (!Filesystem::IsParentPath(m_AppsDirectory, folder) ||
        std::filesystem::absolute(folder).lexically_normal() ==
            std::filesystem::absolute(m_AppsDirectory).lexically_normal()) {
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Failed to remove directory \"%s\" of app \"%s\"",
                                     folder.c_str(), name.c_str());
    } else {
        std::filesystem::remove_all(folder, error);
        if (error)
            Log::instance()->addInternal(LogLevel::ERROR,
                                         "AppManager: Failed to remove directory \"%s\" of app \"%s\": %s",
                                         folder.c_str(), name.c_str(), error.message().c_str());
        else if (std::filesystem::exists(folder, error))
            Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Failed to remove directory \"%s\" of app \"%s\"",
                                         folder.c_str(), name.c_str());
        else
            Log::instance()->addInternal(LogLevel::INFO, "AppManager: Directory \"%s\" of app \"%s\" removed",
                                         folder.c_str(), name.c_str());
    }
    {
        std::unique_lock lock(m_AppsMutex);
        const auto found = m_Apps.find(name);
        if (found != m_Apps.end() && found->second == app)
            m_Apps.erase(found);
    }
    ::sync();
}

void AppManager::RemoveAppAsync(const std::string& name)
{
    RunWorker([this, name] { RemoveApp(name); });
}

bool AppManager::UnloadApp(const std::string& name)
{
    const std::shared_ptr<App> app = GetApp(name);
    if (!app)
        return true;
    if (app->m_Running.load()) {
        Log::instance()->addInternal(LogLevel::ERROR, "Could not unload app \"%s\", it is enabled", name.c_str());
        return false;
    }
    std::unique_lock lock(m_AppsMutex);
    m_Apps.erase(name);
    return true;
}

void AppManager::StartGrpcServer(const std::string& address, int port, UpdateRobotStateFunction updateRobotState,
                                 WaitForNewRobotStateFunction waitForNewRobotState, GetVariableFunction getVariable,
                                 std::weak_ptr<AppRobotLink> robot, std::weak_ptr<ProjectManager> projectManager)
{
    std::lock_guard lock(m_ServerMutex);
    if (m_Server)
        return;
    ConnectHandlers(std::move(updateRobotState), std::move(waitForNewRobotState), std::move(getVariable),
                    std::move(robot), std::move(projectManager));
    if (port < 1 || port > 65535) {
        Log::instance()->addInternal(LogLevel::ERROR, "port (\"%d\") is not in range [1 - 65535]. Using default %d",
                                     port, DefaultPort);
        port = DefaultPort;
    }

    grpc::ResourceQuota quota("zorvan-apps");
    quota.SetMaxThreads(MaxServerThreads);
    // A unix socket is named by its address alone, and the next port would
    // name the same one.
    const std::optional<std::string> unixAddress = UnixSocketAddress(address);
    const int attempts = unixAddress ? 1 : PortAttempts;
    for (int candidate = port; candidate < port + attempts && candidate <= 65535; ++candidate) {
        const std::string target = unixAddress ? address : address + ":" + std::to_string(candidate);
        grpc::ServerBuilder builder;
        // gRPC sets SO_REUSEPORT by default: a second server would then bind
        // beside one that already serves the port.
        builder.AddChannelArgument("grpc.so_reuseport", 0);
        builder.SetResourceQuota(quota);
        int bound = 0;
        builder.AddListeningPort(target, grpc::InsecureServerCredentials(), &bound);
        builder.RegisterService(this);
        std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
        if (server && bound != 0) {
            m_Server = std::move(server);
            {
                std::lock_guard address(m_AddressMutex);
                m_UnixAddress = unixAddress.value_or("");
            }
            m_Port.store(unixAddress ? 0 : candidate);
            Log::instance()->addInternal(LogLevel::INFO, "gRPC-Server listening on %s", target.c_str());
            return;
        }
        Log::instance()->addInternal(LogLevel::ERROR, "Could not start gRPC-Server on %s", target.c_str());
    }
    m_Port.store(-1);
}

std::string AppManager::InterfaceAddress() const
{
    {
        std::lock_guard lock(m_AddressMutex);
        if (!m_UnixAddress.empty())
            return m_UnixAddress;
    }
    const int port = GetPort();
    return port > 0 ? "localhost:" + std::to_string(port) : std::string();
}

void AppManager::ConnectHandlers(UpdateRobotStateFunction updateRobotState,
                                 WaitForNewRobotStateFunction waitForNewRobotState, GetVariableFunction getVariable,
                                 std::weak_ptr<AppRobotLink> robot, std::weak_ptr<ProjectManager> projectManager)
{
    m_RobotMaster = std::move(robot);
    m_ProjectManager = std::move(projectManager);
    m_UpdateRobotStateCallback = std::move(updateRobotState);
    m_WaitForNewRobotStateCallback = std::move(waitForNewRobotState);
    m_GetVariableCallback = std::move(getVariable);
}

void AppManager::StopGrpcServer()
{
    m_Running.store(false);
    std::lock_guard lock(m_ServerMutex);
    if (!m_Server)
        return;
    m_Server->Shutdown(WallClock::now() + ShutdownDeadline);
    m_Server->Wait();
    m_Server.reset();
    m_Port.store(-1);
    {
        std::lock_guard address(m_AddressMutex);
        m_UnixAddress.clear();
    }
    Log::instance()->addInternal(LogLevel::INFO, "Stopped gRPC server.");
}

std::shared_ptr<App> AppManager::IsAppRequestValid(const std::string& name) const
{
    std::shared_ptr<App> app = GetApp(name);
    if (!app) {
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: App '%s' is not known! Closing connection.",
                                     name.c_str());
        return nullptr;
    }
    // A call that comes after its app was disabled (as every app is during
    // the ordered shutdown) is a departure in progress, not a fault.
    if (!app->m_Running.load()) {
        Log::instance()->addInternal(LogLevel::INFO, "AppManager: App '%s' is disabled! Closing connection.",
                                     name.c_str());
        return nullptr;
    }
    return app;
}

} // namespace Zorvan::Apps
