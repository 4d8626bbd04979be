// The path generator as the control cycle and the path thread use it.
//
// Sampling: GetJointPosition (element search, the element's pose, inverse
// kinematics of the three-axis gantry) at sample times spread over one
// element of a computed path: a line, an arc, a short blend (a few ms of
// table) and a long one (tens of seconds). Each reports the mean, the
// slowest batch per sample ("worst_ns"), the allocations per sample
// (expected 0) and the blend's table size. The time per sample must not
// grow with the blend length; the baseline "BlendPlainScan" finds the
// same samples' curve parameter by scanning the table from its start,
// which does.
//
// SampleArmCorners: the six-axis arm's blended square (ArmCorners.h)
// sampled from start to end as the control cycle samples it, every 4 ms of
// path time from the last sample's joints: mean and slowest sample, samples
// per path, allocations per sample.
//
// "before_ns": each sampling figure of the code before the path's time
// scale (the mean of runs alternating with the new code on the same loaded
// machine, this file's sampling then as now). The old
// sampler shortened the step wherever a joint would pass its velocity: on
// the arm's square that cost extra samples of the same cycle.
//
// Computation: ComputePath of zig-zag lines for look-ahead 3 and 10, every
// call timed ("worst_us"), printed beside the duration of the first element
// ("first_element_ms"): the path thread has that long to finish the next
// path, so the computation must undercut it by far ("first_element_over_
// worst": how many times over).

#include "ArmCorners.h"
#include "PathBenchLimits.h"
#include "programs/PathElementSpline.h"
#include "programs/PathGenerator_02Linear.h"
#include "programs/commands/CommandCircular.h"
#include "programs/commands/CommandLinear.h"

#include "kinematics/RobotKinematicCartesian.h"

#include "support/AllocationCounter.h"

#include "TimeBatches.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using DataTypes::RobotState;
using DataTypes::Vector3;
using namespace Zorvan::Programs;

constexpr int kSamples = 1000;

// The gantry of the test fixtures, its TCP at (0, 0, 0): x -200..305,
// y -255..250, z -170..135 mm.
std::unique_ptr<Zorvan::Kinematic::RobotKinematic> Gantry()
{
    auto kinematic = std::make_unique<Zorvan::Kinematic::RobotKinematicCartesian3Axis>();
    kinematic->Init("Bench", "Bench", std::string(ZORVAN_BENCH_FIXTURES) + "/gantry3.xml", 0);
    kinematic->m_CycleTimeMs = 4.0;
    kinematic->SetJoints({195, 250, 130}, false);
    return kinematic;
}

RobotState Start()
{
    RobotState start;
    start.targetJointPos = {195, 250, 130};
    return start;
}

std::shared_ptr<MotionCommand> Line(float x, float y, float z, float vel, float smooth)
{
    auto command = std::make_shared<CommandLinear>(nullptr, nullptr, Vector3{x, y, z}, Vector3{},
                                                   std::array<float, 3>{}, "#base", nullptr);
    command->m_Vel = vel;
    command->m_Smooth = smooth;
    command->m_Acc = 100;
    return command;
}

std::shared_ptr<MotionCommand> Arc(Vector3 helper, Vector3 end, float vel)
{
    auto command = std::make_shared<CommandCircular>("", nullptr);
    command->m_HelperPoint = helper;
    command->m_TargetPoint = end;
    command->m_Vel = vel;
    command->m_Smooth = 0;
    command->m_Acc = 100;
    return command;
}

// A generator with the commands queued from the TCP at (0, 0, 0) and its
// path computed.
std::unique_ptr<PathGenerator_02Linear> Computed(const std::vector<std::shared_ptr<MotionCommand>>& commands,
                                                 float smoothDistCart, int lookAhead = 10)
{
    auto generator = std::make_unique<PathGenerator_02Linear>(smoothDistCart, 10, lookAhead);
    generator->Init(true, 50, true);
    generator->InitVelAcc(PathBenchLimits());
    generator->SetKinematics(Gantry());
    RobotState start = Start();
    for (std::size_t i = 0; i < commands.size(); ++i) {
        if (i == 0)
            generator->SetFirstCmd(commands[i], &start, 0, 1);
        else
            generator->SetNextCmd(commands[i], static_cast<int>(i), static_cast<int>(i) + 1);
    }
    generator->ComputePath();
    return generator;
}

