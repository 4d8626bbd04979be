#pragma once
// The client of an outside 2-D contour sensor process: asks it for the
// contour over TCP ("REQUEST"), keeps the newest one (metres in the
// platform frame, z 0) and hands it to the sensor hub once per reply.
//
// Threads: Init, Start, Stop and the destructor [setup]; GetData and
// UpdatePose [tick] (a flag test under m_Mutex, one copy when new); the
// loop runs on the client's own thread and writes under m_Mutex.

#include "core/Pose.h"
#include "core/Vector3.h"
#include "platform/CollisionOverrides.h"
#include "platform/sensors/SensorRequestLoop.h"

#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Zorvan::Sensors {

class SensorClientContour {
public:
    static constexpr std::size_t kBufferSize = 245760;

    SensorClientContour();
    ~SensorClientContour();
    SensorClientContour(const SensorClientContour&) = delete;
    SensorClientContour& operator=(const SensorClientContour&) = delete;

    // [setup] name (log lines), address and port of the sensor process,
    // simulated and the wall map's name. Always 0.
    int Init(const std::string& name, const std::string& host, int port, bool simulated, const std::string& map);
    // [setup] Starts the loop thread unless it runs; an ended thread (after
    // Stop) is joined first.
    void Start();
    // [setup] The loop ends at its next check (within one poll pass); does
    // not wait.
    void Stop();

    // [tick] Heading, x and y of the platform pose (z stays 0).
    void UpdatePose(DataTypes::Pose pose);
    // [tick] Not running: nothing changes. Running without a new contour:
    // newData false. Else points := the contour, newData true. The factors
    // are always 1.
    CollisionOverrides GetData(std::vector<DataTypes::Vector3>& points, bool& newData);
    // [any] Recomputes m_ClosestDistance over the contour.
    void FindClosest();
    // [any] Always empty: nothing fills the clusters.
    void GetClusters(std::vector<std::vector<int>>& clusters) const;
    int GetDataWorldFrame(std::vector<DataTypes::Vector3>&) { return 0; }
    int Update() { return 0; }

    // [setup] Clock and back-off wait of the loop (tests).
    void SetTiming(SensorTiming timing) { m_Timing = std::move(timing); }
    // [any] The last "DEBUGDEPTH" text.
    std::string GetDebugDepth() const;
    bool IsRunning() const { return m_Running.load(); }
    DataTypes::Pose GetPose() const;

    // The loop's parse of one whole reply (also for the fuzz target).
    void ParseReply(std::string_view reply);

    std::atomic<bool> m_Connected{false};
    std::atomic<bool> m_NewData{false};
    std::atomic<int> m_ClosestDistance{INT_MAX};
    bool m_Simulated = false;
    std::string m_Name = "ContourClient";

private:
    void Loop();

    mutable std::mutex m_Mutex;
    std::vector<std::vector<int>> m_Clusters; // guarded by m_Mutex
    std::vector<DataTypes::Vector3> m_Points; // guarded by m_Mutex
    DataTypes::Vector3 m_ClosestPoint{}; // guarded by m_Mutex
    std::thread m_Thread;
    DataTypes::Pose m_Pose; // guarded by m_Mutex
    std::string m_DebugDepth; // guarded by m_Mutex
    std::string m_MapName;
    std::atomic<bool> m_Running{false};
    std::string m_Host = "192.168.1.50";
    int m_Port = 50040;
    SensorTiming m_Timing;
};

} // namespace Zorvan::Sensors
