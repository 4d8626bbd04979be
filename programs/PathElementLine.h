#pragma once
// Straight-line main element: the TCP moves on the segment from the start to
// the target position while the tool turns about one fixed base-frame axis
// and the external axes E1..E3 travel, all starting and ending together
// along one path parameter (see PathElementCartesian). Blends cut distances
// off both ends; the cuts are limited to a third of the segment each.
//
// Threads: as PathElement ([path thread] preparation, [tick] GetPosition:
// one profile sample, one axis rotation, no allocation).

#include "programs/PathElementCartesian.h"

#include <string>

namespace Zorvan::Programs {

class PathElementLine : public PathElementCartesian {
public:
    PathElementLine(int commandIndex, int successor);

    std::string GetType() const override { return "Line"; }
    // "PathElementLine from (x, y, z) to (x, y, z)".
    std::string ToString() const override;

    // Segment length and direction into m_Lengths[0], m_Direction; returns
    // the nominal duration in ms.
    float GetDurationTranslation() override;

    DataTypes::Vector3 m_Direction{}; // unit start -> target, zero for a segment not above 1e-4 mm

protected:
    // [tick]
    bool PoseAt(float tMs, DataTypes::RobotState& out, bool angles) override;
    // [path thread]
    void CutTranslation(float distStart, float distEnd, double fS, double fE, DataTypes::Vector3& p1,
                        DataTypes::Vector3& p2) override;
};

} // namespace Zorvan::Programs
