// The two drives per cycle: wheel increments, velocity limits, odometry,
// collision factors, and the reconstruction from fed-back wheel positions.

#include "platform/PlatformKinematicDifferential.h"
#include "platform/PlatformKinematicMecanum.h"
#include "platform/SensorMaster.h"

#include "support/AllocationCounter.h"
#include "support/PlatformFiles.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

using Zorvan::CollisionOverrides;
using Zorvan::SensorMaster;
using Zorvan::MobilePlatform::PlatformKinematic;
using Zorvan::MobilePlatform::PlatformKinematicDifferential;
using Zorvan::MobilePlatform::PlatformKinematicMecanum;
using ZorvanTest::Replaced;

// Radians per degree: the wheel angles and turn rates here are in degrees, the headings of the
// poses in radians.
constexpr double kDeg = M_PI / 180.0;

std::array<float, 4> Joints(const PlatformKinematic& platform)
{
    std::array<float, 4> joints{};
    platform.GetJoints(joints);
    return joints;
}

DataTypes::Pose Odometry(PlatformKinematic& platform)
{
    DataTypes::Pose pose;
    platform.GetPoseOdo(pose);
    return pose;
}

// The pose computed from fed-back wheel positions, kept apart from the odometry of the commanded
// motion that Odometry reads.
DataTypes::Pose Reconstructed(const PlatformKinematic& platform)
{
    DataTypes::Pose pose;
    platform.GetPoseReconstructed(pose);
    return pose;
}

// The platform keeps the pointer to m_Hub, so the hub is declared before it and destroyed after
// it. The fixture must be written to the root before Init, which loads it by the name "D".
class DifferentialDrive : public testing::Test {
protected:
    void SetUp() override
    {
        m_Root.Write("D", ZorvanTest::PlatformFixture("Differential.xml"));
        ASSERT_EQ(m_Platform.Init("Differential", &m_Hub, "D", 10), 0);
    }
    ZorvanTest::PlatformRoot m_Root;
    SensorMaster m_Hub;
    PlatformKinematicDifferential m_Platform;
};

TEST_F(DifferentialDrive, ForwardStep)
{
    m_Platform.MovePlatform(200, 0, 0, false);
    const std::array<float, 4> j = Joints(m_Platform);
    EXPECT_NEAR(j[0], 1.504, 1e-3);
    EXPECT_NEAR(j[1], -1.504, 1e-3);
    // 200 mm/s over a 10 ms cycle is 2 mm; on a wheel of 76.2 mm radius (478.8 mm around) that is
    // 2 / 478.8 of 360 degrees, or 1.504. The second wheel counts the other way when driving
    // straight.
    EXPECT_NEAR(j[0], 2 * 360 / (2 * M_PI * 76.2), 1e-5);
    const DataTypes::Pose odo = Odometry(m_Platform);
    EXPECT_NEAR(odo.position.x, 0.002, 1e-9);
    EXPECT_EQ(odo.position.y, 0.0f);
    EXPECT_EQ(odo.heading, 0.0f);
}

