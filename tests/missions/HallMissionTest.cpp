// End to end in the hall (tests/data/navigation/hall.xml): the mecanum
// platform kinematic stepped every 10 ms as the robot master's cycle steps
// it, the sensor hub's simulated contour casting its rays from the
// platform's pose as the only scan source, and the navigation hub's
// FastSLAM on its own thread. A mission drives to the corner, aligns to
// the marker there, saves the map as hall2 and freezes it; then the
// station mapping run starts its tour until it is stopped.

#include "MissionTestSupport.h"

#include "missions/CommandPltfMoveTo.h"
#include "missions/CommandPltfTargetAlignment.h"
#include "navigation/NavigationMaster.h"
#include "platform/PlatformKinematicMecanum.h"
#include "platform/SensorMaster.h"
#include "robot/PlatformPose.h"
#include "support/PlatformFiles.h"
#include "support/RobotMasterTestAccess.h"
#include "support/navigation/ScanWorld.h"

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>

namespace ZorvanTest {
namespace {

using DataTypes::Pose;
using Zorvan::Navigation::NavigationMaster;

constexpr double kDeg = std::numbers::pi / 180.0;

double HeadingDifference(double a, double b) { return std::fabs(std::remainder(a - b, 2 * std::numbers::pi)); }

class HallMission : public MissionTest {
protected:
    void SetUp() override
    {
        MissionTest::SetUp();
        std::filesystem::create_directories(m_Root / "Data/Maps");
        std::filesystem::copy_file(Navigation::ScanWorld::File("hall"), m_Root / "Data/Maps/hall.xml");
        m_Root.WriteFile(
            "Data/MobilePlatforms/H/H.xml",
            Replaced(PlatformFixture("Mecanum.xml"), "</MobilePlatform>",
                     "<Interface><Contour Name=\"Sim\" Simulated=\"true\" MapName=\"hall\"/></Interface>\n"
                     "<SLAM active=\"1\" NrOfSLAMParticles=\"20\" NrOfSearchParticles=\"50\"><FeatureExtraction/>"
                     "<Mapfitting/><MapPruning maxAverageLineDist=\"0.14\" maxAngleDiff=\"20\"/></SLAM>\n"
                     "</MobilePlatform>"));
        Zorvan::SensorMaster& sensors = Zorvan::SensorMaster::Instance();
        ASSERT_EQ(m_Platform->Init("Mecanum", &sensors, "H", 10), 0);
        m_Platform->m_TicsValid = true;
        m_Platform->ResetLastJoints(m_Wheels);
        ASSERT_EQ(sensors.Init("H", 10), 0);
        ASSERT_TRUE(sensors.m_ContourActive.load());
        sensors.SetSafetyDistance(m_Platform->GetCollisionThreshold());
        sensors.StartLoop();
        NavigationMaster& navigation = NavigationMaster::Instance();
        ASSERT_EQ(navigation.Init("H", m_Platform, false), 0);
        ASSERT_TRUE(navigation.m_SLAMActive.load());
        navigation.Start();
        m_Ipo->SetControlParams(m_Platform);
        m_Ipo->SetReplayMode(0);
    }
    void TearDown() override
    {
        if (m_Ipo)
            m_Ipo->GetPlanningWorker().Shutdown();
        // The hubs are the process's: the next test maps afresh, from an
        // odometry at the origin (the navigation hub keeps the last one it
        // stepped on) and scans cast from there (the contour keeps its pose).
        NavigationMaster& navigation = NavigationMaster::Instance();
        navigation.FreezeMapping(false);
        Zorvan::SensorMaster::Instance().UpdatePose(DataTypes::Pose());
        if (navigation.IsStarted()) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            DataTypes::Pose pose;
            // The first pose may be one stepped before.
            int poses = 0;
            while (std::chrono::steady_clock::now() < deadline) {
                Zorvan::SensorMaster::Instance().UpdateRangeScan();
                navigation.UpdateScanAndPose(DataTypes::Pose());
                if (navigation.GetSensorPose(pose) && ++poses == 2)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        navigation.Stop();
        navigation.ClearMap();
        navigation.ResetParticlesToPose(DataTypes::Pose());
        navigation.DeactivateSLAM();
        Zorvan::SensorMaster& sensors = Zorvan::SensorMaster::Instance();
        sensors.Stop();
        sensors.m_ContourActive = false;
        MissionTest::TearDown();
    }

    // One control cycle of the platform, as the robot master runs it, but
    // for the scan: the scanner scans on every tenth cycle (PacedCycle).
    void Cycle()
    {
        Zorvan::SensorMaster& sensors = Zorvan::SensorMaster::Instance();
        NavigationMaster& navigation = NavigationMaster::Instance();
        const bool running = m_Ipo->IsRunning();
        if (running) {
            Step();
            m_Platform->JogPlatformVelocities(m_State.platformVelocity);
            const float factor = m_Platform->GetCollisionOverride();
            for (float& v : m_State.platformVelocity)
                v *= factor;
        }
        m_Platform->ReconstructPoseFromTics(m_Wheels);
        m_Platform->UpdatePlatform(running, Zorvan::RobotMasterTestAccess::IgnoresCollision(*m_Robot));
        m_Platform->GetJoints(m_Wheels);
        const Pose odometryBefore = m_State.platformPoseOdometry;
        m_Platform->GetPoseOdo(m_State.platformPose);
        m_Platform->GetPoseReconstructed(m_State.platformPoseOdometry);
        sensors.UpdatePose(m_State.platformPose);
        navigation.UpdateScanAndPose(m_State.platformPoseOdometry);
        m_State.platformPoseMap =
            Zorvan::CycleMapPose(navigation, m_State.platformPoseMap, odometryBefore, m_State.platformPoseOdometry);
        ++m_Cycles;
    }
    // Every tenth cycle the platform stands until navigation has stepped on
    // a scan cast from where it stands (a scanner of 10 Hz), so that neither
    // the filter's steps nor the scans' poses depend on the machine's speed.
    // The simulated contour casts on its own thread in wall time: a scan the
    // cycle took in between could be cast as many cycles before as the
    // machine's load makes, and would go to the filter with the odometry of
    // the cycle that took it.
    void PacedCycle()
    {
        Cycle();
        if (m_Cycles % 10 != 0)
            return;
        Zorvan::SensorMaster& sensors = Zorvan::SensorMaster::Instance();
        NavigationMaster& navigation = NavigationMaster::Instance();
        const Pose standing = m_State.platformPose;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const auto until = [&](auto done) {
            while (!done()) {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            return true;
        };
        // The cycle's pose is left out while the contour's thread holds its lock.
        ASSERT_TRUE(until([&] {
            sensors.UpdatePose(standing);
            const Pose casting = sensors.m_ContourClient.GetPose();
            return casting.heading == standing.heading && casting.position.x == standing.position.x &&
                casting.position.y == standing.position.y;
        })) << "the contour never took the pose";
        // The first contour after that may have been cast before; the second
        // was cast from here.
        std::vector<DataTypes::Vector3> points;
        Zorvan::WallTime stamp{};
        sensors.GetContour(points, stamp);
        int contours = 0;
        ASSERT_TRUE(until([&] {
            sensors.UpdateRangeScan();
            if (sensors.GetContour(points, stamp))
                ++contours;
            return contours == 2;
        })) << "no scan in 30 s";
        ASSERT_TRUE(until([&] {
            navigation.UpdateScanAndPose(m_State.platformPoseOdometry);
            Pose found, foundOdometry;
            if (!navigation.GetSensorPose(found, foundOdometry))
                return false;
            m_State.platformPoseMap = Zorvan::DeadReckonMapPose(found, foundOdometry, m_State.platformPoseOdometry);
            return true;
        })) << "navigation published no pose in 30 s";
    }

    std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematicMecanum> m_Platform =
        std::make_shared<Zorvan::MobilePlatform::PlatformKinematicMecanum>();
    std::array<float, 4> m_Wheels{};
    long m_Cycles = 0;
};

TEST_F(HallMission, ToTheCornerAlignedMappedFrozenThenTheStationTour)
{
    const Pose target(5.6f, 0.0f, 0.0f);
    Load("<MoveTo Nr=\"1\" Velocity_lin=\"40\" Velocity_ang=\"30\" X=\"5.6\" Y=\"0\" Heading=\"0\"/>\n"
         "<TargetAlignment Nr=\"2\" dx=\"1\" dy=\"0\" dr=\"0\" knownX=\"6.6\" knownY=\"0\" knownHeading=\"0\" "
         "vel_forward=\"4\" vel_lateral=\"20\" vel_rotational=\"5\"/>\n"
         "<ConfigureMapping Nr=\"3\" Filename=\"hall2\" FreezeMapping=\"true\"/>\n");
    // A map to plan on first.
    for (int i = 0; i < 30; ++i)
        PacedCycle();
    ASSERT_TRUE(NavigationMaster::Instance().GetMap());
    ASSERT_TRUE(m_Ipo->Start());

    auto& moveTo = dynamic_cast<Zorvan::ProgramsPltf::CommandPltfMoveTo&>(*m_Ipo->GetMission()->commands[0]);
    // The command judges the position as it takes the last goal off its
    // list (reachedAt), the heading as it ends (movedTo); in between the
    // platform comes to a stop and turns, and the filter steps on.
    Pose reachedAt, movedTo, alignedAt;
    bool reached = false;
    bool collisionOffThroughout = true;
    int previous = 0;
    while (m_Ipo->IsRunning() && m_Cycles < 40000) {
        // The map pose the step sees.
        const Pose seen = m_State.platformPoseMap;
        const bool following = previous == 0 && !moveTo.m_Goals.empty();
        PacedCycle();
        if (following && moveTo.m_Goals.empty() && !moveTo.m_Replan) {
            reachedAt = seen;
            reached = true;
        }
        const int current = m_Ipo->getCurrentCommand();
        if (current == 1 && previous == 1 && !Zorvan::RobotMasterTestAccess::IgnoresCollision(*m_Robot))
            collisionOffThroughout = false;
        if (current != previous) {
            if (previous == 0)
                movedTo = seen;
            if (previous == 1)
                alignedAt = m_State.platformPose;
            previous = current;
        }
    }
    ASSERT_FALSE(m_Ipo->IsRunning()) << "cycles " << m_Cycles << ", command " << m_Ipo->getCurrentCommand();
    EXPECT_EQ(m_Ipo->GetStopReason(), Zorvan::MissionInterpreter::PLAN);
    std::printf("reached (%.4f, %.4f), moved to (%.4f, %.4f, %.2f deg), aligned at (%.4f, %.4f, %.2f deg) in %ld "
                "cycles\n",
                reachedAt.position.x, reachedAt.position.y, movedTo.position.x, movedTo.position.y,
                movedTo.heading / kDeg, alignedAt.position.x, alignedAt.position.y, alignedAt.heading / kDeg, m_Cycles);
    ASSERT_TRUE(reached) << "the last goal never came off the list";
    EXPECT_LT(reachedAt.Distance(target), 0.05);
    // The command's own 2-degree band, computed in single precision.
    EXPECT_LE(HeadingDifference(movedTo.heading, target.heading), 2 * kDeg + 1e-5);
    // The simulated world is the odometry's frame: the marker stands at
    // (6.6, 0) facing +x, expected 1 m ahead. The tolerances hold in the
    // platform's frame (2 cm, 2 degrees): turned by up to 2 degrees the
    // platform may stand 1 m x tan 2 degrees more to the side; the fit may
    // be off by a few millimetres besides.
    EXPECT_NEAR(alignedAt.position.x, target.position.x, 0.025);
    EXPECT_NEAR(alignedAt.position.y, target.position.y, 0.025 + std::tan(2 * kDeg));
    EXPECT_LT(HeadingDifference(alignedAt.heading, 0), 2.5 * kDeg);
    auto& alignment =
        dynamic_cast<Zorvan::ProgramsPltf::CommandPltfTargetAlignment&>(*m_Ipo->GetMission()->commands[1]);
    EXPECT_NEAR(alignment.m_FilterX.GetAverage(), 0.0f, 0.02f);
    EXPECT_NEAR(alignment.m_FilterY.GetAverage(), 0.0f, 0.02f);
    EXPECT_NEAR(alignment.m_FilterHeading.GetAverage(), 0.0f, 2 * kDeg);
    EXPECT_TRUE(collisionOffThroughout);
    EXPECT_FALSE(Zorvan::RobotMasterTestAccess::IgnoresCollision(*m_Robot));

    ASSERT_TRUE(m_Ipo->GetPlanningWorker().WaitIdle(std::chrono::seconds(60)));
    EXPECT_TRUE(std::filesystem::is_regular_file(m_Root / "Data/Maps/hall2.xml"));
    EXPECT_TRUE(NavigationMaster::Instance().IsMappingFrozen());

    // The station run as "StartInitMapRun" with two stations builds and
    // starts it: here, then up the second leg. The first station is the
    // map pose the platform stands on, so its move and alignment finish
    // where the platform stands; the tour goes on to the second until it
    // is stopped. (The map pose after the loop closure is the filter's
    // draw: a decimetre to the side of the corner, the first move at the
    // run's 0.5 % would turn a quarter turn there and back at 0.15
    // degrees/s, about 120000 cycles.)
    const Pose standing = m_State.platformPoseMap;
    std::printf("the tour starts at (%.4f, %.4f, %.2f deg) on the map\n", standing.position.x, standing.position.y,
                standing.heading / kDeg);
    ASSERT_TRUE(m_Ipo->InitializeMapWithStations({standing, Pose(5.5f, 4.0f, 90 * kDeg)},
                                                 {Pose(1, 0, 0), Pose(1, 0, 0)}, "TestName"));
    ASSERT_TRUE(m_Ipo->Start());
    const long start = m_Cycles;
    while (m_Ipo->IsRunning() && m_Ipo->getCurrentCommand() < 2 && m_Cycles - start < 20000)
        PacedCycle();
    ASSERT_EQ(m_Ipo->getCurrentCommand(), 2) << "at the second station's move";
    // At 0.5 % it turns on the spot towards the second leg (at most 0.15
    // degrees/s), once its plan came: the worker plans in wall time, beside
    // the cycles.
    auto& second = dynamic_cast<Zorvan::ProgramsPltf::CommandPltfMoveTo&>(*m_Ipo->GetMission()->commands[2]);
    const auto planDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (m_Ipo->IsRunning() && (second.m_Goals.empty() || second.m_PlanPending) &&
           std::chrono::steady_clock::now() < planDeadline)
        PacedCycle();
    ASSERT_FALSE(second.m_Goals.empty()) << "no plan for the second leg";
    const Pose before = m_State.platformPose;
    for (int i = 0; i < 300 && m_Ipo->IsRunning(); ++i)
        PacedCycle();
    EXPECT_TRUE(m_Ipo->IsRunning());
    EXPECT_EQ(m_Ipo->getCurrentCommand(), 2);
    EXPECT_GT(m_State.platformVelocity[2], 0.0f);
    EXPECT_GT(m_State.platformPose.heading - before.heading, 0.05 * kDeg) << "on its way";
    m_Ipo->Stop(Zorvan::MissionInterpreter::USER, "");
    EXPECT_FALSE(m_Ipo->IsRunning());
    EXPECT_EQ(m_Ipo->getProgramFile(), "InitialMappingRun");
}

// A CRI client's thread pauses and resumes the mission while the worker
// plans its move, then stops it in the middle of the alignment; the
// navigation and contour threads run on. (The program of the
// ThreadSanitizer run.)
TEST_F(HallMission, AFrontEndPausesThePlanningAndStopsTheAlignment)
{
    Load("<MoveTo Nr=\"1\" Velocity_lin=\"60\" Velocity_ang=\"30\" X=\"3.6\" Y=\"0\" Heading=\"0\"/>\n"
         "<TargetAlignment Nr=\"2\" dx=\"3\" dy=\"0\" dr=\"0\" vel_forward=\"1\" FilterSize=\"250\"/>\n");
    for (int i = 0; i < 30; ++i)
        PacedCycle();
    ASSERT_TRUE(NavigationMaster::Instance().GetMap());
    ASSERT_TRUE(m_Ipo->Start());
    auto& moveTo = dynamic_cast<Zorvan::ProgramsPltf::CommandPltfMoveTo&>(*m_Ipo->GetMission()->commands[0]);

    std::atomic<int> phase{0}; // 0 waits for a plan in progress, 1 for the alignment, 2 done
    std::atomic<bool> planning{false}, aligning{false}, ended{false};
    std::thread client([&] {
        const auto until = [&](std::atomic<bool>& flag) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
            while (!flag.load() && !ended.load() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return flag.load();
        };
        if (until(planning)) {
            m_Ipo->Pause(Zorvan::MissionInterpreter::USER);
            m_Ipo->Start();
        }
        phase = 1;
        if (until(aligning))
            m_Ipo->Stop(Zorvan::MissionInterpreter::USER, "");
        phase = 2;
    });
    // Once the cycle has seen what the client waits for, the next cycle
    // comes after the client's call: a loaded machine could otherwise run
    // the whole alignment before the client thread got its turn.
    const auto awaitClient = [&](int reached) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (phase.load() < reached && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    while (phase.load() < 2 && m_Cycles < 60000) {
        PacedCycle();
        // Read on the tick, as the cycle's own state.
        if (m_Ipo->getCurrentCommand() == 0 && moveTo.m_PlanPending && !planning.load()) {
            planning = true;
            awaitClient(1);
        }
        if (m_Ipo->getCurrentCommand() == 1 && m_Ipo->MissionIgnoresCollision() && !aligning.load()) {
            aligning = true;
            awaitClient(2);
        }
        // A mission that ended by itself lets the client go.
        if (phase.load() == 1 && !m_Ipo->IsRunning())
            ended = true;
    }
    client.join();
    EXPECT_TRUE(planning.load());
    EXPECT_TRUE(aligning.load());
    EXPECT_FALSE(m_Ipo->IsRunning());
    EXPECT_EQ(m_Ipo->GetStopReason(), Zorvan::MissionInterpreter::USER);
    EXPECT_FALSE(Zorvan::RobotMasterTestAccess::IgnoresCollision(*m_Robot)) << "on again after the stop";
}

} // namespace
} // namespace ZorvanTest
