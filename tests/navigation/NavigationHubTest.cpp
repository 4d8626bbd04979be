// The navigation hub's thread, hand-over to the control cycle, queries and
// map commands, with scans of the scan world fed as the contour.
#include "navigation/NavigationMaster.h"
#include "platform/PlatformKinematicDifferential.h"

#include "support/FakeClock.h"
#include "support/HeldLock.h"
#include "support/LogCapture.h"
#include "support/PlatformFiles.h"
#include "support/SeriousFailTest.h"
#include "support/navigation/ScanWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <time.h>

namespace Zorvan::Navigation {

struct NavigationMasterTestAccess {
    // The scan lock held as the navigation thread's swap or a reset holds it.
    static std::unique_lock<std::mutex> HoldScan(NavigationMaster& hub) { return std::unique_lock(hub.m_ScanMutex); }
};

} // namespace Zorvan::Navigation

namespace ZorvanTest {
namespace {

using Zorvan::Logging::LogLevel;
using Zorvan::Navigation::NavigationMaster;

const char* const kSection = R"(<SLAM active="1" NrOfSLAMParticles="20" NrOfSearchParticles="50">
<FeatureExtraction/><Mapfitting/><MapPruning maxAverageLineDist="0.14" maxAngleDiff="20"/></SLAM>)";

std::vector<bool> g_FoundHook;
std::vector<std::size_t> g_MarkerHook;
std::mutex g_HookMutex;
void FoundPose(bool found)
{
    std::lock_guard lock(g_HookMutex);
    g_FoundHook.push_back(found);
}
void Markers(std::vector<DataTypes::Pose>& markers)
{
    std::lock_guard lock(g_HookMutex);
    g_MarkerHook.push_back(markers.size());
}

class NavigationHubTest : public SeriousFailTest {
protected:
    void SetUp() override
    {
        SeriousFailTest::SetUp();
        {
            std::lock_guard lock(g_HookMutex);
            g_FoundHook.clear();
            g_MarkerHook.clear();
        }
        m_Root.Write("P", "<MobilePlatform>" + std::string(kSection) + "</MobilePlatform>");
        std::filesystem::create_directories(m_Root.Path() / "Data/Maps");
        std::filesystem::copy_file(Navigation::MapFile("loop"), m_Root.Path() / "Data/Maps/loop.xml");
        m_Hub.SetContourSource([this](std::vector<DataTypes::Vector3>& points, auto& stamp) {
            std::lock_guard lock(m_SourceMutex);
            if (m_Pending.empty())
                return false;
            points = m_Pending;
            m_Pending.clear();
            stamp += std::chrono::milliseconds(1);
            return true;
        });
        m_Hub.m_NotifyFoundPoseInMapCallback.store(&FoundPose);
        m_Hub.m_SendUpdatedMarkerPosesCallback.store(&Markers);
    }
    void TearDown() override
    {
        m_Hub.Stop();
        SeriousFailTest::TearDown();
    }
    // One tick at the odometry pose with a scan of the world taken there.
    void Tick(const DataTypes::Pose& pose, bool withScan = true)
    {
        if (withScan) {
            std::lock_guard lock(m_SourceMutex);
            m_Pending = m_World.ScanAt(pose, ++m_Seed).points;
        }
        m_Hub.UpdateScanAndPose(pose);
    }
    // Ticks without a scan until a map pose comes back (the thread's step).
    bool WaitForPose(DataTypes::Pose& pose, const DataTypes::Pose& odometry)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (m_Hub.GetSensorPose(pose))
                return true;
            m_Hub.UpdateScanAndPose(odometry);
            std::this_thread::yield();
        }
        return false;
    }
    // Init from "P", the thread started, and the first pose of a scan at
    // start taken.
    void StartMapping(const DataTypes::Pose& start, DataTypes::Pose& pose)
    {
        ASSERT_EQ(m_Hub.Init("P", m_Kinematic, false), 0);
        m_Hub.Start();
        Tick(start);
        ASSERT_TRUE(WaitForPose(pose, start));
    }
    // Polls condition until it holds (false after a minute).
    template <typename Condition>
    static bool WaitUntil(Condition condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    static bool Has(const std::vector<std::string>& lines, const std::string& text)
    {
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    static std::vector<std::string> Lines(LogLevel level) { return TextsOf(DrainRelay(), level); }

    PlatformRoot m_Root;
    Navigation::ScanWorld m_World = Navigation::ScanWorld::Load("loop");
    std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic> m_Kinematic =
        std::make_shared<Zorvan::MobilePlatform::PlatformKinematicDifferential>();
    std::mutex m_SourceMutex;
    std::vector<DataTypes::Vector3> m_Pending;
    std::uint32_t m_Seed = 1;
    NavigationMaster m_Hub;
};

TEST_F(NavigationHubTest, InactiveHubTouchesNothing)
{
    m_Root.Write("Off", "<MobilePlatform/>");
    ASSERT_EQ(m_Hub.Init("Off", m_Kinematic, false), 0);
    EXPECT_TRUE(m_Hub.IsPoseInMapKnown());
    std::vector<DataTypes::Pose> markers;
    EXPECT_EQ(m_Hub.GetMarkerPositions(markers), -1);
    m_Hub.Start();
    EXPECT_FALSE(m_Hub.IsStarted()) << "nothing active";
    m_Hub.LoadMap("loop.xml");
    EXPECT_TRUE(m_Hub.IsPoseInMapKnown());
    EXPECT_TRUE(g_FoundHook.empty());
    DrainRelay();
    EXPECT_EQ(m_Hub.SaveMap(), 0);
    EXPECT_TRUE(Has(Lines(LogLevel::ERROR), "NavigationMaster: Cannot save map. No filename was set.."));
    m_Hub.SetMapname("m");
    m_Hub.SaveMap();
    EXPECT_TRUE(Has(Lines(LogLevel::ERROR), "NavigationMaster: Cannot save map. No mapping algorithm is active!"));
}

TEST_F(NavigationHubTest, StepsPublishOncePerPoseAndHandScansOutOnce)
{
    ASSERT_EQ(m_Hub.Init("P", m_Kinematic, false), 0);
    ASSERT_TRUE(m_Hub.m_SLAMActive.load());
    m_Hub.Start();
    ASSERT_TRUE(m_Hub.IsStarted());
    m_Hub.Start(); // a second start while running: no second thread
    const DataTypes::Pose start(1.5f, 1.5f, 0.0f);
    DataTypes::Pose pose(9.0f, 9.0f, 9.0f);
    pose.position.z = 7.0f;
    Tick(start);
    ASSERT_TRUE(WaitForPose(pose, start));
    EXPECT_NEAR(pose.position.x, 1.5f, 0.05f) << "the first step moves by the odometry from the origin";
    EXPECT_NEAR(pose.position.y, 1.5f, 0.05f);
    EXPECT_FLOAT_EQ(pose.position.z, 7.0f) << "z untouched";
    EXPECT_FALSE(m_Hub.GetSensorPose(pose)) << "once per pose";

    std::vector<DataTypes::Vector3> scan;
    m_Hub.GetLatestScan(scan);
    EXPECT_GT(scan.size(), 100u);
    m_Hub.GetLatestScan(scan);
    EXPECT_TRUE(scan.empty());

    std::vector<std::vector<DataTypes::Vector3>> lines;
    m_Hub.GetLineMap(lines, true);
    EXPECT_FALSE(lines.empty()) << "the segments of the processed scan";

    // Driving 0.2 m forward: the next pose follows the odometry.
    const DataTypes::Pose moved(1.7f, 1.5f, 0.0f);
    Tick(moved);
    ASSERT_TRUE(WaitForPose(pose, moved));
    EXPECT_NEAR(pose.position.x, 1.7f, 0.05f);
    // With a map the particles have importances: the best stands last twice.
    std::vector<DataTypes::Pose> particles;
    m_Hub.GetParticles(particles);
    ASSERT_EQ(particles.size(), 21u) << "20 particles, the best last, then the published best";
    EXPECT_TRUE(particles[19] == particles[20]);
    ASSERT_NE(m_Hub.GetMap(), nullptr);
}

// An odometry increment that is no finite number never reaches the
// filters: the step is skipped with a WARN (one per interval, the lines held
// back counted in the next), the particles stay, and the next good odometry
// moves on from the last good one.
TEST_F(NavigationHubTest, AnOdometryIncrementThatIsNotFiniteIsRefused)
{
    FakeClock clock;
    m_Hub.SetClock(clock.Function());
    const DataTypes::Pose start(1.5f, 1.5f, 0.0f);
    DataTypes::Pose pose;
    ASSERT_NO_FATAL_FAILURE(StartMapping(start, pose));
    // A scan (taken where the platform stands) comes out once the thread has
    // processed it, stepped or not.
    const auto tickAndWait = [this, &start](const DataTypes::Pose& odometry) {
        std::vector<DataTypes::Vector3> scan;
        m_Hub.GetLatestScan(scan);
        {
            std::lock_guard lock(m_SourceMutex);
            m_Pending = m_World.ScanAt(start, ++m_Seed).points;
        }
        m_Hub.UpdateScanAndPose(odometry);
        return WaitUntil([&] {
            m_Hub.GetLatestScan(scan);
            return !scan.empty();
        });
    };
    const auto refusals = [] {
        std::vector<std::string> lines;
        for (const std::string& line : Lines(LogLevel::WARN))
            if (line.rfind("NavigationMaster: odometry increment is not finite", 0) == 0)
                lines.push_back(line);
        return lines;
    };
    DrainRelay();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    for (const DataTypes::Pose& odometry :
         {DataTypes::Pose(nan, 1.5f, 0.0f), DataTypes::Pose(1.5f, 1.5f, inf), DataTypes::Pose(1.5f, -inf, 0.0f)})
        ASSERT_TRUE(tickAndWait(odometry));
    EXPECT_EQ(refusals().size(), 1u) << "one line per interval";
    EXPECT_FALSE(m_Hub.GetSensorPose(pose)) << "no step, no pose";
    clock.Advance(std::chrono::seconds(11));
    ASSERT_TRUE(tickAndWait(DataTypes::Pose(nan, nan, nan)));
    const std::vector<std::string> later = refusals();
    ASSERT_EQ(later.size(), 1u);
    EXPECT_NE(later[0].find("(2 more held back)"), std::string::npos) << later[0];

    const DataTypes::Pose moved(1.6f, 1.5f, 0.0f);
    Tick(moved);
    ASSERT_TRUE(WaitForPose(pose, moved));
    EXPECT_NEAR(pose.position.x, 1.6f, 0.05f) << "moved on from the last good odometry";
    EXPECT_NEAR(pose.position.y, 1.5f, 0.05f);
    std::vector<DataTypes::Pose> particles;
    m_Hub.GetParticles(particles);
    ASSERT_FALSE(particles.empty());
    for (const DataTypes::Pose& p : particles)
        EXPECT_TRUE(std::isfinite(p.position.x) && std::isfinite(p.position.y) && std::isfinite(p.heading));
}

TEST_F(NavigationHubTest, LoadMapSearchesAndAMisspeltNameKeepsTheState)
{
    ASSERT_EQ(m_Hub.Init("P", m_Kinematic, false), 0);
    m_Hub.LoadMap("lop.xml");
    EXPECT_TRUE(m_Hub.IsPoseInMapKnown());
    EXPECT_TRUE(g_FoundHook.empty());
    m_Hub.LoadMap("loop.xml");
    EXPECT_FALSE(m_Hub.IsPoseInMapKnown());
    EXPECT_EQ(g_FoundHook, std::vector<bool>{false});
    std::vector<std::vector<DataTypes::Vector3>> lines;
    m_Hub.GetLineMap(lines, false);
    EXPECT_FALSE(lines.empty()) << "the search map's lines";
    DataTypes::Pose pose;
    EXPECT_FALSE(m_Hub.GetSensorPose(pose));

    m_Hub.ClearMap();
    EXPECT_TRUE(m_Hub.IsPoseInMapKnown());
    EXPECT_EQ(g_MarkerHook.size(), 1u);
}

// Ratios of 0 make the search accept its first step: the hand-over from
// the search to FastSLAM on the loaded map, whatever pose it picked.
TEST_F(NavigationHubTest, AFoundPoseMovesFastSLAMOntoTheLoadedMap)
{
    ASSERT_EQ(m_Hub.Init("P", m_Kinematic, false), 0);
    Zorvan::Navigation::SLAMParameters p;
    m_Hub.GetSLAMParameters(p);
    p.candidateRatio = 0.0f;
    p.acceptRatio = 0.0f;
    ASSERT_TRUE(m_Hub.SetSLAMParameters(p));
    m_Hub.LoadMap("loop.xml");
    ASSERT_FALSE(m_Hub.IsPoseInMapKnown());
    m_Hub.Start();
    DrainRelay();
    const DataTypes::Pose start(1.5f, 1.5f, 0.0f);
    DataTypes::Pose pose;
    Tick(start);
    ASSERT_TRUE(WaitForPose(pose, start));
    EXPECT_TRUE(m_Hub.IsPoseInMapKnown());
    bool logged = false;
    for (const std::string& line : Lines(LogLevel::INFO))
        logged = logged || line.rfind("NavigationMaster: Found initial pose: X=", 0) == 0;
    EXPECT_TRUE(logged);
    {
        std::lock_guard lock(g_HookMutex);
        EXPECT_EQ(g_FoundHook, (std::vector<bool>{false, true}));
        EXPECT_EQ(g_MarkerHook.size(), 1u);
    }
    // FastSLAM carries the loaded walls from now on.
    std::vector<std::vector<DataTypes::Vector3>> lines;
    m_Hub.GetLineMap(lines, false);
    EXPECT_GE(lines.size(), 8u);
}

TEST_F(NavigationHubTest, ShutdownJoinsAndStartResumesAtTheLastPose)
{
    const DataTypes::Pose start(1.5f, 1.5f, 0.0f);
    DataTypes::Pose pose;
    ASSERT_NO_FATAL_FAILURE(StartMapping(start, pose));
    const auto before = std::chrono::steady_clock::now();
    m_Hub.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    EXPECT_FALSE(m_Hub.IsStarted());

    m_Hub.Start();
    ASSERT_TRUE(m_Hub.IsStarted());
    const DataTypes::Pose moved(1.6f, 1.5f, 0.0f);
    Tick(moved);
    ASSERT_TRUE(WaitForPose(pose, moved));
    EXPECT_NEAR(pose.position.x, 1.6f, 0.05f) << "continues from the last published pose";
}

// Caught up means every scan handed over has been stepped and its pose
// published; a scan replaced in the slot before the thread took it does
// not hold it back.
TEST_F(NavigationHubTest, CaughtUpOnceTheHandedScansAreSteppedAndPublished)
{
    EXPECT_TRUE(m_Hub.HasCaughtUp()) << "nothing handed over yet";
    const DataTypes::Pose start(1.5f, 1.5f, 0.0f);
    DataTypes::Pose pose;
    ASSERT_NO_FATAL_FAILURE(StartMapping(start, pose));
    ASSERT_TRUE(WaitUntil([&] { return m_Hub.HasCaughtUp(); }));

    // With the thread stopped the scans wait: not caught up.
    m_Hub.Stop();
    Tick(DataTypes::Pose(1.6f, 1.5f, 0.0f));
    EXPECT_FALSE(m_Hub.HasCaughtUp());
    const DataTypes::Pose moved(1.7f, 1.5f, 0.0f);
    Tick(moved);
    EXPECT_FALSE(m_Hub.HasCaughtUp());
    m_Hub.Start();
    ASSERT_TRUE(WaitUntil([&] { return m_Hub.HasCaughtUp(); }));
    // The newest scan's pose is out already, without another tick.
    ASSERT_TRUE(m_Hub.GetSensorPose(pose));
    EXPECT_NEAR(pose.position.x, 1.7f, 0.05f);
    EXPECT_TRUE(m_Hub.HasCaughtUp()) << "a tick without a scan hands nothing over";
    m_Hub.UpdateScanAndPose(moved);
    EXPECT_TRUE(m_Hub.HasCaughtUp());
}

// The tick never waits for the scan lock: held (the thread's swap or a
// reset preempted), the tick leaves its odometry out and keeps a new scan,
// which a later tick hands over with the odometry of its own cycle.
TEST_F(NavigationHubTest, ATickFindingTheScanLockHeldHandsTheScanOverLater)
{
    const DataTypes::Pose start(1.5f, 1.5f, 0.0f);
    DataTypes::Pose pose;
    ASSERT_NO_FATAL_FAILURE(StartMapping(start, pose));
    ASSERT_TRUE(WaitUntil([&] { return m_Hub.HasCaughtUp(); }));
    const DataTypes::Pose scanned(1.6f, 1.5f, 0.05f);
    const DataTypes::Pose later(1.7f, 1.5f, 0.1f);
    const std::uint64_t missedBefore = m_Hub.ScanHandOversMissed();
    int tick = 0;
    EXPECT_TRUE(CallsEndWhileHeld(Zorvan::Navigation::NavigationMasterTestAccess::HoldScan(m_Hub), 3, [&] {
        if (tick++ == 0)
            Tick(scanned);
        else
            m_Hub.UpdateScanAndPose(later);
    })) << "the tick waited for the scan lock";
    EXPECT_EQ(m_Hub.ScanHandOversMissed() - missedBefore, 3u);
    EXPECT_TRUE(m_Hub.HasCaughtUp()) << "nothing handed over while the lock was held";
    m_Hub.UpdateScanAndPose(later);
    DataTypes::Pose odometry;
    ASSERT_TRUE(WaitUntil([&] { return m_Hub.GetSensorPose(pose, odometry); }));
    EXPECT_EQ(odometry, scanned) << "the scan came with the odometry of its own cycle";
    EXPECT_NEAR(pose.position.x, 1.6f, 0.05f);
}

// The cycle keeps ticking while a step runs: a pose comes with the odometry
// of its scan, not the latest. A second Init (the project read again, the
// platform's odometry from zero) starts over: no pose of the last run is
// handed out and the first step moves from the origin again.
TEST_F(NavigationHubTest, APoseComesWithItsOdometryAndInitStartsOver)
{
    const auto waitForPose = [this](DataTypes::Pose& pose, DataTypes::Pose& odometry, const DataTypes::Pose& now) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (m_Hub.GetSensorPose(pose, odometry))
                return true;
            m_Hub.UpdateScanAndPose(now);
            std::this_thread::yield();
        }
        return false;
    };
    ASSERT_EQ(m_Hub.Init("P", m_Kinematic, false), 0);
    m_Hub.Start();
    const DataTypes::Pose scanned(1.5f, 1.5f, 0.1f);
    const DataTypes::Pose later(1.8f, 1.6f, 0.2f);
    Tick(scanned);
    DataTypes::Pose pose, odometry;
    ASSERT_TRUE(waitForPose(pose, odometry, later));
    EXPECT_EQ(odometry, scanned);
    EXPECT_NEAR(pose.position.x, 1.5f, 0.05f);

    m_Hub.Stop();
    ASSERT_EQ(m_Hub.Init("P", m_Kinematic, false), 0);
    EXPECT_FALSE(m_Hub.GetSensorPose(pose));
    std::vector<DataTypes::Pose> particles;
    m_Hub.GetParticles(particles);
    EXPECT_TRUE(particles.empty());
    m_Hub.Start();
    const DataTypes::Pose next(2.0f, 1.5f, 0.0f);
    Tick(next);
    ASSERT_TRUE(waitForPose(pose, odometry, next));
    EXPECT_EQ(odometry, next);
    EXPECT_NEAR(pose.position.x, 2.0f, 0.05f) << "moved from the origin, not from the last run's odometry";
    EXPECT_NEAR(pose.position.y, 1.5f, 0.05f);
}

