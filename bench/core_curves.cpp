// Spline sampling and robot-state copies: the path generation advances a
// Bezier curve by arc length every slice, and the control cycle copies the
// robot state several times per tick. Each benchmark reports the mean and
// the slowest single call ("worst_ns").

#include "core/BezierCasteljau.h"
#include "core/RobotState.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace {

template <typename Body>
void TimeCalls(benchmark::State& state, Body body)
{
    double worstSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        worstSeconds = std::max(worstSeconds, seconds);
        state.SetIterationTime(seconds);
    }
    state.counters["worst_ns"] = worstSeconds * 1e9;
}

// One slice of a spline element: 1 mm along a cubic curve of about 600 mm
// with the parameter increment the spline elements use.
void ProceedCartSlice(benchmark::State& state)
{
    DataTypes::BezierCasteljau curve(3);
    curve.AddStartPoint(DataTypes::Vector3{0, 0, 0});
    curve.AddStartPoint(DataTypes::Vector3{200, 300, 0});
    curve.AddStartPoint(DataTypes::Vector3{400, -300, 100});
    curve.AddStartPoint(DataTypes::Vector3{600, 0, 100});
    double t = 0.0;
    TimeCalls(state, [&] {
        double distance = 1.0;
        DataTypes::VectorN p = curve.ProceedCart(&t, &distance, 2e-5);
        benchmark::DoNotOptimize(p);
        if (t >= 1.0)
            t = 0.0;
    });
}

void CopyRobotState(benchmark::State& state)
{
    DataTypes::RobotState source;
    source.programName = "PickPlace.xml";
    source.hardwareStateString = "NoError";
    DataTypes::RobotState target;
    TimeCalls(state, [&] {
        target = source;
        benchmark::DoNotOptimize(target);
    });
}

} // namespace

BENCHMARK(ProceedCartSlice)->UseManualTime();
BENCHMARK(CopyRobotState)->UseManualTime();
