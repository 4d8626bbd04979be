#pragma once
// Judging recorded set-points against a robot's limits, cycle by cycle:
// each joint's position range, velocity and acceleration (from one
// set-point to the next, as the drives receive them), and the TCP's speed
// and acceleration along the positions the set-points reach. The limits
// come from the caller (KinematicFamilyRig reads them from the loaded
// kinematic), so the judge serves any robot.
//
// The robot master's set-point monitor judges every set-point the same way
// where it leaves for the drives, and keeps a step beyond a limit from them.
// A test reads its count: RobotMaster::GetSetPointMonitorActions() for one
// robot, Zorvan::SetPointMonitor::ProcessActions() for the process (the
// robot tests' fixture, RobotTest in RobotTestSupport.h, fails every test
// in which it rose: MonitorActions(), AcceptMonitorActions()); the
// controller process logs each action as an ERROR line beginning
// "Set-point monitor:".

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace ZorvanTest {

using SetPoint = std::array<float, 9>;
using TcpPoint = std::array<double, 3>;

// What a set-point may do. Joints in user units (degrees or mm), TCP in mm.
struct SetPointLimits {
    // The robot joints judged: A1 up to this many.
    std::size_t joints = 0;
    // Position range; -inf/+inf where the robot file gives none.
    std::array<double, 9> min{};
    std::array<double, 9> max{};
    std::array<double, 9> vel{}; // per second
    std::array<double, 9> acc{}; // per second squared
    double cartVel = 0.0; // mm/s
    double cartAcc = 0.0; // mm/s²
    double oriAcc = 0.0; // the tool's orientation, deg/s²
    double cycleSeconds = 0.004;
};

// The judgement of a run of set-points: the first violations as text and,
// per joint, the largest velocity and acceleration as a share of what was
// allowed (the limit times the share judged by; above 1 is beyond it).
struct SetPointVerdict {
    std::vector<std::string> violations;
    std::array<double, 9> worstVel{};
    std::array<double, 9> worstAcc{};
};

struct TcpVerdict {
    std::vector<std::string> violations;
    double worstVel = 0.0; // share of cartVel × velShare
    double worstAcc = 0.0; // share of cartAcc × accShare
};

// The TCP's speed along its way: the worst change of speed and the worst
// change of that per cycle, as shares of cartAcc and of the jerk judged by.
struct AlongVerdict {
    std::vector<std::string> violations;
    double worstAcc = 0.0;
    double worstJerk = 0.0;
};

// The tool's orientation of a set-point: its rotation matrix, row by row.
using Rotation = std::array<double, 9>;

struct OrientationVerdict {
    std::vector<std::string> violations;
    double worstAcc = 0.0; // share of oriAcc
};

namespace JudgeDetail {

// Keeps the first few findings: enough to see the fault, not a flood.
inline void Add(std::vector<std::string>& found, std::size_t i, const std::string& who, const std::string& what)
{
    if (found.size() < 5) {
        std::ostringstream text;
        text << "set-point " << i << " " << who << ": " << what;
        found.push_back(text.str());
    }
}

} // namespace JudgeDetail

// Every set-point of points against limits: not finite, beyond a position
// limit, faster than the velocity limit times velShare (the override and
// the programmed velocity) from one set-point to the next, and, with
// accShare above 0, a change of velocity from one cycle to the next beyond
// the acceleration limit times accShare.
inline SetPointVerdict Judge(const std::vector<SetPoint>& points, const SetPointLimits& limits, double velShare = 1.0,
                             double accShare = 1.0)
{
    SetPointVerdict verdict;
    const double dt = limits.cycleSeconds;
    const std::size_t joints = std::min<std::size_t>(limits.joints, 9);
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t j = 0; j < joints; ++j) {
            const std::string who = "A" + std::to_string(j + 1);
            const double p = points[i][j];
            if (!std::isfinite(p)) {
                JudgeDetail::Add(verdict.violations, i, who, "not finite");
                continue;
            }
            if (p < limits.min[j] - 1e-3 || p > limits.max[j] + 1e-3)
                JudgeDetail::Add(verdict.violations, i, who, "position " + std::to_string(p));
            if (i == 0 || !std::isfinite(points[i - 1][j]))
                continue;
            const double v = std::fabs(p - points[i - 1][j]) / dt;
            const double velAllowed = limits.vel[j] * velShare;
            verdict.worstVel[j] = std::max(verdict.worstVel[j], velAllowed > 0 ? v / velAllowed : v > 0 ? HUGE_VAL : 0);
            if (v > velAllowed * 1.001)
                JudgeDetail::Add(verdict.violations, i, who, "velocity " + std::to_string(v));
            if (i < 2 || accShare <= 0.0 || !std::isfinite(points[i - 2][j]))
                continue;
            const double a = std::fabs(p - 2.0 * points[i - 1][j] + points[i - 2][j]) / (dt * dt);
            const double accAllowed = limits.acc[j] * accShare;
            verdict.worstAcc[j] = std::max(verdict.worstAcc[j], accAllowed > 0 ? a / accAllowed : a > 0 ? HUGE_VAL : 0);
            // Set-points are floats: a few thousandths of a degree of rounding.
            if (a > accAllowed * 1.02 + 2e-4 / (dt * dt))
                JudgeDetail::Add(verdict.violations, i, who, "acceleration " + std::to_string(a));
        }
    }
    return verdict;
}

