// The grid localisation's weights, resampling, set positions, random poses
// and motion models.

#include "navigation/LocalizationMonteCarlo.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace {

using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Logging::LogLevel;
using Zorvan::Navigation::ControlPosition;
using Zorvan::Navigation::ControlVelocity;
using Zorvan::Navigation::LocalizationMonteCarlo;
using Zorvan::Navigation::MotionModelVelocity;
using Zorvan::Navigation::OccupancyGrid;
using ZorvanTest::DrainRelay;
using ZorvanTest::TextsOf;

constexpr double kPi = 3.141592653589793;

// One cell of 200 m: a pose at (100, 0) lies outside, and its ray ends on
// its own cell 100.0 m away; a pose at (−100.5, 0) lies inside, 100.5 m
// from the cell centre.
std::shared_ptr<OccupancyGrid> HugeCell()
{
    auto grid = std::make_shared<OccupancyGrid>();
    grid->Initialize(1, 1, 200.0, 0.0, 0.0, 1.0);
    return grid;
}

// 100 × 100 cells of 0.05 m about (0, 0) with a wall 1 m ahead (+x).
std::shared_ptr<OccupancyGrid> WallAhead()
{
    auto grid = std::make_shared<OccupancyGrid>();
    grid->Initialize(100, 100, 0.05, 0.0, 0.0, 3.0);
    // Each line runs along its row from column 50, at x = 0, to column 70, and (70 - 50) * 0.05
    // puts its end at x = 1.0. One line per row makes the wall span the full height of the grid.
    for (int row = 0; row < 100; ++row)
        grid->AddLaserLine(50, row, 70, row);
    return grid;
}

TEST(GridLocalization, WeightOfAPose)
{
    struct Case {
        const char* what;
        std::shared_ptr<OccupancyGrid> grid;
        Pose pose;
        std::vector<Vector3> scan;
        double weight;
    };
    // The float 99.9f is not exactly 99.9, so the offset is taken from the value the filter really
    // gets.
    const double off = 100.0 - static_cast<double>(99.9f);
    // With an offset of about 0.1 the exponent is -0.01 / 0.02, so the beam's probability is about
    // 0.607.
    const double gauss01 = std::exp(-off * off / (2 * 0.01)); // 0.1 m off at σ 0.1
    // The expected weights follow one rule: the cubes of the beam probabilities are summed and
    // divided by the eight beams, with 1e-6 as the floor. Eight beams at 0.25 give 8 * 0.015625 /
    // 8 = 0.015625, one perfect beam gives 1 / 8, and one beam at 0.607 gives about 0.223 / 8 =
    // 0.028.
    const Case cases[] = {
        {"one point of eight beams still divides by eight",
         HugeCell(),
         Pose(100.0f, 0.0f, 0.0f),
         {{100.0f, 0.0f, 0.0f}},
         1.0 / 8},
        {"a wall distance of exactly 100.0 is in range", HugeCell(), Pose(100.0f, 0.0f, 0.0f),
         std::vector<Vector3>(8, Vector3{100.0f, 0.0f, 0.0f}), 1.0},
        {"100.5 is out of range: 0.25 per beam", HugeCell(), Pose(-100.5f, 0.0f, 0.0f),
         std::vector<Vector3>(8, Vector3{100.5f, 0.0f, 0.0f}), 0.015625},
        {"only the first eight points count",
         HugeCell(),
         Pose(100.0f, 0.0f, 0.0f),
         {{100, 0, 0},
          {100, 0, 0},
          {100, 0, 0},
          {100, 0, 0},
          {100, 0, 0},
          {100, 0, 0},
          {100, 0, 0},
          {100, 0, 0},
          {1, 0, 0}},
         1.0},
        {"no points: the floor", HugeCell(), Pose(100.0f, 0.0f, 0.0f), {}, 1e-6},
        {"range 0.1 m short of the wall",
         HugeCell(),
         Pose(100.0f, 0.0f, 0.0f),
         {{99.9f, 0.0f, 0.0f}},
         std::pow(gauss01, 3) / 8},
        // The beam is cast along its own direction, not behind the platform.
        {"wall 1 m along the beam", WallAhead(), Pose(0.0f, 0.0f, 0.0f), {{1.0f, 0.0f, 0.0f}}, 1.0 / 8},
        {"beam to the left of a platform facing −y",
         WallAhead(),
         Pose(0.0f, 0.0f, -1.5707964f),
         {{0.0f, 1.0f, 0.0f}},
         1.0 / 8},
        {"wall behind the platform", WallAhead(), Pose(0.0f, 0.0f, 3.1415927f), {{1.0f, 0.0f, 0.0f}}, 1e-6},
    };
    for (const Case& c : cases) {
        // A new filter for each case, because the best pose is kept from call to call and would
        // otherwise depend on the cases before.
        LocalizationMonteCarlo filter;
        filter.Init(c.grid, 5, 8, nullptr);
        // The tolerance is relative to the expected weight, so the floor of 1e-6 is checked as
        // strictly as a weight of 1.
        EXPECT_NEAR(filter.CalculateWeight(c.pose, c.scan), c.weight, c.weight * 1e-5) << c.what;
        // The first pose weighed becomes the best one even when it only reaches the floor.
        EXPECT_EQ(filter.m_BestPose, c.pose) << c.what;
        // The list has one entry per beam of Init, whether the scan held no points, one or nine.
        EXPECT_EQ(filter.m_BestBeamProbabilities.size(), 8u) << c.what;
    }

    // The beam count changed after Init: more beams than prepared count, a
    // negative count weighs nothing (the floor).
    LocalizationMonteCarlo filter;
    filter.Init(HugeCell(), 5, 2, nullptr);
    filter.m_NumBeams = 8;
    EXPECT_NEAR(filter.CalculateWeight(Pose(100.0f, 0.0f, 0.0f), std::vector<Vector3>(8, Vector3{100.0f, 0.0f, 0.0f})),
                1.0, 1e-5);
    filter.m_NumBeams = -3;
    EXPECT_EQ(filter.CalculateWeight(Pose(100.0f, 0.0f, 0.0f), {{100.0f, 0.0f, 0.0f}}), 1e-6);
}

