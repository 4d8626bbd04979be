#pragma once
// The keeper of the project file (Data/Projects/<name>.prj): it reads the
// file once at start-up and configures the robot master, the state object
// and the front ends from it, keeps the operator-interface settings that
// clients change, saves the live configuration back into the file when the
// changes have settled, and edits single elements for CRI clients.
//
// The sources are split by concern:
//   ProjectManager.cpp  construction, setters, the save request and its
//                       debounce, the element edits, path checks
//   ProjectReader.cpp   ReadProjectFile: the file, the document and the
//                       order of the sections
//   ProjectRead*.cpp    the sections' readers (ProjectReadSections.h)
//   ProjectWriter.cpp   UpdateProjectFile, the gamepad configuration
//
// Files. Every write (save and edit) goes through a temporary file in the
// same folder that is flushed and renamed over the project file, so the
// file is always either the old or the new text. Path texts of the project
// (robot type, tool, programs, platform file, map, mission, trigger and
// referencing programs) are names below their data folder: absolute names
// and ".." are refused with a log line and treated like a missing file.
//
// Threads.
// [setup] the constructor, SetCloud, the hooks, SetClock and
//   SetSleepFunction, and ReadProjectFile, all on the main thread before the
//   CRI server, the Modbus server, the app manager and the main loop start.
// [save worker] UpdateConfiguration, each time the main loop asks for it
//   (try-locks the save lock and returns at once while a save or an edit
//   runs elsewhere), so a slow disk never holds the main loop; the shutdown
//   calls it forced, which waits for the lock so that no queued change is
//   lost at exit.
// [front end] the setters, QueueUpdateProjectFile, the getters, the element
//   edits, forced saves and the notification query, from CRI connections,
//   the camera updater, the Modbus server and the app services.
// Locks: m_Mutex serialises saves and edits (held for a whole save or
// edit); m_DataMutex guards the settings, the save request, the gamepad
// text, the cloud client and the hooks, and is held only to copy or change
// them, never while anything outside this class is called. A save takes
// m_Mutex, then copies the settings under m_DataMutex. Nothing a save calls
// (robot master, hubs, registry, cloud client, hooks) may wait for m_Mutex
// on the same thread; they may call QueueUpdateProjectFile.
// Never on the tick.

#include "core/Clock.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tinyxml2.h>

namespace Zorvan {

class RobotMaster;
class ProjectRobotLink;
namespace Cloud {
class MqttClient;
}

// The attribute converted as an integer, or defaultValue when the element or
// the attribute is missing or the text is no whole number (logged).
int QueryIntAttribOrDefault(const tinyxml2::XMLElement* element, const char* name, int defaultValue);

class ProjectManager {
public:
    static constexpr int DigitalChannelCount = 64;
    static constexpr int GlobalSignalCount = 100;

    struct AppConfigEntries {
        bool enabled = false;
        bool splitScreen = false;
        bool operator==(const AppConfigEntries&) const = default;
    };

    // Everything the reader keeps and the setters change; copied whole by
    // GetSettings and by every save.
    struct Settings {
        // Start-up values for main: not written back by saves.
        std::string m_ProgramFile;
        std::string m_FileLogic;
        float m_Override = 40.0f;
        bool m_Repeat = false;
        std::string m_MissionFile;
        bool m_MissionRepeat = false;
        // Operator-interface settings.
        std::array<std::string, DigitalChannelCount> m_InputNames;
        std::array<std::string, DigitalChannelCount> m_OutputNames;
        std::array<std::string, GlobalSignalCount> m_GSigNames;
        std::uint64_t m_DInVisible = ~std::uint64_t{0};
        std::uint64_t m_DOutVisible = ~std::uint64_t{0};
        std::uint64_t m_GSigVisibleHigh = 0; // bit n-64: signal n (64..99)
        std::uint64_t m_GSigVisibleLow = 0; // bit n: signal n (0..63)
        // x min, x max, y min, y max, z.
        std::array<double, 5> m_GroundPlate{};
        // x, y, z, rotation about z, about y, about x.
        std::array<double, 6> m_RobotOffset{};
        std::map<std::string, AppConfigEntries> m_AppConfig;
        std::string m_InfoRobotName;
        std::string m_ConfigAuthor;
        bool m_ShowGripperButtons = false;
        bool m_ModbusEnabled = false;
        bool m_ModbusLoggingEnabled = false;
        bool m_PositionInterfaceEnabled = false;
        // xPos, yPos, zPos, yRot, zRot, PivotDistance of the 3-D view.
        std::array<float, 6> m_ViewportCamera{};
        // The Modbus server's port and client limit as read; what a save
        // writes when no Modbus hooks are installed.
        int m_ModbusPort = 502;
        unsigned m_ModbusMaxConnections = 5;

