#include "programs/PathRunProfile.h"

#include "core/StringUtils.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Zorvan::Programs {

namespace {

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

} // namespace

// ---- Ramp ----------------------------------------------------------------------

PathRunProfile::Ramp PathRunProfile::Ramp::Make(double v0, double v1, double acc, double jerk)
{
    Ramp ramp;
    ramp.v0 = v0;
    ramp.gain = std::max(0.0, v1 - v0);
    ramp.jerk = jerk;
    if (!(ramp.gain > 0.0) || !(acc > 0.0) || !(jerk > 0.0))
        return ramp;
    // Velocity limit: the two jerk phases alone reach the gain below acc.
    if (ramp.gain < acc * acc / jerk) {
        ramp.t0 = std::sqrt(ramp.gain / jerk);
        ramp.acc = jerk * ramp.t0;
        ramp.t1 = 0.0;
    } else {
        ramp.t0 = acc / jerk;
        ramp.acc = acc;
        ramp.t1 = ramp.gain / acc - ramp.t0;
    }
    ramp.seconds = 2.0 * ramp.t0 + ramp.t1;
    double v = 0.0;
    double a = 0.0;
    ramp.At(ramp.seconds, ramp.length, v, a);
    return ramp;
}

void PathRunProfile::Ramp::At(double tau, double& s, double& v, double& a) const
{
    tau = std::clamp(tau, 0.0, seconds);
    const double j = jerk;
    if (tau <= t0) {
        a = j * tau;
        v = v0 + j * tau * tau / 2.0;
        s = v0 * tau + j * tau * tau * tau / 6.0;
        return;
    }
    const double s0 = v0 * t0 + j * t0 * t0 * t0 / 6.0;
    const double w0 = v0 + j * t0 * t0 / 2.0;
    if (tau <= t0 + t1) {
        const double x = tau - t0;
        a = acc;
        v = w0 + acc * x;
        s = s0 + w0 * x + acc * x * x / 2.0;
        return;
    }
    const double s1 = s0 + w0 * t1 + acc * t1 * t1 / 2.0;
    const double w1 = w0 + acc * t1;
    const double x = tau - t0 - t1;
    a = acc - j * x;
    v = w1 + acc * x - j * x * x / 2.0;
    s = s1 + w1 * x + acc * x * x / 2.0 - j * x * x * x / 6.0;
}

namespace {

using RampPoint = PathRunProfile::RampPoint;

// The time (s) at which ramp has covered s, the search starting at
// point's time where that lies within the ramp (a time near the answer, as
// the one found for a distance close by), as Ramp::TimeOf; point then
// holds where it ended.
double TimeFrom(const PathRunProfile::Ramp& ramp, double s, RampPoint& point)
{
    const double length = ramp.length;
    const double seconds = ramp.seconds;
    const RampPoint start = point;
    point.looked = false;
    if (!(s > 0.0)) {
        point.tau = 0.0;
        return 0.0;
    }
    if (s >= length) {
        point.tau = seconds;
        return seconds;
    }
    // Newton's method inside a bracket that bisection keeps.
    double low = 0.0;
    double high = seconds;
    const bool fromStart = start.tau >= 0.0 && start.tau <= seconds;
    double tau = fromStart          ? start.tau
        : ramp.v0 + ramp.gain > 0.0 ? std::clamp(s / (ramp.v0 + 0.5 * ramp.gain), low, high)
                                    : 0.5 * seconds;
    for (int i = 0; i < 80; ++i) {
        double at = 0.0;
        double v = 0.0;
        double a = 0.0;
        if (i == 0 && fromStart && start.looked) {
            at = start.s;
            v = start.v;
        } else {
            ramp.At(tau, at, v, a);
        }
        const double f = at - s;
        if (std::fabs(f) <= 1e-12 * (1.0 + length)) {
            point = {tau, at, v, true};
            return tau;
        }
        (f > 0.0 ? high : low) = tau;
        const double next = v > 0.0 ? tau - f / v : 0.5 * (low + high);
        tau = next > low && next < high ? next : 0.5 * (low + high);
        if (high - low <= 1e-15 * (1.0 + seconds))
            break;
    }
    point.tau = tau;
    return tau;
}

double TimeFrom(const PathRunProfile::Ramp& ramp, double s, double hint)
{
    RampPoint point;
    point.tau = hint;
    return TimeFrom(ramp, s, point);
}

} // namespace

