// A run's stretches held compactly (each distinct one once, blends of the
// same shape referring to the earlier blend's records): the run planned
// from them is the run planned from the plain list of every stretch
// copied out, to the bit, for shared shapes, different shapes and lines
// between; the blends' own stretches and timing agree as well; the list
// holds a run of repeated corners in a fraction of the plain list's room.

#include "programs/PathRunProfileStretches.h"
#include "programs/PathElementSpline.h"
#include "programs/PathRunAxesTurns.h"
#include "programs/PathRunProfile.h"

#include "PathTestSupport.h"
#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <map>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using namespace ZorvanTest;
using Zorvan::Programs::PathElementSpline;
using Zorvan::Programs::PathRunProfile;
using Stretch = PathRunProfile::Stretch;
using StretchList = PathRunProfile::StretchList;

// A blend-like stretch sequence: the speed allowed dips towards the middle
// where the curve turns sharpest, the pieces shorter there. shape varies
// the dip, the curvature and the limits; one piece has no length (a curve
// that stands still for a step).
std::vector<Stretch> Corner(int shape, int pieces = 48)
{
    std::vector<Stretch> stretches;
    for (int k = 0; k < pieces; ++k) {
        const double x = (k + 0.5) / pieces - 0.5; // -0.5 .. 0.5
        Stretch s;
        s.length = (0.3 + 0.2 * shape) * (0.4 + x * x * 3.0) / 3.7;
        s.turn = (0.02 + 0.01 * shape) / (0.05 + x * x);
        s.cap = 250.0 - (120.0 + 20.0 * shape) * std::cos(x * std::numbers::pi);
        s.acc = 776.0 - 11.0 * shape;
        s.jerk = 2400.0 + 100.0 * shape;
        stretches.push_back(s);
    }
    stretches[static_cast<std::size_t>(pieces / 3)].length = 0.0;
    return stretches;
}

Stretch Line(double length, double cap, double acc = 800.0, double jerk = 2400.0)
{
    return Stretch{length, cap, acc, jerk};
}

// A run as a sequence of parts: a line (shape < 0, its length and speed)
// or a blend of one of a few shapes; either with an acceleration and jerk
// of its own where given (above 0).
struct Part {
    int shape = -1;
    double length = 0.0;
    double cap = 0.0;
    double acc = 0.0;
    double jerk = 0.0;
};
Part L(double length, double cap, double acc = 0.0, double jerk = 0.0) { return {-1, length, cap, acc, jerk}; }
Part B(int shape, double acc = 0.0, double jerk = 0.0) { return {shape, 0.0, 0.0, acc, jerk}; }

struct Built {
    std::vector<Stretch> plain; // every stretch copied out, in order
    StretchList list; // blends of a shape seen before refer to its records
};

void Build(const std::vector<Part>& parts, Built& built, int pieces = 48)
{
    // A blend's shape and limits: its records.
    std::map<std::tuple<int, double, double>, std::pair<std::size_t, std::size_t>> seen;
    for (const Part& part : parts) {
        std::vector<Stretch> stretches =
            part.shape < 0 ? std::vector<Stretch>{Line(part.length, part.cap)} : Corner(part.shape, pieces);
        for (Stretch& s : stretches) {
            s.acc = part.acc > 0.0 ? part.acc : s.acc;
            s.jerk = part.jerk > 0.0 ? part.jerk : s.jerk;
        }
        built.plain.insert(built.plain.end(), stretches.begin(), stretches.end());
        const std::tuple<int, double, double> key{part.shape, part.acc, part.jerk};
        const auto earlier = seen.find(key);
        if (part.shape >= 0 && earlier != seen.end()) {
            built.list.Repeat(earlier->second.first, earlier->second.second);
            continue;
        }
        const std::size_t first = built.list.Records();
        for (const Stretch& s : stretches)
            built.list.Add(s);
        if (part.shape >= 0)
            seen[key] = {first, built.list.Records() - first};
    }
}

// The two profiles answer alike, to the bit, at every stretch's ends and
// between them, and in time.
void ExpectSameProfile(const PathRunProfile& plain, const PathRunProfile& compact,
                       const std::vector<Stretch>& stretches)
{
    ASSERT_EQ(plain.LengthUnits(), compact.LengthUnits());
    ASSERT_EQ(plain.DurationMs(), compact.DurationMs());
    ASSERT_EQ(plain.Sections(), compact.Sections());
    ASSERT_EQ(plain.Settled(), compact.Settled());
    double s = 0.0;
    for (const Stretch& stretch : stretches) {
        for (const double at : {s + 0.5 * stretch.length, s + stretch.length}) {
            ASSERT_EQ(plain.TimeAt(at), compact.TimeAt(at)) << at;
            ASSERT_EQ(plain.SpeedAt(at), compact.SpeedAt(at)) << at;
        }
        s += stretch.length;
    }
    for (int i = 0; i <= 500; ++i) {
        const double t = plain.DurationMs() * i / 500.0;
        ASSERT_EQ(plain.DistanceAt(t), compact.DistanceAt(t)) << t;
    }
}

