#pragma once
// The app registry and the gRPC app service that running apps call.
//
// The manager derives from the service class generated from
// apps/proto/zorvanapp.proto; RPCs it does not override answer
// UNIMPLEMENTED. It reaches the robot through an AppRobotLink held by weak
// pointer and locked per call, and the published robot state through the
// two hooks StartGrpcServer takes.
//
// Threads: [setup] StartGrpcServer, LoadApps and the hooks (set before the
// server starts, never changed while it serves); [front end] the RPC
// handlers on the server's threads, several at once; [tick]
// UpdateProgramMemory; [any] the registry operations, StopGrpcServer and
// StopAllApps. The registry is guarded by a shared mutex that is never held
// while a hook runs; enabling and disabling are serialised by their own
// mutex.

#include "apps/App.h"
#include "apps/AppRobotLink.h"
#include "apps/AppStreamLimits.h"
#include "apps/PendingVariables.h"
#include "apps/proto/zorvanapp.grpc.pb.h"

#include "core/Clock.h"
#include "core/RobotState.h"
#include "programs/MemoryPosition.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace Zorvan {
class ProjectManager;
}

namespace Zorvan::Programs {
class ProgramMemory;
}

namespace Zorvan::Configuration {
class Configuration;
}

namespace Zorvan::Apps {

class AppProcessOwner;

enum class DialogType : int { INFO = 0, WARNING = 1, ERROR = 2 };

// CANCELLED "app is not installed or enabled".
extern const grpc::Status STATUS_CANCELLED_APP_NOT_ENABLED;
// CANCELLED "robot master not available".
extern const grpc::Status STATUS_CANCELLED_NO_ROBOT_MASTER;

// The interface's host type of a detected system type: LinuxGeneric and
// WSL are Linux_x86, Phytec and undetected ones Other.
zorvanapp::SystemInfo::SystemType SystemInfoType(int type);

class AppManager final : public zorvanapp::ZorvanApp::Service {
public:
    using UpdateRobotStateFunction = std::function<void(DataTypes::RobotState&)>;
    // Waits for the next publication of the control cycle, at most timeout;
    // false when none came.
    using WaitForNewRobotStateFunction = std::function<bool(std::chrono::nanoseconds timeout)>;
    // A copy of the named program variable; throws
    // Programs::ProgramMemory::VariableNotDefined for an unknown name.
    using GetVariableFunction = std::function<Programs::MemoryPosition(std::string_view name)>;

    static constexpr int DefaultPort = 5000;
    // Ports tried from the one asked for.
    static constexpr int PortAttempts = 10;
    // Server streams one app may hold open at once.
    static constexpr int MaxStreamsPerApp = 8;
    // Threads the server may run at once (every open stream holds one).
    static constexpr int MaxServerThreads = 64;
    // Of those, what the streams may hold together, and how many of them
    // may wait for their first message (at most FirstMessageWait each, then
    // they are ended): the others stay for the unary calls
    // (AppStreamLimits.h).
    static constexpr int MaxStreamThreads = 40;
    static constexpr int MaxSilentStreams = 16;
    static constexpr std::chrono::seconds FirstMessageWait{5};
    // [setup] Tests: a shorter wait for the first message.
    void SetFirstMessageWait(std::chrono::nanoseconds wait)
    {
        m_StreamLimits.SetLimits({MaxStreamThreads, MaxSilentStreams, wait});
    }
    // [any] The streams' share of the threads now (tests).
    const AppStreamLimits& StreamLimits() const { return m_StreamLimits; }
    // A stream's longest wait before it looks at its call and the running
    // flag again.
    static constexpr std::chrono::milliseconds StreamPoll{100};
    // Publications a robot-state stream that fell behind still sends a
    // message for (25 cycles of 4 ms); beyond that it skips to the latest.
    static constexpr std::uint64_t StreamBacklog = 25;
    // An action stream's sender looks for calls and UI changes at least
    // this often.
    static constexpr std::chrono::milliseconds SenderPoll{5};
    // How long a disable waits for the app to close its action streams
    // after their disconnect requests before its executables are stopped.
    static constexpr std::chrono::milliseconds DisconnectGrace{1000};
    // [setup] false: the sender only polls; true (default): a queued call
    // or UI change wakes it at once.
    void SetSenderWakesAtOnce(bool wake) { m_SenderWakes.store(wake); }
    // How long a variable read waits for pending writes of its names.
    static constexpr std::chrono::milliseconds PendingReadWait{1000};
    // How long the server's shutdown waits for calls in progress.
    static constexpr std::chrono::milliseconds ShutdownDeadline{2000};
    static constexpr const char* APP_DATA_DIR = "AppData";
    static constexpr const char* APP_UI_FILE_NAME = "ui.xml";

