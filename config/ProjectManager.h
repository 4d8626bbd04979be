#pragma once
// The project file's manager. So far only what the CRI server uses: the
// project file's name and the notice that the file was written, which the
// CRI publisher relays to its clients once per write. Reading, the
// debounced saving and the element edits come with the project file's own
// work, whose writer sets the notice after every successful write.
//
// Threads: the notice is set by the writer (any thread) and taken by the
// CRI publisher on the [main loop]; both under m_Mutex. The name is set at
// construction and only read.

#include <mutex>
#include <string>

namespace Zorvan {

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
};

} // namespace Zorvan