// The path time (ms) at which the path reaches the planned time plannedMs
// of its elements (the time scale may run it slower than planned).
double PathTimeOf(const PathGenerator_02Linear& generator, double plannedMs)
{
    double low = 0.0;
    double high = std::max(plannedMs, 1.0);
    while (generator.m_TimeScale.PlannedMs(high) < plannedMs)
        high *= 2.0;
    for (int i = 0; i < 80; ++i) {
        const double mid = 0.5 * (low + high);
        (generator.m_TimeScale.PlannedMs(mid) < plannedMs ? low : high) = mid;
    }
    return high;
}

// The joints the path gives at path time pathMs, as sampling completes them.
std::array<float, 9> JointsAt(PathGenerator_02Linear& generator, double pathMs)
{
    const float t = static_cast<float>(generator.m_TimeScale.PlannedMs(pathMs));
    std::size_t k = 0;
    float offset = 0.0f;
    while (k + 1 < generator.m_Elements.size() && !(t < generator.m_ElementEndTimes[k]))
        offset = generator.m_ElementEndTimes[k++];
    RobotState state;
    generator.m_Elements[k]->GetPosition(t - offset, state);
    generator.TransformPosition(MotionCommand::CARTESIAN, state);
    return state.targetJointPos;
}

// Times GetJointPosition at kSamples times spread over element k, each
// from the joints of the cycle before, as the control cycle calls it.
void TimeElement(benchmark::State& state, PathGenerator_02Linear& generator, std::size_t k)
{
    const float begin = k == 0 ? 0.0f : generator.m_ElementEndTimes[k - 1];
    const float end = generator.m_ElementEndTimes[k];
    std::vector<long> timesUs(kSamples);
    std::vector<std::array<float, 9>> before(kSamples);
    for (int i = 0; i < kSamples; ++i) {
        timesUs[i] = static_cast<long>(
            PathTimeOf(generator, begin + (end - begin) * (static_cast<double>(i) + 0.5) / kSamples) * 1000.0);
        before[i] = JointsAt(generator, static_cast<double>(timesUs[i] - 4000) / 1000.0);
    }
    RobotState current;
    int commandIdx = 0;
    long advanceUs = 0;
    auto sample = [&](int i) {
        generator.m_CurrentElement = static_cast<int>(k);
        current.targetJointPos = before[i];
        generator.GetJointPosition(timesUs[i] - 4000, timesUs[i], 4, current, -1, current.targetJointPos.data(),
                                   commandIdx, advanceUs);
        benchmark::DoNotOptimize(current.targetJointPos);
    };
    std::size_t allocations = 0;
    {
        ZorvanTest::AllocationCounter counter;
        for (int i = 0; i < kSamples; ++i)
            sample(i);
        allocations = counter.Count();
    }
    ZorvanBench::TimeBatches(state, kSamples, sample);
    state.counters["allocs_per_sample"] = static_cast<double>(allocations) / kSamples;
    state.counters["element_ms"] = end - begin;
    state.counters["table_entries"] = static_cast<double>(generator.m_Elements[k]->m_Table.size());
}

void SampleLine(benchmark::State& state)
{
    auto generator = Computed({Line(300, 200, -100, 100, 0)}, 20);
    TimeElement(state, *generator, 0);
    state.counters["before_ns"] = 1524;
}

void SampleArc(benchmark::State& state)
{
    auto generator = Computed({Arc({100, 100, 0}, {200, 0, 0}, 100)}, 20);
    TimeElement(state, *generator, 0);
    state.counters["before_ns"] = 1759;
}

// Two lines at a right angle, along x and then y, blended over
// smoothDistCart mm (at most a third of each leg) at vel mm/s.
std::unique_ptr<PathGenerator_02Linear> Corner(float legMm, float smoothDistCart, float vel)
{
    return Computed({Line(legMm, 0, 0, vel, 100), Line(legMm, 0.8f * legMm, 0, vel, 100)}, smoothDistCart);
}

void SampleShortBlend(benchmark::State& state)
{
    auto generator = Corner(100, 2, 100); // about 30 ms of blend
    TimeElement(state, *generator, 1);
    state.counters["before_ns"] = 994;
}

void SampleLongBlend(benchmark::State& state)
{
    auto generator = Corner(300, 150, 10); // about 18 s of blend
    TimeElement(state, *generator, 1);
    state.counters["before_ns"] = 1172;
}