PathRunProfile::AxesTurns NoTurns()
{
    PathRunProfile::AxesTurns turns;
    turns.Seal();
    return turns;
}

// The run planned from its compact list plans as from its stretches copied
// out.
void ExpectCompactPlansAsCopied(Built& built)
{
    PathRunProfile plain;
    plain.Plan(built.plain);
    PathRunProfile compact;
    compact.PlanOver(built.list, NoTurns());
    ExpectSameProfile(plain, compact, built.plain);
}

TEST(PathRunProfileStretches, ARunHeldCompactlyPlansAsTheSameStretchesCopiedOut)
{
    struct Case {
        const char* name;
        std::vector<Part> parts;
        std::size_t records; // what the list keeps
    };
    // 47 records a corner (one piece of 48 without length).
    const std::vector<Case> cases = {
        {"shapes shared, lines between",
         {L(100, 250), B(0), L(100, 250), B(1), L(60, 200), B(0), L(100, 250), B(1), L(100, 250), B(0), L(80, 250)},
         6 + 2 * 47},
        {"every shape its own", {L(100, 250), B(0), L(100, 250), B(1), L(100, 250), B(2), L(50, 180)}, 4 + 3 * 47},
        {"one shape back to back", {B(2), B(2), B(2), B(2)}, 47},
        {"a shape after others, a slower line", {B(0), L(30, 40), B(1), B(2), B(0), L(30, 250), B(1)}, 2 + 3 * 47},
        {"lines alone", {L(100, 250), L(40, 90), L(100, 250)}, 3},
        // What holds along a whole line or blend is read once for it: a
        // stretch far gentler than the others, alone or among like ones.
        {"a line of soft jerk before a long run", {L(10, 250, 800, 300), L(300, 250), B(0), L(300, 250)}, 3 + 47},
        {"corners of soft jerk",
         {L(100, 250), B(0), B(1, 765, 300), L(60, 250), B(1, 765, 300), L(100, 250)},
         3 + 2 * 47},
        {"a slow line's acceleration between corners",
         {L(100, 250), B(0), L(10, 250, 90, 2400), B(1), L(100, 250)},
         3 + 2 * 47},
        {"corners of low acceleration", {L(100, 250), B(2, 110), L(80, 250), B(2, 110), B(0), L(100, 250)}, 3 + 2 * 47},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Built built;
        Build(c.parts, built);
        EXPECT_EQ(built.list.Records(), c.records);
        // The list holds every stretch with a length, as it was added.
        std::vector<Stretch> moving;
        for (const Stretch& s : built.plain)
            if (s.length > 0.0)
                moving.push_back(s);
        ASSERT_EQ(built.list.Size(), moving.size());
        for (std::size_t k = 0; k < moving.size(); ++k) {
            ASSERT_TRUE(SameStretch(built.list.At(k), moving[k], k));
        }
        ExpectCompactPlansAsCopied(built);
    }
}

TEST(PathRunProfileStretches, ARunOfRepeatedCornersHoldsEachCornerOnce)
{
    // Forty corners of a square, four shapes, each of as many stretches
    // as a blend gives.
    std::vector<Part> parts;
    for (int corner = 0; corner < 40; ++corner) {
        parts.push_back(L(60, 250));
        parts.push_back(B(corner % 4));
    }
    parts.push_back(L(60, 250));
    Built built;
    constexpr int Pieces = static_cast<int>(PathElementSpline::kRunStretches);
    built.list.Reserve(41 + 40 * Pieces);
    Build(parts, built, Pieces);
    const std::size_t plainBytes = built.plain.size() * sizeof(Stretch);
    // Four corners' records, a piece and a group for each line and corner
    // and the run's distance every few stretches: a fraction of the copies.
    EXPECT_LT(built.list.Bytes(), plainBytes / 8);
    ExpectCompactPlansAsCopied(built);
}

