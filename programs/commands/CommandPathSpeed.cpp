#include "programs/commands/CommandPathSpeed.h"

#include "programs/commands/PathJerk.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace Zorvan::Programs {

namespace {

// The TCP stands where the run left it (the kinematic's round trip moves
// it by far less).
constexpr double kSameTcpMm = 1e-3;
// A step too short to tell the joints' response.
constexpr double kShortestJudgedStepMm = 1e-4;

double Gap(const DataTypes::Vector3& a, const DataTypes::Vector3& b)
{
    const double dx = double(a.x) - b.x, dy = double(a.y) - b.y, dz = double(a.z) - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

} // namespace

void PathSpeed::Reserve(std::size_t points)
{
    m_Positions.reserve(points);
    m_Arc.reserve(points);
    m_Cap.reserve(points);
    m_CapLow.reserve(points);
    m_Own.reserve(points);
}

void PathSpeed::Begin(double nominalMmPerS, double cycleSeconds)
{
    m_CycleSeconds = cycleSeconds > 0.0 ? cycleSeconds : m_CycleSeconds;
    m_NominalStep = std::isfinite(nominalMmPerS) && nominalMmPerS > 0.0 ? nominalMmPerS * m_CycleSeconds : 0.0;
    m_Positions.clear();
    m_Arc.clear();
    m_Cap.clear();
    m_CapLow.clear();
    m_Own.clear();
}

void PathSpeed::Add(const DataTypes::Vector3& position)
{
    const double arc = m_Positions.empty() ? 0.0 : m_Arc.back() + Gap(m_Positions.back(), position);
    m_Positions.push_back(position);
    m_Arc.push_back(arc);
    m_Cap.push_back(0.0f);
    m_CapLow.push_back(0.0f);
    m_Own.push_back(0.0f);
}

PathSpeed::Point PathSpeed::At(double s, std::size_t& at) const
{
    const std::size_t n = m_Positions.size();
    const auto point = [&](std::size_t i) {
        const DataTypes::Vector3& p = m_Positions[i];
        return Point{p.x, p.y, p.z};
    };
    if (s <= 0.0)
        return point(0);
    if (s >= m_Arc[n - 1])
        return point(n - 1);
    while (at > 0 && m_Arc[at] > s)
        --at;
    const Point a = point(at);
    if (at + 1 >= n)
        return a;
    const double span = m_Arc[at + 1] - m_Arc[at];
    if (!(span > 0.0))
        return a;
    const double t = (s - m_Arc[at]) / span;
    const Point b = point(at + 1);
    return {a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2])};
}

double PathSpeed::TurnCap(std::size_t k)
{
    const double dt = m_CycleSeconds;
    const double limit = kAcrossShare * m_Limits.cartAcc * dt * dt;
    constexpr double none = std::numeric_limits<double>::infinity();
    if (!(m_NominalStep > 0.0) || !(limit > 0.0))
        return none;
    const double s = m_Arc[k];
    const DataTypes::Vector3& p = m_Positions[k];
    // The change of direction of two steps of length w that meet at the
    // point: the TCP's acceleration there at the speed w per cycle. It
    // grows with w, between linearly (a corner) and with its square (an
    // arc): from the largest step that keeps it within the limit, the
    // linear estimate is the safe one.
    double w = m_NominalStep;
    double previousW = 0.0, previous = 0.0;
    for (std::size_t j = 0; j < kScales; ++j, w /= 2.0) {
        const Point behind = At(s - w, m_Behind[j]);
        const Point ahead = At(s + w, m_Ahead[j]);
        double sum = 0.0;
        for (std::size_t c = 0; c < 3; ++c) {
            const double d = ahead[c] - 2.0 * double(p[static_cast<unsigned>(c)]) + behind[c];
            sum += d * d;
        }
        const double change = std::sqrt(sum);
        if (change <= limit) {
            if (j == 0)
                return none;
            const double within = w + (previousW - w) * (limit - change) / (previous - change);
            return within / dt;
        }
        previousW = w;
        previous = change;
    }
    return previousW * limit / previous / dt;
}