    // The process's manager, created on first use (also by the shutdown).
    static AppManager* Instance();
    // Tests: the next Instance() builds a fresh manager.
    static void ResetInstance();

    // Folders from the working directory: Data, Data/Apps, Data/Apps/Temp
    // (the last one emptied, after the updates an earlier run left half
    // done are completed or undone). App processes an earlier run of a
    // controller on this Data folder left are ended first (see
    // AppProcessRecord.h); nothing there stops the start. No server, port
    // -1, empty hooks.
    AppManager();
    // Ends every stream (running flag), shuts the server down within
    // ShutdownDeadline and stops every app.
    ~AppManager() override;
    AppManager(const AppManager&) = delete;
    AppManager& operator=(const AppManager&) = delete;

    // ---- Loading [setup, front end] -------------------------------------------

    // Loads every app folder below Data/Apps (CheckFolderForApps).
    void LoadApps();
    // Loads the folders in order; one that fails never stops the others.
    void LoadApps(const std::vector<std::filesystem::path>& folders);
    // The app of a folder, registered (replacing one of the same name from
    // the same folder when replace is set, never one of another folder);
    // empty when the folder holds no loadable app (logged).
    std::shared_ptr<App> LoadApp(const std::filesystem::path& folder, bool replace);
    std::shared_ptr<App> LoadApp(const std::shared_ptr<Configuration::Configuration>& appConfig,
                                 const std::filesystem::path& folder, bool replace);
    // The direct subfolders of folder that hold a zvapp.xml, in name order;
    // folders whose link leads out of folder are skipped, and so are the
    // manager's own folders (Temp, .processes).
    std::vector<std::filesystem::path> CheckFolderForApps(const std::filesystem::path& folder) const;
    // Deletes a disabled app's folder and forgets the app; not while the
    // app is still stopping (a process of it still there).
    void RemoveApp(const std::string& name);
    // The same on a thread of the manager's own (joined like the enable
    // workers); returns at once. A CRI client's reader never waits for the
    // folder's deletion and the disk's flush.
    void RemoveAppAsync(const std::string& name);
    // Forgets a disabled app (true, also for an unknown name); an enabled
    // one stays (false).
    bool UnloadApp(const std::string& name);

    // [setup] Serves the app interface on address:port; a port outside 1 to
    // 65535 becomes DefaultPort, a port that cannot be bound moves to the
    // next one, ten times at most; after that no server runs (port -1). An
    // address of a unix socket ("unix:<path>", "unix-abstract:<name>") has
    // no port: it is served as written, once (port 0 while it serves).
    void StartGrpcServer(const std::string& address, int port, UpdateRobotStateFunction updateRobotState,
                         WaitForNewRobotStateFunction waitForNewRobotState, GetVariableFunction getVariable,
                         std::weak_ptr<AppRobotLink> robot, std::weak_ptr<ProjectManager> projectManager);
    // [setup] The hooks and links the handlers use, without serving (the
    // fuzz targets call the handlers directly); StartGrpcServer sets them
    // too.
    void ConnectHandlers(UpdateRobotStateFunction updateRobotState, WaitForNewRobotStateFunction waitForNewRobotState,
                         GetVariableFunction getVariable, std::weak_ptr<AppRobotLink> robot,
                         std::weak_ptr<ProjectManager> projectManager);
    // [any] The port served; -1 when none.
    int GetPort() const { return m_Port.load(); }
    bool IsGrpcServerStarted() const { return GetPort() != -1; }
    // [any] Where an app's processes reach the interface: "localhost:<port>",
    // or the unix socket served (its path absolute: they run in their app's
    // folder); empty while no server runs.
    std::string InterfaceAddress() const;
    // [any] Ends the streams and shuts the server down (also done by the
    // destructor); the manager serves nothing afterwards.
    void StopGrpcServer();

