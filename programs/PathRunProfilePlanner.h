#pragma once
// How PathRunProfile plans its sections over a run's stretches (internal to
// the PathRunProfile sources): binding points, section shapes and the
// rounds of checks described in PathRunProfile.h. The planner reads the
// stretches through a small view, so that a run's stretches held as a
// plain list and held compactly (shared records, PathRunProfileStretches.h)
// are planned by the same code, to the bit.
//
// A view gives, for stretch k of the run (those with a length, in order):
// Size(), End(k) (the run's distance at its end), Cap(k), Acc(k), Jerk(k),
// Turn(k) and Axes(k), as Stretch holds them, and At(k), the Stretch with
// them all (its length not read); and LimitsEnd(k), the end of the
// stretches from k on that share its Acc, Jerk and Axes (k + 1 at least),
// so that what holds along a whole line or blend is read once for it.
//
// Threads: [path thread] only.

#include "programs/PathRunAxesTurns.h"
#include "programs/PathRunProfile.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

namespace Zorvan::Programs::RunPlanning {

// Rounding that a check lets pass: a speed or acceleration this share (and
// a hair) above what a stretch allows is taken as within it.
constexpr double Slack = 1e-9;
constexpr double Hair = 1e-9;
// Nodes whose speed lies within this share of the lowest one in a span
// count as one low stretch: a binding point goes to either end of it.
constexpr double Plateau = 1e-3;
// A binding point is set only where it saves at least this share of a
// section's time over a lower cruise.
constexpr double Gain = 1e-3;
// Rounds of checks and changes; a run that has not settled then is made
// to cruise at the lowest speed of each section that still breaks a limit.
constexpr int MostRounds = 400;

// The largest value in [low, high] for which fits holds, given that it
// holds at low.
template <typename Fits>
double Largest(double low, double high, Fits fits, double precision = 1e-12)
{
    if (fits(high))
        return high;
    for (int i = 0; i < 60 && high - low > precision * (1.0 + high); ++i) {
        const double middle = 0.5 * (low + high);
        (fits(middle) ? low : high) = middle;
    }
    return low;
}

// ---- Planning ---------------------------------------------------------------------

using Ramp = PathRunProfile::Ramp;
using RampPoint = PathRunProfile::RampPoint;

// A binding point: a node where the profile passes (or stands at) speed v
// without accelerating.
struct Binding {
    std::size_t node;
    double v;
};

// What a section between two binding points may use: its ramps'
// accelerations, its jerk, the highest cruise, and whether it must be
// checked again.
struct SectionLimits {
    double accUp = 0.0;
    double accDown = 0.0;
    double jerk = 0.0;
    double topCap = 0.0;
    bool dirty = true;
};

// A section's shape as planned: the ramps, the cruise and its speed.
struct Shape {
    Ramp up;
    Ramp down;
    double top = 0.0;
    double length = 0.0;
    double cruise = 0.0;
    double seconds = 0.0;

