#include "programs/PathElementSpline6.h"
#include "programs/PathRunAxesTurns.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using DataTypes::VectorN;

namespace {

constexpr int kJoints = 9;

float At(const VectorN& v, int i)
{
    if (i < 0 || static_cast<std::size_t>(i) >= v.size())
        throw std::out_of_range("vector component out of range");
    return v[static_cast<std::size_t>(i)];
}

// Index of the value of largest magnitude; the lowest index wins ties.
int Largest(const float* values)
{
    int best = 0;
    for (int k = 1; k < kJoints; ++k)
        if (std::fabs(values[k]) > std::fabs(values[best]))
            best = k;
    return best;
}

double Length(const float* values)
{
    double sum = 0.0;
    for (int k = 0; k < kJoints; ++k)
        sum += static_cast<double>(values[k]) * values[k];
    return std::sqrt(sum);
}

// The time (s) in which the velocities cover the leg, by least squares
// over the joints; 0 without velocity.
double HalfDuration(const float* leg, const float* velocity)
{
    double legTimesVelocity = 0.0;
    double velocitySquared = 0.0;
    for (int k = 0; k < kJoints; ++k) {
        legTimesVelocity += static_cast<double>(leg[k]) * velocity[k];
        velocitySquared += static_cast<double>(velocity[k]) * velocity[k];
    }
    return velocitySquared > 0.0 ? legTimesVelocity / velocitySquared : 0.0;
}

// The length of a quadratic Bezier curve whose derivative has the
// squared length a u² + b u + c, from its start to parameter u (closed
// form: the integral of the root of a quadratic).
double ArcLength(double a, double b, double c, double u)
{
    if (!(a > 1e-300))
        return std::sqrt(std::max(c, 0.0)) * u;
    // About the parameter where the curve moves slowest.
    const double tip = -b / (2.0 * a);
    const double m = std::max(0.0, c - b * b / (4.0 * a));
    const double rootA = std::sqrt(a);
    const auto g = [&](double x) {
        const double q = std::sqrt(std::max(0.0, a * x * x + m));
        return 0.5 * x * q + (m > 0.0 ? 0.5 * m / rootA * std::asinh(x * rootA / std::sqrt(m)) : 0.0);
    };
    return g(u - tip) - g(-tip);
}

// The parameter at length s, within [low, high] whose lengths bracket it:
// Newton's method, bisection where it would leave the bracket.
double ArcParameter(double a, double b, double c, double s, double low, double high)
{
    double u = 0.5 * (low + high);
    for (int i = 0; i < 50 && high - low > 1e-12; ++i) {
        const double f = ArcLength(a, b, c, u) - s;
        if (std::fabs(f) <= 1e-12 * (1.0 + s))
            break;
        (f > 0.0 ? high : low) = u;
        const double d = std::sqrt(std::max(0.0, a * u * u + b * u + c));
        const double next = d > 0.0 ? u - f / d : low;
        u = next > low && next < high ? next : 0.5 * (low + high);
    }
    return u;
}

} // namespace

PathElementSpline6::PathElementSpline6(int commandIndex, int successor) : PathElementSplineBase(commandIndex, successor)
{
}

void PathElementSpline6::InitSpline(const RobotState& s0, const RobotState& s1, const RobotState& s2, float vel,
                                    float velStart, float velEnd, float, float, float)
{
    const RobotState* states[3] = {&s0, &s1, &s2};
    for (int p = 0; p < 3; ++p)
        m_Points[p] = VectorN(std::vector<float>(states[p]->targetJointPos.begin(), states[p]->targetJointPos.end()));
    m_ElementVel = vel;
    m_ElementVelStart = velStart;
    m_ElementVelEnd = velEnd;
}

void PathElementSpline6::SetBoundaryVelocities(const std::array<float, 9>& in, const std::array<float, 9>& out)
{
    std::copy(in.begin(), in.end(), m_JointVelStart);
    std::copy(out.begin(), out.end(), m_JointVelEnd);
    m_BoundarySet = true;
}

