#include "apps/AppManager.h"

#include "apps/AppConversions.h"
#include "apps/AppProcessRecord.h"
#include "apps/AppStreamSlot.h"

#include "core/Configuration.h"
#include "core/Filesystem.h"
#include "core/Log.h"
#include "hardware/HardwareProtocol.h"
#include "programs/ProgramMemory.h"

#include <grpcpp/resource_quota.h>

#include <algorithm>
#include <iomanip>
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

struct CountedStream {
    explicit CountedStream(std::atomic<int>& count) : m_Count(count) { m_Count.fetch_add(1); }
    ~CountedStream() { m_Count.fetch_sub(1); }
    std::atomic<int>& m_Count;
};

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
    // would run twice beside the ones started now.
    m_ProcessOwner->EndLeftProcesses(App::DefaultStopGrace);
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
    std::shared_lock lock(m_AppsMutex);
    for (const auto& [name, app] : m_Apps)
        app->RequestStop();
    for (const auto& [name, app] : m_Apps) {
        app->Stop();
        // An app kept elsewhere no longer asks this manager for its port.
        app->SetInterfacePort({});
        Log::instance()->addInternal(LogLevel::INFO, "Stopped App \"%s\".", name.c_str());
    }
}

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
    app.SetInterfacePort([this] { return GetPort(); });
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
    for (int candidate = port; candidate < port + PortAttempts && candidate <= 65535; ++candidate) {
        const std::string target = address + ":" + std::to_string(candidate);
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
            m_Port.store(candidate);
            Log::instance()->addInternal(LogLevel::INFO, "gRPC-Server listening on %s", target.c_str());
            return;
        }
        Log::instance()->addInternal(LogLevel::ERROR, "Could not start gRPC-Server on %s", target.c_str());
    }
    m_Port.store(-1);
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
    if (!app->m_Running.load()) {
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: App '%s' is disabled! Closing connection.",
                                     name.c_str());
        return nullptr;
    }
    return app;
}

void AppManager::EnableApp(const std::string& name)
{
    std::string key;
    {
        std::lock_guard lock(m_EnableMutex);
        const std::shared_ptr<App> app = GetApp(name);
        if (!app || app->m_Running.load())
            return;
        Log::instance()->addInternal(LogLevel::INFO, "AppManager: Enabling app \"%s\", version \"%s\"...", name.c_str(),
                                     app->GetVersion().c_str());
        app->m_Enabled.store(true);
        app->Start();
        key = app->GetName();
    }
    if (m_RegisterAppCallback)
        m_RegisterAppCallback(key);
    if (m_ProjectChangedCallback)
        m_ProjectChangedCallback();
}

void AppManager::DisableApp(const std::string& name)
{
    std::unique_lock lock(m_EnableMutex);
    const std::shared_ptr<App> app = GetApp(name);
    if (!app || !app->m_Running.load())
        return;
    // Counted before m_Running clears: an update waits for the whole
    // disable, hooks included.
    app->m_Disabling.fetch_add(1);
    struct Done {
        App& app;
        ~Done() { app.m_Disabling.fetch_sub(1); }
    } done{*app};
    Log::instance()->addInternal(LogLevel::INFO, "AppManager: Disabling app \"%s\"...", name.c_str());
    app->m_Enabled.store(false);
    // The app hears "app disabled" on its streams before it is stopped.
    app->WakeSenders();
    const SteadyTime deadline = ClockNow(m_DeadlineClock) + DisconnectGrace;
    while (app->m_ConnectionCount.load() > 0 && ClockNow(m_DeadlineClock) < deadline)
        DeadlinePause(std::chrono::milliseconds(2));
    app->Stop();
    lock.unlock();
    const std::string key = app->GetName();
    if (m_UnregisterAppCallback)
        m_UnregisterAppCallback(key);
    if (m_ProjectChangedCallback)
        m_ProjectChangedCallback();
}

void AppManager::RunWorker(std::function<void()> work)
{
    JoinWorkers(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m_WorkersMutex);
    m_Workers.emplace_back(std::thread([work = std::move(work), done] {
                               work();
                               done->store(true);
                           }),
                           done);
}