    // Speed and time (s) at distance s from the section's start. A caller
    // going along the section keeps hints: the ramps' times found last,
    // where their searches start.
    struct Hints {
        RampPoint up;
        RampPoint down;
    };
    void At(double s, double& v, double& t, Hints* hints = nullptr) const
    {
        // The speed where the search ended on a look at its time is that
        // look's (the same ramp at the same time).
        const auto onRamp = [&v](const Ramp& ramp, double d, RampPoint& point) {
            const double tau = ramp.TimeFrom(d, point);
            if (point.looked) {
                v = point.v;
            } else {
                double at = 0.0, a = 0.0;
                ramp.At(tau, at, v, a);
            }
            return tau;
        };
        Hints fresh;
        Hints& kept = hints != nullptr ? *hints : fresh;
        if (s <= up.length) {
            t = onRamp(up, s, kept.up);
        } else if (s <= up.length + cruise) {
            v = top;
            t = up.seconds + (top > 0.0 ? (s - up.length) / top : 0.0);
        } else {
            t = seconds - onRamp(down, std::max(0.0, length - s), kept.down);
        }
    }
};

// The highest speed, at most cap, that a ramp from `from` reaches within d.
inline double Reach(double from, double d, double acc, double jerk, double cap)
{
    if (!(cap > from))
        return cap;
    return Largest(from, cap, [&](double v) { return Ramp::Make(from, v, acc, jerk).length <= d; });
}

inline Shape PlanShape(double vStart, double vEnd, double d, const SectionLimits& limits)
{
    Shape shape;
    shape.length = d;
    const double floor = std::max(vStart, vEnd);
    const double cap = std::max(limits.topCap, floor);
    const auto needed = [&](double top) {
        return Ramp::Make(vStart, top, limits.accUp, limits.jerk).length +
            Ramp::Make(vEnd, top, limits.accDown, limits.jerk).length;
    };
    shape.top = Largest(floor, cap, [&](double top) { return needed(top) <= d; });
    shape.up = Ramp::Make(vStart, shape.top, limits.accUp, limits.jerk);
    shape.down = Ramp::Make(vEnd, shape.top, limits.accDown, limits.jerk);
    // Rounding of a section sized to fit leaves a sliver either way.
    shape.cruise = std::max(0.0, d - shape.up.length - shape.down.length);
    shape.seconds = shape.up.seconds + shape.down.seconds + (shape.top > 0.0 ? shape.cruise / shape.top : 0.0);
    return shape;
}

// What a check of a section found.
struct Check {
    bool speed = false; // a stretch sees more speed than it allows
    std::size_t first = 0; // the first and last such stretch
    std::size_t last = 0;
    // The lowest speed of a stretch within the cruise that it breaks.
    double cruiseCap = std::numeric_limits<double>::infinity();
    double accUp = std::numeric_limits<double>::infinity(); // the lowest acc the up ramp breaks
    double accDown = std::numeric_limits<double>::infinity();
    // The stretch that allows the least of what a ramp breaks there.
    std::size_t weakest = 0;
    double weakestAcc = std::numeric_limits<double>::infinity();
};

template <typename Stretches>
class Planner {
public:
    // The stretches as planning reads them (StretchesOf, CompactStretches).
    Planner(const Stretches& stretches, const PathRunProfile::AxesTurns& axes) : m_Stretches(stretches), m_Axes(axes)
    {
        const std::size_t n = stretches.Size();
        m_BlockCap.assign((n + CapBlock - 1) / CapBlock, std::numeric_limits<double>::infinity());
        m_Bindings = {{0, 0.0}, {n, 0.0}};
        m_Limits = {Fresh(0, n, [this](std::size_t k, double cap) {
            m_BlockCap[k / CapBlock] = std::min(m_BlockCap[k / CapBlock], cap);
        })};
    }

    // True when the rounds settled without the last ones' changes.
    bool Run()
    {
        bool cut = false;
        for (int round = 0; round < MostRounds; ++round) {
            Passes();
            const bool last = round + 2 >= MostRounds;
            if (!Round(last))
                return !cut;
            cut = cut || last;
        }
        return false;
    }

    std::size_t Count() const { return m_Bindings.size() - 1; }
    double StartOf(std::size_t i) const { return S(m_Bindings[i].node); }
    Shape ShapeOf(std::size_t i) const
    {
        return PlanShape(m_Bindings[i].v, m_Bindings[i + 1].v, Length(i), m_Limits[i]);
    }

private:
    // The speed node k allows: the lower of its stretches' (asked as
    // needed, not held: a long run has thousands of nodes).
    double NodeCap(std::size_t k) const
    {
        const double before = k > 0 ? m_Stretches.Cap(k - 1) : std::numeric_limits<double>::infinity();
        const double after = k < m_Stretches.Size() ? m_Stretches.Cap(k) : std::numeric_limits<double>::infinity();
        return std::min(before, after);
    }

    // The run's distance at node k.
    double S(std::size_t k) const { return k > 0 ? m_Stretches.End(k - 1) : 0.0; }

    double Length(std::size_t i) const { return S(m_Bindings[i + 1].node) - S(m_Bindings[i].node); }