TEST(PathRunProfileStretches, RefusesWhatAPlainListRefuses)
{
    StretchList list;
    list.Add(Line(10, 100));
    ExpectThrowText<std::out_of_range>([&] { list.Repeat(0, 2); }, "PathRunProfile::StretchList: no such records");
    ExpectThrowText<std::out_of_range>([&] { list.Repeat(2, 0); }, "PathRunProfile::StretchList: no such records");
    list.Add(Stretch{5, 0, 1000, 3000});
    PathRunProfile run;
    ExpectThrowText<std::invalid_argument>([&] { run.PlanOver(list, NoTurns()); },
                                           "PathRunProfile: stretch 1 allows no speed, acceleration or jerk");
    StretchList negative;
    negative.Add(Line(-1, 100));
    ExpectThrowText<std::invalid_argument>([&] { run.PlanOver(negative, NoTurns()); },
                                           "PathRunProfile: stretch 0 has no length");
    PathRunProfile::AxesTurns open;
    StretchList fine;
    fine.Add(Line(10, 100));
    ExpectThrowText<std::logic_error>([&] { run.PlanOver(fine, open); }, "PathRunProfile: the turns are not sealed");
}

// Blends of a run as the path generator appends them: into the compact
// list (blends of the same shape refer to the earlier one's records) and
// each blend's own stretches copied into a plain list. The runs and the
// blends' tables timed by them agree to the bit.
TEST(PathRunProfileStretches, BlendsOfARunHeldCompactlyTimeAsTheirCopiedStretches)
{
    struct Blend {
        RobotState s0, s1, s2;
        double velCap = 250;
    };
    const Blend corner{PoseState(-50, 0, 0), PoseState(0, 0, 0), PoseState(0, 50, 0)};
    const Blend turning{PoseState(-50, 0, 0, 0, 0, 0, 0), PoseState(0, 0, 0, 40, 10, -20, 30),
                        PoseState(0, 50, 0, 80, 20, -40, 60)};
    const Blend other{PoseState(0, 50, 0), PoseState(0, 0, 0), PoseState(50, 0, 0)};
    Blend slower = corner;
    slower.velCap = 120;
    const std::vector<Blend> run = {corner, turning, corner, other, slower, corner, turning, other, corner};
    constexpr double Acc = 800;
    const auto make = [](const Blend& b, int i) {
        auto blend = std::make_unique<PathElementSpline>(i, i + 1);
        ElementLimits{}.ApplyTo(*blend);
        blend->InitSpline(b.s0, b.s1, b.s2, 250, 0, 0, 1, 0, 0);
        return blend;
    };
    std::vector<std::unique_ptr<PathElementSpline>> shared, alone;
    StretchList list;
    std::vector<Stretch> plain;
    std::vector<double> starts;
    PathElementSpline::SameShapes same;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const Stretch line = Line(40.0 + 10.0 * static_cast<double>(i % 3), 250);
        list.Add(line);
        plain.push_back(line);
        starts.push_back(list.Length());
        shared.push_back(make(run[i], static_cast<int>(i)));
        shared.back()->RunStretches(Acc, 3 * Acc, run[i].velCap, 100, list, same);
        alone.push_back(make(run[i], static_cast<int>(i)));
        alone.back()->RunStretches(Acc, 3 * Acc, run[i].velCap, 100, plain);
    }
    list.Add(Line(40, 250));
    plain.push_back(Line(40, 250));
    // Four shapes: the list keeps four blends' records and the lines.
    EXPECT_EQ(list.Records(), 4 * PathElementSpline::kRunStretches + run.size() + 1);
    const std::vector<Stretch> copied = plain;
    PathRunProfile compact;
    compact.PlanOver(list, NoTurns());
    PathRunProfile own;
    own.PlanOver(plain, NoTurns());
    ExpectSameProfile(own, compact, copied);
    for (std::size_t i = 0; i < run.size(); ++i) {
        SCOPED_TRACE(i);
        shared[i]->TimeFromRun(compact, starts[i]);
        alone[i]->TimeFromRun(own, starts[i]);
        ASSERT_EQ(shared[i]->m_Table.size(), alone[i]->m_Table.size());
        for (std::size_t k = 0; k < alone[i]->m_Table.size(); ++k) {
            ASSERT_EQ(shared[i]->m_Table[k].t, alone[i]->m_Table[k].t) << k;
            ASSERT_EQ(shared[i]->m_Table[k].dur, alone[i]->m_Table[k].dur) << k;
            ASSERT_EQ(shared[i]->m_Table[k].vel, alone[i]->m_Table[k].vel) << k;
        }
        ASSERT_EQ(shared[i]->GetDuration(), alone[i]->GetDuration());
    }
}

} // namespace
