#pragma once
// The time scale of a planned Cartesian path: a map from the path time the
// interpreter advances to the planned time of the elements, slower wherever
// the planned path would take a joint beyond its velocity or acceleration
// limit or the TCP beyond its acceleration (the change of speed and the
// turn together). The elements keep their geometry and their own timing;
// the scale only says how fast the path runs through them.
//
// Planning. The planned path is sampled at points of its own time (the
// TCP position and the joints the kinematic gives there). At each point
// the joints' and the TCP's first and second derivatives by planned time
// give the limits as bounds on the rate r (planned time per path time,
// 0 < r <= 1) and its change: with x = r² and u = dx/dt / 2 (t the
// planned time), a joint moves at q'·r and accelerates at q''·x + q'·u, the
// TCP at p''·x + p'·u. The largest x the limits allow at every point, a
// backward pass (where the rate must already be lower to slow down in
// time) and a forward pass (how fast it may rise) give the fastest scaling
// along the fixed path. A path that keeps every limit at rate 1 gets no
// scale at all: its path time is its planned time.
//
// The points need not be evenly spaced: Survey tells from a coarse grid
// whether the path comes near a limit at all and where the joints
// accelerate enough to want finer points; elsewhere the coarse points
// carry the scale.
//
// Sampling. Between two grid points the rate changes linearly with path
// time, so the path's speed has no steps; the planned time at a path time
// is a binary search and a quadratic.
//
// Threads: [path thread] Plan and Clear (allocate); [tick] the const
// operations (bounded, no allocation).

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <utility>
#include <vector>

namespace Zorvan::Programs {

// Two joints at a time where the time scale and its cycle checks work joint
// by joint: each lane computes what the scalar code computes, operation for
// operation (no fused multiply-add), so the bits are the same.
namespace JointPairs {
typedef double Pair __attribute__((vector_size(16)));
typedef long long Mask __attribute__((vector_size(16)));
// Joints j and j + 1 as doubles.
inline Pair At(const std::array<float, 9>& joints, std::size_t j)
{
    return Pair{static_cast<double>(joints[j]), static_cast<double>(joints[j + 1])};
}
inline Pair At(const std::array<double, 9>& values, std::size_t j)
{
    Pair two;
    std::memcpy(&two, &values[j], sizeof two);
    return two;
}
// |value| in both lanes, as std::fabs gives it (the sign bit cleared).
inline Pair Abs(const Pair& two)
{
    constexpr long long Magnitude = 0x7fffffffffffffffLL;
    return reinterpret_cast<Pair>(reinterpret_cast<Mask>(two) & Mask{Magnitude, Magnitude});
}
inline void Store(std::array<double, 9>& values, std::size_t j, const Pair& two)
{
    std::memcpy(&values[j], &two, sizeof two);
}
} // namespace JointPairs

class PathTimeScale {
public:
    // One point of the planned path. The TCP and the joints are the
    // floats the elements and the kinematic give: kept as they come, a
    // point takes 64 bytes.
    struct Sample {
        double plannedMs = 0.0; // planned time
        double tcpAcc = 0.0; // the TCP's acceleration limit here, mm/s²
        std::array<float, 3> tcp{}; // mm
        std::array<float, 9> joints{}; // axis units
    };
    // Per joint, in axis units per second (squared); a joint without a
    // velocity or acceleration limit (0) is not held by it.
    struct JointLimits {
        std::array<double, 9> vel{};
        std::array<double, 9> acc{};
    };

    // [path thread] From samples on a coarse grid (planned times rising):
    // false when no joint comes near its velocity or acceleration limit and
    // the TCP near its acceleration (the path runs as planned); otherwise
    // true, and fine[k] says whether the span between samples k and k + 1
    // wants finer points (where a joint accelerates noticeably).
    static bool Survey(const std::vector<Sample>& coarse, const JointLimits& limits, std::vector<char>& fine);
    // [path thread] Plans the scale from samples in rising planned time,
    // the first at 0. Returns true when the path has to run slower than
    // planned somewhere; otherwise the scale stays empty. Slow and Replan
    // look at the samples again: they stay as they are until Release (or
    // the next Plan or Clear).
    bool Plan(const std::vector<Sample>& samples, const JointLimits& limits);
    // [path thread] No scale: path time is planned time.
    void Clear();
    // [path thread] After Plan (whatever it returned): the joints' limits
    // between planned times fromMs and toMs, and at the samples on either
    // side, are to count factor times what they were (the rate's square
    // there drops about as much). Requests whose spans overlap take the
    // lowest factor at each sample, not their product: they are several
    // looks at the same place. Replan then applies them and plans the
    // passes anew (a scale is in force afterwards).
    // For what the grid cannot see: a cycle's step, taken at the cycle's
    // own points, that the rate still lets change a joint's velocity too
    // much (the first and last cycles of a path, a kink within a cycle).
    // Replan returns the path time (ms) before which the scale is as it
    // was (infinity when nothing changed, 0 when it all may have): the
    // caller need not look at what lies before it again. Passes over
    // stretches that a request cannot reach keep what they had.
    void Slow(double fromMs, double toMs, double factor);
    double Replan();
    // [path thread] Planned: lets go of what only Slow and Replan need (the
    // samples, the tops and the passes: the path thread keeps one such set,
    // of a few megabytes at most, for its next plan); both do nothing
    // afterwards, until the next Plan.
    void Release();

