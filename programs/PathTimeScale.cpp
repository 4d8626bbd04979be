#include "programs/PathTimeScale.h"
#include "programs/PathVectors.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Zorvan::Programs {

namespace {

// The scaled path keeps the joints and the TCP this far inside their
// limits: the grid sees the path only at its points, and the cycle samples
// it in between.
constexpr double Margin = 0.96;
// A path whose grid keeps every limit within this (rounding of the float
// poses and joints) runs as planned.
constexpr double Tolerance = 1.005;
// The rate never drops below this: a path that would have to stop dead
// still moves on, and the joints' own checks stop it.
constexpr double MinRate = 1e-3;
// Below these the derivative does not hold the rate (mm/s, units/s).
constexpr double Still = 1e-9;

// The largest x in [0, top] for which ok holds, given that it holds at 0.
template <typename Ok>
double Largest(double top, Ok ok)
{
    if (ok(top))
        return top;
    double low = 0.0;
    double high = top;
    for (int i = 0; i < 40 && high - low > 1e-9 * top; ++i) {
        const double mid = 0.5 * (low + high);
        if (ok(mid))
            low = mid;
        else
            high = mid;
    }
    return low;
}

// First and second derivatives by planned time (per second) of the joints
// and the TCP at sample k: three-point differences on the uneven spacing,
// the second derivative of the neighbour at the ends.
// Left as they are beyond the joints derived (nothing reads them there).
struct Derivatives {
    std::array<double, 9> q1;
    std::array<double, 9> q2;
    std::array<double, 3> p1;
    std::array<double, 3> p2;
};

// Only the first `joints` joints are derived (those after have no limits).
void Derive(const std::vector<PathTimeScale::Sample>& s, std::size_t k, Derivatives& d, std::size_t joints)
{
    const std::size_t n = s.size();
    const std::size_t mid = k == 0 ? 1 : (k + 1 == n ? n - 2 : k);
    const double h0 = (s[mid].plannedMs - s[mid - 1].plannedMs) / 1000.0;
    const double h1 = (s[mid + 1].plannedMs - s[mid].plannedMs) / 1000.0;
    // Weights of the samples before, at and after mid.
    const double a1 = -h1 / (h0 * (h0 + h1));
    const double b1 = (h1 - h0) / (h0 * h1);
    const double c1 = h0 / (h1 * (h0 + h1));
    const double a2 = 2.0 / (h0 * (h0 + h1));
    const double b2 = -2.0 / (h0 * h1);
    const double c2 = 2.0 / (h1 * (h0 + h1));
    // Both derivatives of each coordinate from its values before, at and
    // after mid (the first derivative one-sided at the ends).
    const PathTimeScale::Sample& s0 = s[mid - 1];
    const PathTimeScale::Sample& s1 = s[mid];
    const PathTimeScale::Sample& s2 = s[mid + 1];
    const auto second = [&](double before, double at, double after) { return a2 * before + b2 * at + c2 * after; };
    // The joints two at a time, each lane the scalar expression below.
    using JointPairs::Pair;
    using JointPairs::Store;
    std::size_t j = 0;
    for (; j + 1 < joints; j += 2) {
        const Pair q0 = JointPairs::At(s0.joints, j);
        const Pair q1 = JointPairs::At(s1.joints, j);
        const Pair q2 = JointPairs::At(s2.joints, j);
        if (k == 0)
            Store(d.q1, j, (q1 - q0) / h0);
        else if (k + 1 == n)
            Store(d.q1, j, (q2 - q1) / h1);
        else
            Store(d.q1, j, a1 * q0 + b1 * q1 + c1 * q2);
        Store(d.q2, j, a2 * q0 + b2 * q1 + c2 * q2);
    }
    if (j < joints) {
        if (k == 0)
            d.q1[j] = (static_cast<double>(s1.joints[j]) - s0.joints[j]) / h0;
        else if (k + 1 == n)
            d.q1[j] = (static_cast<double>(s2.joints[j]) - s1.joints[j]) / h1;
        else
            d.q1[j] = a1 * s0.joints[j] + b1 * s1.joints[j] + c1 * s2.joints[j];
        d.q2[j] = second(s0.joints[j], s1.joints[j], s2.joints[j]);
    }
    if (k == 0) {
        for (std::size_t i = 0; i < 3; ++i)
            d.p1[i] = (static_cast<double>(s1.tcp[i]) - s0.tcp[i]) / h0;
    } else if (k + 1 == n) {
        for (std::size_t i = 0; i < 3; ++i)
            d.p1[i] = (static_cast<double>(s2.tcp[i]) - s1.tcp[i]) / h1;
    } else {
        for (std::size_t i = 0; i < 3; ++i)
            d.p1[i] = a1 * s0.tcp[i] + b1 * s1.tcp[i] + c1 * s2.tcp[i];
    }
    for (std::size_t i = 0; i < 3; ++i)
        d.p2[i] = second(s0.tcp[i], s1.tcp[i], s2.tcp[i]);
}

// The joints up to the last one with a limit.
std::size_t LimitedJoints(const PathTimeScale::JointLimits& limits)
{
    std::size_t count = 0;
    for (std::size_t j = 0; j < 9; ++j)
        if (limits.vel[j] > 0.0 || limits.acc[j] > 0.0)
            count = j + 1;
    return count;
}

// Of those, the joints up to the last one that leaves zero at some sample:
// a joint that stays at zero all along (external axes a path leaves alone)
// has no derivatives there, holds nothing and is not derived.
std::size_t JointsOffZero(const std::vector<PathTimeScale::Sample>& samples, std::size_t joints)
{
    const auto atZero = [&samples](std::size_t j) {
        return std::all_of(samples.begin(), samples.end(),
                           [j](const PathTimeScale::Sample& sample) { return sample.joints[j] == 0.0f; });
    };
    while (joints > 0 && atZero(joints - 1))
        --joints;
    return joints;
}

using PathVectors::Norm;

} // namespace

