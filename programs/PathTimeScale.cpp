#include "programs/PathTimeScale.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Zorvan::Programs {

namespace {

// The scaled path keeps the joints this far inside their limits: the grid
// sees the path only at its points, and the cycle samples it in between.
constexpr double JointMargin = 0.98;
// A path whose grid keeps every limit within this (rounding of the float
// poses and joints) runs as planned.
constexpr double Tolerance = 1.005;
// The rate never drops below this: a path that would have to stop dead
// still moves on, and the joints' own checks stop it.
constexpr double MinRate = 1e-3;
// Below these the derivative does not hold the rate (mm/s, units/s).
constexpr double Still = 1e-9;

// The bounds at one grid point, per rate squared x and its change u:
// |a·x + b·u| <= limit for each joint; for the TCP the same along the
// path with what its turn (normal·x) leaves of the limit.
struct Bounds {
    struct Joint {
        double a; // q'' (units/s²)
        double b; // q' (units/s)
        double limit; // units/s²
    };
    std::array<Joint, 9> joints{};
    std::size_t count = 0;
    double speed = 0.0; // |p'| (mm/s)
    double along = 0.0; // p'' along the path (mm/s²)
    double normal = 0.0; // p'' across the path (mm/s²)
    double tcpLimit = 0.0; // mm/s²
    double xMax = 1.0; // what velocities and turns allow at most

    // The range of u at x; lo > hi where none is allowed.
    void Range(double x, double& lo, double& hi) const
    {
        lo = -std::numeric_limits<double>::infinity();
        hi = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < count; ++j) {
            const Joint& c = joints[j];
            const double r1 = (-c.limit - c.a * x) / c.b;
            const double r2 = (c.limit - c.a * x) / c.b;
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
    bool Allows(double x) const
    {
        double lo;
        double hi;
        Range(x, lo, hi);
        return lo <= hi;
    }
};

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

} // namespace

void PathTimeScale::Clear()
{
    m_Knots.clear();
    m_StepMs = 0.0;
}

bool PathTimeScale::Plan(const std::vector<Sample>& samples, double stepMs, const JointLimits& limits)
{
    Clear();
    const std::size_t n = samples.size();
    if (n < 3 || !(stepMs > 0.0))
        return false;
    const double h = stepMs / 1000.0;

    // Derivatives by planned time: central differences, one-sided at the ends.
    std::vector<Bounds> bounds(n);
    bool asPlanned = true;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t lo = k == 0 ? 0 : k - 1;
        const std::size_t hi = k + 1 == n ? n - 1 : k + 1;
        const std::size_t mid = k == 0 ? 1 : (k + 1 == n ? n - 2 : k);
        const double span = static_cast<double>(hi - lo) * h;
        Bounds& b = bounds[k];
        for (std::size_t j = 0; j < 9; ++j) {
            if (!(limits.vel[j] > 0.0) && !(limits.acc[j] > 0.0))
                continue;
            const double q1 = (samples[hi].joints[j] - samples[lo].joints[j]) / span;
            const double q2 =
                (samples[mid + 1].joints[j] - 2.0 * samples[mid].joints[j] + samples[mid - 1].joints[j]) / (h * h);
            const double vel = limits.vel[j] * JointMargin;
            const double acc = limits.acc[j] * JointMargin;
            if (limits.vel[j] > 0.0 && std::fabs(q1) > Still) {
                b.xMax = std::min(b.xMax, (vel / q1) * (vel / q1));
                asPlanned = asPlanned && std::fabs(q1) <= limits.vel[j] * Tolerance;
            }
            if (!(limits.acc[j] > 0.0))
                continue;
            asPlanned = asPlanned && std::fabs(q2) <= limits.acc[j] * Tolerance;
            if (std::fabs(q1) > Still)
                b.joints[b.count++] = {q2, q1, acc};
            else if (std::fabs(q2) > 0.0)
                b.xMax = std::min(b.xMax, acc / std::fabs(q2));
        }
        std::array<double, 3> d1{};
        std::array<double, 3> d2{};
        for (std::size_t i = 0; i < 3; ++i) {
            d1[i] = (samples[hi].tcp[i] - samples[lo].tcp[i]) / span;
            d2[i] = (samples[mid + 1].tcp[i] - 2.0 * samples[mid].tcp[i] + samples[mid - 1].tcp[i]) / (h * h);
        }
        const double speed = std::sqrt(d1[0] * d1[0] + d1[1] * d1[1] + d1[2] * d1[2]);
        const double total = std::sqrt(d2[0] * d2[0] + d2[1] * d2[1] + d2[2] * d2[2]);
        b.tcpLimit = samples[k].tcpAcc;
        if (b.tcpLimit > 0.0) {
            asPlanned = asPlanned && total <= b.tcpLimit * Tolerance;
            if (speed > Still) {
                b.speed = speed;
                b.along = (d1[0] * d2[0] + d1[1] * d2[1] + d1[2] * d2[2]) / speed;
                b.normal = std::sqrt(std::max(0.0, total * total - b.along * b.along));
                if (b.normal > 0.0)
                    b.xMax = std::min(b.xMax, b.tcpLimit / b.normal);
            } else if (total > 0.0) {
                b.xMax = std::min(b.xMax, b.tcpLimit / total);
            }
        }
    }
    if (asPlanned)
        return false;