void PathSpeed::CapPoint(std::size_t k, bool stop, double most)
{
    const std::size_t n = m_Positions.size();
    if (k >= n)
        return;
    if (k + 1 == n) {
        m_Behind.fill(n - 1);
        m_Ahead.fill(n - 1);
        m_Cap[k] = 0.0f; // the path ends at rest
        m_CapLow[k] = 0.0f;
        m_Own[k] = 0.0f;
        return;
    }
    const double own = stop ? 0.0 : std::min(TurnCap(k), std::max(0.0, most));
    m_Own[k] = static_cast<float>(std::min<double>(own, std::numeric_limits<float>::max()));
    const double slowing = kPlannedSlowingShare * m_Limits.cartAcc;
    const double way = m_Arc[k + 1] - m_Arc[k];
    const double next = m_Cap[k + 1];
    const double nextLow = m_CapLow[k + 1];
    m_Cap[k] = static_cast<float>(std::min(own, std::sqrt(next * next + 2.0 * slowing * way)));
    m_CapLow[k] =
        static_cast<float>(std::min(own, std::sqrt(nextLow * nextLow + 2.0 * kLowSlowingShare * slowing * way)));
}

double PathSpeed::Cap(std::size_t k) const { return k < m_Cap.size() ? m_Cap[k] : 0.0; }

