#pragma once
// One installed app: the description read from its folder's zvapp.xml (name,
// vendor, version, executables, function templates with typed parameters),
// the interface version the app reported, its enabled and running flags and
// its UI document.
//
// Threads: [any]. Name, vendor, version, folder, executables and function
// templates never change after construction. The flags are atomics; the
// reported version is guarded by its own mutex, the UI document by
// m_UiMutex. Start and Stop are serialised by the app's own mutex.
// While the app runs, one monitor thread per app keeps its executables
// running as child processes, logs their output and aborts the pending
// function calls whenever one is down; function calls are guarded by the
// function mutex, and their callbacks run with it held.
//
// The sources are split by concern:
//   App.cpp              the description, the function templates and the
//                        calls read from them, the reported version
//   AppUi.cpp            the UI document and the UI elements' state
//   AppSupervision.cpp   the monitor thread and the child processes
//   AppFunctionCalls.cpp function calls, events and their answers

#include "apps/AppControlGroup.h"
#include "apps/AppOutputBudget.h"
#include "apps/UIElement.h"
#include "apps/proto/zorvanapp.pb.h"

#include "core/Clock.h"
#include "core/Log.h"
#include "core/Process.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace Zorvan::Configuration {
class Configuration;
}

namespace Zorvan::Apps {

class AppProcessOwner;
struct TokenProcess;

class App {
public:
    static constexpr std::string_view CONFIG_FILE_NAME = "zvapp.xml";
    // Parameter names a function may not declare (exactly, case-sensitive).
    static constexpr std::string_view INVALID_PARAM_NAMES[] = {"name", "app", "Nr"};

    enum AppFunctionResult : int { DONE = 0, ABORTED = 1, FAILED = 2 };

    // The app's UI document and the file it came from.
    struct UiXmlState {
        std::shared_ptr<tinyxml2::XMLDocument> document;
        std::filesystem::path file;
    };

    // One executable of the app, kept running by the monitor thread while
    // the app runs.
    struct Process {
        // [any] A file or folder was at the path when the app was loaded.
        bool exists = false;
        // [any] The monitor last found the child alive; false after it
        // ended, after a failed start and after stopping.
        std::atomic<bool> running{false};
        // The rest belongs to the monitor thread.
        std::unique_ptr<System::Process> child;
        // Watches the child's end (pidfd), so the monitor wakes at once;
        // -1 without one.
        int exitFd = -1;
        // The app token of the child's start and the child's start time;
        // what its programs left when it ended is ended before it starts
        // again.
        std::string token;
        unsigned long long tokenStart = 0;
        // The control group of the child's start (inside the app's), which
        // it and every program it starts are in; empty without groups.
        std::optional<ControlGroup> group;
        // Back-off exponent n: the next restart waits min(500 ms * 2^n, 30 s)
        // from the last start.
        unsigned restartCount = 0;
        SteadyTime lastStart{};
        // Text after the last line feed of each stream, kept across restarts
        // (at most OutputLineCap bytes); set while the rest of a line logged
        // cut is passed over up to its line feed.
        std::string stdoutRest;
        std::string stderrRest;
        bool stdoutCutting = false;
        bool stderrCutting = false;
    };

    // Outcome of a function call: DONE and ABORTED with an empty text,
    // FAILED with the app's reason.
    using FunctionCallback = std::function<void(AppFunctionResult result, const std::string& reason)>;
    // A queued event with the action streams that have received it and
    // those that were connected when it was queued and still owe it.
    struct EventCounter {
        zorvanapp::Event event;
        std::set<const void*> deliveredTo;
        std::set<const void*> owedTo;
        // Queued while no stream was registered (m_ConnectionCount set
        // directly): it leaves once as many streams as are counted have it.
        bool counted = false;
    };
    // Calls an app may have queued for its action streams; a further call
    // is refused, so an app that stops reading never grows memory.
    static constexpr std::size_t MaxQueuedCalls = 256;

