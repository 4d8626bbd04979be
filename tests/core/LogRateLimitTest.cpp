// The log-line budget on explicit times: lines within the budget pass, the
// rest are counted, and the first line of a new interval carries the count.
#include "core/LogRateLimit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
using Zorvan::LogRateLimit;
using Zorvan::SteadyTime;

TEST(LogRateLimit, ThreeLinesPerSecondThenTheCountOfTheHeldBackOnes)
{
    LogRateLimit limit(3, 1s);
    const SteadyTime start{1000s};
    struct Step {
        std::chrono::milliseconds at;
        bool allowed;
        unsigned suppressed;
    };
    const std::vector<Step> steps = {
        {0ms, true, 0},    {10ms, true, 0},   {20ms, true, 0},   {30ms, false, 0},   {999ms, false, 0},
        {1000ms, true, 2}, {1001ms, true, 0}, {1500ms, true, 0}, {1600ms, false, 0}, // window from 1000 ms
        {5000ms, true, 1}, {5000ms, true, 0}, {5000ms, true, 0}, {5000ms, false, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.count());
        unsigned suppressed = 99;
        EXPECT_EQ(limit.Allow(start + step.at, suppressed), step.allowed);
        EXPECT_EQ(suppressed, step.suppressed);
    }
    EXPECT_EQ(limit.TakeSuppressed(), 1u);
    EXPECT_EQ(limit.TakeSuppressed(), 0u);
}

TEST(LogRateLimit, OneLinePerIntervalCountsEveryRefusalBetween)
{
    LogRateLimit limit(1, 10s);
    const SteadyTime start{50s};
    unsigned suppressed = 0;
    EXPECT_TRUE(limit.Allow(start, suppressed));
    for (int i = 1; i <= 5; ++i)
        EXPECT_FALSE(limit.Allow(start + i * 1s, suppressed));
    EXPECT_TRUE(limit.Allow(start + 10s, suppressed));
    EXPECT_EQ(suppressed, 5u);
}

} // namespace