TEST(GridLocalization, SetPositionAppliesAfterTheNextResampling)
{
    LocalizationMonteCarlo filter;
    filter.SeedRandom(3);
    filter.Init(WallAhead(), 20, 8, nullptr);
    std::vector<Pose> before;
    filter.GetParticles(before);
    // A pose off the origin and turned, so that no particle lands on it by chance.
    const Pose set(0.3f, -0.2f, 0.5f);
    filter.SetPosition(set);
    // This one update weighs and resamples the particles and then puts all of them on the set
    // position. The flag is cleared in the same call, so the position is applied once.
    filter.Update(ControlPosition{{0.05f, 0.0f, 0.0f}, 0.0}, {{1.0f, 0.0f, 0.0f}});
    EXPECT_FALSE(filter.m_PositionSet);
    std::vector<Pose> poses;
    filter.GetParticles(poses);
    // Twenty particles plus the best pose, which GetParticles puts in front of them.
    ASSERT_EQ(poses.size(), 21u);
    for (std::size_t i = 1; i < poses.size(); ++i)
        EXPECT_EQ(poses[i], set) << i;
    // The best pose is the weighed particle's, not the set position.
    EXPECT_EQ(poses[0], filter.m_BestPose);
    EXPECT_NE(poses[0], set);

    // Cleared: the next update moves them again.
    filter.Update(ControlPosition{}, {{1.0f, 0.0f, 0.0f}});
    // GetParticles appends, so without the clear the loop would count the old poses as well.
    poses.clear();
    filter.GetParticles(poses);
    // The control was zero, yet each particle has to leave the set position, because the motion
    // noise is added even when the odometry reports no movement. Index 0 is skipped, as it holds
    // the best pose.
    int unchanged = 0;
    for (std::size_t i = 1; i < poses.size(); ++i)
        unchanged += poses[i] == set ? 1 : 0;
    EXPECT_EQ(unchanged, 0);
}

