#pragma once
// The camera registry: the project's cameras, their configuration lines
// and their results for the CRI clients. So far only what the CRI server
// and the project manager use: the change hook, the three line lists (which
// stay empty until the cameras come with their own work) and the project
// file's Cameras element, which the registry keeps as it was read and
// gives back whole when the project is saved, so that no camera is lost
// before the registry understands them.
//
// Threads: m_onConfigChanged is installed at [setup] by the CRI server
// manager, before the registry's updater thread exists; the updater will
// run it after it has applied configuration changes. The line lists are
// [main loop] (the CRI publisher) and [front end] (CRI requests). Read is
// [setup] (the project reader), Write [front end] (the project writer on
// the thread that saves); both under m_Mutex.

#include "vision/CameraInterface.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <tinyxml2.h>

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

    // Replaces the cameras by the children of the project's Cameras
    // element; null removes them all.
    void Read(const tinyxml2::XMLElement* cameras);
    // A new Cameras element of document with one child per camera, not
    // linked into the document's tree.
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) const;
    // Number of cameras.
    int GetCameraCount() const;

    // [any] The registered camera of that name (compared without regard to
    // case); empty when there is none.
    std::shared_ptr<CameraInterface> Get(const std::string& name) const;
    // [setup] Registers a camera at once (a camera of the same name is
    // replaced); Forget removes every registered camera.
    void Register(std::shared_ptr<CameraInterface> camera);
    void Forget();

    // Run after configuration changes were applied.
    std::function<void()> m_onConfigChanged;

    // The project manager, for the save after a configuration change;
    // assigned once by the start-up sequence [setup] before the updater runs.
    std::weak_ptr<ProjectManager> m_projectManager;

private:
    mutable std::mutex m_Mutex;
    // One child of the root element per camera, as read.
    tinyxml2::XMLDocument m_Cameras; // m_Mutex
    std::vector<std::shared_ptr<CameraInterface>> m_Registered; // m_Mutex
};

} // namespace Zorvan::Camera
