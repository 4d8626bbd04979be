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
//   where the path runs straight between corners (the TCP on a line, the
//   joints on a joint move), the jerk holds the change of speed along
//   each straight too (LeastStraightSeconds), the corners' speeds at its
//   ends;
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
    double tcpJerk = 0.0; // mm/s³
    // The jerk (the TCP's on lines, each joint's on joint moves) also
    // holds the change of speed along each straight between corners, not
    // only the piece as one S-curve.
    bool jerkOnStraights = true;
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

// The least time (s) to cover length along a straight line with the speed
// at most vel, its change at most acc and the change of that at most jerk,
// entering at a speed of at most in and leaving at most out, the
// acceleration at either end free (the straight between two corners, whose
// speeds the corners bound). A lower bound: the largest distance time T
// allows is that of the fastest speed the ends, vel and acc allow at each
// moment (the speed rises at most at acc from in and falls at most at acc
// to out), its peak rounded as the jerk requires (the speed's second
// derivative at least -jerk: the largest such function below it is the
// convex hull of it plus jerk t²/2, less jerk t²/2).
// With fromRest (toRest) the line starts (ends) at rest, its acceleration
// 0 there as well: the speed then rises (falls) at most as the jerk lets
// the acceleration build up.
inline double LeastStraightSeconds(double length, double in, double out, double vel, double acc, double jerk,
                                   bool fromRest = false, bool toRest = false)
{
    if (!(length > 0.0) || !(vel > 0.0) || !(acc > 0.0) || !(jerk > 0.0))
        return 0.0;
    in = fromRest ? 0.0 : std::clamp(in, 0.0, vel);
    out = toRest ? 0.0 : std::clamp(out, 0.0, vel);
    // The fastest speed t seconds from rest.
    const auto rest = [&](double t) {
        return t < acc / jerk ? 0.5 * jerk * t * t : 0.5 * acc * acc / jerk + acc * (t - acc / jerk);
    };
    constexpr std::size_t Steps = 256;
    std::vector<double> t(Steps + 1), g(Steps + 1);
    std::vector<std::size_t> hull;
    const auto farthest = [&](double seconds) {
        for (std::size_t i = 0; i <= Steps; ++i) {
            t[i] = seconds * static_cast<double>(i) / Steps;
            double speed = std::min({in + acc * t[i], out + acc * (seconds - t[i]), vel});
            if (fromRest)
                speed = std::min(speed, rest(t[i]));
            if (toRest)
                speed = std::min(speed, rest(seconds - t[i]));
            g[i] = speed + 0.5 * jerk * t[i] * t[i];
        }
        // Lower convex hull (monotone chain).
        hull.clear();
        for (std::size_t i = 0; i <= Steps; ++i) {
            while (hull.size() >= 2) {
                const std::size_t a = hull[hull.size() - 2], b = hull.back();
                if ((g[b] - g[a]) * (t[i] - t[a]) >= (g[i] - g[a]) * (t[b] - t[a]))
                    hull.pop_back();
                else
                    break;
            }
            hull.push_back(i);
        }
        // The hull is linear between its points: the distance is the
        // integral of the hull less that of jerk t²/2.
        double distance = 0.0;
        for (std::size_t k = 1; k < hull.size(); ++k) {
            const std::size_t a = hull[k - 1], b = hull[k];
            distance += 0.5 * (g[a] + g[b]) * (t[b] - t[a]);
        }
        return distance - jerk * seconds * seconds * seconds / 6.0;
    };
    double high = length / vel;
    for (int i = 0; i < 60 && farthest(high) < length; ++i)
        high *= 2.0;
    double low = 0.0;
    for (int i = 0; i < 50; ++i) {
        const double mid = 0.5 * (low + high);
        (farthest(mid) >= length ? high : low) = mid;
    }
    return high;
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
    for (std::size_t k = 1; k <= count + 1; ++k) {
        grid[k] = pointAt((static_cast<double>(k) - 1.0) * h);
        held[k - 1] = tcpHolds[at] || tcpHolds[std::min(at + 1, tcpHolds.size() - 1)];
    }
    // Beyond its ends the path continues straight: no bend there (a point
    // clamped to the end would stop it short, a bend that lets the first
    // and last cells take twice the acceleration).
    for (std::size_t c = 0; c < 12; ++c) {
        grid[0][c] = 2.0 * grid[1][c] - grid[2][c];
        grid[count + 2][c] = 2.0 * grid[count + 1][c] - grid[count][c];
    }
    for (std::size_t k = 0; k <= count; ++k) {
        for (std::size_t c = 0; c < 12; ++c) {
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
    std::vector<double> cell(count, 0.0);
    for (std::size_t k = 0; k < count; ++k) {
        const double v = std::sqrt(x[k]) + std::sqrt(x[k + 1]);
        cell[k] = v > 0.0 ? 2.0 * h / v : 0.0;
    }
    double seconds = 0.0;
    for (const double c : cell)
        seconds += c;
    if (limits.jerkOnStraights) {
        // Where the path runs straight (the TCP on a line, the joints on a
        // joint move), the jerk holds the change of speed along it; corners
        // bound the speed at either end (x, the fastest without jerk).
        // 0: none, 1: TCP, 2: joints; with the coordinates that run straight.
        const auto kind = [&](std::size_t k) {
            if (held[k] && limits.tcpVel > 0.0 && limits.tcpJerk > 0.0)
                return 1;
            for (std::size_t j = 0; j < limits.joints; ++j)
                if (jointJerk.jerk[j] > 0.0)
                    return 2;
            return 0;
        };
        const auto range = [&](int type, std::size_t& from, std::size_t& to) {
            from = type == 1 ? 9 : 0;
            to = type == 1 ? 12 : limits.joints;
        };
        const auto straight = [&](std::size_t k, int type) {
            std::size_t from, to;
            range(type, from, to);
            double v2 = 0.0, dot = 0.0, a2 = 0.0;
            for (std::size_t c = from; c < to; ++c) {
                v2 += d1[k][c] * d1[k][c];
                dot += d1[k][c] * d2[k][c];
                a2 += d2[k][c] * d2[k][c];
            }
            if (!(v2 > 1e-12))
                return false;
            // The curvature (per mm or unit) against a radius of 200.
            const double across = std::sqrt(std::max(0.0, a2 - dot * dot / v2));
            return across / v2 < 5e-3;
        };
        std::size_t k = 0;
        while (k < count) {
            const int type = kind(k);
            if (type == 0 || !straight(k, type)) {
                ++k;
                continue;
            }
            std::size_t end = k;
            while (end + 1 <= count && kind(end + 1) == type && straight(end + 1, type))
                ++end;
            if (end >= k + 2) {
                std::size_t from, to;
                range(type, from, to);
                // The run's direction, length and speeds at its ends in
                // its own coordinates.
                double length = 0.0;
                Point direction{};
                for (std::size_t c = from; c < to; ++c) {
                    direction[c] = grid[end + 1][c] - grid[k + 1][c];
                    length += direction[c] * direction[c];
                }
                length = std::sqrt(length);
                const auto speedAt = [&](std::size_t i) {
                    double v2 = 0.0;
                    for (std::size_t c = from; c < to; ++c)
                        v2 += d1[i][c] * d1[i][c];
                    return std::sqrt(std::max(x[i], 0.0) * v2);
                };
                double vel = std::numeric_limits<double>::infinity(), acc = vel, jerk = vel;
                if (type == 1) {
                    vel = limits.tcpVel;
                    acc = limits.tcpAcc;
                    jerk = limits.tcpJerk;
                } else {
                    for (std::size_t j = 0; j < limits.joints && length > 0.0; ++j) {
                        const double share = std::fabs(direction[j]) / length;
                        if (share < 1e-9)
                            continue;
                        if (limits.vel[j] > 0.0)
                            vel = std::min(vel, limits.vel[j] / share);
                        if (limits.acc[j] > 0.0)
                            acc = std::min(acc, limits.acc[j] / share);
                        if (jointJerk.jerk[j] > 0.0)
                            jerk = std::min(jerk, jointJerk.jerk[j] / share);
                    }
                }
                double without = 0.0;
                for (std::size_t c = k; c < end; ++c)
                    without += cell[c];
                if (std::isfinite(vel) && std::isfinite(acc) && std::isfinite(jerk)) {
                    const double with =
                        LeastStraightSeconds(length, speedAt(k), speedAt(end), vel, acc, jerk, k == 0, end == count);
                    seconds += std::max(with, without) - without;
                }
            }
            k = end + 1;
        }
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
    // Where the whole piece is joint moves: each joint's net travel as one
    // S-curve, and (with jerkOnStraights) each joint's travel between the
    // places where it turns round, standing there for a moment, as
    // straights from rest to rest one after the other.
    if (!(limits.tcpVel > 0.0) || std::find(tcpHolds.begin(), tcpHolds.end(), true) == tcpHolds.end()) {
        for (std::size_t j = 0; j < limits.joints; ++j) {
            seconds = std::max(seconds,
                               LeastSCurveSeconds(std::fabs(points.back()[j] - points.front()[j]), limits.vel[j],
                                                  limits.acc[j], jointJerk.jerk[j]));
            if (!limits.jerkOnStraights || !(jointJerk.jerk[j] > 0.0))
                continue;
            // A turn smaller than this is the float set-points' rounding.
            constexpr double Turn = 1e-3;
            double total = 0.0;
            double from = points.front()[j];
            double extreme = from;
            int direction = 0;
            bool first = true; // the piece starts and ends at rest
            for (const Point& p : points) {
                const double q = p[j];
                if (direction == 0) {
                    if (std::fabs(q - from) > Turn)
                        direction = q > from ? 1 : -1;
                    extreme = q;
                    continue;
                }
                if ((q - extreme) * direction >= 0.0) {
                    extreme = q;
                } else if (std::fabs(q - extreme) > Turn) {
                    total += LeastStraightSeconds(std::fabs(extreme - from), 0.0, 0.0, limits.vel[j], limits.acc[j],
                                                  jointJerk.jerk[j], first, false);
                    first = false;
                    from = extreme;
                    extreme = q;
                    direction = -direction;
                }
            }
            total += LeastStraightSeconds(std::fabs(extreme - from), 0.0, 0.0, limits.vel[j], limits.acc[j],
                                          jointJerk.jerk[j], first, true);
            seconds = std::max(seconds, total);
        }
    }
    return seconds;
}

} // namespace ZorvanTest
