// The odometry motion model: when it draws, how many draws a step takes,
// the noise it adds, and how an increment is turned into the particle's
// frame, up to whole trajectories of the scan world.

#include "navigation/slam/MotionModel.h"

#include "core/Log.h"
#include "support/LogCapture.h"
#include "support/navigation/SlamRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace {

using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Logging::LogLevel;
using Zorvan::Navigation::SLAM::ControlPosition;
using Zorvan::Navigation::SLAM::MotionModel;
using namespace ZorvanTest::Navigation;

// DrawAfter and the models under test start from this same seed, so the next number a model gives
// tells how many it has already used.
constexpr std::uint32_t kSeed = 70;

// The draw a fresh model of the seed gives after `skipped` draws.
double DrawAfter(int skipped, std::uint32_t seed = kSeed)
{
    // The deviation given here plays no part: models with deviation 0.0 and 1.0 are compared with
    // this one too, so the checks rely on SampleRandomDouble returning the unscaled draw.
    MotionModel fresh(nullptr, 0.1, seed);
    for (int i = 0; i < skipped; ++i)
        fresh.SampleRandomDouble();
    // DrawAfter(0) is the first number of the sequence and DrawAfter(6) the seventh.
    return fresh.SampleRandomDouble();
}

// Exact comparison of heading, x, y and z, bit for bit.
bool BitIdentical(const Pose& a, const Pose& b)
{
    // Comparing bits is stricter than ==: it tells -0.0 from 0.0, and a NaN equals only the same
    // NaN pattern.
    return std::bit_cast<std::uint32_t>(a.heading) == std::bit_cast<std::uint32_t>(b.heading) &&
        std::bit_cast<std::uint32_t>(a.position.x) == std::bit_cast<std::uint32_t>(b.position.x) &&
        std::bit_cast<std::uint32_t>(a.position.y) == std::bit_cast<std::uint32_t>(b.position.y) &&
        std::bit_cast<std::uint32_t>(a.position.z) == std::bit_cast<std::uint32_t>(b.position.z);
}

TEST(MotionModel, ZeroIncrementDrawsNothing)
{
    MotionModel model(nullptr, 0.1, kSeed);
    Pose pose(1.5f, -2.25f, 3.0f);
    pose.position.z = 0.75f;
    const Pose before = pose;
    ControlPosition u;
    u.odometry = Pose(4, 5, 1.0f); // an odometry pose alone is no motion
    model.SampleMotionModel(u, pose);
    model.SampleMotionModel_Mecanum(u, pose);
    // This overload gets a real increment but no pose to move; the last check of the test demands
    // that it uses no draw either.
    model.SampleMotionModel_Differential(ControlPosition{{1, 0, 0}, 0.5, {}});
    EXPECT_TRUE(BitIdentical(pose, before));
    EXPECT_EQ(model.SampleRandomDouble(), DrawAfter(0));
}

// An increment (or odometry heading) that is no finite number would make
// the pose NaN for good: the pose stays, nothing is drawn.
TEST(MotionModel, AnIncrementThatIsNotFiniteLeavesThePose)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Each case spoils a single value and keeps the others finite, so a check that skips one of
    // the fields fails under its own case. In the last one the increment itself is fine and only
    // the odometry heading is NaN.
    const ControlPosition cases[] = {
        {{nan, 0.1f, 0}, 0.2, {}},
        {{0.1f, static_cast<float>(-inf), 0}, 0.0, {}},
        {{0.1f, 0.1f, nan}, 0.0, {}},
        {{0, 0, 0}, inf, {}},
        {{0.1f, 0, 0}, std::numeric_limits<double>::quiet_NaN(), {}},
        {{0.1f, 0, 0}, 0.1, Pose(0, 0, nan)},
    };
    for (const ControlPosition& u : cases) {
        // A fresh model per case keeps DrawAfter(0) the right reference for each of them.
        MotionModel model(nullptr, 0.1, kSeed);
        Pose pose(1.5f, -2.25f, 3.0f);
        const Pose before = pose;
        model.SampleMotionModel(u, pose);
        EXPECT_TRUE(BitIdentical(pose, before));
        EXPECT_EQ(model.SampleRandomDouble(), DrawAfter(0));
    }
}