    // [any] The app when it is registered and enabled; else an ERROR line
    // and empty.
    std::shared_ptr<App> IsAppRequestValid(const std::string& name) const;

    // ---- Registry [any] ------------------------------------------------------

    // Marks the app enabled and starts it, then runs the register-app and
    // the project-changed hooks; unknown or already running: nothing.
    void EnableApp(const std::string& name);
    // Clears the app's mark (its action streams send their disconnect
    // requests; the app gets DisconnectGrace to close them) and stops it,
    // then runs the unregister-app and the project-changed hooks; unknown
    // or not running: nothing.
    void DisableApp(const std::string& name);
    // The same on a thread of the manager's own (joined by the next call,
    // by StopAllApps and when the manager goes); returns at once.
    void EnableAppAsync(const std::string& name);
    void DisableAppAsync(const std::string& name);
    void EnableApps(const std::set<std::string>& names);
    // Starts the app (every app) that is marked running without a monitor
    // thread.
    void StartApp(const std::string& name);
    void StartAllApps();
    // Stops without hooks; the enabled mark stays (the project records it).
    void StopApp(const std::string& name);
    void StopAllApps();
    // [shutdown] After StopAllApps: removes the run's control group once
    // nothing of it runs (AppProcessOwner::RemoveRunGroup); the process
    // ends without the manager's destructor.
    void RemoveControlGroup();
    // [setup] The grace an app's children get between SIGTERM and SIGKILL
    // when the app stops, for the apps loaded from now on.
    void SetAppStopGrace(std::chrono::nanoseconds grace) { m_AppStopGrace = grace; }
    // How often StopAllApps ran (the shutdown's tests).
    int GetStopAllAppsCount() const { return m_StopAllCount.load(); }
    bool IsAppEnabled(const std::string& name) const;
    // The app, or empty when unknown.
    std::shared_ptr<App> GetApp(const std::string& name) const;
    // [tick] The same without waiting: busy is set (and the result empty)
    // while the registry is being changed.
    std::shared_ptr<App> TryGetApp(const std::string& name, bool& busy) const;
    // Calls visit for every app, or every app marked enabled, in name order
    // (on a copy of the registry, so visit may call back into the manager).
    void ForEachApp(const std::function<void(const std::shared_ptr<App>& app)>& visit) const;
    void ForEachEnabledApp(const std::function<void(const App& app)>& visit) const;
    // flag false: the running apps; true: the others.
    std::unordered_set<std::shared_ptr<App>> GetEnabledApps(bool flag) const;
    // on: only the named app keeps the split screen; off: the named app
    // loses it.
    void SetSplitScreen(const std::string& name, bool on);
    // Tests: adds an app with a name and a folder only.
    std::shared_ptr<App> AddApp(const std::string& name);

    // [front end] Queues one program-variable write for the next cycle.
    bool SetVariable(const zorvanapp::ProgramVariable& variable) { return m_PendingVariables.SetVariable(variable); }
    // [tick] Applies the queued writes; never waits for a gRPC thread (false:
    // a writer held the queue, nothing applied).
    bool UpdateProgramMemory(Programs::ProgramMemory& memory) { return m_PendingVariables.UpdateProgramMemory(memory); }

    // ---- Packages and backups [front end: requests; job thread: the rest] --

    using InstallSucceeded = std::function<void()>;
    using InstallFailed = std::function<void(const std::filesystem::path& package, const std::string& message)>;
    // The app name and the archive path relative to Data, or the app name
    // and the reason.
    using BackupFinished = std::function<void(const std::string& app, const std::string& text)>;

