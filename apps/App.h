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

#include "apps/UIElement.h"
#include "apps/proto/zorvanapp.pb.h"

#include "core/Clock.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace Zorvan::Configuration {
class Configuration;
}

namespace Zorvan::Apps {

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

    // One executable of the app (supervised once the app runs).
    struct Process {
        // A file or folder was at the path when the app was loaded.
        bool exists = false;
        bool running = false;
    };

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

    // [setup] Loads the UI document from file; missing or malformed: an
    // empty document.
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
    // The saved element, or a new one built from the document (the caller
    // holds the UI lock); std::runtime_error for an empty or unknown name.
    UIElement& GetCurrentUIState(const std::string& name);
    UIElement GetAppUIElementFromXML(const std::string& name) const;

    // Starts the monitor thread and sets m_Running; a running app stays as
    // it is.
    void Start();
    // Clears m_Running and joins the monitor thread.
    void Stop();
    // The monitor thread exists and m_Running is set.
    bool IsRunning() const;

    // Set by the app manager: true from EnableApp to DisableApp, kept when
    // the shutdown stops all apps (the project records it).
    std::atomic<bool> m_Enabled{false};
    // Supervision flag: set by Start, cleared by Stop.
    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_SplitScreen{false};
    // Server streams of this app that are open now.
    std::atomic<int> m_StreamCount{0};

private:
    void Monitor();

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
    std::mutex m_MonitorMutex;
    std::condition_variable m_MonitorWake;
    std::thread m_MonitorThread; // m_StartStopMutex
    std::atomic<bool> m_MonitorAlive{false};
};

// Every element of document whose "name" is name, depth first from the
// last child (later siblings come first); empty for an empty name.
std::deque<tinyxml2::XMLElement*> QueryXmlUIElements(const std::shared_ptr<tinyxml2::XMLDocument>& document,
                                                     const std::string& name);

} // namespace Zorvan::Apps