// The first violations of Judge.
inline std::vector<std::string> Violations(const std::vector<SetPoint>& points, const SetPointLimits& limits,
                                           double velShare = 1.0, double accShare = 1.0)
{
    return Judge(points, limits, velShare, accShare).violations;
}

// The TCP positions of the set-points (tcp[i] of points[i]) against the
// Cartesian limits: speed within cartVel × velShare, acceleration within
// cartAcc × accShare (accShare 0 leaves it out). A difference is judged
// only where judged holds for every set-point it spans (empty: all), so
// that a caller can leave out joint moves, which the Cartesian limits do
// not bind. A position that is not finite (the kinematic refused the
// set-point) is a violation where judged.
inline TcpVerdict JudgeTcp(const std::vector<TcpPoint>& tcp, const SetPointLimits& limits, double velShare = 1.0,
                           double accShare = 1.0, const std::vector<bool>& judged = {})
{
    TcpVerdict verdict;
    const double dt = limits.cycleSeconds;
    const auto in = [&](std::size_t i) { return judged.empty() || (i < judged.size() && judged[i]); };
    const auto finite = [](const TcpPoint& p) {
        return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
    };
    const auto length = [](double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); };
    for (std::size_t i = 0; i < tcp.size(); ++i) {
        if (!in(i))
            continue;
        if (!finite(tcp[i])) {
            JudgeDetail::Add(verdict.violations, i, "TCP", "no forward pose");
            continue;
        }
        if (i == 0 || !in(i - 1) || !finite(tcp[i - 1]))
            continue;
        const double v = length(tcp[i][0] - tcp[i - 1][0], tcp[i][1] - tcp[i - 1][1], tcp[i][2] - tcp[i - 1][2]) / dt;
        const double velAllowed = limits.cartVel * velShare;
        verdict.worstVel = std::max(verdict.worstVel, velAllowed > 0 ? v / velAllowed : v > 0 ? HUGE_VAL : 0);
        // Float set-points: a ten-thousandth of a millimetre of rounding.
        if (v > velAllowed * 1.001 + 1e-4 / dt)
            JudgeDetail::Add(verdict.violations, i, "TCP", "speed " + std::to_string(v));
        if (i < 2 || accShare <= 0.0 || !in(i - 2) || !finite(tcp[i - 2]))
            continue;
        const double a =
            length(tcp[i][0] - 2.0 * tcp[i - 1][0] + tcp[i - 2][0], tcp[i][1] - 2.0 * tcp[i - 1][1] + tcp[i - 2][1],
                   tcp[i][2] - 2.0 * tcp[i - 1][2] + tcp[i - 2][2]) /
            (dt * dt);
        const double accAllowed = limits.cartAcc * accShare;
        verdict.worstAcc = std::max(verdict.worstAcc, accAllowed > 0 ? a / accAllowed : a > 0 ? HUGE_VAL : 0);
        if (a > accAllowed * 1.02 + 4e-4 / (dt * dt))
            JudgeDetail::Add(verdict.violations, i, "TCP", "acceleration " + std::to_string(a));
    }
    return verdict;
}

