#pragma once
// The client of an outside 2-D contour sensor process: asks it for the
// contour over TCP ("REQUEST"), keeps the newest one and hands it to the
// sensor hub once per reply.
//
// The contour: a list of DataTypes::Vector3 in metres in the platform frame
// (x along the heading, y to the left, z 0), in the sensor's order (the
// simulated one: counter-clockwise from straight ahead); GetData hands a
// new contour over once (newData true), then reports newData false until
// the next one.
//
// Simulated (Init with simulated true): no process; a thread of its own
// casts 1000 rays (0.36 degrees apart, from the heading, counter-clockwise)
// from the pose that UpdatePose hands it against the walls of a wall map,
// with a normal range error of 0.8 % of the range, and keeps the nearest
// crossing of each ray between 0.02 and 10 m (a nearer wall out of range
// hides the farther ones). A new scan is computed only after GetData took
// the previous one, outside m_Mutex from a copy of the pose.
//
// Wall map: Data/Maps/<name> below the state object's root path, ".xml"
// appended unless the name ends in ".xml"; the name must stay below
// Data/Maps (no absolute name, no "..", no link leading out). The file:
//   <Map>
//     <WallSegment sx="2" sy="-5" ex="2" ey="5"/>   (metres, map frame)
//     ...
//   </Map>
// Other child elements are ignored; a WallSegment without one of the four
// numbers is skipped with a WARN naming the map.
//
// Threads: Init, Start, Stop and the destructor [setup]; GetData and
// UpdatePose [tick] (under a try-lock of m_Mutex: while another thread
// holds it, the contour waits for the next call and that cycle's pose is
// left out; a new contour is exchanged, not copied); the loop runs on the
// client's own thread and writes under m_Mutex;
// LoadSimMap [setup] or a front end (a CRI client switching the map).

#include "core/Line.h"
#include "core/Pose.h"
#include "core/Vector3.h"
#include "platform/CollisionOverrides.h"
#include "platform/sensors/SensorClientBase.h"

#include <array>
#include <atomic>
#include <climits>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace Zorvan::Sensors {

class SensorClientContour final : public SensorClientBase {
public:
    static constexpr std::size_t kBufferSize = 245760;

    SensorClientContour();
    ~SensorClientContour() override;

    // [setup] name (log lines), address and port of the sensor process,
    // simulated and the wall map's name. Always 0.
    int Init(const std::string& name, const std::string& host, int port, bool simulated, const std::string& map);
    // [setup] The loop ends at its next check (within one poll pass); does
    // not wait.
    void Stop() { EndLoop(); }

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

    // [any] The last "DEBUGDEPTH" text.
    std::string GetDebugDepth() const;
    DataTypes::Pose GetPose() const;

    // The loop's parse of one whole reply (also for the fuzz target).
    void ParseReply(std::string_view reply);

    // [setup, front end] Reads the wall map of that name: 0 loaded; 2 the
    // file cannot be opened (or the name is refused), 3 not XML, 4 no root
    // Map; on a failure the walls stay.
    int LoadSimMap(std::string name);
    // [setup, tests] Reads the walls of a wall-map file (full path): 0 read
    // (walls replaced), 3 not XML, 4 no root Map (walls untouched); broken
    // WallSegments are skipped with a WARN. The scan worlds of the
    // navigation tests read their walls here too.
    static int ReadWallMap(const std::string& file, std::vector<DataTypes::Line>& walls);
    // [setup, tests] The relative range error's standard deviation (Init
    // sets kNoiseSigma); 0 gives exact ray casts.
    void SetRangeNoise(double relativeSigma);
    // [sensor thread] One scan from the current pose (also for tests
    // and benchmarks on a client that does not run).
    void SimulateScan();
    // [sensor thread] The point moved along its ray from position by a
    // random range error.
    DataTypes::Vector3 AddNoise(DataTypes::Vector3 point, const DataTypes::Vector3& position);
    // [sensor thread] A range with its random error (one draw).
    float NoisyRange(float range);
    std::size_t CountWalls() const;
    // [tests] Runs body while holding the client's lock.
    void WhileLocked(const std::function<void()>& body)
    {
        std::lock_guard lock(m_Mutex);
        body();
    }

    static constexpr int kRays = 1000;
    static constexpr float kMinRangeM = 0.02f;
    static constexpr float kMaxRangeM = 10.0f;
    static constexpr double kNoiseSigma = 0.008;

    std::atomic<bool> m_NewData{false};
    std::atomic<int> m_ClosestDistance{INT_MAX};
    bool m_Simulated = false;

private:
    // The request loop, or the simulation of a simulated client.
    void Run() override;
    void SimulationLoop();

    mutable std::mutex m_Mutex;
    std::vector<std::vector<int>> m_Clusters; // guarded by m_Mutex
    std::vector<DataTypes::Vector3> m_Points; // guarded by m_Mutex
    // The contour's copy for GetData, made on the client's thread and
    // exchanged with the caller's vector. Guarded by m_Mutex.
    std::vector<DataTypes::Vector3> m_HandOver;
    DataTypes::Vector3 m_ClosestPoint{}; // guarded by m_Mutex
    DataTypes::Pose m_Pose; // guarded by m_Mutex
    std::string m_DebugDepth; // guarded by m_Mutex
    // Simulation: the walls (guarded by m_WallsMutex, held for a whole
    // scan) and the noise (simulation thread only).
    std::vector<DataTypes::Line> m_Walls;
    std::random_device m_RandomDevice;
    std::mt19937 m_Generator;
    std::normal_distribution<double> m_Noise{0.0, kNoiseSigma};
    bool m_RangeNoiseOn = true;
    mutable std::mutex m_WallsMutex;
    // The scratch of SimulateScan, guarded by m_ScanMutex: a caller may
    // simulate a scan while a stopped loop still finishes its last one.
    std::mutex m_ScanMutex;
    std::vector<DataTypes::Vector3> m_Scan;
    // The walls' end points (x1, y1, x2, y2) packed for the ray loop.
    std::vector<std::array<float, 4>> m_WallEnds;
    std::string m_MapName;
};

} // namespace Zorvan::Sensors
