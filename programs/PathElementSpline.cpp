#include "programs/PathElementSpline.h"
#include "programs/PathElementSplineCurve.h"
#include "programs/PathRunProfileStretches.h"
#include "programs/PathSplineTable.h"
#include "programs/PathVectors.h"

#include "core/Matrix44.h"
#include "core/StringUtils.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using DataTypes::Vector3;

namespace {

Vector3 Column(const DataTypes::Matrix44& m, int column) { return {m(0, column), m(1, column), m(2, column)}; }

using SplineCurve::ArcLength;
using SplineCurve::Curve;
using SplineCurve::Point;

using PathVectors::Norm;

} // namespace

PathElementSpline::PathElementSpline(int commandIndex, int successor) : PathElementSplineBase(commandIndex, successor)
{
}

void PathElementSpline::AddControlState(const RobotState& s, int slot)
{
    m_Points[slot] = s.tcp.GetTranslation();
    m_AxisX[slot] = Column(s.tcp, 0);
    m_AxisZ[slot] = Column(s.tcp, 2);
    m_Ext[slot] = Vector3{s.targetJointPos[6], s.targetJointPos[7], s.targetJointPos[8]};
    m_CurvePosition.AddStartPoint(m_Points[slot]);
    m_CurveAxisX.AddStartPoint(m_AxisX[slot]);
    m_CurveAxisZ.AddStartPoint(m_AxisZ[slot]);
    m_CurveExt.AddStartPoint(m_Ext[slot]);
    for (int k = 0; k < 3; ++k)
        m_ExtAtZero =
            m_ExtAtZero && std::bit_cast<std::uint32_t>(s.targetJointPos[6 + static_cast<std::size_t>(k)]) == 0;
    // The first control state is slot 0's.
    const auto same = [](const Vector3& a, const Vector3& b) {
        return std::isfinite(a.x) && std::isfinite(a.y) && std::isfinite(a.z) &&
            std::bit_cast<std::uint32_t>(a.x) == std::bit_cast<std::uint32_t>(b.x) &&
            std::bit_cast<std::uint32_t>(a.y) == std::bit_cast<std::uint32_t>(b.y) &&
            std::bit_cast<std::uint32_t>(a.z) == std::bit_cast<std::uint32_t>(b.z);
    };
    m_AxesFixed = m_AxesFixed && same(m_AxisX[slot], m_AxisX[0]) && same(m_AxisZ[slot], m_AxisZ[0]);
}

void PathElementSpline::InitSpline(const RobotState& s0, const RobotState& s1, const RobotState& s2, float vel,
                                   float velStart, float velEnd, float, float, float)
{
    AddControlState(s0, 0);
    AddControlState(s1, 1);
    AddControlState(s2, 3);
    KeepFixedFrame();
    m_ElementVel = vel;
    m_ElementVelStart = velStart;
    m_ElementVelEnd = velEnd;
}

void PathElementSpline::InitSpline(const RobotState& s0, const RobotState& s1, const RobotState& s2,
                                   const RobotState& s3, float vel, float velStart, float velEnd, float, float, float)
{
    AddControlState(s0, 0);
    AddControlState(s1, 1);
    AddControlState(s2, 2);
    AddControlState(s3, 3);
    KeepFixedFrame();
    m_ElementVel = vel;
    m_ElementVelStart = velStart;
    m_ElementVelEnd = velEnd;
}

void PathElementSpline::PrepareAcceleration()
{
    if (AccelerationLimited())
        PlanProfile();
    else
        CreateLookUpTable(100, &m_Duration, &m_Length);
}

std::size_t PathElementSpline::MaxTableEntries() const
{
    const Curve curve(m_Points, m_CurvePosition.GetPointCount() == 4);
    const double length = ArcLength(curve).Total();
    // One entry per millisecond at 1 mm/s, and a minute's worth.
    return static_cast<std::size_t>(60000.0 + 1000.0 * std::min(length, 1e6));
}