void PathSpeed::Start(const DataTypes::Vector3& tcp, const DataTypes::RobotState& state, double cycleSeconds,
                      bool movedElsewhere)
{
    if (cycleSeconds > 0.0)
        m_CycleSeconds = cycleSeconds;
    const bool continuous = !movedElsewhere && m_Known && Gap(tcp, m_LastTcp) <= kSameTcpMm;
    m_TookOver = !continuous;
    m_LastStepVector = continuous ? m_LastStepVector : DataTypes::Vector3{};
    m_StartTcp = tcp;
    if (!continuous) {
        // A run starts from rest (the robot master brakes the arm first);
        // one continued after a pause takes the arm over from its brake.
        const double measured = state.cartesianVelocity;
        m_Speed = m_Known && std::isfinite(measured) && measured > 0.0 ? measured : 0.0;
        m_Accel = 0.0;
        // The TCP's measured speed is one cycle old: the brake went on by
        // up to a cycle's change at the joints' limit since. Taken halfway,
        // and held for the first cycle, the step is off by half of it.
        if (m_Speed > 0.0) {
            const double braked =
                m_JointChange > 0.0 ? m_JointChange / kJointAccelerationShare : m_Limits.cartAcc * m_CycleSeconds;
            m_Speed = std::max(0.0, m_Speed - braked / 2.0);
        }
        // The joints' response of the run's last cycle still tells the
        // most where the arm was braked to from there.
        if (!m_Known) {
            m_JointCap = 0.0;
            m_JointChange = 0.0;
            ForgetBendCaps();
        }
        m_PerMmKnown = false;
        const double away = m_Known ? Gap(tcp, m_LastTcp) : 0.0;
        m_Turning = m_Speed > 0.0 && away > 0.0;
        m_TurnHeld = m_Turning;
        if (m_Turning)
            for (std::size_t c = 0; c < 3; ++c) {
                const unsigned u = static_cast<unsigned>(c);
                m_Velocity[c] = m_Speed * (double(tcp[u]) - m_LastTcp[u]) / away;
            }
    } else if (m_LastStep > kShortestJudgedStepMm) {
        double cap = std::numeric_limits<double>::infinity();
        double bendCap = cap;
        double change = cap;
        const double velocityShare = m_Straights ? kStraightVelocityShare : kJointVelocityShare;
        const double bendShare = m_Straights ? kStraightBendShare : kJointBendShare;
        // The step passed a point, or the step before did (the bend of a
        // corner shows in both).
        const bool atPoint = m_LastSpacing > 0.0 || m_AfterPoint;
        if (m_LastSpacing > 0.0) {
            m_PointSpacing = m_LastSpacing;
            m_PointCorner = m_LastCorner;
        }
        const double tcpSize = !m_Straights
            ? 0.0
            : std::max({1.0, std::fabs(double(tcp.x)), std::fabs(double(tcp.y)), std::fabs(double(tcp.z))});
        for (std::size_t j = 0; j < m_LastJoints.size(); ++j) {
            const double signedPerMm = (double(state.targetJointPos[j]) - m_LastJoints[j]) / m_LastStep;
            if (!std::isfinite(signedPerMm))
                continue;
            // The joint's acceleration at speed v on the bend is bend * v²;
            // the set-points' rounding (float) is no bend, nor, along
            // straights, that of the TCP the steps are measured between
            // (the first short steps from a corner).
            const double rounding = 2.0 * std::numeric_limits<float>::epsilon() *
                (std::max(1.0, std::fabs(double(state.targetJointPos[j]))) + std::fabs(signedPerMm) * tcpSize) *
                (1.0 / m_LastStep + 1.0 / m_PerMmStep);
            const double bend =
                m_PerMmKnown ? std::max(0.0, std::fabs(signedPerMm - m_PerMm[j]) - rounding) / m_LastStep : 0.0;
            // Only a bend that grew over two steps running is taken as
            // growing: a corner's is a single step's.
            const bool growing =
                m_PerMmKnown && bend > m_RawBend[j] && m_RawBend[j] > m_RawBendBefore[j] && m_RawBendBefore[j] > 0.0;
            m_BendGrowth[j] = growing ? (bend - m_RawBend[j]) / m_LastStep : 0.0;
            const double before = m_RawBend[j];
            m_RawBendBefore[j] = m_RawBend[j];
            m_RawBend[j] = bend;
            // The change of the joint's response across the step.
            const double delta = bend * m_LastStep;
            const double deltaBefore = std::exchange(m_LastDelta[j], delta);
            if (m_Straights) {
                m_Bend[j] = std::max(bend, kBendHold * m_Bend[j]);
            } else if (atPoint) {
                // A point's bend: the next point's cap, and along the way
                // to it spread over that way (a corner's bend is its own
                // step's alone; on an arc of points the two agree).
                m_PointBend[j] = m_LastSpacing > 0.0 ? std::max(bend, before) : std::max(m_PointBend[j], bend);
                m_PointDelta[j] = m_LastSpacing > 0.0 ? std::max(delta, deltaBefore) : std::max(m_PointDelta[j], delta);
                m_Bend[j] = m_PointSpacing > m_LastStep ? bend * m_LastStep / m_PointSpacing : bend;
            } else {
                m_Bend[j] = bend;
            }
            m_PerMm[j] = signedPerMm;
            if (m_Bend[j] > 0.0 && m_Limits.jointAcc[j] > 0.0)
                bendCap = std::min(bendCap, std::sqrt(bendShare * m_Limits.jointAcc[j] / m_Bend[j]));
            const double perMm = std::fabs(signedPerMm);
            if (!(perMm > 0.0))
                continue;
            if (m_Limits.jointVel[j] > 0.0)
                cap = std::min(cap, velocityShare * m_Limits.jointVel[j] / perMm);
            if (m_Limits.jointAcc[j] > 0.0)
                change = std::min(change, kJointAccelerationShare * m_Limits.jointAcc[j] * m_CycleSeconds / perMm);
        }
        m_AfterPoint = m_LastSpacing > 0.0;
        m_PerMmKnown = true;
        m_Judged = true;
        m_PerMmStep = m_LastStep;
        m_JointChange = std::isfinite(change) ? change : 0.0;
        // A bend that grows on the way (the arm heading into a stretched or
        // folded pose, where a joint's response per mm climbs steeply) caps
        // the speed by the bend where the braking to that cap would end:
        // capped by the bend here alone, the speed came down slower than
        // the cap and the joint's acceleration ran past its limit.
        const double slowing = Slowing();
        if (slowing > 0.0) {
            const double ahead = BrakingWay(slowing);
            for (std::size_t j = 0; j < m_LastJoints.size(); ++j) {
                // At most twice the bend here: the growth is a guess.
                const double bendAhead = m_Bend[j] + std::min(m_BendGrowth[j] * ahead, m_Bend[j]);
                if (bendAhead > 0.0 && m_Limits.jointAcc[j] > 0.0)
                    bendCap = std::min(bendCap, std::sqrt(bendShare * m_Limits.jointAcc[j] / bendAhead));
            }
        }
        m_VelocityCap = std::isfinite(cap) ? cap : 0.0;
        m_BendCap = std::isfinite(bendCap) ? bendCap : 0.0;
        m_BendCaps[m_BendCapAt++ % kBendWindow] = m_BendCap;
        cap = std::min(cap, bendCap);
        m_JointCap = std::isfinite(cap) ? cap : 0.0;
    }
    m_LastJoints = state.targetJointPos;
}