TEST(GridLocalization, GetParticlesAppendsBestPoseFirst)
{
    LocalizationMonteCarlo filter;
    filter.Init(HugeCell(), 4, 8, nullptr); // an empty grid: zero poses
    filter.InitializeParticlesOnRobotPosition(Pose(1.0f, 2.0f, 0.5f));
    // Weighing a pose by hand is enough to make it the best pose; the empty scan gives it the
    // floor weight.
    filter.CalculateWeight(Pose(7.0f, 8.0f, 0.0f), {});
    std::vector<Pose> poses = {Pose(-1.0f, -1.0f, 0.0f)};
    filter.GetParticles(poses);
    // One pose that was there before, the best pose and four particles.
    ASSERT_EQ(poses.size(), 6u);
    EXPECT_EQ(poses[0], Pose(-1.0f, -1.0f, 0.0f)) << "not cleared";
    EXPECT_EQ(poses[1], Pose(7.0f, 8.0f, 0.0f));
    for (std::size_t i = 2; i < 6; ++i)
        EXPECT_EQ(poses[i], Pose(1.0f, 2.0f, 0.5f));
    EXPECT_EQ(filter.ToString(), "---------------- AMCS status:");
    // The result is the best pose, not the mean of the particles: they all sit on (1, 2), yet
    // m_COG becomes (7, 8).
    filter.GenerateParticlesCOG();
    EXPECT_EQ(filter.m_COG, Pose(7.0f, 8.0f, 0.0f));
}

TEST(GridLocalization, DrawsEndOnWeightsThatAreNotNumbers)
{
    LocalizationMonteCarlo filter;
    filter.Init(HugeCell(), 4, 8, nullptr);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The sums are written by hand, since DrawParticle reads only this list. It picks the first
    // index whose sum is greater than the draw: 0.5 lies below 1.0 and gives 0, while 1.0 is not
    // below itself and gives 1. A comparison with a value that is not a number is false, so 2.5
    // passes all four entries and ends with -1.
    filter.m_CumulativeWeights = {1.0, 2.0, nan, nan};
    EXPECT_EQ(filter.DrawParticle(0.0), 0);
    EXPECT_EQ(filter.DrawParticle(0.5), 0);
    EXPECT_EQ(filter.DrawParticle(1.0), 1);
    EXPECT_EQ(filter.DrawParticle(2.5), -1);
    EXPECT_EQ(filter.DrawParticle(nan), -1);
    EXPECT_EQ(filter.DrawParticle(4.0), -1);

    // A total that is not a number: every particle stays where it is.
    filter.m_WorkingParticles = {Pose(1, 0, 0), Pose(2, 0, 0), Pose(3, 0, 0), Pose(4, 0, 0)};
    filter.DrawParticles(4, nan);
    EXPECT_EQ(filter.m_WorkingParticles,
              (std::vector<Pose>{Pose(1, 0, 0), Pose(2, 0, 0), Pose(3, 0, 0), Pose(4, 0, 0)}));

    // A scan point that is not a number: the update still yields finite particles.
    filter.Update(ControlPosition{}, {{static_cast<float>(nan), 0.0f, 0.0f}});
    // The four particles and the best pose are all checked, so a bad weight must not leak into
    // either.
    std::vector<Pose> poses;
    filter.GetParticles(poses);
    ASSERT_EQ(poses.size(), 5u);
    for (const Pose& p : poses)
        EXPECT_TRUE(std::isfinite(p.position.x) && std::isfinite(p.position.y) && std::isfinite(p.heading));
}

