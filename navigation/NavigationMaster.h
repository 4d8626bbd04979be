#pragma once
// The navigation hub of a mobile platform: mapping, localisation and path
// planning on a thread of its own. So far only what the robot master
// calls: Init keeps the platform file and the platform kinematic, Start
// records the request (no thread is started yet), the per-cycle calls do
// nothing and no map pose is known.
//
// Threads: Init, Start and Stop [setup, front end]; UpdateConfiguration
// [front end] (the project writer); UpdateScanAndPose and
// GetSensorPose [tick]; m_SLAMActive is read by the robot master's reset.
// The three event hooks are installed at [setup] by the CRI server manager
// and will be called on the navigation thread; they are atomic so that an
// install never races a call.

#include "core/Pose.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Zorvan::MobilePlatform {
class PlatformKinematic;
}

namespace Zorvan::Navigation {

class NavigationMaster {
public:
    // The one hub, created on first use.
    static NavigationMaster& Instance();

    NavigationMaster() = default;
    NavigationMaster(const NavigationMaster&) = delete;
    NavigationMaster& operator=(const NavigationMaster&) = delete;

    // [setup] the navigation section of the platform file.
    void Init(const std::string& file, std::shared_ptr<MobilePlatform::PlatformKinematic> platform, bool quiet);
    // [setup, front end]
    void Start();
    void Stop();
    bool IsStarted() const { return m_Started.load(); }
    // [any] The ordered shutdown's stop: logs "NavigationMaster: Shutdown"
    // and stops (no thread runs yet).
    void Shutdown();

    // [tick]
    void UpdateScanAndPose(const DataTypes::Pose&) {}
    // [tick] true with a new map pose; none is known yet.
    bool GetSensorPose(DataTypes::Pose&) { return false; }

    // [front end] Writes the navigation section back into the platform
    // file (full path) through a temporary file. So far the section has no
    // content of its own: the call checks that the file exists (else
    // std::runtime_error naming it) and is noted for GetLastUpdated.
    void UpdateConfiguration(std::string& file);
    // The file of the last successful UpdateConfiguration and how many there were.
    std::string GetLastUpdated() const;
    int GetUpdateCount() const { return m_UpdateCount.load(); }

    std::string GetFile() const;
    std::shared_ptr<MobilePlatform::PlatformKinematic> GetPlatform() const;

    std::atomic<bool> m_SLAMActive{false};

    // Event hooks, null until the CRI server manager sets them: detected
    // target-marker poses; the pose in the map found (true) or lost
    // (false); the corrected pose after a loop closure.
    using MarkerPosesCallback = void (*)(std::vector<DataTypes::Pose>&);
    using FoundPoseInMapCallback = void (*)(bool);
    using CoordinateChangeCallback = void (*)(DataTypes::Pose);
    std::atomic<MarkerPosesCallback> m_SendUpdatedMarkerPosesCallback{nullptr};
    std::atomic<FoundPoseInMapCallback> m_NotifyFoundPoseInMapCallback{nullptr};
    std::atomic<CoordinateChangeCallback> m_NotifyCoordinateChangeCallback{nullptr};

private:
    mutable std::mutex m_Mutex;
    std::string m_File; // guarded by m_Mutex
    std::string m_LastUpdated; // guarded by m_Mutex
    std::atomic<int> m_UpdateCount{0};
    std::shared_ptr<MobilePlatform::PlatformKinematic> m_Platform; // guarded by m_Mutex
    std::atomic<bool> m_Started{false};
};

} // namespace Zorvan::Navigation