    // Installs (update: or updates) the apps of a package on a job thread of
    // the manager and returns at once; exactly one callback runs, on that
    // thread. A job that finds another one running fails at once with
    // "another app is still being processed".
    void InstallAppAsync(const std::filesystem::path& package, InstallSucceeded success, InstallFailed failure,
                         bool update);
    // Zips the named app's folder into a job folder below Data/Apps/Temp.
    void BackupAppAsync(const std::string& name, BackupFinished success, BackupFinished failure);
    // The job bodies; std::runtime_error with the reason. The package is a
    // name below Data (relative to it, or absolute inside it), links
    // followed; it is listed and checked before it is unpacked (which is
    // bounded by what is written) and the unpacked folder checked again
    // before anything moves. An install never replaces an app of the same
    // name from another folder; an update waits (at most StoppingWait) until
    // a disabled app's processes have ended and its disable has told the
    // clients. A package is placed whole or not at all: a failure removes
    // everything it placed (and puts updated apps back) before it is
    // reported.
    void InstallApp(const std::filesystem::path& package, bool update);
    void UpdateAppFromDirectory(const std::filesystem::path& source, const std::filesystem::path& target);
    std::filesystem::path BackupApp(const std::string& name);
    // Moves an unpacked app folder into place and makes its executables
    // executable.
    void InstallAppFromDirectory(const std::filesystem::path& source, const std::filesystem::path& target);
    // Every executable the folder's description names gets mode 0755; one
    // outside the folder is refused.
    void MakeBinariesExecutable(const std::filesystem::path& appFolder);
    // A new, empty job folder below Data/Apps/Temp.
    std::filesystem::path CreateTempUniqueDir();
    // The longest an update waits for a disabled app to have stopped.
    std::chrono::nanoseconds StoppingWait() const;
    // [tests] Called at each step of an update's swap: "assembling" (the
    // new folder partly made), "assembled", "aside" (the installed folder
    // moved aside), "swapped" (the new one in its place), "removed" (the old
    // one deleted); and "removing" before a removal deletes an app's
    // folder.
    void SetSwapStepHook(std::function<void(std::string_view step)> hook) { m_SwapStepHook = std::move(hook); }
    // Where the runs of app processes are recorded, below Data/Apps; no
    // package may bring a folder of this name.
    static constexpr const char* PROCESSES_DIR = ".processes";
    // [any] Who tells this manager's app processes from others.
    const std::shared_ptr<AppProcessOwner>& ProcessOwner() const { return m_ProcessOwner; }

    static constexpr std::uint64_t DefaultUploadSizeLimitBytes = 64ull * 1024 * 1024;
    static constexpr std::uint64_t DefaultPackageSizeLimitBytes = 256ull * 1024 * 1024;
    static constexpr std::size_t PackageEntryLimit = 10000;
    static constexpr std::size_t DownloadChunkBytes = 51200;
    // [setup] Settings: the largest upload, and the most bytes a package
    // may declare or unpack to.
    std::atomic<std::uint64_t> m_UploadSizeLimitBytes{DefaultUploadSizeLimitBytes};
    std::atomic<std::uint64_t> m_PackageSizeLimitBytes{DefaultPackageSizeLimitBytes};

    // [any] Robot-state streams being served now.
    int GetStateStreamCount() const { return m_StateStreams.load(); }

    // Hooks, installed by the start-up sequence.
    std::function<void()> m_ProjectChangedCallback;
    std::function<void(const std::string& app)> m_RegisterAppCallback;
    std::function<void(const std::string& app)> m_UnregisterAppCallback;
    std::function<void(const std::string& message, const std::string& title, DialogType type, const std::string& app)>
        m_ShowDialogCallback;

    // ---- RPC handlers [front end] -------------------------------------------