// Commands beyond the limits are clipped, not refused: 600 mm/s moves 5 mm in 10 ms, as 500 mm/s
// would, and 45 degrees/s turns 0.3 degrees, as 30 would. Both signs are clipped alike.
TEST_F(DifferentialDrive, LimitsForwardAndRotation)
{
    struct Case {
        float vx, omega;
        double dxMetres, dHeadingDeg;
    };
    for (const Case& c :
         {Case{600, 0, 0.005, 0}, Case{-700, 0, -0.005, 0}, Case{0, 45, 0, 0.3}, Case{0, -45, 0, -0.3}}) {
        // A new platform for each case, as the odometry adds up from zero.
        PlatformKinematicDifferential platform;
        ASSERT_EQ(platform.Init("Differential", &m_Hub, "D", 10), 0);
        platform.MovePlatform(c.vx, 0, c.omega, false);
        const DataTypes::Pose odo = Odometry(platform);
        EXPECT_NEAR(odo.position.x, c.dxMetres, 1e-8) << c.vx;
        EXPECT_NEAR(odo.heading, c.dHeadingDeg * kDeg, 1e-8) << c.omega;
    }
    // A turn on the spot turns both wheels the same way.
    m_Platform.MovePlatform(0, 0, 45, false);
    const std::array<float, 4> j = Joints(m_Platform);
    EXPECT_NEAR(j[0], -0.534, 1e-3);
    EXPECT_NEAR(j[1], -0.534, 1e-3);
    // Each wheel runs on a circle of half the platform width, 135.57 mm. Turning 0.3 degrees there
    // rolls the wheel by 0.3 × 135.57 / 76.2 = 0.534 degrees; with degrees on both sides no
    // conversion is needed.
    EXPECT_NEAR(j[0], -0.3 * 0.5 * 271.14 / 76.2, 1e-5);
}

TEST_F(DifferentialDrive, LateralCommandChangesNothing)
{
    m_Platform.MovePlatform(0, 300, 0, false);
    EXPECT_EQ(Joints(m_Platform), (std::array<float, 4>{}));
    EXPECT_EQ(Odometry(m_Platform), DataTypes::Pose());
}

TEST_F(DifferentialDrive, HeadingIsNotNormalised)
{
    // 30 degrees/s is just within the limit, so each cycle adds 0.3 degrees and 1300 of them pass
    // a full turn. A heading wrapped to one turn would read 30 degrees here.
    for (int cycle = 0; cycle < 1300; ++cycle) // 390 degrees
        m_Platform.MovePlatform(0, 0, 30, false);
    EXPECT_NEAR(Odometry(m_Platform).heading, 390 * kDeg, 1e-4);
}

TEST_F(DifferentialDrive, ReconstructionWaitsForTheFirstReset)
{
    m_Platform.ReconstructPoseFromTics({500, -700, 0, 0});
    EXPECT_EQ(Reconstructed(m_Platform), DataTypes::Pose());

    m_Platform.m_TicsValid = true;
    // The reset makes 500 and -700 the positions from which the next difference is taken.
    // MovePlatform has to count on from them too: joints restarting near zero would look like a
    // turn of hundreds of degrees instead of a 2 mm step.
    m_Platform.ResetLastJoints({500, -700, 0, 0});
    m_Platform.MovePlatform(200, 0, 10, false);
    m_Platform.ReconstructPoseFromTics(Joints(m_Platform));
    const DataTypes::Pose odo = Odometry(m_Platform);
    const DataTypes::Pose rec = Reconstructed(m_Platform);
    EXPECT_NEAR(rec.heading, odo.heading, 1e-7);
    // Only the length of the step is compared, which is the same whichever heading within the 0.1
    // degree turn the step is laid along.
    EXPECT_NEAR(std::hypot(rec.position.x, rec.position.y), 0.002, 1e-7);
}

class MecanumDrive : public testing::Test {
protected:
    void SetUp() override
    {
        // Radius 50 mm on a 300 x 300 mm platform.
        std::string text = ZorvanTest::PlatformFixture("Mecanum.xml");
        text = Replaced(text, "PlatformWidth=\"271.14\"", "PlatformWidth=\"300\"");
        text = Replaced(text, "PlatformLength=\"363\"", "PlatformLength=\"300\"");
        text = Replaced(text, "WheelRadius=\"76.2\"", "WheelRadius=\"50\"");
        m_Root.Write("M", text);
        ASSERT_EQ(m_Platform.Init("Mecanum", &m_Hub, "M", 10), 0);
    }
    ZorvanTest::PlatformRoot m_Root;
    SensorMaster m_Hub;
    PlatformKinematicMecanum m_Platform;
};

