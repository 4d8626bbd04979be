#pragma once
// The navigation hub of a mobile platform: the SLAM section of the platform
// file, the navigation thread that turns the newest contour into line
// segments and steps the global localisation (until the pose in a loaded
// map is found) or FastSLAM, and, with the grid active, the grid
// localisation; the published pose, particles, scan, map and markers, and
// the map commands of CRI clients and missions.
//
// Threads: Init, ActivateSLAM [setup, front end]; UpdateConfiguration
// [front end] (the project writer); UpdateScanAndPose and GetSensorPose
// [tick]; queries and commands [front end]; Shutdown [any]. The tick never
// waits: the contour is swapped into a one-slot buffer under a lock held
// only for the swap, which the tick only tries, and GetSensorPose gives up (false) while a writer
// holds the publish lock. Locks in this order: m_ScanMutex, m_SLAMMutex,
// m_PublishLock. The hooks run on the calling thread with m_SLAMMutex
// held; their targets must not call a command of the hub.

#include "core/Clock.h"
#include "core/LogRateLimit.h"
#include "core/Pose.h"
#include "navigation/LocalizationMonteCarlo.h"
#include "navigation/OccupancyGrid.h"
#include "navigation/slam/FastSLAM.h"
#include "navigation/slam/FeatureExtraction.h"
#include "navigation/slam/LineSegment.h"
#include "navigation/slam/Map.h"
#include "navigation/slam/MonteCarloLocalization.h"
#include "navigation/slam/MotionModel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace Zorvan::MobilePlatform {
class PlatformKinematic;
}

namespace Zorvan::Navigation {

// The tuning values exchanged with CRI clients, angles in radians.
struct SLAMParameters {
    int unused = 0;
    int slamParticles = 0;
    int searchParticles = 0;
    float standardDeviation = 0.0f;
    int minPointsPerFeature = 0;
    float lineMaxNeighbourDist = 0.0f;
    float residualFactor = 0.0f;
    float lambda = 0.0f;
    float angularResolution = 0.0f;
    float maxAngleDiff = 0.0f;
    float maxAverageLineDist = 0.0f;
    float localMapSize = 0.0f;
    float weightTheta = 0.0f;
    float weightRho = 0.0f;
    float pruneAngleDiff = 0.0f;
    float pruneAverageLineDist = 0.0f;
    float minimumFeatureLength = 0.0f;
    float candidateRatio = 0.0f;
    float acceptRatio = 0.0f;
};

class NavigationMaster {
public:
    // The one hub, created on first use.
    static NavigationMaster& Instance();

    NavigationMaster();
    ~NavigationMaster();
    NavigationMaster(const NavigationMaster&) = delete;
    NavigationMaster& operator=(const NavigationMaster&) = delete;

    // [setup] Reads the SLAM section of the platform file of that name and
    // configures the components: 0 done (also without a section), 2 file
    // missing, 3 not valid XML, 4 incomplete (FATAL line, reason 101-103,
    // serious failure). force builds from the defaults without a section.
    int Init(const std::string& name, std::shared_ptr<MobilePlatform::PlatformKinematic> kinematic, bool force);
    // [front end] Init with force when SLAM is inactive; SLAM becomes
    // active only when that Init succeeded.
    void ActivateSLAM(const std::string& name, std::shared_ptr<MobilePlatform::PlatformKinematic> kinematic);
    void DeactivateSLAM() { m_SLAMActive.store(false); }
    // [front end] Writes the section into the platform file at path: 0
    // done, 1 not loadable, 2 no MobilePlatform; a failed rewrite throws
    // std::runtime_error with the reason (the old file stays whole).
    int UpdateConfiguration(const std::string& path);
    // [front end] Under the SLAM lock.
    void GetSLAMParameters(SLAMParameters& out);
    // [front end] Applies the values and restarts both filters; refuses the
    // whole set (ERROR, false) when a value is not finite or a count lies
    // outside 1 … the section's MaxParticles (10000 without it).
    bool SetSLAMParameters(const SLAMParameters& in);

    // [setup, front end] Starts the navigation thread when SLAM or the grid
    // is active and none runs.
    void Start();
    // [any] Logs "NavigationMaster: Shutdown", stops and joins the thread.
    void Shutdown();
    // [any] The same without the log line (tests).
    void Stop();
    bool IsStarted() const { return !m_Stop.load(); }

    // Where the tick takes the newest contour from (the sensor hub's
    // stamped GetContour unless set): true with a contour newer than stamp.
    using ContourSource = std::function<bool(std::vector<DataTypes::Vector3>& points, WallTime& stamp)>;
    // [setup] Before Start (tests feed their own scans).
    void SetContourSource(ContourSource source) { m_ContourSource = std::move(source); }
    // [setup] The clock of the rate-limited warnings; before Start.
    void SetClock(ClockFunction clock) { m_Clock = std::move(clock); }