    // A section from node a to node b as nothing has narrowed it yet;
    // onCap(k, cap) sees each stretch's cap on the way.
    SectionLimits Fresh(std::size_t a, std::size_t b) const
    {
        return Fresh(a, b, [](std::size_t, double) {});
    }
    template <typename OnCap>
    SectionLimits Fresh(std::size_t a, std::size_t b, OnCap onCap) const
    {
        SectionLimits limits;
        limits.accUp = 0.0;
        limits.jerk = std::numeric_limits<double>::infinity();
        limits.topCap = 0.0;
        EachLimits(a, b, [&](std::size_t from, std::size_t to) {
            limits.accUp = std::max(limits.accUp, m_Stretches.Acc(from));
            limits.jerk = std::min(limits.jerk, m_Stretches.Jerk(from));
            for (std::size_t k = from; k < to; ++k) {
                const double cap = m_Stretches.Cap(k);
                limits.topCap = std::max(limits.topCap, cap);
                onCap(k, cap);
            }
        });
        limits.accDown = limits.accUp;
        if (!std::isfinite(limits.jerk))
            limits.jerk = 0.0;
        return limits;
    }

    // fn(from, to) for each span of stretches [from, to) within [a, b)
    // that share their acceleration, jerk and axes, in order.
    template <typename Fn>
    void EachLimits(std::size_t a, std::size_t b, Fn fn) const
    {
        for (std::size_t k = a; k < b;) {
            const std::size_t to = std::min(b, m_Stretches.LimitsEnd(k));
            fn(k, to);
            k = to;
        }
    }

    // Speeds every section can change between, backwards then forwards.
    void Passes()
    {
        const std::size_t count = Count();
        for (std::size_t i = count; i-- > 0;) {
            Binding& from = m_Bindings[i];
            const Binding& to = m_Bindings[i + 1];
            if (from.v > to.v) {
                const double v = Reach(to.v, Length(i), m_Limits[i].accDown, m_Limits[i].jerk, from.v);
                if (v < from.v) {
                    from.v = v;
                    m_Limits[i].dirty = true;
                    if (i > 0)
                        m_Limits[i - 1].dirty = true;
                }
            }
        }
        for (std::size_t i = 0; i < count; ++i) {
            const Binding& from = m_Bindings[i];
            Binding& to = m_Bindings[i + 1];
            if (to.v > from.v) {
                const double v = Reach(from.v, Length(i), m_Limits[i].accUp, m_Limits[i].jerk, to.v);
                if (v < to.v) {
                    to.v = v;
                    m_Limits[i].dirty = true;
                    if (i + 1 < count)
                        m_Limits[i + 1].dirty = true;
                }
            }
        }
    }