inline PathTimeScale::HeldLimits::HeldLimits(const JointLimits& limits)
{
    for (std::size_t j = 0; j < 9; ++j) {
        vel[j] = limits.vel[j] > 0.0;
        acc[j] = limits.acc[j] > 0.0;
        velMargin[j] = limits.vel[j] * Margin;
        accMargin[j] = limits.acc[j] * Margin;
        velTolerance[j] = limits.vel[j] * Tolerance;
        accTolerance[j] = limits.acc[j] * Tolerance;
    }
}

inline void PathTimeScale::Bounds::Range(double x, double& lo, double& hi) const
{
    // Two joints a step: each lane is the scalar comparison below, operand
    // for operand (a NaN bound is passed over as there), and the lanes'
    // least and greatest are the same values in whatever order they come.
    using JointPairs::Pair;
    constexpr double Inf = std::numeric_limits<double>::infinity();
    Pair low = {-Inf, -Inf};
    Pair high = {Inf, Inf};
    const Pair xx = {x, x};
    std::size_t j = 0;
    for (; j + 1 < count; j += 2) {
        const Pair ja = JointPairs::At(a, j);
        const Pair jb = JointPairs::At(b, j);
        const Pair jl = JointPairs::At(limit, j);
        const Pair ax = ja * xx;
        const Pair r1 = (-jl - ax) / jb;
        const Pair r2 = (jl - ax) / jb;
        const Pair least = r2 < r1 ? r2 : r1; // std::min(r1, r2)
        const Pair most = r1 < r2 ? r2 : r1; // std::max(r1, r2)
        low = low < least ? least : low; // std::max(low, least)
        high = most < high ? most : high; // std::min(high, most)
    }
    lo = std::max(low[0], low[1]);
    hi = std::min(high[0], high[1]);
    if (j < count) {
        const double r1 = (-limit[j] - a[j] * x) / b[j];
        const double r2 = (limit[j] - a[j] * x) / b[j];
        lo = std::max(lo, std::min(r1, r2));
        hi = std::min(hi, std::max(r1, r2));
    }
    if (speed > Still) {
        const double turn = normal * x;
        const double left = tcpLimit * tcpLimit - turn * turn;
        if (left < 0.0) {
            lo = std::numeric_limits<double>::infinity();
            return;
        }
        const double rest = std::sqrt(left);
        lo = std::max(lo, (-rest - along * x) / speed);
        hi = std::min(hi, (rest - along * x) / speed);
    }
}

