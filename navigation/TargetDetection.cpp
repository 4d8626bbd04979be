#include "navigation/TargetDetection.h"

#include "core/Log.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace Zorvan::Navigation {

using DataTypes::Pose;
using DataTypes::Vector3;

namespace {

// One coordinate of the descent: its step and the direction of its last move.
struct Coordinate {
    double step;
    int lastMove = 0; // −1 down, +1 up, 0 none
};

// The fit error of one pose and the segments that were nearest to a point.
struct Evaluation {
    double error = 0.0;
    std::array<bool, 4> matched{};
};

// Moves value towards the better neighbour (or halves the step when
// neither is better); the step halves after a reversal. centre holds the
// evaluation at value and becomes the one at the new value: the pose a move
// reaches is the neighbour just evaluated, so it is not evaluated again.
// Evaluations have no side effects, so skipping one changes no result.
template <typename Evaluate>
void Descend(float& value, Coordinate& c, Evaluation& centre, Evaluate evaluate)
{
    const float down = static_cast<float>(static_cast<double>(value) - c.step);
    const float up = static_cast<float>(static_cast<double>(value) + c.step);
    const Evaluation below = evaluate(down);
    if (centre.error > below.error) {
        value = down;
        centre = below;
        if (c.lastMove == 1)
            c.step /= 2;
        c.lastMove = -1;
        return;
    }
    // The upper neighbour only matters when the lower one is not better.
    const Evaluation above = evaluate(up);
    if (centre.error > above.error) {
        value = up;
        centre = above;
        if (c.lastMove == -1)
            c.step /= 2;
        c.lastMove = 1;
    } else {
        c.step /= 2;
    }
}

// A marker segment placed at a pose, as the projection of a point needs it.
struct PlacedSegment {
    float sx, sy, sz; // start
    float dx, dy, dz; // direction
    float lengthSquared;
};

// Points per block (a multiple of the lane count): the distances of a block
// to the four segments stay on the stack.
constexpr std::size_t kBlock = 64;
constexpr std::size_t kLanes = 4;
using Lanes = float __attribute__((vector_size(kLanes * sizeof(float))));
using LaneInts = std::int32_t __attribute__((vector_size(kLanes * sizeof(std::int32_t))));

Lanes Load(const float* from)
{
    Lanes v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

// Correctly rounded in every lane, as std::sqrt is.
Lanes SquareRoot(Lanes v)
{
#if defined(__SSE__)
    return __builtin_ia32_sqrtps(v);
#else
    for (std::size_t k = 0; k < kLanes; ++k)
        v[k] = std::sqrt(v[k]);
    return v;
#endif
}

// Distances from the block's points to one segment, kLanes points at a
// time. The operations and their order are those of
// Line::ClosestPointToSegment and Vector3::Length, lane by lane and without
// reassociation, so the fit does not depend on which form computed it (a
// build that fused multiply-adds would break that; the fit's bit-identity
// test shows it).
void Distances(const PlacedSegment& s, const float* px, const float* py, const float* pz, std::size_t n, float* out)
{
    const Lanes zero{}, one = zero + 1.0f;
    for (std::size_t j = 0; j < n; j += kLanes) {
        const Lanes x = Load(px + j), y = Load(py + j), z = Load(pz + j);
        Lanes t = zero; // a degenerate segment is its start point
        if (s.lengthSquared != 0.0f) {
            t = ((x - s.sx) * s.dx + (y - s.sy) * s.dy + (z - s.sz) * s.dz) / s.lengthSquared;
            t = t < zero ? zero : (t > one ? one : t);
        }
        const Lanes ex = x - (s.sx + s.dx * t);
        const Lanes ey = y - (s.sy + s.dy * t);
        const Lanes ez = z - (s.sz + s.dz * t);
        const Lanes distance = SquareRoot(ex * ex + ey * ey + ez * ez);
        std::memcpy(out + j, &distance, sizeof distance);
    }
}

} // namespace

TargetDetection::TargetDetection()
    : m_Template{Vector3{0.0f, 0.3f, 0.0f}, Vector3{0.0f, 0.1f, 0.0f}, Vector3{0.1f, 0.0f, 0.0f},
                 Vector3{0.0f, -0.1f, 0.0f}, Vector3{0.0f, -0.3f, 0.0f}}
{
}

void TargetDetection::SetAiO(Pose& expected)
{
    m_MinX = expected.position.x - 0.25f;
    m_MaxX = expected.position.x + 0.25f;
    m_MinY = expected.position.y - 0.4f;
    m_MaxY = expected.position.y + 0.4f;
}

void TargetDetection::GetAiOCorners(std::array<float, 4>& corners) const { corners = {m_MinX, m_MaxX, m_MinY, m_MaxY}; }

int TargetDetection::SelectFrontalPoints(std::vector<Vector3>& scan)
{
    m_FrontalPoints.clear();
    for (const Vector3& p : scan) {
        // Strict comparisons: NaN points are never inside.
        if (m_MinX < p.x && p.x < m_MaxX && m_MinY < p.y && p.y < m_MaxY)
            m_FrontalPoints.push_back(p);
    }
    return static_cast<int>(m_FrontalPoints.size());
}

int TargetDetection::GetFrontalPoints(std::vector<Vector3>& out) const
{
    out = m_FrontalPoints;
    return static_cast<int>(out.size());
}

void TargetDetection::TransformTarget(Pose pose, std::array<Line, 4>& lines) const
{
    std::array<Vector3, 5> points = m_Template;
    for (Vector3& p : points) {
        p.RotateZRad(pose.heading);
        p.x += pose.position.x;
        p.y += pose.position.y;
    }
    for (std::size_t i = 0; i < 4; ++i)
        lines[i] = Line(points[i], points[i + 1]);
}

double TargetDetection::EvaluatePose(const Pose& pose, std::array<bool, 4>& matched) const
{
    matched = {false, false, false, false};
    std::array<Line, 4> lines{Line(0, 0, 0, 0), Line(0, 0, 0, 0), Line(0, 0, 0, 0), Line(0, 0, 0, 0)};
    TransformTarget(pose, lines);
    std::array<PlacedSegment, 4> segments{};
    for (std::size_t i = 0; i < 4; ++i) {
        const Line& l = lines[i];
        segments[i] =
            {l.start.x, l.start.y, l.start.z, l.direction.x, l.direction.y, l.direction.z, l.direction * l.direction};
    }
    alignas(16) float px[kBlock], py[kBlock], pz[kBlock];
    alignas(16) float distances[4][kBlock];
    alignas(16) float nearest[kBlock];
    alignas(16) std::int32_t nearestSegment[kBlock];
    double sum = 0.0;
    const std::size_t count = m_FrontalPoints.size();
    for (std::size_t first = 0; first < count; first += kBlock) {
        const std::size_t n = std::min(kBlock, count - first);
        for (std::size_t j = 0; j < n; ++j) {
            const Vector3& p = m_FrontalPoints[first + j];
            px[j] = p.x;
            py[j] = p.y;
            pz[j] = p.z;
        }
        // The last block's tail is padded; its distances are never read.
        const std::size_t padded = (n + kLanes - 1) / kLanes * kLanes;
        for (std::size_t j = n; j < padded; ++j)
            px[j] = py[j] = pz[j] = 0.0f;
        for (std::size_t i = 0; i < 4; ++i)
            Distances(segments[i], px, py, pz, padded, distances[i]);
        // A later segment replaces the kept one only when strictly nearer.
        for (std::size_t j = 0; j < padded; j += kLanes) {
            Lanes best = Load(distances[0] + j);
            LaneInts segment{};
            for (std::int32_t i = 1; i < 4; ++i) {
                const Lanes d = Load(distances[i] + j);
                const LaneInts nearer = d < best;
                best = nearer ? d : best;
                segment = nearer ? LaneInts{} + i : segment;
            }
            std::memcpy(nearest + j, &best, sizeof best);
            std::memcpy(nearestSegment + j, &segment, sizeof segment);
        }
        for (std::size_t j = 0; j < n; ++j) {
            matched[static_cast<std::size_t>(nearestSegment[j])] = true;
            sum += static_cast<double>(nearest[j]) * nearest[j];
        }
    }
    return std::sqrt(sum) / static_cast<double>(count);
}

double TargetDetection::ComputeErrorPose(std::vector<Vector3>& scan, const Pose& expected, Pose& measured)
{
    if (SelectFrontalPoints(scan) < m_MinimumFrontalPoints) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR, std::string("Not enough points for marker matching"));
        return -1.0;
    }
    float heading = 0.0f, x = expected.position.x, y = 0.0f;
    Coordinate h{0.03490658503988659}, cx{0.1}, cy{0.1};
    const auto at = [this](float atX, float atY, float atHeading) {
        Evaluation e;
        e.error = EvaluatePose(Pose(atX, atY, atHeading), e.matched);
        return e;
    };
    // The evaluation at the current pose: each round's last evaluation is
    // the next round's first, so it is carried instead of repeated.
    Evaluation current = at(x, y, heading);
    for (int round = 0; round < kRounds; ++round) {
        Descend(heading, h, current, [&](float v) { return at(x, y, v); });
        Descend(x, cx, current, [&](float v) { return at(v, y, heading); });
        Descend(y, cy, current, [&](float v) { return at(x, v, heading); });
        measured.heading = heading;
        measured.position.x = x;
        measured.position.y = y;
    }
    const double error = current.error;
    const std::array<bool, 4>& matched = current.matched;
    if (matched[0] && matched[1] && matched[2] && matched[3])
        return error;
    Log::instance()->addInternal(
        Logging::LogLevel::WARN,
        std::string("Not all Segments of the Target Marker could be matched with the latest range scan! Position "
                    "estimate not valid!"));
    return -error;
}

} // namespace Zorvan::Navigation
