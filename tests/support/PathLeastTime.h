#pragma once
// The least time a path's limits allow, as the reference a program's time
// is measured against (the path tests and bench_programs_pathtime).
//
// A path is what the drives received: the joint set-points one cycle apart
// and the TCP each reaches. Its geometry (where it goes, blends and stops
// included) is kept; only the timing along it is free. Two lower bounds,
// the larger of which is the reference:
// - the fastest timing along the geometry within each joint's velocity and
//   acceleration and the TCP's speed and acceleration (turn and change of
//   speed together), by forward and backward passes on the square of the
//   path's speed over points evenly spaced along it (a time-optimal path
//   parameterisation without jerk);
// - the TCP's path length covered as one move from rest to rest at the
//   programmed speed, acceleration and jerk (an S-curve): no path of that
//   length is faster under the same limits.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

namespace ZorvanTest {

// What bounds the timing: zero (or less) where nothing does.
struct LeastTimeLimits {
    std::size_t joints = 0; // A1 up to this many
    std::array<double, 9> vel{}; // units/s, the programmed share applied
    std::array<double, 9> acc{}; // units/s²
    double tcpVel = 0.0; // mm/s
    double tcpAcc = 0.0; // mm/s²
    double tcpJerk = 0.0; // mm/s³, only for the length's S-curve
};

namespace LeastTimeDetail {

using Point = std::array<double, 12>; // nine joints, then the TCP

// The range [lo, hi] of the path's acceleration u (units of the parameter
// per s²) at the square x of its speed that the limits allow at a point
// with first and second derivatives d1, d2 by the parameter (the TCP's
// limits only where tcp holds); lo > hi where none.
inline void Range(const Point& d1, const Point& d2, double x, const LeastTimeLimits& limits, bool tcp, double& lo,
                  double& hi)
{
    lo = -std::numeric_limits<double>::infinity();
    hi = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < limits.joints; ++j) {
        const double a = limits.acc[j];
        if (!(a > 0.0))
            continue;
        if (std::fabs(d1[j]) < 1e-12) {
            if (std::fabs(d2[j]) * x > a)
                lo = std::numeric_limits<double>::infinity();
            continue;
        }
        const double r1 = (-a - d2[j] * x) / d1[j];
        const double r2 = (a - d2[j] * x) / d1[j];
        lo = std::max(lo, std::min(r1, r2));
        hi = std::min(hi, std::max(r1, r2));
    }
    if (tcp && limits.tcpAcc > 0.0) {
        // |d2 x + d1 u| <= A: a quadratic in u.
        double aa = 0.0, bb = 0.0, cc = 0.0;
        for (std::size_t c = 9; c < 12; ++c) {
            aa += d1[c] * d1[c];
            bb += 2.0 * d1[c] * d2[c] * x;
            cc += d2[c] * d2[c] * x * x;
        }
        cc -= limits.tcpAcc * limits.tcpAcc;
        if (aa < 1e-12) {
            if (cc > 0.0)
                lo = std::numeric_limits<double>::infinity();
        } else {
            const double disc = bb * bb - 4.0 * aa * cc;
            if (disc < 0.0) {
                lo = std::numeric_limits<double>::infinity();
            } else {
                const double root = std::sqrt(disc);
                lo = std::max(lo, (-bb - root) / (2.0 * aa));
                hi = std::min(hi, (-bb + root) / (2.0 * aa));
            }
        }
    }
}

// The largest x in [0, top] for which ok holds (it holds at 0).
template <typename Ok>
double Largest(double top, Ok ok)
{
    if (ok(top))
        return top;
    double low = 0.0, high = top;
    for (int i = 0; i < 50; ++i) {
        const double mid = 0.5 * (low + high);
        (ok(mid) ? low : high) = mid;
    }
    return low;
}

} // namespace LeastTimeDetail

