// The compact table of a joint run's turns: each turn leaves for the change
// of speed exactly what the full turn leaves at every speed (the planned
// run, and so every set-point, stays the same), though it keeps fewer
// axes; and it is read only once sealed.

#include "programs/PathRunAxesTurns.h"
#include "programs/PathRunProfile.h"

#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Zorvan::Programs::PathRunProfile;
using AxesTurn = PathRunProfile::AxesTurn;
using ZorvanTest::ExpectThrowText;

std::string Describe(const AxesTurn& turn)
{
    std::string text;
    for (std::size_t j = 0; j < turn.along.size(); ++j) {
        char line[160];
        std::snprintf(line, sizeof line, "axis %zu: along %.17g across %.17g limit %.17g\n", j, turn.along[j],
                      turn.across[j], turn.limit[j]);
        text += line;
    }
    return text;
}

// Turns of the kinds a joint blend gives (six moving axes, three standing;
// the limits shared or not) and the edges: axes alike, an axis that only
// turns, a limit of 0, a turn that grows the acceleration left.
std::vector<AxesTurn> Turns(std::mt19937& random, int count)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<AxesTurn> turns;
    for (int i = 0; i < count; ++i) {
        AxesTurn turn;
        const int kind = i % 6;
        for (std::size_t j = 0; j < 6; ++j) {
            turn.along[j] = unit(random);
            turn.across[j] = unit(random) * 0.05;
            turn.limit[j] = j < 3 ? 300.0 : 400.0;
        }
        if (kind == 1) // every limit its own
            for (std::size_t j = 0; j < 6; ++j)
                turn.limit[j] = 100.0 + 900.0 * unit(random);
        if (kind == 2) { // two axes alike, one turning without moving
            turn.along[4] = turn.along[1];
            turn.across[4] = turn.across[1];
            turn.limit[4] = turn.limit[1];
            turn.along[5] = 0.0;
        }
        if (kind == 3) // a limit of 0
            turn.limit[static_cast<std::size_t>(i % 5)] = 0.0;
        if (kind == 4) // a straight stretch: nothing turns
            for (std::size_t j = 0; j < 6; ++j)
                turn.across[j] = 0.0;
        if (kind == 5) // a turn that gives back
            turn.across[2] = -0.01;
        turns.push_back(turn);
    }
    return turns;
}

// The speeds to look at: 0, each axis's speed where its turn takes all of
// its limit and the doubles beside it, a grid beyond, and the extremes.
std::vector<double> Speeds(const AxesTurn& turn)
{
    std::vector<double> speeds = {
        0.0, 1e-9, 1e-3, 1e6, 1e200, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
    double most = 1.0;
    for (std::size_t j = 0; j < turn.along.size(); ++j) {
        if (!(turn.across[j] > 0.0))
            continue;
        const double v = std::sqrt(turn.limit[j] / turn.across[j]);
        most = std::max(most, v);
        for (double w = v, k = 0; k < 3; ++k, w = std::nextafter(w, 0.0))
            speeds.push_back(w);
        for (double w = v, k = 0; k < 3; ++k, w = std::nextafter(w, 1e300))
            speeds.push_back(w);
    }
    for (int k = 0; k <= 400; ++k)
        speeds.push_back(2.0 * most * k / 400.0);
    return speeds;
}

TEST(PathRunAxesTurns, EachTurnLeavesExactlyWhatTheFullTurnLeavesWithFewerAxes)
{
    std::mt19937 random(142);
    const std::vector<AxesTurn> turns = Turns(random, 600);
    PathRunProfile::AxesTurns table;
    table.Reserve(turns.size());
    for (std::size_t i = 0; i < turns.size(); ++i)
        ASSERT_EQ(table.Add(turns[i]), static_cast<int>(i));
    table.Seal();
    ASSERT_EQ(table.Size(), turns.size());
    for (std::size_t i = 0; i < turns.size(); ++i) {
        const AxesTurn& turn = turns[i];
        bool falls = true;
        for (const double across : turn.across)
            falls = falls && across >= 0.0;
        EXPECT_EQ(table.FallsWithSpeed(i), falls) << Describe(turn);
        for (const double v : Speeds(turn)) {
            const double full = turn.Left(v);
            const double compact = table.Left(i, v);
            // The same double, bit for bit.
            ASSERT_EQ(std::memcmp(&full, &compact, sizeof full), 0)
                << "turn " << i << " at " << v << ": " << compact << " instead of " << full << "\n"
                << Describe(turn);
        }
    }
    // A blend's axes hide one another where it turns: far fewer than the
    // six that move are kept.
    EXPECT_LT(table.AxesKept(), 4 * turns.size());
}

TEST(PathRunAxesTurns, IsReadOnlyOnceSealedAndPlannedOnlySealed)
{
    PathRunProfile::AxesTurns turns;
    AxesTurn turn;
    turn.along[0] = 1.0;
    turn.limit[0] = 100.0;
    turns.Add(turn);
    std::vector<PathRunProfile::Stretch> stretches = {{10.0, 100.0, 1000.0, 10000.0, 0.0, 0}};
    PathRunProfile run;
    ExpectThrowText<std::logic_error>([&] { run.PlanOver(stretches, turns); },
                                      "PathRunProfile: the turns are not sealed");
    turns.Seal();
    ExpectThrowText<std::logic_error>([&] { turns.Add(turn); }, "PathRunProfile::AxesTurns: sealed");
    run.PlanOver(stretches, turns);
    EXPECT_GT(run.DurationMs(), 0.0);
}

} // namespace
