// Path computation: the element list (main and blend elements by motion
// type), cut distances from the smoothing of the command before a corner,
// blend velocities from their neighbours, end times, and the sampled path
// of blended lines and of joint motions.

#include "PathGenTestSupport.h"

#include "programs/PathElementCircular.h"
#include "programs/PathElementJointSet.h"
#include "programs/PathElementLine.h"
#include "programs/PathElementSpline.h"
#include "programs/PathElementSpline6.h"
#include "programs/commands/CommandCircular.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ZorvanTest;
using namespace Zorvan::Programs;

std::vector<std::string> Types(const PathGenerator_02Linear& generator)
{
    std::vector<std::string> types;
    for (const auto& element : generator.m_Elements)
        types.push_back(element->GetType());
    return types;
}

template <typename T>
std::shared_ptr<T> ElementAs(const PathGenerator_02Linear& generator, std::size_t k)
{
    auto element = std::dynamic_pointer_cast<T>(generator.m_Elements.at(k));
    EXPECT_TRUE(element) << "element " << k << " is a " << generator.m_Elements.at(k)->GetType();
    return element;
}

// A circular motion from where the path is through helper to end.
std::shared_ptr<CommandCircular> Arc(Vector3 helper, Vector3 end, float vel = 100, float smooth = 50)
{
    auto command = std::make_shared<CommandCircular>("", nullptr);
    command->m_HelperPoint = helper;
    command->m_TargetPoint = end;
    command->m_Vel = vel;
    command->m_Smooth = smooth;
    command->m_Acc = 100;
    return command;
}

// Each element's end time is the running sum of the durations.
void ExpectRunningSums(const PathGenerator_02Linear& generator)
{
    ASSERT_EQ(generator.m_ElementEndTimes.size(), generator.m_Elements.size());
    float sum = 0;
    for (std::size_t k = 0; k < generator.m_Elements.size(); ++k) {
        sum += generator.m_Elements[k]->GetDuration();
        EXPECT_EQ(generator.m_ElementEndTimes[k], sum) << k;
    }
}

// Every blend starts at the velocity its incoming element reaches and ends
// at the outgoing one's.
void ExpectBlendVelocitiesFromNeighbours(const PathGenerator_02Linear& generator)
{
    for (std::size_t k = 1; k + 1 < generator.m_Elements.size(); k += 2) {
        const PathElement& blend = *generator.m_Elements[k];
        EXPECT_EQ(blend.m_ElementVelStart, generator.m_Elements[k - 1]->GetVel()) << k;
        EXPECT_EQ(blend.m_ElementVelEnd, generator.m_Elements[k + 1]->GetVel()) << k;
        EXPECT_GT(blend.m_ElementVelStart, 0.0f) << k;
        EXPECT_GT(blend.m_ElementVelEnd, 0.0f) << k;
    }
}

TEST(PathGenCompute, OneCommandGivesOneElementFromStandstillToStandstill)
{
    auto generator = MakeGenerator();
    Queue(*generator, {Linear(120, 30, -20)}, PoseState(0, 0, 0));
    generator->ComputePath();
    ASSERT_EQ(Types(*generator), std::vector<std::string>{"Line"});
    auto line = ElementAs<PathElementLine>(*generator, 0);
    EXPECT_EQ(line->m_Profiles[0].m_VelStart, 0.0f);
    EXPECT_EQ(line->m_Profiles[0].m_VelEnd, 0.0f);
    EXPECT_EQ(line->m_Lengths[0], Distance({0, 0, 0}, {120, 30, -20}));
    EXPECT_EQ(generator->m_ElementEndTimes, std::vector<float>{line->GetDuration()});
    EXPECT_TRUE(generator->m_PathAvailable);

    // A joint motion likewise.
    RobotState start = PoseState(0, 0, 0);
    start.targetJointPos = {195, 250, 130};
    Queue(*generator, {Joint({245, 250, 130})}, start);
    generator->ComputePath();
    ASSERT_EQ(Types(*generator), std::vector<std::string>{"Joint"});
    auto joint = ElementAs<PathElementJointSet>(*generator, 0);
    EXPECT_EQ(joint->m_ElementVelStart, 0.0f);
    EXPECT_EQ(joint->m_ElementVelEnd, 0.0f);
    EXPECT_EQ(joint->m_Profiles[0].m_Length, 50.0f);
}