TEST(MotionModel, EveryMovingStepDrawsSixAndAddsNoiseToEveryComponent)
{
    struct Case {
        const char* name;
        ControlPosition u;
    };
    // The -1e-6 turn shows that no threshold applies: the smallest increment counts as motion. A
    // pure z increment counts too, although the pose's z has to stay as it was.
    const Case cases[] = {
        {"rotation only", {{0, 0, 0}, 0.2, Pose(0, 0, 0.3f)}},
        {"negative rotation only", {{0, 0, 0}, -1e-6, {}}},
        {"z only", {{0, 0, 0.1f}, 0.0, {}}},
        {"forward", {{0.05f, 0, 0}, 0.0, {}}},
        {"forward and turning", {{0.03f, -0.04f, 0}, 0.1, Pose(1, 1, -2.0f)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Pose start(2, 3, 0.5f);
        // Deviation 0: deterministic, still six draws.
        MotionModel exact(nullptr, 0.0, kSeed);
        Pose noiseFree = start;
        exact.SampleMotionModel(c.u, noiseFree);
        EXPECT_EQ(exact.SampleRandomDouble(), DrawAfter(6));
        Pose again = start;
        // With deviation 0 the draws are scaled away, so a different seed must give the same bits.
        MotionModel(nullptr, 0.0, kSeed + 1).SampleMotionModel(c.u, again);
        EXPECT_TRUE(BitIdentical(again, noiseFree));
        EXPECT_EQ(noiseFree.position.z, start.position.z);

        for (const bool mecanum : {false, true}) {
            // Deviation 1.0 means σ = 0.005, so the bound of 0.03 below is 6σ.
            MotionModel noisy(nullptr, 1.0, kSeed);
            Pose pose = start;
            if (mecanum)
                noisy.SampleMotionModel_Mecanum(c.u, pose);
            else
                noisy.SampleMotionModel(c.u, pose);
            EXPECT_EQ(noisy.SampleRandomDouble(), DrawAfter(6));
            // σ = 0.005 per component: every component moved off the
            // noise-free result, none by more than 6σ.
            const float dx = pose.position.x - noiseFree.position.x;
            const float dy = pose.position.y - noiseFree.position.y;
            const float dh = pose.heading - noiseFree.heading;
            for (const float d : {dx, dy, dh}) {
                // Exact inequality is stable here because the seed is fixed: each run repeats the
                // same six draws.
                EXPECT_NE(d, 0.0f);
                EXPECT_LT(std::fabs(d), 0.03f);
            }
            EXPECT_EQ(pose.position.z, start.position.z);
        }
    }
}

TEST(MotionModel, NoiseHasZeroMeanAndTheScaledDeviation)
{
    constexpr int kDraws = 100'000;
    for (const double deviation : {0.1, 1.0, 4.0}) {
        SCOPED_TRACE(deviation);
        MotionModel model(nullptr, deviation, kSeed);
        const double sigma = 0.005 * deviation;
        double sum[3] = {0, 0, 0}, squares[3] = {0, 0, 0};
        // A turn without translation from a zero pose leaves pure noise in x and y, and the
        // heading's noise is what remains after taking off 0.25, which a float holds exactly.
        const ControlPosition turn{{0, 0, 0}, 0.25, {}};
        for (int i = 0; i < kDraws; ++i) {
            Pose pose;
            model.SampleMotionModel(turn, pose);
            const double noise[3] = {pose.position.x, pose.position.y, pose.heading - 0.25};
            for (int k = 0; k < 3; ++k) {
                sum[k] += noise[k];
                squares[k] += noise[k] * noise[k];
            }
        }
        for (int k = 0; k < 3; ++k) {
            const double mean = sum[k] / kDraws;
            const double sd = std::sqrt(squares[k] / kDraws - mean * mean);
            // The mean of n draws scatters by σ/√n. For deviation 1.0 that is 0.005/316 = 1.6e-5,
            // so the tolerance of five such errors is about 7.9e-5.
            EXPECT_NEAR(mean, 0.0, 5 * sigma / std::sqrt(kDraws)) << "component " << k;
            // The estimated deviation scatters by about σ/√(2n), which gives a tolerance of about
            // 5.6e-5 for deviation 1.0.
            EXPECT_NEAR(sd, sigma, 5 * sigma / std::sqrt(2.0 * kDraws)) << "component " << k;
        }
    }
}

TEST(MotionModel, HeadingIsNeverWrapped)
{
    MotionModel model(nullptr, 0.1, kSeed);
    Pose pose;
    for (int i = 0; i < 10'000; ++i)
        model.SampleMotionModel({{0, 0, 0}, 0.1, Pose(0, 0, static_cast<float>(i) * 0.1f)}, pose);
    // 10,000 turns of 0.1 add up to 1000 rad, where a wrapped heading would stay within one turn.
    // The noise of 0.0005 per step grows with √10,000 to about 0.05 rad, so 0.5 leaves ample room,
    // also for float rounding.
    EXPECT_NEAR(pose.heading, 1000.0f, 0.5f);
}

TEST(MotionModel, AccuracyMapsOntoTheDeviation)
{
    MotionModel model(nullptr, 0.1, kSeed);
    struct Case {
        float accuracy;
        double deviation;
    };
    // The pairs lie on deviation = 0.05 + 0.2 × accuracy, for example 0.05 + 0.2 × 0.37 = 0.124,
    // and GetAccuracy has to invert that.
    for (const Case& c : {Case{0.0f, 0.05}, Case{1.0f, 0.25}, Case{0.5f, 0.15}, Case{0.37f, 0.124}}) {
        model.SetAccuracy(c.accuracy);
        EXPECT_NEAR(model.m_StandardDeviation, c.deviation, 1e-7) << c.accuracy;
        EXPECT_NEAR(model.GetAccuracy(), c.accuracy, 1e-6f) << c.accuracy;
    }
    // The loop above has already set accuracy 1.0 once; without emptying the relay first, its
    // message could be counted as well.
    ZorvanTest::DrainRelay();
    model.SetAccuracy(1.0f);
    const auto infos = ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::INFO);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "Changed std deviation of motion model to: 0.25"), 1);
}