void PathElementSpline::CreateLookUpTable(int, double* duration, double* length)
{
    m_Table.clear();
    const bool cubic = m_CurvePosition.GetPointCount() == 4;
    const Curve curve(m_Points, cubic);
    const ArcLength arc(curve);
    const double total = arc.Total();
    const std::size_t most = MaxTableEntries();
    // About one entry per millisecond of travel.
    const double average = 0.5 * (static_cast<double>(m_ElementVelStart) + m_ElementVelEnd);
    const double entries = average > 0.0 ? total / average * 1000.0 : 0.0;
    m_Table.push_back({0.0f, 0.0f, 0.0f});
    // At rest at both ends (the blend of a corner that stops) the speed
    // never moves the parameter on: the blend takes no time, and two
    // entries say so (a step of the parameter at a time made ten thousand).
    if (!(m_ElementVelStart > 0.0f) && !(m_ElementVelEnd > 0.0f)) {
        m_Table.push_back({1.0f, 0.0f, 0.0f});
        *duration = 0.0;
        *length = 0.0;
        return;
    }
    m_Table.reserve(static_cast<std::size_t>(std::min(entries, static_cast<double>(most))) + 16);
    double u = 0.0;
    double at = 0.0; // arc length at u
    double dist = 0.0;
    double dur = 0.0;
    while (u < 1.0) {
        if (m_Table.size() >= most)
            throw std::runtime_error(StringUtils::Format(
                "PathElementSpline: the blend of command %d would take longer than its table holds (%zu ms)",
                m_CommandIndex + 1, most));
        const float uf = static_cast<float>(u);
        const float v = m_ElementVelStart * (1.0f - uf) + m_ElementVelEnd * uf;
        const double step = static_cast<double>(v) / 1000.0;
        double covered = 0.0;
        if (step > 0.0) {
            // The parameter where the arc length has grown by the distance
            // of 1 ms at this speed, or the end of the curve.
            if (at + step >= total) {
                covered = std::max(total - at, 0.0);
                u = 1.0;
                at = total;
            } else {
                covered = step;
                at += step;
                u = arc.Parameter(at, u, at - step);
            }
            dist += covered;
            dur += covered / step;
        }
        m_Table.push_back({static_cast<float>(u), static_cast<float>(dist), static_cast<float>(dur)});
        // A zero speed would never move the parameter on.
        if (!(covered > 0.0) && u < 1.0) {
            u += 1e-4;
            at = arc.At(u);
        }
    }
    *duration = dur;
    *length = dist;
}