void PathElementSpline6::PrepareAcceleration()
{
    float a[kJoints];
    float b[kJoints];
    for (int k = 0; k < kJoints; ++k) {
        a[k] = At(m_Points[1], k) - At(m_Points[0], k);
        b[k] = At(m_Points[2], k) - At(m_Points[1], k);
    }
    if (!m_BoundarySet) {
        for (int k = 0; k < kJoints; ++k) {
            m_JointVelStart[k] = m_ElementVelStart * static_cast<float>(m_Limits->jointVel[k]) * signumLocal(a[k]);
            m_JointVelEnd[k] = m_ElementVelEnd * static_cast<float>(m_Limits->jointVel[k]) * signumLocal(b[k]);
        }
        const float largestA = a[Largest(a)];
        const float largestB = b[Largest(b)];
        if (std::fabs(largestA) > 0.0f)
            for (int k = 0; k < kJoints; ++k)
                m_JointVelStart[k] *= std::fabs(a[k] / largestA);
        if (std::fabs(largestB) > 0.0f)
            for (int k = 0; k < kJoints; ++k)
                m_JointVelEnd[k] *= std::fabs(b[k] / largestB);
    }
    m_VelIn = Length(m_JointVelStart);
    m_VelOut = Length(m_JointVelEnd);

    // The duration with which constant accelerations join the boundary
    // velocities over the cut points: the corner lies where the start
    // velocity, held for half the duration, takes the joints from the
    // start cut point, and the end cut point where the end velocity takes
    // them from the corner in the other half; each leg gives its half by
    // least squares over the joints. Leg by leg, not from the travel over
    // both: where the joints turn back that travel and its velocity sum
    // vanish, and a duration taken from them with it.
    double chord = 0.0;
    for (int k = 0; k < kJoints; ++k) {
        const double travel = static_cast<double>(a[k]) + b[k];
        chord += travel * travel;
    }
    const double halfIn = HalfDuration(a, m_JointVelStart);
    const double halfOut = HalfDuration(b, m_JointVelEnd);
    // A leg without velocity (the blend starts or ends at rest) takes the
    // other's half.
    double seconds = 2.0 * halfOut;
    if (m_VelIn > 0.0)
        seconds = m_VelOut > 0.0 ? halfIn + halfOut : 2.0 * halfIn;
    m_Duration = seconds > 0.0 ? seconds * 1000.0 : 0.0;
    m_Length = std::sqrt(chord);
}