        bool operator==(const Settings&) const = default;
        bool IsInputVisible(int n) const { return (m_DInVisible >> n) & 1u; }
        bool IsOutputVisible(int n) const { return (m_DOutVisible >> n) & 1u; }
        bool IsGSigVisible(int n) const
        {
            return n < 64 ? (m_GSigVisibleLow >> n) & 1u : (m_GSigVisibleHigh >> (n - 64)) & 1u;
        }
    };

    // Hooks of the subsystems above this one, installed by the application.
    // The gamepad: its configuration from the project's JoypadCore element,
    // and its conveyor outputs (-1 none).
    using JoystickConfigHook = std::function<void(const tinyxml2::XMLElement& joypadCore)>;
    using ConveyorOutputsHook = std::function<void(int forward, int backward)>;
    // The Modbus server: port and client limit for its next start, and the
    // current ones for a save.
    using ModbusConfigureHook = std::function<void(int port, unsigned maxConnections)>;
    using ModbusQueryHook = std::function<void(int& port, unsigned& maxConnections)>;
    // The app manager: calls visit once per enabled app.
    using AppVisitor = std::function<void(const std::string& name, bool enabled, bool splitScreen)>;
    using EnabledAppsHook = std::function<void(const AppVisitor& visit)>;
    // The pause before a save loads the file; the default sleeps the whole
    // time, also across signals.
    using SleepFunction = std::function<void(std::chrono::nanoseconds duration)>;

    static constexpr std::chrono::seconds SaveAfterFirstRequest{15};
    static constexpr std::chrono::seconds SaveAfterLastRequest{3};
    static constexpr std::chrono::milliseconds SavePause{100};

    // [setup] path: "Data/Projects/" and the project file name, relative
    // to the working folder; ReadProjectFile makes it the full path.
    explicit ProjectManager(std::string path);
    ~ProjectManager();
    ProjectManager(const ProjectManager&) = delete;
    ProjectManager& operator=(const ProjectManager&) = delete;

    // ---- Set-up [setup] ---------------------------------------------------

    void SetCloud(std::shared_ptr<Cloud::MqttClient> cloud);
    void SetJoystickHooks(JoystickConfigHook configure, ConveyorOutputsHook conveyor);
    void SetModbusHooks(ModbusConfigureHook configure, ModbusQueryHook query);
    void SetEnabledAppsHook(EnabledAppsHook hook);
    // The clock of the save debounce and the pause before a save (tests).
    void SetClock(ClockFunction clock);
    void SetSleepFunction(SleepFunction sleep);

    // ---- Reading ------------------------------------------------------------

    // [setup] Reads the project and configures the robot master and the
    // other subsystems. 0 read; 1 bad name or no such file; 2 not
    // well-formed; 3 no ProjectFile root; 4 no Robot; 5 Robot without Name;
    // 6 Robot without Type, MobilePlatform without Type or File, or an
    // ExternalAxis without Type; 7 a PLCInterfaceRefSequence that names a
    // joint twice or one beyond the robot. Every non-zero result stores its
    // reason and switches the state object to serious failure; what the
    // steps before the failure applied stays.
    int ReadProjectFile(const std::shared_ptr<RobotMaster>& robot);
    // [front end] The MobilePlatform "File" of the file on disk as stored;
    // empty when there is none, when it names no file below the platform
    // folder, or when the file cannot be read (serious failure then).
    std::string GetMobilePltfConfigName() const;
    // The text of a tinyxml2 error by its meaning; true (empty text) only
    // for success.
    static bool TranslateXmlError(tinyxml2::XMLError code, std::string& text);