    // Supervision constants.
    static constexpr std::chrono::milliseconds PollTime{500};
    static constexpr std::chrono::milliseconds RestartDelayBase{500};
    static constexpr std::chrono::milliseconds RestartDelayCap{30000};
    static constexpr std::chrono::seconds DefaultStopGrace{3};
    // How often a due start looks again whether the processes an earlier
    // run left have been ended (AppProcessOwner::LeftProcessesEnded).
    static constexpr std::chrono::milliseconds LeftProcessesPoll{20};
    // An output line is logged cut at this length (followed by
    // OutputCutMark); the rest of it is passed over. How much output
    // reaches the log at all: AppOutputBudget.
    static constexpr std::size_t OutputLineCap = 4096;
    static constexpr std::string_view OutputCutMark = " [cut]";
    static constexpr const char* DefaultInterfaceAddress = "localhost:5000";
    // One read of an output pipe per pass.
    static constexpr std::size_t ReadSize = 16 * 1024;

    class ParameterInvalidName : public std::invalid_argument {
    public:
        explicit ParameterInvalidName(const std::string& name);
        const std::string m_Name;
    };
    class ParameterMissing : public std::invalid_argument {
    public:
        ParameterMissing(const std::string& name, zorvanapp::AppFunction_Parameter::ValueCase type);
        const std::string m_Name;
        const zorvanapp::AppFunction_Parameter::ValueCase m_Type;
    };
    class ParameterInvalidType : public std::invalid_argument {
    public:
        ParameterInvalidType(const std::string& name, zorvanapp::AppFunction_Parameter::ValueCase type);
        const std::string m_Name;
        const zorvanapp::AppFunction_Parameter::ValueCase m_Type;
    };
    class FunctionNotDefined : public std::invalid_argument {
    public:
        FunctionNotDefined(const std::string& function, const App& app);
        const std::string m_Function;
    };

    using FunctionTemplates = std::vector<std::unique_ptr<const zorvanapp::AppFunction>>;

    // Templates of one name after the first and null templates are dropped;
    // so are repeated executable paths.
    App(std::string name, std::string vendor, std::string version,
        const std::vector<std::filesystem::path>& executables, FunctionTemplates functions,
        std::filesystem::path folder, UiXmlState ui = {});
    // Tests and the registry's own records: an app with a name and a folder
    // only.
    explicit App(std::string name, std::filesystem::path folder = {});
    // Stops the monitor thread when it still runs.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The app described by the App section of a description; empty (with an
    // ERROR line) when the name is empty or not one plain name. Missing
    // required attributes raise ParameterNotFoundException, a reserved
    // parameter name ParameterInvalidName.
    static std::shared_ptr<App> FromConfig(const std::shared_ptr<Configuration::Configuration>& appConfig,
                                           const std::filesystem::path& folder);
    // The App section of folder's description, as loading reads it;
    // std::runtime_error "Did not find \"zvapp.xml\"." or "No \"App\" tag in
    // \"zvapp.xml\"." (not exactly one), the reader's error for a file that
    // does not parse.
    static std::shared_ptr<Configuration::Configuration> ReadDescription(const std::filesystem::path& folder);
    // Why name cannot be an app's name ("" when it can): empty, or not one
    // plain name.
    static std::string NameProblem(const std::string& name);
    static std::unique_ptr<const zorvanapp::AppFunction>
    FunctionFromConfig(const std::shared_ptr<Configuration::Configuration>& functionConfig);
    // A call of the function a program command names ("Name"), its
    // parameters from "Param_<name>".
    std::shared_ptr<zorvanapp::AppFunction>
    AppFunctionInstanceFromConfig(const std::shared_ptr<Configuration::Configuration>& commandConfig) const;

    const std::string& GetName() const { return m_Name; }
    const std::string& GetVendor() const { return m_Vendor; }
    const std::string& GetVersion() const { return m_Version; }
    const std::filesystem::path& GetFolder() const { return m_Folder; }
    const std::map<std::filesystem::path, Process>& GetProcesses() const { return m_Processes; }
    const zorvanapp::AppFunction* GetFunction(const std::string& name) const;
    std::vector<std::string> GetFunctionNames() const;
    // Text of the description file; std::runtime_error when unreadable.
    std::string GetConfigurationXml() const;

    // Keeps the lowest version ever reported.
    void UpdateAPIVersion(int major, int minor, int patch);
    // Nothing reported, or the lowest report at most 15.0.2.
    bool IsAPIVersionCompatible() const;
    // False when none was reported.
    bool GetAPIVersion(int& major, int& minor, int& patch) const;

