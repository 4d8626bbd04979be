// The speed along a blended run: a run cut into many stretches of the same
// limits takes the time of one stretch of the whole length, and every
// planned run, sampled finely, keeps each stretch's speed, acceleration and
// jerk wherever it is, starts and ends at rest and never runs backwards.

#include "programs/PathRunProfile.h"

#include "support/ExpectThrowText.h"
#include "support/PathLeastTime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using Zorvan::Programs::PathRunProfile;
using Stretch = PathRunProfile::Stretch;

std::vector<Stretch> Split(double length, int pieces, double cap, double acc, double jerk)
{
    return std::vector<Stretch>(static_cast<std::size_t>(pieces), Stretch{length / pieces, cap, acc, jerk});
}

// The stretch at distance s (the first one there on a boundary), for
// distances that never fall: the search goes on from the stretch found
// last (index k, ending at end).
const Stretch& StretchAt(const std::vector<Stretch>& stretches, double s, std::size_t& k, double& end)
{
    while (k + 1 < stretches.size() && s > end) {
        ++k;
        end += stretches[k].length;
    }
    return stretches[k];
}

// The change of speed a stretch leaves at speed v (as the planner reads it).
double Left(const Stretch& stretch, double v)
{
    const double turn = v * v * stretch.turn;
    return std::sqrt(std::max(0.0, stretch.acc * stretch.acc - turn * turn));
}

// Samples the planned run every 0.2 ms and checks it against the stretches:
// the distance never falls, the speed (by differences) stays within the
// caps of the stretches it touches, the acceleration within what their
// turns leave of their acc and the jerk within theirs; it starts and ends
// at rest at the run's ends.
void ExpectWithinStretches(const PathRunProfile& run, const std::vector<Stretch>& stretches)
{
    constexpr double dt = 0.2; // ms
    double earlier[2] = {0.0, 0.0}; // the jerks of the stretches of the two steps before
    const double total = run.DurationMs();
    ASSERT_GT(total, 0.0);
    EXPECT_EQ(run.DistanceAt(0.0), 0.0);
    EXPECT_EQ(run.DistanceAt(total), run.LengthUnits());
    double previous = 0.0, velocity = 0.0, acceleration = 0.0;
    std::size_t atBefore = 0, atHere = 0;
    double endBefore = stretches.front().length, endHere = stretches.front().length;
    int failures = 0;
    for (int k = 1; k * dt <= total + dt && failures < 5; ++k) {
        const double t = std::min(k * dt, total);
        const double s = run.DistanceAt(t);
        ASSERT_GE(s, previous - 1e-9) << "the run goes back at " << t << " ms";
        const double v = (s - previous) / (dt / 1000.0);
        const double a = (v - velocity) / (dt / 1000.0);
        const double j = (a - acceleration) / (dt / 1000.0);
        // The cap of every stretch the step touches holds the step's mean
        // speed, and what its turn leaves the change of speed.
        const Stretch& before = StretchAt(stretches, previous, atBefore, endBefore);
        const Stretch& here = StretchAt(stretches, s, atHere, endHere);
        const double cap = std::min(before.cap, here.cap);
        const double acc = std::min(Left(before, v), Left(here, v));
        if (v > cap * 1.001 + 1e-6) {
            ADD_FAILURE() << "speed " << v << " above " << cap << " at " << s;
            ++failures;
        }
        if (k > 1 && std::fabs(a) > acc * 1.01 + 1e-3) {
            ADD_FAILURE() << "acceleration " << a << " above " << acc << " at " << s << " (" << t << " ms)";
            ++failures;
        }
        // The third difference spans three steps: the loosest jerk there.
        const double jerk = std::max({before.jerk, here.jerk, earlier[0], earlier[1]});
        earlier[1] = earlier[0];
        earlier[0] = before.jerk;
        if (k > 2 && std::fabs(j) > jerk * 1.05 + 1.0) {
            ADD_FAILURE() << "jerk " << j << " above " << jerk << " at " << s << " (" << t << " ms)";
            ++failures;
        }
        previous = s;
        acceleration = k > 1 ? a : 0.0;
        velocity = v;
    }
    EXPECT_NEAR(run.SpeedAt(0.0), 0.0, 1e-9);
    EXPECT_NEAR(run.SpeedAt(run.LengthUnits()), 0.0, 1e-9);
}

