#pragma once
// The project file's manager. So far only what the CRI server and the
// process use: the project file's name, the notice that the file was
// written (relayed by the CRI publisher once per write), and the calls of
// the start-up, the main loop and the shutdown. Reading, the debounced
// saving and the element edits come with the project file's own work: until
// then ReadProjectFile reports the project as unreadable (serious failure,
// nothing configured), so nothing is ever saved over the user's file.
//
// Threads: the notice is set by the writer (any thread) and taken by the
// CRI publisher on the [main loop]; both under m_Mutex. The name is set at
// construction and only read.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Zorvan {

class RobotMaster;
namespace Cloud {
class MqttClient;
}

class ProjectManager {
public:
    // path: "Data/Projects/" followed by the project file name.
    explicit ProjectManager(std::string path);
    ProjectManager(const ProjectManager&) = delete;
    ProjectManager& operator=(const ProjectManager&) = delete;

    // The file it reads and rewrites, as given to the constructor.
    const std::string& GetProjectFilePath() const { return m_Path; }
    // The project file's name without its folder.
    const std::string& GetProjectFileName() const { return m_FileName; }

    struct AppConfigEntries {
        bool enabled = false;
        bool splitScreen = false;
    };

    // [setup]
    void SetCloud(std::shared_ptr<Cloud::MqttClient> cloud);
    // [setup] 0 read; otherwise the reason is stored and the state object
    // switched to serious failure. Not read yet: 1 with "4 project file not
    // found" for a missing file, else "11 project reading not available".
    int ReadProjectFile(const std::shared_ptr<RobotMaster>& robot);
    // [any] Save requests and saves; nothing is saved before a project was
    // read.
    void QueueUpdateProjectFile();
    void UpdateConfiguration(const std::shared_ptr<RobotMaster>& robot, bool force);

    // What the start-up takes from the project (the defaults until read).
    std::string GetProgramFile() const { return {}; }
    std::string GetFileLogic() const { return {}; }
    float GetOverride() const { return 40.0f; }
    bool GetRepeat() const { return false; }
    std::map<std::string, AppConfigEntries> GetAppConfig() const { return {}; }
    bool IsModbusEnabled() const { return false; }
    bool IsModbusLoggingEnabled() const { return false; }
    bool IsPositionInterfaceEnabled() const { return false; }

    // [any] The writer's notice: the project file was written.
    void ScheduleProjectFileUpdateNotification();
    // [main loop] Whether the file was written since the last call; clears
    // the notice.
    bool IsProjectFileUpdateNotificationScheduled();

private:
    const std::string m_Path;
    const std::string m_FileName;
    std::mutex m_Mutex;
    bool m_NotificationScheduled = false; // m_Mutex
    std::shared_ptr<Cloud::MqttClient> m_Cloud; // m_Mutex
};

} // namespace Zorvan
