// Multinomial resampling: the cumulative table, the interval search, the
// generation it draws, and weights that are not usable numbers.

#include "navigation/slam/ImportanceResampler.h"

#include "core/Log.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace {

using Zorvan::Logging::LogLevel;
using Zorvan::Navigation::SLAM::ImportanceResampler;

// A fixed seed makes each run draw the same numbers, so the statistical bounds below cannot hold
// on one run and fail on the next.
constexpr std::uint32_t kSeed = 72;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void AddWeights(ImportanceResampler& resampler, const std::vector<float>& weights)
{
    for (const float w : weights)
        resampler.AddWeight(w);
}

TEST(ImportanceResampler, DrawIndexFindsTheInterval)
{
    struct Case {
        std::vector<float> weights;
        double value;
        int index;
    };
    // The weights {1, 0, 1} build the table {1, 1, 2}, and the answer is the first entry strictly
    // greater than the value. Index 1 therefore owns the empty interval [1, 1) and can never be
    // found. A value below 0, at or above the total, or NaN gives -1.
    const Case cases[] = {
        {{1, 0, 1}, 0.0, 0},    {{1, 0, 1}, 0.999, 0}, {{1, 0, 1}, 1.0, 2}, // equal to an entry: the next larger one
        {{1, 0, 1}, 1.5, 2},    {{1, 0, 1}, 1.999, 2}, {{1, 0, 1}, 2.0, -1}, // the total itself is outside
        {{1, 0, 1}, -0.5, -1},  {{1, 0, 1}, kNaN, -1}, {{1, 0, 1}, kInf, -1},
        {{1, 0, 1}, -kInf, -1}, {{1, 1, 1}, 1.0, 1},   {{1, 1, 1}, 2.0, 2},
        {{0, 0, 0}, 0.0, -1},   {{}, 0.0, -1},         {{0.5f}, 0.25, 0},
    };
    for (const Case& c : cases) {
        ImportanceResampler resampler(kSeed);
        AddWeights(resampler, c.weights);
        EXPECT_EQ(resampler.DrawIndex(c.value), c.index) << "value " << c.value << " over " << c.weights.size();
    }
    ImportanceResampler table(kSeed);
    AddWeights(table, {1, 0, 1});
    EXPECT_EQ(table.GetCumulativeWeights(), (std::vector<float>{1, 1, 2}));
    EXPECT_EQ(table.GetTotalWeight(), 2.0f);
}

TEST(ImportanceResampler, GenerationsFollowTheWeights)
{
    // 25,000 generations of four: 100,000 draws. Particle 1 and 3 have no
    // weight and are never drawn; 0 and 2 come a quarter and three quarters
    // of the time, within five standard errors.
    ImportanceResampler resampler(kSeed);
    int counts[4] = {0, 0, 0, 0};
    constexpr int kGenerations = 25'000;
    for (int g = 0; g < kGenerations; ++g) {
        // Without Reset the second round would hold eight weights for four particles, and Resample
        // would throw. The resampler itself lives outside the loop, because a new one with kSeed
        // would repeat the same four draws.
        resampler.Reset();
        for (const float w : {1.0f, 0.0f, 3.0f, 0.0f})
            resampler.AddWeight(w);
        // Each particle's value is its own index, so a drawn value can address counts directly.
        std::vector<int> particles = {0, 1, 2, 3};
        resampler.Resample(particles);
        ASSERT_EQ(particles.size(), 4u);
        for (const int p : particles)
            ++counts[p];
    }
    constexpr double n = 4.0 * kGenerations;
    EXPECT_EQ(counts[1], 0);
    EXPECT_EQ(counts[3], 0);
    // This already holds five standard errors: sqrt(0.1875 / 100,000) is about 0.00137, so the
    // tolerance is about 0.0068. One value serves both checks because 0.25 * 0.75 is the same for
    // either particle.
    const double se = 5 * std::sqrt(0.25 * 0.75 / n);
    EXPECT_NEAR(counts[0] / n, 0.25, se);
    EXPECT_NEAR(counts[2] / n, 0.75, se);
}