bool PathTimeScale::Bounds::Allows(double x) const
{
    double lo;
    double hi;
    Range(x, lo, hi);
    return lo <= hi;
}

void PathTimeScale::Clear()
{
    m_Knots.clear();
    m_Samples = nullptr;
    m_Windowed = false;
    m_Failed = false;
    m_Scaling = false;
    m_AsPlanned = true;
    m_Base = 0;
    m_Valid = 0;
    m_Exact = 0;
    m_Planned = 0;
    m_Work.top.clear();
    m_Work.topRange.clear();
    m_Work.pending.clear();
    m_Work.reach.clear();
    m_Work.x.clear();
    m_Work.tight.clear();
}

void PathTimeScale::Release()
{
    // The path thread keeps the last set unless it is larger than this.
    constexpr std::size_t MostKept = std::size_t{4} << 20;
    const std::size_t bytes = m_Work.top.capacity() * 5 * sizeof(double) +
        m_Work.tight.capacity() * sizeof(m_Work.tight[0]) + m_Work.pending.capacity() * sizeof(Working::Request);
    if (bytes <= MostKept)
        SwapSpare();
    m_Work = Working{};
    m_Samples = nullptr;
    m_Knots.shrink_to_fit();
}

void PathTimeScale::SwapSpare()
{
    thread_local Working spare;
    std::swap(m_Work, spare);
}

bool PathTimeScale::Survey(const std::vector<Sample>& coarse, const JointLimits& limits, std::vector<char>& fine)
{
    const std::size_t n = coarse.size();
    fine.assign(n > 0 ? n - 1 : 0, 0);
    if (n < 3)
        return false;
    // The coarse grid sees a sharp rise of a joint's acceleration only
    // averaged: only a path well inside the limits runs without a look.
    constexpr double NearVelocity = 0.8;
    constexpr double NearAcceleration = 0.4;
    // Where a joint accelerates more than this share of its limit, the
    // scale wants finer points. (The TCP's own accelerations are planned
    // within its limit; the coarse points carry the scale there.)
    constexpr double Accelerating = 0.3;
    // The elements plan the TCP within its acceleration, but the scale
    // checks it all the same.
    constexpr double NearTcp = 0.9;
    bool near = false;
    std::vector<char> busy(n, 0);
    Derivatives d;
    const std::size_t joints = JointsOffZero(coarse, LimitedJoints(limits));
    for (std::size_t k = 0; k < n; ++k) {
        Derive(coarse, k, d, joints);
        for (std::size_t j = 0; j < joints; ++j) {
            if (limits.vel[j] > 0.0 && std::fabs(d.q1[j]) > limits.vel[j] * NearVelocity)
                near = true;
            if (!(limits.acc[j] > 0.0))
                continue;
            const double share = std::fabs(d.q2[j]) / limits.acc[j];
            near = near || share > NearAcceleration;
            busy[k] = busy[k] || share > Accelerating;
        }
        if (coarse[k].tcpAcc > 0.0 && Norm(d.p2) > coarse[k].tcpAcc * NearTcp)
            near = true;
    }
    for (std::size_t k = 0; k + 1 < n; ++k)
        fine[k] = busy[k] || busy[k + 1];
    return near;
}

