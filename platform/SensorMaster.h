#pragma once
// The one sensor hub of a mobile platform. It owns one object of each
// sensor kind (contour client, point-cloud client, time-of-flight array,
// laser scanner, magnetic track sensor), configures those that the
// Interface section of the platform file names, starts and stops their
// threads, and keeps the latest 2-D range scan (the contour: metres,
// platform frame, x forward, y left, z 0) with its stamp and the four
// collision factors that limit the platform's velocity.
//
// The Interface section (MobilePlatform/Interface, children in document
// order): Config, Pointcloud, Contour share Name, Type, IP, Port and
// Simulated, carried over from one child to the next (starting "na", "na",
// "na", 0, false); MapName is read per child. ToF (Name, ComPort),
// TrackingSensor (Type, ComPort) and Lidar (Name, ComPort, MountAngle,
// X_Shift, Y_Shift, RefreshRate, SensorRange_low, SensorRange_high,
// Scanmode, RPM, child Blindness with Range low/high) use their own.
//
// Both scan sources may be active: the factors are then the smaller of each
// pair and a new scan of either source counts. Scan stamps never go back,
// and a stamped GetContour hands the caller the stamp of the scan it got.
//
// Threads: Init, SetSafetyDistance, SetClock [setup]; StartLoop, Stop,
// ActivateLidar, DeactivateLidar, ActivateMagTrack, DeactivateMagTrack,
// LoadSimMap [setup] or a front end (CRI), serialised among themselves and
// with Configure [front end] (the project writer) by m_SetupMutex;
// UpdateRangeScan, UpdatePose, GetVoltageMV, SetErrorState, SetMotionMode
// [tick] (UpdateRangeScan never waits: it publishes a scan under a
// try-lock and keeps it for the next cycle when a reader holds the lock);
// GetCollisionOverrides [tick] or [any]; GetContour, GetPointcloud and the
// other getters [any]. The active flags are atomics written only by Init
// and the activations.

#include "core/Clock.h"
#include "core/Pose.h"
#include "core/Vector3.h"
#include "platform/CollisionOverrides.h"
#include "platform/sensors/SensorClientContour.h"
#include "platform/sensors/SensorClientPointcloud.h"
#include "platform/sensors/SensorLidar.h"
#include "platform/sensors/ToFSensor.h"
#include "platform/sensors/TrackingSensor.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

namespace Zorvan {

class SensorMaster {
public:
    // The one hub of the process, created on first use.
    static SensorMaster& Instance();

    SensorMaster();
    ~SensorMaster();
    SensorMaster(const SensorMaster&) = delete;
    SensorMaster& operator=(const SensorMaster&) = delete;

    // [setup] Reads the Interface section of the platform file of that name
    // (Data/MobilePlatforms/<name>/<name>.xml) and configures the sensors
    // it names: 0 done (also without an Interface), 2 file missing, 3 not
    // XML, 4 no MobilePlatform (each with its FATAL line and reason).
    int Init(const std::string& name, float cycleTimeMs);
    // [front end] Brings the Lidar entry of the platform file at that path
    // in line with the scanner and rewrites the file through a temporary
    // file: 0 done (a failed save is logged), 1 not loadable, 2 no
    // MobilePlatform.
    int Configure(std::string& path);
    // A Lidar element of the Interface section as the scanner's
    // configuration (absent attributes take their defaults; a Range
    // without low or high is skipped with a WARN).
    static Sensors::LidarConfiguration ReadLidar(const tinyxml2::XMLElement& element);
    // Starts the active sensors, then the idle loop; always 0.
    int StartLoop();
    // Stops the active sensors and ends the idle loop.
    void Stop();
    // [sensor thread] The idle loop: sleeps until Stop.
    void SensorLoop();