TEST_F(MecanumDrive, WheelIncrementsPerDirection)
{
    const double w = 1.0 / 50 / kDeg; // 1.1459 degrees per mm
    struct Case {
        float vx, vy, omega;
        std::array<double, 4> wheels;
    };
    // 100 mm/s is 1 mm per 10 ms cycle, so each wheel turns by w with the sign of its roller
    // direction. For the turn, half the width plus half the length is 300 mm, six times the
    // radius: 0.3 degrees of platform become 1.8 degrees of wheel, with one sign on all four.
    for (const Case& c :
         {Case{100, 0, 0, {w, -w, -w, w}}, Case{0, 100, 0, {-w, -w, w, w}}, Case{0, 0, 30, {-1.8, -1.8, -1.8, -1.8}}}) {
        PlatformKinematicMecanum platform;
        ASSERT_EQ(platform.Init("Mecanum", &m_Hub, "M", 10), 0);
        platform.MovePlatform(c.vx, c.vy, c.omega, false);
        const std::array<float, 4> j = Joints(platform);
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_NEAR(j[i], c.wheels[i], 1e-4) << c.vx << " " << c.vy << " " << c.omega << " wheel " << i;
    }
    EXPECT_NEAR(w, 1.1459, 1e-4);
}

TEST_F(MecanumDrive, CollisionFactorsScaleTheirDirectionOnly)
{
    // The factors are ordered +x, +y, -x, -y. Forward at 100 mm/s thus gives 0.5 mm instead of 1
    // mm, while backward keeps its full 1 mm.
    m_Hub.SetCollisionOverrides({0.5, 0.25, 1.0, 1.0});
    struct Case {
        float vx, vy;
        double dx, dy; // mm of odometry
    };
    for (const Case& c :
         {Case{100, 0, 0.5, 0}, Case{-100, 0, -1.0, 0}, Case{0, 100, 0, 0.25}, Case{0, -100, 0, -1.0}}) {
        PlatformKinematicMecanum platform;
        ASSERT_EQ(platform.Init("Mecanum", &m_Hub, "M", 10), 0);
        platform.MovePlatform(c.vx, c.vy, 0, false);
        const DataTypes::Pose odo = Odometry(platform);
        EXPECT_NEAR(odo.position.x * 1000, c.dx, 1e-5) << c.vx << " " << c.vy;
        EXPECT_NEAR(odo.position.y * 1000, c.dy, 1e-5) << c.vx << " " << c.vy;
    }
}

// Jogged through the ramp (the moving averages) as the cycle does; the
// odometry step of each cycle in mm.
class MecanumRamp : public MecanumDrive {
protected:
    std::vector<double> Jog(float x, float y, int cycles) { return Jog(m_Platform, x, y, cycles); }
    // Static and with the platform as an argument, so that a test can jog a platform of its own
    // for each case. Taking the length of each step makes all four directions comparable, as the
    // values are never negative.
    static std::vector<double> Jog(PlatformKinematic& platform, float x, float y, int cycles)
    {
        std::vector<double> steps;
        for (int i = 0; i < cycles; ++i) {
            const DataTypes::Pose before = Odometry(platform);
            platform.JogPlatform(x, y, 0, 100);
            platform.UpdatePlatform(false, false);
            const DataTypes::Pose after = Odometry(platform);
            steps.push_back(std::hypot(after.position.x - before.position.x, after.position.y - before.position.y) *
                            1000.0);
        }
        return steps;
    }
    // No step grows or shrinks by more than one ramp step (full / window).
    static void ExpectRamp(const std::vector<double>& steps, double from, double full, int window)
    {
        double previous = from;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            EXPECT_LE(std::fabs(steps[i] - previous), full / window + 1e-4) << "cycle " << i;
            previous = steps[i];
        }
    }
};

