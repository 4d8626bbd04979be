// End to end, as a new user would try it: a project with a simulated
// differential platform in the corridor loop of the navigation tests, SLAM
// active, run by the robot master's own timer cycle. A test thread jogs the
// platform twice round the loop while the map pose in the robot state is
// compared with the commanded pose; the map is saved, and a second run
// started elsewhere on the saved map finds its pose and tracks it.
//
// How far the mapping drifts depends on how far the platform moves between
// two filter steps and on how old a scan is against its odometry. So that
// neither depends on the machine's speed, the cycle runs in step with the
// navigation thread and the jogging thread: the timer's clock is the test's,
// and its wait before the next cycle lasts until the navigation thread has
// finished with the last scan and the jog of the last cycle is given. The
// scans come every twentieth cycle (12.5 a second, as a 2-D scanner
// delivers them), cast from the cycle's own pose in the loop.

#include "ProjectTestSupport.h"

#include "core/Timer.h"
#include "hardware/HardwareProtocol.h"
#include "platform/PlatformKinematic.h"
#include "support/PlatformFiles.h"
#include "support/navigation/ScanWorld.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <random>
#include <thread>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using DataTypes::Pose;
using Zorvan::Navigation::NavigationMaster;

constexpr float kNavDeg = std::numbers::pi_v<float> / 180.0f;
// How far the map pose may stray from the commanded pose. The simulated
// odometry is exact, so what strays is the mapping filter: over two loops
// it drifted 0.05 to 0.27 m and up to 2.7 degrees (20 particles, 24 runs);
// the hub and the cycle add nothing measurable. Each filter step adds the
// same motion noise, so more scans a loop drift further: with a scan every
// tenth cycle it was 0.08 to 0.40 m, every third 0.26 to 0.45 m. A lost
// frame, a stale pose or a wrong hand-over is metres or tens of degrees off.
constexpr double kMapToleranceM = 0.5;
constexpr float kMapToleranceRad = 6.0f * kNavDeg;

float WrappedDifference(float a, float b) { return std::fabs(Pose::NormalizeAngle(a - b)); }

std::string Text(const Pose& pose)
{
    return pose.position.ToString() + " heading " + std::to_string(pose.heading / kNavDeg);
}

// The found-pose hook's calls.
std::mutex g_FoundMutex;
std::vector<bool> g_Found;
void RecordFoundPose(bool found)
{
    std::lock_guard lock(g_FoundMutex);
    g_Found.push_back(found);
}
std::vector<bool> FoundCalls()
{
    std::lock_guard lock(g_FoundMutex);
    return g_Found;
}

// The largest difference of the map pose from the truth over a stretch.
struct TrackError {
    double distance = 0.0;
    double heading = 0.0;
    int samples = 0;
    Pose worstMap, worstTruth;
    void Add(const Pose& map, const Pose& truth)
    {
        const double d = std::hypot(map.position.x - truth.position.x, map.position.y - truth.position.y);
        const double h = WrappedDifference(map.heading, truth.heading);
        if (d > distance) {
            worstMap = map;
            worstTruth = truth;
        }
        distance = std::max(distance, d);
        heading = std::max(heading, h);
        ++samples;
    }
};

class ProjectNavigationRun : public ProjectTest {
protected:
    void SetUp() override
    {
        ProjectTest::SetUp();
        {
            std::lock_guard lock(g_FoundMutex);
            g_Found.clear();
        }
        NavigationMaster::Instance().m_NotifyFoundPoseInMapCallback.store(&RecordFoundPose);
        NavigationMaster::Instance().SetContourSource(
            [this](std::vector<DataTypes::Vector3>& points, std::chrono::system_clock::time_point& stamp) {
                return CastScan(points, stamp);
            });
        WriteProject("Rover.prj", R"(<ProjectFile>
    <Robot Name="Rover Cell" Type="Arms\X6" Homepos="0 10 20 0 30 0"/>
    <MobilePlatform Type="Differential" File="Rover" Mission="none.xml" Repeat="false"/>
</ProjectFile>
)");
    }
    void TearDown() override
    {
        StopRun();
        NavigationMaster& navigation = NavigationMaster::Instance();
        navigation.Stop();
        navigation.DeactivateSLAM();
        navigation.FreezeMapping(false);
        navigation.m_NotifyFoundPoseInMapCallback.store(nullptr);
        navigation.SetContourSource({});
        Zorvan::SensorMaster& sensors = Zorvan::SensorMaster::Instance();
        sensors.Stop();
        sensors.m_ContourActive.store(false);
        ProjectTest::TearDown();
    }