TEST(GridLocalization, ResamplingFollowsTheWeights)
{
    // Both ways of resampling get the same weights, so the loop body differs only in the call and
    // in how exact the result has to be.
    for (const bool lowVariance : {false, true}) {
        LocalizationMonteCarlo filter;
        filter.SeedRandom(11);
        filter.Init(HugeCell(), 100, 8, nullptr);
        // Particle 0 carries 3/4 of the weight, the others share the rest.
        std::vector<Pose> poses(100);
        for (int i = 0; i < 100; ++i)
            poses[static_cast<std::size_t>(i)] = Pose(static_cast<float>(i), 0.0f, 0.0f);
        double total = 0.0;
        for (int i = 0; i < 100; ++i) {
            // The total is 297 + 99 * 1 = 396, and 297 / 396 = 0.75.
            filter.m_Weights[static_cast<std::size_t>(i)] = i == 0 ? 297.0 : 1.0;
            total += filter.m_Weights[static_cast<std::size_t>(i)];
            // The running sum has to be filled in here, because the test calls the resampling
            // directly and no Update prepares it.
            filter.m_CumulativeWeights[static_cast<std::size_t>(i)] = total;
        }
        // Each pose carries its index as x, so the copies of particle 0 can be counted afterwards.
        // Both lists get the same poses, so the result does not depend on which one a method
        // reads.
        filter.m_WorkingParticles = poses;
        filter.m_Particles = poses;
        if (lowVariance)
            filter.LowVarianceResampling();
        else
            filter.DrawParticles(100, total);
        int first = 0;
        for (const Pose& p : filter.m_WorkingParticles)
            first += p.position.x == 0.0f ? 1 : 0;
        // Low variance resampling steps through the total in equal strides of 396 / 100 = 3.96.
        // The first 297 hold exactly 75 of them whatever the random start, so the count is exact.
        // Independent draws scatter instead, with a standard deviation of about 4.3, which the
        // margin of 15 covers more than three times.
        if (lowVariance)
            EXPECT_EQ(first, 75);
        else
            EXPECT_NEAR(first, 75, 15);
        EXPECT_EQ(filter.m_WorkingParticles.size(), 100u);
    }
}

TEST(GridLocalization, NoParticlesNothingToUpdate)
{
    // An update before Init has no grid and no particles and must simply return.
    LocalizationMonteCarlo never;
    never.Update(ControlPosition{}, {{1.0f, 0.0f, 0.0f}});
    LocalizationMonteCarlo none;
    none.Init(WallAhead(), 0, 8, nullptr);
    none.Update(ControlPosition{}, {{1.0f, 0.0f, 0.0f}});
    std::vector<Pose> poses;
    none.GetParticles(poses);
    // Even without particles the best pose is still appended.
    EXPECT_EQ(poses.size(), 1u);
}

TEST(GridLocalization, RandomPosesLieOnFreeCellsAboutTheGridCentre)
{
    // Free cells only about (10, 10): the draws find them.
    auto grid = std::make_shared<OccupancyGrid>();
    // The grid covers 9 to 11 m on both axes, so poses drawn about the origin instead of the
    // grid's centre would miss it.
    grid->Initialize(20, 20, 0.1, 10.0, 10.0, 1.0);
    // Each line ends in column 20, one past the last column 19. The whole row is crossed and no
    // cell inside the grid is an end point, which leaves them all free.
    for (int row = 0; row < 20; ++row)
        grid->AddLaserLine(0, row, 20, row);
    LocalizationMonteCarlo filter;
    filter.Init(grid, 50, 8, nullptr);
    std::vector<Pose> poses;
    filter.GetParticles(poses);
    for (std::size_t i = 1; i < poses.size(); ++i) {
        // GetCellState gives -1 for a free cell and 1 for an occupied one.
        EXPECT_EQ(grid->GetCellState(poses[i].position.x, poses[i].position.y), -1) << i;
        EXPECT_LE(std::fabs(poses[i].heading), kPi) << i;
    }

    // No free cell at all: the zero pose and one warning.
    auto blocked = std::make_shared<OccupancyGrid>();
    blocked->Initialize(4, 4, 0.1, 0.0, 0.0, 1.0);
    // Sixteen lines, one ending in each cell, so that none is left free.
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col)
            blocked->AddLaserLine(-1, -1, col, row);
    LocalizationMonteCarlo stuck;
    // Init with zero particles draws no poses itself, so the call below is the only search.
    stuck.Init(blocked, 0, 8, nullptr);
    // Empties the relay first, so that the count below holds nothing logged earlier.
    DrainRelay();
    EXPECT_EQ(stuck.CreateRandomPose(), Pose());
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::WARN).size(), 1u);
    // Thirty particles on a grid without a free cell share the result of one failed search; a
    // search for each would repeat both the work and the warning.
    stuck.Init(blocked, 30, 8, nullptr);
    EXPECT_EQ(TextsOf(DrainRelay(), LogLevel::WARN).size(), 1u) << "one search, not one per particle";
}