// An obstacle stops at once; once it is gone the speed comes back along
// the ramp, not in one cycle; each axis with its own ramp.
TEST_F(MecanumRamp, AnObstacleStopsAtOnceItsReleaseFollowsTheRamp)
{
    struct Case {
        float x, y;
        CollisionOverrides blocked;
        int window; // cycles of the axis' moving average
    } const cases[] = {{100, 0, {0, 1, 1, 1}, 30},
                       {-100, 0, {1, 1, 0, 1}, 30},
                       {0, 100, {1, 0, 1, 1}, 50},
                       {0, -100, {1, 1, 1, 0}, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << " " << c.y);
        PlatformKinematicMecanum platform;
        ASSERT_EQ(platform.Init("Mecanum", &m_Hub, "M", 10), 0);
        m_Hub.SetCollisionOverrides({});
        // 100 cycles outlast both windows, so the last step is the settled speed.
        const double full = Jog(platform, c.x, c.y, 100).back();
        ASSERT_GT(full, 0.0);
        m_Hub.SetCollisionOverrides(c.blocked);
        EXPECT_EQ(Jog(platform, c.x, c.y, 1)[0], 0.0) << "the stop is immediate";
        // The command stays on while blocked. Were the average to go on filling during these
        // cycles, the first step after the release would jump instead of starting from zero.
        Jog(platform, c.x, c.y, 10);
        m_Hub.SetCollisionOverrides({});
        const std::vector<double> release = Jog(platform, c.x, c.y, c.window + 5);
        ExpectRamp(release, 0.0, full, c.window);
        // Index window / 2 - 1 is the step after half a window: for 30 it is the 15th cycle, where
        // half the averaged values carry the command. This shows the ramp really takes its time
        // and is not merely free of jumps.
        EXPECT_NEAR(release[c.window / 2 - 1], full / 2, full / c.window + 1e-4);
        EXPECT_NEAR(release.back(), full, 1e-4);
    }
}

// Scans that stop coming: the factors count as blocked, and the whole
// command brakes along the ramp; fresh scans again bring the speed back
// along the ramp.
TEST_F(MecanumRamp, LostScansBrakeAlongTheRampAndFreshOnesResumeAlongIt)
{
    const double full = Jog(100, 0, 100).back();
    ASSERT_GT(full, 0.0);
    // The fifth member marks the scans as lost. The same four zeros without it would stop the
    // platform at once, as in the test above.
    m_Hub.SetCollisionOverrides({0, 0, 0, 0, true});
    const std::vector<double> braking = Jog(100, 0, 40);
    // The first cycle of a 30-cycle ramp takes off one thirtieth and leaves about 0.97 of full; a
    // stop at once would give 0.
    EXPECT_GT(braking[0], full * 0.9) << "no sudden stop";
    ExpectRamp(braking, full, full, 30);
    EXPECT_EQ(braking.back(), 0.0);
    EXPECT_EQ(Jog(100, 0, 20), std::vector<double>(20, 0.0)) << "held while the scans are lost";

    m_Hub.SetCollisionOverrides({});
    const std::vector<double> resuming = Jog(100, 0, 40);
    ExpectRamp(resuming, 0.0, full, 30);
    EXPECT_NEAR(resuming.back(), full, 1e-4);

    // Collisions ignored: lost scans do not hold the platform.
    m_Hub.SetCollisionOverrides({0, 0, 0, 0, true});
    m_Platform.JogPlatform(100, 0, 0, 100);
    const DataTypes::Pose before = Odometry(m_Platform);
    m_Platform.UpdatePlatform(false, true);
    // The platform was back at full speed, so one cycle is enough to tell: braking would already
    // make this step a thirtieth shorter.
    EXPECT_NEAR((Odometry(m_Platform).position.x - before.position.x) * 1000.0, full, 1e-4);
}

TEST_F(MecanumDrive, IgnoreCollisionMovesAtFullCommand)
{
    m_Hub.SetCollisionOverrides({0, 0, 0, 0});
    // The blocked call leaves joints and odometry at zero, so the position after the second call
    // is that of a single full step, 1 mm.
    m_Platform.MovePlatform(100, 0, 0, false);
    EXPECT_EQ(Joints(m_Platform), (std::array<float, 4>{}));
    m_Platform.MovePlatform(100, 0, 0, true);
    EXPECT_NEAR(Odometry(m_Platform).position.x, 0.001, 1e-8);
}