// The grid localisation in an empty grid of the loop's size, SLAM
// inactive: the thread runs for the grid alone.
class GridHubTest : public NavigationHubTest {
protected:
    void SetUp() override
    {
        NavigationHubTest::SetUp();
        ASSERT_EQ(m_Hub.Init("P", m_Kinematic, false), 0);
        m_Hub.DeactivateSLAM();
        m_Grid->SetClock(m_GridClock.Function());
        m_Grid->Initialize(280, 200, 0.05, 6.0, 4.0, 10.0);
        m_Hub.SetOccupancyGrid(m_Grid);
        m_Hub.m_GridActive.store(true);
        m_Hub.Start();
        ASSERT_TRUE(m_Hub.IsStarted()) << "the grid alone starts the thread";
    }
    ZorvanTest::FakeClock m_GridClock;
    std::shared_ptr<Zorvan::Navigation::OccupancyGrid> m_Grid = std::make_shared<Zorvan::Navigation::OccupancyGrid>();
};

TEST_F(GridHubTest, GetRobotSensorPositionGivesTheGridEstimate)
{
    DataTypes::Pose pose(1.0f, 1.0f, 1.0f);
    double value = -1.0;
    EXPECT_EQ(m_Hub.GetRobotSensorPosition(pose, value), 0.0) << "no pass yet";
    EXPECT_EQ(value, 0.0);
    EXPECT_EQ(pose, DataTypes::Pose());
    const DataTypes::Pose start(1.5f, 1.5f, 0.3f);
    ASSERT_TRUE(WaitUntil([&] {
        Tick(start);
        return m_Hub.GetRobotSensorPosition(pose, value) > 0.0;
    }));
    m_Hub.Stop();
    const double returned = m_Hub.GetRobotSensorPosition(pose, value);
    EXPECT_EQ(returned, value);
    EXPECT_GT(value, 0.0) << "the best weight in percent";
    // The estimate is the best particle, which heads the published list.
    std::vector<DataTypes::Pose> particles;
    m_Hub.GetParticles(particles);
    ASSERT_EQ(particles.size(), 301u) << "the best pose, then the 300 particles";
    EXPECT_EQ(pose, particles.front());
}

