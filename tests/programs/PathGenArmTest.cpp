// Blended lines on the six-axis arm, sampled at 4 ms as the control cycle
// does: the joints found by inverse kinematics put the TCP on the planned
// Cartesian path, and no joint moves faster than its limit.

#include "PathGenTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace ZorvanTest;

TEST(PathGenArm, BlendedLinesStayOnThePlannedPath)
{
    // Elbow up, wrist bent by 60 degrees: the TCP at about (194, 0, 261).
    const std::array<float, 9> startJoints{0, -30, 60, 0, 60, 0};
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> model = SixAxisArm();
    model->SetJoints(startJoints, false);
    RobotState start;
    model->GetPosition(start);
    start.UpdateABC();
    start.targetJointPos = startJoints;
    const Vector3 p0 = start.tcp.GetTranslation();
    const Vector3 abc{start.a, start.b, start.c};

    auto generator = MakeGenerator(3, 20, 10, model->clone());
    const std::vector<Vector3> points = {p0 + Vector3{100, 0, 0}, p0 + Vector3{100, 100, 0}, p0 + Vector3{0, 100, -50}};
    std::vector<std::shared_ptr<MotionCommand>> commands;
    for (const Vector3& p : points)
        commands.push_back(Linear(p.x, p.y, p.z, 100, 50, 100, abc));
    Queue(*generator, commands, start);
    generator->ComputePath();
    ASSERT_TRUE(generator->m_PathAvailable);
    ASSERT_EQ(generator->m_Elements.size(), 5u);

    const std::vector<Sample> samples = RunPath(*generator, *model, start);
    ASSERT_GT(samples.size(), 200u);
    EXPECT_EQ(samples.back().result, 3);
    std::array<float, 9> previous = startJoints;
    double worstMm = 0;
    double worstDeg = 0;
    for (const Sample& s : samples) {
        // Where the plan puts the TCP at this sample's time.
        RobotState planned;
        if (s.result == -1) {
            const float t1 = static_cast<float>(s.pathTimeUs + s.advanceUs) / 1000.0f;
            const float offset = s.element == 0 ? 0.0f : generator->m_ElementEndTimes[s.element - 1];
            generator->m_Elements[s.element]->GetPosition(t1 - offset, planned);
        } else {
            generator->m_Elements.back()->GetPosition(generator->m_Elements.back()->GetDuration(), planned);
        }
        const double mm = Distance(s.state.tcp.GetTranslation(), planned.tcp.GetTranslation());
        const double deg = RotationBetweenDeg(s.state.tcp, planned.tcp);
        worstMm = std::max(worstMm, mm);
        worstDeg = std::max(worstDeg, deg);
        ASSERT_LE(mm, 1e-3) << "at " << s.pathTimeUs << " us, element " << s.element;
        ASSERT_LE(deg, 1e-2) << "at " << s.pathTimeUs << " us, element " << s.element;
        for (int k = 0; k < 6; ++k)
            ASSERT_LE(std::fabs(s.state.targetJointPos[k] - previous[k]), model->m_Limits.jointVel[k] * 0.004f)
                << "joint " << k + 1 << " at " << s.pathTimeUs << " us: " << JointsText(s.state.targetJointPos);
        previous = s.state.targetJointPos;
    }
    EXPECT_LT(Distance(samples.back().state.tcp.GetTranslation(), points.back()), 1e-3f);
    RecordProperty("worst_mm", std::to_string(worstMm));
    RecordProperty("worst_deg", std::to_string(worstDeg));
}

} // namespace