DataTypes::Vector3 PathSpeed::Turn(const DataTypes::Vector3& heading, double speed)
{
    const double dt = m_CycleSeconds;
    const double length = Gap(heading, DataTypes::Vector3{});
    Point wanted{};
    for (std::size_t c = 0; c < 3 && length > 0.0; ++c)
        wanted[c] = speed * heading[static_cast<unsigned>(c)] / length;
    Point change{};
    double size = 0.0;
    for (std::size_t c = 0; c < 3; ++c) {
        change[c] = wanted[c] - m_Velocity[c];
        size += change[c] * change[c];
    }
    size = std::sqrt(size);
    double most = kAlongShare * m_Limits.cartAcc * dt;
    if (m_JointChange > 0.0)
        most = std::min(most, m_JointChange);
    if (std::exchange(m_TurnHeld, false))
        most = 0.0;
    const double share = size > most ? most / size : 1.0;
    DataTypes::Vector3 step{};
    for (std::size_t c = 0; c < 3; ++c) {
        m_Velocity[c] += share * change[c];
        step[static_cast<unsigned>(c)] = static_cast<float>(m_Velocity[c] * dt);
    }
    if (share >= 1.0)
        m_Turning = false;
    return step;
}

void PathSpeed::ShortenTurn(double share)
{
    for (double& v : m_Velocity)
        v *= std::clamp(share, 0.0, 1.0);
}

double PathSpeed::Slowing() const
{
    return JointBounded(kAlongShare * m_Limits.cartAcc, kJointAccelerationShare, false);
}

double PathSpeed::AlongStraight(double rate) const { return JointBounded(rate, kStraightShare, true); }

double PathSpeed::JointBounded(double rate, double share, bool bent) const
{
    const double dt = m_CycleSeconds;
    double slowing = rate;
    if (m_JointChange > 0.0)
        slowing = std::min(slowing, m_JointChange / dt * share / kJointAccelerationShare);
    // A joint whose response per mm grows on the way (a SCARA stretching
    // out, or coming in towards its base) brakes slower there than here:
    // the run brakes as that joint can at the far end of the braking it
    // would start now (its response there from its bend), so that it is
    // not still braking where it should have come down.
    if (m_PerMmKnown && slowing > 0.0) {
        const double ahead = BrakingWay(slowing);
        for (std::size_t j = 0; j < m_PerMm.size(); ++j) {
            const double response = std::fabs(m_PerMm[j]) + m_Bend[j] * ahead;
            const double most = m_Limits.jointAcc[j];
            if (!(response > 0.0) || !(most > 0.0))
                continue;
            // What the bend takes at the speed now (the cruise cap keeps it
            // below kJointBendShare), the rest for the change of speed.
            const double left =
                bent ? std::max(share * most - m_Bend[j] * m_Speed * m_Speed, kCrawlShare * most) : share * most;
            slowing = std::min(slowing, left / response);
        }
    }
    return slowing;
}