    // ---- Saving [main loop, front end] --------------------------------------

    // [setup] Holds every save (queued, forced and direct ones) until
    // ReleaseSaves: during the start-up the programs the project names are
    // not loaded yet, and a save would write them away. Element edits, which
    // change the file only, go on.
    void HoldSaves();
    // [setup] Ends the hold once the start-up programs are loaded: a forced
    // or direct save asked for meanwhile is done now (and its outcome told
    // to every SaveThen waiting for it), queued requests keep their debounce.
    void ReleaseSaves(const std::shared_ptr<RobotMaster>& robot);
    // Whether a save was written, else why not.
    using SaveOutcome = std::function<void(bool written, const std::string& failure)>;
    // A forced save (UpdateConfiguration) whose outcome goes to done, so that
    // a caller can answer only once the file is written: on this thread when
    // the save runs now; while saves are held, from ReleaseSaves once the
    // held save has run (from the destructor, failure "project manager not
    // available", when it never runs). done may not wait for m_Mutex.
    void SaveThen(const std::shared_ptr<RobotMaster>& robot, SaveOutcome done);
    // Records a save request.
    void QueueUpdateProjectFile();
    // Saves when a request is pending and due (3 s after the last request,
    // or 15 s after the first) or forced. Unforced it returns at once while
    // a save or an edit runs; forced it waits for them. False when a save
    // ran and the file was not written (failure, when given, says why); a
    // save that could not write the file stays requested and is tried again
    // after the debounce time. True otherwise: written, nothing to save, not
    // yet due, or held for ReleaseSaves.
    bool UpdateConfiguration(const std::shared_ptr<RobotMaster>& robot, bool force, std::string* failure = nullptr);
    // Whether the file was written since the last call; clears the notice.
    bool IsProjectFileUpdateNotificationScheduled();
    // Sets the notice as a save does.
    void ScheduleProjectFileUpdateNotification();
    // One save now, waiting for a save or edit elsewhere. 0 written (or,
    // while saves are held, held for ReleaseSaves); 1 the file cannot be
    // loaded; 2 no ProjectFile root; 6 MobilePlatform without File (1, 2, 6:
    // serious failure, nothing written); 7 the write failed (logged, old
    // file kept).
    int UpdateProjectFile(const std::shared_ptr<RobotMaster>& robot);
    // Puts the pending gamepad configuration into environment as its last
    // Joypad element (replacing the others); clears the pending flag, also
    // when the text is not usable.
    void UpdateJoypadXml(tinyxml2::XMLDocument& document, tinyxml2::XMLElement& environment);

    // ---- Element edits [front end] ------------------------------------------
    // The path names elements from the root down, separated by unescaped
    // '/' ("ProjectFile/Environment"). Both change only the file (settings
    // in memory stay), take effect at the next start, and are serialised
    // with saves. False (logged) when the file is not changed.

    // Deep-copies the first element of xml into the element the path names,
    // as its first child, replacing its first child of the same name.
    bool UpdateElement(const std::string& path, const std::string& xml);
    // Removes the element the path names.
    bool RemoveElement(const std::string& path);

    // ---- Settings [front end] -----------------------------------------------

    // The first 64 (100) names for channels 0..; channels beyond the list
    // get an empty name. Always request a save.
    void SetInputNames(const std::vector<std::string>& names);
    void SetOutputNames(const std::vector<std::string>& names);
    void SetGSigNames(const std::vector<std::string>& names);
    void SetDIOVisibility(std::uint64_t inputs, std::uint64_t outputs);
    // high: signals 64..99 (bit n-64); low: signals 0..63.
    void SetGSigVisibility(std::uint64_t high, std::uint64_t low);
    // Each pair sorted.
    void SetGroundPlate(double x1, double x2, double y1, double y2, double z);
    void GetGroundPlate(double& xMin, double& xMax, double& yMin, double& yMax, double& z) const;
    void SetRobotOffset(double x, double y, double z, double rz, double ry, double rx);
    void GetRobotOffset(double& x, double& y, double& z, double& rz, double& ry, double& rx) const;
    // Request a save only when the value changes.
    void SetShowGripperButtons(bool show);
    void SetModbusEnabled(bool enabled);
    void SetModbusLoggingEnabled(bool enabled);
    void SetViewportCamera(float xPos, float yPos, float zPos, float yRot, float zRot, float pivotDistance);
    void SetRobotName(const std::string& name);
    void SetConfigAuthor(const std::string& author);
    // A client's gamepad configuration (an XML text beginning with
    // "<Joypad"), written into the file at the next save.
    void SetGamepadConfiguration(const std::string& xml);