// The grid pass adds the scan to the grid only when asked (the grid takes
// one after a standstill of 3 s), and hands the processed scan out.
TEST_F(GridHubTest, UpdateAMCLAddsScansToTheGridWhenAsked)
{
    const DataTypes::Pose start(1.5f, 1.5f, 0.3f);
    const auto pass = [&] {
        std::vector<DataTypes::Vector3> scan;
        m_Hub.GetLatestScan(scan);
        return WaitUntil([&] {
            Tick(start);
            m_Hub.GetLatestScan(scan);
            return !scan.empty();
        });
    };
    m_Hub.GridChanged(); // its set-up counts as a change
    for (int i = 0; i < 3; ++i) {
        m_GridClock.Advance(std::chrono::milliseconds(3100));
        ASSERT_TRUE(pass());
    }
    EXPECT_FALSE(m_Hub.GridChanged());
    EXPECT_TRUE(m_Grid->Empty());
    m_Hub.m_AddToGrid.store(true);
    // The standstill begins (the second pass surely came after the request).
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    m_GridClock.Advance(std::chrono::milliseconds(3100));
    ASSERT_TRUE(WaitUntil([&] {
        Tick(start);
        return m_Hub.GridChanged();
    }));
    EXPECT_FALSE(m_Grid->Empty());
}