double PathRunProfile::Ramp::TimeOf(double s) const { return TimeFrom(*this, s, -1.0); }

double PathRunProfile::Ramp::MostAcceleration(double ta, double tb) const
{
    if (!(gain > 0.0))
        return 0.0;
    ta = std::clamp(ta, 0.0, seconds);
    tb = std::clamp(tb, 0.0, seconds);
    // Rises to acc, holds it, falls: the largest value lies where the span
    // comes nearest the hold.
    if (tb < t0)
        return jerk * tb;
    if (ta > t0 + t1)
        return acc - jerk * (ta - t0 - t1);
    return acc;
}

// ---- Section ----------------------------------------------------------------------

void PathRunProfile::Section::At(double tau, double& s, double& v, double& a) const
{
    const double cruiseSeconds = top > 0.0 ? cruise / top : 0.0;
    if (tau <= up.seconds) {
        up.At(tau, s, v, a);
        return;
    }
    if (tau <= up.seconds + cruiseSeconds) {
        s = up.length + top * (tau - up.seconds);
        v = top;
        a = 0.0;
        return;
    }
    const double back = std::max(0.0, seconds - tau);
    double sd = 0.0;
    down.At(back, sd, v, a);
    s = length - sd;
    a = -a;
}

double PathRunProfile::Section::TimeOf(double s, RampPoint* upFrom, RampPoint* downFrom) const
{
    RampPoint fresh;
    if (s <= up.length)
        return TimeFrom(up, s, upFrom != nullptr ? *upFrom : fresh);
    if (s <= up.length + cruise)
        return up.seconds + (top > 0.0 ? (s - up.length) / top : 0.0);
    return seconds - TimeFrom(down, length - s, downFrom != nullptr ? *downFrom : fresh);
}

// ---- Planning ---------------------------------------------------------------------