double PathSpeed::StoppingDistance(double speed) const
{
    const double slowing = Slowing();
    if (!(speed > 0.0))
        return 0.0;
    if (!(slowing > 0.0))
        return std::numeric_limits<double>::infinity();
    // The cycle the braking starts in, and one of rounding to whole cycles;
    // its deceleration builds up and goes again at AccLinInc.
    const double accel = speed == m_Speed ? std::max(m_Accel, 0.0) : 0.0;
    return PathJerk::BrakingWay(speed, accel, 0.0, slowing, m_Limits.cartAccInc) + 2.0 * speed * m_CycleSeconds;
}

double PathSpeed::Approach(std::size_t k, double distance) const
{
    const double slowing = Slowing();
    const double way = std::max(0.0, distance - m_Speed * m_CycleSeconds);
    // The caps were planned at a share of what the TCP may brake with;
    // joints that brake slower keep the same share in hand: the cap at
    // their rate, between the two planned ones.
    double cap = 0.0;
    if (k < m_Cap.size()) {
        const double high = static_cast<double>(m_Cap[k]) * m_Cap[k];
        const double low = static_cast<double>(m_CapLow[k]) * m_CapLow[k];
        const double along = kAlongShare * m_Limits.cartAcc;
        const double share = along > 0.0 ? std::min(1.0, slowing / along) : 1.0;
        if (share >= 1.0 || !std::isfinite(high))
            cap = high;
        else if (share >= kLowSlowingShare)
            cap = low + (high - low) * (share - kLowSlowingShare) / (1.0 - kLowSlowingShare);
        else
            cap = low * share / kLowSlowingShare;
    }
    return std::sqrt(cap + 2.0 * slowing * way);
}

double PathSpeed::Next(double wanted, double limit) const
{
    const double dt = m_CycleSeconds;
    double change = kAlongShare * m_Limits.cartAcc * dt;
    if (m_JointChange > 0.0)
        change = std::min(change, m_JointChange);
    else if (!m_Judged)
        change *= kCrawlShare; // the joints' response is not known yet: a crawl tells it
    const double jerk = m_Limits.cartAccInc;
    // The caps of the points met by the next cycles' steps (their turns
    // differ by the points' rounding): the speed settles below them, and
    // holds them at once only where it is beyond them by more than that.
    double hard = jerk > 0.0 ? limit * kCapRounding : limit;
    double target = std::min({wanted, limit, m_NearCap});
    // The joints' velocity holds the speed at once; their bend, measured
    // unevenly where the steps meet a polyline's points, is settled below
    // as the least of the last cycles' and held at once with room only.
    if (m_VelocityCap > 0.0) {
        target = std::min(target, m_VelocityCap);
        hard = std::min(hard, m_VelocityCap);
    }
    if (m_BendCap > 0.0) {
        double steady = m_BendCap;
        for (const double cap : m_BendCaps)
            steady = cap > 0.0 ? std::min(steady, cap) : steady;
        target = std::min(target, steady);
        // A single cycle's deeper bend (the steps' rounding against the
        // points) is passed within the room: the middle of the last three.
        double held = m_BendCap;
        if (jerk > 0.0) {
            const double a = m_BendCaps[(m_BendCapAt + kBendWindow - 2) % kBendWindow];
            const double b = m_BendCaps[(m_BendCapAt + kBendWindow - 3) % kBendWindow];
            if (a > 0.0 && b > 0.0)
                held = std::max(std::min(held, a), std::min(std::max(held, a), b));
        }
        hard = std::min(hard, (jerk > 0.0 ? kBendRoom : 1.0) * held);
    }
    target = std::max(0.0, target);
    double speed = 0.0;
    double crawl = kCrawlShare * change;
    if (jerk > 0.0 && dt > 0.0) {
        // The acceleration moves towards what settles the speed at the
        // target, by at most the jerk's share of a cycle, and no farther
        // than every braking ahead still keeps.
        const double most = change / dt;
        const double step = jerk * dt;
        double lo = std::max(m_Accel - step, -most);
        const double hi = std::min(m_Accel + step, most);
        lo = std::min(lo, hi);
        double a = std::clamp(PathJerk::ChangeToSettle(m_Speed, target, jerk, dt), lo, hi);
        if (!KeepsBrakes(a)) {
            double good = lo, bad = a;
            if (KeepsBrakes(lo)) {
                for (int i = 0; i < 12 && bad - good > 1e-3 * step; ++i) {
                    const double middle = 0.5 * (good + bad);
                    (KeepsBrakes(middle) ? good : bad) = middle;
                }
            }
            a = good;
        }
        speed = std::max(0.0, m_Speed + a * dt);
        // A crawl that one cycle's change of acceleration may start.
        crawl = std::min(crawl, step * dt);
    } else {
        speed = std::clamp(target, std::max(0.0, m_Speed - change), m_Speed + change);
    }
    // The limits the speed must keep, at what AccLin lets it brake by.
    speed = std::max(std::min(speed, hard), m_Speed - change);
    // A crawl that always ends the path, slow enough to turn about a
    // corner and ramp up again within AccLin and AccLinInc.
    if (wanted > 0.0)
        speed = std::max(speed, std::min(crawl, wanted));
    return std::max(speed, 0.0);
}