TEST(MotionModel, BiasesAreKeptNotApplied)
{
    // Starting at -1 proves that GetBiases writes the zeros itself.
    double x = -1, y = -1, theta = -1;
    MotionModel(nullptr, 0.1, kSeed).GetBiases(x, y, theta);
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
    EXPECT_EQ(theta, 0.0);

    // Deviation 0 removes the noise, so a difference between the two poses below could come only
    // from the biases.
    MotionModel biased(nullptr, 0.0, 0.01, -0.02, 0.003, kSeed);
    biased.GetBiases(x, y, theta);
    EXPECT_EQ(x, 0.01);
    EXPECT_EQ(y, -0.02);
    EXPECT_EQ(theta, 0.003);
    Pose withBias(0, 0, 0), without(0, 0, 0);
    const ControlPosition u{{0.1f, 0.02f, 0}, 0.05, {}};
    biased.SampleMotionModel(u, withBias);
    MotionModel(nullptr, 0.0, kSeed).SampleMotionModel(u, without);
    EXPECT_TRUE(BitIdentical(withBias, without));
}

TEST(MotionModel, IncrementIsTurnedIntoTheParticleFrame)
{
    MotionModel model(nullptr, 0.0, kSeed);
    Pose pose(1, 2, static_cast<float>(std::numbers::pi / 2));
    // The particle faces +y, so 0.1 forward takes y from 2 to 2.1 and leaves x alone. The odometry
    // position (7, -3) must not show in the result.
    model.SampleMotionModel({{0.1f, 0, 0}, 0.0, Pose(7, -3, 0)}, pose);
    EXPECT_NEAR(pose.position.x, 1.0f, 1e-6f);
    EXPECT_NEAR(pose.position.y, 2.1f, 1e-6f);
    EXPECT_EQ(pose.heading, static_cast<float>(std::numbers::pi / 2));

    // The odometry heading turns the delta back into the platform frame:
    // odometry facing +y that moved +y drove forward.
    Pose other(0, 0, 0);
    // Turned back by π/2, the delta (0, 0.2) becomes (0.2, 0), and a particle with heading 0 moves
    // along +x.
    model.SampleMotionModel({{0, 0.2f, 0}, 0.0, Pose(0, 0, static_cast<float>(std::numbers::pi / 2))}, other);
    EXPECT_NEAR(other.position.x, 0.2f, 1e-6f);
    EXPECT_NEAR(other.position.y, 0.0f, 1e-6f);
}

TEST(MotionModel, TrueIncrementsReproduceTheTrajectoryInAnotherFrame)
{
    // The odometry runs in its own frame (turned 0.7 rad and shifted from
    // the map's); a particle starting on the true pose follows the truth.
    const std::vector<TrajectoryStep> steps = Drive(LoopCorridor(), 70);
    // The loop below reads up to index 200, so a shorter drive has to stop the test here.
    ASSERT_GE(steps.size(), 201u);
    const float turn = 0.7f;
    const auto odometryOf = [turn](const Pose& truth) {
        Vector3 p = truth.position;
        p.RotateZRad(turn);
        return Pose(p.x + 3.0f, p.y - 2.0f, truth.heading + turn);
    };
    // Counts the steps that turn, so that the test cannot pass on a straight stretch alone.
    std::size_t turning = 0;
    MotionModel model(nullptr, 0.0, kSeed);
    Pose particle = steps[0].truth;
    double worst = 0;
    for (std::size_t i = 1; i <= 200; ++i) {
        const Pose previous = odometryOf(steps[i - 1].truth);
        const Pose current = odometryOf(steps[i].truth);
        const ControlPosition u = Increment(previous, current);
        turning += u.dHeading != 0.0 ? 1 : 0;
        // The particle is never set back to the truth, so errors add up over the 200 steps and the
        // final bound covers the accumulated drift.
        model.SampleMotionModel(u, particle);
        worst = std::max(worst, particle.Distance(steps[i].truth));
        ASSERT_NEAR(particle.heading, steps[i].truth.heading, 1e-4f) << "step " << i;
    }
    EXPECT_GT(turning, 0u);
    EXPECT_LT(worst, 1e-4);
}

} // namespace