TEST_F(NavigationHubTest, ResetParticlesPutsThemAtTheResetPose)
{
    const DataTypes::Pose start(1.5f, 1.5f, 0.0f);
    DataTypes::Pose pose;
    ASSERT_NO_FATAL_FAILURE(StartMapping(start, pose));
    ASSERT_NEAR(pose.position.x, 1.5f, 0.05f);
    // The reset pose is the origin until something sets it.
    m_Hub.ResetParticles();
    Tick(start);
    ASSERT_TRUE(WaitForPose(pose, start));
    EXPECT_NEAR(pose.position.x, 0.0f, 0.05f);
    EXPECT_NEAR(pose.position.y, 0.0f, 0.05f);
}

TEST_F(NavigationHubTest, ResetStartsTheOdometryAndTheParticlesAtThePose)
{
    const DataTypes::Pose start(1.5f, 1.5f, 0.0f);
    DataTypes::Pose pose;
    ASSERT_NO_FATAL_FAILURE(StartMapping(start, pose));
    // The platform's odometry is set to (3, 2, 0.5) with the hub: no jump
    // from the old odometry, the particles there.
    const DataTypes::Pose there(3.0f, 2.0f, 0.5f);
    m_Hub.Reset(there);
    Tick(there);
    ASSERT_TRUE(WaitForPose(pose, there));
    EXPECT_NEAR(pose.position.x, 3.0f, 0.05f);
    EXPECT_NEAR(pose.position.y, 2.0f, 0.05f);
    EXPECT_NEAR(pose.heading, 0.5f, 0.05f);
    // It is the reset pose now: the particles go back there.
    const DataTypes::Pose moved(3.3f, 2.0f, 0.5f);
    Tick(moved);
    ASSERT_TRUE(WaitForPose(pose, moved));
    m_Hub.ResetParticles();
    Tick(moved);
    ASSERT_TRUE(WaitForPose(pose, moved));
    EXPECT_NEAR(pose.position.x, 3.0f, 0.05f);
}