    // The action stream: the app's writes, answers and UI changes in; its
    // calls, UI updates and the disconnect request out. Served by the
    // handler thread and one sender thread, which share one write lock.
    grpc::Status RecieveActions(grpc::ServerContext* context,
                                grpc::ServerReaderWriter<zorvanapp::Event, zorvanapp::AppAction>* stream) override;
    grpc::Status GetRobotStateStream(grpc::ServerContext* context, const zorvanapp::RobotStateRequest* request,
                                     grpc::ServerWriter<zorvanapp::RobotState>* writer) override;
    grpc::Status GetProgramVariables(grpc::ServerContext* context, const zorvanapp::ProgramVariablesRequest* request,
                                     grpc::ServerWriter<zorvanapp::ProgramVariable>* writer) override;
    grpc::Status SetProgramVariables(grpc::ServerContext* context, const zorvanapp::SetProgramVariablesRequest* request,
                                     zorvanapp::SetProgramVariablesResponse* response) override;
    grpc::Status UploadFile(grpc::ServerContext* context, grpc::ServerReader<zorvanapp::UploadFileRequest>* reader,
                            zorvanapp::UploadFileResponse* response) override;
    grpc::Status DownloadFile(grpc::ServerContext* context, const zorvanapp::DownloadFileRequest* request,
                              grpc::ServerWriter<zorvanapp::DownloadFileResponse>* writer) override;

    // The streaming handlers on any stream of their message types: the
    // overrides above hand them the server's streams, the fuzz targets
    // streams of their own.
    using ActionStreamInterface = grpc::ServerReaderWriterInterface<zorvanapp::Event, zorvanapp::AppAction>;
    grpc::Status ServeActions(grpc::ServerContext* context, ActionStreamInterface* stream);
    grpc::Status ServeRobotStateStream(grpc::ServerContext* context, const zorvanapp::RobotStateRequest* request,
                                       grpc::ServerWriterInterface<zorvanapp::RobotState>* writer);
    grpc::Status ServeProgramVariables(grpc::ServerContext* context, const zorvanapp::ProgramVariablesRequest* request,
                                       grpc::ServerWriterInterface<zorvanapp::ProgramVariable>* writer);
    grpc::Status ServeUpload(grpc::ServerContext* context,
                             grpc::ServerReaderInterface<zorvanapp::UploadFileRequest>* reader,
                             zorvanapp::UploadFileResponse* response);
    grpc::Status ServeDownload(grpc::ServerContext* context, const zorvanapp::DownloadFileRequest* request,
                               grpc::ServerWriterInterface<zorvanapp::DownloadFileResponse>* writer);