    // Checks section i as shape plans it; withAcc: also the ramps'
    // accelerations. firstOnly (speeds alone): stops at the first stretch
    // that sees more speed than it allows (check.first names it).
    Check Inspect(std::size_t i, const Shape& shape, bool withAcc, bool firstOnly = false) const
    {
        Check check;
        const std::size_t a = m_Bindings[i].node;
        const std::size_t b = m_Bindings[i + 1].node;
        const double s0 = S(a);
        const double most = std::max(m_Limits[i].accUp, m_Limits[i].accDown);
        const double cruiseFrom = shape.up.length;
        const double cruiseTo = shape.length - shape.down.length;
        // Neighbouring stretches share a node: its speed and time are
        // looked up once (a ramp's time at a distance is a root search).
        double cachedAt = -1.0, cachedV = 0.0, cachedT = 0.0;
        Shape::Hints hints;
        const auto at = [&](double d, double& v, double& t) {
            if (d != cachedAt) {
                shape.At(d, cachedV, cachedT, &hints);
                cachedAt = d;
            }
            v = cachedV;
            t = cachedT;
        };
        // The stretches wholly within the cruise, [inA, inB), see its speed
        // and no ramp: only their speed is checked.
        const auto firstNot = [](std::size_t low, std::size_t high, const auto& holds) {
            while (low < high) {
                const std::size_t middle = low + (high - low) / 2;
                if (holds(middle))
                    low = middle + 1;
                else
                    high = middle;
            }
            return low;
        };
        // Stretch k sees more speed than it allows; true: stop here.
        const auto markSpeedBreak = [&](std::size_t k) {
            if (!check.speed)
                check.first = k;
            check.speed = true;
            check.last = k;
            return firstOnly;
        };
        const std::size_t inA = firstNot(a, b, [&](std::size_t k) { return S(k) - s0 < cruiseFrom; });
        const std::size_t inB = firstNot(inA, b, [&](std::size_t k) { return S(k + 1) - s0 <= cruiseTo; });
        for (std::size_t k = a; k < b; ++k) {
            const bool inCruise = k >= inA && k < inB;
            // Whole blocks of stretches that all allow the cruise are
            // passed over at once where only speeds count.
            if ((!withAcc || inCruise) && k % CapBlock == 0 && k + CapBlock <= (withAcc ? inB : b) &&
                m_BlockCap[k / CapBlock] * (1.0 + Slack) + Hair >= shape.top) {
                k += CapBlock - 1;
                continue;
            }
            if (inCruise) {
                const double cap = m_Stretches.Cap(k);
                if (cap * (1.0 + Slack) + Hair < shape.top) {
                    check.cruiseCap = std::min(check.cruiseCap, cap);
                    if (markSpeedBreak(k))
                        return check;
                }
                continue;
            }
            // Looked up once: what a stretch holds is read several times.
            const auto& stretch = m_Stretches.At(k);
            const double cap = stretch.cap;
            const double from = S(k) - s0;
            const double to = S(k + 1) - s0;
            // What a stretch leaves at the highest speed it may see holds
            // the change of speed it sees at any slower one too (where that
            // leaves no less): nothing breaks it that the ramps it lies on
            // cannot reach there, and its speeds and times need not be
            // looked up. A ramp holds its acceleration at most, and that
            // rises at most at the jerk from its start, which it left no
            // longer ago than at its start speed all along.
            const auto rampReach = [](const Ramp& ramp, double d) {
                return ramp.v0 > 0.0 ? std::min(ramp.acc, (1.0 + 1e-6) * ramp.jerk * d / ramp.v0) : ramp.acc;
            };
            const double reached = FallsWithSpeed(stretch)
                ? std::max(from < shape.up.length ? rampReach(shape.up, to) : 0.0,
                           to > cruiseTo ? rampReach(shape.down, shape.length - from) : 0.0)
                : most;
            const bool cruising = from <= cruiseTo && to >= cruiseFrom;
            // Off the cruise, the speed a ramp reaches d into it: no more
            // than its held acceleration or its jerk from its start give.
            const auto rampSpeed = [](const Ramp& ramp, double d) {
                const double held = std::sqrt(ramp.v0 * ramp.v0 + 2.0 * ramp.acc * d);
                return (1.0 + 1e-6) *
                    (ramp.v0 > 0.0 ? std::min(held, ramp.v0 + ramp.jerk * d * d / (2.0 * ramp.v0 * ramp.v0)) : held);
            };
            const double allowed = cap * (1.0 + Slack) + Hair;
            const bool speedOk = allowed >= shape.top ||
                (!cruising &&
                 allowed >= std::max(from < shape.up.length ? rampSpeed(shape.up, to) : 0.0,
                                     to > cruiseTo ? rampSpeed(shape.down, shape.length - from) : 0.0));
            const bool accOk = !withAcc || Left(stretch, std::min(shape.top, cap)) * (1.0 + Slack) + Hair >= reached;
            if (speedOk && accOk)
                continue;
            double vFrom = 0.0, tFrom = 0.0, vTo = 0.0, tTo = 0.0;
            if (withAcc || !cruising) {
                at(from, vFrom, tFrom);
                at(to, vTo, tTo);
            }
            if (!speedOk) {
                const double fastest = cruising ? shape.top : std::max(vFrom, vTo);
                if (fastest > cap * (1.0 + Slack) + Hair && markSpeedBreak(k))
                    return check;
            }
            if (!accOk) {
                // What the turn takes at the stretch's highest speed leaves
                // the rest for the change of speed (a speed beyond the
                // stretch's own is the speed check's to mend).
                const double fastest = std::min(cruising ? shape.top : std::max(vFrom, vTo), cap);
                const double left = Left(stretch, fastest);
                const double limit = left * (1.0 + Slack) + Hair;
                bool broken = false;
                if (from < shape.up.length &&
                    shape.up.MostAcceleration(tFrom, std::min(tTo, shape.up.seconds)) > limit) {
                    check.accUp = std::min(check.accUp, left);
                    broken = true;
                }
                const double downStart = shape.seconds - shape.down.seconds;
                if (to > cruiseTo &&
                    shape.down.MostAcceleration(shape.seconds - std::max(tTo, downStart),
                                                shape.seconds - std::max(tFrom, downStart)) > limit) {
                    check.accDown = std::min(check.accDown, left);
                    broken = true;
                }
                if (broken && left < check.weakestAcc) {
                    check.weakest = k;
                    check.weakestAcc = left;
                }
            }
        }
        return check;
    }