namespace {

// Points of the speed profile along the curve (equal steps of the
// parameter, which crowd where the curve turns sharply).
constexpr int kProfileSteps = static_cast<int>(PathElementSpline::kRunStretches);

// Where node k of the speed profile lies and how fast the pose moves there
// per unit of the parameter: the same to the bit for the profile's
// planning and for the timing a run gives the blend afterwards.
struct NodePlace {
    double u = 0.0;
    double s = 0.0; // length from the start (mm)
    double speed = 0.0; // mm per unit of u
    double perMm = 0.0;
    double reach = 0.0; // the most the position (mm), the tool's axes (degrees) or an external axis move per unit of u
    double rateX = 0.0; // how fast the tool's axes turn (rad per unit of u)
    double rateZ = 0.0;
    Point e{}; // the external axes' change per unit of u
};

// The blend's curves (its control points' arrays), the position's arc
// length, and the nodes' places on them.
class NodePlaces {
public:
    NodePlaces(const Vector3* points, const Vector3* axisX, const Vector3* axisZ, const Vector3* ext, bool cubic,
               bool axesFixed, bool extAtZero)
        : m_Curve(points, cubic), m_Arc(m_Curve), m_AxisX(axisX, cubic), m_AxisZ(axisZ, cubic), m_Ext(ext, cubic),
          m_AxesFixed(axesFixed), m_ExtAtZero(extAtZero)
    {
    }
    NodePlaces(const NodePlaces&) = delete;
    NodePlaces& operator=(const NodePlaces&) = delete;
    const Curve& Position() const { return m_Curve; }
    const ArcLength& Arc() const { return m_Arc; }
    NodePlace At(int k) const
    {
        NodePlace place;
        place.u = static_cast<double>(k) / kProfileSteps;
        place.s = k == kProfileSteps ? m_Arc.Total() : m_Arc.At(place.u);
        place.speed = m_Curve.Speed(place.u);
        place.perMm = place.speed > 1e-12 ? 1.0 / place.speed : 0.0;
        // A unit axis turns as fast as the curve of its control points
        // changes over its length (which dips below 1 between them).
        const auto rate = [&](const Curve& axis) {
            return Norm(axis.First(place.u)) / std::max(Norm(axis.Value(place.u)), 0.1);
        };
        // Axes that stay put turn at +0 exactly (their curves' derivatives
        // are sums of +0 terms).
        place.rateX = m_AxesFixed ? 0.0 : rate(m_AxisX);
        place.rateZ = m_AxesFixed ? 0.0 : rate(m_AxisZ);
        // External axes that stay at +0 move at +0 exactly (as their
        // curve's derivative gives it): nothing to work out.
        place.e = m_ExtAtZero ? Point{} : m_Ext.First(place.u);
        place.reach = std::max({place.speed, place.rateX * 180.0 / M_PI, place.rateZ * 180.0 / M_PI,
                                std::fabs(place.e[0]), std::fabs(place.e[1]), std::fabs(place.e[2])});
        return place;
    }

private:
    const Curve m_Curve;
    const ArcLength m_Arc; // of m_Curve
    const Curve m_AxisX;
    const Curve m_AxisZ;
    const Curve m_Ext;
    bool m_AxesFixed;
    bool m_ExtAtZero;
};

// The largest squared speed w at the far end of a stretch of length ds
// with the curvature k, reached from the squared speed w0 at its near end
// when the speed's change and the turn (w × k) share the acceleration acc:
// (w - w0)² = (2 ds)² (acc² - (w k)²).
double Reach(double w0, double ds, double k, double acc)
{
    const double d = 4.0 * ds * ds * k * k;
    const double disc = (1.0 + d) * 4.0 * ds * ds * acc * acc - d * w0 * w0;
    if (disc < 0.0)
        return k > 0.0 ? std::min(w0, acc / k) : w0;
    return (w0 + std::sqrt(disc)) / (1.0 + d);
}

// The squared speeds of the forward and the backward pass: scratch of the
// path thread, shared by every blend it plans.
std::vector<double>& ForwardScratch()
{
    thread_local std::vector<double> w;
    return w;
}
std::vector<double>& BackwardScratch()
{
    thread_local std::vector<double> w;
    return w;
}

} // namespace

void PathElementSpline::LimitAcceleration(double accMmS2, double jerkMmS3, double velIn, double velOut,
                                          double oriVelDegS)
{
    m_Limited = true;
    m_Limit = {accMmS2, jerkMmS3, velIn, velOut, oriVelDegS};
    m_Entry = {};
    m_Exit = {};
    m_Nodes.clear();
    m_RunNodes.reset();
    BuildNodes();
}

PathElementSpline::ShapeKey PathElementSpline::KeyOf(double accMmS2, double jerkMmS3) const
{
    ShapeKey key{};
    std::size_t at = 0;
    const auto put = [&](double v) { key[at++] = v; };
    const auto putPoint = [&](const Point& p) {
        for (const double v : p)
            put(v);
    };
    const auto putVectors = [&](const Vector3* v) {
        for (int i = 0; i < 4; ++i) {
            put(v[i].x);
            put(v[i].y);
            put(v[i].z);
        }
    };
    const SplineCurve::Shape shape = Curve(m_Points, m_CurvePosition.GetPointCount() == 4).ShapeOf();
    put(shape.cubic ? 1.0 : 0.0);
    putPoint(shape.d0);
    putPoint(shape.d1);
    putPoint(shape.d2);
    putPoint(shape.a);
    putPoint(shape.b);
    putVectors(m_AxisX);
    putVectors(m_AxisZ);
    putVectors(m_Ext);
    put(m_Limit.acc);
    put(m_Limit.jerk);
    put(m_Limit.velIn);
    put(m_Limit.velOut);
    put(m_Limit.oriVelDegS);
    for (std::size_t j = 0; j < 3; ++j)
        put(m_Limits->jointVel[6 + j]);
    put(accMmS2);
    put(jerkMmS3);
    return key;
}