// Baseline: the same samples of the long blend with the curve parameter
// found by scanning the table from its start, plus the curve evaluations.
void BlendPlainScan(benchmark::State& state)
{
    auto generator = Corner(300, 150, 10);
    auto& blend = dynamic_cast<PathElementSpline&>(*generator->m_Elements[1]);
    const float duration = blend.GetDuration();
    std::vector<float> times(kSamples);
    for (int i = 0; i < kSamples; ++i)
        times[i] = duration * (static_cast<float>(i) + 0.5f) / kSamples;
    float out[3];
    ZorvanBench::TimeBatches(state, kSamples, [&](int i) {
        const float t = times[i];
        float u = 1.0f;
        const std::vector<PathElement::TableElem>& table = blend.m_Table;
        for (std::size_t k = 0; k < table.size(); ++k) {
            if (!(table[k].dur > t))
                continue;
            if (k == 0) {
                u = 0.0f;
            } else {
                const float span = table[k].dur - table[k - 1].dur;
                u = span > 0.0f ? table[k - 1].t + (table[k].t - table[k - 1].t) * (t - table[k - 1].dur) / span
                                : table[k].t;
            }
            break;
        }
        for (auto* curve : {&blend.m_CurvePosition, &blend.m_CurveAxisX, &blend.m_CurveAxisZ, &blend.m_CurveExt})
            curve->Interpolate(u, out);
        benchmark::DoNotOptimize(out);
    });
    state.counters["table_entries"] = static_cast<double>(blend.m_Table.size());
}

void SampleArmCorners(benchmark::State& state)
{
    ZorvanBench::ArmCorners arm(3);
    PathGenerator_02Linear& generator = arm.Generator();
    generator.ComputePath();
    double worst = 0.0;
    long samples = 0;
    std::size_t allocations = 0;
    for (auto _ : state) {
        arm.Rewind();
        RobotState current = arm.Start();
        long pathTimeUs = 0;
        long advanceUs = 0;
        int commandIdx = 0;
        int result = -1;
        long count = 0;
        double total = 0.0;
        ZorvanTest::AllocationCounter counter;
        while (result == -1 && count < 100000) {
            const auto start = std::chrono::steady_clock::now();
            result = generator.GetJointPosition(pathTimeUs, pathTimeUs + 4000, 4, current, -1,
                                                current.targetJointPos.data(), commandIdx, advanceUs);
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            total += seconds;
            worst = std::max(worst, seconds);
            pathTimeUs += advanceUs;
            ++count;
        }
        allocations = counter.Count();
        samples = count;
        state.SetIterationTime(total / static_cast<double>(count));
    }
    state.counters["worst_ns"] = worst * 1e9;
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["allocs_per_sample"] = static_cast<double>(allocations) / static_cast<double>(samples);
    state.counters["before_ns"] = 2483;
}

// ComputePath of lookAhead zig-zag lines of 100 mm at 100 mm/s, blended
// at 50 % of 20 mm.
void ComputePath(benchmark::State& state)
{
    const int lookAhead = static_cast<int>(state.range(0));
    std::vector<std::shared_ptr<MotionCommand>> commands;
    for (int i = 0; i < lookAhead; ++i)
        commands.push_back(Line(100.0f * static_cast<float>((i + 1) % 3), i % 2 == 0 ? 100.0f : -100.0f,
                                static_cast<float>(i % 4) * 10.0f, 100, 50));
    auto generator = Computed(commands, 20, lookAhead);
    ZorvanBench::CallTimer timer;
    for (auto _ : state)
        timer.Time(state, [&] { generator->ComputePath(); });
    timer.Report(state);
    const double firstMs = generator->m_ElementEndTimes.at(0);
    state.counters["first_element_ms"] = firstMs;
    state.counters["elements"] = static_cast<double>(generator->m_Elements.size());
    state.counters["first_element_over_worst"] = firstMs / (state.counters["worst_us"] / 1000.0);
}

} // namespace

BENCHMARK(SampleLine)->UseManualTime();
BENCHMARK(SampleArc)->UseManualTime();
BENCHMARK(SampleShortBlend)->UseManualTime();
BENCHMARK(SampleLongBlend)->UseManualTime();
BENCHMARK(BlendPlainScan)->UseManualTime();
BENCHMARK(SampleArmCorners)->Iterations(30)->UseManualTime();
BENCHMARK(ComputePath)->Arg(3)->Arg(10)->UseManualTime()->Unit(benchmark::kMicrosecond);