    // [tick] Odometry pose and, when the sensor hub has a newer contour,
    // the contour for the navigation thread. Never waits: while the scan
    // lock is held the odometry is left out and the contour handed over by
    // a later cycle (counted).
    void UpdateScanAndPose(const DataTypes::Pose& odometry);
    // [any] The cycles that found the scan lock held.
    std::uint64_t ScanHandOversMissed() const { return m_ScanHandOversMissed.load(std::memory_order_relaxed); }
    // [any] Whether the navigation thread has finished with (stepped and
    // published, or dropped) every scan the tick handed over so far. Tests
    // hold the cycle until it has, so that how far the platform moves
    // between two filter steps does not depend on the machine's speed.
    bool HasCaughtUp() const
    {
        return m_FinishedScan.load(std::memory_order_acquire) == m_HandedScan.load(std::memory_order_acquire);
    }
    // [tick] true with a new map pose (heading, x, y written); false when
    // none is new, the pose is unknown or a writer holds the publish lock.
    bool GetSensorPose(DataTypes::Pose& pose);
    // [tick] The same, and the odometry pose of the step that produced it:
    // the platform has moved on while the step ran, so the caller carries
    // the map pose forward by the odometry since then.
    bool GetSensorPose(DataTypes::Pose& pose, DataTypes::Pose& odometry);

    // [front end] Queries.
    void GetParticles(std::vector<DataTypes::Pose>& out);
    void GetLatestScan(std::vector<DataTypes::Vector3>& out);
    void GetLineMap(std::vector<std::vector<DataTypes::Vector3>>& out, bool raw);
    // The same for the map (raw false) with its figure: the best mapping
    // particle's importance while mapping, 0 while localising on a loaded
    // map.
    void GetLineMap(std::vector<std::vector<DataTypes::Vector3>>& out, float& figure);
    // [any] Map updates frozen (FreezeMapping(true)), read atomically.
    bool IsMappingFrozen() const { return m_FastSLAM.m_MappingFrozen.load(); }
    int GetMarkerPositions(std::vector<DataTypes::Pose>& out) const;
    // A copy of the best particle's map as of the last published pose.
    std::shared_ptr<const SLAM::Map> GetMap() const;
    bool IsPoseInMapKnown() const { return !m_SLAMActive.load() || m_PoseInMapKnown.load(); }
    // The grid localisation's estimate (zero before its first pass) into
    // pose; its best weight in percent into value, and returned.
    double GetRobotSensorPosition(DataTypes::Pose& pose, double& value);

    // [front end] Map commands; names stay below Data/Maps (the map
    // readers and writers confine them).
    void LoadMap(const std::string& name);
    void ClearMap();
    void SaveMapAndGrid(const std::string& name);
    void SetMapname(const std::string& name);
    int SaveMap();
    void SetSearchSeed(DataTypes::Pose seed);
    void ResetParticlesToPose(DataTypes::Pose pose);
    // Grid active: the grid localisation scattered anew; else SLAM active:
    // every FastSLAM particle put at the reset pose, keeping its map.
    void ResetParticles();
    // Odometry starts over at pose; FastSLAM's reset pose becomes pose (the
    // zero pose clears it); the grid localisation is scattered anew and
    // FastSLAM's particles put at pose with the template map.
    void Reset(DataTypes::Pose pose);
    bool CloseLoopWithKnownPosition(DataTypes::Pose& relative, DataTypes::Pose& known, bool flag);
    void FreezeMapping(bool frozen);

    // The file of the last successful UpdateConfiguration and how many there were.
    std::string GetLastUpdated() const;
    int GetUpdateCount() const { return m_UpdateCount.load(); }

    // The platform kinematic given to the last Init.
    std::shared_ptr<MobilePlatform::PlatformKinematic> GetPlatform();

    std::atomic<bool> m_SLAMActive{false};
    // Scans are added to the occupancy grid (toggled by CRI clients), and
    // the grid is in use: the navigation thread (started also for the grid
    // alone) then localises in it.
    std::atomic<bool> m_AddToGrid{false};
    std::atomic<bool> m_GridActive{false};

    // [setup] The occupancy grid shown to CRI clients; null: none.
    void SetOccupancyGrid(std::shared_ptr<OccupancyGrid> grid);
    // [front end] True once after every change of the grid's cells; false
    // without a grid.
    bool GridChanged();
    // [front end] The grid's CRI image; empty without a grid.
    void EncodeGrid(std::vector<char>& out);