TEST(ImportanceResampler, EdgeGenerations)
{
    struct Case {
        const char* name;
        std::vector<float> weights;
        std::vector<int> particles;
        std::vector<int> generation;
    };
    // The new generation has one member per weight, not per particle: two zero weights over four
    // particles keep only {5, 6}, and no weights at all empty the set.
    const Case cases[] = {
        {"all weights 0 keep the set", {0, 0, 0, 0}, {5, 6, 7, 8}, {5, 6, 7, 8}},
        {"all weight on one", {0, 0, 2.5f, 0}, {5, 6, 7, 8}, {7, 7, 7, 7}},
        {"fewer weights than particles", {0, 0}, {5, 6, 7, 8}, {5, 6}},
        {"no weight since Reset", {}, {5, 6, 7}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImportanceResampler resampler(kSeed);
        AddWeights(resampler, c.weights);
        std::vector<int> particles = c.particles;
        resampler.Resample(particles);
        EXPECT_EQ(particles, c.generation);
    }
}

TEST(ImportanceResampler, MoreWeightsThanParticlesLeaveTheSetAlone)
{
    // The size check has to hold on both paths: the first set has a total of 0 and would otherwise
    // just keep the particles, the second could only draw index 3, which is past the end of three
    // particles.
    for (const std::vector<float>& weights : {std::vector<float>{0, 0, 0, 0}, std::vector<float>{0, 0, 0, 1}}) {
        ImportanceResampler resampler(kSeed);
        AddWeights(resampler, weights);
        std::vector<int> particles = {1, 2, 3};
        EXPECT_THROW(resampler.Resample(particles), std::out_of_range);
        EXPECT_EQ(particles, (std::vector<int>{1, 2, 3}));
    }
}

TEST(ImportanceResampler, UnusableWeightsCountAsZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The same list with the bad entry replaced by 0, which is what each case below must be
    // equivalent to.
    const std::vector<float> good = {1, 0, 1, 2};
    struct Case {
        const char* name;
        std::vector<float> weights;
    };
    const Case cases[] = {
        {"NaN", {1, nan, 1, 2}},
        {"infinite", {1, inf, 1, 2}},
        {"minus infinite", {1, -inf, 1, 2}},
        {"negative", {1, -5, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Discards warnings left by earlier cases or tests, so that the count below belongs to
        // this case alone.
        ZorvanTest::DrainRelay();
        ImportanceResampler resampler(kSeed);
        // Two steps with two bad weights each make four bad weights but only two warnings: the
        // warning is given once and becomes available again after Reset.
        for (int step = 0; step < 2; ++step) {
            resampler.Reset();
            for (const float w : c.weights)
                resampler.AddWeight(w);
            resampler.AddWeight(-1); // a second bad weight in the same step
        }
        const auto warnings = ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::WARN);
        EXPECT_EQ(warnings.size(), 2u); // one per step
        std::vector<float> expected = {1, 1, 2, 4, 4};
        EXPECT_EQ(resampler.GetCumulativeWeights(), expected);
        // Same seed, same draws as the clean weights: no chance changed.
        ImportanceResampler clean(kSeed);
        AddWeights(clean, good);
        // Stands in for the trailing -1, so both tables have five entries and both calls draw five
        // times. The draws match only if Reset uses up no random numbers, since the other
        // resampler was reset twice and this one never.
        clean.AddWeight(0);
        std::vector<int> a = {0, 1, 2, 3, 4};
        resampler.Resample(a);
        std::vector<int> cleanParticles = {0, 1, 2, 3, 4};
        clean.Resample(cleanParticles);
        EXPECT_EQ(a, cleanParticles);
        // Indexes 1 and 4 carry the zeroed weights, so neither may appear.
        for (const int p : a)
            EXPECT_TRUE(p == 0 || p == 2 || p == 3) << p;
    }
}

TEST(ImportanceResampler, SeededDrawsRepeat)
{
    std::vector<float> weights(1000);
    std::iota(weights.begin(), weights.end(), 0.5f);
    std::vector<int> first, second, other;
    for (auto [seed, out] : {std::pair{1u, &first}, std::pair{1u, &second}, std::pair{2u, &other}}) {
        ImportanceResampler resampler(seed);
        AddWeights(resampler, weights);
        // The vectors start empty, so the 1000 indexes come from the number of weights and not
        // from the size of the vector passed in.
        resampler.DrawIndexes(*out);
    }
    EXPECT_EQ(first.size(), 1000u);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
}

} // namespace