TEST(PathRunProfile, ARunCutIntoShortStretchesTakesTheTimeOfOneStretch)
{
    // 200 mm at 200 mm/s, 800 mm/s², 2400 mm/s³: one S-curve, whether one
    // stretch or a hundred of 2 mm (a line split into blended moves).
    const double least = ZorvanTest::LeastSCurveSeconds(200, 200, 800, 2400) * 1000.0;
    for (const int pieces : {1, 2, 10, 100}) {
        SCOPED_TRACE(std::to_string(pieces) + " stretches");
        const std::vector<Stretch> stretches = Split(200, pieces, 200, 800, 2400);
        PathRunProfile run;
        run.Plan(stretches);
        EXPECT_NEAR(run.DurationMs(), least, 0.01 * least);
        EXPECT_EQ(run.Sections(), 1u);
        ExpectWithinStretches(run, stretches);
    }
}

TEST(PathRunProfile, ATightStretchInTheMiddleIsPassedAtItsSpeedAndTheRestRunsFaster)
{
    // A long run with a sharp turn in its middle: 2 mm allowing 40 mm/s.
    std::vector<Stretch> stretches = Split(100, 50, 200, 800, 2400);
    std::vector<Stretch> turn = Split(2, 4, 40, 480, 2400);
    stretches.insert(stretches.end(), turn.begin(), turn.end());
    const std::vector<Stretch> after = Split(100, 50, 200, 800, 2400);
    stretches.insert(stretches.end(), after.begin(), after.end());
    PathRunProfile run;
    run.Plan(stretches);
    ExpectWithinStretches(run, stretches);
    // Each half nearly as fast as a move to rest and back from it.
    const double half = ZorvanTest::LeastSCurveSeconds(100, 200, 800, 2400) * 1000.0;
    EXPECT_LT(run.DurationMs(), 2.0 * half + 2.0 / 40.0 * 1000.0);
    EXPECT_NEAR(run.SpeedAt(101.0), 40.0, 1.0);
}

// One tight stretch among hundreds that allow more, wherever it lies (at
// the run's ends, on either side of a boundary between the planner's
// blocks of stretches, in a long cruise): held by its cap, or by its turn.
TEST(PathRunProfile, ALoneTightStretchAmongHundredsIsKeptWhereverItLies)
{
    for (const std::size_t at : {0u, 1u, 31u, 32u, 33u, 63u, 64u, 150u, 255u, 256u, 298u, 299u}) {
        for (const bool byTurn : {false, true}) {
            SCOPED_TRACE("stretch " + std::to_string(at) + (byTurn ? " turning" : " slow"));
            std::vector<Stretch> stretches = Split(300, 300, 200, 800, 4000);
            if (byTurn)
                stretches[at].turn = 0.99 * 800 / (50.0 * 50.0); // the turn allows 50 mm/s at most
            else
                stretches[at].cap = 50;
            PathRunProfile run;
            run.Plan(stretches);
            ExpectWithinStretches(run, stretches);
            const double middle = static_cast<double>(at) + 0.5;
            EXPECT_LE(run.SpeedAt(middle), 50.0 * (1.0 + 1e-6));
            if (HasFailure())
                return;
        }
    }
}

