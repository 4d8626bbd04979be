// The base of the platform kinematics: jog and mission scaling, the moving
// averages between the command and the drive, the distance count, and the
// wheel configuration.

#include "platform/PlatformKinematic.h"
#include "platform/PlatformKinematicDifferential.h"
#include "platform/PlatformKinematicMecanum.h"

#include "config/StateSingleton.h"
#include "support/PlatformFiles.h"
#include "support/SeriousFailTest.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace {

using Zorvan::MobilePlatform::PlatformKinematic;

// Records what the base passes to the drive.
class Recorder : public PlatformKinematic {
public:
    // The wheel count goes to the base, which takes its index limits and the number of joints from
    // it; the two-wheel tests depend on this.
    explicit Recorder(unsigned wheels = 4) : PlatformKinematic(wheels) {}
    // Reads no file, so the tests below run on the base's default limits: 500 mm/s forward, 100
    // mm/s lateral and 30 deg/s.
    int Init(const std::string&, Zorvan::SensorMaster*, const std::string&, float) override { return 0; }
    std::array<float, 4> InvKin(float, float, float) override { return {}; }
    void MovePlatform(float vx, float vy, float omega, bool ignoreCollision) override
    {
        // One entry per cycle in both vectors, so the same index in moves and ignored belongs to
        // the same call.
        moves.push_back({vx, vy, omega});
        ignored.push_back(ignoreCollision);
    }
    void ReconstructPoseFromTics(std::array<float, 4>) override {}
    float GetCollisionOverride() override { return 1.0f; }
    DataTypes::Pose FwdKin(std::array<float, 4>) override { return {}; }

    // Sets the base's odometry directly, so a test can place the platform without driving it
    // there.
    void SetOdometry(const DataTypes::Pose& pose) { m_PoseOdo = pose; }
    void SetJoints(const std::array<double, 4>& joints) { m_Joints = joints; }

    // The command the next cycle passes on fresh filters.
    std::array<float, 3> Step(bool mission = false)
    {
        // The base calls MovePlatform during the update, so the entry read next is the one this
        // cycle added.
        UpdatePlatform(mission, false);
        return moves.back();
    }

    std::vector<std::array<float, 3>> moves;
    std::vector<bool> ignored;
};

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A jog command in percent and the velocity that should reach the drive.
struct JogCase {
    const char* name;
    std::array<float, 4> jog; // x, y, rotation, override
    std::array<float, 3> expected; // vx mm/s, vy mm/s, omega deg/s
};

class PlatformJogScaling : public testing::TestWithParam<JogCase> {};

// Velocity is jog percent times override percent times the axis limit: 100 % rotation at 50 %
// override gives 1.0 * 0.5 * 30 = 15 deg/s.
TEST_P(PlatformJogScaling, JogPercentToVelocity)
{
    const JogCase& c = GetParam();
    // A new platform for each case, because the moving averages remember earlier commands. With a
    // single sample the average is the command itself.
    Recorder platform;
    platform.JogPlatform(c.jog[0], c.jog[1], c.jog[2], c.jog[3]);
    const std::array<float, 3> v = platform.Step();
    EXPECT_NEAR(v[0], c.expected[0], 1e-3);
    EXPECT_NEAR(v[1], c.expected[1], 1e-3);
    EXPECT_NEAR(v[2], c.expected[2], 1e-4);
}

