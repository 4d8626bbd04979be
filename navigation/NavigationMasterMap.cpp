// The navigation hub's queries (particles, scan, line map, grid, markers)
// and its map commands (load, clear, save, reset, loop closing).

#include "navigation/NavigationMaster.h"

#include "core/FileReplace.h"
#include "core/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace Zorvan::Navigation {

using Logging::LogLevel;

// ---- queries ----

void NavigationMaster::GetParticles(std::vector<DataTypes::Pose>& out)
{
    std::shared_lock publish(m_PublishLock);
    out = m_ParticlePoses;
}

void NavigationMaster::GetLatestScan(std::vector<DataTypes::Vector3>& out)
{
    // Cleared first so that the swap leaves m_PublishedScan empty. Each scan is thus handed out
    // once: a second call before the next scan is published returns nothing. As this changes the
    // published data, the lock is exclusive, unlike in the other queries.
    out.clear();
    std::unique_lock publish(m_PublishLock);
    out.swap(m_PublishedScan);
}

void NavigationMaster::GetLineMap(std::vector<std::vector<DataTypes::Vector3>>& out, bool raw)
{
    // While the pose is known, raw selects the extracted segments, each as a start and end point,
    // and otherwise the published map is used. While it is still searched for, the lines of the
    // search map are returned, and a raw request adds nothing. The raw branch appends to out
    // without clearing it.
    if (m_PoseInMapKnown.load()) {
        if (raw) {
            std::lock_guard slam(m_SLAMMutex);
            for (const SLAM::LineSegment& s : m_Segments)
                out.push_back({s.m_StartPoint, s.m_EndPoint});
        } else {
            std::shared_lock publish(m_PublishLock);
            if (m_PublishedMap)
                m_PublishedMap->GetFeaturePoints(out);
        }
    } else if (!raw) {
        std::lock_guard slam(m_SLAMMutex);
        m_GlobalLocalization.GetMapLines(out);
    }
}

void NavigationMaster::GetLineMap(std::vector<std::vector<DataTypes::Vector3>>& out, float& figure)
{
    // Called before the lock is taken, because it locks for itself. Inside m_PublishLock it could
    // take m_SLAMMutex in the wrong order.
    GetLineMap(out, false);
    std::shared_lock publish(m_PublishLock);
    figure = m_MapLoaded.load() ? 0.0f : m_BestImportance;
}

void NavigationMaster::SetOccupancyGrid(std::shared_ptr<OccupancyGrid> grid) { m_Grid = std::move(grid); }

// The exchange reads and clears the flag in one step, so a change is reported to one caller only
// and one arriving in between is not lost. Without a grid the answer is false.
bool NavigationMaster::GridChanged() { return m_Grid && m_Grid->m_Changed.exchange(false); }

void NavigationMaster::EncodeGrid(std::vector<char>& out)
{
    out.clear();
    if (m_Grid)
        m_Grid->EncodeGrid(out);
}

double NavigationMaster::GetRobotSensorPosition(DataTypes::Pose& pose, double& value)
{
    // Pose and weight are read under one lock, so they belong to the same published result.
    std::shared_lock publish(m_PublishLock);
    pose = m_GridPose.pose;
    value = m_GridPose.bestWeightPercent;
    return value;
}

int NavigationMaster::GetMarkerPositions(std::vector<DataTypes::Pose>& out) const
{
    // With SLAM off, -1 is returned and out is left untouched.
    if (!m_SLAMActive.load())
        return -1;
    std::shared_lock publish(m_PublishLock);
    out = m_Markers;
    return m_MarkerResult;
}

std::shared_ptr<const SLAM::Map> NavigationMaster::GetMap() const
{
    // The lock protects the copying of the pointer. The caller may keep the map for as long as it
    // likes, even after a newer one is published; the pointer is null while none is.
    std::shared_lock publish(m_PublishLock);
    return m_PublishedMap;
}

// ---- commands ----

void NavigationMaster::LoadMap(const std::string& name)
{
    if (!m_SLAMActive.load())
        return;
    std::lock_guard slam(m_SLAMMutex);
    std::string file = name;
    // A failed load returns before the SLAM filter or a flag is touched.
    if (!m_GlobalLocalization.LoadMap(file))
        return;
    m_FastSLAM.Reset(true, 1000.0f);
    m_FastSLAM.FreezeMapping(true);
    m_MapLoaded.store(true);
    // From here the pose has to be found in the loaded map: GetLineMap turns to the search map,
    // and SetSearchSeed starts to accept seeds.
    m_PoseInMapKnown.store(false);
    m_NewPose.store(false);
    ReportFoundPose(false);
}

void NavigationMaster::ClearMap()
{
    if (!m_SLAMActive.load())
        return;
    std::lock_guard slam(m_SLAMMutex);
    m_GlobalLocalization.UnloadMap();
    m_MapLoaded.store(false);
    m_FastSLAM.ClearMap();
    m_FastSLAM.Reset(true, 1000.0f);
    m_FastSLAM.ClearMap();
    // With no map left to search in, the pose counts as known again, as after an Init without
    // MapFilename.
    m_PoseInMapKnown.store(true);
    ReportMarkers();
}

