#include "programs/PathSplineTable.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace Zorvan::Programs::SplineTable {

namespace {

// The end slopes (by the share of the stretch) of the cubic below.
void StretchSlopes(double u0, double u1, double perMm0, double perMm1, double ds, double& m0, double& m1)
{
    const double mean = (u1 - u0) / ds;
    m0 = std::min(perMm0, 3.0 * mean) * ds;
    m1 = std::min(perMm1, 3.0 * mean) * ds;
}

// The cubic with the end slopes m0 and m1.
double StretchCubic(double u0, double u1, double m0, double m1, double ds, double s)
{
    const double x = s / ds;
    const double x2 = x * x;
    const double x3 = x2 * x;
    const double u = (2 * x3 - 3 * x2 + 1) * u0 + (x3 - 2 * x2 + x) * m0 + (-2 * x3 + 3 * x2) * u1 + (x3 - x2) * m1;
    return std::clamp(u, u0, u1);
}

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

// Whether the stretch from point a to point b stands for the points
// between them: sampled as the tick samples it, at every point between
// and every instant halfway between two of them the pose lies within tol
// (mm of the position, degrees of the tool's axes, units of the external
// axes) of where the whole table puts it, and the distance covered never
// falls back.
// Where the whole table puts the curve between points k - 1 and k: at the
// instant halfway (mid) and at point k (end), as OnStretch on that pair
// gives them; the same for every stretch that passes over them.
struct WholeAt {
    double midS = 0.0;
    double midU = 0.0;
    double endS = 0.0;
    double endU = 0.0;
};

bool Finite(const ProfilePoint& p)
{
    return std::isfinite(p.u) && std::isfinite(p.s) && std::isfinite(p.ms) && std::isfinite(p.v) &&
        std::isfinite(p.perMm);
}

bool StretchHolds(const std::vector<ProfilePoint>& points, const std::vector<WholeAt>& whole, std::size_t a,
                  std::size_t b, double tol)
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
    const OnStretch stretch(from, to);
    const auto holds = [&](std::size_t k) {
        const ProfilePoint& q = points[k - 1];
        const ProfilePoint& p = points[k];
        if (!(p.s > q.s) || !(p.ms > q.ms))
            return false;
        const double reach = std::max(q.reach, p.reach);
        const auto near = [&](double tMs, double sWhole, double uWhole) {
            double s = 0.0;
            double u = 0.0;
            stretch.At(tMs, s, u);
            return std::fabs(from.s + s - (q.s + sWhole)) <= tol && std::fabs(u - uWhole) * reach <= tol;
        };
        const WholeAt& at = whole[k];
        return near(0.5 * (q.ms + p.ms), at.midS, at.midU) && (k == b || near(p.ms, at.endS, at.endU));
    };
    // A stretch too long for the points it passes over misses them most
    // in its middle: looked at first (and not again), so that the search
    // for the longest stretch (mostly misses) rarely walks the whole of one.
    const std::size_t middle = b > a + 2 ? a + (b - a + 1) / 2 : a;
    if (middle > a && !holds(middle))
        return false;
    for (std::size_t k = a + 1; k <= b; ++k)
        if (k != middle && !holds(k))
            return false;
    return true;
}

} // namespace

// Between two points of the profile (ds mm apart, seconds s apart, at the
// speeds v0 and v1 mm/s) the distance covered tau seconds after the first:
// the cubic in time with those ends and speeds. Where the profile's speed
// changes at a constant rate (the time 2 ds / (v0 + v1)) that is the
// constant rate itself; over a stretch the table thinned, it follows the
// speed's change the way the points left out did.
double StretchDistance(double v0, double v1, double ds, double seconds, double tau)
{
    if (!(seconds > 0.0))
        return ds;
    const double x = std::clamp(tau / seconds, 0.0, 1.0);
    const double x2 = x * x;
    const double x3 = x2 * x;
    return std::clamp((x3 - 2 * x2 + x) * seconds * v0 + (3 * x2 - 2 * x3) * ds + (x3 - x2) * seconds * v1, 0.0, ds);
}

// The curve parameter s mm into such a stretch, from the parameters u0 and
// u1 at its ends and the parameter per millimetre there: a cubic through
// both ends with those slopes (held to three times the mean, so that it
// rises steadily).
double StretchParameter(double u0, double u1, double perMm0, double perMm1, double ds, double s)
{
    double m0 = 0.0;
    double m1 = 0.0;
    StretchSlopes(u0, u1, perMm0, perMm1, ds, m0, m1);
    return StretchCubic(u0, u1, m0, m1, ds, s);
}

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
    thread_local std::vector<WholeAt> whole;
    whole.assign(n, WholeAt{});
    for (std::size_t k = 1; tol > 0.0 && k < n; ++k) {
        const ProfilePoint& q = points[k - 1];
        const ProfilePoint& p = points[k];
        if (!(p.s > q.s) || !(p.ms > q.ms))
            continue; // no stretch holds it
        const OnStretch stretch(q, p);
        stretch.At(0.5 * (q.ms + p.ms), whole[k].midS, whole[k].midU);
        // At its own end a stretch of finite speeds covers its length and
        // reaches its end's parameter exactly (the cubics' other terms
        // vanish there).
        if (Finite(q) && Finite(p)) {
            whole[k].endS = p.s - q.s;
            whole[k].endU = std::clamp(p.u, q.u, p.u);
        } else {
            stretch.At(p.ms, whole[k].endS, whole[k].endU);
        }
    }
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
            while (b + step <= last && StretchHolds(points, whole, a, b + step, tol)) {
                b += step;
                step *= 2;
            }
            for (step /= 2; step > 0; step /= 2)
                if (b + step <= last && StretchHolds(points, whole, a, b + step, tol))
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
