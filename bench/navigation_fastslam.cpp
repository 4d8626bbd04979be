// The mapping filter's step: Step_parallel with 100 particles on the loop
// run (about 20 segments per scan, the maps growing to the loop's
// landmarks) per step with its worst step, beside Step on the calling
// thread; and the time spent creating and joining the four worker threads
// of a step ("threads_us"), which Step_parallel pays on top of the work.
// The MRPT peer (a Rao-Blackwellised filter on an occupancy grid) is in
// bench_navigation_fastslam_mrpt.

#include "navigation/slam/FastSLAM.h"

#include "TimeBatches.h"
#include "support/navigation/SlamRun.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <numbers>
#include <thread>
#include <vector>

namespace {

using DataTypes::Pose;
using Zorvan::Navigation::SLAM::FastSLAM;
using Zorvan::Navigation::SLAM::LineSegment;
using ZorvanBench::CallTimer;
using namespace ZorvanTest::Navigation;

const std::vector<SlamStep>& LoopRun()
{
    static const std::vector<SlamStep> run = RecordRun(ScanWorld::Load("loop"), LoopCorridor(), 71);
    return run;
}

void Restart(FastSLAM& slam)
{
    InitWithDefaults(slam, 100, 8);
    slam.ClearBuffer();
    slam.ResetParticlesToPose(LoopRun()[0].pose.truth);
}

// Steps through the loop, restarting at its end; the step time only.
template <typename StepFn>
void LoopSteps(benchmark::State& state, StepFn step)
{
    const std::vector<SlamStep>& run = LoopRun();
    FastSLAM slam(7);
    Restart(slam);
    CallTimer timer;
    std::size_t i = 1;
    double segments = 0;
    for (auto _ : state) {
        if (i == run.size()) {
            Restart(slam); // manual time: not counted
            i = 1;
        }
        std::vector<LineSegment> scan = run[i].segments;
        segments += static_cast<double>(scan.size());
        timer.Time(state, [&] { benchmark::DoNotOptimize(step(slam, scan, run[i])); });
        ++i;
    }
    timer.Report(state);
    state.counters["segments"] = segments / static_cast<double>(state.iterations());
    state.counters["landmarks"] = static_cast<double>(slam.GetBestParticle().m_Map.m_LineSegments.size());
}

void StepParallel(benchmark::State& state)
{
    LoopSteps(state, [](FastSLAM& slam, std::vector<LineSegment>& scan, const SlamStep& step) {
        return slam.Step_parallel(scan, step.control);
    });
}

void StepSerialNoMapUpdate(benchmark::State& state)
{
    LoopSteps(state, [](FastSLAM& slam, std::vector<LineSegment>& scan, const SlamStep& step) {
        return slam.Step(scan, step.control);
    });
}

// Two phases of two workers each: what a step spends on threads alone.
void WorkerThreads(benchmark::State& state)
{
    CallTimer timer;
    for (auto _ : state) {
        timer.Time(state, [] {
            for (int phase = 0; phase < 2; ++phase) {
                std::thread a([] { benchmark::ClobberMemory(); });
                std::thread b([] { benchmark::ClobberMemory(); });
                a.join();
                b.join();
            }
        });
    }
    timer.Report(state);
}

} // namespace

BENCHMARK(StepParallel)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(620);
BENCHMARK(StepSerialNoMapUpdate)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(620);
BENCHMARK(WorkerThreads)->UseManualTime()->Unit(benchmark::kMicrosecond);