    // Robot commands: the app check, then the robot link for the call.
    grpc::Status EnableMotors(grpc::ServerContext* context, const zorvanapp::EnableMotorsRequest* request,
                              zorvanapp::EnableMotorsResponse* response) override;
    grpc::Status ResetErrors(grpc::ServerContext* context, const zorvanapp::ResetErrorsRequest* request,
                             zorvanapp::ResetErrorsResponse* response) override;
    grpc::Status ReferenceJoints(grpc::ServerContext* context, const zorvanapp::ReferenceJointsRequest* request,
                                 zorvanapp::ReferenceJointsResponse* response) override;
    grpc::Status SetIOState(grpc::ServerContext* context, const zorvanapp::IOStateRequest* request,
                            zorvanapp::IOStateResponse* response) override;
    grpc::Status SetVelocityOverride(grpc::ServerContext* context, const zorvanapp::SetVelocityOverrideRequest* request,
                                     zorvanapp::SetVelocityOverrideResponse* response) override;
    grpc::Status SetTargetVelocity(grpc::ServerContext* context, const zorvanapp::TargetVelocityRequest* request,
                                   zorvanapp::TargetVelocityResponse* response) override;
    grpc::Status SetCapabilities(grpc::ServerContext* context, const zorvanapp::CapabilitiesRequest* request,
                                 zorvanapp::CapabilitiesResponse* response) override;
    grpc::Status ShowDialog(grpc::ServerContext* context, const zorvanapp::ShowDialogRequest* request,
                            zorvanapp::ShowDialogResponse* response) override;
    // The three program runners and the position interface.
    grpc::Status GetMotionState(grpc::ServerContext* context, const zorvanapp::GetMotionStateRequest* request,
                                zorvanapp::MotionState* response) override;
    // Queries: the published state and kinematics on the caller's own copy.
    grpc::Status GetTCP(grpc::ServerContext* context, const zorvanapp::GetTCPRequest* request,
                        zorvanapp::Matrix44* response) override;
    grpc::Status GetRobotState(grpc::ServerContext* context, const zorvanapp::RobotStateRequest* request,
                               zorvanapp::RobotState* response) override;
    grpc::Status TranslateJointToCart(grpc::ServerContext* context, const zorvanapp::JointToCartRequest* request,
                                      zorvanapp::JointToCartResponse* response) override;
    grpc::Status TranslateCartToJoint(grpc::ServerContext* context, const zorvanapp::CartToJointRequest* request,
                                      zorvanapp::CartToJointResponse* response) override;
    // The runners and the position interface; the reply is the motion state
    // after the change, request_successful whether it took effect.
    grpc::Status SetMotionInterpolator(grpc::ServerContext* context,
                                       const zorvanapp::MotionInterpolatorRequest* request,
                                       zorvanapp::MotionState* response) override;
    grpc::Status SetLogicInterpolator(grpc::ServerContext* context, const zorvanapp::LogicInterpolatorRequest* request,
                                      zorvanapp::MotionState* response) override;
    grpc::Status SetPositionInterface(grpc::ServerContext* context, const zorvanapp::PositionInterfaceRequest* request,
                                      zorvanapp::MotionState* response) override;
    // One-command motion on the move-to runner; its start is tried again
    // every MoveToStartPause while MoveToStartRetry has not passed.
    grpc::Status MoveTo(grpc::ServerContext* context, const zorvanapp::MoveToRequest* request,
                        zorvanapp::MotionState* response) override;
    static constexpr std::chrono::milliseconds MoveToStartRetry{60};
    static constexpr std::chrono::milliseconds MoveToStartPause{10};
    // [setup] The clock and the pause of MoveTo's start retries (tests);
    // empty: the steady clock and a sleep.
    void SetMoveToClock(ClockFunction clock, std::function<void(std::chrono::milliseconds)> sleep);
    // [setup] The clock and the pause of the waits with a deadline: a
    // disable's DisconnectGrace and a read's PendingReadWait (tests);
    // empty: the steady clock and a sleep.
    void SetDeadlineClock(ClockFunction clock, std::function<void(std::chrono::milliseconds)> pause);
    // Version, host, project and robot figures.
    grpc::Status GetSystemInfo(grpc::ServerContext* context, const zorvanapp::SystemInfoRequest* request,
                               zorvanapp::SystemInfo* response) override;
    // Statistics: waits at most PendingReadWait for queued parts-counter
    // writes.
    grpc::Status GetStatistics(grpc::ServerContext* context, const zorvanapp::StatisticsRequest* request,
                               zorvanapp::StatisticsResponse* response) override;
    // Files of the data tree; refusals answer inside the reply.
    grpc::Status ListFiles(grpc::ServerContext* context, const zorvanapp::ListFilesRequest* request,
                           zorvanapp::ListFilesResponse* response) override;
    grpc::Status RemoveFiles(grpc::ServerContext* context, const zorvanapp::RemoveFilesRequest* request,
                             zorvanapp::RemoveFilesResponse* response) override;

private:
    // One message for a requested name; false when the name reads as not
    // defined (unknown, a bad component, a component of a number).
    bool ReadVariable(const std::string& requested, zorvanapp::ProgramVariable& message) const;
    void RunWorker(std::function<void()> work);
    void JoinWorkers(bool all);
    // Hands a registered app the server's port and the stop grace.
    void PrepareApp(App& app);
    void DeleteTempBaseDir();
    std::filesystem::path CreateTempBaseDir();
    // [setup] Completes or undoes the swaps of updates an earlier run left
    // in Data/Apps/Temp; false when one could not be (Temp must stay).
    bool FinishUpdates();
    // What one install job placed, so that a failure can take it back.
    struct Placed {
        std::filesystem::path target;
        // Empty for a fresh install; an update's job folder, where the old
        // folder waits ("old") until the whole package is in.
        std::filesystem::path swap;
        // The installed app an update replaced ("" without a name).
        std::string oldName;
        std::shared_ptr<App> loaded;
    };
    // Every package folder is checked before any is placed: loadable, its
    // name not another folder's app, an updated app neither enabled nor
    // still stopping.
    void CheckPackageApps(const std::vector<std::filesystem::path>& folders, bool update);
    // Refuses ("app \"<name>\" is enabled", "... is still stopping") an
    // update of a registered app unless it has stopped; waits for a disable
    // under way at most StoppingWait.
    void WaitUntilStopped(const std::string& name);
    // The update up to its swap (the old folder kept in swap/old); the app
    // is unloaded. On failure the old app is back, whole and registered.
    Placed PlaceUpdate(const std::filesystem::path& source, const std::filesystem::path& target);
    // Removes the old folder of a placed update.
    void CommitUpdate(const Placed& placed);
    // Takes back what a failed job placed, newest first.
    void TakeBack(std::vector<Placed>& placed);
    void SwapStep(std::string_view step);
    // Flushes the file system of the apps folder before a swap.
    void SyncAppsFileSystem();