    // [setup] Loads the UI document from file; missing or malformed (no
    // root element, or text beside it): an empty document.
    void LoadUi(const std::filesystem::path& file);
    // Text of the UI document; "" without one.
    std::string GetXmlUIDefinition() const;

    // ---- UI state [front end] ------------------------------------------------
    // Per action stream: the state-change time of the last update sent for
    // each element name.
    using SentTimes = std::map<std::string, SteadyTime>;
    // [setup] The clock of the elements' change times (empty: the steady
    // clock); set before the first change.
    void SetUiClock(ClockFunction clock);
    // Calls visit for every saved element in name order, under the UI lock
    // (visit may call back into the app).
    void
    ForEachSavedUIElement(const std::function<void(const std::string& name, const UIElement& element)>& visit) const;
    // Applies one change from the app or an operator to the element's state
    // and to the document; problems are logged.
    void SaveUIChange(const zorvanapp::AppUIElement& update);
    // Appends the last update of every saved element this stream has not
    // received yet.
    void AddUpdatedUIElements(zorvanapp::Event& event, SentTimes& sentTimes) const;
    // Appends the current state of each saved element the action asks for.
    void AddRequestedUIElements(zorvanapp::Event& event, SentTimes& sentTimes,
                                const zorvanapp::AppAction& action) const;
    bool AddCurrentUIState(const std::string& name, SentTimes& sentTimes, zorvanapp::Event& event) const;
    bool AddNewUpdates(const UIElement& element, SentTimes& sentTimes, zorvanapp::Event& event) const;
    // Sets sentTimes' entry of a saved element to its last update time, so
    // that a stream's own change is not sent back to it; others: nothing.
    void MarkUIChangeSeen(const std::string& name, SentTimes& sentTimes);
    // The saved element, or a new one built from the document (the caller
    // holds the UI lock); std::runtime_error for an empty or unknown name.
    UIElement& GetCurrentUIState(const std::string& name);
    UIElement GetAppUIElementFromXML(const std::string& name) const;

    // ---- Supervision [any] ---------------------------------------------------
    // Starts the monitor thread and sets m_Running; a running app stays as
    // it is.
    void Start();
    // Clears m_Running and wakes the monitor, which sends SIGTERM to every
    // child; returns at once.
    void RequestStop();
    // RequestStop, then joins the monitor thread: it waits up to the stop
    // grace for all children (logging what they write meanwhile, within
    // the output budget), kills those left and reaps them.
    void Stop();
    // The monitor thread exists and m_Running is set.
    bool IsRunning() const;

    // [setup] Settings of the monitor, set before Start: the clock of the
    // restart back-off and of the stop's grace (empty: the steady clock);
    // the grace a child gets between SIGTERM and SIGKILL; the address of the
    // app interface handed to the children (empty, or giving an empty one:
    // "localhost:5000"); the idle pause
    // while no child is alive (empty: a wait that Stop interrupts; tests
    // step it).
    void SetMonitorClock(ClockFunction clock) { m_MonitorClock = std::move(clock); }
    void SetStopGrace(std::chrono::nanoseconds grace) { m_StopGrace = grace; }
    void SetInterfaceAddress(std::function<std::string()> address) { m_InterfaceAddress = std::move(address); }
    void SetIdleSleep(std::function<void(std::chrono::nanoseconds)> sleep) { m_IdleSleep = std::move(sleep); }
    // [setup] How much of its executables' output reaches the log (the
    // budget's default when not set); read on the monitor clock.
    void SetOutputLimits(const AppOutputBudget::Limits& limits) { m_OutputBudget = AppOutputBudget(limits); }
    // [setup] Who tells this app's processes (its children and every
    // program they start) from any other process (AppProcessRecord.h); an
    // app made outside a manager has the process's detached owner.
    void SetProcessOwner(std::shared_ptr<AppProcessOwner> owner);
    // [any] The monitor still runs or a process of this app is still there
    // (the app is stopping; its folder is still in use): one in its control
    // group, or one carrying its token.
    bool HasProcessesLeft() const;
    // [any] The app's control group (its processes are there while they
    // run); empty where the owner has no groups.
    const std::optional<ControlGroup>& GetControlGroup() const { return m_Group; }
    // The signal a child gets when the controller dies.
    static constexpr int ParentDeathSignal = SIGKILL;

