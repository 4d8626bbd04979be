// The global planner beside the plain grid A* (GridAStar.h) in the same
// run: one PlanGlobal on the saved "loop" and "lshape" maps (tree, graph
// and search) against marking the same thickened walls into a uniform grid
// of 0.15625 m cells and an 8-connected A* on it, over the same 20 seeded
// start and goal pairs in free space. Counters: "ratio" (time, ours over
// the grid), "length_ratio" (mean route length, ours over the grid's),
// "bytes_per_plan" and "allocations_per_plan" of ours, and "nodes" (free
// cells in the graph).

#include "navigation/planning/PathPlanner.h"

#include "GridAStar.h"
#include "PairedTiming.h"
#include "navigation/slam/Map.h"
#include "support/AllocationCounter.h"
#include "support/navigation/ScanWorld.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using DataTypes::Pose;
using Zorvan::Navigation::PathPlanning::Graph;
using Zorvan::Navigation::PathPlanning::PathPlanner;
using Zorvan::Navigation::SLAM::Map;
using namespace ZorvanTest::Navigation;
using ZorvanBench::Paired;

constexpr float kClearance = 0.6f;

double RouteLength(const Pose& start, const std::deque<Pose>& route)
{
    double length = 0.0;
    Pose from = start;
    for (const Pose& to : route) {
        length += from.Distance(to);
        from = to;
    }
    return length;
}

void Plan(benchmark::State& state, const std::string& name)
{
    const ScanWorld world = ScanWorld::Load(name);
    // The saved map is the world's map written by SaveMap; WorldMap makes
    // the same landmarks without a file.
    const Map map = WorldMap(world);
    std::mt19937 random(2026);
    std::vector<std::pair<Pose, Pose>> pairs;
    while (pairs.size() < 20) {
        const Pose start = world.RandomFreePose(random, 0.5f);
        const Pose goal = world.RandomFreePose(random, 0.5f);
        if (start.Distance(goal) >= 2.0)
            pairs.emplace_back(start, goal);
    }
    // Each side keeps its own index: the paired helper alternates which
    // side runs first, and one shared index would give them different pairs.
    std::size_t oursIndex = 0, gridIndex = 0;
    double oursLength = 0.0, gridLength = 0.0, bytes = 0.0, allocations = 0.0;
    Paired(
        state,
        [&] {
            const auto& [start, goal] = pairs[oursIndex++ % pairs.size()];
            ZorvanTest::AllocationCounter counter;
            const std::deque<Pose> route = PathPlanner().PlanGlobal(map, start, goal, kClearance);
            bytes += static_cast<double>(counter.Bytes());
            allocations += static_cast<double>(counter.Count());
            oursLength += RouteLength(start, route);
        },
        [&] {
            const auto& [start, goal] = pairs[gridIndex++ % pairs.size()];
            ZorvanBench::GridAStar grid(map, kClearance);
            gridLength += grid.Plan(start.position.x, start.position.y, goal.position.x, goal.position.y);
        });
    const std::size_t plans = oursIndex;
    Graph graph;
    graph.BuildGraph(map, kClearance);
    const double n = std::max<double>(1.0, static_cast<double>(plans));
    state.counters["length_ratio"] = gridLength > 0 ? oursLength / gridLength : 0.0;
    state.counters["bytes_per_plan"] = bytes / n;
    state.counters["allocations_per_plan"] = allocations / n;
    state.counters["nodes"] = static_cast<double>(graph.m_Nodes.size());
}

void PlanLoop(benchmark::State& state) { Plan(state, "loop"); }
void PlanLShape(benchmark::State& state) { Plan(state, "lshape"); }

BENCHMARK(PlanLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(PlanLShape)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

} // namespace