TEST_F(NavigationHubTest, CommandsThatNeedSLAMDoNothingWhileInactive)
{
    ASSERT_EQ(m_Hub.Init("P", m_Kinematic, false), 0);
    m_Hub.DeactivateSLAM();
    DataTypes::Pose relative, known;
    EXPECT_FALSE(m_Hub.CloseLoopWithKnownPosition(relative, known, false));
    m_Hub.ClearMap();
    m_Hub.ResetParticlesToPose(DataTypes::Pose(1.0f, 1.0f, 0.0f));
    EXPECT_TRUE(g_MarkerHook.empty());
    std::vector<DataTypes::Pose> particles;
    m_Hub.GetParticles(particles);
    EXPECT_TRUE(particles.empty());
}

double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

TEST_F(NavigationHubTest, AnIdleThreadWaitsInsteadOfSpinning)
{
    ASSERT_EQ(m_Hub.Init("P", m_Kinematic, false), 0);
    m_Hub.Start();
    ASSERT_TRUE(m_Hub.IsStarted());
    // The measurement window itself: the whole process over 2 s, of which
    // a polling thread would take nearly all.
    const double before = ProcessCpuSeconds();
    std::mutex m;
    std::condition_variable never;
    std::unique_lock lock(m);
    never.wait_for(lock, std::chrono::seconds(2), [] { return false; });
    EXPECT_LT(ProcessCpuSeconds() - before, 0.04 * 2.0);
    const auto joinStart = std::chrono::steady_clock::now();
    m_Hub.Shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - joinStart, std::chrono::seconds(1));
}