TEST(GridLocalization, AngleHelpers)
{
    struct Case {
        double a, b, diff;
    };
    // Differences are wrapped into the range from -π to π: 1.75 - (-1.75) = 3.5 is more than π and
    // becomes 3.5 - 2π, about -2.783. A full turn counts as no difference.
    for (const Case c : {Case{1.75, -1.75, 3.5 - 2 * kPi}, Case{0.5, -0.5, 1.0}, Case{-0.5, 0.5, -1.0},
                         Case{3.0, -3.0, 6.0 - 2 * kPi}, Case{0.0, 2 * kPi, 0.0}, Case{kPi, 0.0, kPi}})
        EXPECT_NEAR(MotionModelVelocity::AngleDiffRad(c.a, c.b), c.diff, 1e-12) << c.a << " " << c.b;
    // The arguments are in degrees but the result is in radians: 100.2676° is 1.75 rad, as in the
    // first case above. The tolerance is wider because the degrees are rounded to four decimals.
    EXPECT_NEAR(MotionModelVelocity::AngleDiffDeg(100.2676, -100.2676), 3.5 - 2 * kPi, 1e-5);
    EXPECT_NEAR(MotionModelVelocity::NormalizeDeg(270.0), -90.0, 1e-9);
    EXPECT_NEAR(MotionModelVelocity::NormalizeRad(3 * kPi / 2), -kPi / 2, 1e-12);
    // The upper end belongs to the range, so π stays π and does not flip to -π.
    EXPECT_NEAR(MotionModelVelocity::NormalizeRad(kPi), kPi, 1e-12);
}

TEST(GridLocalization, MotionModels)
{
    MotionModelVelocity model;
    // m_Alpha scales the noise, so zeros leave only the motion itself.
    for (double& a : model.m_Alpha)
        a = 0.0;
    // Without noise the models are exact.
    const Pose odometry = model.SampleMotionModelOdometry(ControlPosition{{1.0f, 1.0f, 0.0f}, kPi / 2}, Pose());
    EXPECT_NEAR(odometry.position.x, 1.0, 1e-6);
    EXPECT_NEAR(odometry.position.y, 1.0, 1e-6);
    EXPECT_NEAR(odometry.heading, kPi / 2, 1e-6);
    // The velocity model covers a fixed step of 0.1 s. At 1 m/s and 1 rad/s the path is a circle
    // of radius 1 m turned by 0.1 rad, which ends at about (0.0998, 0.0050).
    const Pose arc = model.SampleMotionModelVelocity(ControlVelocity{1.0, 1.0}, Pose());
    EXPECT_NEAR(arc.position.x, std::sin(0.1), 1e-6);
    EXPECT_NEAR(arc.position.y, 1.0 - std::cos(0.1), 1e-6);
    EXPECT_NEAR(arc.heading, 0.1, 1e-6);
    // Straight ahead and at rest: no division by a zero turn rate.
    const Pose straight = model.SampleMotionModelVelocity(ControlVelocity{1.0, 0.0}, Pose(0.0f, 0.0f, kPi / 2));
    // The platform faces +y, so 1 m/s for 0.1 s shows up in y alone.
    EXPECT_NEAR(straight.position.x, 0.0, 1e-6);
    EXPECT_NEAR(straight.position.y, 0.1, 1e-6);
    EXPECT_EQ(model.SampleMotionModelVelocity(ControlVelocity{}, Pose(1.0f, 2.0f, 0.5f)), Pose(1.0f, 2.0f, 0.5f));

    // Sample stays within ±6 √variance and averages about 0.
    MotionModelVelocity noisy;
    double sum = 0.0;
    for (int i = 0; i < 2000; ++i) {
        const double s = noisy.Sample(4.0);
        // The argument is a variance: 4.0 has a root of 2, and 6 * 2 = 12 is the bound.
        ASSERT_LE(std::fabs(s), 12.0);
        sum += s;
    }
    // The mean of 2000 samples with a deviation of 2 scatters by about 0.045, so 0.2 leaves more
    // than four times that.
    EXPECT_NEAR(sum / 2000, 0.0, 0.2);
    const Pose mecanum = noisy.SampleMotionModelMecanum(ControlPosition{{0.1f, 0.0f, 0.0f}, 0.0}, Pose());
    // No sideways motion was asked for, so y has to stay exactly zero; the noise grows with the
    // movement on its own axis.
    EXPECT_EQ(mecanum.position.y, 0.0f);
    EXPECT_NEAR(mecanum.position.x, 0.1, 0.1 * 6);
}

} // namespace