bool PathSpeed::KeepsBrakes(double a) const
{
    const double dt = m_CycleSeconds;
    const double v = std::max(0.0, m_Speed + a * dt);
    // Planned with a share of the jerk: the cycles change the acceleration
    // in steps, which the rest of it makes up for.
    const double jerk = kPlannedJerkShare * m_Limits.cartAccInc;
    for (std::size_t i = 0; i < m_BrakeCount; ++i) {
        const Brake& brake = m_Brakes[i];
        // This cycle's step first, at the faster of the two speeds.
        const double way = brake.way - std::max(v, m_Speed) * dt;
        if (way <= 0.0) {
            if (v > brake.cap * (1.0 + 1e-9) + 1e-9)
                return false;
            continue;
        }
        if (PathJerk::BrakingWay(v, a, brake.cap, brake.rate, jerk) > way)
            return false;
    }
    return true;
}

void PathSpeed::AddBrake(double way, double cap, double rate)
{
    if (m_BrakeCount >= m_Brakes.size() || !std::isfinite(way) || !std::isfinite(cap))
        return;
    m_Brakes[m_BrakeCount++] = Brake{way, std::max(0.0, cap), rate};
}

void PathSpeed::BrakeForPoints(std::size_t k, double distance, double wanted)
{
    const std::size_t n = m_Own.size();
    if (k >= n)
        return;
    const double near = kNearCycles * std::max(m_Speed, 0.0) * m_CycleSeconds;
    const double rate = PlannedRate();
    const double jerk = m_Limits.cartAccInc;
    // The fastest the run may be within the next cycles, and as far ahead
    // as a braking from there takes.
    const double top = std::max(m_Speed + std::max(m_Accel, 0.0) * 2.0 * m_CycleSeconds, wanted);
    const double horizon =
        PathJerk::BrakingWay(top, std::max(m_Accel, 0.0), 0.0, rate, jerk) + 2.0 * top * m_CycleSeconds;
    // Only a cap below all before it binds a braking (one below an
    // earlier one is kept by braking to that one): each a fiftieth lower.
    double lowest = std::numeric_limits<double>::infinity();
    const std::size_t end = std::min(n, k + kBrakeScan);
    for (std::size_t j = k; j < end && m_BrakeCount < m_Brakes.size(); ++j) {
        const double way = distance + m_Arc[j] - m_Arc[k];
        if (way > horizon)
            break;
        const double own = m_Own[j];
        if (way <= near)
            m_NearCap = std::min<double>(m_NearCap, own);
        if (own >= top || !(own < 0.98 * lowest || own <= 0.0))
            continue;
        lowest = own;
        AddBrake(way, own, rate);
        if (own <= 0.0)
            break; // the run comes to rest there
    }
}