bool PathTimeScale::FillBounds(std::size_t k, Bounds& b) const
{
    const std::vector<Sample>& samples = *m_Samples;
    const HeldLimits& held = m_Held;
    Derivatives d;
    const std::size_t joints = m_LimitedJoints;
    Derive(samples, k, d, joints);
    bool asPlanned = true;
    b.count = 0;
    b.speed = 0.0;
    b.along = 0.0;
    b.normal = 0.0;
    b.xMax = 1.0;
    for (std::size_t j = 0; j < joints; ++j) {
        const double q1 = d.q1[j];
        const double q2 = d.q2[j];
        const double vel = held.velMargin[j];
        const double acc = held.accMargin[j];
        const bool moving = std::fabs(q1) > Still;
        if (held.vel[j] && moving) {
            b.xMax = std::min(b.xMax, (vel / q1) * (vel / q1));
            asPlanned &= std::fabs(q1) <= held.velTolerance[j];
        }
        if (!held.acc[j])
            continue;
        asPlanned &= std::fabs(q2) <= held.accTolerance[j];
        if (moving) {
            b.a[b.count] = q2;
            b.b[b.count] = q1;
            b.limit[b.count] = acc;
            ++b.count;
        } else if (std::fabs(q2) > 0.0)
            b.xMax = std::min(b.xMax, acc / std::fabs(q2));
    }
    const double speed = Norm(d.p1);
    const double total = Norm(d.p2);
    b.tcpLimit = samples[k].tcpAcc * Margin;
    if (b.tcpLimit > 0.0) {
        asPlanned = asPlanned && total <= samples[k].tcpAcc * Tolerance;
        if (speed > Still) {
            b.speed = speed;
            b.along = (d.p1[0] * d.p2[0] + d.p1[1] * d.p2[1] + d.p1[2] * d.p2[2]) / speed;
            b.normal = std::sqrt(std::max(0.0, total * total - b.along * b.along));
            if (b.normal > 0.0)
                b.xMax = std::min(b.xMax, b.tcpLimit / b.normal);
        } else if (total > 0.0) {
            b.xMax = std::min(b.xMax, b.tcpLimit / total);
        }
    }
    return asPlanned;
}

bool PathTimeScale::Plan(const std::vector<Sample>& samples, const JointLimits& limits)
{
    Clear();
    const std::size_t n = samples.size();
    if (n < 3)
        return false;
    // A released scale plans with what the path thread kept.
    if (m_Work.top.capacity() == 0)
        SwapSpare();
    Clear();
    m_Samples = &samples;
    m_Held = HeldLimits(limits);
    m_LimitedJoints = JointsOffZero(samples, LimitedJoints(limits));

    // Scratch kept from path to path: no allocation once it is large enough.
    m_Work.top.resize(n);
    m_Work.topRange.resize(n);
    bool asPlanned = true;
    Bounds b;
    for (std::size_t k = 0; k < n; ++k) {
        asPlanned = FillBounds(k, b) && asPlanned;
        SetTop(k, b);
    }
    if (asPlanned)
        return false; // Slow may still ask for a scale

    Replan();
    return true;
}

const PathTimeScale::Bounds& PathTimeScale::BoundsAt(std::size_t k)
{
    const auto tight = std::lower_bound(m_Work.tight.begin(), m_Work.tight.end(), k,
                                        [](const auto& t, std::size_t index) { return t.first < index; });
    if (tight != m_Work.tight.end() && tight->first == k)
        return tight->second;
    FillBounds(k, m_Derived);
    return m_Derived;
}

void PathTimeScale::SetTop(std::size_t k, const Bounds& b)
{
    double lo;
    double hi;
    m_Work.top[k] = TopAt(k, b, lo, hi);
    m_Work.topRange[k] = {lo, hi};
}

double PathTimeScale::TopAt(std::size_t k, const Bounds& b, double& lo, double& hi) const
{
    // A point that keeps its limits only while the rate changes so fast
    // that it would halve within a step to its neighbours (a joint turning
    // back under a strong acceleration) is taken slower: the samples vouch
    // for no more.
    const std::size_t n = m_Samples->size();
    const double before = k > 0 ? PlannedAt(k) - PlannedAt(k - 1) : 0.0;
    const double after = k + 1 < n ? PlannedAt(k + 1) - PlannedAt(k) : 0.0;
    const double h =
        std::max(before > 0.0 && after > 0.0 ? std::min(before, after) : std::max(before, after), 1e-6) / 1000.0;
    // The range at the x looked at last: mostly the answer itself.
    double lastX = std::numeric_limits<double>::quiet_NaN();
    const double top = Largest(b.xMax, [&](double x) {
        b.Range(x, lo, hi);
        lastX = x;
        const double most = x / (4.0 * h);
        return std::max(lo, -most) <= std::min(hi, most);
    });
    if (!(top == lastX))
        b.Range(top, lo, hi);
    return top;
}