// A cycle thread and two front ends at once (run under ThreadSanitizer too).
TEST_F(NavigationHubTest, CycleAndFrontEndsRunTogether)
{
    ASSERT_EQ(m_Hub.Init("P", m_Kinematic, false), 0);
    m_Hub.Start();
    std::atomic<bool> done{false};
    std::thread cycle([&] {
        float x = 1.5f;
        DataTypes::Pose pose;
        while (!done.load()) {
            x += 0.001f;
            Tick(DataTypes::Pose(x, 1.5f, 0.0f));
            m_Hub.GetSensorPose(pose);
            std::this_thread::yield();
        }
    });
    auto frontEnd = [&](int which) {
        for (int i = 0; i < 20; ++i) {
            std::vector<DataTypes::Pose> poses;
            std::vector<DataTypes::Vector3> scan;
            std::vector<std::vector<DataTypes::Vector3>> lines;
            Zorvan::Navigation::SLAMParameters p;
            m_Hub.GetParticles(poses);
            m_Hub.GetLatestScan(scan);
            m_Hub.GetLineMap(lines, i % 2 == 0);
            m_Hub.GetMarkerPositions(poses);
            (void)m_Hub.GetMap();
            m_Hub.GetSLAMParameters(p);
            if (which == 0) {
                m_Hub.LoadMap("loop.xml");
                m_Hub.SetSearchSeed(DataTypes::Pose(1.5f, 1.5f, 0.0f));
                m_Hub.ClearMap();
                m_Hub.SetSLAMParameters(p);
                m_Hub.FreezeMapping(i % 3 == 0);
            } else {
                m_Hub.SaveMapAndGrid("copy");
                m_Hub.ResetParticlesToPose(DataTypes::Pose(1.5f, 1.5f, 0.0f));
                m_Hub.DeactivateSLAM();
                m_Hub.ActivateSLAM("P", m_Kinematic);
                m_Hub.Shutdown();
                m_Hub.Start();
            }
        }
    };
    std::thread a(frontEnd, 0), b(frontEnd, 1);
    a.join();
    b.join();
    done.store(true);
    cycle.join();
    m_Hub.Shutdown();
    EXPECT_FALSE(m_Hub.IsStarted());
}

} // namespace
} // namespace ZorvanTest