    // The platform file Rover (up to 1.5 m/s and 45°/s, SLAM active with the
    // extra attributes) and the loop as the simulated contour's wall map
    // "hall", moved so that the platform starts at (x, y) of the loop facing
    // +x.
    void WritePlatform(const std::string& slamAttributes, float x, float y)
    {
        std::string platform = Replaced(PlatformFixture("Differential.xml"), R"(MaxForward="0.5" MaxRotation="30")",
                                        R"(MaxForward="1.5" MaxRotation="45")");
        platform = Replaced(platform, "</MobilePlatform>",
                            R"(<SLAM active="1" NrOfSLAMParticles="20" NrOfSearchParticles="100" )" + slamAttributes +
                                R"(><FeatureExtraction/><Mapfitting/>)"
                                R"(<MapPruning maxAverageLineDist="0.14" maxAngleDiff="20"/></SLAM>)"
                                R"(<Interface><Contour Name="Sim" Type="Contour" IP="127.0.0.1" Port="1" )"
                                R"(Simulated="1" MapName="hall"/></Interface></MobilePlatform>)");
        m_Root.WriteFile("Data/MobilePlatforms/Rover/Rover.xml", platform);
        std::string walls = "<Map>\n";
        const Navigation::ScanWorld hall = Navigation::ScanWorld::Load("loop");
        for (const DataTypes::Line& wall : hall.Walls()) {
            const DataTypes::Vector3 end = wall.start + wall.direction;
            char line[160];
            std::snprintf(line, sizeof line, "  <WallSegment sx=\"%.4f\" sy=\"%.4f\" ex=\"%.4f\" ey=\"%.4f\"/>\n",
                          wall.start.x - x, wall.start.y - y, end.x - x, end.y - y);
            walls += line;
        }
        m_Root.WriteFile("Data/Maps/hall.xml", walls + "</Map>\n");
        m_HallInLoop = {x, y, 0.0f};
    }

    // [tick] The navigation hub's contour: every kCyclesPerScan cycles a
    // scan of the loop from the pose the cycle has just handed to the
    // sensor hub.
    bool CastScan(std::vector<DataTypes::Vector3>& points, std::chrono::system_clock::time_point& stamp)
    {
        if (++m_ScanCycles % kCyclesPerScan != 0)
            return false;
        Pose pose = Zorvan::SensorMaster::Instance().m_ContourClient.GetPose();
        pose.position.x += m_HallInLoop.x;
        pose.position.y += m_HallInLoop.y;
        m_Loop.ScanAt(pose, Navigation::ScanWorld::kNoiseSigma, m_ScanNoise, m_Scan);
        points = m_Scan.points;
        stamp += std::chrono::milliseconds(1);
        return true;
    }

    // The project read, the robot master's timer cycle running, the robot
    // reset and enabled.
    void StartRun()
    {
        m_Ticks.store(0);
        // Operation modes left on by an earlier project (the reader keeps
        // them when a project has none) would hold the jog back.
        Zorvan::StateSingleton::Instance().m_OpModesActive = false;
        ASSERT_EQ(Read("Rover.prj"), 0);
        ASSERT_FALSE(SeriousFail()) << Reason();
        ASSERT_TRUE(m_Robot->GetPlatformKinematic());
        ASSERT_TRUE(Zorvan::SensorMaster::Instance().m_ContourActive.load());
        ASSERT_TRUE(NavigationMaster::Instance().IsStarted());
        auto protocol = m_Robot->GetHardwareProtocol();
        protocol->Connect();
        protocol->m_ReferencingMandatory = false;
        m_Robot->SetTickObserver([this](Zorvan::SteadyTime, Zorvan::SteadyTime) { m_Ticks.fetch_add(1); });
        // The timer waits on the test's clock: until the navigation thread
        // has caught up, no HoldCycle holds it and, while jogging, the jog
        // of the last cycle is given; then its clock is at the next cycle's
        // start. It only ever waits the whole period when the precision is
        // Simulation.
        m_Robot->SetTimerPrecision(Zorvan::Timer::TimerPrecision::Simulation);
        m_Robot->GetTimer()->SetClock(m_TimerClock.Function(), [this](Zorvan::SteadyTime next) {
            const NavigationMaster& navigation = NavigationMaster::Instance();
            std::unique_lock lock(m_HoldMutex);
            m_InCycle = false;
            const auto jogPending = [this] { return m_Jogging.load() && m_Jogged.load() < m_Ticks.load(); };
            while (navigation.IsStarted() && (m_Held || !navigation.HasCaughtUp() || jogPending())) {
                lock.unlock();
                std::this_thread::sleep_for(50us);
                lock.lock();
            }
            m_InCycle = true;
            m_TimerClock.Set(next);
        });
        m_Robot->FinishInit(true);
        m_Robot->UsePositionInterface(false);
        ASSERT_TRUE(WaitTicks(2));
        m_Robot->Reset();
        ASSERT_TRUE(WaitTicks(2));
        m_Robot->EnableMotors(true);
        ASSERT_TRUE(WaitTicks(2));
        ASSERT_EQ(State().hardwareStateString, "NoError");
        m_Robot->SetOverride(100);
    }
    // The timer stopped and the hubs shut down, as at the end of the process.
    void StopRun()
    {
        m_Manager.reset();
        m_Robot.reset();
        NavigationMaster::Instance().Shutdown();
        Zorvan::SensorMaster::Instance().Stop();
    }

