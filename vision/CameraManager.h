#pragma once
// The camera registry: the project's cameras by lower-case name, their
// project-file section, and the camera lines the CRI server sends
// (configuration, results, images).
//
// Changes are never applied on the caller's thread: Add, Remove and Clear
// queue a request; the updater thread (started by the first request)
// applies the queue every UpdatePeriod, stops and starts the cameras
// concerned, then asks for a project save and runs the change hook when
// the set of cameras changed. A camera's Start or Stop that throws is
// logged; the updater goes on.
//
// A project-file camera whose type this registry does not know is kept as
// it was read and written back unchanged (it is no camera: no line, no Get).
//
// Threads: the hooks and the clock are installed at [setup] before the
// first request; the updater ([registry updater]) runs the hooks with no
// lock held. Requests, Get and the line builders are [any] (CRI
// connections, the CRI publisher, program commands on the interpreters'
// threads, the cloud client, the main loop). Get takes no lock that a
// front end holds and allocates nothing: it looks the name up in a copy of
// the camera map that the updater publishes after each change (the program
// commands call it on the control cycle). Read is [setup]
// (the project reader), Write [front end] (the thread that saves).

#include "vision/CameraInterface.h"

#include "core/Clock.h"
#include "core/SnapshotPublisher.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <tinyxml2.h>

namespace Zorvan {
class ProjectManager;
}

namespace Zorvan::Camera {

class CameraManager {
public:
    // [any] The one registry, created on first use.
    static CameraManager& Instance();

    static constexpr std::chrono::milliseconds UpdatePeriod{250};
    // A result line per camera at least this often; an image line at most.
    static constexpr std::chrono::seconds ResultReportPeriod{5};
    static constexpr std::chrono::seconds ImageReportPeriod{1};

    enum class ActionType : int { Clear = 0, Remove = 1, Add = 2 };
    struct ActionRequest {
        ActionType requestType = ActionType::Clear;
        std::string cameraName; // Remove
        std::shared_ptr<CameraInterface> newCamera; // Add of a camera
        // Add of a project-file element of an unknown type, kept as read.
        std::shared_ptr<tinyxml2::XMLDocument> keptElement;
    };

    CameraManager() = default;
    // Stops the updater and the cameras.
    ~CameraManager();
    CameraManager(const CameraManager&) = delete;
    CameraManager& operator=(const CameraManager&) = delete;

    // [any] Requests. Add takes ownership (null is ignored); a camera of
    // the same name in any letter case is stopped and replaced.
    void Add(CameraInterface* camera);
    void Remove(const std::string& name);
    void Clear();
    // [any, tick included: no lock, no allocation] The camera of that name
    // in any letter case, or empty.
    std::shared_ptr<CameraInterface> Get(const std::string& name) const;
    // [registry updater, tests] Applies the queued requests now; true when
    // the set of cameras changed (then the save request and the hook have run).
    bool ApplyPending();
    // [setup, tests] Stops the updater for good (joining it): requests then
    // wait for ApplyPending.
    void StopUpdater();
    // [setup] The steady clock of the line throttles (tests: a fake clock).
    void SetClock(ClockFunction clock) { m_clock = std::move(clock); }

    // [any] "CONFIG Camera <count> ..." per camera, count = cameras registered.
    std::vector<std::string> GetCRIConfigStrings() const;
    // [any] "CAMINFO CameraResult <type> <name> <status> x y z a b c <result>"
    // for cameras with a new result or none reported for ResultReportPeriod.
    std::vector<std::string> GetCRIResultStrings();
    // [any] "CAMINFO CameraImage <name> <Base64 text or NOIMAGE>" (no NUL)
    // for cameras with a new encoding and no image line for ImageReportPeriod.
    std::vector<std::string> GetCRIImageStrings();
    // [main loop] "   Cam: <status> Pos (...), Ori (...) Mod <result>" per camera.
    std::string GetCLIStateString() const;

    // [setup] Queues a Clear, then an Add for each "HwCamera" child of
    // cameras (null: the Clear only); bad elements are logged and skipped.
    void Read(const tinyxml2::XMLElement* cameras);
    // [front end] A new "Cameras" element of document, one child per camera
    // and kept element in name order, not linked into the document's tree.
    tinyxml2::XMLElement* Write(tinyxml2::XMLDocument& document) const;
    // [any] Cameras and kept elements.
    int GetCameraCount() const;

    // Run after configuration changes were applied (CRI server manager).
    std::function<void()> m_onConfigChanged;
    // Queues a save of the project file (installed by the start-up: the
    // project manager lies above the registry).
    std::function<void()> m_onSaveRequested;
    // The project manager; without one a change logs that it cannot save.
    std::weak_ptr<ProjectManager> m_projectManager;

private:
    void Queue(ActionRequest request);
    void Updater();
    bool HandleActionAdd(const ActionRequest& request);
    bool HandleActionRemove(const ActionRequest& request);
    bool HandleActionClear();
    // The cameras in name order (only those with a new encoding), copied
    // under the lock for work done without it.
    std::vector<std::shared_ptr<CameraInterface>> Snapshot(bool newImagesOnly) const;
    // Start or Stop of a camera, any exception logged.
    static void Call(CameraInterface& camera, void (CameraInterface::*operation)(), const char* what);

    // m_camerasMutex held: m_cameras as Get sees it from now on.
    void PublishLookup();

    // Names compared as lower case, also against a name that is not.
    struct FoldedLess {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };
    using Lookup = std::map<std::string, std::shared_ptr<CameraInterface>, FoldedLess>;

    mutable std::mutex m_camerasMutex;
    std::map<std::string, std::shared_ptr<CameraInterface>> m_cameras; // m_camerasMutex
    // Written under m_camerasMutex; the slots beyond the latest are for
    // readers holding one while the next is written.
    SnapshotPublisher<Lookup, 6> m_lookup;
    std::map<std::string, std::shared_ptr<tinyxml2::XMLDocument>> m_kept; // m_camerasMutex

    std::mutex m_linesMutex; // one result or image line builder at a time; the cameras' report times
    std::mutex m_applyMutex; // one pass of the queue at a time
    std::mutex m_actionQueueMutex;
    std::condition_variable m_queueWake;
    std::deque<ActionRequest> m_actionQueue; // m_actionQueueMutex
    bool m_updaterStop = false; // m_actionQueueMutex
    std::thread m_updaterThread; // m_actionQueueMutex
    ClockFunction m_clock;
};

} // namespace Zorvan::Camera