// The least time (s) from rest to rest of a move of length (mm) at vel,
// the speed changing at most at acc and its change at most at jerk.
inline double LeastSCurveSeconds(double length, double vel, double acc, double jerk)
{
    if (!(length > 0.0) || !(vel > 0.0) || !(acc > 0.0) || !(jerk > 0.0))
        return 0.0;
    // Ramp from rest to v: the distance it covers and the time it takes.
    const auto ramp = [&](double v, double& seconds) {
        const double a = std::min(acc, std::sqrt(v * jerk));
        seconds = v / a + a / jerk;
        return v * seconds / 2.0;
    };
    double seconds = 0.0;
    if (2.0 * ramp(vel, seconds) <= length)
        return 2.0 * seconds + (length - 2.0 * ramp(vel, seconds)) / vel;
    double low = 0.0, high = vel;
    for (int i = 0; i < 60; ++i) {
        const double mid = (low + high) / 2.0;
        (2.0 * ramp(mid, seconds) <= length ? low : high) = mid;
    }
    ramp(low, seconds);
    return 2.0 * seconds;
}

// What bounds a path's timing besides the joints' velocity and
// acceleration: the S-curve of each piece between two stops.
struct LeastTimeJerk {
    std::array<double, 9> jerk{}; // per joint, units/s³ (0: none)
};