void PathTimeScale::Slow(double fromMs, double toMs, double factor)
{
    const std::size_t n = m_Samples != nullptr ? m_Samples->size() : 0;
    if (n < 3 || m_Work.top.size() != n)
        return;
    const auto earlier = [](const Sample& sample, double t) { return sample.plannedMs < t; };
    const auto later = [](double t, const Sample& sample) { return t < sample.plannedMs; };
    const auto first = std::lower_bound(m_Samples->begin(), m_Samples->end(), fromMs, earlier);
    const auto last = std::upper_bound(m_Samples->begin(), m_Samples->end(), toMs, later);
    // A window that no longer holds the sample before the place cannot
    // tell where the whole path's request would start.
    if (first == m_Samples->begin() && m_Base > 0) {
        m_Failed = true;
        return;
    }
    const std::size_t from = static_cast<std::size_t>(std::max<std::ptrdiff_t>(first - m_Samples->begin() - 1, 0));
    const std::size_t to = std::min(static_cast<std::size_t>(last - m_Samples->begin()), n - 1);
    if (from <= to)
        m_Work.pending.push_back({from, to, factor});
}

double PathTimeScale::ReachAt(std::size_t k, double next)
{
    const std::vector<double>& top = m_Work.top;
    const double h = (PlannedAt(k + 1) - PlannedAt(k)) / 1000.0;
    // Slow enough for the next point, and not so fast that the least
    // slowing the limits ask for would stop it dead before it.
    const auto fits = [&](double x, double lo, double hi) {
        return lo <= hi && x + 2.0 * h * lo <= next && x + 2.0 * h * hi >= 0.0;
    };
    // Mostly the top itself fits: no bounds needed.
    if (fits(top[k], m_Work.topRange[k][0], m_Work.topRange[k][1]))
        return top[k];
    const Bounds& b = BoundsAt(k);
    return Largest(top[k], [&](double x) {
        double lo;
        double hi;
        b.Range(x, lo, hi);
        return fits(x, lo, hi);
    });
}

double PathTimeScale::RiseAt(std::size_t k)
{
    const std::vector<double>& x = m_Work.x;
    double lo;
    double hi;
    if (x[k] == m_Work.top[k]) {
        lo = m_Work.topRange[k][0];
        hi = m_Work.topRange[k][1];
    } else {
        BoundsAt(k).Range(x[k], lo, hi);
    }
    const double h = (PlannedAt(k + 1) - PlannedAt(k)) / 1000.0;
    const double rise = lo <= hi ? x[k] + 2.0 * h * hi : x[k];
    return std::min(m_Work.reach[k + 1], std::max(rise, 0.0));
}