void PathElementSpline::BuildNodes() const
{
    if (!m_Limited || !m_Nodes.empty())
        return;
    const double accMmS2 = m_Limit.acc;
    const double jerkMmS3 = m_Limit.jerk;
    const double velIn = m_Limit.velIn;
    const double velOut = m_Limit.velOut;
    const double oriVelDegS = m_Limit.oriVelDegS;
    const bool cubic = m_CurvePosition.GetPointCount() == 4;
    const NodePlaces places(m_Points, m_AxisX, m_AxisZ, m_Ext, cubic, m_AxesFixed, m_ExtAtZero);
    const Curve& curve = places.Position();
    const ArcLength& arc = places.Arc();
    const double total = arc.Total();
    m_Nodes.assign(kProfileSteps + 1, Node{});
    // The parameter where a quadratic curve turns sharpest (where it moves
    // slowest), which the profile must not step over.
    double sharpest = -1.0;
    if (!cubic) {
        const Point a = curve.First(0.0);
        const Point b = curve.First(1.0);
        const Point ab{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const double abab = ab[0] * ab[0] + ab[1] * ab[1] + ab[2] * ab[2];
        if (abab > 0.0)
            sharpest = std::clamp(-(a[0] * ab[0] + a[1] * ab[1] + a[2] * ab[2]) / abab, 0.0, 1.0);
    }
    // Where the curve stands still (a cut point on a leg without length
    // gives no tangent, so the blend's first control point is its start),
    // the curvature there is its limit, taken a little into the stretch:
    // the speed is 0 at such a point anyway (the corner stops), and the
    // stretch is still taken.
    const auto curvature = [&](double u, double inward) {
        Point d1 = curve.First(u);
        double speed = Norm(d1);
        if (!(speed > 1e-12)) {
            u += inward;
            d1 = curve.First(u);
            speed = Norm(d1);
        }
        return SplineCurve::CurvatureOf(d1, speed, curve.Second(u));
    };
    const double oriRad = oriVelDegS * M_PI / 180.0;
    for (int k = 0; k <= kProfileSteps; ++k) {
        Node& node = m_Nodes[static_cast<std::size_t>(k)];
        const NodePlace place = places.At(k);
        node.u = place.u;
        node.s = place.s;
        node.perMm = place.perMm;
        node.reach = place.reach;
        const double speed = place.speed;
        const double rateX = place.rateX;
        const double rateZ = place.rateZ;
        const Point& e = place.e;
        // The lines' speeds, changing along the length.
        const double share = total > 0.0 ? node.s / total : 0.0;
        double cap = velIn + (velOut - velIn) * share;
        // The orientation (its axes turn at most about as fast as they
        // change) and the external axes within their velocities.
        if (speed > 1e-12) {
            const double turn = std::max(rateX, rateZ) / speed;
            if (turn > 0.0 && oriRad > 0.0)
                cap = std::min(cap, oriRad / turn);
            for (std::size_t j = 0; j < 3; ++j) {
                const double rate = std::fabs(e[j]) / speed;
                const double most = m_Limits->jointVel[6 + j];
                if (rate > 0.0 && most > 0.0)
                    cap = std::min(cap, most / rate);
            }
        }
        node.cap = std::max(cap, 0.0);
    }
    // Each stretch's sharpest curvature: at both ends, in the middle and,
    // for the quadratic, where it turns sharpest; the speed at either end
    // keeps within it.
    // Where the curve moves, a node's curvature is the same from either
    // stretch: the one's end is the next one's start.
    bool moving = false;
    double atNode = 0.0;
    for (int k = 0; k < kProfileSteps; ++k) {
        Node& node = m_Nodes[static_cast<std::size_t>(k)];
        const Node& next = m_Nodes[static_cast<std::size_t>(k) + 1];
        const double inward = (next.u - node.u) / 16.0;
        const double start = moving ? atNode : curvature(node.u, inward);
        // The next node's and the middle's at once, where the curve moves.
        const double middle = 0.5 * (node.u + next.u);
        double speed[2];
        double turn[2];
        curve.CurvaturesAt({next.u, middle}, speed, turn);
        moving = speed[0] > 1e-12;
        atNode = moving ? turn[0] : curvature(next.u, -inward);
        const double atMiddle = speed[1] > 1e-12 ? turn[1] : curvature(middle, inward);
        double most = std::max({start, atMiddle, atNode});
        if (sharpest >= node.u && sharpest <= next.u)
            most = std::max(most, curvature(sharpest, sharpest - node.u < next.u - sharpest ? inward : -inward));
        node.curvature = most;
    }
    m_Nodes.back().curvature = 0.0;
    // The lines hand over without a change of speed: towards either end
    // the blend's grows from nothing at the jerk, over the time the blend
    // takes at least from that end (at the speeds its curve allows with
    // no such bound, which it never passes).
    const std::size_t n = m_Nodes.size();
    for (Node& node : m_Nodes)
        node.speedChange = accMmS2;
    m_Nodes.back().speedChange = accMmS2;
    if (jerkMmS3 > 0.0) {
        std::vector<double>& forward = ForwardScratch();
        std::vector<double>& backward = BackwardScratch();
        Forward(m_Nodes.front().cap, forward);
        Backward(m_Nodes.back().cap, backward);
        // The least times from either end, scratch as the passes' speeds.
        thread_local std::vector<double> leastTimes;
        leastTimes.assign(2 * n, 0.0);
        double* const fromStart = leastTimes.data();
        double* const fromEnd = fromStart + n;
        const auto least = [&](std::size_t k) {
            const double v =
                std::sqrt(std::min(forward[k], backward[k])) + std::sqrt(std::min(forward[k + 1], backward[k + 1]));
            return v > 0.0 ? 2.0 * (m_Nodes[k + 1].s - m_Nodes[k].s) / v : 0.0;
        };
        for (std::size_t k = 0; k + 1 < n; ++k)
            fromStart[k + 1] = fromStart[k] + least(k);
        for (std::size_t k = n - 1; k-- > 0;)
            fromEnd[k] = fromEnd[k + 1] + least(k);
        for (std::size_t k = 0; k + 1 < n; ++k)
            m_Nodes[k].speedChange = std::min(accMmS2, jerkMmS3 * std::min(fromStart[k + 1], fromEnd[k]));
    }
    for (std::size_t k = 0; k < m_Nodes.size(); ++k) {
        double most = m_Nodes[k].curvature;
        if (k > 0)
            most = std::max(most, m_Nodes[k - 1].curvature);
        if (most > 0.0)
            m_Nodes[k].cap = std::min(m_Nodes[k].cap, std::sqrt(accMmS2 / most));
    }
}

const PathElementSpline::SameShapes::Entry* PathElementSpline::SameShapes::Find(const ShapeKey& key)
{
    for (std::size_t i = 0; i < std::min(m_Count, Most); ++i)
        if (std::memcmp(m_Entries[i].key.data(), key.data(), sizeof(double) * key.size()) == 0) {
            m_Entries[i].shared = true;
            return &m_Entries[i];
        }
    return nullptr;
}

void PathElementSpline::SameShapes::Keep(const ShapeKey& key, PathElementSpline& blend, std::size_t first,
                                         std::size_t count)
{
    Entry& entry = m_Entries[m_Count++ % Most];
    // A blend no later one took after: its timing points are worked out
    // again when the run times it (a run of many blends of their own
    // shapes, round a curve, would hold them all).
    if (entry.blend != nullptr && !entry.shared)
        entry.blend->m_RunNodes.reset();
    entry = {key, &blend, first, count, false};
}

namespace {

// Where a blend's stretches go: a plain list, or a run's list held
// compactly (records, which a later blend of the same shape refers to).
std::size_t RunMark(const std::vector<PathRunProfile::Stretch>& out) { return out.size(); }
std::size_t RunMark(const PathRunProfile::StretchList& out) { return out.Records(); }
void RunAppend(std::vector<PathRunProfile::Stretch>& out, const PathRunProfile::Stretch* stretches, std::size_t count)
{
    out.insert(out.end(), stretches, stretches + count);
}
void RunAppend(PathRunProfile::StretchList& out, const PathRunProfile::Stretch* stretches, std::size_t count)
{
    out.Add(stretches, count);
}
void RunRepeat(std::vector<PathRunProfile::Stretch>& out, std::size_t first, std::size_t count)
{
    const std::size_t at = out.size();
    out.resize(at + count);
    std::copy_n(out.begin() + static_cast<std::ptrdiff_t>(first), count, out.begin() + static_cast<std::ptrdiff_t>(at));
}
void RunRepeat(PathRunProfile::StretchList& out, std::size_t first, std::size_t count) { out.Repeat(first, count); }

} // namespace

void PathElementSpline::RunStretches(double accMmS2, double jerkMmS3, double velCap, double oriVelDegS,
                                     std::vector<PathRunProfile::Stretch>& out, SameShapes* same)
{
    AppendRunStretches(accMmS2, jerkMmS3, velCap, oriVelDegS, out, same);
}

void PathElementSpline::RunStretches(double accMmS2, double jerkMmS3, double velCap, double oriVelDegS,
                                     PathRunProfile::StretchList& out, SameShapes& same)
{
    AppendRunStretches(accMmS2, jerkMmS3, velCap, oriVelDegS, out, &same);
}

template <typename Out>
void PathElementSpline::AppendRunStretches(double accMmS2, double jerkMmS3, double velCap, double oriVelDegS, Out& out,
                                           SameShapes* same)
{
    const Limit limit{TurnShare * accMmS2, 0.0, velCap, velCap, oriVelDegS};
    ShapeKey key{};
    if (same != nullptr) {
        m_Limit = limit;
        key = KeyOf(accMmS2, jerkMmS3);
        // A blend of the same shape earlier in the run: its stretches and
        // timing points are what this one's would be, to the bit.
        if (const SameShapes::Entry* earlier = same->Find(key)) {
            m_Limited = true;
            m_Entry = {};
            m_Exit = {};
            std::vector<Node>().swap(m_Nodes);
            RunRepeat(out, earlier->first, earlier->count);
            m_RunNodes = earlier->blend->m_RunNodes;
            return;
        }
    }
    const std::size_t first = RunMark(out);
    LimitAcceleration(limit.acc, limit.jerk, limit.velIn, limit.velOut, limit.oriVelDegS);
    // Handed over a few dozen at a time.
    std::array<PathRunProfile::Stretch, 32> chunk;
    std::size_t held = 0;
    for (std::size_t k = 0; k + 1 < m_Nodes.size(); ++k) {
        const Node& node = m_Nodes[k];
        const Node& next = m_Nodes[k + 1];
        PathRunProfile::Stretch& stretch = chunk[held++];
        stretch.length = next.s - node.s;
        stretch.cap = std::min(node.cap, next.cap);
        // The turn takes v² × curvature of the acceleration, at most
        // TurnShare of it; the change of speed the rest.
        stretch.acc = accMmS2;
        stretch.turn = node.curvature;
        stretch.jerk = jerkMmS3;
        stretch.axes = -1;
        if (held == chunk.size() || k + 2 == m_Nodes.size()) {
            RunAppend(out, chunk.data(), held);
            held = 0;
        }
    }
    // Until the run is planned the blend keeps at most what its timing
    // needs, for the blends of its shape that may follow (BuildNodes makes
    // the nodes again should it be asked for its speeds).
    if (same != nullptr)
        KeepRunNodes();
    std::vector<Node>().swap(m_Nodes);
    if (same != nullptr)
        same->Keep(key, *this, first, RunMark(out) - first);
}

void PathElementSpline::KeepRunNodes()
{
    auto nodes = std::make_shared<std::vector<RunNode>>();
    nodes->reserve(kProfileSteps + 1);
    if (!m_Nodes.empty()) {
        for (const Node& node : m_Nodes)
            nodes->push_back({node.s, node.perMm, node.reach});
        m_RunNodes = std::move(nodes);
        return;
    }
    // Worked out again as BuildNodes places them (without the speeds).
    const NodePlaces places(m_Points, m_AxisX, m_AxisZ, m_Ext, m_CurvePosition.GetPointCount() == 4, m_AxesFixed,
                            m_ExtAtZero);
    for (int k = 0; k <= kProfileSteps; ++k) {
        const NodePlace place = places.At(k);
        nodes->push_back({place.s, place.perMm, place.reach});
    }
    m_RunNodes = std::move(nodes);
}

void PathElementSpline::Forward(double entry, std::vector<double>& w) const
{
    const std::size_t n = m_Nodes.size();
    w.resize(n);
    w[0] = std::min(entry * entry, m_Nodes[0].cap * m_Nodes[0].cap);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        const Node& node = m_Nodes[k];
        const Node& next = m_Nodes[k + 1];
        const double ds = next.s - node.s;
        w[k + 1] = std::min(
            {next.cap * next.cap, Reach(w[k], ds, node.curvature, m_Limit.acc), w[k] + 2.0 * ds * node.speedChange});
    }
}