    // The largest x each point allows by itself.
    std::vector<double> top(n);
    for (std::size_t k = 0; k < n; ++k)
        top[k] = Largest(bounds[k].xMax, [&](double x) { return bounds[k].Allows(x); });
    // Backward: where the path must already be slower to slow down in time.
    std::vector<double> reach(n);
    reach[n - 1] = top[n - 1];
    for (std::size_t k = n - 1; k-- > 0;) {
        const Bounds& b = bounds[k];
        const double next = reach[k + 1];
        reach[k] = Largest(top[k], [&](double x) {
            double lo;
            double hi;
            b.Range(x, lo, hi);
            return lo <= hi && x + 2.0 * h * lo <= next;
        });
    }
    // Forward: as fast as the limits let the rate rise.
    std::vector<double> x(n);
    x[0] = reach[0];
    for (std::size_t k = 0; k + 1 < n; ++k) {
        double lo;
        double hi;
        bounds[k].Range(x[k], lo, hi);
        const double rise = lo <= hi ? x[k] + 2.0 * h * hi : x[k];
        x[k + 1] = std::min(reach[k + 1], std::max(rise, 0.0));
    }

    m_StepMs = stepMs;
    m_Knots.resize(n);
    double pathMs = 0.0;
    for (std::size_t k = 0; k < n; ++k)
        m_Knots[k].rate = std::max(std::sqrt(std::max(x[k], 0.0)), MinRate);
    for (std::size_t k = 0; k < n; ++k) {
        m_Knots[k].pathMs = pathMs;
        if (k + 1 < n) {
            const double cell = 2.0 * stepMs / (m_Knots[k].rate + m_Knots[k + 1].rate);
            m_Knots[k].slope = (m_Knots[k + 1].rate - m_Knots[k].rate) / cell;
            pathMs += cell;
        } else {
            m_Knots[k].slope = 0.0;
        }
    }
    return true;
}

double PathTimeScale::PlannedMs(double pathMs) const
{
    if (m_Knots.empty())
        return pathMs;
    if (pathMs <= 0.0)
        return pathMs * m_Knots.front().rate;
    const auto after = std::upper_bound(m_Knots.begin(), m_Knots.end(), pathMs,
                                        [](double t, const Knot& knot) { return t < knot.pathMs; });
    const std::size_t k = static_cast<std::size_t>(after - m_Knots.begin()) - 1;
    const Knot& knot = m_Knots[k];
    const double d = pathMs - knot.pathMs;
    if (k + 1 == m_Knots.size())
        return static_cast<double>(k) * m_StepMs + knot.rate * d;
    return static_cast<double>(k) * m_StepMs + knot.rate * d + 0.5 * knot.slope * d * d;
}

} // namespace Zorvan::Programs