namespace {

using Ramp = PathRunProfile::Ramp;
using Stretch = PathRunProfile::Stretch;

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
            const double tau = TimeFrom(ramp, d, point);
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
double Reach(double from, double d, double acc, double jerk, double cap)
{
    if (!(cap > from))
        return cap;
    return Largest(from, cap, [&](double v) { return Ramp::Make(from, v, acc, jerk).length <= d; });
}

Shape PlanShape(double vStart, double vEnd, double d, const SectionLimits& limits)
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

class Planner {
public:
    Planner(const std::vector<Stretch>& stretches, const std::vector<PathRunProfile::AxesTurn>& axes)
        : m_Stretches(stretches), m_Axes(axes)
    {
        const std::size_t n = stretches.size();
        m_S.assign(n + 1, 0.0);
        for (std::size_t k = 0; k < n; ++k)
            m_S[k + 1] = m_S[k] + stretches[k].length;
        m_NodeCap.assign(n + 1, 0.0);
        for (std::size_t k = 0; k <= n; ++k) {
            const double before = k > 0 ? stretches[k - 1].cap : std::numeric_limits<double>::infinity();
            const double after = k < n ? stretches[k].cap : std::numeric_limits<double>::infinity();
            m_NodeCap[k] = std::min(before, after);
        }
        m_BlockCap.assign((n + CapBlock - 1) / CapBlock, std::numeric_limits<double>::infinity());
        for (std::size_t k = 0; k < n; ++k)
            m_BlockCap[k / CapBlock] = std::min(m_BlockCap[k / CapBlock], stretches[k].cap);
        m_AxesFall.reserve(axes.size());
        for (const PathRunProfile::AxesTurn& turn : axes)
            m_AxesFall.push_back(
                std::all_of(turn.across.begin(), turn.across.end(), [](double c) { return c >= 0.0; }));
        m_Bindings = {{0, 0.0}, {n, 0.0}};
        m_Limits = {Fresh(0, n)};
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
    double StartOf(std::size_t i) const { return m_S[m_Bindings[i].node]; }
    Shape ShapeOf(std::size_t i) const
    {
        return PlanShape(m_Bindings[i].v, m_Bindings[i + 1].v, Length(i), m_Limits[i]);
    }

private:
    double Length(std::size_t i) const { return m_S[m_Bindings[i + 1].node] - m_S[m_Bindings[i].node]; }

    // A section from node a to node b as nothing has narrowed it yet.
    SectionLimits Fresh(std::size_t a, std::size_t b) const
    {
        SectionLimits limits;
        limits.accUp = 0.0;
        limits.jerk = std::numeric_limits<double>::infinity();
        limits.topCap = 0.0;
        for (std::size_t k = a; k < b; ++k) {
            limits.accUp = std::max(limits.accUp, m_Stretches[k].acc);
            limits.jerk = std::min(limits.jerk, m_Stretches[k].jerk);
            limits.topCap = std::max(limits.topCap, m_Stretches[k].cap);
        }
        limits.accDown = limits.accUp;
        if (!std::isfinite(limits.jerk))
            limits.jerk = 0.0;
        return limits;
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
        const double s0 = m_S[a];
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
        const std::size_t inA = firstNot(a, b, [&](std::size_t k) { return m_S[k] - s0 < cruiseFrom; });
        const std::size_t inB = firstNot(inA, b, [&](std::size_t k) { return m_S[k + 1] - s0 <= cruiseTo; });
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
                if (m_Stretches[k].cap * (1.0 + Slack) + Hair < shape.top) {
                    check.cruiseCap = std::min(check.cruiseCap, m_Stretches[k].cap);
                    if (markSpeedBreak(k))
                        return check;
                }
                continue;
            }
            const Stretch& stretch = m_Stretches[k];
            const double from = m_S[k] - s0;
            const double to = m_S[k + 1] - s0;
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
            const double reached = FallsWithSpeed(k)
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
            const double allowed = stretch.cap * (1.0 + Slack) + Hair;
            const bool speedOk = allowed >= shape.top ||
                (!cruising &&
                 allowed >= std::max(from < shape.up.length ? rampSpeed(shape.up, to) : 0.0,
                                     to > cruiseTo ? rampSpeed(shape.down, shape.length - from) : 0.0));
            const bool accOk = !withAcc || Left(k, std::min(shape.top, stretch.cap)) * (1.0 + Slack) + Hair >= reached;
            if (speedOk && accOk)
                continue;
            double vFrom = 0.0, tFrom = 0.0, vTo = 0.0, tTo = 0.0;
            if (withAcc || !cruising) {
                at(from, vFrom, tFrom);
                at(to, vTo, tTo);
            }
            if (!speedOk) {
                const double fastest = cruising ? shape.top : std::max(vFrom, vTo);
                if (fastest > stretch.cap * (1.0 + Slack) + Hair && markSpeedBreak(k))
                    return check;
            }
            if (!accOk) {
                // What the turn takes at the stretch's highest speed leaves
                // the rest for the change of speed (a speed beyond the
                // stretch's own is the speed check's to mend).
                const double fastest = std::min(cruising ? shape.top : std::max(vFrom, vTo), stretch.cap);
                const double left = Left(k, fastest);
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
                    lowest = std::min(lowest, m_Stretches[k].cap);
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
                added.push_back({node, m_NodeCap[node]});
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
        double lowest = std::numeric_limits<double>::infinity();
        for (std::size_t k = from; k <= to; ++k)
            lowest = std::min(lowest, m_NodeCap[k]);
        const auto low = [&](std::size_t k) { return m_NodeCap[k] <= lowest * (1.0 + Plateau) + Hair; };
        // The low stretches, each from its first node to its last.
        std::vector<std::pair<std::size_t, std::size_t>> stretches;
        for (std::size_t k = from; k <= to; ++k) {
            if (!low(k))
                continue;
            std::size_t end = k;
            while (end < to && low(end + 1))
                ++end;
            stretches.emplace_back(k, end);
            k = end;
        }
        // Keep only nodes at a distance from the section's ends.
        std::vector<std::size_t> nodes;
        const auto keep = [&](std::size_t k) {
            if (m_S[k] - m_S[a] > Hair && m_S[b] - m_S[k] > Hair && (nodes.empty() || nodes.back() < k))
                nodes.push_back(k);
        };
        for (std::size_t n = 0; n < stretches.size(); ++n) {
            const auto [first, last] = stretches[n];
            double least = m_NodeCap[first];
            for (std::size_t k = first + 1; k <= last; ++k)
                least = std::min(least, m_NodeCap[k]);
            std::size_t left = last;
            std::size_t right = first;
            for (std::size_t k = first; k <= last; ++k) {
                if (m_NodeCap[k] <= least * (1.0 + Slack) + Hair) {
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
        if (std::isfinite(check.weakestAcc) && check.weakest >= a && check.weakest < b) {
            double others = 0.0;
            for (std::size_t k = a; k < b; ++k)
                if (k != check.weakest)
                    others = std::max(others, m_Stretches[k].acc);
            weak = check.weakestAcc < WeakShare * others;
        }
        if (!weak) {
            std::size_t softest = a;
            for (std::size_t k = a; k < b; ++k)
                if (m_Stretches[k].jerk < m_Stretches[softest].jerk)
                    softest = k;
            double others = std::numeric_limits<double>::infinity();
            for (std::size_t k = a; k < b; ++k)
                if (k != softest)
                    others = std::min(others, m_Stretches[k].jerk);
            if (!(m_Stretches[softest].jerk < WeakShare * others))
                return {};
            check.weakest = softest;
            check.weakestAcc = m_Stretches[softest].acc;
        }
        std::vector<std::size_t> nodes;
        for (const std::size_t k : {check.weakest, check.weakest + 1})
            if (k > a && k < b && m_S[k] - m_S[a] > Hair && m_S[b] - m_S[k] > Hair)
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
            chain.push_back({node, m_NodeCap[node]});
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
                chain[k].v = Reach(chain[k + 1].v, m_S[chain[k + 1].node] - m_S[chain[k].node], parts[k].accDown,
                                   parts[k].jerk, chain[k].v);
        for (std::size_t k = 0; k + 1 < chain.size(); ++k)
            if (chain[k + 1].v > chain[k].v)
                chain[k + 1].v = Reach(chain[k].v, m_S[chain[k + 1].node] - m_S[chain[k].node], parts[k].accUp,
                                       parts[k].jerk, chain[k + 1].v);
        double seconds = 0.0;
        for (std::size_t k = 0; k + 1 < chain.size(); ++k)
            seconds +=
                PlanShape(chain[k].v, chain[k + 1].v, m_S[chain[k + 1].node] - m_S[chain[k].node], parts[k]).seconds;
        return seconds;
    }

    double LowestCap(std::size_t i) const
    {
        double lowest = std::numeric_limits<double>::infinity();
        for (std::size_t k = m_Bindings[i].node; k < m_Bindings[i + 1].node; ++k)
            lowest = std::min(lowest, m_Stretches[k].cap);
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

    // Whether what stretch k leaves for the change of speed only falls as
    // the speed rises (a turn's share grows with the speed squared).
    bool FallsWithSpeed(std::size_t k) const
    {
        const int axes = m_Stretches[k].axes;
        return axes < 0 || static_cast<std::size_t>(axes) >= m_Axes.size() ||
            m_AxesFall[static_cast<std::size_t>(axes)];
    }

    // The change of speed stretch k leaves at speed v.
    double Left(std::size_t k, double v) const
    {
        const Stretch& stretch = m_Stretches[k];
        if (stretch.axes >= 0 && static_cast<std::size_t>(stretch.axes) < m_Axes.size())
            return std::min(stretch.acc, m_Axes[static_cast<std::size_t>(stretch.axes)].Left(v));
        const double turn = v * v * stretch.turn;
        return std::sqrt(std::max(0.0, stretch.acc * stretch.acc - turn * turn));
    }

    const std::vector<Stretch>& m_Stretches;
    const std::vector<PathRunProfile::AxesTurn>& m_Axes;
    std::vector<char> m_AxesFall; // per AxesTurn: FallsWithSpeed
    std::vector<double> m_S; // node distances
    std::vector<double> m_NodeCap; // the speed each node allows
    // The lowest speed the stretches of each block of CapBlock allow.
    static constexpr std::size_t CapBlock = 32;
    std::vector<double> m_BlockCap;
    std::vector<Binding> m_Bindings;
    std::vector<SectionLimits> m_Limits; // per section
};

} // namespace

double PathRunProfile::AxesTurn::Left(double v) const
{
    double left = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < along.size(); ++j) {
        const double rest = limit[j] - across[j] * v * v;
        if (along[j] > 1e-12)
            left = std::min(left, std::max(0.0, rest) / along[j]);
        else if (rest < 0.0)
            left = 0.0;
    }
    return left;
}

void PathRunProfile::Plan(const std::vector<Stretch>& stretches, const std::vector<AxesTurn>& axes)
{
    m_Sections.clear();
    m_StartMs.clear();
    m_Length = 0.0;
    m_DurationMs = 0.0;
    m_Settled = true;
    for (std::size_t k = 0; k < stretches.size(); ++k) {
        const Stretch& s = stretches[k];
        if (!std::isfinite(s.length) || s.length < 0.0)
            throw std::invalid_argument(
                StringUtils::Format("PathRunProfile: stretch %d has no length", static_cast<int>(k)));
        if (s.length > 0.0 && (!(s.cap > 0.0) || !(s.acc > 0.0) || !(s.jerk > 0.0) || std::isnan(s.cap)))
            throw std::invalid_argument(
                StringUtils::Format("PathRunProfile: stretch %d allows no speed, acceleration or jerk",
                                    static_cast<int>(k)));
        m_Length += s.length;
    }
    if (!(m_Length > 0.0))
        return;
    // Stretches without length hold nothing; a turn always leaves some of
    // the acceleration for the change of speed.
    std::vector<Stretch> moving;
    moving.reserve(stretches.size());
    for (Stretch s : stretches) {
        if (!(s.length > 0.0))
            continue;
        if (s.turn > 0.0 && s.axes < 0)
            s.cap = std::min(s.cap, std::sqrt(0.99 * s.acc / s.turn));
        moving.push_back(s);
    }
    Planner planner(moving, axes);
    m_Settled = planner.Run();
    double t = 0.0;
    for (std::size_t i = 0; i < planner.Count(); ++i) {
        const Shape shape = planner.ShapeOf(i);
        Section section;
        section.s0 = planner.StartOf(i);
        section.t0 = t;
        section.length = shape.length;
        section.top = shape.top;
        section.up = shape.up;
        section.down = shape.down;
        section.cruise = shape.cruise;
        section.seconds = shape.seconds;
        if (!std::isfinite(section.seconds))
            throw std::invalid_argument("PathRunProfile: the run cannot be taken in a finite time");
        m_Sections.push_back(section);
        m_StartMs.push_back(t * 1000.0);
        t += section.seconds;
    }
    m_DurationMs = t * 1000.0;
}

std::size_t PathRunProfile::IndexAtDistance(double s) const
{
    const auto after = std::upper_bound(m_Sections.begin(), m_Sections.end(), s,
                                        [](double d, const Section& section) { return d < section.s0; });
    return after == m_Sections.begin() ? 0 : static_cast<std::size_t>(after - m_Sections.begin()) - 1;
}

std::size_t PathRunProfile::IndexAtTime(double tMs) const
{
    const auto after = std::upper_bound(m_StartMs.begin(), m_StartMs.end(), tMs);
    return after == m_StartMs.begin() ? 0 : static_cast<std::size_t>(after - m_StartMs.begin()) - 1;
}

const PathRunProfile::Section& PathRunProfile::SectionAtDistance(double s) const
{
    return m_Sections[IndexAtDistance(s)];
}

std::shared_ptr<const PathRunProfile> PathRunProfile::Part(double fromMm, double toMm) const
{
    auto part = std::make_shared<PathRunProfile>();
    part->m_Length = m_Length;
    part->m_DurationMs = m_DurationMs;
    if (m_Sections.empty())
        return part;
    // The element's own times and lengths are floats: a section that
    // starts within a rounding of either end is kept too.
    const double fromMs = TimeAt(fromMm);
    const double toMs = TimeAt(toMm);
    const double marginMm = 1e-4 * std::fabs(toMm - fromMm) + 1e-6 * (1.0 + m_Length);
    const double marginMs = 1e-4 * std::fabs(toMs - fromMs) + 1e-6 * (1.0 + m_DurationMs);
    const std::size_t first = std::min(IndexAtDistance(fromMm - marginMm), IndexAtTime(fromMs - marginMs));
    const std::size_t last = std::max(IndexAtDistance(toMm + marginMm), IndexAtTime(toMs + marginMs));
    part->m_Sections.assign(m_Sections.begin() + static_cast<std::ptrdiff_t>(first),
                            m_Sections.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    part->m_StartMs.assign(m_StartMs.begin() + static_cast<std::ptrdiff_t>(first),
                           m_StartMs.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    return part;
}

double PathRunProfile::TimeAt(double s) const
{
    if (m_Sections.empty())
        return 0.0;
    s = std::clamp(s, 0.0, m_Length);
    const Section& section = SectionAtDistance(s);
    return (section.t0 + section.TimeOf(std::clamp(s - section.s0, 0.0, section.length))) * 1000.0;
}

double PathRunProfile::SpeedAt(double s) const
{
    if (m_Sections.empty())
        return 0.0;
    s = std::clamp(s, 0.0, m_Length);
    const Section& section = SectionAtDistance(s);
    double at = 0.0, v = 0.0, a = 0.0;
    section.At(section.TimeOf(std::clamp(s - section.s0, 0.0, section.length)), at, v, a);
    return v;
}

void PathRunProfile::TimeAndSpeedAt(double s, double& ms, double& v, Cursor& cursor) const
{
    ms = 0.0;
    v = 0.0;
    if (m_Sections.empty())
        return;
    s = std::clamp(s, 0.0, m_Length);
    std::size_t i = std::min(cursor.section, m_Sections.size() - 1);
    if (s < m_Sections[i].s0) {
        i = static_cast<std::size_t>(&SectionAtDistance(s) - m_Sections.data());
    } else {
        while (i + 1 < m_Sections.size() && !(s < m_Sections[i + 1].s0))
            ++i;
    }
    if (i != cursor.section) {
        cursor = Cursor{};
        cursor.section = i;
    }
    const Section& section = m_Sections[i];
    const double local = std::clamp(s - section.s0, 0.0, section.length);
    const double tau = section.TimeOf(local, &cursor.up, &cursor.down);
    ms = (section.t0 + tau) * 1000.0;
    // A time the up ramp's search found by a look at it has that look's
    // speed (At would look at the same ramp at the same time).
    if (local <= section.up.length && cursor.up.looked) {
        v = cursor.up.v;
        return;
    }
    double at = 0.0, a = 0.0;
    section.At(tau, at, v, a);
}

double PathRunProfile::DistanceAt(double tMs) const
{
    if (m_Sections.empty() || !(tMs > 0.0))
        return 0.0;
    if (tMs >= m_DurationMs)
        return m_Length;
    const Section& section = m_Sections[IndexAtTime(tMs)];
    double s = 0.0, v = 0.0, a = 0.0;
    section.At(tMs / 1000.0 - section.t0, s, v, a);
    return std::min(section.s0 + std::clamp(s, 0.0, section.length), m_Length);
}

double PathRunProfile::SlowestBetween(double s0, double s1, double share) const
{
    double slowest = std::numeric_limits<double>::infinity();
    double when = -1.0;
    for (std::size_t i = 1; i < m_Sections.size(); ++i) {
        const Section& section = m_Sections[i];
        if (!(section.s0 > s0) || !(section.s0 < s1))
            continue;
        if (section.up.v0 < slowest) {
            slowest = section.up.v0;
            when = section.t0 * 1000.0;
        }
    }
    if (when < 0.0)
        return -1.0;
    const double ends = std::min(SpeedAt(s0), SpeedAt(s1));
    return slowest < share * ends ? when : -1.0;
}

} // namespace Zorvan::Programs