TEST(PathRunProfile, ManyShallowDipsAreCruisedThroughAtTheirSpeed)
{
    // A polyline on a curve: every 2 mm a stretch of 1 mm allowing 103 to
    // 106 mm/s between stretches allowing 200; the least time cruises near
    // 103 mm/s instead of stopping at every dip.
    std::vector<Stretch> stretches;
    for (int i = 0; i < 60; ++i) {
        stretches.push_back({1.0, 200, 800, 2400});
        stretches.push_back({1.0, 103.0 + 3.0 * std::fabs(std::sin(i * 1.3)), 560, 2400});
    }
    PathRunProfile run;
    run.Plan(stretches);
    ExpectWithinStretches(run, stretches);
    const double least = ZorvanTest::LeastSCurveSeconds(120, 103, 560, 2400) * 1000.0;
    EXPECT_LT(run.DurationMs(), 1.1 * least);
}

// A run of like blended corners: lines of 100 mm at 250 mm/s between
// blends of 48 mm cut into 256 stretches (as a blend's table cuts it),
// whose turn rises to its sharpest over a short flat apex and holds the
// speed there to what leaves a tenth of the acceleration.
std::vector<Stretch> LikeCorners(int corners)
{
    constexpr int Pieces = 256;
    std::vector<Stretch> stretches{{100.0, 250, 800, 2400}};
    for (int corner = 0; corner < corners; ++corner) {
        for (int k = 0; k < Pieces; ++k) {
            const double sine = std::sin(std::numbers::pi * (k + 0.5) / Pieces);
            Stretch turn{48.0 / Pieces, 250, 776, 2400};
            turn.turn = 0.0076 + 0.0136 * std::min(1.0, 1.002 * sine * sine);
            turn.cap = std::min(250.0, std::sqrt(0.9 * 776 / turn.turn));
            stretches.push_back(turn);
        }
        stretches.push_back({100.0, 250, 800, 2400});
    }
    return stretches;
}

// Each corner of a run of like ones takes the time of any other: a run of
// a hundred takes that of a run of four and 96 times its middle corner
// (from the middle of a line to the middle of the next). Planning used to
// bind the corners' apexes from the run's ends inwards, a few rounds each:
// a hundred corners ran out of rounds, and those left cruised through at
// their lowest speed (5 % slower).
TEST(PathRunProfile, ManyLikeCornersEachTakeTheTimeOfOne)
{
    const std::vector<Stretch> fewStretches = LikeCorners(4);
    const std::vector<Stretch> manyStretches = LikeCorners(100);
    PathRunProfile few;
    few.Plan(fewStretches);
    PathRunProfile many;
    many.Plan(manyStretches);
    EXPECT_TRUE(few.Settled());
    EXPECT_TRUE(many.Settled());
    const double middle = 50.0 + 50 * 148.0;
    const double corner = many.TimeAt(middle + 148.0) - many.TimeAt(middle);
    EXPECT_NEAR(many.DurationMs(), few.DurationMs() + 96 * corner, 1e-6 * many.DurationMs())
        << "a corner " << corner << " ms";
    ExpectWithinStretches(few, fewStretches);
    ExpectWithinStretches(many, manyStretches);
}

TEST(PathRunProfile, AStretchThatAllowsLessAccelerationIsRampedThroughGently)
{
    std::vector<Stretch> stretches = Split(40, 20, 300, 2000, 20000);
    const std::vector<Stretch> soft = Split(40, 20, 300, 300, 20000);
    stretches.insert(stretches.end(), soft.begin(), soft.end());
    const std::vector<Stretch> rest = Split(40, 20, 300, 2000, 20000);
    stretches.insert(stretches.end(), rest.begin(), rest.end());
    PathRunProfile run;
    run.Plan(stretches);
    ExpectWithinStretches(run, stretches);
}

