#pragma once
// Finds the V-shaped target marker in the platform's range scan and
// measures its pose relative to the platform. The marker, in its own frame
// (metres), is the polyline (0, 0.3) (0, 0.1) (0.1, 0) (0, −0.1) (0, −0.3):
// 0.6 m wide, its tip 0.1 m along +x. The target-alignment command sets
// the search window around the pose it expects (SetAiO) and calls
// ComputeErrorPose on every newer contour.
//
// No lock: one detector belongs to one command and is used on the thread
// that runs it [tick]. ComputeErrorPose allocates nothing once the frontal
// point list has the capacity of the points in the window.

#include "core/Line.h"
#include "core/Pose.h"
#include "core/Vector3.h"

#include <array>
#include <vector>

namespace Zorvan::Navigation {

// A marker segment: start, end and direction end − start, with the
// clamped projection of a point (ClosestPointToSegment).
using Line = DataTypes::Line;

class TargetDetection {
public:
    TargetDetection();

    // Window x expected.x ± 0.25, y expected.y ± 0.4.
    void SetAiO(DataTypes::Pose& expected);
    // x minimum, x maximum, y minimum, y maximum.
    void GetAiOCorners(std::array<float, 4>& corners) const;
    // The scan points strictly inside the window, in scan order.
    int SelectFrontalPoints(std::vector<DataTypes::Vector3>& scan);
    int GetFrontalPoints(std::vector<DataTypes::Vector3>& out) const;
    // The marker's four segments at pose.
    void TransformTarget(DataTypes::Pose pose, std::array<Line, 4>& lines) const;
    // sqrt(Σ d²) / N over the frontal points, d the distance to the nearest
    // marker segment; matched marks the segments nearest to some point.
    double EvaluatePose(const DataTypes::Pose& pose, std::array<bool, 4>& matched) const;
    // Fits the marker to the scan by 20 rounds of coordinate descent over
    // heading, x and y (starting at heading 0, the expected x, y 0). −1
    // with fewer than 8 points in the window (measured untouched); the
    // error, negated when a marker segment matched no point.
    double ComputeErrorPose(std::vector<DataTypes::Vector3>& scan, const DataTypes::Pose& expected,
                            DataTypes::Pose& measured);

    static constexpr int kRounds = 20;

    std::array<DataTypes::Vector3, 5> m_Template;
    float m_MinY = -0.8f;
    float m_MinX = 0.0f;
    float m_MaxY = 0.8f;
    float m_MaxX = 1.0f;
    std::vector<DataTypes::Vector3> m_FrontalPoints;
    int m_MinimumFrontalPoints = 8;
};

} // namespace Zorvan::Navigation