double PathSpeed::NextPointCap(double corner) const
{
    const double share = m_Straights ? kStraightBendShare : kJointBendShare;
    // A point that turns the path less than the last one bends the joints
    // less (an arc's point after a sharp corner).
    const double scale = m_PointCorner > 0.0 ? std::clamp(corner / m_PointCorner, 0.0, 1.0) : 1.0;
    double cap = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < m_PointDelta.size(); ++j) {
        // The change of the joint's response across the next point: within
        // one step (a step no longer than the way between the points) it
        // changes the joint's velocity by that change times the speed;
        // spread over longer steps, the speed's square times it per mm of
        // that way. Measured from the change, not from its bend per mm, so
        // that a point passed at a crawl does not hold the next one to it.
        const double delta = scale * m_PointDelta[j];
        const double most = share * m_Limits.jointAcc[j];
        if (!(delta > 0.0) || !(most > 0.0))
            continue;
        cap = std::min(cap, most * m_CycleSeconds / delta);
        if (m_PointSpacing > 0.0)
            cap = std::min(cap, std::sqrt(most * m_PointSpacing / delta));
    }
    return cap;
}

double PathSpeed::ApproachNextPoint(double distance, double corner) const
{
    const double cap = NextPointCap(corner);
    if (!std::isfinite(cap))
        return cap;
    const double way = std::max(0.0, distance - m_Speed * m_CycleSeconds);
    return std::sqrt(cap * cap + 2.0 * Slowing() * way);
}

double PathSpeed::WithinAccLin(const DataTypes::Vector3& heading) const
{
    constexpr double none = std::numeric_limits<double>::infinity();
    const double size = Gap(heading, DataTypes::Vector3{});
    const double dt = m_CycleSeconds;
    const double most = (kAlongShare + kAcrossShare) * m_Limits.cartAcc * dt * dt;
    if (m_TookOver || !(size > 0.0) || !(most > 0.0))
        return none;
    // |v dt u - p| <= most for the step p before and the unit heading u.
    double along = 0.0, square = 0.0;
    for (unsigned c = 0; c < 3; ++c) {
        const double p = m_LastStepVector[c];
        along += p * heading[c] / size;
        square += p * p;
    }
    const double room = most * most - square + along * along;
    if (room < 0.0 || along + std::sqrt(room) <= 0.0)
        return none;
    return (along + std::sqrt(room)) / dt;
}

void PathSpeed::Moved(const DataTypes::Vector3& tcp, double length, double pointSpacing, double corner)
{
    m_LastStepVector = tcp - m_StartTcp;
    m_LastSpacing = pointSpacing > 0.0 && std::isfinite(pointSpacing) ? pointSpacing : 0.0;
    m_LastCorner = m_LastSpacing > 0.0 && std::isfinite(corner) ? corner : 0.0;
    m_LastTcp = tcp;
    m_LastStep = length;
    const double speed = length / m_CycleSeconds;
    m_Accel = (speed - m_Speed) / m_CycleSeconds;
    m_Speed = speed;
    m_Known = true;
}

void PathSpeed::ForgetBendCaps()
{
    m_VelocityCap = 0.0;
    m_BendCap = 0.0;
    m_BendCaps.fill(0.0);
}

void PathSpeed::Rest()
{
    m_Speed = 0.0;
    m_Accel = 0.0;
    m_BrakeCount = 0;
    m_Turning = false;
    m_Known = false;
    m_JointCap = 0.0;
    m_JointChange = 0.0;
    ForgetBendCaps();
    m_LastStep = 0.0;
    m_PerMmKnown = false;
    m_Judged = false;
    m_Bend.fill(0.0);
    m_PointBend.fill(0.0);
    m_PointDelta.fill(0.0);
    m_LastDelta.fill(0.0);
    m_PointSpacing = 0.0;
    m_PointCorner = 0.0;
    m_LastSpacing = 0.0;
    m_LastCorner = 0.0;
    m_AfterPoint = false;
    m_BendGrowth.fill(0.0);
    m_RawBend.fill(0.0);
    m_RawBendBefore.fill(0.0);
}

} // namespace Zorvan::Programs