void PathElementSpline6::RunStretches(const std::array<double, 9>& vel, const std::array<double, 9>& acc,
                                      const std::array<double, 9>& jerk, std::vector<PathRunProfile::Stretch>& out,
                                      PathRunProfile::AxesTurns& axes)
{
    // Pieces of equal parameter width (they crowd where the curve turns).
    constexpr int Pieces = static_cast<int>(kRunStretches);
    std::array<double, kJoints> p0{}, p1{}, p2{};
    for (int j = 0; j < kJoints; ++j) {
        p0[static_cast<std::size_t>(j)] = At(m_Points[0], j);
        p1[static_cast<std::size_t>(j)] = At(m_Points[1], j);
        p2[static_cast<std::size_t>(j)] = At(m_Points[2], j);
    }
    // The curve's derivative by its parameter (linear in u) and the
    // second one (constant).
    std::array<double, kJoints> second{};
    for (std::size_t j = 0; j < kJoints; ++j)
        second[j] = 2.0 * (p2[j] - 2.0 * p1[j] + p0[j]);
    const auto first = [&](double u) {
        std::array<double, kJoints> d{};
        for (std::size_t j = 0; j < kJoints; ++j)
            d[j] = 2.0 * ((1.0 - u) * (p1[j] - p0[j]) + u * (p2[j] - p1[j]));
        return d;
    };
    const auto speed = [&](double u) {
        const std::array<double, kJoints> d = first(u);
        double sum = 0.0;
        for (const double x : d)
            sum += x * x;
        return std::sqrt(sum);
    };
    // Per joint the share of the path's speed it moves with (|dq/ds|) and
    // of the path's speed squared it accelerates with across the turn
    // (|d²q/ds²|), at u.
    const auto shares = [&](double u, std::array<double, kJoints>& along, std::array<double, kJoints>& across) {
        const std::array<double, kJoints> d = first(u);
        const double v = std::max(speed(u), 1e-12);
        double dot = 0.0;
        for (std::size_t j = 0; j < kJoints; ++j)
            dot += d[j] / v * second[j];
        for (std::size_t j = 0; j < kJoints; ++j) {
            along[j] = std::max(along[j], std::fabs(d[j] / v));
            across[j] = std::max(across[j], std::fabs(second[j] - d[j] / v * dot) / (v * v));
        }
    };
    // The derivative's squared length a u² + b u + c, for the exact
    // length along the curve; the parameter where it is least (where a
    // sharp turn turns sharpest).
    double dd = 0.0, de = 0.0, ee = 0.0;
    for (std::size_t j = 0; j < kJoints; ++j) {
        const double d = p1[j] - p0[j];
        const double e = p2[j] - 2.0 * p1[j] + p0[j];
        dd += d * d;
        de += d * e;
        ee += e * e;
    }
    m_ArcA = 4.0 * ee;
    m_ArcB = 8.0 * de;
    m_ArcC = 4.0 * dd;
    const double tip = m_ArcA > 0.0 ? std::clamp(-m_ArcB / (2.0 * m_ArcA), 0.0, 1.0) : 0.0;
    m_Table.clear();
    m_Table.reserve(Pieces + 1);
    m_Table.push_back({0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
    for (int k = 0; k < Pieces; ++k) {
        const double a = static_cast<double>(k) / Pieces;
        const double b = static_cast<double>(k + 1) / Pieces;
        std::array<double, kJoints> along{};
        std::array<double, kJoints> across{};
        // The shares change fastest beside the tip: eight parts of each
        // piece, and the tip itself.
        for (int i = 0; i <= 8; ++i)
            shares(a + (b - a) * i / 8.0, along, across);
        if (tip > a && tip < b)
            shares(tip, along, across);
        PathRunProfile::Stretch stretch;
        const double s = ArcLength(m_ArcA, m_ArcB, m_ArcC, b);
        stretch.length = s - m_Table.back().dist;
        stretch.cap = std::numeric_limits<double>::infinity();
        stretch.jerk = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < kJoints; ++j) {
            if (along[j] > 1e-12) {
                stretch.cap = std::min(stretch.cap, vel[j] / along[j]);
                stretch.jerk = std::min(stretch.jerk, jerk[j] / along[j]);
            }
            if (across[j] > 1e-12)
                stretch.cap = std::min(stretch.cap, std::sqrt(TurnShare * acc[j] / across[j]));
        }
        // What the turn takes at the speed the run has there leaves the
        // rest for the change of speed.
        PathRunProfile::AxesTurn turn;
        turn.along = along;
        turn.across = across;
        turn.limit = acc;
        stretch.acc = turn.Left(0.0);
        stretch.axes = axes.Add(turn);
        m_Table.push_back({static_cast<float>(b), static_cast<float>(s), 0.0f, 0.0f, 0.0f});
        out.push_back(stretch);
    }
    m_Length = m_Table.back().dist;
}

void PathElementSpline6::SetRunTiming(std::shared_ptr<const PathRunProfile> run, double startUnits, double startMs,
                                      float durationMs)
{
    m_Run = std::move(run);
    m_RunStart = startUnits;
    m_RunStartMs = startMs;
    m_RunDurationMs = durationMs;
    m_Duration = durationMs;
}

void PathElementSpline6::CurveAt(double u, RobotState& out) const
{
    for (int k = 0; k < kJoints; ++k)
        out.targetJointPos[static_cast<std::size_t>(k)] =
            static_cast<float>((1.0 - u) * (1.0 - u) * At(m_Points[0], k) + 2.0 * u * (1.0 - u) * At(m_Points[1], k) +
                               u * u * At(m_Points[2], k));
}

bool PathElementSpline6::GetPosition(float tMs, RobotState& out)
{
    if (!IsTimeInRange(tMs)) {
        for (int k = 0; k < kJoints; ++k)
            out.targetJointPos[static_cast<std::size_t>(k)] = At(m_Points[2], k);
        return true;
    }
    if (m_Run) {
        // The exact parameter at the run's distance, searched within the
        // table's stretch that holds it.
        const double s = std::clamp(m_Run->DistanceAt(m_RunStartMs + tMs) - m_RunStart, 0.0, m_Length);
        const auto next = std::upper_bound(m_Table.begin(), m_Table.end(), s,
                                           [](double d, const TableElem& entry) { return d < entry.dist; });
        const double low = next == m_Table.begin() ? 0.0 : (next - 1)->t;
        const double high = next == m_Table.end() ? 1.0 : next->t;
        CurveAt(ArcParameter(m_ArcA, m_ArcB, m_ArcC, s, low, high), out);
        return false;
    }
    // Cubic Hermite per joint between the cut points with the boundary
    // velocities (units/s over the duration in s).
    const double seconds = m_Duration / 1000.0;
    const double s = static_cast<double>(tMs) / m_Duration;
    const double s2 = s * s;
    const double s3 = s2 * s;
    const double h00 = 2.0 * s3 - 3.0 * s2 + 1.0;
    const double h10 = s3 - 2.0 * s2 + s;
    const double h01 = -2.0 * s3 + 3.0 * s2;
    const double h11 = s3 - s2;
    for (int k = 0; k < kJoints; ++k)
        out.targetJointPos[static_cast<std::size_t>(k)] =
            static_cast<float>(h00 * At(m_Points[0], k) + h10 * seconds * m_JointVelStart[k] +
                               h01 * At(m_Points[2], k) + h11 * seconds * m_JointVelEnd[k]);
    return false;
}

std::string PathElementSpline6::ToString() const
{
    return "PathElementSpline6 from " + m_Points[0].ToString(2) + " to " + m_Points[2].ToString(2);
}

} // namespace Zorvan::Programs