// Three lines at 50 % smoothing: line, spline, line, spline, line; the
// sampled TCP moves continuously and passes each corner within the blend
// distance.
TEST(PathGenCompute, ThreeBlendedLines)
{
    auto generator = MakeGenerator(3, 20);
    const Vector3 corners[] = {{100, 0, 0}, {100, 100, 0}};
    Queue(*generator, {Linear(100, 0, 0), Linear(100, 100, 0), Linear(0, 100, 0)}, PoseState(0, 0, 0));
    generator->ComputePath();
    ASSERT_EQ(Types(*generator), (std::vector<std::string>{"Line", "Spline", "Line", "Spline", "Line"}));
    ExpectBlendVelocitiesFromNeighbours(*generator);
    ExpectRunningSums(*generator);
    // The lines end (start) at speed where a blend takes over.
    auto middle = ElementAs<PathElementLine>(*generator, 2);
    EXPECT_EQ(middle->m_Profiles[0].m_VelStart, 100.0f);
    EXPECT_EQ(middle->m_Profiles[0].m_VelEnd, 100.0f);
    EXPECT_EQ(generator->m_Elements[1]->m_CommandIndex, 1);
    EXPECT_EQ(generator->m_Elements[3]->m_CommandIndex, 2);

    const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> model = GantryAt();
    const std::vector<Sample> samples = RunPath(*generator, *model, PoseState(0, 0, 0));
    ASSERT_GT(samples.size(), 100u);
    EXPECT_EQ(samples.back().result, 3);
    EXPECT_EQ(samples.back().commandIdx, 2);
    EXPECT_LT(Distance(samples.back().state.tcp.GetTranslation(), {0, 100, 0}), 1e-3f);
    Vector3 previous{0, 0, 0};
    bool sawBlend[2] = {false, false};
    for (const Sample& s : samples) {
        const Vector3 p = s.state.tcp.GetTranslation();
        ASSERT_LE(Distance(p, previous), 100.0f * s.advanceUs * 1e-6f + 1e-3f) << "at " << s.pathTimeUs << " us";
        previous = p;
        if (s.result == -1 && s.element % 2 == 1) {
            const int corner = s.element / 2;
            sawBlend[corner] = true;
            ASSERT_LE(Distance(p, corners[corner]), 10.0f + 1e-3f) << "at " << s.pathTimeUs << " us";
        }
        EXPECT_EQ(s.commandIdx, (std::min(s.element, 4) + 1) / 2);
    }
    EXPECT_TRUE(sawBlend[0] && sawBlend[1]);
}

// Joint motions: joint sets joined by joint-space blends. A corner is cut
// at the same time on both legs: SmoothDistJoint × smoothing off the faster
// leg, in proportion to its speed off the slower one.
TEST(PathGenCompute, JointMotionsBlendInJointSpace)
{
    auto generator = MakeGenerator(3, 20, 10);
    RobotState start;
    start.targetJointPos = {195, 250, 130};
    Queue(*generator, {Joint({245, 250, 130}), Joint({245, 300, 130}), Joint({195, 300, 100})}, start);
    generator->ComputePath();
    ASSERT_EQ(Types(*generator), (std::vector<std::string>{"Joint", "Spline", "Joint", "Spline", "Joint"}));
    ExpectBlendVelocitiesFromNeighbours(*generator);
    ExpectRunningSums(*generator);
    // Legs at half of 45 units/s: (22.5, 0, 0), (0, 22.5, 0), then A1
    // leading (-22.5, 0, -13.5).
    const double slower = 5.0 * 22.5 / std::hypot(22.5, 13.5);
    const double cuts[2][2] = {{5.0, 5.0}, {slower, 5.0}};
    for (std::size_t k : {1u, 3u}) {
        auto blend = ElementAs<PathElementSpline6>(*generator, k);
        EXPECT_NEAR((blend->m_Points[1] - blend->m_Points[0]).Magnitude(), cuts[k / 2][0], 1e-4) << k;
        EXPECT_NEAR((blend->m_Points[2] - blend->m_Points[1]).Magnitude(), cuts[k / 2][1], 1e-4) << k;
        EXPECT_EQ(blend->m_ElementVel, 0.5f);
    }
    EXPECT_EQ(ElementAs<PathElementSpline6>(*generator, 1)->m_Points[1],
              (DataTypes::VectorN{245, 250, 130, 0, 0, 0, 0, 0, 0}));

    // Sampled with forward kinematics: the joints move continuously within
    // their velocities, and the TCP follows them.
    const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> model = GantryAt();
    RobotState current = PoseState(0, 0, 0);
    current.targetJointPos = start.targetJointPos;
    const std::vector<Sample> samples = RunPath(*generator, *model, current);
    EXPECT_EQ(samples.back().result, 3);
    EXPECT_EQ(samples.back().state.targetJointPos, (std::array<float, 9>{195, 300, 100}));
    std::array<float, 9> previous = start.targetJointPos;
    for (const Sample& s : samples) {
        for (int k = 0; k < 3; ++k)
            ASSERT_LE(std::fabs(s.state.targetJointPos[k] - previous[k]), 45.0f * 0.004f * 1.01f + 1e-3f)
                << "joint " << k << " at " << s.pathTimeUs;
        previous = s.state.targetJointPos;
    }
}