    // Until the cycle has run count more times (30 s at most).
    bool WaitTicks(int count)
    {
        const long target = m_Ticks.load() + count;
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (m_Ticks.load() < target) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    DataTypes::RobotState State() const
    {
        DataTypes::RobotState s;
        m_Robot->UpdateRobotState(s);
        return s;
    }

    // While it lives, the cycle after each one waits until the jogging
    // thread has seen it and given its jog (m_Jogged).
    class JogInStep {
    public:
        explicit JogInStep(ProjectNavigationRun& run) : m_Run(run)
        {
            m_Run.m_Jogged.store(m_Run.m_Ticks.load());
            m_Run.m_Jogging.store(true);
        }
        ~JogInStep() { m_Run.m_Jogging.store(false); }
        JogInStep(const JogInStep&) = delete;
        JogInStep& operator=(const JogInStep&) = delete;

    private:
        ProjectNavigationRun& m_Run;
    };
    // While it lives no cycle runs: the commands given meanwhile reach the
    // navigation thread together. Made between two cycles.
    class HoldCycle {
    public:
        explicit HoldCycle(ProjectNavigationRun& run) : m_Run(run)
        {
            std::unique_lock lock(m_Run.m_HoldMutex);
            m_Run.m_Held = true;
            // A timer in its wait stays there; one in a cycle stops at the
            // next wait.
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (m_Run.m_InCycle) {
                lock.unlock();
                if (std::chrono::steady_clock::now() > deadline) {
                    ADD_FAILURE() << "the cycle does not stop";
                    return;
                }
                std::this_thread::sleep_for(50us);
                lock.lock();
            }
        }
        ~HoldCycle()
        {
            std::lock_guard lock(m_Run.m_HoldMutex);
            m_Run.m_Held = false;
        }
        HoldCycle(const HoldCycle&) = delete;
        HoldCycle& operator=(const HoldCycle&) = delete;

    private:
        ProjectNavigationRun& m_Run;
    };
    // Until a cycle after the one numbered seen has run (30 s at most);
    // then seen is the newest.
    bool WaitPast(long& seen)
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (m_Ticks.load() <= seen) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(50us);
        }
        seen = m_Ticks.load();
        return true;
    }

    // Jogs the platform through the waypoints (commanded frame) once a
    // cycle, as a jogging client: turns on the spot towards the next one,
    // then drives with a small steering correction. Each cycle's state goes
    // to observe. False when the cycle stalls or the run takes longer than
    // limit in cycle time.
    bool Drive(const std::vector<DataTypes::Vector3>& waypoints, std::chrono::seconds limit,
               const std::function<void(const DataTypes::RobotState&)>& observe)
    {
        JogInStep inStep(*this);
        long seen = m_Jogged.load();
        const long lastTick = seen + static_cast<long>(limit / std::chrono::milliseconds(m_Robot->GetCycleTimeMs()));
        std::size_t next = 0;
        while (next < waypoints.size()) {
            if (seen > lastTick || !WaitPast(seen))
                return false;
            const DataTypes::RobotState s = State();
            observe(s);
            const Pose& pose = s.platformPose;
            const auto away = [&](std::size_t k) {
                return std::hypot(waypoints[k].x - pose.position.x, waypoints[k].y - pose.position.y);
            };
            // A waypoint reached: this cycle's jog heads for the next one.
            while (next < waypoints.size() && away(next) < 0.05f)
                ++next;
            if (next == waypoints.size())
                break;
            const float dx = waypoints[next].x - pose.position.x;
            const float dy = waypoints[next].y - pose.position.y;
            const float distance = std::hypot(dx, dy);
            const float error = Pose::NormalizeAngle(std::atan2(dy, dx) - pose.heading) / kNavDeg;
            // Percent of 45°/s: 3 % per degree, at least enough to keep turning.
            float turn = std::clamp(error * 3.0f, -100.0f, 100.0f);
            if (std::fabs(turn) < 3.0f && std::fabs(error) > 0.2f)
                turn = std::copysign(3.0f, error);
            // Percent of 1.5 m/s: slowing down over the last metre.
            const float forward = std::fabs(error) > 3.0f ? 0.0f : std::clamp(distance * 100.0f, 2.0f, 100.0f);
            m_Robot->SetJogValues({forward, 0, turn, 0, 0, 0, 0, 0, 0});
            m_Jogged.store(seen);
        }
        return Halt(seen, observe);
    }
    // Jog values zero until the platform stands (in step, from cycle seen).
    bool Halt(long& seen, const std::function<void(const DataTypes::RobotState&)>& observe)
    {
        Pose last = State().platformPose;
        for (int still = 0; still < 10;) {
            m_Robot->SetJogValues({});
            m_Jogged.store(seen);
            if (!WaitPast(seen))
                return false;
            const DataTypes::RobotState s = State();
            observe(s);
            still = s.platformPose == last ? still + 1 : 0;
            last = s.platformPose;
        }
        return true;
    }

    static constexpr long kCyclesPerScan = 20;
    std::atomic<long> m_Ticks{0};
    // The timer's clock: at a cycle's start, set by the timer's wait.
    FakeClock m_TimerClock;
    std::atomic<bool> m_Jogging{false};
    std::atomic<long> m_Jogged{0};
    // Guarded by m_HoldMutex: a HoldCycle lives; the timer is in a cycle,
    // not in its wait.
    std::mutex m_HoldMutex;
    bool m_Held = false;
    bool m_InCycle = true;
    // The scans: the loop, the hall's origin in it, the noise (tick only).
    Navigation::ScanWorld m_Loop = Navigation::ScanWorld::Load("loop");
    DataTypes::Vector3 m_HallInLoop{};
    std::mt19937 m_ScanNoise{7};
    Navigation::Scan m_Scan;
    long m_ScanCycles = 0;
};

