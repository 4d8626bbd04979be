// The cycle's mobile-platform update with the platform, sensor-hub and
// navigation stand-ins: the map pose between two navigation poses is dead
// reckoned in the map frame with the heading kept in (-180, 180] degrees,
// the mission's velocities reach the platform, platform jogging.

#include "RobotCycleTestSupport.h"

#include "navigation/NavigationMaster.h"
#include "platform/SensorMaster.h"
#include "robot/MissionInterpreter.h"
#include "robot/PlatformPose.h"
#include "support/PlatformStub.h"

#include <gmock/gmock.h>

#include <cmath>
#include <numbers>

namespace ZorvanTest {
namespace {

using DataTypes::Pose;
using Zorvan::MotionType;

constexpr float Deg = std::numbers::pi_v<float> / 180.0f;

TEST(MapPoseDeadReckoningTest, OdometryChangeTurnedIntoTheMapFrame)
{
    struct Case {
        const char* name;
        Pose map, before, after, expected;
    };
    const Case cases[] = {
        {"frames aligned", Pose(1, 2, 0), Pose(5, 5, 0), Pose(5.5f, 5, 0.1f), Pose(1.5f, 2, 0.1f)},
        {"map turned 90 degrees: odometry x is map y", Pose(1, 2, 90 * Deg), Pose(0, 0, 0), Pose(1, 0, 0),
         Pose(1, 3, 90 * Deg)},
        {"both turned alike", Pose(0, 0, 30 * Deg), Pose(0, 0, 30 * Deg),
         Pose(std::cos(30 * Deg), std::sin(30 * Deg), 30 * Deg),
         Pose(std::cos(30 * Deg), std::sin(30 * Deg), 30 * Deg)},
        {"heading wraps past 180", Pose(0, 0, 170 * Deg), Pose(0, 0, 0), Pose(0, 0, 20 * Deg), Pose(0, 0, -170 * Deg)},
        {"heading wraps past -180", Pose(0, 0, -175 * Deg), Pose(0, 0, 10 * Deg), Pose(0, 0, -5 * Deg),
         Pose(0, 0, 170 * Deg)},
        {"odometry crossing its own wrap", Pose(0, 0, 0), Pose(0, 0, 179 * Deg), Pose(0, 0, -179 * Deg),
         Pose(0, 0, 2 * Deg)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pose result = Zorvan::DeadReckonMapPose(c.map, c.before, c.after);
        EXPECT_NEAR(result.position.x, c.expected.position.x, 1e-5);
        EXPECT_NEAR(result.position.y, c.expected.position.y, 1e-5);
        EXPECT_NEAR(result.heading, c.expected.heading, 1e-5);
        EXPECT_GT(result.heading, -std::numbers::pi_v<float>);
        EXPECT_LE(result.heading, std::numbers::pi_v<float>);
    }
}

// A platform whose reconstructed pose moves by a scripted step per cycle.
class ScriptedPlatform : public ZorvanTest::StubPlatform {
public:
    ScriptedPlatform() : StubPlatform(2u) {}
    void ReconstructPoseFromTics(std::array<float, 4> tics) override
    {
        StubPlatform::ReconstructPoseFromTics(tics);
        m_PoseReconstructed.position.x += step.position.x;
        m_PoseReconstructed.position.y += step.position.y;
        m_PoseReconstructed.heading += step.heading;
        m_PoseOdo = m_PoseReconstructed;
    }
    float GetCollisionOverride() override { return 0.5f; }
    Pose step;
};

class RecordingMission : public Zorvan::MissionInterpreter {
public:
    void SetControlParams(std::shared_ptr<Zorvan::MobilePlatform::PlatformKinematic>) override {}
    int LoadProgramSynchronous(const std::string&, bool) override { return 0; }
    void SetRepeat(bool) override {}
    bool GetRepeat() const override { return false; }
    void GetNextPosition(int, float, DataTypes::RobotState* state) override
    {
        state->platformVelocity = {0.4f, -0.2f, 0.1f};
        ++steps;
    }
    bool Start() override { return true; }
    void Pause(StopReasonPltf) override {}
    void Stop(StopReasonPltf, const std::string&) override {}
    void DeleteAll() override {}
    bool IsProgramLoaded() const override { return true; }
    bool IsRunning() const override { return running; }
    std::string GetLoadedMission() const override { return ""; }
    bool running = false;
    int steps = 0;
};

class RobotPlatformCycleTest : public ArmTest {
protected:
    void SetUp() override
    {
        ArmTest::SetUp();
        Zorvan::RobotMaster::SetMissionInterpreterFactory([this](Zorvan::RobotMaster&) {
            auto mission = std::make_unique<RecordingMission>();
            m_Mission = mission.get();
            return mission;
        });
    }
    RecordingMission* m_Mission = nullptr;
};

// With a scan source active and no pose from navigation, the published map
// pose follows the odometry, turned into the map frame.
TEST_F(RobotPlatformCycleTest, MapPoseIsDeadReckonedBetweenNavigationPoses)
{
    Build();
    auto platform = std::make_shared<ScriptedPlatform>();
    robot->SetPlatformKinematic(platform);
    Enable();
    DataTypes::RobotState start = robot->GetWorkingState();
    ASSERT_EQ(start.platformPoseMap, Pose());
    Zorvan::SensorMaster::Instance().m_LidarActive = true;
    platform->step = Pose(0.01f, 0, 0);
    Tick(10);
    // Aligned frames so far: 10 steps of 1 cm along x.
    EXPECT_NEAR(Published().platformPoseMap.position.x, 0.1, 1e-5);
    EXPECT_NEAR(Published().platformPoseOdometry.position.x, 0.1, 1e-5);
    EXPECT_EQ(Published().platformPose, Published().platformPoseOdometry);

    // Turning on the spot by 10 degrees per cycle for 20 cycles: the map
    // heading wraps from 180 to -160 degrees.
    platform->step = Pose(0, 0, 10 * Deg);
    Tick(20);
    EXPECT_NEAR(Published().platformPoseMap.heading, -160 * Deg, 1e-4);
    EXPECT_NEAR(Published().platformPoseMap.position.x, 0.1, 1e-5);
    // Forward in the odometry frame is along the current heading in the map.
    const float heading = Published().platformPoseMap.heading;
    platform->step = Pose(0.02f * std::cos(200 * Deg), 0.02f * std::sin(200 * Deg), 0);
    const Pose before = Published().platformPoseMap;
    Tick();
    const Pose after = Published().platformPoseMap;
    EXPECT_NEAR(after.position.x - before.position.x, 0.02 * std::cos(heading), 1e-5);
    EXPECT_NEAR(after.position.y - before.position.y, 0.02 * std::sin(heading), 1e-5);

    // Without a scan source the map pose stays.
    Zorvan::SensorMaster::Instance().m_LidarActive = false;
    Tick(3);
    EXPECT_EQ(Published().platformPoseMap, after);
}

// A running mission's velocities go to the platform and are scaled by its
// collision factor; platform jogging hands the jog values to the platform.
TEST_F(RobotPlatformCycleTest, MissionVelocitiesAndPlatformJogging)
{
    Build();
    robot->SetPlatformKinematic(std::make_shared<ScriptedPlatform>());
    Enable();
    // A platform whose filters have seen no cycle yet.
    auto platform = std::make_shared<ScriptedPlatform>();
    robot->SetPlatformKinematic(platform);
    ASSERT_NE(m_Mission, nullptr);
    m_Mission->running = true;
    Tick();
    EXPECT_EQ(m_Mission->steps, 1);
    // Fractions of the default maxima 500 mm/s, 100 mm/s, 30 deg/s; fresh
    // filters pass a command whole.
    EXPECT_THAT(platform->lastMove, testing::Pointwise(testing::FloatNear(1e-3f), std::array<float, 3>{200, -20, 3}));
    EXPECT_EQ(Published().platformVelocity, (std::array<float, 3>{0.2f, -0.1f, 0.05f}));
    m_Mission->running = false;

    robot->SetMotionMode(MotionType::Platform);
    robot->SetOverride(50);
    auto jogged = std::make_shared<ScriptedPlatform>();
    robot->SetPlatformKinematic(jogged);
    robot->SetJogValues({40, -20, 10, 0, 0, 0, 0, 0, 0});
    Tick();
    // 40 %, -20 % and 10 % at the override of 50 %.
    EXPECT_THAT(jogged->lastMove, testing::Pointwise(testing::FloatNear(1e-3f), std::array<float, 3>{100, -10, 1.5f}));
    EXPECT_EQ(Published().supplyVoltage,
              -1); // the sensor hub reports no voltage source
}

} // namespace
} // namespace ZorvanTest