    // Section i checked for speeds with its cruise at most top.
    Check InspectAt(std::size_t i, double top, bool firstOnly = false) const
    {
        SectionLimits limits = m_Limits[i];
        limits.topCap = top;
        const Shape shape = PlanShape(m_Bindings[i].v, m_Bindings[i + 1].v, Length(i), limits);
        return Inspect(i, shape, false, firstOnly);
    }
    bool SpeedFits(std::size_t i, double top) const { return !InspectAt(i, top, true).speed; }

    // One round over the sections that need a look; false when nothing
    // changed. Last: the round makes every section that still breaks a
    // speed cruise at its lowest one.
    bool Round(bool last)
    {
        bool changed = false;
        std::vector<std::pair<std::size_t, std::vector<std::size_t>>> splits;
        for (std::size_t i = 0; i < Count(); ++i) {
            SectionLimits& limits = m_Limits[i];
            if (!limits.dirty)
                continue;
            limits.dirty = false;
            const Shape shape = ShapeOf(i);
            const Check check = Inspect(i, shape, true);
            // Speeds first: the ramps of a section that runs too fast change
            // with it. Then gentler ramps; the passes keep the speeds at the
            // section's ends within what they can reach, and the next round
            // looks again.
            if (!check.speed) {
                // A stretch that allows far less acceleration or jerk than
                // the others holds only its own part of the section: binding
                // points round it, where that saves time over ramps as
                // gentle as it asks along the whole section.
                Check weak = check;
                const std::vector<std::size_t> nodes = WeakNodes(i, weak);
                if (!last && !nodes.empty() &&
                    SplitSeconds(i, nodes, &weak) < GentlerSeconds(i, check) * (1.0 - Gain)) {
                    splits.emplace_back(i, nodes);
                    changed = true;
                    limits.dirty = true;
                    continue;
                }
                if (check.accUp < limits.accUp || check.accDown < limits.accDown) {
                    limits.accUp = std::min(limits.accUp, check.accUp);
                    limits.accDown = std::min(limits.accDown, check.accDown);
                    limits.dirty = true;
                    changed = true;
                }
                continue;
            }
            changed = true;
            limits.dirty = true;
            const double vStart = m_Bindings[i].v;
            const double vEnd = m_Bindings[i + 1].v;
            const double floor = std::max(vStart, vEnd);
            if (last) {
                Flatten(i);
                continue;
            }
            // Lower the cruise until it fits, or set a binding point at the
            // lowest speed the breaking stretches allow.
            const bool lowFits = SpeedFits(i, floor);
            // A section whose ends lie only a hair above the speed of a
            // stretch it breaks even at its slowest starts and ends at that
            // speed.
            if (!lowFits) {
                const Check slowest = InspectAt(i, floor);
                double lowest = std::numeric_limits<double>::infinity();
                for (std::size_t k = slowest.first; slowest.speed && k <= slowest.last; ++k)
                    lowest = std::min(lowest, m_Stretches.Cap(k));
                if (std::isfinite(lowest) && lowest >= floor * (1.0 - Plateau)) {
                    m_Bindings[i].v = std::min(m_Bindings[i].v, lowest);
                    m_Bindings[i + 1].v = std::min(m_Bindings[i + 1].v, lowest);
                    if (i > 0)
                        m_Limits[i - 1].dirty = true;
                    if (i + 1 < Count())
                        m_Limits[i + 1].dirty = true;
                    continue;
                }
            }
            const std::vector<std::size_t> nodes = SplitNodes(i, check);
            const double splitSeconds = SplitSeconds(i, nodes);
            // A stretch the cruise breaks is broken by every lower cruise
            // above its speed (the cruise only grows as the ramps shorten):
            // the lowered cruise takes at least the time of one at that
            // speed. Where the binding points save time over that too, the
            // search for the lowered cruise is left out.
            SectionLimits narrowed = limits;
            narrowed.topCap = std::max(floor, std::min(shape.top, check.cruiseCap * (1.0 + Slack) + Hair));
            const bool splitWins = lowFits && !nodes.empty() &&
                splitSeconds < PlanShape(vStart, vEnd, Length(i), narrowed).seconds * (1.0 - Gain);
            const double lowered = lowFits && !splitWins
                ? Largest(
                      floor, shape.top, [&](double top) { return SpeedFits(i, top); }, 1e-6)
                : floor;
            double lowerSeconds = std::numeric_limits<double>::infinity();
            if (lowFits && !splitWins) {
                narrowed.topCap = lowered;
                lowerSeconds = PlanShape(vStart, vEnd, Length(i), narrowed).seconds;
            }
            if (splitWins || (!nodes.empty() && splitSeconds < lowerSeconds * (1.0 - Gain))) {
                splits.emplace_back(i, nodes);
            } else if (lowFits) {
                // Checked once more next round: the ramps to the lower
                // cruise may still change speed too fast somewhere.
                limits.topCap = lowered;
            } else {
                Flatten(i);
            }
        }
        // New binding points, from the last section on so that the indices
        // of the ones before stay.
        for (auto it = splits.rbegin(); it != splits.rend(); ++it) {
            const std::size_t i = it->first;
            const std::vector<std::size_t>& nodes = it->second;
            const std::size_t end = m_Bindings[i + 1].node;
            const SectionLimits parent = m_Limits[i];
            std::vector<Binding> added;
            std::vector<SectionLimits> limits;
            std::size_t from = m_Bindings[i].node;
            for (const std::size_t node : nodes) {
                added.push_back({node, NodeCap(node)});
                SectionLimits fresh = Fresh(from, node);
                if (from == m_Bindings[i].node)
                    fresh.accUp = std::min(fresh.accUp, parent.accUp);
                limits.push_back(fresh);
                from = node;
            }
            SectionLimits tail = Fresh(from, end);
            tail.accDown = std::min(tail.accDown, parent.accDown);
            limits.push_back(tail);
            m_Bindings.insert(m_Bindings.begin() + static_cast<std::ptrdiff_t>(i + 1), added.begin(), added.end());
            m_Limits.erase(m_Limits.begin() + static_cast<std::ptrdiff_t>(i));
            m_Limits.insert(m_Limits.begin() + static_cast<std::ptrdiff_t>(i), limits.begin(), limits.end());
        }
        return changed;
    }