void PathElementSpline::Backward(double exit, std::vector<double>& w) const
{
    const std::size_t n = m_Nodes.size();
    w.resize(n);
    w[n - 1] = std::min(exit * exit, m_Nodes[n - 1].cap * m_Nodes[n - 1].cap);
    for (std::size_t k = n - 1; k-- > 0;) {
        const Node& node = m_Nodes[k];
        const Node& next = m_Nodes[k + 1];
        const double ds = next.s - node.s;
        w[k] = std::min({node.cap * node.cap, Reach(w[k + 1], ds, node.curvature, m_Limit.acc),
                         w[k + 1] + 2.0 * ds * node.speedChange});
    }
}

double PathElementSpline::MaxEntrySpeed(double exit) const
{
    if (!m_Limited)
        return 0.0;
    if (exit != m_Entry.given) {
        BuildNodes();
        std::vector<double>& w = BackwardScratch();
        Backward(exit, w);
        m_Entry = {exit, std::sqrt(w.front())};
    }
    return m_Entry.answer;
}

double PathElementSpline::MaxExitSpeed(double entry) const
{
    if (!m_Limited)
        return 0.0;
    if (entry != m_Exit.given) {
        BuildNodes();
        std::vector<double>& w = ForwardScratch();
        Forward(entry, w);
        m_Exit = {entry, std::sqrt(w.back())};
    }
    return m_Exit.answer;
}