TEST_F(MecanumDrive, AsksTheHubGivenToInit)
{
    // The process-wide hub says free; the one given to Init says stop.
    SensorMaster::Instance().SetCollisionOverrides({});
    m_Hub.SetCollisionOverrides({0, 0, 0, 0});
    m_Platform.MovePlatform(100, 100, 0, false);
    EXPECT_EQ(Odometry(m_Platform), DataTypes::Pose());
    EXPECT_EQ(m_Platform.GetSensors(), &m_Hub);
}

// 800 mm/s gives the whole 8 mm per cycle, where the differential drive stops at 5 mm. Collisions
// are ignored so that no factor of the hub can shorten the step.
TEST_F(MecanumDrive, NoLimitOfItsOwn)
{
    m_Platform.MovePlatform(800, 0, 0, true);
    EXPECT_NEAR(Odometry(m_Platform).position.x, 0.008, 1e-8);
}

TEST_F(MecanumDrive, ReconstructionOfOneStep)
{
    m_Platform.ReconstructPoseFromTics(m_Platform.InvKin(5, 0, 0));
    EXPECT_EQ(Reconstructed(m_Platform), DataTypes::Pose()); // before the first reset

    m_Platform.m_TicsValid = true;
    // With all wheels reset to zero, the increments InvKin returns for 5 mm forward can be passed
    // as absolute positions.
    m_Platform.ResetLastJoints({});
    m_Platform.UpdatePoseToSensorPose(DataTypes::Pose(0, 0, 0.5f));
    m_Platform.ReconstructPoseFromTics(m_Platform.InvKin(5, 0, 0));
    const DataTypes::Pose rec = Reconstructed(m_Platform);
    // The step is forward in the platform's own frame and has to be turned by the heading of 0.5
    // rad: 5 mm become 4.39 mm in x and 2.40 mm in y.
    EXPECT_NEAR(rec.position.x, 0.005 * std::cos(0.5), 1e-8);
    EXPECT_NEAR(rec.position.y, 0.005 * std::sin(0.5), 1e-8);
    EXPECT_FLOAT_EQ(rec.heading, 0.5f);
}

TEST(PlatformCycle, NoAllocationPerCycle)
{
    ZorvanTest::PlatformRoot root;
    root.Write("M", ZorvanTest::PlatformFixture("Mecanum.xml"));
    root.Write("D", ZorvanTest::PlatformFixture("Differential.xml"));
    SensorMaster hub;
    PlatformKinematicMecanum mecanum;
    PlatformKinematicDifferential differential;
    ASSERT_EQ(mecanum.Init("Mecanum", &hub, "M", 4), 0);
    ASSERT_EQ(differential.Init("Differential", &hub, "D", 4), 0);
    for (PlatformKinematic* platform : std::array<PlatformKinematic*, 2>{&mecanum, &differential}) {
        platform->m_TicsValid = true;
        std::array<float, 4> wheels{};
        DataTypes::Pose pose;
        // Created after Init and the local variables, so that the allocations of the setup stay
        // out of the count.
        ZorvanTest::AllocationCounter counter;
        for (int cycle = 0; cycle < 200; ++cycle) {
            platform->JogPlatform(50, 20, 10, 80);
            platform->ReconstructPoseFromTics(wheels);
            // Alternates the first argument, so that the paths for both of its values are run
            // under the counter.
            platform->UpdatePlatform(cycle % 2 == 0, false);
            // The positions read here are fed back to ReconstructPoseFromTics in the next cycle,
            // closing the loop without real drives.
            platform->GetJoints(wheels);
            platform->GetPoseOdo(pose);
            platform->GetPoseReconstructed(pose);
        }
        EXPECT_EQ(counter.Count(), 0u);
    }
}

} // namespace