TEST_F(ProjectNavigationRun, TwoLoopsMappedThenTheSavedMapFindsThePose)
{
    // First run: from (1.5, 1.5) of the hall, twice round the corridors'
    // middle; the map frame is the start's.
    WritePlatform("", 1.5f, 1.5f);
    StartRun();
    NavigationMaster& navigation = NavigationMaster::Instance();
    ASSERT_TRUE(navigation.IsPoseInMapKnown());
    std::vector<DataTypes::Vector3> loops;
    for (int round = 0; round < 2; ++round)
        for (const DataTypes::Vector3& p : {DataTypes::Vector3{9, 0, 0}, DataTypes::Vector3{9, 5, 0},
                                            DataTypes::Vector3{0, 5, 0}, DataTypes::Vector3{0, 0, 0}})
            loops.push_back(p);
    TrackError mapping;
    ASSERT_TRUE(
        Drive(loops, 300s, [&](const DataTypes::RobotState& s) { mapping.Add(s.platformPoseMap, s.platformPose); }));
    EXPECT_GT(mapping.samples, 1000);
    std::printf("two loops: map pose within %.3f m and %.2f degrees of the commanded pose\n", mapping.distance,
                mapping.heading / kNavDeg);
    EXPECT_LT(mapping.distance, kMapToleranceM)
        << "map " << Text(mapping.worstMap) << ", commanded " << Text(mapping.worstTruth);
    EXPECT_LT(mapping.heading, kMapToleranceRad);
    const DataTypes::RobotState home = State();
    EXPECT_LT(std::hypot(home.platformPose.position.x, home.platformPose.position.y), 0.1);

    navigation.SaveMapAndGrid("loop");
    const std::filesystem::path saved = m_Root / "Data/Maps/loop.xml";
    ASSERT_TRUE(std::filesystem::exists(saved));
    ExpectWellFormed(saved);

    // A misspelt map leaves mapping and the pose as they were.
    navigation.LoadMap("lop.xml");
    EXPECT_TRUE(navigation.IsPoseInMapKnown());
    EXPECT_FALSE(navigation.IsMappingFrozen());
    EXPECT_TRUE(FoundCalls().empty());
    TrackError afterTypo;
    ASSERT_TRUE(Drive({{1, 0, 0}}, 60s,
                      [&](const DataTypes::RobotState& s) { afterTypo.Add(s.platformPoseMap, s.platformPose); }));
    EXPECT_LT(afterTypo.distance, kMapToleranceM);
    StopRun();

    // Second run: the saved map named in the file, the platform at (10.5,
    // 6.5) of the loop, (9, 5) of the map.
    WritePlatform(R"(MapFilename="loop.xml")", 10.5f, 6.5f);
    m_Robot = std::make_shared<Zorvan::RobotMaster>(0, false);
    StartRun();
    const auto toMap = [](const Pose& commanded) {
        return Pose(commanded.position.x + 9.0f, commanded.position.y + 5.0f, commanded.heading);
    };
    // Held until the first seed is set: a search step at the lowered
    // acceptance without a seed may take the loop's half-turn twin.
    std::optional<HoldCycle> held(std::in_place, *this);
    EXPECT_FALSE(navigation.IsPoseInMapKnown());
    std::vector<std::vector<DataTypes::Vector3>> lines;
    navigation.GetLineMap(lines, false);
    EXPECT_GE(lines.size(), 8u) << "the search runs on the saved map";
    // The search never refines a candidate, and the loop looks the same
    // after a half turn: it runs held at a client's seed, as an operator
    // places the platform on the map. A map made by the mapping filter
    // explains the scan there to 98.9 to 99.5 % at best, so at the default
    // 99 % the poses it accepts span a centimetre or none at all, and where
    // they lie strays with the map's drift by more than a seed's reach
    // (0.1 m and 0.1 radians). As an operator does with such a map, the
    // acceptance is lowered to 97 % and the seed nudged round the nominal
    // place until the search takes it.
    Zorvan::Navigation::SLAMParameters tuning;
    navigation.GetSLAMParameters(tuning);
    tuning.acceptRatio = 0.97f;
    ASSERT_TRUE(navigation.SetSLAMParameters(tuning));
    std::vector<Pose> seeds;
    for (float dx : {0.0f, -0.15f, 0.15f, -0.3f, 0.3f})
        for (float dy : {0.0f, -0.15f, 0.15f, -0.3f, 0.3f})
            for (float dh : {0.0f, -3.0f, 3.0f})
                seeds.emplace_back(9.0f + dx, 5.0f + dy, dh * kNavDeg);
    std::stable_sort(seeds.begin(), seeds.end(), [](const Pose& a, const Pose& b) {
        return std::hypot(a.position.x - 9.0f, a.position.y - 5.0f) <
            std::hypot(b.position.x - 9.0f, b.position.y - 5.0f);
    });
    for (std::size_t k = 0; k < seeds.size() && !navigation.IsPoseInMapKnown(); ++k) {
        navigation.SetSearchSeed(seeds[k]);
        held.reset();
        // About ten scans at each seed.
        for (int wait = 0; wait < 10 && !navigation.IsPoseInMapKnown(); ++wait)
            ASSERT_TRUE(WaitTicks(kCyclesPerScan));
    }
    ASSERT_TRUE(navigation.IsPoseInMapKnown()) << "no pose found";
    EXPECT_EQ(FoundCalls(), std::vector<bool>{true});
    // The first map pose after the search's.
    TrackError found;
    ASSERT_TRUE(WaitTicks(50));
    const DataTypes::RobotState first = State();
    found.Add(first.platformPoseMap, toMap(first.platformPose));
    std::printf("second run: found within %.3f m and %.2f degrees\n", found.distance, found.heading / kNavDeg);
    EXPECT_LT(found.distance, kMapToleranceM) << "found " << Text(first.platformPoseMap);
    EXPECT_LT(found.heading, kMapToleranceRad);

    // Then it tracks: down the east corridor and back.
    TrackError tracking;
    ASSERT_TRUE(Drive({{0, -2.5f, 0}, {0, 0, 0}}, 120s,
                      [&](const DataTypes::RobotState& s) { tracking.Add(s.platformPoseMap, toMap(s.platformPose)); }));
    std::printf("second run: tracked within %.3f m and %.2f degrees\n", tracking.distance, tracking.heading / kNavDeg);
    EXPECT_LT(tracking.distance, kMapToleranceM)
        << "map " << Text(tracking.worstMap) << ", expected " << Text(tracking.worstTruth);
    EXPECT_LT(tracking.heading, kMapToleranceRad);
}

} // namespace
} // namespace ZorvanTest