void AppManager::JoinWorkers(bool all)
{
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(m_WorkersMutex);
        for (auto it = m_Workers.begin(); it != m_Workers.end();) {
            // A worker never waits for itself (a hook it runs may stop the apps).
            if (it->first.get_id() != std::this_thread::get_id() && (all || it->second->load())) {
                finished.push_back(std::move(it->first));
                it = m_Workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::thread& worker : finished)
        worker.join();
}

void AppManager::EnableAppAsync(const std::string& name)
{
    RunWorker([this, name] { EnableApp(name); });
}

void AppManager::DisableAppAsync(const std::string& name)
{
    // Counted from the request on: an update asked for at once waits for
    // this disable rather than find the app still enabled.
    const std::shared_ptr<App> app = GetApp(name);
    struct Pending {
        std::shared_ptr<App> app;
        explicit Pending(std::shared_ptr<App> counted) : app(std::move(counted))
        {
            if (app)
                app->m_Disabling.fetch_add(1);
        }
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        ~Pending()
        {
            if (app)
                app->m_Disabling.fetch_sub(1);
        }
    };
    auto pending = std::make_shared<Pending>(app);
    RunWorker([this, name, pending = std::move(pending)]() mutable {
        DisableApp(name);
        pending.reset();
    });
}

void AppManager::EnableApps(const std::set<std::string>& names)
{
    for (const std::string& name : names)
        EnableApp(name);
}

void AppManager::StartApp(const std::string& name)
{
    std::shared_lock lock(m_AppsMutex);
    const auto found = m_Apps.find(name);
    if (found == m_Apps.end())
        return;
    App& app = *found->second;
    if (app.m_Running.load() && !app.IsRunning()) {
        Log::instance()->addInternal(LogLevel::INFO, "Starting App \"%s\", version \"%s\".", name.c_str(),
                                     app.GetVersion().c_str());
        app.Start();
    }
}

void AppManager::StartAllApps()
{
    std::shared_lock lock(m_AppsMutex);
    for (const auto& [name, app] : m_Apps)
        if (app->m_Running.load() && !app->IsRunning()) {
            Log::instance()->addInternal(LogLevel::INFO, "Starting App \"%s\", version \"%s\".", name.c_str(),
                                         app->GetVersion().c_str());
            app->Start();
        }
}

void AppManager::StopApp(const std::string& name)
{
    std::shared_lock lock(m_AppsMutex);
    const auto found = m_Apps.find(name);
    if (found == m_Apps.end())
        return;
    Log::instance()->addInternal(LogLevel::INFO, "Stopping App \"%s\".", name.c_str());
    found->second->Stop();
}

void AppManager::StopAllApps()
{
    m_StopAllCount.fetch_add(1);
    // An enable still under way would start its app after the others
    // stopped, and the process ends without destructors: nothing may be
    // left unjoined.
    JoinWorkers(true);
    std::shared_lock lock(m_AppsMutex);
    // Every app's children get SIGTERM before any app waits out its grace.
    for (const auto& [name, app] : m_Apps) {
        Log::instance()->addInternal(LogLevel::INFO, "Stopping App \"%s\".", name.c_str());
        app->RequestStop();
    }
    for (const auto& [name, app] : m_Apps)
        app->Stop();
}

bool AppManager::IsAppEnabled(const std::string& name) const
{
    const std::shared_ptr<App> app = GetApp(name);
    return app && app->m_Running.load();
}

std::shared_ptr<App> AppManager::GetApp(const std::string& name) const
{
    std::shared_lock lock(m_AppsMutex);
    const auto found = m_Apps.find(name);
    return found == m_Apps.end() ? nullptr : found->second;
}

std::shared_ptr<App> AppManager::TryGetApp(const std::string& name, bool& busy) const
{
    std::shared_lock lock(m_AppsMutex, std::try_to_lock);
    busy = !lock.owns_lock();
    if (busy)
        return nullptr;
    const auto found = m_Apps.find(name);
    return found == m_Apps.end() ? nullptr : found->second;
}

void AppManager::ForEachApp(const std::function<void(const std::shared_ptr<App>& app)>& visit) const
{
    std::vector<std::shared_ptr<App>> apps;
    {
        std::shared_lock lock(m_AppsMutex);
        for (const auto& [name, app] : m_Apps)
            apps.push_back(app);
    }
    for (const auto& app : apps)
        visit(app);
}

void AppManager::ForEachEnabledApp(const std::function<void(const App& app)>& visit) const
{
    ForEachApp([&visit](const std::shared_ptr<App>& app) {
        // The mark, not the running flag: the shutdown stops every app
        // before its last project save.
        if (app->m_Enabled.load())
            visit(*app);
    });
}

std::unordered_set<std::shared_ptr<App>> AppManager::GetEnabledApps(bool flag) const
{
    std::unordered_set<std::shared_ptr<App>> apps;
    std::shared_lock lock(m_AppsMutex);
    for (const auto& [name, app] : m_Apps)
        if (app->m_Running.load() == !flag)
            apps.insert(app);
    return apps;
}

void AppManager::SetSplitScreen(const std::string& name, bool on)
{
    std::shared_lock lock(m_AppsMutex);
    for (const auto& [key, app] : m_Apps) {
        if (on)
            app->m_SplitScreen.store(key == name);
        else if (key == name)
            app->m_SplitScreen.store(false);
    }
}

std::shared_ptr<App> AppManager::AddApp(const std::string& name)
{
    std::unique_lock lock(m_AppsMutex);
    std::shared_ptr<App>& app = m_Apps[name];
    if (!app) {
        app = std::make_shared<App>(name, m_AppsDirectory / name);
        PrepareApp(*app);
    }
    return app;
}

// ---- Robot state and program variables ---------------------------------------

grpc::Status AppManager::GetRobotStateStream(grpc::ServerContext* context, const zorvanapp::RobotStateRequest* request,
                                             grpc::ServerWriter<zorvanapp::RobotState>* writer)
{
    return ServeRobotStateStream(context, request, writer);
}

grpc::Status AppManager::ServeRobotStateStream(grpc::ServerContext* context,
                                               const zorvanapp::RobotStateRequest* request,
                                               grpc::ServerWriterInterface<zorvanapp::RobotState>* writer)
{
    const std::shared_ptr<App> app = IsAppRequestValid(request->app_name());
    if (!app)
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const StreamSlot slot(*app);
    if (!slot)
        return TooManyStreams(*app);
    const CountedStream counted(m_StateStreams);

    // One state and one message for the whole stream: after the first fill
    // the conversion only overwrites.
    DataTypes::RobotState state;
    zorvanapp::RobotState message;
    const zorvanapp::RobotState empty;
    // The protocol is fetched when the stream opens and after a wait that
    // saw no publication: fetching it takes the lock the cycle try-locks.
    std::shared_ptr<Hardware::HardwareProtocol> protocol;
    if (const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock())
        protocol = robot->GetHardwareProtocol();
    std::uint64_t sent = 0;
    bool first = true;
    bool published = false;
    while (m_Running.load() && !context->IsCancelled()) {
        const std::shared_ptr<AppRobotLink> robot = m_RobotMaster.lock();
        // One message per publication, the first at once. A stream that
        // fell behind (a slow reader) catches up by one message per
        // publication it missed, at most StreamBacklog of them.
        bool due = first || (!robot && published);
        if (robot) {
            const std::uint64_t count = robot->GetPublicationCount();
            if (first)
                sent = count;
            else if (count > sent) {
                sent = count - sent > StreamBacklog ? count : sent + 1;
                due = true;
            }
        }
        published = false;
        if (due) {
            first = false;
            if (m_UpdateRobotStateCallback)
                m_UpdateRobotStateCallback(state);
            bool written;
            if (robot) {
                Utils::convert_to_grpc_type(state, message, protocol);
                written = writer->Write(message);
            } else {
                written = writer->Write(empty);
            }
            // The app has gone.
            if (!written)
                break;
            continue;
        }
        if (m_WaitForNewRobotStateCallback) {
            published = m_WaitForNewRobotStateCallback(StreamPoll);
        } else {
            std::this_thread::sleep_for(StreamPoll);
        }
        if (!published && robot)
            protocol = robot->GetHardwareProtocol();
    }
    return grpc::Status::OK;
}

bool AppManager::ReadVariable(const std::string& requested, zorvanapp::ProgramVariable& message) const
{
    if (!m_GetVariableCallback)
        throw std::runtime_error("no program memory to read from");
    message.set_name(requested);
    const std::size_t dot = requested.find('.');
    try {
        if (dot == std::string::npos) {
            const Programs::MemoryPosition variable = m_GetVariableCallback(requested);
            if (variable.m_Type != Programs::MemoryPosition::TypePosition) {
                message.set_number(variable.m_Value);
                return true;
            }
            const DataTypes::RobotState& state = variable.m_State;
            auto* position = message.mutable_position();
            auto* joints = position->mutable_both()->mutable_robot_joints()->mutable_joints();
            for (std::size_t i = 0; i < 6; ++i)
                joints->Add(state.targetJointPos[i]);
            for (std::size_t i = 6; i < 9; ++i)
                position->add_external_joints(state.targetJointPos[i]);
            Utils::convert_to_grpc_type(state.tcp, *position->mutable_both()->mutable_cartesian());
            return true;
        }
        const std::string base = requested.substr(0, dot);
        const std::string component = Programs::ToLowerCase(requested.substr(dot + 1));
        const Programs::MemoryPosition variable = m_GetVariableCallback(base);
        if (variable.m_Type != Programs::MemoryPosition::TypePosition)
            throw Programs::ProgramMemory::VariableNotDefined(requested);
        const DataTypes::RobotState& state = variable.m_State;
        float a = 0.0f, b = 0.0f, c = 0.0f;
        state.tcp.GetABCDeg(&a, &b, &c);
        const DataTypes::Vector3 t = state.tcp.GetTranslation();
        static const std::map<std::string, int, std::less<>> joints = {{"a1", 0}, {"a2", 1}, {"a3", 2},
                                                                       {"a4", 3}, {"a5", 4}, {"a6", 5},
                                                                       {"e1", 6}, {"e2", 7}, {"e3", 8}};
        if (component == "x")
            message.set_number(t.x);
        else if (component == "y")
            message.set_number(t.y);
        else if (component == "z")
            message.set_number(t.z);
        else if (component == "a")
            message.set_number(a);
        else if (component == "b")
            message.set_number(b);
        else if (component == "c")
            message.set_number(c);
        else if (const auto joint = joints.find(component); joint != joints.end())
            message.set_number(state.targetJointPos[static_cast<std::size_t>(joint->second)]);
        else
            throw Programs::ProgramMemory::VariableNotDefined(requested);
        return true;
    } catch (const Programs::ProgramMemory::VariableNotDefined&) {
        return false;
    }
}

grpc::Status AppManager::GetProgramVariables(grpc::ServerContext* context,
                                             const zorvanapp::ProgramVariablesRequest* request,
                                             grpc::ServerWriter<zorvanapp::ProgramVariable>* writer)
{
    return ServeProgramVariables(context, request, writer);
}

grpc::Status AppManager::ServeProgramVariables(grpc::ServerContext* context,
                                               const zorvanapp::ProgramVariablesRequest* request,
                                               grpc::ServerWriterInterface<zorvanapp::ProgramVariable>* writer)
{
    // Variables steer programs: only an enabled app reads them.
    const std::shared_ptr<App> app = IsAppRequestValid(request->app_name());
    if (!app)
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    if (request->variable_names().empty())
        return grpc::Status::OK;
    const StreamSlot slot(*app);
    if (!slot)
        return TooManyStreams(*app);

    // A read that follows a write sees the written value: wait until the
    // cycle has applied pending writes of these names, but not for ever.
    const SteadyTime deadline = ClockNow(m_DeadlineClock) + PendingReadWait;
    while (m_PendingVariables.IsPending(request->variable_names())) {
        if (context->IsCancelled() || !m_Running.load())
            return grpc::Status::CANCELLED;
        if (ClockNow(m_DeadlineClock) >= deadline) {
            Log::instance()->addInternal(LogLevel::WARN,
                                         "GetProgramVariables: writes of app '%s' not applied within %d ms, answering "
                                         "with the stored values",
                                         request->app_name().c_str(), static_cast<int>(PendingReadWait.count()));
            break;
        }
        DeadlinePause(std::chrono::milliseconds(5));
    }

    zorvanapp::ProgramVariable message;
    for (const std::string& name : request->variable_names()) {
        if (!m_Running.load())
            break;
        message.Clear();
        try {
            if (ReadVariable(name, message))
                writer->Write(message);
        } catch (const std::exception& e) {
            Log::instance()->addInternal(LogLevel::ERROR, "Exception in GetProgramVariables: %s", e.what());
            return {grpc::StatusCode::CANCELLED, "exception in GetProgramVariables", e.what()};
        }
    }
    return grpc::Status::OK;
}

grpc::Status AppManager::SetProgramVariables(grpc::ServerContext* /*context*/,
                                             const zorvanapp::SetProgramVariablesRequest* request,
                                             zorvanapp::SetProgramVariablesResponse* /*response*/)
{
    if (!IsAppRequestValid(request->app_name()))
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    for (const zorvanapp::ProgramVariable& variable : request->variables()) {
        if (!m_Running.load())
            break;
        m_PendingVariables.SetVariable(variable);
    }
    return grpc::Status::OK;
}

} // namespace Zorvan::Apps