// Clamping keeps the sign: -300 % lateral becomes -100 mm/s. A negative override is clamped to 0
// and does not reverse the motion. Values that are not finite are treated differently from large
// ones: one NaN stops all three axes, even those with a valid 50 %, and an infinite override gives
// standstill, not full speed.
INSTANTIATE_TEST_SUITE_P(Table, PlatformJogScaling,
                         testing::Values(JogCase{"Forward", {100, 0, 0, 100}, {500, 0, 0}},
                                         JogCase{"RotationAtHalfOverride", {0, 0, 100, 50}, {0, 0, 15}},
                                         JogCase{"Lateral", {0, -100, 0, 100}, {0, -100, 0}},
                                         // Clamped: beyond 100 % of the limits never reaches the drive.
                                         JogCase{"JogClamped", {250, -300, 400, 100}, {500, -100, 30}},
                                         JogCase{"OverrideClamped", {100, 0, 0, 500}, {500, 0, 0}},
                                         JogCase{"NegativeOverride", {100, 0, 0, -50}, {0, 0, 0}},
                                         JogCase{"NaNJog", {kNaN, 50, 50, 100}, {0, 0, 0}},
                                         JogCase{"InfiniteOverride", {50, 0, 0, kInf}, {0, 0, 0}}),
                         [](const testing::TestParamInfo<JogCase>& info) { return info.param.name; });

// Mission commands are fractions of the limits, where 1 is the maximum, and carry no override.
struct MissionCase {
    const char* name;
    std::array<float, 3> fractions;
    std::array<float, 3> expected;
};

class PlatformMissionScaling : public testing::TestWithParam<MissionCase> {};

