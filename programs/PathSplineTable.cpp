#include "programs/PathSplineTable.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>

namespace Zorvan::Programs::SplineTable {

namespace {

// Where a table's stretch from point `from` to point `to` puts the curve
// tMs into it (At): the distance along it and the curve parameter. What
// does not change along the stretch is worked out once: the thinning asks
// a stretch for many instants.
class OnStretch {
public:
    OnStretch(const ProfilePoint& from, const ProfilePoint& to)
        : m_From(from), m_To(to), m_Ds(to.s - from.s), m_Seconds((to.ms - from.ms) / 1000.0)
    {
        StretchSlopes(from.u, to.u, from.perMm, to.perMm, m_Ds, m_M0, m_M1);
    }
    void At(double tMs, double& s, double& u) const
    {
        s = StretchDistance(m_From.v, m_To.v, m_Ds, m_Seconds, (tMs - m_From.ms) / 1000.0);
        u = StretchCubic(m_From.u, m_To.u, m_M0, m_M1, m_Ds, s);
    }

private:
    const ProfilePoint& m_From;
    const ProfilePoint& m_To;
    double m_Ds;
    double m_Seconds;
    double m_M0 = 0.0;
    double m_M1 = 0.0;
};

// Whether a stretch's ends are finite, where it covers its length and
// reaches its end's parameter exactly.
bool PlainEnd(const ProfilePoint& q, const ProfilePoint& p)
{
    return std::isfinite(q.u + q.s + q.ms + q.v + q.perMm + p.u + p.s + p.ms + p.v + p.perMm);
}

// Where the whole table puts the curve between points k - 1 and k, at the
// instant halfway (check 2k) and at point k (check 2k + 1), as OnStretch on
// that pair gives it; a stretch over points a..b has to come within tol
// of it at checks 2a + 2 .. 2b. Kept as the checks compare: the distance
// from the start (an unusable stretch's a NaN, which no check passes) and
// the parameter there, and how far the pose moves per unit of it.
struct Checks {
    // One block for the four rows, in memory only while a table is thinned;
    // Set writes each check before it is read.
    // Each row has kPad checks more, never set but read (as zeros) by the
    // lanes that pass the end of a range.
    static constexpr std::size_t kPad = 4;
    explicit Checks(std::size_t count)
        : block(new double[4 * (count + kPad)]), ms(block.get()), s(ms + count + kPad), u(s + count + kPad),
          reach(u + count + kPad)
    {
        for (double* row : {ms, s, u, reach})
            std::fill(row + count, row + count + kPad, 0.0);
    }
    void Set(std::size_t c, double atMs, double atS, double atU, double atReach)
    {
        ms[c] = atMs;
        s[c] = atS;
        u[c] = atU;
        reach[c] = atReach;
    }
    std::unique_ptr<double[]> block;
    double* ms;
    double* s;
    double* u;
    double* reach;
};

#if defined(__GNUC__)
// N checks side by side.
template <int N>
struct Lanes;
// Interleave: a's and b's lanes in turn, the first half into lo, the rest
// into hi.
template <>
struct Lanes<2> {
    typedef double V __attribute__((vector_size(16)));
    typedef long long Mask __attribute__((vector_size(16)));
    [[gnu::always_inline]] static inline void Interleave(const V& a, const V& b, V& lo, V& hi)
    {
        lo = __builtin_shufflevector(a, b, 0, 2);
        hi = __builtin_shufflevector(a, b, 1, 3);
    }
};
template <>
struct Lanes<4> {
    typedef double V __attribute__((vector_size(32)));
    typedef long long Mask __attribute__((vector_size(32)));
    [[gnu::always_inline]] static inline void Interleave(const V& a, const V& b, V& lo, V& hi)
    {
        lo = __builtin_shufflevector(a, b, 0, 4, 1, 5);
        hi = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    }
};
#endif

// What a stretch from point `from` to point `to` puts where, as OnStretch
// (StretchDistance, then StretchCubic) works it out, term for term.
struct StretchAt {
    double fromMs, fromS, v0, v1, ds, seconds, u0, u1, m0, m1;