using SplineTable::KeepTable;
using SplineTable::ProfilePoint;

void PathElementSpline::PlanProfile()
{
    BuildNodes();
    // A bridge from rest to rest between cut points that meet within the
    // path's resolution (an arc's start where its circle's rounding puts
    // it, at a corner that stops) is passed over as a blend without length
    // is: from rest it could only be crept along.
    constexpr double BridgeMm = 1e-3;
    if (m_Nodes.back().s <= BridgeMm && !(m_ElementVelStart > 0.0f) && !(m_ElementVelEnd > 0.0f)) {
        m_Table = {};
        m_Length = 0.0;
        m_Duration = 0.0;
        std::vector<Node>().swap(m_Nodes);
        return;
    }
    std::vector<double>& forward = ForwardScratch();
    std::vector<double>& backward = BackwardScratch();
    Forward(std::max(0.0f, m_ElementVelStart), forward);
    Backward(std::max(0.0f, m_ElementVelEnd), backward);
    const std::size_t n = m_Nodes.size();
    thread_local std::vector<ProfilePoint> points;
    points.assign(n, ProfilePoint{});
    double t = 0.0;
    double previous = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const Node& node = m_Nodes[k];
        const double v = std::sqrt(std::min(forward[k], backward[k]));
        if (k > 0) {
            const double ds = node.s - m_Nodes[k - 1].s;
            if (ds > 0.0) {
                // The speed changes at a constant rate along the stretch.
                if (!(previous + v > 0.0))
                    throw std::runtime_error(
                        StringUtils::Format("PathElementSpline: the blend of command %d cannot be taken, its curve "
                                            "stands still",
                                            m_CommandIndex + 1));
                t += 2.0 * ds / (previous + v) * 1000.0;
            }
        }
        points[k] = {node.u, node.s, t, v, node.perMm, node.reach};
        previous = v;
    }
    m_Length = m_Nodes.back().s;
    m_Duration = m_Length > 0.0 ? t : 0.0;
    if (!std::isfinite(m_Duration))
        throw std::runtime_error(
            StringUtils::Format("PathElementSpline: the blend of command %d cannot be taken in a finite time",
                                m_CommandIndex + 1));
    KeepTable(points, m_Table, m_TableTolerance);
    // Planned: the profile's points are let go (BuildNodes makes them
    // again should the blend be asked for its speeds once more).
    std::vector<Node>().swap(m_Nodes);
    m_RunNodes.reset();
}

