#pragma once
// The app registry and the gRPC app service. So far only what the start-up
// and the shutdown call: the apps folder is scanned but no app is loaded,
// the gRPC server keeps its arguments without listening, enabling an app
// marks a known app enabled and runs the hooks, stopping all apps stops
// nothing. Installing, supervising and the service itself come with the app
// manager's own work.
//
// Threads: [setup] LoadApps, StartGrpcServer, the hooks, EnableApp;
// [any] GetApp, StopAllApps (the ordered shutdown, on any thread), the
// counters. The registry and the stored arguments are guarded by m_Mutex,
// which is never held while a hook runs.

#include "core/RobotState.h"
#include "programs/MemoryPosition.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace Zorvan {
class RobotMaster;
class ProjectManager;
} // namespace Zorvan

namespace Zorvan::Apps {

enum class DialogType : int { INFO = 0, WARNING = 1, ERROR = 2 };

class App {
public:
    explicit App(std::string name) : m_Name(std::move(name)) {}
    const std::string& GetName() const { return m_Name; }
    bool IsRunning() const { return false; }

    std::atomic<bool> m_Enabled{false};
    // Written directly by the start-up sequence.
    std::atomic<bool> m_SplitScreen{false};

private:
    const std::string m_Name;
};

class AppManager {
public:
    using UpdateRobotStateFunction = std::function<void(DataTypes::RobotState&)>;
    using WaitForNewRobotStateFunction = std::function<void()>;
    // A copy of the named program variable; throws for an unknown name.
    using GetVariableFunction = std::function<Programs::MemoryPosition(std::string_view name)>;

    // What StartGrpcServer was given.
    struct ServerArguments {
        std::string address;
        int port = 0;
        UpdateRobotStateFunction updateRobotState;
        WaitForNewRobotStateFunction waitForNewRobotState;
        GetVariableFunction getVariable;
        std::weak_ptr<RobotMaster> robotMaster;
        std::weak_ptr<ProjectManager> projectManager;
    };

    // The one manager, created on first use (also by the shutdown).
    static AppManager* Instance();
    // Tests: the next Instance() builds a fresh manager.
    static void ResetInstance();

    AppManager(const AppManager&) = delete;
    AppManager& operator=(const AppManager&) = delete;

    // [setup] Scans the apps folder below the data folder (the state
    // object's root path joined with "Data/Apps"); logs how many folders it
    // found. No app is loaded yet.
    void LoadApps();
    // [setup] Keeps the arguments; no server is started yet, no port bound.
    void StartGrpcServer(const std::string& address, int port, UpdateRobotStateFunction updateRobotState,
                         WaitForNewRobotStateFunction waitForNewRobotState, GetVariableFunction getVariable,
                         std::weak_ptr<RobotMaster> robotMaster, std::weak_ptr<ProjectManager> projectManager);
    bool IsGrpcServerStarted() const;
    ServerArguments GetServerArguments() const;

    // [setup] Marks a known app enabled, then runs the register-app and the
    // project-changed hooks; an unknown name is logged and changes nothing.
    void EnableApp(const std::string& name);
    // The app, or empty when unknown.
    std::shared_ptr<App> GetApp(const std::string& name) const;
    // Calls visit for every enabled app, in name order (the registry is
    // copied first, so visit may call back into the manager).
    void ForEachEnabledApp(const std::function<void(const App& app)>& visit) const;
    // Stops every app (none runs yet); counted.
    void StopAllApps();
    int GetStopAllAppsCount() const { return m_StopAllCount.load(); }

    // Tests and the later loader: adds an app to the registry.
    std::shared_ptr<App> AddApp(const std::string& name);

    // Hooks, installed by the start-up sequence.
    std::function<void()> m_ProjectChangedCallback;
    std::function<void(const std::string& app)> m_RegisterAppCallback;
    std::function<void(const std::string& app)> m_UnregisterAppCallback;
    std::function<void(const std::string& message, const std::string& title, DialogType type, const std::string& app)>
        m_ShowDialogCallback;

private:
    AppManager() = default;

    static std::atomic<AppManager*> m_instance;

    mutable std::mutex m_Mutex;
    std::map<std::string, std::shared_ptr<App>> m_Apps; // m_Mutex
    ServerArguments m_Server; // m_Mutex
    bool m_ServerStarted = false; // m_Mutex
    std::atomic<int> m_StopAllCount{0};
};

} // namespace Zorvan::Apps