    StretchAt(const ProfilePoint& from, const ProfilePoint& to)
        : fromMs(from.ms), fromS(from.s), v0(from.v), v1(to.v), ds(to.s - from.s), seconds((to.ms - from.ms) / 1000.0),
          u0(from.u), u1(to.u), m0(0.0), m1(0.0)
    {
        StretchSlopes(from.u, to.u, from.perMm, to.perMm, ds, m0, m1);
    }
    // Check c within tol (seconds above 0 and ds above 0).
    bool Holds(const Checks& checks, std::size_t c, double tol) const
    {
        const double s = StretchDistance(v0, v1, ds, seconds, (checks.ms[c] - fromMs) / 1000.0);
        const double u = StretchCubic(u0, u1, m0, m1, ds, s);
        return std::fabs(fromS + s - checks.s[c]) <= tol && std::fabs(u - checks.u[c]) * checks.reach[c] <= tol;
    }
#if defined(__GNUC__)
    // Checks c .. c + used - 1 all within tol: Holds's operations, term
    // for term, in N lanes (each lane's result is the scalar one to the
    // bit); the lanes from used on look at what lies beyond and are not
    // counted.
    template <int N>
    [[gnu::always_inline]] inline bool LanesHold(const Checks& checks, std::size_t c, int used, double tol) const
    {
        using V = typename Lanes<N>::V;
        using Mask = typename Lanes<N>::Mask;
        V ms, atS, atU, reach;
        std::memcpy(&ms, &checks.ms[c], sizeof(V));
        std::memcpy(&atS, &checks.s[c], sizeof(V));
        std::memcpy(&atU, &checks.u[c], sizeof(V));
        std::memcpy(&reach, &checks.reach[c], sizeof(V));
        // std::clamp(v, lo, hi) is lo where v < lo, else hi where hi < v,
        // else v.
        const V zero = V{} + 0.0;
        const V tau = (ms - fromMs) / 1000.0;
        V x = tau / seconds;
        x = 1.0 < x ? zero + 1.0 : x;
        x = x < 0.0 ? zero : x;
        const V x2 = x * x;
        const V x3 = x2 * x;
        const V p = (x3 - 2.0 * x2) + x;
        const V q = 3.0 * x2 - 2.0 * x3;
        const V r = x3 - x2;
        V s = ((p * seconds) * v0 + q * ds) + (r * seconds) * v1;
        s = ds < s ? zero + ds : s;
        s = s < 0.0 ? zero : s;
        const V y = s / ds;
        const V y2 = y * y;
        const V y3 = y2 * y;
        const V a = (2.0 * y3 - 3.0 * y2) + 1.0;
        const V b = (y3 - 2.0 * y2) + y;
        const V e = -2.0 * y3 + 3.0 * y2;
        const V f = y3 - y2;
        V u = ((a * u0 + b * m0) + e * u1) + f * m1;
        u = u1 < u ? zero + u1 : u;
        u = u < u0 ? zero + u0 : u;
        V offS = (fromS + s) - atS;
        V offU = u - atU;
        offS = offS < 0.0 ? -offS : offS;
        offU = offU < 0.0 ? -offU : offU;
        const Mask holds = (offS <= tol) & (offU * reach <= tol);
        for (int lane = 0; lane < used; ++lane)
            if (holds[lane] == 0)
                return false;
        return true;
    }
    // Checks first and first + 1 (none where first is c1), then c0 .. c1 -
    // 1, all within tol, N at a time.
    template <int N>
    [[gnu::always_inline]] inline bool LanesOfRangeHold(const Checks& checks, std::size_t first, std::size_t c0,
                                                        std::size_t c1, double tol) const
    {
        if (first < c1 && !LanesHold<N>(checks, first, 2, tol))
            return false;
        for (std::size_t c = c0; c < c1; c += N)
            if (!LanesHold<N>(checks, c, static_cast<int>(std::min<std::size_t>(N, c1 - c)), tol))
                return false;
        return true;
    }
#if defined(__x86_64__) || defined(__i386__)
    // Where the processor has the wider lanes: four checks at a time.
    static bool HasAvx()
    {
        static const bool has = __builtin_cpu_supports("avx");
        return has;
    }
    [[gnu::target("avx")]] bool QuadsHold(const Checks& checks, std::size_t first, std::size_t c0, std::size_t c1,
                                          double tol) const
    {
        return LanesOfRangeHold<4>(checks, first, c0, c1, tol);
    }
#endif
#endif
    // Checks first and first + 1, where first is not c1 (where a miss is
    // likeliest: looked at before the others), and c0 .. c1 - 1 all within
    // tol.
    bool RangeHolds(const Checks& checks, std::size_t first, std::size_t c0, std::size_t c1, double tol) const
    {
#if defined(__GNUC__)
#if defined(__x86_64__) || defined(__i386__)
        if (HasAvx())
            return QuadsHold(checks, first, c0, c1, tol);
#endif
        return LanesOfRangeHold<2>(checks, first, c0, c1, tol);
#else
        if (first < c1 && !(Holds(checks, first, tol) && Holds(checks, first + 1, tol)))
            return false;
        for (std::size_t c = c0; c < c1; ++c)
            if (!Holds(checks, c, tol))
                return false;
        return true;
#endif
    }
};

// Whether the stretch from point a to point b stands for the points
// between them: sampled as the tick samples it, at every point between
// and every instant halfway between two of them the pose lies within tol
// (mm of the position, degrees of the tool's axes, units of the external
// axes) of where the whole table puts it (Checks), and the distance
// covered never falls back.
bool StretchHolds(const std::vector<ProfilePoint>& points, const Checks& checks, std::size_t a, std::size_t b,
                  double tol)
{
    const ProfilePoint& from = points[a];
    const ProfilePoint& to = points[b];
    const double ds = to.s - from.s;
    const double seconds = (to.ms - from.ms) / 1000.0;
    if (!(ds > 0.0) || !(seconds > 0.0) || !(from.v >= 0.0) || !(to.v >= 0.0))
        return false;
    // A cubic with these ends and speeds rises steadily (its speeds as
    // shares of the mean speed within a circle of radius 3).
    const double mean = ds / seconds;
    if (from.v * from.v + to.v * to.v > 9.0 * mean * mean)
        return false;
    const StretchAt stretch(from, to);
    // A stretch too long for the points it passes over misses them most
    // in its middle: looked at first, so that the search for the longest
    // stretch (mostly misses) rarely walks the whole of one.
    const std::size_t middle = b > a + 2 ? a + (b - a + 1) / 2 : a;
    return stretch.RangeHolds(checks, middle > a ? 2 * middle : 2 * b + 1, 2 * a + 2, 2 * b + 1, tol);
}

// Checks 2k and 2k + 1 (Checks), for the stretch from point k - 1 to k.
void SetPointChecks(const std::vector<ProfilePoint>& points, Checks& checks, std::size_t k)
{
    const ProfilePoint& q = points[k - 1];
    const ProfilePoint& p = points[k];
    const double midMs = 0.5 * (q.ms + p.ms);
    if (!(p.s > q.s) || !(p.ms > q.ms)) {
        // No stretch holds it: no check passes a NaN.
        const double unusable = std::numeric_limits<double>::quiet_NaN();
        checks.Set(2 * k, midMs, unusable, 0.0, 0.0);
        checks.Set(2 * k + 1, p.ms, unusable, 0.0, 0.0);
        return;
    }
    const double reach = std::max(q.reach, p.reach);
    const OnStretch stretch(q, p);
    double s = 0.0;
    double u = 0.0;
    stretch.At(midMs, s, u);
    checks.Set(2 * k, midMs, q.s + s, u, reach);
    // At its own end a stretch of finite speeds covers its length and
    // reaches its end's parameter exactly (the cubics' other terms
    // vanish there).
    if (PlainEnd(q, p)) {
        s = p.s - q.s;
        u = std::clamp(p.u, q.u, p.u);
    } else {
        stretch.At(p.ms, s, u);
    }
    checks.Set(2 * k + 1, p.ms, q.s + s, u, reach);
}

#if defined(__GNUC__)
// SetPointChecks for points k .. k + N - 1 at once, lane by lane the same
// operations (std::min, std::max and std::clamp as they compare); false,
// setting nothing, where one of them is not a plain stretch (the scalar
// code then takes them).
template <int N>
[[gnu::always_inline]] inline bool SetLaneChecks(const std::vector<ProfilePoint>& points, Checks& checks, std::size_t k)
{
    using V = typename Lanes<N>::V;
    using Mask = typename Lanes<N>::Mask;
    // The points k - 1 .. k + N - 1 field by field: the stretches' starts
    // are lanes 0 .. N - 1 of a row, their ends lanes 1 .. N.
    enum { U, S, MS, SPEED, PER, REACH, Fields };
    double in[Fields][N + 1];
    for (int l = 0; l <= N; ++l) {
        const ProfilePoint& point = points[k + l - 1];
        const double fields[Fields] = {point.u, point.s, point.ms, point.v, point.perMm, point.reach};
        for (int f = 0; f < Fields; ++f)
            in[f][l] = fields[f];
    }
    V q[Fields];
    V p[Fields];
    for (int f = 0; f < Fields; ++f) {
        std::memcpy(&q[f], &in[f][0], sizeof(V));
        std::memcpy(&p[f], &in[f][1], sizeof(V));
    }
    const V qu = q[U], qs = q[S], qms = q[MS], qv = q[SPEED], qper = q[PER], qreach = q[REACH];
    const V pu = p[U], ps = p[S], pms = p[MS], pv = p[SPEED], pper = p[PER], preach = p[REACH];
    // Plain stretches only (PlainEnd: the same sum; x - x is 0 exactly
    // where x is finite).
    const V ends = qu + qs + qms + qv + qper + pu + ps + pms + pv + pper;
    const Mask plain = (ps > qs) & (pms > qms) & ((pms - qms) / 1000.0 > 0.0) & (ends - ends == 0.0);
    for (int l = 0; l < N; ++l)
        if (plain[l] == 0)
            return false;
    const V zero = V{} + 0.0;
    const V midMs = 0.5 * (qms + pms);
    const V reach = qreach < preach ? preach : qreach;
    const V ds = ps - qs;
    const V seconds = (pms - qms) / 1000.0;
    // StretchSlopes.
    const V mean = (pu - qu) / ds;
    const V m0 = (3.0 * mean < qper ? 3.0 * mean : qper) * ds;
    const V m1 = (3.0 * mean < pper ? 3.0 * mean : pper) * ds;
    // StretchDistance halfway in time.
    const V tau = (midMs - qms) / 1000.0;
    V x = tau / seconds;
    x = x < 0.0 ? zero : (1.0 < x ? zero + 1.0 : x);
    const V x2 = x * x;
    const V x3 = x2 * x;
    V s = ((((x3 - 2.0 * x2) + x) * seconds) * qv + (3.0 * x2 - 2.0 * x3) * ds) + ((x3 - x2) * seconds) * pv;
    s = s < 0.0 ? zero : (ds < s ? ds : s);
    // StretchCubic there.
    const V y = s / ds;
    const V y2 = y * y;
    const V y3 = y2 * y;
    V u = ((((2.0 * y3 - 3.0 * y2) + 1.0) * qu + ((y3 - 2.0 * y2) + y) * m0) + (-2.0 * y3 + 3.0 * y2) * pu) +
        (y3 - y2) * m1;
    u = u < qu ? qu : (pu < u ? pu : u);
    const V atMid = qs + s;
    const V atEnd = qs + ds;
    const V uEnd = pu < qu ? qu : pu;
    // Checks 2k .. 2k + 2N - 1 of each row: the halfway lanes and the
    // end lanes in turn.
    const auto store = [&checks, k](double* row, const V& halfway, const V& end) {
        V lo, hi;
        Lanes<N>::Interleave(halfway, end, lo, hi);
        std::memcpy(row + 2 * k, &lo, sizeof(V));
        std::memcpy(row + 2 * k + N, &hi, sizeof(V));
    };
    store(checks.ms, midMs, pms);
    store(checks.s, atMid, atEnd);
    store(checks.u, u, uEnd);
    store(checks.reach, reach, reach);
    return true;
}

template <int N>
[[gnu::always_inline]] inline void SetChecksInLanes(const std::vector<ProfilePoint>& points, Checks& checks)
{
    std::size_t k = 1;
    for (; k + N <= points.size(); k += N)
        if (!SetLaneChecks<N>(points, checks, k))
            for (std::size_t l = 0; l < N; ++l)
                SetPointChecks(points, checks, k + l);
    for (; k < points.size(); ++k)
        SetPointChecks(points, checks, k);
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx")]] void SetChecksInQuads(const std::vector<ProfilePoint>& points, Checks& checks)
{
    SetChecksInLanes<4>(points, checks);
}
#endif
#endif

// The checks of every stretch between two neighbouring points.
void SetAllChecks(const std::vector<ProfilePoint>& points, Checks& checks)
{
#if defined(__GNUC__)
#if defined(__x86_64__) || defined(__i386__)
    if (StretchAt::HasAvx())
        return SetChecksInQuads(points, checks);
#endif
    SetChecksInLanes<2>(points, checks);
#else
    for (std::size_t k = 1; k < points.size(); ++k)
        SetPointChecks(points, checks, k);
#endif
}

} // namespace

// The table keeps the points that the ones beside them do not stand for
// (StretchHolds within tol; 0 keeps every point), and the slowest point,
// where the time scale looks closely.
void KeepTable(const std::vector<ProfilePoint>& points, std::vector<PathElement::TableElem>& table, double tol)
{
    const std::size_t n = points.size();
    // Kept points at most this many stretches apart.
    constexpr std::size_t MostStretches = 64;
    std::size_t slowest = 0;
    for (std::size_t k = 1; k < n; ++k)
        if (points[k].v < points[slowest].v)
            slowest = k;
    Checks checks(tol > 0.0 ? 2 * n : 0);
    if (tol > 0.0 && n > 0) {
        checks.Set(0, 0.0, 0.0, 0.0, 0.0); // before the first point: never looked at
        checks.Set(1, 0.0, 0.0, 0.0, 0.0);
    }
    if (tol > 0.0)
        SetAllChecks(points, checks);
    thread_local std::vector<std::size_t> kept;
    kept.clear();
    kept.push_back(0);
    for (std::size_t a = 0; a + 1 < n;) {
        // The furthest point within reach that the stretch from a holds,
        // found by doubling the step, then halving it.
        std::size_t last = std::min(n - 1, a + MostStretches);
        if (a < slowest && slowest < last)
            last = slowest;
        std::size_t b = a + 1;
        if (tol > 0.0) {
            std::size_t step = 1;
            while (b + step <= last && StretchHolds(points, checks, a, b + step, tol)) {
                b += step;
                step *= 2;
            }
            for (step /= 2; step > 0; step /= 2)
                if (b + step <= last && StretchHolds(points, checks, a, b + step, tol))
                    b += step;
        }
        kept.push_back(b);
        a = b;
    }
    table = {};
    table.reserve(kept.size());
    for (const std::size_t k : kept) {
        const ProfilePoint& p = points[k];
        table.push_back({static_cast<float>(p.u), static_cast<float>(p.s), static_cast<float>(p.ms),
                         static_cast<float>(p.v), static_cast<float>(p.perMm)});
    }
}

} // namespace Zorvan::Programs::SplineTable