// The TCP's speed along its way (the length of each cycle's step) against
// cartAcc and jerk (mm/s³, the robot file's AccLinInc): its change per
// cycle, and the change of that per cycle, each taken as the mean over
// span cycles (kAlongSpan), so that the float set-points' rounding (about a
// ten-thousandth of a millimetre, which a single cycle's third difference
// turns into several thousand mm/s³ at a cycle of 4 ms) stays well below
// what is judged. Judged only where judged holds for every set-point the
// differences span (empty: all) and where the way does not turn by more
// than kAlongTurnDeg from one step to the next among them: a step that
// passes a sharp corner is shorter than the way it travels, which is no
// change of speed.
constexpr std::size_t kAlongSpan = 4;
constexpr double kAlongTurnDeg = 20.0;
inline AlongVerdict JudgeAlong(const std::vector<TcpPoint>& tcp, const SetPointLimits& limits, double jerk,
                               const std::vector<bool>& judged = {}, std::size_t span = kAlongSpan)
{
    AlongVerdict verdict;
    const double dt = limits.cycleSeconds;
    const std::size_t m = std::max<std::size_t>(span, 1);
    const auto in = [&](std::size_t i) { return judged.empty() || (i < judged.size() && judged[i]); };
    const auto step = [&](std::size_t i, std::size_t c) { return tcp[i][c] - tcp[i - 1][c]; };
    const auto speed = [&](std::size_t i) {
        return std::sqrt(step(i, 0) * step(i, 0) + step(i, 1) * step(i, 1) + step(i, 2) * step(i, 2)) / dt;
    };
    const double cosTurn = std::cos(kAlongTurnDeg * M_PI / 180.0);
    // Step i turns from step i - 1 by no more than kAlongTurnDeg (a step
    // too short to have a direction turns by none).
    const auto straight = [&](std::size_t i) {
        const double a = speed(i) * dt, b = speed(i - 1) * dt;
        if (a < 1e-3 || b < 1e-3)
            return true;
        const double dot = step(i, 0) * step(i - 1, 0) + step(i, 1) * step(i - 1, 1) + step(i, 2) * step(i - 1, 2);
        return dot >= cosTurn * a * b;
    };
    // The rounding of three positions in each difference, a ten-thousandth
    // of a millimetre each.
    const double accNoise = 4e-4 / (static_cast<double>(m) * dt * dt);
    const double jerkNoise = 8e-4 / (static_cast<double>(m * m) * dt * dt * dt);
    for (std::size_t i = 2 * m + 1; i < tcp.size(); ++i) {
        bool usable = true;
        for (std::size_t k = i - 2 * m - 1; k <= i && usable; ++k)
            usable = in(k) && std::isfinite(tcp[k][0]) && std::isfinite(tcp[k][1]) && std::isfinite(tcp[k][2]);
        for (std::size_t k = i - 2 * m + 1; k <= i && usable; ++k)
            usable = straight(k);
        if (!usable)
            continue;
        const double accNow = (speed(i) - speed(i - m)) / (static_cast<double>(m) * dt);
        const double accBefore = (speed(i - m) - speed(i - 2 * m)) / (static_cast<double>(m) * dt);
        const double change = std::fabs(accNow - accBefore) / (static_cast<double>(m) * dt);
        if (limits.cartAcc > 0.0)
            verdict.worstAcc = std::max(verdict.worstAcc, std::fabs(accNow) / limits.cartAcc);
        if (jerk > 0.0)
            verdict.worstJerk = std::max(verdict.worstJerk, change / jerk);
        if (std::fabs(accNow) > limits.cartAcc * 1.02 + accNoise)
            JudgeDetail::Add(verdict.violations, i, "TCP", "acceleration along the way " + std::to_string(accNow));
        if (change > jerk * 1.1 + jerkNoise)
            JudgeDetail::Add(verdict.violations, i, "TCP",
                             "change of acceleration along the way " + std::to_string(change));
    }
    return verdict;
}

// The tool's orientations of the set-points against its acceleration: the
// change of its angular velocity (a vector, so that a change of axis counts)
// from one cycle to the next within oriAcc. Judged only where judged holds
// for every set-point a difference spans (empty: all); an orientation that
// is not finite is a violation where judged.
inline OrientationVerdict JudgeOrientation(const std::vector<Rotation>& rotations, const SetPointLimits& limits,
                                           const std::vector<bool>& judged = {})
{
    OrientationVerdict verdict;
    const double dt = limits.cycleSeconds;
    const auto in = [&](std::size_t i) { return judged.empty() || (i < judged.size() && judged[i]); };
    const auto finite = [](const Rotation& r) {
        return std::all_of(r.begin(), r.end(), [](double v) { return std::isfinite(v); });
    };
    // The turn from a to b in degrees about the base's axes: the skew part
    // of b·aᵀ (sin of the angle times the axis; the turns of a cycle are small).
    const auto turn = [](const Rotation& a, const Rotation& b) {
        const auto rel = [&](int r, int c) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k)
                sum += b[static_cast<std::size_t>(3 * r + k)] * a[static_cast<std::size_t>(3 * c + k)];
            return sum;
        };
        const double toDeg = 180.0 / M_PI / 2.0;
        return std::array<double, 3>{(rel(2, 1) - rel(1, 2)) * toDeg, (rel(0, 2) - rel(2, 0)) * toDeg,
                                     (rel(1, 0) - rel(0, 1)) * toDeg};
    };
    for (std::size_t i = 2; i < rotations.size(); ++i) {
        if (!in(i) || !in(i - 1) || !in(i - 2))
            continue;
        if (!finite(rotations[i]) || !finite(rotations[i - 1]) || !finite(rotations[i - 2])) {
            JudgeDetail::Add(verdict.violations, i, "tool", "no forward pose");
            continue;
        }
        const std::array<double, 3> before = turn(rotations[i - 2], rotations[i - 1]);
        const std::array<double, 3> now = turn(rotations[i - 1], rotations[i]);
        const double a =
            std::sqrt((now[0] - before[0]) * (now[0] - before[0]) + (now[1] - before[1]) * (now[1] - before[1]) +
                      (now[2] - before[2]) * (now[2] - before[2])) /
            (dt * dt);
        verdict.worstAcc = std::max(verdict.worstAcc, limits.oriAcc > 0 ? a / limits.oriAcc : a > 0 ? HUGE_VAL : 0);
        // Float set-points: about a ten-thousandth of a degree of rounding.
        if (a > limits.oriAcc * 1.02 + 1e-4 / (dt * dt))
            JudgeDetail::Add(verdict.violations, i, "tool", "orientation acceleration " + std::to_string(a));
    }
    return verdict;
}

} // namespace ZorvanTest
