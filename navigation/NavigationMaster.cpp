/*
 * Carries scans and odometry from the tick to the localisation filters and brings the resulting
 * pose back. UpdateScanAndPose puts a contour into a one-slot buffer; the navigation thread swaps
 * it out with TakeScan and runs UpdateSLAM, UpdateAMCL or both on it. UpdateSLAM and UpdateAMCL
 * hold m_SLAMMutex while they step the filters, then copy results into the fields behind
 * m_PublishLock, from which GetSensorPose hands each new pose to the tick once. Scan serial
 * numbers follow each hand-over, so that HasCaughtUp can tell when the thread is done.
 */
#include "navigation/NavigationMaster.h"

#include "core/Log.h"
#include "platform/PlatformKinematic.h"
#include "platform/SensorMaster.h"

#include <algorithm>
#include <cmath>

namespace Zorvan::Navigation {

using Logging::LogLevel;

namespace {

// The grid localisation's particles and the scan points each weighs.
constexpr int kGridParticles = 300;
constexpr int kGridBeams = 8;

// A heading in degrees for the log.
float HeadingDeg(float radians) { return static_cast<float>(static_cast<double>(radians) * 57.29577951308232); }

} // namespace

NavigationMaster& NavigationMaster::Instance()
{
    static NavigationMaster instance;
    return instance;
}

NavigationMaster::NavigationMaster() = default;

// Destroying a std::thread that is still joinable ends the process, so the thread is joined first.
NavigationMaster::~NavigationMaster() { Stop(); }

std::shared_ptr<MobilePlatform::PlatformKinematic> NavigationMaster::GetPlatform()
{
    std::lock_guard slam(m_SLAMMutex);
    return m_Kinematic;
}

// ---- the thread ----

void NavigationMaster::Start()
{
    std::lock_guard thread(m_ThreadMutex);
    // m_Stop doubles as the "not running" flag and begins as true, so a second Start while the
    // thread runs returns here.
    if (!m_Stop.load() || (!m_SLAMActive.load() && !m_GridActive.load()))
        return;
    if (m_Thread.joinable())
        m_Thread.join();
    Log::addInfo("NavigationMaster: Starting NavigationThread...");
    {
        // After a Shutdown the particles were cleared: FastSLAM restarts at
        // the last published pose.
        std::lock_guard slam(m_SLAMMutex);
        std::shared_lock publish(m_PublishLock);
        if (m_HasPose && m_FastSLAM.m_Particles.empty()) {
            // The published map is const, so FastSLAM gets a copy of its own to work on.
            if (m_PublishedMap)
                m_FastSLAM.Reset(m_BestPose, std::make_shared<SLAM::Map>(*m_PublishedMap));
            else
                m_FastSLAM.ResetParticlesToPose(m_BestPose);
        }
    }
    // Cleared before the thread exists: the loop tests m_Stop first and would otherwise end at
    // once.
    m_Stop.store(false);
    m_Thread = std::thread([this] { NavigationThread(); });
}

void NavigationMaster::Stop()
{
    std::lock_guard thread(m_ThreadMutex);
    {
        // The flag changes under the waiter's mutex. Without it, the thread could test the
        // predicate, miss the notification before it sleeps, and leave the join below waiting.
        std::lock_guard lock(m_ScanMutex);
        m_Stop.store(true);
    }
    m_ScanArrived.notify_all();
    // Joined with m_ThreadMutex held, so code on the navigation thread, hooks included, must not
    // call Start, Stop or Shutdown.
    if (m_Thread.joinable())
        m_Thread.join();
}

void NavigationMaster::Shutdown()
{
    Log::addInfo("NavigationMaster: Shutdown");
    Stop();
    if (m_SLAMActive.load()) {
        // Stop has joined the thread by now, so no filter step is under way when the buffer is
        // cleared.
        std::lock_guard slam(m_SLAMMutex);
        m_FastSLAM.ClearBuffer();
    }
}

void NavigationMaster::NavigationThread()
{
    while (!m_Stop.load()) {
        {
            std::unique_lock lock(m_ScanMutex);
            auto ready = [this] { return m_Stop.load() || m_NewScan.load(std::memory_order_acquire); };
            // A publication skipped because a reader held the lock is
            // retried soon, so that the pose of a last step is not lost.
            if (m_PublishPending)
                m_ScanArrived.wait_for(lock, std::chrono::milliseconds(1), ready);
            else
                m_ScanArrived.wait(lock, ready);
        }
        if (m_Stop.load())
            break;
        // A new scan goes before the retry: the step runs first, and m_PublishPending stays set
        // until some Publish gets the lock.
        if (m_PublishPending && !m_NewScan.load(std::memory_order_acquire)) {
            std::lock_guard slam(m_SLAMMutex);
            Publish();
        } else if (!m_SLAMActive.load() && !m_GridActive.load()) {
            // With both filters off the scan is still marked as taken. Otherwise the wait
            // predicate would stay true and the loop would spin.
            std::lock_guard lock(m_ScanMutex);
            m_NewScan.store(false, std::memory_order_release);
            m_TakenScan = m_HandedScan.load(std::memory_order_relaxed);
        } else {
            const bool slam = m_SLAMActive.load();
            const bool grid = m_GridActive.load();
            // One TakeScan serves both filters: m_WorkScan and this odometry stay the same until
            // the next pass.
            const DataTypes::Pose odometry = TakeScan();
            if (slam)
                UpdateSLAM(odometry);
            if (grid)
                UpdateAMCL(odometry);
        }
        // A scan counts as finished only once its publication is through. If scan 5 was stepped
        // while a reader held the lock, m_FinishedScan stays at 4 until a retry succeeds.
        if (!m_PublishPending)
            m_FinishedScan.store(m_TakenScan, std::memory_order_release);
    }
}

DataTypes::Pose NavigationMaster::TakeScan()
{
    std::lock_guard lock(m_ScanMutex);
    // Swapping exchanges the buffers without copying points; the old work buffer goes back to the
    // tick at a later hand-over.
    m_WorkScan.swap(m_Scan);
    m_NewScan.store(false, std::memory_order_release);
    // Read under the lock the tick holds while raising it, so the serial matches the swapped scan.
    // If scans 5 and 6 both came since the last pass, 6 is taken and 5 was overwritten in the
    // slot.
    m_TakenScan = m_HandedScan.load(std::memory_order_relaxed);
    // The odometry of the tick the scan came with: later ticks moved on.
    return m_ScanOdometry;
}

void NavigationMaster::UpdateScanAndPose(const DataTypes::Pose& odometry)
{
    const bool fresh = m_ContourSource ? m_ContourSource(m_TickScan, m_ScanTime)
                                       : SensorMaster::Instance().GetContour(m_TickScan, m_ScanTime);
    // A newer contour that arrives while one still waits replaces it together with its odometry;
    // the replaced one never gets a serial number.
    if (fresh) {
        m_TickScanPending = true;
        m_TickScanOdometry = odometry;
    }
    // Held by the navigation thread's swap or a front end's reset (either
    // may be preempted meanwhile): this cycle's odometry is left out, the
    // next cycle's follows, and a new scan waits here with the odometry of
    // its own cycle.
    std::unique_lock lock(m_ScanMutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        m_ScanHandOversMissed.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    m_Odometry.heading = odometry.heading;
    m_Odometry.position.x = odometry.position.x;
    m_Odometry.position.y = odometry.position.y;
    if (!m_TickScanPending)
        return;
    m_TickScanPending = false;
    m_Scan.swap(m_TickScan);
    // The copy supplies the remaining pose fields, then heading, x and y come from the contour's
    // own cycle. For a contour of cycle 10 handed over in cycle 11, m_Odometry holds cycle 11 and
    // m_ScanOdometry cycle 10.
    m_ScanOdometry = m_Odometry;
    m_ScanOdometry.heading = m_TickScanOdometry.heading;
    m_ScanOdometry.position.x = m_TickScanOdometry.position.x;
    m_ScanOdometry.position.y = m_TickScanOdometry.position.y;
    m_HandedScan.fetch_add(1, std::memory_order_release);
    m_NewScan.store(true, std::memory_order_release);
    // Released before the notification, so that the woken thread does not run straight into a held
    // mutex.
    lock.unlock();
    m_ScanArrived.notify_one();
}

void NavigationMaster::UpdateSLAM(const DataTypes::Pose& odometry)
{
    bool stepped = false;
    {
        std::lock_guard slam(m_SLAMMutex);
        // Under the SLAM lock: a new Init starts the odometry over.
        SLAM::ControlPosition u;
        // Current minus previous: from x = 1.0 to x = 1.2 gives +0.2. UpdateAMCL uses the opposite
        // sign.
        u.delta = DataTypes::Vector3{odometry.position.x - m_PrevOdometry.position.x,
                                     odometry.position.y - m_PrevOdometry.position.y,
                                     odometry.position.z - m_PrevOdometry.position.z};
        u.dHeading = static_cast<double>(odometry.heading - m_PrevOdometry.heading);
        u.odometry = odometry;
        // One step with an increment that is no number would turn every
        // particle's pose into NaN for good: the particles stay, and the next
        // good odometry moves on from the last good one. Logged before the
        // scan is handed out: whoever sees the scan sees the line.
        const bool finite = IsFinite(u);
        if (!finite)
            RefuseIncrement(u);
        if (!m_WorkScan.empty()) {
            m_Segments.clear();
            m_FeatureExtraction.SequentialSegmentation(m_WorkScan, m_Segments);
            // Unlike Publish, this waits for readers to leave. The tick is not held up by it,
            // since GetSensorPose only tries the lock.
            std::unique_lock publish(m_PublishLock);
            m_PublishedScan = m_WorkScan;
        }
        if (!finite)
            return;
        // FastSLAM tracks while the pose is known; otherwise the global localisation searches.
        // Once its Step returns true, its best pose and search map restart FastSLAM, which takes
        // over from the next scan.
        if (m_PoseInMapKnown.load()) {
            if (!m_FastSLAM.m_Particles.empty()) {
                m_FastSLAM.Step_parallel(m_Segments, u);
                stepped = true;
            }
        } else if (m_GlobalLocalization.Step(m_Segments, u)) {
            const DataTypes::Pose best = m_GlobalLocalization.GetBestPose();
            Log::instance()->addInternal(LogLevel::INFO,
                                         "NavigationMaster: Found initial pose: X=%0.2f Y=%0.2f h=%0.2f",
                                         best.position.x, best.position.y, HeadingDeg(best.heading));
            m_FastSLAM.Reset(best, m_GlobalLocalization.m_SearchMap);
            // Set after the Reset has filled FastSLAM and before Publish, which reads the flag to
            // choose whose particles to show.
            m_PoseInMapKnown.store(true);
            stepped = true;
            ReportMarkers();
            ReportFoundPose(true);
        }
        // Moved on before Publish, which stores it as the odometry belonging to the new best pose.
        m_PrevOdometry = odometry;
        // Combined with the old value, so that a pose still waiting after a failed publication
        // stays due.
        m_PoseToHandOut = m_PoseToHandOut || stepped;
        // During the search it publishes without a finished step too, so that readers see the
        // search particles.
        if (stepped || !m_PoseInMapKnown.load())
            Publish();
    }
}

void NavigationMaster::UpdateAMCL(const DataTypes::Pose& odometry)
{
    std::lock_guard slam(m_SLAMMutex);
    // Returning before m_GridOdometry moves on keeps the motion: the next scan with points gets
    // the whole increment since the last pass.
    if (m_WorkScan.empty() || !GridLocalizationReady())
        return;
    // The grid filter subtracts its increment: previous minus current.
    SLAM::ControlPosition u;
    // From x = 1.0 to x = 1.2 this gives -0.2, which the filter's subtraction turns into a forward
    // move of 0.2.
    u.delta = DataTypes::Vector3{m_GridOdometry.position.x - odometry.position.x,
                                 m_GridOdometry.position.y - odometry.position.y, 0.0f};
    u.dHeading = static_cast<double>(m_GridOdometry.heading - odometry.heading);
    if (!IsFinite(u)) {
        RefuseIncrement(u);
        return;
    }
    m_GridOdometry = odometry;
    // The scan is entered at the odometry pose, not at the filter's estimate, and before the
    // Update below weighs the same scan.
    if (m_AddToGrid.load())
        m_Grid->IntegrateScan(odometry, m_WorkScan);
    ControlPosition gridU;
    gridU.delta = u.delta;
    gridU.dHeading = u.dHeading;
    m_GridLocalization.Update(gridU, m_WorkScan);
    std::unique_lock publish(m_PublishLock, std::try_to_lock);
    if (!publish.owns_lock())
        return; // the next pass publishes
    m_GridPose = {m_GridLocalization.m_COG, m_GridLocalization.m_BestWeightPercent,
                  m_GridLocalization.m_MeanWeightPercent};
    // With SLAM active these two fields belong to UpdateSLAM and Publish, and writing them here
    // would replace FastSLAM's particles.
    if (!m_SLAMActive.load()) {
        // Without SLAM this pass is the one that processes the scans.
        m_PublishedScan = m_WorkScan;
        m_ParticlePoses.clear();
        m_GridLocalization.GetParticles(m_ParticlePoses);
    }
}

bool NavigationMaster::GridLocalizationReady()
{
    if (!m_Grid)
        return false;
    // Compares pointers, not cells: a different grid object sets the filter up anew, while changes
    // within the same grid keep its particles.
    if (m_GridLocalization.m_Grid != m_Grid)
        m_GridLocalization.Init(m_Grid, kGridParticles, kGridBeams, m_Kinematic);
    return true;
}

bool NavigationMaster::IsFinite(const SLAM::ControlPosition& u)
{
    // Checking the differences is enough: if either odometry value is NaN or infinite, the
    // difference is not finite either.
    return std::isfinite(u.delta.x) && std::isfinite(u.delta.y) && std::isfinite(u.delta.z) &&
        std::isfinite(u.dHeading);
}

void NavigationMaster::RefuseIncrement(const SLAM::ControlPosition& u)
{
    unsigned heldBack = 0;
    if (!m_OdometryWarnings.Allow(ClockNow(m_Clock), heldBack))
        return;
    // Stays empty when nothing was held back, so the %s below adds nothing; with heldBack = 37 the
    // line ends in " (37 more held back)".
    char more[48] = "";
    if (heldBack > 0)
        std::snprintf(more, sizeof more, " (%u more held back)", heldBack);
    Log::instance()->addInternal(LogLevel::WARN,
                                 "NavigationMaster: odometry increment is not finite, filter step skipped: dx=%g "
                                 "dy=%g dheading=%g%s",
                                 static_cast<double>(u.delta.x), static_cast<double>(u.delta.y), u.dHeading, more);
}

void NavigationMaster::Publish()
{
    // The caller holds m_SLAMMutex, as the filters are read below. A failed try leaves
    // m_PublishPending set, and the thread comes back after about 1 ms or with the next scan.
    std::unique_lock publish(m_PublishLock, std::try_to_lock);
    m_PublishPending = !publish.owns_lock();
    if (m_PublishPending)
        return;
    if (!m_FastSLAM.m_Particles.empty()) {
        try {
            // An out_of_range thrown here skips the assignments below, so the previous pose,
            // odometry and map stay published together.
            SLAM::MappingParticle best = m_FastSLAM.GetBestParticle();
            m_BestPose = best.m_Pose;
            m_BestOdometry = m_PrevOdometry;
            m_BestImportance = best.m_Importance;
            // A new map object each time: a reader holding the earlier pointer keeps an unchanged
            // map. The move empties only the local copy.
            m_PublishedMap = std::make_shared<const SLAM::Map>(std::move(best.m_Map));
            m_HasPose = true;
        } catch (const std::out_of_range&) {
        }
    }
    m_MarkerResult = m_FastSLAM.GetMarkerPositions(m_Markers);
    // The tick gets the pose of a step once it is published, never an older one.
    if (m_PoseToHandOut && m_HasPose) {
        m_NewPose.store(true, std::memory_order_release);
        m_PoseToHandOut = false;
    }
    m_ParticlePoses.clear();
    if (m_PoseInMapKnown.load())
        m_FastSLAM.GetParticlePoses(m_ParticlePoses);
    else
        m_GlobalLocalization.GetParticlePoses(m_ParticlePoses);
    if (m_HasPose)
        m_ParticlePoses.push_back(m_BestPose);
}

bool NavigationMaster::GetSensorPose(DataTypes::Pose& pose)
{
    DataTypes::Pose odometry;
    return GetSensorPose(pose, odometry);
}

bool NavigationMaster::GetSensorPose(DataTypes::Pose& pose, DataTypes::Pose& odometry)
{
    std::shared_lock publish(m_PublishLock, std::try_to_lock);
    // On false neither output is touched; on success only heading, x and y of pose are written,
    // while odometry is replaced whole.
    if (!publish.owns_lock() || !m_NewPose.load(std::memory_order_acquire) || !m_PoseInMapKnown.load() || !m_HasPose)
        return false;
    pose.heading = m_BestPose.heading;
    pose.position.x = m_BestPose.position.x;
    pose.position.y = m_BestPose.position.y;
    odometry = m_BestOdometry;
    // Cleared while the shared lock is held. Publish raises the flag under the exclusive lock, so
    // a newer pose cannot slip in between and be lost.
    m_NewPose.store(false);
    return true;
}

void NavigationMaster::ReportMarkers()
{
    // Loaded once into a local, so a hook reset by another thread after the test cannot make the
    // call go through null.
    if (MarkerPosesCallback hook = m_SendUpdatedMarkerPosesCallback.load(); hook != nullptr) {
        std::vector<DataTypes::Pose> markers;
        // The hook gets a local list by reference, so its changes do not reach m_Markers.
        m_FastSLAM.GetMarkerPositions(markers);
        hook(markers);
    }
}

void NavigationMaster::ReportFoundPose(bool found)
{
    if (FoundPoseInMapCallback hook = m_NotifyFoundPoseInMapCallback.load(); hook != nullptr)
        hook(found);
}

} // namespace Zorvan::Navigation