    // Where a section that breaks a speed takes binding points: at the low
    // stretches among the breaking stretches' nodes inside the section
    // (nodes within Plateau of the lowest there, side by side: a corner's
    // apex, a slower line). The first and the last keep their outer ends
    // (a lone one both), where the ramps from the section's ends meet them;
    // every one between them is bound at the ends of its own lowest level,
    // which the profile passes between two others. A run of like corners
    // so binds all its corners at once: one after the other from the run's
    // ends, a node a round towards each apex, a hundred corners ran out of
    // rounds.
    std::vector<std::size_t> SplitNodes(std::size_t i, const Check& check) const
    {
        const std::size_t a = m_Bindings[i].node;
        const std::size_t b = m_Bindings[i + 1].node;
        const std::size_t from = std::max(check.first, a + 1);
        const std::size_t to = std::min(check.last + 1, b - 1);
        if (b < a + 2 || from > to)
            return {};
        // Walked in order, each stretch's speed looked up once (a node's is
        // the lower of its two stretches').
        const auto eachNodeCap = [&](const auto& fn) {
            double before = m_Stretches.Cap(from - 1);
            for (std::size_t k = from; k <= to; ++k) {
                const double after = m_Stretches.Cap(k);
                fn(k, std::min(before, after));
                before = after;
            }
        };
        double lowest = std::numeric_limits<double>::infinity();
        eachNodeCap([&](std::size_t, double cap) { lowest = std::min(lowest, cap); });
        // The low stretches, each from its first node to its last.
        std::vector<std::pair<std::size_t, std::size_t>> stretches;
        std::size_t lowFrom = to + 1;
        eachNodeCap([&](std::size_t k, double cap) {
            if (cap <= lowest * (1.0 + Plateau) + Hair) {
                if (lowFrom > to)
                    lowFrom = k;
                if (k == to)
                    stretches.emplace_back(lowFrom, k);
            } else if (lowFrom <= to) {
                stretches.emplace_back(lowFrom, k - 1);
                lowFrom = to + 1;
            }
        });
        // Keep only nodes at a distance from the section's ends.
        std::vector<std::size_t> nodes;
        const auto keep = [&](std::size_t k) {
            if (S(k) - S(a) > Hair && S(b) - S(k) > Hair && (nodes.empty() || nodes.back() < k))
                nodes.push_back(k);
        };
        for (std::size_t n = 0; n < stretches.size(); ++n) {
            const auto [first, last] = stretches[n];
            double least = NodeCap(first);
            for (std::size_t k = first + 1; k <= last; ++k)
                least = std::min(least, NodeCap(k));
            std::size_t left = last;
            std::size_t right = first;
            for (std::size_t k = first; k <= last; ++k) {
                if (NodeCap(k) <= least * (1.0 + Slack) + Hair) {
                    left = std::min(left, k);
                    right = std::max(right, k);
                }
            }
            keep(n == 0 ? first : left);
            keep(n + 1 == stretches.size() ? last : right);
        }
        return nodes;
    }

