#pragma once
// The camera registry: the project's cameras, their configuration lines
// and their results for the CRI clients. So far only what the CRI server
// uses: the change hook and the three line lists, which stay empty until
// the cameras come with their own work.
//
// Threads: m_onConfigChanged is installed at [setup] by the CRI server
// manager, before the registry's updater thread exists; the updater will
// run it after it has applied configuration changes. The line lists are
// [main loop] (the CRI publisher) and [front end] (CRI requests).

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Zorvan {
class ProjectManager;
}

namespace Zorvan::Camera {

class CameraManager {
public:
    // The one registry, created on first use.
    static CameraManager& Instance();

    CameraManager() = default;
    CameraManager(const CameraManager&) = delete;
    CameraManager& operator=(const CameraManager&) = delete;

    // One "CONFIG Camera ..." line per camera; none yet.
    std::vector<std::string> GetCRIConfigStrings() const { return {}; }
    // "CAMINFO CameraImage <name> <Base64>" per newly encoded image; none yet.
    std::vector<std::string> GetCRIImageStrings() { return {}; }
    // "CAMINFO CameraResult ..." per new result; none yet.
    std::vector<std::string> GetCRIResultStrings() { return {}; }

    // Run after configuration changes were applied.
    std::function<void()> m_onConfigChanged;

    // The project manager, for the save after a configuration change;
    // assigned once by the start-up sequence [setup] before the updater runs.
    std::weak_ptr<ProjectManager> m_projectManager;
};

} // namespace Zorvan::Camera
