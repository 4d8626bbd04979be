// Path computation: the element list (main and blend elements by motion
// type), cut distances from the smoothing of the command before a corner,
// blend velocities from their neighbours, end times, and the sampled path
// of blended lines and of joint motions.

#include "PathGenTestSupport.h"

#include "support/ExpectThrowText.h"

#include "kinematics/RobotKinematicDeltaRot.h"
#include "programs/PathElementCartesian.h"
#include "programs/PathElementCircular.h"
#include "programs/PathElementJointSet.h"
#include "programs/PathElementLine.h"
#include "programs/PathElementSpline.h"
#include "programs/PathElementSpline6.h"
#include "programs/commands/CommandCircular.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>
#include <stdexcept>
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

// Every blend starts at the velocity its incoming element ends with and
// ends at the one the outgoing element starts with (for joint sets, the
// velocities they reach).
void ExpectBlendVelocitiesFromNeighbours(const PathGenerator_02Linear& generator)
{
    const auto boundary = [&](std::size_t k, bool end) {
        if (const auto* cartesian = dynamic_cast<const PathElementCartesian*>(generator.m_Elements[k].get()))
            return cartesian->BoundaryVelocity(end);
        return generator.m_Elements[k]->GetVel();
    };
    for (std::size_t k = 1; k + 1 < generator.m_Elements.size(); k += 2) {
        const PathElement& blend = *generator.m_Elements[k];
        EXPECT_EQ(blend.m_ElementVelStart, boundary(k - 1, true)) << k;
        EXPECT_EQ(blend.m_ElementVelEnd, boundary(k + 1, false)) << k;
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
    // The blend's speed follows its curve: a turn of 10 mm legs at
    // 1000 mm/s² (radius 10 / √2 at its apex), the turn taking at most
    // TurnShare of it, is taken at about 79 mm/s there, while its ends,
    // where the curve is gentle, join the lines faster; the middle line
    // (80 mm between the cuts) speeds up to its 100 mm/s between them.
    const float apex = std::sqrt(static_cast<float>(PathElementSpline::TurnShare) * 970.0f * 10.0f / std::sqrt(2.0f));
    auto middle = ElementAs<PathElementLine>(*generator, 2);
    EXPECT_GT(middle->BoundaryVelocity(false), apex + 5.0f);
    EXPECT_NEAR(middle->BoundaryVelocity(true), middle->BoundaryVelocity(false), 1e-2f);
    EXPECT_LT(middle->GetDuration(), 80.0f / 90.0f * 1000.0f);
    for (std::size_t k : {1u, 3u}) {
        auto blend = ElementAs<PathElementSpline>(*generator, k);
        float slowest = 1e9f;
        for (const PathElement::TableElem& entry : blend->m_Table)
            slowest = std::min(slowest, entry.vel);
        EXPECT_NEAR(slowest, apex, 0.5f) << k;
    }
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

// A path of many short moves holds every element at once: the lines and
// joint sets of a blended run, timed by the run, let go of their own
// velocity profiles, still run the path to its end, and refuse to be
// planned again with an error instead of reading what they let go of.
TEST(PathGenCompute, MainElementsOfABlendedRunLetGoOfTheirProfiles)
{
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<MotionCommand>> commands;
        RobotState start;
        const char* refusal;
    };
    RobotState joints;
    joints.targetJointPos = {195, 250, 130};
    const Case cases[] = {
        {"lines",
         {Linear(100, 0, 0), Linear(100, 100, 0), Linear(0, 100, 0)},
         PoseState(0, 0, 0),
         "PathElementLine: the element is timed by its run and has no profiles"},
        {"joint moves",
         {Joint({245, 250, 130}), Joint({245, 300, 130}), Joint({195, 300, 100})},
         joints,
         "PathElementJointSet: the element is timed by its run and has no profiles"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto generator = MakeGenerator(3, 20, 10);
        Queue(*generator, c.commands, c.start);
        generator->ComputePath();
        ASSERT_EQ(generator->m_Elements.size(), 5u);
        for (std::size_t k = 0; k < generator->m_Elements.size(); k += 2) {
            PathElement& main = *generator->m_Elements[k];
            if (const auto* line = dynamic_cast<const PathElementCartesian*>(&main)) {
                EXPECT_FALSE(line->m_Profiles) << k;
            }
            if (const auto* set = dynamic_cast<const PathElementJointSet*>(&main)) {
                EXPECT_FALSE(set->m_Profiles) << k;
            }
            ExpectThrowText<std::logic_error>([&] { main.PrepareAcceleration(); }, c.refusal);
        }
        const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> model = GantryAt();
        RobotState current = PoseState(0, 0, 0);
        current.targetJointPos = joints.targetJointPos;
        const std::vector<Sample> samples = RunPath(*generator, *model, current);
        EXPECT_EQ(samples.back().result, 3);
    }
}

// Joint motions: joint sets joined by joint-space blends. A corner is cut
// by SmoothDistJoint × smoothing on both legs (each leg keeps at least a
// third of its length), and the blend follows the quadratic curve over the
// cut points and the corner.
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
    for (std::size_t k : {1u, 3u}) {
        auto blend = ElementAs<PathElementSpline6>(*generator, k);
        EXPECT_NEAR((blend->m_Points[1] - blend->m_Points[0]).Magnitude(), 5.0, 1e-4) << k;
        EXPECT_NEAR((blend->m_Points[2] - blend->m_Points[1]).Magnitude(), 5.0, 1e-4) << k;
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

// Corners of every kind keep the TCP's acceleration within the programmed
// one (1000 mm/s² times the lower acceleration share of the two commands):
// each path sampled every 4 ms as the cycle does; the blends keep their
// curve and only take longer, and nothing runs faster than programmed.
TEST(PathGenCompute, CornersKeepThePathAccelerationWithinTheProgrammedOne)
{
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<MotionCommand>> commands;
        double accShare;
        double vel; // the fastest programmed
    };
    const Case cases[] = {
        {"right angles", {Linear(100, 0, 0), Linear(100, 100, 0), Linear(0, 100, 0)}, 1.0, 100},
        {"acute corner in space", {Linear(150, 0, 0), Linear(10, 30, 20), Linear(150, 60, 0)}, 1.0, 100},
        {"obtuse corners", {Linear(100, 0, 0), Linear(200, 40, 0), Linear(300, 40, 30)}, 1.0, 100},
        {"almost back on itself", {Linear(100, 0, 0), Linear(0, 20, 0)}, 1.0, 100},
        {"slow then fast, 40 % acceleration",
         {Linear(100, 0, 0, 30, 100, 40), Linear(100, 100, 0, 100, 100, 40), Linear(0, 100, 0, 60, 100, 40)},
         0.4,
         100},
        {"short lines", {Linear(12, 0, 0), Linear(12, 8, 0), Linear(0, 8, 0), Linear(0, 0, 0)}, 1.0, 100},
        {"beside an arc", {Linear(100, 0, 0), Arc({150, 50, 0}, {200, 0, 0}), Linear(200, -100, 0)}, 1.0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto generator = MakeGenerator(static_cast<int>(c.commands.size()), 20);
        Queue(*generator, c.commands, PoseState(0, 0, 0));
        generator->ComputePath();
        ASSERT_TRUE(generator->m_PathAvailable.load());
        ExpectBlendVelocitiesFromNeighbours(*generator);
        const std::vector<float>& ends = generator->m_ElementEndTimes;
        std::vector<Vector3> points;
        std::size_t k = 0;
        for (int i = 0;; ++i) {
            const float t = static_cast<float>(i) * 4.0f;
            while (k < ends.size() && !(t < ends[k]))
                ++k;
            if (k == ends.size())
                break;
            RobotState state;
            generator->m_Elements[k]->GetPosition(t - (k == 0 ? 0.0f : ends[k - 1]), state);
            points.push_back(state.tcp.GetTranslation());
        }
        ASSERT_GT(points.size(), 10u);
        double peak = 0.0;
        double fastest = 0.0;
        for (std::size_t i = 2; i < points.size(); ++i) {
            fastest = std::max(fastest, static_cast<double>(Distance(points[i], points[i - 1])) / 0.004);
            const Vector3 second = points[i] - points[i - 1] * 2.0f + points[i - 2];
            peak = std::max(peak, static_cast<double>(second.Length()) / (0.004 * 0.004));
        }
        EXPECT_LE(peak, 1000.0 * c.accShare * 1.01 + 1.5);
        EXPECT_LE(fastest, c.vel * 1.002) << "the blends' tables hold the speed within 0.2 %";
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

namespace {

// The TCP's largest acceleration (mm/s²) over the samples of a path (its
// second difference over one cycle), and whether it ever jumps further in
// a cycle than `most` mm.
double PeakAcceleration(const std::vector<Sample>& samples, double cycleSeconds = 0.004)
{
    double peak = 0.0;
    for (std::size_t i = 2; i < samples.size(); ++i) {
        const Vector3 second = samples[i].state.tcp.GetTranslation() -
            samples[i - 1].state.tcp.GetTranslation() * 2.0f + samples[i - 2].state.tcp.GetTranslation();
        peak = std::max(peak, static_cast<double>(second.Length()) / (cycleSeconds * cycleSeconds));
    }
    return peak;
}

// Corners a blend cannot turn round stop instead: a point that repeats the
// one before within the path's resolution (it is taken as reached, the
// next line starts from where the path is), a leg too short to cut, and a
// path that turns back on itself. Such a corner is not cut, its lines meet
// at rest and its blend lasts nothing; a corner beside a leg long enough
// is still blended. Sampled every cycle, each path ends within the cycles
// its lines need and keeps the TCP within its acceleration.
TEST(PathGenCompute, CornersABlendCannotTurnRoundStop)
{
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<MotionCommand>> commands;
        std::vector<bool> stops; // per corner
        Vector3 end;
    };
    const Case cases[] = {
        {"a first point where the path starts",
         {Linear(0.0004f, -0.0003f, 0.0002f), Linear(100, 0, 0), Linear(100, 100, 0)},
         {true, false},
         {100, 100, 0}},
        {"a point repeated in mid-path",
         {Linear(100, 0, 0), Linear(100.004f, 0.003f, 0), Linear(100, 100, 0)},
         {true, true},
         {100, 100, 0}},
        {"a leg of 0.02 mm",
         {Linear(100, 0, 0), Linear(100, 0.02f, 0), Linear(0, 0.02f, 0)},
         {true, true},
         {0, 0.02f, 0}},
        {"a leg of 0.1 mm",
         {Linear(100, 0, 0), Linear(100, 0.1f, 0), Linear(0, 0.1f, 0)},
         {false, false},
         {0, 0.1f, 0}},
        {"out and straight back", {Linear(100, 0, 0, 100, 80), Linear(0, 0, 0)}, {true}, {0, 0, 0}},
        {"out and back at 179.5 degrees",
         {Linear(100, 0, 0, 100, 80), Linear(0, 100 * std::tan(0.5f * 3.14159265f / 180), 0)},
         {true},
         {0, 100 * std::tan(0.5f * 3.14159265f / 180), 0}},
        {"out and back at 178 degrees",
         {Linear(100, 0, 0, 100, 80), Linear(0, 100 * std::tan(2.0f * 3.14159265f / 180), 0)},
         {false},
         {0, 100 * std::tan(2.0f * 3.14159265f / 180), 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto generator = MakeGenerator(static_cast<int>(c.commands.size()), 20);
        Queue(*generator, c.commands, PoseState(0, 0, 0));
        generator->ComputePath();
        ASSERT_TRUE(generator->m_PathAvailable.load());
        ASSERT_EQ(generator->m_Elements.size(), 2 * c.commands.size() - 1);
        double least = 0.0; // s: every line from rest to rest at 100 mm/s, 1000 mm/s²
        for (std::size_t corner = 0; corner < c.stops.size(); ++corner) {
            SCOPED_TRACE(corner);
            auto before = ElementAs<PathElementCartesian>(*generator, 2 * corner);
            auto blend = ElementAs<PathElementSpline>(*generator, 2 * corner + 1);
            auto after = ElementAs<PathElementCartesian>(*generator, 2 * corner + 2);
            if (c.stops[corner]) {
                EXPECT_EQ(blend->GetDuration(), 0.0f);
                EXPECT_EQ(before->BoundaryVelocity(true), 0.0f);
                EXPECT_EQ(after->BoundaryVelocity(false), 0.0f);
                EXPECT_EQ(before->m_TargetState.tcp.GetTranslation(), after->m_StartState.tcp.GetTranslation());
            } else {
                EXPECT_GT(blend->GetDuration(), 0.0f);
                EXPECT_GT(before->BoundaryVelocity(true), 0.0f);
            }
        }
        for (std::size_t k = 0; k < generator->m_Elements.size(); k += 2)
            least += 2.0 * std::sqrt(ElementAs<PathElementCartesian>(*generator, k)->m_Lengths[0] / 1000.0);
        const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> model = GantryAt();
        const std::vector<Sample> samples = RunPath(*generator, *model, PoseState(0, 0, 0), 4, -1, 5000);
        ASSERT_NE(samples.back().result, -1) << "the path has not ended within 5000 cycles";
        EXPECT_LT(Distance(samples.back().state.tcp.GetTranslation(), c.end), 1e-3f);
        EXPECT_LE(PeakAcceleration(samples), 1000.0 * 1.01 + 1e-4 / (0.004 * 0.004));
        // Each line needs at least its rest-to-rest time; the stops and
        // blends add no crawl (100 mm at 100 mm/s is 1 s).
        EXPECT_LT(samples.size() * 0.004, 3.0 * least + 2.0);
    }
}

// The TCP turns on an arc at v² / radius: a small circle at full speed is
// run slower, so that the turn and the change of speed keep the TCP within
// the Cartesian acceleration; a large one runs at the programmed speed.
TEST(PathGenCompute, AnArcKeepsTheTcpWithinTheCartesianAcceleration)
{
    struct Case {
        const char* name;
        float radius;
        float cruise; // mm/s the arc runs at most
    };
    // 100 mm/s, 1000 mm/s² (times the planning margin 0.97); at most 80 %
    // of it turns.
    const Case cases[] = {
        {"radius 50: 200 mm/s² at 100 mm/s", 50, 100},
        {"radius 5: 2000 mm/s² at 100 mm/s", 5, std::sqrt(0.8f * 970 * 5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto generator = MakeGenerator(3, 20);
        // Joints fast enough that only the TCP's limit binds.
        ElementLimits fast;
        std::fill(std::begin(fast.jointVel), std::end(fast.jointVel), 1000.0f);
        std::fill(std::begin(fast.jointAcc), std::end(fast.jointAcc), 10000.0f);
        generator->InitVelAcc(fast.Get());
        const float r = c.radius;
        // Two full turns from where the path starts.
        auto circle = Arc({r, r, 0}, {2 * r, 0, 0}, 100, 0);
        circle->m_UseAngle = true;
        circle->m_Angle = 720;
        Queue(*generator, {circle}, PoseState(0, 0, 0));
        generator->ComputePath();
        ASSERT_TRUE(generator->m_PathAvailable.load());
        ASSERT_EQ(Types(*generator), (std::vector<std::string>{"Circular"}));
        auto arc = ElementAs<PathElementCircular>(*generator, 0);
        EXPECT_NEAR(arc->m_Profiles[0].m_Vel, c.cruise, 0.05f);
        const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> model = GantryAt();
        const std::vector<Sample> samples = RunPath(*generator, *model, PoseState(0, 0, 0), 4, -1, 5000);
        ASSERT_NE(samples.back().result, -1);
        EXPECT_LE(PeakAcceleration(samples), 1000.0 * 1.01 + 1e-4 / (0.004 * 0.004));
    }
}

// A path into a pose the kinematic refuses is refused while it is planned,
// naming the command and the reason, before anything moves: a line that
// takes the gantry beyond a joint's range, and a joint move beyond it; a
// path that starts beyond the range and moves back in is not refused.
TEST(PathGenCompute, APathIntoARefusedPoseIsRefusedWhenPlanned)
{
    auto generator = MakeGenerator(3, 20);
    std::string error;
    generator->SetErrorCallback([&](const std::string& text) { error = text; });
    // The gantry's TCP x reaches 305 mm (A1 at 500).
    Queue(*generator, {Linear(100, 0, 0), Linear(330, 0, 0)}, PoseState(0, 0, 0));
    EXPECT_THROW(generator->ComputePath(), std::runtime_error);
    generator->ComputePathStartThread();
    ASSERT_TRUE(WaitIdle(*generator));
    EXPECT_FALSE(generator->m_PathAvailable.load());
    EXPECT_THAT(error,
                testing::StartsWith("PathGen ERROR: command 2 (CommandLinear) leads into a pose the robot "
                                    "refuses: Joint limit max reached in A1"));

    RobotState start = PoseState(0, 0, 0);
    start.targetJointPos = {195, 250, 130};
    Queue(*generator, {Joint({245, 250, 130}), Joint({245, 250, 330})}, start);
    EXPECT_THROW(generator->ComputePath(), std::runtime_error);
    generator->ComputePathStartThread();
    ASSERT_TRUE(WaitIdle(*generator));
    EXPECT_EQ(error,
              "PathGen ERROR: command 2 (CommandJoint) leads into a pose the robot refuses: Joint limit max "
              "reached in A3 (330.0 > 300.0)");

    // From beyond A1's range back into it.
    auto beyond = MakeGenerator(3, 20, 10, GantryAt({505, 250, 130}));
    Queue(*beyond, {Linear(0, 0, 0)}, PoseState(310, 0, 0));
    beyond->ComputePath();
    EXPECT_TRUE(beyond->m_PathAvailable.load());
}

} // namespace

namespace {

// A rotary delta's joint move is refused while it is planned where its
// linkage refuses a pose (the lower arms would lean too far): at the
// target, which is within every joint's limits, and on the way between
// two targets it accepts. The text names the command and the reason. A
// move its linkage accepts all the way is planned.
TEST(PathGenCompute, ADeltaJointMoveIntoItsLinkageLimitIsRefusedWhenPlanned)
{
    struct Case {
        const char* name;
        std::array<float, 9> from;
        std::array<float, 9> to;
        bool refused;
    };
    const Case cases[] = {
        {"into a refused target", {20, 20, 20}, {-60, -60, 60}, true},
        {"through a refused pose", {-60, 30, 0}, {30, 90, 90}, true},
        {"within the linkage", {20, 20, 20}, {0, 10, 30}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto delta = KinematicFromFixture<Zorvan::Kinematic::RobotKinematicDeltaRot>("deltarot.xml");
        delta->SetJoints(c.from, false);
        auto generator = MakeGenerator(3, 20, 10, std::move(delta));
        RobotState start;
        start.targetJointPos = c.from;
        Queue(*generator, {Joint(c.to, 100, 0)}, start);
        if (!c.refused) {
            generator->ComputePath();
            EXPECT_TRUE(generator->m_PathAvailable.load());
            continue;
        }
        try {
            generator->ComputePath();
            ADD_FAILURE() << "the move was not refused";
        } catch (const std::runtime_error& e) {
            EXPECT_THAT(e.what(),
                        testing::StartsWith("command 1 (CommandJoint) leads into a pose the robot refuses: "
                                            "Ball joints limited in linkage in a"));
        }
        EXPECT_FALSE(generator->m_PathAvailable.load());
    }
}

} // namespace

namespace {

// The time scale's grid follows the path's time only as far as its length
// bounds it: a line of 50 mm at 0.05 mm/s (1000 s) is looked at every half
// millimetre, not every 64 ms (15626 inverse kinematics), and still runs
// as planned.
TEST(PathGenCompute, TheTimeScalesGridIsBoundedByThePathsLength)
{
    auto generator = MakeGenerator(3, 20);
    Queue(*generator, {Linear(50, 0, 0, 0.05f, 0)}, PoseState(0, 0, 0));
    generator->ComputePath();
    ASSERT_TRUE(generator->m_PathAvailable.load());
    EXPECT_NEAR(generator->m_ElementEndTimes.back(), 1.0e6f, 1.0e4f);
    EXPECT_LE(generator->TimeScaleGridPoints(), 2u * (50 * 2 + 1));
    EXPECT_GT(generator->TimeScaleGridPoints(), 0u);
    EXPECT_TRUE(generator->m_TimeScale.Empty());
}

} // namespace