    // [path thread] Planning window by window, for a long path whose
    // samples need not all be held at once. The scale comes out as Plan
    // and Replan would give it for the whole path: the backward pass of a
    // window that stops at its far end is the whole path's up to the last
    // sample where it meets that sample's top (what comes later cannot
    // lower it there), and so are the forward pass and the knots up to
    // there (Exact). Slow and Replan act within the window as on the whole
    // path; where they (or the caller) would need a sample already let go
    // of, or a pass beyond the exact part, the windows fail (Failed) and
    // the caller plans the whole path instead.
    // points: how many samples the path has (its knots' room).
    void BeginWindows(const JointLimits& limits, std::size_t points);
    // The window (the path's samples from Base() on, in rising time) has
    // grown; complete: the path's last sample is in it.
    void Extend(const std::vector<Sample>& window, bool complete);
    // The first count samples of the window are let go of (the caller
    // erases them from the window as well).
    void Drop(std::size_t count);
    // The last window came and no sample left a limit: the window holds
    // all the samples, and the scale goes on as Plan would have left it
    // (Slow and Replan on the whole). False where it cannot.
    bool EndWindows();
    bool Failed() const { return m_Failed; }
    // A window's samples found the path beyond a limit: the path is scaled.
    bool Scaling() const { return m_Scaling; }
    // The window's samples before this are planned as for the whole path.
    std::size_t Exact() const { return m_Exact; }
    std::size_t KnotCount() const { return m_Knots.size(); }

    bool Empty() const { return m_Knots.empty(); }
    // [tick] The planned time (ms) at path time pathMs. Before 0 and past
    // the grid the rate at the nearest end holds.
    double PlannedMs(double pathMs) const;
    // The same for a caller that asks for times close to one another (as
    // cycle after cycle): the knot found last is kept in `near`, and the
    // search starts there.
    double PlannedMs(double pathMs, std::size_t& near) const;
    // The path time (ms) all the samples take; 0 without a scale.
    double PathDurationMs() const { return m_Knots.empty() ? 0.0 : m_Knots.back().pathMs; }
    // The rate at sample k (1 without a scale).
    double RateAt(std::size_t k) const { return k < m_Knots.size() ? m_Knots[k].rate : 1.0; }
    // The first sample where the limits would hold the path to a crawl
    // (the least rate the scale keeps, a thousandth: the path would take a
    // thousand times its planned time there); past the last sample when
    // there is none.
    std::size_t Stall() const;

private:
    struct Knot {
        double pathMs; // path time at this sample
        double plannedMs; // planned time at this sample
        double rate; // planned time per path time here
        double slope; // change of the rate per ms of path time up to the next sample
    };

    // The limits at one sample, per rate squared x and its change u:
    // |a·x + b·u| <= limit for each joint; for the TCP the same along the
    // path with what its turn (normal·x) leaves of the limit.
    struct Bounds {
        // Per joint held (count of them), each array apart so that two
        // joints are looked at at once: q'' (units/s²), q' (units/s), the
        // limit (units/s²).
        std::array<double, 9> a;
        std::array<double, 9> b;
        std::array<double, 9> limit;
        std::size_t count = 0;
        double speed = 0.0; // |p'| (mm/s)
        double along = 0.0; // p'' along the path (mm/s²)
        double normal = 0.0; // p'' across the path (mm/s²)
        double tcpLimit = 0.0; // mm/s²
        double xMax = 1.0; // what velocities and turns allow at most

        // The range of u at x; lo > hi where none is allowed.
        [[gnu::always_inline]] inline void Range(double x, double& lo, double& hi) const;
        bool Allows(double x) const;
    };

    // The bounds at sample k from the samples about it and the limits;
    // false where the sample leaves a limit (beyond the rounding the
    // planning forgives).
    bool FillBounds(std::size_t k, Bounds& b) const;
    // top[k] from the bounds b at sample k, and the range there.
    void SetTop(std::size_t k, const Bounds& b);
    // The bounds at sample k: from the samples about it, with the limits
    // Replan tightened there (valid until the next call: the bounds
    // derived are kept in m_Derived).
    const Bounds& BoundsAt(std::size_t k);
    // The largest x sample k allows by itself (its bounds b, and a rate
    // that does not halve within a step to its neighbours), and the range
    // of the rate's change there.
    double TopAt(std::size_t k, const Bounds& b, double& lo, double& hi) const;
    double PlannedAt(std::size_t k) const { return (*m_Samples)[k].plannedMs; }