    // [tick] Takes the newest scan and the factors from the active sources.
    void UpdateRangeScan();
    // [any] The contour when newer than stamp; stamp := the scan's stamp.
    bool GetContour(std::vector<DataTypes::Vector3>& points, WallTime& stamp);
    // [any] Appends the contour.
    void GetContour(std::vector<DataTypes::Vector3>& points);
    // [any] The four factors, copied under the shared scan lock.
    CollisionOverrides GetCollisionOverrides() const;
    // [any] Appends the cloud of the time-of-flight array or the point-cloud
    // client; a WARN without either.
    void GetPointcloud(std::vector<DataTypes::Vector3>& points);
    bool NewDataAvailable() const;
    // [setup] {outer, inner} in m, to the scanner when it is active.
    void SetSafetyDistance(const std::array<float, 2>& distances);
    float GetInnerSafetyRadius() const;
    std::string GetSensorList() const;
    // Index 0 the contour-type sensor, 1 the point-cloud client; another
    // index throws std::logic_error "Unknown sensor index".
    std::string GetSensorName(int index) const;
    int GetSensorType(int index) const;
    bool SimulatedSensor() const;
    bool LoadSimMap(const std::string& name);
    // [tick] Keeps the pose and hands it to the contour client.
    void UpdatePose(const DataTypes::Pose& pose);
    int GetMinDistContour();
    void ActivateLidar();
    void DeactivateLidar();
    void ActivateMagTrack();
    void DeactivateMagTrack();
    bool GetTrackingSensorActive() const { return m_TrackingSensor.IsRunning(); }
    bool GetTrackingSensorOnTarget() { return m_TrackingSensor.GetTargetFound(); }
    double GetTrackingSensorDirection() { return m_TrackingSensor.GetDirection(); }
    std::pair<bool, bool> GetMarker() { return m_TrackingSensor.GetMarkerFound(); }
    // [tick] -1: the platform has no battery-voltage source.
    double GetVoltageMV() const { return -1.0; }
    // [tick] Accepted and not used.
    void SetErrorState(const std::string&) {}
    void SetMotionMode(const std::string&) {}

    // [setup] Tests of the drives: the factors as a scan source would leave
    // them.
    void SetCollisionOverrides(const CollisionOverrides& factors)
    {
        std::lock_guard lock(m_FactorsLock);
        m_CollisionOverrides = factors;
    }
    // [setup] The wall clock of the scan stamps (tests).
    void SetClock(WallClockFunction clock) { m_Clock = std::move(clock); }
    int GetCycleTimeMs() const { return m_CycleTimeMs.load(); }
    bool IsLoopRunning() const { return m_LoopRunning.load(); }

    // The sensors, reached by the hub's users as members.
    Sensors::SensorClientContour m_ContourClient;
    Sensors::SensorClientPointcloud m_PointcloudClient;
    Sensors::ToFSensor m_ToFSensor;
    Sensors::SensorLidar m_Lidar;
    Sensors::TrackingSensor m_TrackingSensor;

    // Which sensors the platform file configured (or the CRI activated).
    std::atomic<bool> m_ContourActive{false};
    std::atomic<bool> m_PointcloudActive{false};
    std::atomic<bool> m_TrackingSensorActive{false};
    std::atomic<bool> m_ToFActive{false};
    std::atomic<bool> m_LidarActive{false};

private:
    // Stops the active sensors in the shutdown order.
    void StopSensors();
    WallTime NextStamp(WallTime after) const;
    // [tick] Logs the loss of the scanner's scans and their return.
    void ReportScanLoss(bool lidar, bool stale);

    std::atomic<bool> m_LoopRunning{false};
    std::atomic<int> m_CycleTimeMs{0};
    std::thread m_LoopThread;
    std::mutex m_LoopMutex;
    std::condition_variable m_LoopWake;
    // Serialises set-up, activations, StartLoop, Stop and Configure.
    std::mutex m_SetupMutex;
    std::mutex m_Mutex; // GetMinDistContour only
    mutable std::shared_mutex m_ScanLock;
    WallTime m_ScanTime{}; // guarded by m_ScanLock
    // m_ScanTime's count, for the readers' check without the lock.
    std::atomic<WallClock::rep> m_ScanStamp{0};
    std::vector<DataTypes::Vector3> m_Contour; // guarded by m_ScanLock
    // The factors have a lock of their own, held only to copy them: a reader
    // of the contour holding m_ScanLock never keeps the cycle's newest
    // factors (a block, or stale) from the drive.
    mutable std::mutex m_FactorsLock;
    CollisionOverrides m_CollisionOverrides; // guarded by m_FactorsLock
    // A scan source just added has no scan yet: blocked and stale until its
    // first whole scan, not free.
    void BlockUntilFirstScan();
    // The tick's own: the scan taken from the sources and not yet published.
    std::vector<DataTypes::Vector3> m_Incoming;
    bool m_IncomingNew = false;
    bool m_HadScan = false; // a fresh scan since the scanner became active
    bool m_ScansLost = false; // the loss is reported
    WallClockFunction m_Clock;
    std::atomic<float> m_PoseHeading{0.0f};
    std::atomic<float> m_PoseX{0.0f};
    std::atomic<float> m_PoseY{0.0f};
};

} // namespace Zorvan
