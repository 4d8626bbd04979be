#include "navigation/TargetDetection.h"

#include "core/Log.h"

#include <cmath>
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

// Moves value towards the better neighbour (or halves the step when
// neither is better); the step halves after a reversal.
template <typename Evaluate>
void Descend(float& value, Coordinate& c, Evaluate evaluate)
{
    const double e = evaluate(value);
    const double below = evaluate(static_cast<float>(static_cast<double>(value) - c.step));
    const double above = evaluate(static_cast<float>(static_cast<double>(value) + c.step));
    if (e > below) {
        value = static_cast<float>(static_cast<double>(value) - c.step);
        if (c.lastMove == 1)
            c.step /= 2;
        c.lastMove = -1;
    } else if (e > above) {
        value = static_cast<float>(static_cast<double>(value) + c.step);
        if (c.lastMove == -1)
            c.step /= 2;
        c.lastMove = 1;
    } else {
        c.step /= 2;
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
    double sum = 0.0;
    for (const Vector3& p : m_FrontalPoints) {
        float nearest = std::numeric_limits<float>::max();
        std::size_t segment = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            float t = 0.0f;
            Vector3 closest;
            lines[i].ClosestPointToSegment(p, t, closest);
            const float distance = (p - closest).Length();
            if (i == 0 || distance < nearest) {
                nearest = distance;
                segment = i;
            }
        }
        matched[segment] = true;
        sum += static_cast<double>(nearest) * nearest;
    }
    return std::sqrt(sum) / static_cast<double>(m_FrontalPoints.size());
}

double TargetDetection::ComputeErrorPose(std::vector<Vector3>& scan, const Pose& expected, Pose& measured)
{
    if (SelectFrontalPoints(scan) < m_MinimumFrontalPoints) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR, std::string("Not enough points for marker matching"));
        return -1.0;
    }
    float heading = 0.0f, x = expected.position.x, y = 0.0f;
    Coordinate h{0.03490658503988659}, cx{0.1}, cy{0.1};
    std::array<bool, 4> matched{};
    double error = 0.0;
    for (int round = 0; round < kRounds; ++round) {
        Descend(heading, h, [&](float v) { return EvaluatePose(Pose(x, y, v), matched); });
        Descend(x, cx, [&](float v) { return EvaluatePose(Pose(v, y, heading), matched); });
        Descend(y, cy, [&](float v) { return EvaluatePose(Pose(x, v, heading), matched); });
        measured.heading = heading;
        measured.position.x = x;
        measured.position.y = y;
        error = EvaluatePose(measured, matched);
    }
    if (matched[0] && matched[1] && matched[2] && matched[3])
        return error;
    Log::instance()->addInternal(
        Logging::LogLevel::WARN,
        std::string("Not all Segments of the Target Marker could be matched with the latest range scan! Position "
                    "estimate not valid!"));
    return -error;
}

} // namespace Zorvan::Navigation