void PathElementSpline::TimeFromRun(const PathRunProfile& run, double startMm)
{
    if (!m_RunNodes || m_RunNodes->empty())
        KeepRunNodes();
    const std::vector<RunNode>& runNodes = *m_RunNodes;
    const double startMs = run.TimeAt(startMm);
    thread_local std::vector<ProfilePoint> points;
    points.clear();
    PathRunProfile::Cursor cursor;
    for (std::size_t k = 0; k < runNodes.size(); ++k) {
        const RunNode& node = runNodes[k];
        double ms = 0.0, v = 0.0;
        run.TimeAndSpeedAt(startMm + node.s, ms, v, cursor);
        points.push_back({static_cast<double>(k) / kProfileSteps, node.s, ms - startMs, v, node.perMm, node.reach});
    }
    m_Length = runNodes.empty() ? 0.0 : runNodes.back().s;
    m_Duration = points.empty() ? 0.0 : points.back().ms;
    KeepTable(points, m_Table, m_TableTolerance);
    // Timed: the profile's points are let go as PlanProfile does.
    std::vector<Node>().swap(m_Nodes);
    m_RunNodes.reset();
    m_ElementVelStart = m_Table.empty() ? 0.0f : m_Table.front().vel;
    m_ElementVelEnd = m_Table.empty() ? 0.0f : m_Table.back().vel;
}