// A short stretch that allows far less acceleration and jerk than the rest
// (a turn of the orientation on a robot's first short move, 13.5 degrees in
// 1.3 mm) holds only its own part of the run: the ramps after it use the
// rest's limits. The run's ramps used to take its jerk all along: 100
// moves of 2 mm after such a first move took 2.9 s instead of 1.6 s.
TEST(PathRunProfile, AShortWeakStretchHoldsOnlyItsOwnPartOfTheRun)
{
    std::vector<Stretch> stretches = {{1.33, 17.7, 88.7, 266}};
    const std::vector<Stretch> rest = Split(198, 99, 200, 3000, 9000);
    stretches.insert(stretches.end(), rest.begin(), rest.end());
    PathRunProfile run;
    run.Plan(stretches);
    ExpectWithinStretches(run, stretches);
    // Through the weak stretch from rest, then the rest from there: no
    // longer than the weak stretch as a move of its own plus the rest as
    // one from rest.
    const double weak = ZorvanTest::LeastSCurveSeconds(1.33, 17.7, 88.7, 266) * 1000.0;
    const double fast = ZorvanTest::LeastSCurveSeconds(198, 200, 3000, 9000) * 1000.0;
    EXPECT_LT(run.DurationMs(), weak + fast) << "the weak stretch alone " << weak << " ms, the rest " << fast << " ms";
}

// The reference's straight between corners: entered and left at full
// speed it is a cruise; from rest to rest it takes about the S-curve's
// time (never more: its ends' accelerations are free); from rest to a
// corner, more the lower the corner's speed and the jerk.
TEST(PathLeastTime, AStraightBetweenCornersKeepsTheJerk)
{
    using ZorvanTest::LeastSCurveSeconds;
    using ZorvanTest::LeastStraightSeconds;
    EXPECT_NEAR(LeastStraightSeconds(100, 200, 200, 200, 800, 2400), 0.5, 1e-3);
    const double sCurve = LeastSCurveSeconds(80, 600, 2000, 6000);
    const double rest = LeastStraightSeconds(80, 0, 0, 600, 2000, 6000, true, true);
    EXPECT_LE(rest, sCurve * (1.0 + 1e-6));
    EXPECT_GT(rest, 0.95 * sCurve);
    // Between two corners passed at 20 mm/s the jerk bounds the rise and
    // the fall: longer than without it (the acceleration switching at once).
    const double corners = LeastStraightSeconds(80, 20, 20, 600, 2000, 6000);
    const double noJerk = LeastStraightSeconds(80, 20, 20, 600, 2000, 1e9);
    EXPECT_GT(corners, 1.2 * noJerk);
    EXPECT_LT(LeastStraightSeconds(80, 100, 100, 600, 2000, 6000), corners);
}

// A straight of 20 mm from rest to rest at 400 mm/s² (no jerk, the speed
// never reached) takes 2·sqrt(20/400) s, with coarse steps as with fine.
// The grid's ends used to stop short (the clamped point): a false bend
// there let the first and last cells take twice the acceleration, 8 % off.
TEST(PathLeastTime, AStraightFromRestToRestTakesItsRampUpAndDown)
{
    for (const double spacing : {0.05, 0.35}) {
        SCOPED_TRACE(spacing);
        std::vector<std::array<float, 9>> joints;
        std::vector<std::array<double, 3>> tcp;
        for (double x = 0.0; x <= 20.0 + 1e-9; x += spacing) {
            joints.push_back({});
            tcp.push_back({x, 0.0, 0.0});
        }
        ZorvanTest::LeastTimeLimits limits;
        limits.tcpVel = 1000.0;
        limits.tcpAcc = 400.0;
        limits.jerkOnStraights = false;
        EXPECT_NEAR(ZorvanTest::LeastPathSeconds(joints, tcp, limits), 2.0 * std::sqrt(20.0 / 400.0), 0.005);
    }
}

TEST(PathRunProfile, SlowerStretchesOfDifferentSpeedsAreEachKept)
{
    // Lines at 200, 50, 150 and 80 mm/s, joined by short stretches.
    std::vector<Stretch> stretches;
    for (const double cap : {200.0, 50.0, 150.0, 80.0}) {
        const std::vector<Stretch> line = Split(30, 3, cap, 1000, 5000);
        stretches.insert(stretches.end(), line.begin(), line.end());
        stretches.push_back({1.0, std::min(cap, 50.0), 1000, 5000});
    }
    PathRunProfile run;
    run.Plan(stretches);
    ExpectWithinStretches(run, stretches);
}