void NavigationMaster::SaveMapAndGrid(const std::string& name)
{
    if (!m_SLAMActive.load())
        return;
    std::lock_guard slam(m_SLAMMutex);
    SaveFilterMap(name);
}

// The caller must hold m_SLAMMutex. A filter without particles leads to a log entry and not to an
// exception; other exceptions pass through.
void NavigationMaster::SaveFilterMap(const std::string& name)
{
    try {
        m_FastSLAM.SaveMap(name);
    } catch (const std::out_of_range&) {
        // A parameter change or a reset may leave the filter without particles.
        Log::addError("NavigationMaster: Cannot save map. No particle holds a map.");
    }
}

void NavigationMaster::SetMapname(const std::string& name)
{
    std::lock_guard slam(m_SLAMMutex);
    m_MapName = name;
}

// The result is 0 in each case; a missing name or inactive SLAM shows up only in the log.
int NavigationMaster::SaveMap()
{
    std::lock_guard slam(m_SLAMMutex);
    if (m_MapName.empty())
        Log::addError("NavigationMaster: Cannot save map. No filename was set..");
    else if (m_SLAMActive.load())
        SaveFilterMap(m_MapName);
    else
        Log::addError("NavigationMaster: Cannot save map. No mapping algorithm is active!");
    return 0;
}

void NavigationMaster::SetSearchSeed(DataTypes::Pose seed)
{
    // A seed matters only while the pose is searched for, so it is dropped once the pose is known.
    if (!m_SLAMActive.load() || m_PoseInMapKnown.load())
        return;
    std::lock_guard slam(m_SLAMMutex);
    m_GlobalLocalization.SetSearchSeed(seed);
}

void NavigationMaster::ResetParticlesToPose(DataTypes::Pose pose)
{
    if (!m_SLAMActive.load())
        return;
    std::lock_guard slam(m_SLAMMutex);
    m_FastSLAM.ResetParticlesToPose(pose);
    std::unique_lock publish(m_PublishLock);
    // GetBestParticle throws when there are no particles. It is called before the first
    // assignment, so the published pose, its odometry and m_HasPose change together or not at all.
    try {
        m_BestPose = m_FastSLAM.GetBestParticle().m_Pose;
        m_BestOdometry = m_PrevOdometry; // the next step moves it from there
        m_HasPose = true;
    } catch (const std::out_of_range&) {
    }
}

bool NavigationMaster::CloseLoopWithKnownPosition(DataTypes::Pose& relative, DataTypes::Pose& known, bool flag)
{
    if (!m_SLAMActive.load())
        return false;
    DataTypes::Pose b;
    {
        // Released before m_SLAMMutex is taken below, which keeps to the lock order of the other
        // methods.
        std::shared_lock publish(m_PublishLock);
        b = m_BestPose;
    }
    const float h = b.heading + relative.heading;
    const float c = std::cos(h), s = std::sin(h);
    DataTypes::Pose estimate(b.position.x + c * relative.position.x - s * relative.position.y,
                             b.position.y + s * relative.position.x + c * relative.position.y, h);
    std::lock_guard slam(m_SLAMMutex);
    if (m_FastSLAM.LoopClosure(estimate, relative, known, flag)) {
        DataTypes::Pose corrected;
        m_FastSLAM.GetBestParticlePose(corrected);
        // Loaded once, so the pointer tested is the pointer called. The hook runs with m_SLAMMutex
        // held: a slow one holds up the commands that need this lock.
        if (CoordinateChangeCallback hook = m_NotifyCoordinateChangeCallback.load(); hook != nullptr)
            hook(corrected);
    }
    ReportMarkers();
    return false;
}

void NavigationMaster::ResetParticles()
{
    std::lock_guard slam(m_SLAMMutex);
    // The grid localization has precedence. If it is active but not ready, nothing is reset; the
    // SLAM filter does not step in.
    if (m_GridActive.load()) {
        if (GridLocalizationReady())
            m_GridLocalization.Reset();
    } else if (m_SLAMActive.load()) {
        m_FastSLAM.Reset(false, SLAM::FastSLAM::kMaxImportance);
    }
}

void NavigationMaster::Reset(DataTypes::Pose pose)
{
    const DataTypes::Pose planar(pose.position.x, pose.position.y, pose.heading);
    {
        // Given back before m_SLAMMutex is taken, so the two are not nested here.
        std::lock_guard lock(m_ScanMutex);
        m_Odometry = planar;
    }
    std::lock_guard slam(m_SLAMMutex);
    // Both reference poses get the value just given to m_Odometry, so the jump to the new pose is
    // not taken for a movement.
    m_PrevOdometry = planar;
    m_GridOdometry = planar;
    // The zero pose clears the reset pose, which is zero then as well.
    m_FastSLAM.m_ResetPose = planar;
    // Unlike in ResetParticles, one does not exclude the other: both filters are reset if both are
    // active. The reset pose is set before the SLAM filter restarts.
    if (m_GridActive.load() && GridLocalizationReady())
        m_GridLocalization.Reset();
    if (m_SLAMActive.load())
        m_FastSLAM.Reset(true, SLAM::FastSLAM::kMaxImportance);
}

void NavigationMaster::FreezeMapping(bool frozen)
{
    std::lock_guard slam(m_SLAMMutex);
    m_FastSLAM.FreezeMapping(frozen);
}

} // namespace Zorvan::Navigation