TEST_P(PlatformMissionScaling, FractionsToVelocity)
{
    const MissionCase& c = GetParam();
    Recorder platform;
    platform.JogPlatformVelocities(c.fractions);
    // The mission flag selects the fractions as the source of this cycle; a jog cycle would not
    // use them.
    const std::array<float, 3> v = platform.Step(true);
    EXPECT_NEAR(v[0], c.expected[0], 1e-3);
    EXPECT_NEAR(v[1], c.expected[1], 1e-3);
    EXPECT_NEAR(v[2], c.expected[2], 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Table, PlatformMissionScaling,
                         testing::Values(MissionCase{"Forward", {1, 0, 0}, {500, 0, 0}},
                                         MissionCase{"TurnRight", {0, 0, -1}, {0, 0, -30}},
                                         MissionCase{"Lateral", {0, 0.5f, 0}, {0, 50, 0}},
                                         // A mission file's 500 % would drive at five times the maximum.
                                         MissionCase{"Clamped", {5, -5, 2}, {500, -100, 30}},
                                         MissionCase{"Infinite", {kInf, 0, 0}, {0, 0, 0}},
                                         MissionCase{"NaN", {0.5f, kNaN, 0}, {0, 0, 0}}),
                         [](const testing::TestParamInfo<MissionCase>& info) { return info.param.name; });

// A jog feeds a single cycle and later cycles add zeros, so a command that is not repeated fades
// out. Cycle n averages one 300 and n - 1 zeros: 150 in cycle 2, 10 in cycle 30. In cycle 31 the
// sample leaves the 30-cycle window.
TEST(PlatformKinematic, OneJogDecaysOverThirtyCycles)
{
    Recorder platform;
    platform.JogPlatform(60, 0, 0, 100); // 300 mm/s
    platform.UpdatePlatform(false, false);
    for (int cycle = 2; cycle <= 40; ++cycle)
        platform.UpdatePlatform(false, false);
    // ASSERT guards the indexing below, and it also shows that the drive is called once per cycle,
    // even at standstill.
    ASSERT_EQ(platform.moves.size(), 40u);
    for (int cycle = 1; cycle <= 30; ++cycle)
        EXPECT_NEAR(platform.moves[cycle - 1][0], 300.0f / cycle, 1e-3) << "cycle " << cycle;
    // Compared exactly: a rounding rest left in the average would keep the platform creeping.
    for (int cycle = 31; cycle <= 40; ++cycle)
        EXPECT_EQ(platform.moves[cycle - 1][0], 0.0f) << "cycle " << cycle;
}

// A fresh filter averages just the samples it has, so a constant command is at full value in its
// first cycle. A filter already full of zeros ramps up over its window length instead.
TEST(PlatformKinematic, ConstantCommandOnFreshAndRestingFilters)
{
    Recorder fresh;
    for (int cycle = 1; cycle <= 5; ++cycle) {
        // The jog is repeated in each cycle because a cycle uses it up. 40, 50 and 20 % of the
        // limits are 200 mm/s, 50 mm/s and 6 deg/s.
        fresh.JogPlatform(40, 50, 20, 100);
        const std::array<float, 3> v = fresh.Step();
        EXPECT_FLOAT_EQ(v[0], 200.0f);
        EXPECT_FLOAT_EQ(v[1], 50.0f);
        EXPECT_FLOAT_EQ(v[2], 6.0f);
    }

    Recorder resting;
    // 60 cycles are more than the longest window of 50, so both window lengths are filled with
    // zeros.
    for (int cycle = 0; cycle < 60; ++cycle)
        resting.UpdatePlatform(false, false);
    // Restarts the count, so that m[28] is the 29th cycle with a command.
    resting.moves.clear();
    for (int cycle = 1; cycle <= 50; ++cycle) {
        resting.JogPlatform(40, 50, 20, 100);
        resting.UpdatePlatform(false, false);
    }
    const auto& m = resting.moves;
    // One zero is still in the window: 29 / 30 * 200 is about 193.3. The lateral window is longer,
    // and its last zero is gone after cycle 50.
    EXPECT_LT(m[28][0], 200.0f);
    EXPECT_FLOAT_EQ(m[29][0], 200.0f); // vx full after 30 cycles
    EXPECT_LT(m[28][2], 6.0f);
    EXPECT_FLOAT_EQ(m[29][2], 6.0f); // omega too
    EXPECT_LT(m[48][1], 50.0f);
    EXPECT_FLOAT_EQ(m[49][1], 50.0f); // vy after 50
}

// Jog and mission commands are both pending; the mission cycle has to use its own 0.2 * 500 = 100
// mm/s. Both kinds of cycle feed the same averages, so the next one gives (100 + 0) / 2 = 50. A
// surviving jog would have made it (100 + 500) / 2 = 300.
TEST(PlatformKinematic, MissionCycleIgnoresAndClearsTheJog)
{
    Recorder platform;
    platform.JogPlatform(100, 0, 0, 100);
    platform.JogPlatformVelocities({0.2f, 0, 0});
    EXPECT_NEAR(platform.Step(true)[0], 100.0f, 1e-3);
    // The jog of that cycle is gone: the next jog cycle averages zeros.
    EXPECT_NEAR(platform.Step(false)[0], 50.0f, 1e-3);
    EXPECT_EQ(platform.ignored, (std::vector<bool>{false, false}));
    // The second argument arrives at the drive unchanged as ignoreCollision.
    platform.UpdatePlatform(false, true);
    EXPECT_TRUE(platform.ignored.back());
}

// GetPoseOdo is more than a getter: it also adds the way driven to the distance and counts at most
// one metre per call. 2.5 m therefore need two calls, and the remaining 0.5 m waits for more
// movement.
TEST(PlatformKinematic, DistanceCountsOneMetrePerCall)
{
    ZorvanTest::ResetStateObject();
    auto& state = Zorvan::StateSingleton::Instance();
    // The counter lives in the shared state object, so the checks are relative to its value at the
    // start.
    const int before = state.GetSystemVar(Zorvan::SystemVar::PlatformDist);
    Recorder platform;
    DataTypes::Pose out;
    platform.SetOdometry(DataTypes::Pose(1.5f, 2.0f, 0.3f)); // 2.5 m from the origin
    platform.GetPoseOdo(out);
    EXPECT_EQ(out, DataTypes::Pose(1.5f, 2.0f, 0.3f));
    EXPECT_EQ(state.GetSystemVar(Zorvan::SystemVar::PlatformDist), before + 1);
    platform.GetPoseOdo(out);
    EXPECT_EQ(state.GetSystemVar(Zorvan::SystemVar::PlatformDist), before + 2);
    platform.GetPoseOdo(out);
    EXPECT_EQ(state.GetSystemVar(Zorvan::SystemVar::PlatformDist), before + 2); // 0.5 m kept
    // 0.6 m further in y makes 0.5 + 0.6 = 1.1 m, enough for the next count.
    platform.SetOdometry(DataTypes::Pose(1.5f, 2.6f, 0.3f));
    platform.GetPoseOdo(out);
    EXPECT_EQ(state.GetSystemVar(Zorvan::SystemVar::PlatformDist), before + 3);
}

// A sensor pose overwrites both the odometry and the reconstructed pose, but takes just x, y and
// heading. The heading is wrapped: 7 rad becomes 7 - 2 * pi, about 0.717.
TEST(PlatformKinematic, ResetsAndSensorPose)
{
    Recorder platform;
    platform.SetOdometry(DataTypes::Pose(1, 2, 0.5f));
    platform.UpdatePoseToSensorPose(DataTypes::Pose(DataTypes::Vector3{3, 4, 9}, 7.0f));
    DataTypes::Pose odo;
    DataTypes::Pose reconstructed;
    platform.GetPoseOdo(odo);
    platform.GetPoseReconstructed(reconstructed);
    EXPECT_EQ(odo.position.x, 3.0f);
    EXPECT_EQ(odo.position.y, 4.0f);
    EXPECT_EQ(odo.position.z, 0.0f); // z stays
    EXPECT_NEAR(odo.heading, 7.0 - 2 * M_PI, 1e-6);
    EXPECT_EQ(reconstructed, odo);

    // Despite its name it clears the reconstructed pose; the odometry keeps the sensor's position.
    platform.ResetOdometry();
    platform.GetPoseReconstructed(reconstructed);
    platform.GetPoseOdo(odo);
    EXPECT_EQ(reconstructed, DataTypes::Pose());
    EXPECT_EQ(odo.position.x, 3.0f); // the odometry stays
}

// The wheel count, not the size of the four-element arrays, sets the limits: on two wheels index 2
// already throws, and the joints beyond the count are not written.
TEST(PlatformKinematic, WheelConfiguration)
{
    Recorder two(2);
    two.SetJoints({1, 2, 3, 4});
    // The nines mark entries that GetJoints leaves untouched.
    std::array<float, 4> out{9, 9, 9, 9};
    two.GetJoints(out);
    EXPECT_EQ(out, (std::array<float, 4>{1, 2, 9, 9}));
    EXPECT_EQ(two.CountPlatformAxes(), 2u);
    EXPECT_THROW(two.GetCanId(2), std::out_of_range);

    Recorder four(4);
    four.SetCanIDs(1, 0x32);
    EXPECT_EQ(four.GetCanId(1), 0x32);
    EXPECT_THROW(four.GetCanId(4), std::out_of_range);
    // The index is signed, so a negative one has to be refused as well.
    EXPECT_THROW(four.GetCanId(-1), std::out_of_range);
    EXPECT_THROW(four.SetCanIDs(4, 1), std::out_of_range);
    // Starts with the wrong size and a stale value: GetWheelTics has to bring the vector to one
    // entry per wheel and overwrite the 5.
    std::vector<float> tics{5};
    four.GetWheelTics(tics);
    EXPECT_EQ(tics, (std::vector<float>{0, 0, 0, 0}));
}

// The getter fills four doubles by reference, so swapped arguments would still compile. Four
// different values in the fixture make any swap visible.
TEST(PlatformKinematic, MissionControlParamsOrder)
{
    ZorvanTest::PlatformRoot root;
    root.Write("M", ZorvanTest::PlatformFixture("Mecanum.xml"));
    Zorvan::MobilePlatform::PlatformKinematicMecanum platform;
    // ASSERT, since after a failed read the gains would be defaults and the comparisons would
    // mislead.
    ASSERT_EQ(platform.Init("Mecanum", nullptr, "M", 10), 0);
    double a = 0, b = 0, c = 0, d = 0;
    platform.GetMissionControlParams(a, b, c, d);
    // kP_ori, kI_ori, kP_pos, kI_pos of the fixture.
    EXPECT_EQ(a, 1.5);
    EXPECT_EQ(b, 0.01);
    EXPECT_EQ(c, 2.5);
    EXPECT_EQ(d, 0.02);
}

} // namespace