// A corner is shaped by the smoothing of the command before it.
TEST(PathGenCompute, ACornerUsesTheSmoothingOfTheCommandBeforeIt)
{
    auto generator = MakeGenerator(3, 20);
    Queue(*generator, {Linear(100, 0, 0, 100, 50), Linear(100, 100, 0, 100, 100), Linear(0, 100, 0, 100, 10)},
          PoseState(0, 0, 0));
    generator->ComputePath();
    ASSERT_EQ(generator->m_Elements.size(), 5u);
    auto first = ElementAs<PathElementSpline>(*generator, 1);
    EXPECT_NEAR(Distance(first->m_Points[0], {100, 0, 0}), 10.0f, 1e-4f);
    EXPECT_NEAR(Distance(first->m_Points[3], {100, 0, 0}), 10.0f, 1e-4f);
    EXPECT_EQ(first->m_Points[1], (Vector3{100, 0, 0}));
    auto second = ElementAs<PathElementSpline>(*generator, 3);
    EXPECT_NEAR(Distance(second->m_Points[0], {100, 100, 0}), 20.0f, 1e-4f);
    EXPECT_NEAR(Distance(second->m_Points[3], {100, 100, 0}), 20.0f, 1e-4f);
    // The middle line is cut by both.
    EXPECT_NEAR(ElementAs<PathElementLine>(*generator, 2)->m_Lengths[0], 70.0f, 1e-4f);
}

// Next to an arc the blend is cubic, its inner control points on the
// tangents at the cut points at 0.3 × the distance of the cut points.
TEST(PathGenCompute, ABlendNextToAnArcIsCubic)
{
    auto generator = MakeGenerator(3, 20);
    // Line to (100, 0, 0), half circle over (150, 50, 0) to (200, 0, 0),
    // line to (200, -100, 0).
    Queue(*generator, {Linear(100, 0, 0), Arc({150, 50, 0}, {200, 0, 0}), Linear(200, -100, 0)}, PoseState(0, 0, 0));
    generator->ComputePath();
    ASSERT_EQ(Types(*generator), (std::vector<std::string>{"Line", "Spline", "Circular", "Spline", "Line"}));
    ExpectBlendVelocitiesFromNeighbours(*generator);
    auto arc = ElementAs<PathElementCircular>(*generator, 2);
    const PathElement* before[] = {generator->m_Elements[0].get(), arc.get()};
    const PathElement* after[] = {arc.get(), generator->m_Elements[4].get()};
    for (int corner = 0; corner < 2; ++corner) {
        SCOPED_TRACE(corner);
        auto blend = ElementAs<PathElementSpline>(*generator, 1 + 2 * static_cast<std::size_t>(corner));
        EXPECT_EQ(blend->m_CurvePosition.GetPointCount(), 4);
        const Vector3 p0 = blend->m_Points[0];
        const Vector3 p3 = blend->m_Points[3];
        const float reach = 0.3f * Distance(p0, p3);
        EXPECT_LT(Distance(blend->m_Points[1], p0 + before[corner]->m_DirectionEnd * reach), 1e-4f);
        EXPECT_LT(Distance(blend->m_Points[2], p3 - after[corner]->m_DirectionStart * reach), 1e-4f);
        // The cut points lie 10 mm (50 % of 20 mm) along each element: on
        // the arc of radius 50 a chord of 2 · 50 · sin(0.1).
        const float cut = corner == 0 ? 10.0f : 100.0f * std::sin(0.1f);
        EXPECT_NEAR(Distance(p0, corner == 0 ? Vector3{100, 0, 0} : Vector3{200, 0, 0}), cut, 1e-3f);
    }
    // The arc's tangent 0.2 rad after its start, the line's direction +x.
    EXPECT_LT(Distance(arc->m_DirectionStart, {std::sin(0.2f), std::cos(0.2f), 0}), 1e-4f);
    EXPECT_LT(Distance(generator->m_Elements[0]->m_DirectionEnd, {1, 0, 0}), 1e-6f);
    ExpectRunningSums(*generator);

    // Sampled, the path stays continuous across the arc and its blends.
    const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> model = GantryAt();
    const std::vector<Sample> samples = RunPath(*generator, *model, PoseState(0, 0, 0));
    EXPECT_EQ(samples.back().result, 3);
    Vector3 previous{0, 0, 0};
    for (const Sample& s : samples) {
        const Vector3 p = s.state.tcp.GetTranslation();
        ASSERT_LE(Distance(p, previous), 0.4f + 1e-3f) << "at " << s.pathTimeUs << " us";
        previous = p;
    }
}

} // namespace