    static std::atomic<AppManager*> m_instance;

    const std::filesystem::path m_DataDirectory;
    const std::filesystem::path m_AppsDirectory;
    const std::filesystem::path m_TempDirectory;
    const std::filesystem::path m_ProcessesDirectory;
    const std::shared_ptr<AppProcessOwner> m_ProcessOwner;
    std::function<void(std::string_view step)> m_SwapStepHook;

    UpdateRobotStateFunction m_UpdateRobotStateCallback;
    WaitForNewRobotStateFunction m_WaitForNewRobotStateCallback;
    GetVariableFunction m_GetVariableCallback;
    std::weak_ptr<AppRobotLink> m_RobotMaster;
    std::weak_ptr<ProjectManager> m_ProjectManager;
    ClockFunction m_MoveToClock;
    std::function<void(std::chrono::milliseconds)> m_MoveToSleep;
    ClockFunction m_DeadlineClock;
    std::function<void(std::chrono::milliseconds)> m_DeadlinePause;
    // One pause of a wait with a deadline: the installed pause or a sleep.
    void DeadlinePause(std::chrono::milliseconds pause) const;

    std::atomic<bool> m_Running{true};
    std::atomic<bool> m_SenderWakes{true};
    std::chrono::nanoseconds m_AppStopGrace{App::DefaultStopGrace};
    std::mutex m_ServerMutex;
    std::unique_ptr<grpc::Server> m_Server; // m_ServerMutex
    AppStreamLimits m_StreamLimits{{MaxStreamThreads, MaxSilentStreams, FirstMessageWait}};
    std::atomic<int> m_Port{-1};
    mutable std::mutex m_AddressMutex;
    // The unix socket served, as the apps are given it; empty otherwise.
    std::string m_UnixAddress; // m_AddressMutex

    mutable std::shared_mutex m_AppsMutex;
    std::map<std::string, std::shared_ptr<App>, std::less<>> m_Apps; // m_AppsMutex
    std::mutex m_EnableMutex;

    PendingVariables m_PendingVariables;
    std::atomic<int> m_StateStreams{0};
    std::atomic<int> m_StopAllCount{0};
    std::mutex m_WorkersMutex;
    // Enable and disable workers with their done flags; m_WorkersMutex.
    std::vector<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> m_Workers;
    // One install or backup job at a time; only ever tried.
    std::mutex m_JobMutex;
};

// Gives file the mode 0755; std::runtime_error when it is missing or the
// mode cannot be set.
void MakeBinaryExecutable(const std::filesystem::path& file);

} // namespace Zorvan::Apps