double PathTimeScale::Replan()
{
    constexpr double Unchanged = std::numeric_limits<double>::infinity();
    const std::size_t n = m_Samples != nullptr ? m_Samples->size() : 0;
    if (n < 3 || m_Work.top.size() != n || m_Failed)
        return Unchanged;
    // A window plans its samples with tops only; the others wait for it to grow.
    const std::size_t count = m_Windowed ? m_Valid : n;
    // Tighter limits where Slow asked, not just a lower rate: the passes
    // then also slow down into the place and speed up out of it more
    // gently. tight and last: the first and last sample whose bounds changed.
    std::size_t tight = n;
    std::size_t last = 0;
    std::size_t lowest = n;
    std::size_t highest = 0;
    for (const Working::Request& r : m_Work.pending) {
        lowest = std::min(lowest, r.from);
        highest = std::max(highest, r.to);
    }
    // A window plans anew within its exact samples only (their tops and
    // bounds whole, the next sample's reach as the whole path's).
    if (m_Windowed && lowest <= highest && ((lowest == 0 && m_Base > 0) || highest + 2 > m_Exact)) {
        m_Failed = true;
        return Unchanged;
    }
    for (std::size_t k = lowest; k <= highest && k < n; ++k) {
        // Requests that overlap are looks at the same place: the lowest
        // factor counts.
        double factor = 1.0;
        for (const Working::Request& r : m_Work.pending)
            if (r.from <= k && k <= r.to)
                factor = std::min(factor, r.factor);
        if (!(factor < 1.0))
            continue;
        auto at = std::lower_bound(m_Work.tight.begin(), m_Work.tight.end(), k,
                                   [](const auto& entry, std::size_t index) { return entry.first < index; });
        if (at == m_Work.tight.end() || at->first != k) {
            at = m_Work.tight.insert(at, {k, Bounds{}});
            FillBounds(k, at->second);
        }
        Bounds& b = at->second;
        for (std::size_t j = 0; j < b.count; ++j)
            b.limit[j] *= factor;
        b.tcpLimit *= factor;
        b.xMax *= factor;
        SetTop(k, b);
        tight = std::min(tight, k);
        last = std::max(last, k);
    }
    m_Work.pending.clear();
    // A scale planned before keeps its passes where the tightened samples
    // cannot reach: the backward pass only before them, the forward pass
    // only after them, each until it meets what it had.
    const bool again = m_Windowed || (m_Knots.size() == n && m_Work.reach.size() == n && m_Work.x.size() == n);
    if (again && tight == n)
        return Unchanged;
    if (!again) {
        tight = 0;
        last = n - 1;
    }
    const std::vector<double>& top = m_Work.top;
    // Backward: where the path must already be slower to slow down in time.
    std::vector<double>& reach = m_Work.reach;
    reach.resize(n);
    std::size_t first = tight; // the first sample whose reach changed
    for (std::size_t k = last + 1; k-- > 0;) {
        // Before the window's first sample lie samples let go of.
        if (m_Windowed && k == 0 && m_Base > 0) {
            m_Failed = true;
            return Unchanged;
        }
        const double value = k + 1 < count ? ReachAt(k, reach[k + 1]) : top[k];
        if (again && k < tight && value == reach[k])
            break;
        reach[k] = value;
        first = std::min(first, k);
    }
    // Forward: as fast as the limits let the rate rise.
    std::vector<double>& x = m_Work.x;
    x.resize(n);
    std::size_t from = n; // the first sample whose rate changed
    const auto set = [&](std::size_t k, double value) {
        if (!again || value != x[k])
            from = std::min(from, k);
        x[k] = value;
    };
    if (first == 0)
        set(0, reach[0]);
    // (A window's rates are exact up to its exact samples: the next window
    // plans those after them anew.)
    for (std::size_t k = first > 0 ? first - 1 : 0; k + 1 < (m_Windowed ? m_Exact : count); ++k) {
        const double value = RiseAt(k);
        if (again && k + 1 > last && value == x[k + 1])
            break;
        set(k + 1, value);
    }
    if (!again) {
        m_Knots.resize(n);
        BuildKnots(0);
        return 0.0;
    }
    // Past the exact samples a window has no knots (its passes there wait
    // for it to grow).
    if (from >= (m_Windowed ? m_Exact : n))
        return Unchanged;
    // Before the knot ahead of the first changed rate the path time maps
    // to planned time as it did.
    const double unchanged = m_Base + from > 0 ? KnotOf(from - 1).pathMs : 0.0;
    BuildKnots(from);
    return unchanged;
}

void PathTimeScale::BeginWindows(const JointLimits& limits, std::size_t points)
{
    Clear();
    if (m_Work.top.capacity() == 0)
        SwapSpare();
    Clear();
    m_Windowed = true;
    // Grown step by step, the knots would at their peak hold up to three
    // times their room.
    m_Knots.reserve(points);
    m_Held = HeldLimits(limits);
    m_LimitedJoints = LimitedJoints(limits);
}

void PathTimeScale::Extend(const std::vector<Sample>& window, bool complete)
{
    if (!m_Windowed || m_Failed)
        return;
    m_Samples = &window;
    const std::size_t n = window.size();
    // The last sample's top waits for the next one (its derivatives need
    // both neighbours), except at the path's end.
    const std::size_t valid = complete ? n : (n > 0 ? n - 1 : 0);
    if (n < 3 || valid < m_Valid) {
        m_Failed = true;
        return;
    }
    m_Work.top.resize(n);
    m_Work.topRange.resize(n);
    m_Work.reach.resize(n);
    m_Work.x.resize(n);
    Bounds b;
    for (std::size_t k = m_Valid; k < valid; ++k) {
        m_AsPlanned = FillBounds(k, b) && m_AsPlanned;
        SetTop(k, b);
    }
    m_Valid = valid;
    // Until a sample leaves a limit the path may run as planned: nothing
    // is planned (nor let go of) before.
    if (!m_Scaling && m_AsPlanned)
        return;
    m_Scaling = true;
    PlanWindow(complete);
}