double PathElementSpline::SharpestMs() const
{
    if (!AccelerationLimited() || m_Table.size() < 3)
        return -1.0;
    const auto slowest = std::min_element(m_Table.begin(), m_Table.end(),
                                          [](const TableElem& a, const TableElem& b) { return a.vel < b.vel; });
    const float ends = std::min(m_Table.front().vel, m_Table.back().vel);
    return slowest->vel < 0.9f * ends ? static_cast<double>(slowest->dur) : -1.0;
}

double PathElementSpline::PeakAcceleration(double velStart, double velEnd) const
{
    if (m_CurvePosition.GetPointCount() < 3)
        return 0.0;
    const Curve curve(m_Points, m_CurvePosition.GetPointCount() == 4);
    // The acceleration at parameter u from the curve's first and second
    // derivative: the normal part v²·|B' × B''| / |B'|³, the tangential part
    // dv/du · du/dt = (velEnd - velStart) · v / |B'|.
    const auto acceleration = [&](double u) {
        const Point d1 = curve.First(u);
        const Point d2 = curve.Second(u);
        const double speed = Norm(d1);
        if (!(speed > 1e-9))
            return 0.0;
        const Point cross{d1[1] * d2[2] - d1[2] * d2[1], d1[2] * d2[0] - d1[0] * d2[2], d1[0] * d2[1] - d1[1] * d2[0]};
        const double curvature = Norm(cross) / (speed * speed * speed);
        const double v = velStart * (1 - u) + velEnd * u;
        const double normal = v * v * curvature;
        const double tangential = (velEnd - velStart) * v / speed;
        return std::sqrt(normal * normal + tangential * tangential);
    };
    // A sharp corner's peak is narrow: sample densely, then close in on the
    // largest sample.
    constexpr int Samples = 512;
    int best = 0;
    double peak = 0.0;
    for (int i = 0; i <= Samples; ++i) {
        const double a = acceleration(static_cast<double>(i) / Samples);
        if (a > peak) {
            peak = a;
            best = i;
        }
    }
    double low = std::max(0.0, (best - 1.0) / Samples);
    double high = std::min(1.0, (best + 1.0) / Samples);
    for (int i = 0; i < 40; ++i) {
        const double m1 = low + (high - low) / 3.0;
        const double m2 = high - (high - low) / 3.0;
        if (acceleration(m1) < acceleration(m2))
            low = m1;
        else
            high = m2;
    }
    return std::max(peak, acceleration(0.5 * (low + high)));
}

float PathElementSpline::GetVel() const { return std::max(m_ElementVelStart, m_ElementVelEnd); }

std::string PathElementSpline::ToString() const
{
    return "PathElementSpline from " + m_Points[0].ToString() + " to " + m_Points[3].ToString();
}

} // namespace Zorvan::Programs