    // Event hooks, null until the CRI server manager sets them: marker
    // poses of the current map; the pose in the map found (true) or lost
    // (false); the corrected pose after a loop closure.
    using MarkerPosesCallback = void (*)(std::vector<DataTypes::Pose>&);
    using FoundPoseInMapCallback = void (*)(bool);
    using CoordinateChangeCallback = void (*)(DataTypes::Pose);
    std::atomic<MarkerPosesCallback> m_SendUpdatedMarkerPosesCallback{nullptr};
    std::atomic<FoundPoseInMapCallback> m_NotifyFoundPoseInMapCallback{nullptr};
    std::atomic<CoordinateChangeCallback> m_NotifyCoordinateChangeCallback{nullptr};

private:
    friend struct NavigationMasterTestAccess; // holds the scan lock as its other holders do
    void NavigationThread();
    // [navigation thread] The newest scan into m_WorkScan; its odometry.
    DataTypes::Pose TakeScan();
    void UpdateSLAM(const DataTypes::Pose& odometry);
    // [navigation thread] The grid pass: the scan added to the grid when asked,
    // then one step of the grid localisation, published without waiting.
    void UpdateAMCL(const DataTypes::Pose& odometry);
    // [under m_SLAMMutex] The grid localisation set up on the current grid;
    // false without a grid.
    bool GridLocalizationReady();
    static bool IsFinite(const SLAM::ControlPosition& u);
    // [navigation thread, under m_SLAMMutex] The rate-limited WARN of a skipped step.
    void RefuseIncrement(const SLAM::ControlPosition& u);
    // [navigation thread] Under the publish lock taken without waiting.
    void Publish();
    void ReportMarkers();
    void ReportFoundPose(bool found);
    void ReadParameters(SLAMParameters& out);
    void NoteUpdated(const std::string& path);
    // [any, under m_SLAMMutex] FastSLAM's map saved; an empty set is an ERROR.
    void SaveFilterMap(const std::string& name);

    ContourSource m_ContourSource;
    ClockFunction m_Clock;
    // Tick-owned: the contour buffer the sensor hub fills and its stamp;
    // whether it waits for the hand-over, with the odometry of its cycle.
    std::vector<DataTypes::Vector3> m_TickScan;
    WallTime m_ScanTime{};
    bool m_TickScanPending = false;
    DataTypes::Pose m_TickScanOdometry{};
    std::atomic<std::uint64_t> m_ScanHandOversMissed{0};

    std::mutex m_ScanMutex;
    std::condition_variable m_ScanArrived;
    DataTypes::Pose m_Odometry{}; // guarded by m_ScanMutex
    DataTypes::Pose m_ScanOdometry{}; // guarded by m_ScanMutex: m_Odometry when m_Scan came
    std::vector<DataTypes::Vector3> m_Scan; // guarded by m_ScanMutex: the one-slot buffer
    std::atomic<bool> m_NewScan{false};
    // Serial numbers of the scans: the last handed over (written under
    // m_ScanMutex) and the last the navigation thread finished with.
    std::atomic<std::uint64_t> m_HandedScan{0};
    std::atomic<std::uint64_t> m_FinishedScan{0};
    // Navigation-thread-owned.
    bool m_PublishPending = false;
    std::uint64_t m_TakenScan = 0; // the serial of m_WorkScan
    // Guarded by m_SLAMMutex (Init starts them over): the odometry of the
    // last step, and a step's pose waiting for its publication.
    DataTypes::Pose m_PrevOdometry{};
    bool m_PoseToHandOut = false;
    std::vector<DataTypes::Vector3> m_WorkScan;
    // Guarded by m_SLAMMutex: the grid localisation in m_Grid and the
    // odometry of its last pass.
    LocalizationMonteCarlo m_GridLocalization;
    DataTypes::Pose m_GridOdometry{};
    // Odometry increments that are no finite numbers: one line per interval.
    LogRateLimit m_OdometryWarnings{1, std::chrono::seconds(10)};

    std::mutex m_SLAMMutex;
    std::shared_ptr<MobilePlatform::PlatformKinematic> m_Kinematic;
    std::shared_ptr<SLAM::MotionModel> m_MotionModel;
    SLAM::FastSLAM m_FastSLAM;
    SLAM::MonteCarloLocalization m_GlobalLocalization;
    SLAM::FeatureExtraction m_FeatureExtraction;
    std::vector<SLAM::LineSegment> m_Segments;
    std::string m_MapName; // guarded by m_SLAMMutex
    // The largest particle count of either filter (the section's
    // MaxParticles); guarded by m_SLAMMutex.
    int m_MaxParticles = SLAM::FastSLAM::kDefaultMaxParticles;

    mutable std::shared_mutex m_PublishLock;
    DataTypes::Pose m_BestPose{};
    DataTypes::Pose m_BestOdometry{}; // the odometry m_BestPose belongs to
    std::shared_ptr<const SLAM::Map> m_PublishedMap;
    std::vector<DataTypes::Pose> m_Markers;
    int m_MarkerResult = 0;
    std::vector<DataTypes::Pose> m_ParticlePoses;
    std::vector<DataTypes::Vector3> m_PublishedScan;
    float m_BestImportance = 0.0f;
    // The grid localisation's estimate and its best and mean weights (percent).
    struct GridEstimate {
        DataTypes::Pose pose{};
        double bestWeightPercent = 0.0;
        double meanWeightPercent = 0.0;
    };
    GridEstimate m_GridPose;
    bool m_HasPose = false;
    std::atomic<bool> m_MapLoaded{false};
    std::shared_ptr<OccupancyGrid> m_Grid; // set at [setup]

    std::atomic<bool> m_PoseInMapKnown{true};
    std::atomic<bool> m_NewPose{false};
    std::atomic<bool> m_Stop{true};
    std::mutex m_ThreadMutex; // serialises Start and Shutdown
    std::thread m_Thread;

    mutable std::mutex m_UpdateMutex;
    std::string m_LastUpdated;
    std::atomic<int> m_UpdateCount{0};
};

} // namespace Zorvan::Navigation