    // Where a section whose ramps break a stretch's acceleration takes
    // binding points: either end of the weakest such stretch inside it,
    // where that stretch allows less than WeakShare of what the section's
    // other stretches do (a short slow turn or reorientation at the start
    // of a long run would otherwise hold every ramp of the run to its
    // limits).
    // Without such a stretch, the one whose jerk (which holds the whole
    // section's ramps) lies below WeakShare of the others' (check then
    // names it).
    std::vector<std::size_t> WeakNodes(std::size_t i, Check& check) const
    {
        constexpr double WeakShare = 0.25;
        const std::size_t a = m_Bindings[i].node;
        const std::size_t b = m_Bindings[i + 1].node;
        if (b < a + 2)
            return {};
        bool weak = false;
        // A span of like stretches counts as the others' unless the one
        // left out is all of it.
        const auto beside = [](std::size_t from, std::size_t to, std::size_t left) {
            return left < from || left >= to || to - from > 1;
        };
        if (std::isfinite(check.weakestAcc) && check.weakest >= a && check.weakest < b) {
            double others = 0.0;
            EachLimits(a, b, [&](std::size_t from, std::size_t to) {
                if (beside(from, to, check.weakest))
                    others = std::max(others, m_Stretches.Acc(from));
            });
            weak = check.weakestAcc < WeakShare * others;
        }
        if (!weak) {
            // The first stretch of the softest jerk.
            std::size_t softest = a;
            double softestJerk = m_Stretches.Jerk(a);
            EachLimits(a, b, [&](std::size_t from, std::size_t) {
                const double jerk = m_Stretches.Jerk(from);
                if (jerk < softestJerk) {
                    softest = from;
                    softestJerk = jerk;
                }
            });
            double others = std::numeric_limits<double>::infinity();
            EachLimits(a, b, [&](std::size_t from, std::size_t to) {
                if (beside(from, to, softest))
                    others = std::min(others, m_Stretches.Jerk(from));
            });
            if (!(softestJerk < WeakShare * others))
                return {};
            check.weakest = softest;
            check.weakestAcc = m_Stretches.Acc(softest);
        }
        std::vector<std::size_t> nodes;
        for (const std::size_t k : {check.weakest, check.weakest + 1})
            if (k > a && k < b && S(k) - S(a) > Hair && S(b) - S(k) > Hair)
                nodes.push_back(k);
        return nodes;
    }

    // Section i as planned with the gentler ramps check asks for.
    double GentlerSeconds(std::size_t i, const Check& check) const
    {
        SectionLimits narrowed = m_Limits[i];
        narrowed.accUp = std::min(narrowed.accUp, check.accUp);
        narrowed.accDown = std::min(narrowed.accDown, check.accDown);
        return PlanShape(m_Bindings[i].v, m_Bindings[i + 1].v, Length(i), narrowed).seconds;
    }