// Runs of random stretches (lengths, speeds, accelerations, jerks and
// turns mixed as blends and lines mix them), each planned and sampled.
TEST(PathRunProfile, RandomRunsKeepEveryStretch)
{
    std::uint32_t seed = 12345;
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
    };
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        std::vector<Stretch> stretches;
        const int count = 1 + static_cast<int>(next() * 60);
        for (int k = 0; k < count; ++k) {
            Stretch stretch;
            stretch.length = next() < 0.3 ? 0.05 + next() : 1.0 + 40.0 * next();
            stretch.cap = 20.0 + 300.0 * next();
            stretch.acc = 200.0 + 2000.0 * next();
            stretch.jerk = 2000.0 + 20000.0 * next();
            // A blend's turn takes at most nine tenths at its cap.
            if (next() < 0.4)
                stretch.turn = 0.9 * next() * stretch.acc / (stretch.cap * stretch.cap);
            stretches.push_back(stretch);
        }
        PathRunProfile run;
        run.Plan(stretches);
        ExpectWithinStretches(run, stretches);
        // Planned in the stretches' own storage, with stretches without
        // length among them (the planner drops those in place), the run
        // is the same to the last bit.
        std::vector<Stretch> own;
        for (const Stretch& stretch : stretches) {
            own.push_back(Stretch{});
            own.push_back(stretch);
        }
        PathRunProfile over;
        over.PlanOver(own);
        EXPECT_EQ(own.size(), stretches.size());
        EXPECT_EQ(over.DurationMs(), run.DurationMs());
        for (double s = 0.0; s < run.LengthUnits(); s += 0.37)
            EXPECT_EQ(over.TimeAt(s), run.TimeAt(s));
        if (HasFailure())
            break;
    }
}

TEST(PathRunProfile, TimeAndDistanceAgree)
{
    std::vector<Stretch> stretches = Split(50, 10, 120, 600, 3000);
    stretches.push_back({3.0, 20.0, 300, 3000});
    const std::vector<Stretch> tail = Split(50, 10, 120, 600, 3000);
    stretches.insert(stretches.end(), tail.begin(), tail.end());
    PathRunProfile run;
    run.Plan(stretches);
    for (double s = 0.0; s <= run.LengthUnits(); s += 0.37) {
        const double t = run.TimeAt(s);
        EXPECT_NEAR(run.DistanceAt(t), s, 1e-6) << t;
    }
    EXPECT_NEAR(run.TimeAt(run.LengthUnits()), run.DurationMs(), 1e-9);
    // Walked with a cursor, on through every section, then back into an
    // earlier one and past the end, the answers are those of one look each.
    PathRunProfile::Cursor cursor;
    std::vector<double> walk;
    for (double s = 0.0; s <= run.LengthUnits(); s += 0.37)
        walk.push_back(s);
    for (const double s : {51.5, 10.0, 52.0, run.LengthUnits() + 5.0, -1.0})
        walk.push_back(s);
    for (const double s : walk) {
        double ms = 0.0, v = 0.0;
        run.TimeAndSpeedAt(s, ms, v, cursor);
        EXPECT_NEAR(ms, run.TimeAt(s), 1e-9) << s;
        EXPECT_NEAR(v, run.SpeedAt(s), 1e-9) << s;
    }
    // The slowest place lies on the tight stretch, slower than the ends of
    // the stretches around it.
    const double slowest = run.SlowestBetween(49.0, 54.0, 0.9);
    ASSERT_GE(slowest, 0.0);
    EXPECT_GE(run.DistanceAt(slowest), 50.0 - 1e-9);
    EXPECT_LE(run.DistanceAt(slowest), 53.0 + 1e-9);
}