    // ---- Function calls [any] ------------------------------------------------
    // Queues a call for the app's action streams and returns its id; ids
    // only grow over the App's life. The call counts as running while the
    // caller keeps call alive; callback gets its outcome exactly once (on
    // the thread that answers, aborts or, for a dropped call, never) and
    // must neither start nor answer calls of this app. Throws
    // std::runtime_error "app \"<name>\" is not connected" when no action
    // stream is open and "app \"<name>\" event queue full" when
    // MaxQueuedCalls wait already; nothing is queued then.
    std::int64_t StartAppFunction(const std::shared_ptr<const zorvanapp::AppFunction>& call, FunctionCallback callback);
    // An entry exists for id and its call object lives; an entry whose call
    // object has gone is erased without a callback.
    bool IsAppFunctionRunning(std::int64_t id);
    // Answers from the action stream; unknown ids are ignored.
    void FunctionIsDone(std::int64_t id);
    void FunctionIsFailed(std::int64_t id, const std::string& reason);
    // Answers every pending call ABORTED in ascending id order and drops
    // their queued events (the monitor, whenever an executable is down).
    void AbortRunningFunctions();
    // [front end; an action stream] Appends every queued event the stream has not had
    // yet and marks it delivered; an event every open stream has had leaves
    // the queue.
    void TakeNewEvents(const void* stream, std::vector<zorvanapp::Event>& events);
    // [front end; an action stream] A stream starts or stops taking events: counted in
    // m_ConnectionCount; a stream that goes owes nothing any more, and a
    // call that leaves the queue with it unreceived by any stream is
    // answered ABORTED.
    void RegisterActionStream(const void* stream);
    void UnregisterActionStream(const void* stream);
    // [front end; an action stream] Waits at most timeout for a call or a UI change
    // queued after seen was read from GetEventGeneration.
    std::uint64_t GetEventGeneration() const { return m_EventGeneration.load(std::memory_order_acquire); }
    void WaitForEvents(std::uint64_t seen, std::chrono::nanoseconds timeout);
    // Calls waiting for a stream now.
    std::size_t GetQueuedEventCount();
    // [any] The senders look at the app at once (after a disable).
    void WakeSenders() { NotifyEvents(); }

    // Set by the app manager: true from EnableApp to DisableApp, kept when
    // the shutdown stops all apps (the project records it).
    std::atomic<bool> m_Enabled{false};
    // Disables asked for (DisableAppAsync) or under way for this app (from
    // the request, before m_Running clears, until their hooks have run).
    std::atomic<int> m_Disabling{0};
    // Supervision flag: set by Start, cleared by Stop.
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_SplitScreen{false};
    // Server streams of this app that are open now.
    std::atomic<int> m_StreamCount{0};
    // Action streams of this app that are open now (function calls need
    // one).
    std::atomic<int> m_ConnectionCount{0};

private:
    void Monitor();
    // One pass over the executables: starts those due, returns the fds to
    // wait on and lowers nextDue to the earliest pending restart.
    void SuperviseProcesses(std::vector<pollfd>& fds, std::vector<Process*>& alive, SteadyTime& nextDue);
    void StartProcess(const std::filesystem::path& path, Process& process);
    // Reads what is there on one pipe and logs its complete lines.
    void LogOutput(Process& process, bool errorStream, const std::string& exec, std::size_t limit = ReadSize);
    void LogLines(std::string_view text, const std::string& exec, std::string& rest, bool& cutting,
                  Logging::LogLevel level);
    // One complete line (or the first OutputLineCap bytes of a longer one),
    // within the output budget.
    // size: the whole line's, of which line holds the first bytes.
    void LogLine(std::string_view line, std::size_t size, const std::string& exec, Logging::LogLevel level);
    // What the budget held back or cut, when a report is due (force: now).
    void ReportDroppedOutput(bool force);
    void StopProcesses();
    // The children being stopped, with their executables' paths.
    using Stopping = std::vector<std::pair<const std::filesystem::path*, Process*>>;
    // Until every child being stopped and every other process of the app
    // has ended, or deadline has passed on the monitor's clock.
    // With group: until it is empty too (what its processes start
    // meanwhile, a handler of SIGTERM at work, is waited for as well, and
    // killed with the rest after the grace).
    void WaitForStopped(const Stopping& stopping, std::vector<TokenProcess>& others, SteadyTime deadline,
                        const ControlGroup* group);
    // Ends what the programs of an ended child left (its token's carriers).
    void EndLeftovers(Process& process, const std::string& exec);
    // Running cleared and the monitor woken; the caller holds m_StartStopMutex.
    void WakeToStop();
    void WaitIdle(std::chrono::nanoseconds timeout);