void PathTimeScale::PlanWindow(bool complete)
{
    std::vector<double>& reach = m_Work.reach;
    std::vector<double>& x = m_Work.x;
    const std::vector<double>& top = m_Work.top;
    const std::size_t valid = m_Valid;
    if (valid <= m_Exact)
        return;
    // Backward from the last sample with a top, as if the path stopped
    // right after it (not below what the whole path's pass gives), down to
    // the exact ones.
    // Where the pass meets what the last window's gave (with less room
    // after it), everything before stays as it was: none of it met a top.
    std::size_t exact = m_Exact;
    for (std::size_t k = valid; k-- > m_Exact;) {
        const double value = k + 1 < valid ? ReachAt(k, reach[k + 1]) : complete ? top[k] : ReachAt(k, 0.0);
        if (k + 1 < m_Planned && value == reach[k])
            break;
        reach[k] = value;
        // Where a sample's top fits, it is the whole path's reach there,
        // and so is everything before it.
        if (exact == m_Exact && (complete || value == top[k]))
            exact = k + 1;
    }
    m_Planned = valid;
    if (exact == m_Exact)
        return;
    // Forward from the last exact sample on (the path's start first), as
    // far as the samples are exact (beyond, the next window plans anew).
    if (m_Exact == 0)
        x[0] = reach[0];
    for (std::size_t k = m_Exact > 0 ? m_Exact - 1 : 0; k + 1 < exact; ++k)
        x[k + 1] = RiseAt(k);
    const std::size_t from = m_Exact;
    m_Exact = exact;
    m_Knots.resize(m_Base + m_Exact);
    BuildKnots(from);
}

bool PathTimeScale::EndWindows()
{
    if (!m_Windowed || m_Failed || m_Scaling || m_Base > 0 || m_Samples == nullptr || m_Valid != m_Samples->size())
        return false;
    m_Windowed = false;
    return true;
}

void PathTimeScale::Drop(std::size_t count)
{
    if (!m_Windowed || count == 0)
        return;
    if (count + 2 > m_Exact) {
        m_Failed = true;
        return;
    }
    const auto front = [count](auto& v) { v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(count)); };
    front(m_Work.top);
    front(m_Work.topRange);
    front(m_Work.reach);
    front(m_Work.x);
    auto kept = std::lower_bound(m_Work.tight.begin(), m_Work.tight.end(), count,
                                 [](const auto& entry, std::size_t index) { return entry.first < index; });
    m_Work.tight.erase(m_Work.tight.begin(), kept);
    for (auto& entry : m_Work.tight)
        entry.first -= count;
    m_Base += count;
    m_Valid -= count;
    m_Exact -= count;
    m_Planned -= count;
}

void PathTimeScale::BuildKnots(std::size_t from)
{
    // The window's samples with knots (the whole path's: all of them).
    const std::size_t n = m_Knots.size() - m_Base;
    for (std::size_t k = from; k < n; ++k) {
        KnotOf(k).rate = std::max(std::sqrt(std::max(m_Work.x[k], 0.0)), MinRate);
        KnotOf(k).plannedMs = PlannedAt(k);
    }
    // The path times accumulate from the knot before the first new rate
    // on, as a whole build would.
    const std::size_t start = from > 0 ? from - 1 : 0;
    double pathMs = m_Base + start > 0 ? KnotOf(start).pathMs : 0.0;
    for (std::size_t k = start; k < n; ++k) {
        KnotOf(k).pathMs = pathMs;
        if (k + 1 < n) {
            const double cell = 2.0 * (PlannedAt(k + 1) - PlannedAt(k)) / (KnotOf(k).rate + KnotOf(k + 1).rate);
            KnotOf(k).slope = (KnotOf(k + 1).rate - KnotOf(k).rate) / cell;
            pathMs += cell;
        } else {
            KnotOf(k).slope = 0.0;
        }
    }
}

std::size_t PathTimeScale::Stall() const
{
    for (std::size_t k = 0; k < m_Knots.size(); ++k)
        if (m_Knots[k].rate <= MinRate * (1.0 + 1e-9))
            return k;
    return m_Knots.size();
}

double PathTimeScale::PlannedMs(double pathMs) const
{
    std::size_t near = m_Knots.size();
    return PlannedMs(pathMs, near);
}

} // namespace Zorvan::Programs