// What an element keeps of its run: within its stretch, and a float's
// rounding of its duration beyond, the part answers every query exactly as
// the whole run (the set-points must not move by a bit), with a few of the
// run's sections. The run is a blended path's: lines between corners whose
// turns dip the speed in many places, so binding points lie on the
// elements' boundaries and inside the corners.
TEST(PathRunProfile, APartAnswersAsTheWholeRunWithinItsStretch)
{
    std::vector<Stretch> stretches;
    std::vector<double> starts{0.0};
    for (int corner = 0; corner < 8; ++corner) {
        stretches.push_back({corner % 3 == 0 ? 2.0 : 60.0, 250, 800, 4000});
        starts.push_back(starts.back() + stretches.back().length);
        for (int k = 0; k < 12; ++k) {
            Stretch turn{0.8, 250, 776, 4000};
            turn.turn = (0.2 + 0.8 * std::fabs(std::sin(1.7 * k + corner))) * 776 / (90.0 * 90.0);
            stretches.push_back(turn);
        }
        starts.push_back(starts.back() + 12 * 0.8);
    }
    stretches.push_back({60.0, 250, 800, 4000});
    starts.push_back(starts.back() + 60.0);
    PathRunProfile run;
    run.Plan(stretches);
    ASSERT_GT(run.Sections(), 16u);
    // Parts of single stretches too, whose ends are the planner's nodes.
    std::vector<std::pair<double, double>> parts;
    for (std::size_t k = 0; k + 1 < starts.size(); ++k)
        parts.emplace_back(starts[k], starts[k + 1]);
    double along = 0.0;
    for (const Stretch& stretch : stretches) {
        parts.emplace_back(along, along + stretch.length);
        along += stretch.length;
    }
    std::size_t kept = 0;
    for (const auto& [from, to] : parts) {
        SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to) + " mm");
        const std::shared_ptr<const PathRunProfile> part = run.Part(from, to);
        EXPECT_EQ(part->LengthUnits(), run.LengthUnits());
        EXPECT_EQ(part->DurationMs(), run.DurationMs());
        kept = std::max(kept, part->Sections());
        const double fromMs = run.TimeAt(from);
        const double toMs = fromMs + static_cast<double>(static_cast<float>(run.TimeAt(to) - fromMs));
        for (double t = fromMs; t <= toMs; t += 0.05)
            ASSERT_EQ(part->DistanceAt(t), run.DistanceAt(t)) << t << " ms";
        ASSERT_EQ(part->DistanceAt(toMs), run.DistanceAt(toMs));
        ASSERT_EQ(part->DistanceAt(std::nextafter(toMs, 0.0)), run.DistanceAt(std::nextafter(toMs, 0.0)));
        for (double s = from; s <= to; s += 0.01) {
            ASSERT_EQ(part->TimeAt(s), run.TimeAt(s)) << s << " mm";
            ASSERT_EQ(part->SpeedAt(s), run.SpeedAt(s)) << s << " mm";
        }
        ASSERT_EQ(part->TimeAt(to), run.TimeAt(to));
        ASSERT_EQ(part->SpeedAt(to), run.SpeedAt(to));
    }
    EXPECT_LE(kept, run.Sections() / 4);
    // Nothing planned: nothing to keep.
    EXPECT_EQ(PathRunProfile().Part(0.0, 1.0)->DistanceAt(1.0), 0.0);
}

TEST(PathRunProfile, StretchesThatAllowNothingAreRefused)
{
    PathRunProfile run;
    ZorvanTest::ExpectThrowText<std::invalid_argument>(
        [&] {
            run.Plan({{10, 100, 1000, 3000}, {5, 0, 1000, 3000}});
        },
        "PathRunProfile: stretch 1 allows no speed, acceleration or jerk");
    ZorvanTest::ExpectThrowText<std::invalid_argument>(
        [&] {
            run.Plan({{10, 100, 0, 3000}});
        },
        "PathRunProfile: stretch 0 allows no speed, acceleration or jerk");
    // Nothing to move: no time.
    run.Plan({{0, 0, 0, 0}});
    EXPECT_EQ(run.DurationMs(), 0.0);
    EXPECT_EQ(run.DistanceAt(5.0), 0.0);
}

} // namespace