    const std::string m_Name;
    const std::string m_Vendor;
    const std::string m_Version;
    const std::filesystem::path m_Folder;
    std::map<std::filesystem::path, Process> m_Processes;
    std::map<std::string, std::unique_ptr<const zorvanapp::AppFunction>> m_Functions;

    mutable std::mutex m_ApiMutex;
    bool m_ApiReported = false; // m_ApiMutex
    int m_ApiMajor = 0, m_ApiMinor = 0, m_ApiPatch = 0; // m_ApiMutex

    mutable std::recursive_mutex m_UiMutex;
    UiXmlState m_UiXml; // m_UiMutex
    std::map<std::string, UIElement> m_UIElements; // m_UiMutex
    ClockFunction m_UiClock;

    // Serialises Start and Stop: the enable operations, StopApp and
    // StopAllApps may reach one app from different threads.
    std::mutex m_StartStopMutex;
    std::thread m_MonitorThread; // m_StartStopMutex
    std::atomic<bool> m_MonitorAlive{false};
    // A pipe whose read end the monitor polls: RequestStop writes a byte.
    // Opened by Start, closed after the join.
    int m_WakeFds[2] = {-1, -1};
    ClockFunction m_MonitorClock;
    std::chrono::nanoseconds m_StopGrace{DefaultStopGrace};
    std::function<std::string()> m_InterfaceAddress;
    std::function<void(std::chrono::nanoseconds)> m_IdleSleep;
    // Set before Start (SetProcessOwner); read by any thread.
    std::shared_ptr<AppProcessOwner> m_Owner;
    std::string m_TokenPrefix;
    // The app's control group (made at a start, removed after a stop).
    std::optional<ControlGroup> m_Group;
    // Starts of executables so far (counted by the monitor thread), and
    // the start time of the first one's child (0: not known): every process
    // of the app started at or after it.
    std::atomic<unsigned long long> m_StartCount{0};
    std::atomic<unsigned long long> m_FirstStartTicks{0};
    // Output read from a pipe in one pass (the monitor's scratch buffer).
    std::string m_ReadBuffer;
    // A line as it is logged, control bytes escaped (the monitor's scratch).
    std::string m_ShownLine;
    // The monitor's: what of the output reaches the log.
    AppOutputBudget m_OutputBudget;

    // Function calls: pending entries by id and the events queued for the
    // action streams; both under m_FunctionMutex.
    struct RunningAppFunction {
        std::weak_ptr<const zorvanapp::AppFunction> function;
        FunctionCallback callback;
    };
    bool IsAppFunctionRunning_Implementation(std::int64_t id);
    void AnswerFunction(std::int64_t id, AppFunctionResult result, const std::string& reason);
    std::mutex m_FunctionMutex;
    std::map<std::int64_t, RunningAppFunction> m_RunningFunctions; // m_FunctionMutex
    std::deque<std::unique_ptr<EventCounter>> m_Events; // m_FunctionMutex
    std::int64_t m_NextCallId = 0; // m_FunctionMutex
    std::set<const void*> m_ActionStreams; // m_FunctionMutex
    // Wakes the senders: bumped and notified without the wake mutex, so
    // that the cycle never takes it (a lost wake-up costs one poll).
    void NotifyEvents();
    std::atomic<std::uint64_t> m_EventGeneration{0};
    std::mutex m_WakeMutex;
    std::condition_variable m_EventsQueued;
};

// The text without trailing blanks, tabs, line feeds, vertical tabs, form
// feeds and carriage returns.
std::string_view trimRight(std::string_view text);

// Every element of document whose "name" is name, depth first from the
// last child (later siblings come first); empty for an empty name.
std::deque<tinyxml2::XMLElement*> QueryXmlUIElements(const std::shared_ptr<tinyxml2::XMLDocument>& document,
                                                     const std::string& name);

} // namespace Zorvan::Apps
