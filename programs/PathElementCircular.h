#pragma once
// Arc main element of a circular motion command: the TCP moves along the
// circle of the command's CircleParameters from arc parameter m_AngleStart
// to m_AngleEnd while orientation and external axes follow as on a line
// (see PathElementCartesian). Positions come from the circle, not from the
// start pose; the path length is |sweep| × radius. Every sample writes the
// reached arc parameter into the circle, which the command folds in when a
// paused arc is resumed.
//
// The TCP turns on the arc: at speed v it accelerates by v² / radius
// towards the centre, on top of the change of its speed. The arc keeps both
// together within the command's Cartesian acceleration: it runs at most at
// the speed whose turn takes 80 % of it, and its speed changes with what
// the turn leaves.
//
// Threads: as PathElement ([path thread] preparation, [tick] GetPosition:
// one profile sample, one sine/cosine pair, one axis rotation, no allocation).

#include "programs/PathElementCartesian.h"
#include "programs/commands/CircleParameters.h"

#include <memory>
#include <string>

namespace Zorvan::Programs {

class PathElementCircular : public PathElementCartesian {
public:
    PathElementCircular(int commandIndex, int successor, std::shared_ptr<CircleParameters> circle);

    std::string GetType() const override { return "Circular"; }
    // [path thread] As the line's, with vel (and velStart, velEnd) lowered
    // to what the turn allows and the path length's acceleration to what
    // the turn leaves (m_PathAccShare).
    void Init(const DataTypes::RobotState& target, float vel, float velStart, float velEnd, float accScale, float,
              float) override;
    // "PathElementCircular from (x, y, z) to (x, y, z)".
    std::string ToString() const override;

    // Arc length into m_Lengths[0]; returns the nominal duration in ms.
    float GetDurationTranslation() override;

    std::shared_ptr<CircleParameters> m_Circle;
    double m_AngleStart = 0.0; // arc parameter (rad) at the cut start
    double m_AngleEnd = 0.0; // arc parameter (rad) at the cut end

protected:
    // [tick] Also stores the arc parameter reached in the circle.
    bool PoseAt(float tMs, DataTypes::RobotState& out, bool angles) override;
    // [path thread] Throws what CircleParameters::CalculateDirection throws.
    void CutTranslation(float distStart, float distEnd, double fS, double fE, DataTypes::Vector3& p1,
                        DataTypes::Vector3& p2) override;
};

} // namespace Zorvan::Programs
