#pragma once
// The camera registry: the project's cameras, their configuration lines
// and their results for the CRI clients. So far only what the CRI server
// and the project manager use: the change hook, the image and result lists
// (which stay empty until the cameras come with their own work), the
// cameras CRI clients add, remove and clear, and the project file's Cameras
// element, which the registry keeps as it was read and gives back when the
// project is saved (with the added cameras' elements in place of those of
// the same name), so that no camera is lost before the registry
// understands them. Only cameras added through Add have a configuration
// line so far.
//
// Changes are never applied on the caller's thread: Add, Remove and Clear
// queue a request; the updater thread (started by the first request)
// applies the queue every UpdatePeriod, then asks for a project save and
// runs the change hook when the set of cameras changed.
//
// Threads: the hooks are installed at [setup] (m_onConfigChanged by the CRI
// server manager, m_onSaveRequested by the start-up) before the first
// request; the updater runs them. The line lists, Get and the requests are
// [any] (CRI connections, the publisher, programs). Read is [setup] (the
// project reader), Write [front end] (the project writer on the thread that
// saves); both under m_Mutex. m_Mutex is never held while a hook or a
// camera's Start/Stop runs.

#include "vision/Cameras.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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

    static constexpr std::chrono::milliseconds UpdatePeriod{250};

    enum class ActionType : int { Clear = 0, Remove = 1, Add = 2 };
    struct ActionRequest {
        ActionType requestType = ActionType::Clear;
        std::string cameraName;
        std::shared_ptr<CameraInterface> newCamera;
    };

    CameraManager() = default;
    // Stops the updater.
    ~CameraManager();
    CameraManager(const CameraManager&) = delete;
    CameraManager& operator=(const CameraManager&) = delete;

    // Requests [any]: ownership of camera passes to the registry; a camera
    // of the same name (any letter case) is replaced.
    void Add(CameraInterface* camera);
    void Remove(const std::string& name);
    void Clear();
    // The added camera of that name (any letter case), or empty.
    std::shared_ptr<CameraInterface> Get(const std::string& name) const;
    // [registry updater, tests] Applies the queued requests now; true when the set
    // of cameras changed (then the save request and the hook have run).
    bool ApplyPending();
    // [setup] Stops the updater for good (joining it): requests then wait
    // for ApplyPending. Tests that count what one application did.
    void StopUpdater();

    // One "CONFIG Camera ..." line per added camera (the count is theirs).
    std::vector<std::string> GetCRIConfigStrings() const;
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

    // Run after configuration changes were applied.
    std::function<void()> m_onConfigChanged;
    // Queues a save of the project file after changes were applied (the
    // project manager lies above the registry, so it comes as a hook).
    std::function<void()> m_onSaveRequested;

    // The project manager, for the save after a configuration change;
    // assigned once by the start-up sequence [setup] before the updater runs.
    std::weak_ptr<ProjectManager> m_projectManager;

private:
    void Queue(ActionRequest request);
    void Updater();
    bool HandleActionAdd(const ActionRequest& request);
    bool HandleActionRemove(const ActionRequest& request);
    bool HandleActionClear();
    // Removes the stored elements named name (any letter case); m_Mutex held.
    bool RemoveElementsLocked(const std::string& name);

    mutable std::mutex m_Mutex;
    // One child of the root element per camera, as read or added.
    tinyxml2::XMLDocument m_Cameras; // m_Mutex
    // The added cameras by lower-case name.
    std::map<std::string, std::shared_ptr<CameraInterface>> m_Added; // m_Mutex

    std::mutex m_ApplyMutex; // one pass of the queue at a time
    std::mutex m_QueueMutex;
    std::condition_variable m_QueueWake;
    std::deque<ActionRequest> m_Queue; // m_QueueMutex
    bool m_UpdaterStop = false; // m_QueueMutex
    std::thread m_UpdaterThread; // m_QueueMutex
};

} // namespace Zorvan::Camera