    // ---- Getters [any] ------------------------------------------------

    Settings GetSettings() const;
    std::string GetProgramFile() const;
    std::string GetFileLogic() const;
    float GetOverride() const;
    bool GetRepeat() const;
    std::string GetMissionFile() const;
    bool GetMissionRepeat() const;
    std::map<std::string, AppConfigEntries> GetAppConfig() const;
    bool IsModbusEnabled() const;
    bool IsModbusLoggingEnabled() const;
    bool IsPositionInterfaceEnabled() const;
    std::string GetGamepadConfiguration() const;
    bool IsGamepadConfigurationChanged() const;
    bool IsSavePending() const;
    // The project file: as constructed until ReadProjectFile, then the full path.
    std::string GetProjectFilePath() const;
    // Its name without the folder.
    std::string GetProjectFileName() const;

private:
    // The reading steps (ProjectReader.cpp); each returns a result (0 go on).
    int ReadLocked(ProjectRobotLink& robot, Settings& settings);
    // One save with m_Mutex held; written tells whether the file changed,
    // failure (when given) why not.
    int UpdateProjectFileLocked(ProjectRobotLink& robot, bool& written, std::string* failure = nullptr);
    // The pending gamepad text, taken (flag cleared) under m_DataMutex.
    bool TakeGamepadConfiguration(std::string& xml);
    // Puts back a taken gamepad text unless a newer one arrived meanwhile.
    void RestoreGamepadConfiguration(const std::string& xml);
    // The gamepad text as the last Joypad element of environment.
    void ApplyJoypadXml(tinyxml2::XMLDocument& document, tinyxml2::XMLElement& environment, const std::string& xml);
    // A save that did not reach the disk is requested again, due after
    // the debounce time.
    void RequeueSave();
    // Serialises the document through a temporary file over m_ProjectFile;
    // false with the reason.
    bool WriteDocument(const tinyxml2::XMLDocument& document, std::string& error) const;
    // Requests a save; m_DataMutex held.
    void QueueLocked(SteadyTime now);
    // While saves are held: records that a save is due at the release and
    // returns true; m_DataMutex held.
    bool HoldLocked(SteadyTime now);
    SteadyTime Now() const;
    void Sleep(std::chrono::nanoseconds duration) const;
    // Changes the settings under m_DataMutex, then requests a save when
    // change returns true.
    void Change(const std::function<bool(Settings&)>& change);

    // Serialises saves, edits and reading.
    mutable std::mutex m_Mutex;
    // Guards what follows, up to the atomics.
    mutable std::mutex m_DataMutex;
    std::string m_ProjectFile;
    Settings m_Settings;
    std::optional<SteadyTime> m_FirstUpdateRequest;
    std::optional<SteadyTime> m_LastUpdateRequest;
    // HoldSaves to ReleaseSaves; a forced or direct save came meanwhile.
    bool m_SavesHeld = false;
    bool m_HeldSaveDue = false;
    // SaveThen callers waiting for the held save.
    std::vector<SaveOutcome> m_HeldSaveOutcomes;
    std::string m_GamepadConfiguration;
    bool m_GamepadConfigurationChanged = false;
    std::shared_ptr<Cloud::MqttClient> m_Cloud;
    JoystickConfigHook m_JoystickConfigHook;
    ConveyorOutputsHook m_ConveyorOutputsHook;
    ModbusConfigureHook m_ModbusConfigureHook;
    ModbusQueryHook m_ModbusQueryHook;
    EnabledAppsHook m_EnabledAppsHook;
    ClockFunction m_Clock;
    SleepFunction m_Sleep;

    // Set after every save that wrote the file, read and cleared by the CRI
    // publisher.
    std::atomic<bool> m_ProjectFileUpdated{false};
};

} // namespace Zorvan