// The least time (s) of the path the set-points joints (and the TCP
// positions tcp, one per set-point) describe, within limits, from rest to
// rest: the larger of its time-optimal timing and its S-curves (the TCP's
// length at the TCP's limits; each joint's net travel at its velocity,
// acceleration and jerk). A path that stops on its way (an unblended
// corner, a turn back) is timed piece by piece, each from rest to rest.
// Where lines is given, the TCP's limits hold only at the set-points it
// marks (joint moves blended into lines: a joint move keeps the joints'
// limits, not the TCP's), and a path of both is not held to the TCP's
// S-curve.
inline double LeastPathSeconds(const std::vector<std::array<float, 9>>& joints,
                               const std::vector<std::array<double, 3>>& tcp, const LeastTimeLimits& limits,
                               const LeastTimeJerk& jointJerk = {}, const std::vector<bool>& lines = {})
{
    using LeastTimeDetail::Point;
    // The path's points where it moves, each with its parameter: the
    // distance along the path in joints and TCP together (mixed units; any
    // parameter that grows along the path serves).
    std::vector<Point> points;
    std::vector<double> along;
    std::vector<bool> tcpHolds;
    const std::size_t n = std::min(joints.size(), tcp.size());
    for (std::size_t i = 0; i < n; ++i) {
        Point p{};
        for (std::size_t j = 0; j < 9; ++j)
            p[j] = j < limits.joints ? joints[i][j] : 0.0;
        for (std::size_t c = 0; c < 3; ++c)
            p[9 + c] = tcp[i][c];
        if (!points.empty()) {
            double step = 0.0;
            for (std::size_t k = 0; k < 12; ++k)
                step += (p[k] - points.back()[k]) * (p[k] - points.back()[k]);
            if (!(std::sqrt(step) > 1e-6))
                continue;
            along.push_back(along.back() + std::sqrt(step));
        } else {
            along.push_back(0.0);
        }
        points.push_back(p);
        tcpHolds.push_back(lines.empty() || (i < lines.size() && lines[i]));
    }
    if (points.size() < 3)
        return 0.0;

    // Evenly spaced points, at least two of the largest steps apart, so
    // that the float set-points' rounding does not pass for a turn.
    double largest = 0.0;
    for (std::size_t i = 1; i < along.size(); ++i)
        largest = std::max(largest, along[i] - along[i - 1]);
    const double total = along.back();
    const std::size_t count = std::clamp<std::size_t>(static_cast<std::size_t>(total / (2.0 * largest)), 16, 20000);
    const double h = total / static_cast<double>(count);
    std::size_t at = 0;
    const auto pointAt = [&](double s) {
        s = std::clamp(s, 0.0, total);
        while (at > 0 && along[at] > s)
            --at;
        while (at + 2 < along.size() && along[at + 1] < s)
            ++at;
        const double span = along[at + 1] - along[at];
        const double f = span > 0.0 ? std::clamp((s - along[at]) / span, 0.0, 1.0) : 0.0;
        Point p{};
        for (std::size_t k = 0; k < 12; ++k)
            p[k] = points[at][k] + (points[at + 1][k] - points[at][k]) * f;
        return p;
    };
    std::vector<Point> d1(count + 1), d2(count + 1);
    std::vector<Point> grid(count + 3);
    std::vector<char> held(count + 1);
    for (std::size_t k = 0; k < count + 3; ++k) {
        grid[k] = pointAt((static_cast<double>(k) - 1.0) * h);
        if (k >= 1 && k <= count + 1)
            held[k - 1] = tcpHolds[at] || tcpHolds[std::min(at + 1, tcpHolds.size() - 1)];
    }
    for (std::size_t k = 0; k <= count; ++k) {
        for (std::size_t c = 0; c < 12; ++c) {
            // At the ends the path continues straight (the clamped point).
            d1[k][c] = (grid[k + 2][c] - grid[k][c]) / (2.0 * h);
            d2[k][c] = (grid[k + 2][c] - 2.0 * grid[k + 1][c] + grid[k][c]) / (h * h);
        }
    }
    // The square of the speed each point allows by itself.
    std::vector<double> top(count + 1);
    for (std::size_t k = 0; k <= count; ++k) {
        double most = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < limits.joints; ++j)
            if (limits.vel[j] > 0.0 && std::fabs(d1[k][j]) > 1e-12)
                most = std::min(most, std::pow(limits.vel[j] / d1[k][j], 2));
        double speed = 0.0;
        for (std::size_t c = 9; c < 12; ++c)
            speed += d1[k][c] * d1[k][c];
        if (held[k] && limits.tcpVel > 0.0 && speed > 1e-12)
            most = std::min(most, limits.tcpVel * limits.tcpVel / speed);
        if (!std::isfinite(most))
            most = 1e12;
        top[k] = LeastTimeDetail::Largest(most, [&](double x) {
            double lo, hi;
            LeastTimeDetail::Range(d1[k], d2[k], x, limits, held[k] != 0, lo, hi);
            return lo <= hi;
        });
    }
    // Backward from rest at the end, then forward from rest at the start.
    std::vector<double> x(count + 1);
    x[count] = 0.0;
    for (std::size_t k = count; k-- > 0;) {
        x[k] = LeastTimeDetail::Largest(top[k], [&](double v) {
            double lo, hi;
            LeastTimeDetail::Range(d1[k], d2[k], v, limits, held[k] != 0, lo, hi);
            return lo <= hi && v + 2.0 * h * lo <= x[k + 1];
        });
    }
    x[0] = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        double lo, hi;
        LeastTimeDetail::Range(d1[k], d2[k], x[k], limits, held[k] != 0, lo, hi);
        const double rise = lo <= hi ? x[k] + 2.0 * h * hi : x[k];
        x[k + 1] = std::min(x[k + 1], std::max(rise, 0.0));
    }
    double seconds = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        const double v = std::sqrt(x[k]) + std::sqrt(x[k + 1]);
        if (v > 0.0)
            seconds += 2.0 * h / v;
    }
    double length = 0.0;
    for (std::size_t i = 1; i < points.size(); ++i) {
        double step = 0.0;
        for (std::size_t c = 9; c < 12; ++c)
            step += (points[i][c] - points[i - 1][c]) * (points[i][c] - points[i - 1][c]);
        length += std::sqrt(step);
    }
    const bool mixed = std::find(tcpHolds.begin(), tcpHolds.end(), false) != tcpHolds.end();
    if (!mixed)
        seconds = std::max(seconds, LeastSCurveSeconds(length, limits.tcpVel, limits.tcpAcc, limits.tcpJerk));
    for (std::size_t j = 0; j < limits.joints; ++j)
        seconds = std::max(seconds,
                           LeastSCurveSeconds(std::fabs(points.back()[j] - points.front()[j]), limits.vel[j],
                                              limits.acc[j], jointJerk.jerk[j]));
    return seconds;
}

} // namespace ZorvanTest