    // A hopeful estimate of section i split at nodes: each part as fast as
    // its length allows, from speeds the ramps can reach. With weak (a
    // check that broke a stretch's acceleration), each part with the
    // limits of its own stretches, the weakest stretch's part as gentle as
    // the check asks; otherwise all with the section's.
    double SplitSeconds(std::size_t i, const std::vector<std::size_t>& nodes, const Check* weak = nullptr) const
    {
        if (nodes.empty())
            return std::numeric_limits<double>::infinity();
        std::vector<Binding> chain;
        chain.push_back(m_Bindings[i]);
        for (const std::size_t node : nodes)
            chain.push_back({node, NodeCap(node)});
        chain.push_back(m_Bindings[i + 1]);
        std::vector<SectionLimits> parts(chain.size() - 1, m_Limits[i]);
        if (weak != nullptr) {
            for (std::size_t k = 0; k + 1 < chain.size(); ++k) {
                parts[k] = Fresh(chain[k].node, chain[k + 1].node);
                if (weak->weakest >= chain[k].node && weak->weakest < chain[k + 1].node) {
                    parts[k].accUp = std::min(parts[k].accUp, weak->weakestAcc);
                    parts[k].accDown = std::min(parts[k].accDown, weak->weakestAcc);
                }
            }
            parts.front().accUp = std::min(parts.front().accUp, m_Limits[i].accUp);
            parts.back().accDown = std::min(parts.back().accDown, m_Limits[i].accDown);
        }
        for (std::size_t k = chain.size() - 1; k-- > 0;)
            if (chain[k].v > chain[k + 1].v)
                chain[k].v = Reach(chain[k + 1].v, S(chain[k + 1].node) - S(chain[k].node), parts[k].accDown,
                                   parts[k].jerk, chain[k].v);
        for (std::size_t k = 0; k + 1 < chain.size(); ++k)
            if (chain[k + 1].v > chain[k].v)
                chain[k + 1].v = Reach(chain[k].v, S(chain[k + 1].node) - S(chain[k].node), parts[k].accUp,
                                       parts[k].jerk, chain[k + 1].v);
        double seconds = 0.0;
        for (std::size_t k = 0; k + 1 < chain.size(); ++k)
            seconds += PlanShape(chain[k].v, chain[k + 1].v, S(chain[k + 1].node) - S(chain[k].node), parts[k]).seconds;
        return seconds;
    }

    double LowestCap(std::size_t i) const
    {
        double lowest = std::numeric_limits<double>::infinity();
        for (std::size_t k = m_Bindings[i].node; k < m_Bindings[i + 1].node; ++k)
            lowest = std::min(lowest, m_Stretches.Cap(k));
        return lowest;
    }

    // Section i cruises at the lowest speed its stretches allow, its ends
    // no faster.
    void Flatten(std::size_t i)
    {
        const double lowest = LowestCap(i);
        if (!std::isfinite(lowest))
            return;
        m_Bindings[i].v = std::min(m_Bindings[i].v, lowest);
        m_Bindings[i + 1].v = std::min(m_Bindings[i + 1].v, lowest);
        m_Limits[i].topCap = lowest;
        if (i > 0)
            m_Limits[i - 1].dirty = true;
        if (i + 1 < Count())
            m_Limits[i + 1].dirty = true;
    }

    // Whether what a stretch leaves for the change of speed only falls as
    // the speed rises (a turn's share grows with the speed squared).
    bool FallsWithSpeed(const PathRunProfile::Stretch& stretch) const
    {
        const int axes = stretch.axes;
        return axes < 0 || static_cast<std::size_t>(axes) >= m_Axes.Size() ||
            m_Axes.FallsWithSpeed(static_cast<std::size_t>(axes));
    }

    // The change of speed a stretch leaves at speed v.
    double Left(const PathRunProfile::Stretch& stretch, double v) const
    {
        const int axes = stretch.axes;
        const double acc = stretch.acc;
        if (axes >= 0 && static_cast<std::size_t>(axes) < m_Axes.Size())
            return std::min(acc, m_Axes.Left(static_cast<std::size_t>(axes), v));
        const double turn = v * v * stretch.turn;
        return std::sqrt(std::max(0.0, acc * acc - turn * turn));
    }

    const Stretches& m_Stretches;
    const PathRunProfile::AxesTurns& m_Axes;
    // The lowest speed the stretches of each block of CapBlock allow.
    static constexpr std::size_t CapBlock = 32;
    std::vector<double> m_BlockCap;
    std::vector<Binding> m_Bindings;
    std::vector<SectionLimits> m_Limits; // per section
};

} // namespace Zorvan::Programs::RunPlanning