    // The backward pass's value at sample k, the next sample's being next.
    double ReachAt(std::size_t k, double next);
    // The forward pass's value at sample k + 1 from the rate's square at k.
    double RiseAt(std::size_t k);
    // Both passes over the window's samples from Exact() on (the first of
    // them from the path's start).
    void PlanWindow(bool complete);
    // The knots from sample from on (up to the last exact one), from the
    // rate's squares m_Work.x.
    void BuildKnots(std::size_t from);
    Knot& KnotOf(std::size_t k) { return m_Knots[m_Base + k]; }
    // Swaps what planning needs (m_Work) with what the path
    // thread keeps for its next plan: fresh memory for every plan costs
    // more than planning a short path.
    void SwapSpare();

    std::vector<Knot> m_Knots;
    // What Slow and Replan need until Release: the samples (their bounds
    // are derived again where a pass looks at them: kept, they would take
    // four times the samples' room), the limits, the tops, and the passes'
    // results (Replan starts from them where a request leaves them as
    // they were).
    const std::vector<Sample>* m_Samples = nullptr;
    // The limits as the bounds use them, worked out once a plan.
    struct HeldLimits {
        HeldLimits() = default;
        explicit HeldLimits(const JointLimits& limits);
        std::array<bool, 9> vel{}; // whether the joint has a velocity limit
        std::array<bool, 9> acc{}; // and an acceleration limit
        std::array<double, 9> velMargin{}; // the limits kept to (inside the margin)
        std::array<double, 9> accMargin{};
        std::array<double, 9> velTolerance{}; // the limits a path as planned may touch
        std::array<double, 9> accTolerance{};
    };
    HeldLimits m_Held;
    std::size_t m_LimitedJoints = 0; // the joints up to the last one with a limit
    Bounds m_Derived;
    // Windows: the path's index of the window's first sample, the samples
    // with a top (and their bounds) and the exact ones (counted in the
    // window), whether all tops so far keep the limits as planned.
    bool m_Windowed = false;
    bool m_Failed = false;
    bool m_Scaling = false;
    bool m_AsPlanned = true;
    std::size_t m_Base = 0;
    std::size_t m_Valid = 0;
    std::size_t m_Exact = 0;
    std::size_t m_Planned = 0; // the samples the last window's passes reached
    struct Working {
        std::vector<double> top;
        // The range of the rate's change each sample's bounds allow at its
        // top: the passes need no bounds where the rate keeps to the top.
        std::vector<std::array<double, 2>> topRange;
        std::vector<double> reach;
        std::vector<double> x;
        // The samples Replan tightened, in rising order, with their bounds
        // as tightened (few: the places the cycles found too fast).
        std::vector<std::pair<std::size_t, Bounds>> tight;
        // What Slow asks for until Replan applies it: from which sample to
        // which (inclusive) the factor.
        struct Request {
            std::size_t from;
            std::size_t to;
            double factor;
        };
        std::vector<Request> pending;
    };
    Working m_Work;
};

// In line: the cycle checks ask for it thousands of times a path.
inline double PathTimeScale::PlannedMs(double pathMs, std::size_t& near) const
{
    if (m_Knots.empty())
        return pathMs;
    if (pathMs <= 0.0)
        return pathMs * m_Knots.front().rate;
    // The last knot at or before pathMs: the one kept or a few after it,
    // else found by bisection.
    constexpr std::size_t MostSteps = 4;
    const std::size_t n = m_Knots.size();
    std::size_t k = near;
    if (k < n && m_Knots[k].pathMs <= pathMs) {
        for (std::size_t step = 0; step < MostSteps && k + 1 < n && !(pathMs < m_Knots[k + 1].pathMs); ++step)
            ++k;
    }
    if (!(k < n && m_Knots[k].pathMs <= pathMs && (k + 1 == n || pathMs < m_Knots[k + 1].pathMs))) {
        const auto after = std::upper_bound(m_Knots.begin(), m_Knots.end(), pathMs,
                                            [](double t, const Knot& knot) { return t < knot.pathMs; });
        k = static_cast<std::size_t>(after - m_Knots.begin()) - 1;
    }
    near = k;
    const Knot& knot = m_Knots[k];
    const double d = pathMs - knot.pathMs;
    return knot.plannedMs + knot.rate * d + 0.5 * knot.slope * d * d;
}

} // namespace Zorvan::Programs
