// Path sampling as the control cycle does it every tick: a velocity profile
// on its own, and GetPosition of a line, an arc and a nine-joint set
// element, at sample times spread over the whole element. Each reports the
// mean and the slowest batch per sample ("worst_ns") and the allocations
// per sample ("allocs_per_sample", expected 0). The baseline is the bare
// pose arithmetic of a sample (one axis rotation and one interpolation)
// without any profile.

#include "PathBenchLimits.h"
#include "core/Matrix44.h"
#include "core/RobotState.h"
#include "programs/PathBasicCurve.h"
#include "programs/PathElementCircular.h"
#include "programs/PathElementJointSet.h"
#include "programs/PathElementLine.h"
#include "programs/commands/CircleParameters.h"

#include "support/AllocationCounter.h"

#include "TimeBatches.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace {

using DataTypes::Matrix44;
using DataTypes::RobotState;
using DataTypes::Vector3;
using namespace Zorvan::Programs;

constexpr int kSamples = 1000; // sample times spread over the element

RobotState Pose(float x, float y, float z, float a, float b, float c, float e1)
{
    RobotState state;
    state.SetABC(a, b, c);
    state.tcp.SetTranslation(x, y, z);
    state.targetJointPos[6] = e1;
    return state;
}

template <typename Element>
void Prepare(Element& element, const RobotState& from, const RobotState& to, float vel)
{
    element.SetMotionParameter(PathBenchLimits());
    element.Init(to, vel, 0, 0, 1, 0, 0);
    RobotState start = from;
    RobotState end = to;
    element.PrepareGeometry(start, 0, 0, end);
    element.PrepareAcceleration();
}

// Times sample(t) at kSamples times spread from just before the start to
// just after the end of an element of the given duration.
template <typename Sample>
void TimeSamples(benchmark::State& state, float durationMs, Sample sample)
{
    std::vector<float> times(kSamples);
    for (int i = 0; i < kSamples; ++i)
        times[i] = -5.0f + (durationMs + 10.0f) * static_cast<float>(i) / kSamples;
    // One counted pass over every sample time, apart from the timing so
    // that the benchmark loop's own bookkeeping is not counted.
    std::size_t allocations = 0;
    {
        ZorvanTest::AllocationCounter counter;
        for (float t : times)
            sample(t);
        allocations = counter.Count();
    }
    ZorvanBench::TimeBatches(state, kSamples, [&](int i) { sample(times[i]); });
    state.counters["allocs_per_sample"] = static_cast<double>(allocations) / kSamples;
}

void ProfileGetValue(benchmark::State& state)
{
    PathBasicCurve profile;
    profile.m_Length = 1000;
    profile.m_Vel = 100;
    profile.PrepareAcceleration();
    TimeSamples(state, profile.GetDurationInMs(), [&](float t) { benchmark::DoNotOptimize(profile.GetValue(t)); });
}

void LineGetPosition(benchmark::State& state)
{
    PathElementLine line(0, 1);
    Prepare(line, Pose(0, 0, 0, 0, 0, 0, 0), Pose(300, 200, 100, 45, 10, 20, 50), 100);
    RobotState out;
    TimeSamples(state, line.GetDuration(), [&](float t) {
        line.GetPosition(t, out);
        benchmark::DoNotOptimize(out.tcp);
    });
}

void ArcGetPosition(benchmark::State& state)
{
    auto circle = std::make_shared<CircleParameters>(Vector3{0, 0, 0}, Vector3{100, 100, 50}, Vector3{200, 0, 0});
    PathElementCircular arc(0, 1, circle);
    Prepare(arc, Pose(0, 0, 0, 0, 0, 0, 0), Pose(200, 0, 0, 45, 10, 20, 50), 100);
    RobotState out;
    TimeSamples(state, arc.GetDuration(), [&](float t) {
        arc.GetPosition(t, out);
        benchmark::DoNotOptimize(out.tcp);
    });
}

void JointSetGetPosition(benchmark::State& state)
{
    PathElementJointSet joints(0, 1);
    joints.SetMotionParameter(PathBenchLimits());
    RobotState from;
    RobotState to;
    to.targetJointPos = {90, -45, 30, 120, -60, 15, 200, -100, 50};
    joints.Init(to, 0.8f, 0, 0, 1, 0, 0);
    joints.PrepareGeometry(from, 0, 0, to);
    joints.PrepareAcceleration();
    RobotState out;
    TimeSamples(state, joints.GetDuration(), [&](float t) {
        joints.GetPosition(t, out);
        benchmark::DoNotOptimize(out.targetJointPos);
    });
}

// Baseline: what any pose sample costs without a profile.
void BarePoseInterpolation(benchmark::State& state)
{
    const RobotState from = Pose(0, 0, 0, 0, 0, 0, 0);
    const Vector3 axis{0.3f, 0.5f, 0.8f};
    const Vector3 travel{300, 200, 100};
    RobotState out;
    TimeSamples(state, 1000.0f, [&](float t) {
        const float s = t / 1000.0f;
        out.tcp = from.tcp;
        out.tcp.RotateAxisAngle(axis, 45.0f * s);
        out.tcp.SetTranslation(travel * s);
        out.UpdateABC();
        benchmark::DoNotOptimize(out.tcp);
    });
}

} // namespace

BENCHMARK(ProfileGetValue)->UseManualTime();
BENCHMARK(LineGetPosition)->UseManualTime();
BENCHMARK(ArcGetPosition)->UseManualTime();
BENCHMARK(JointSetGetPosition)->UseManualTime();
BENCHMARK(BarePoseInterpolation)->UseManualTime();
