#pragma once
// The sensor hub of a mobile platform: laser scanner, time-of-flight array,
// track sensor and TCP contour sources. So far only what the robot master
// calls: the configuration it hands over and the flags its cycle reads; no
// sensor is opened and no thread is started (StartLoop only records the
// request).
//
// Threads: Init, SetSafetyDistance and StartLoop are [setup]; Configure is
// [front end] (the project writer); the flags and the per-cycle calls are
// [tick] (lock-free).

#include "core/Pose.h"
#include "platform/CollisionOverrides.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace Zorvan {

namespace Sensors {
class TrackingSensor;
}

class SensorMaster {
public:
    // The one hub, created on first use.
    static SensorMaster& Instance();

    SensorMaster() = default;
    SensorMaster(const SensorMaster&) = delete;
    SensorMaster& operator=(const SensorMaster&) = delete;

    // [setup] the platform file and the cycle time.
    void Init(const std::string& file, float cycleTimeMs);
    // [setup] collision distances (front, side) in metres.
    void SetSafetyDistance(const std::array<float, 2>& distances);
    // [setup] starts the sensors' loops (recorded only).
    void StartLoop();
    // [setup] the loops end again.
    void StopLoop();
    // [any] The ordered shutdown's stop of every sensor and the loop: logs
    // "SensorMaster: Stop" (no sensor is opened yet).
    void Stop();

    // [tick]
    void UpdateRangeScan() {}
    // [any] The four collision factors, copied under the scan lock (shared).
    CollisionOverrides GetCollisionOverrides() const;
    // [tick] Replaces the factors (the scan sources' step).
    void SetCollisionOverrides(const CollisionOverrides& factors);
    // [tick] -1: no voltage source.
    double GetVoltageMV() const { return -1.0; }
    // [tick]
    void UpdatePose(const DataTypes::Pose&) {}
    // Do nothing.
    void SetErrorState(const std::string&) {}
    void SetMotionMode(const std::string&) {}

    // [front end] Writes the sensor section back into the platform file
    // (full path) through a temporary file. So far the section has no
    // content of its own: the call checks that the file exists (else
    // std::runtime_error naming it) and is noted for GetLastConfigured.
    void Configure(std::string& file);
    // The file of the last successful Configure and how many there were.
    std::string GetLastConfigured() const;
    int GetConfigureCount() const { return m_ConfigureCount.load(); }

    std::string GetFile() const;
    float GetCycleTimeMs() const { return m_CycleTimeMs.load(); }
    std::array<float, 2> GetSafetyDistance() const;
    bool IsLoopStarted() const { return m_LoopStarted.load(); }

    // The magnetic track sensor, so far handed in by whoever sets it up (the
    // hub's own set-up from the platform file comes with the hub's work).
    // [setup] null: none.
    void SetTrackingSensor(std::shared_ptr<Sensors::TrackingSensor> sensor)
    {
        m_TrackingSensor.store(std::move(sensor));
    }
    // [any, tick included] The sensor, or null.
    std::shared_ptr<Sensors::TrackingSensor> GetTrackingSensor() const { return m_TrackingSensor.load(); }
    // [tick] Its readings; without a sensor: not active, no track, 0.
    bool GetTrackingSensorActive() const;
    bool GetTrackingSensorOnTarget() const;
    double GetTrackingSensorDirection() const;
    // The two marker channels: the first in the low byte, the second in the high byte.
    std::uint16_t GetMarker() const;
    // [tick] Which track the sensor follows (1 first, 0 second, 2 nearer).
    void SetTrackSelection(int selection);

    // A contour source (TCP sensor client) or the laser scanner delivers scans.
    std::atomic<bool> m_ContourActive{false};
    std::atomic<bool> m_LidarActive{false};

private:
    mutable std::mutex m_Mutex;
    mutable std::shared_mutex m_ScanLock;
    CollisionOverrides m_CollisionOverrides; // guarded by m_ScanLock
    std::string m_File; // guarded by m_Mutex
    std::string m_LastConfigured; // guarded by m_Mutex
    std::atomic<int> m_ConfigureCount{0};
    std::array<float, 2> m_SafetyDistance{}; // guarded by m_Mutex
    std::atomic<float> m_CycleTimeMs{0.0f};
    std::atomic<bool> m_LoopStarted{false};
    std::atomic<std::shared_ptr<Sensors::TrackingSensor>> m_TrackingSensor;
};

} // namespace Zorvan
