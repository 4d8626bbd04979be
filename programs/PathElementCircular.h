#pragma once
// Arc main element of a circular motion command: the TCP moves along the
// circle of the command's CircleParameters from arc parameter m_AngleStart
// to m_AngleEnd while orientation and external axes follow as on a line
// (see PathElementCartesian). Positions come from the circle, not from the
// start pose; the path length is |sweep| × radius. Every sample writes the
// reached arc parameter into the circle, which the command folds in when a
// paused arc is resumed.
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
    // [tick] Also stores the arc parameter reached in the circle.
    bool GetPosition(float tMs, DataTypes::RobotState& out) override;
    // "PathElementCircular from (x, y, z) to (x, y, z)".
    std::string ToString() const override;

    // Arc length into m_Lengths[0]; returns the nominal duration in ms.
    float GetDurationTranslation() override;

    std::shared_ptr<CircleParameters> m_Circle;
    double m_AngleStart = 0.0; // arc parameter (rad) at the cut start
    double m_AngleEnd = 0.0; // arc parameter (rad) at the cut end

protected:
    // [path thread] Throws what CircleParameters::CalculateDirection throws.
    void CutTranslation(float distStart, float distEnd, double fS, double fE, DataTypes::Vector3& p1,
                        DataTypes::Vector3& p2) override;
};

} // namespace Zorvan::Programs
