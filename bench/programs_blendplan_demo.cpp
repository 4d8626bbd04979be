// DemoArmLongProgram (bench_programs_blendplan): the bundled demo arm with a
// long program of short blended lines, from its load to its first
// set-point. "before_*": the code before a long program's planning and
// commands were made lean (the same loaded 8-core machine, alternating).

#include "config/StateSingleton.h"
#include "hardware/HardwareProtocol.h"
#include "programs/PathGenerator_02Linear.h"
#include "robot/RobotMaster.h"

#include "BenchDataFolder.h"
#include "FirstSetPoint.h"
#include "HeapFigures.h"
#include "PlannedPathFigures.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

using DataTypes::RobotState;
using DataTypes::Vector3;
using namespace Zorvan::Programs;
using namespace std::chrono_literals;
using ZorvanBench::PathMs;
using ZorvanBench::SetPointDigest;

// The bundled demo arm's robot file (Data/) with its path generation
// given: a look-ahead of 20,000 and a Cartesian blend distance of 100 mm.
struct DemoArmFolder : ZorvanBench::DataFolder {
    DemoArmFolder() : DataFolder("demoarm")
    {
        std::ifstream in(ZORVAN_DEMO_ROBOT_FILE);
        std::stringstream text;
        text << in.rdbuf();
        std::string robot = text.str();
        robot.replace(robot.find("<Robot>"), 7,
                      "<Robot>\n  <PathGeneration Optimize=\"true\" SlicingMS=\"50\" LookAhead=\"20000\" "
                      "GeneratorType=\"02Linear\" SmoothDistCart=\"100\" SmoothDistJoint=\"10\"/>");
        Write("Data/Robots/Arms/C6/C6.xml", robot);
    }
};

// `moves` blended lines of 2 mm (chords) round a circle of 40 mm (radius
// 20 mm in the horizontal plane through home, which lies on it) in the
// home pose's orientation: 200 mm/s, 50 % smoothing, the last stopping.
std::string CircleProgram(const RobotState& home, int moves)
{
    std::string program = "<?xml version=\"1.0\"?>\n<Program>\n";
    const Vector3 p = home.tcp.GetTranslation();
    constexpr double Radius = 20.0;
    const double step = 2.0 * std::asin(1.0 / Radius);
    for (int i = 0; i < moves; ++i) {
        const double angle = (i + 1) * step;
        char line[512];
        std::snprintf(line, sizeof line,
                      "<Linear Nr=\"%d\" x=\"%.4f\" y=\"%.4f\" z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" e1=\"0\" "
                      "e2=\"0\" e3=\"0\" vel=\"200\" acc=\"100\" smooth=\"%d\" AbortCondition=\"false\" "
                      "UserFrame=\"#base\" Source=\"numerical\"/>\n",
                      i + 1, double(p.x) - Radius + Radius * std::cos(angle), double(p.y) + Radius * std::sin(angle),
                      double(p.z), double(home.a), double(home.b), double(home.c), i + 1 < moves ? 50 : 0);
        program += line;
    }
    return program + "</Program>\n";
}

// The process's peak resident memory (kB) since ResetPeakResident, and
// that reset (-1, false where the kernel does not offer them).
long PeakResidentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}
bool ResetPeakResident() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// DemoArmLongProgram/N: the demo arm of the bundled project (its robot
// file from Data/, the look-ahead raised to 20,000 and SmoothDistCart to
// 100) on the simulated protocol, running N blended lines of 2 mm round a
// 40 mm circle (CircleProgram): a fresh robot each iteration, the program
// loaded and started from home. "first_setpoint_ms" (the manual time):
// from StartProgram to the first published state whose joint set-points
// have moved; "program_heap_mb" what the loaded program holds;
// "peak_heap_mb" the most the heap grew from before the load to that
// set-point (the program and the whole path's planning) and
// "peak_per_move_bytes" the same per move; "peak_resident_mb" the
// process's peak resident memory over the same span in the first run (the
// bench program's own code and libraries included); "path_ms" and
// "setpoint_digest" the planned path (as PlanMemory's).
void DemoArmLongProgram(benchmark::State& state)
{
    const int moves = static_cast<int>(state.range(0));
    DemoArmFolder folder;
    double worst = 0;
    double programHeap = 0;
    double peakHeap = 0;
    double peakResident = 0;
    double pathMs = 0;
    double digest = 0;
    bool first = true;
    for (auto _ : state) {
        RobotState home;
        auto robot = ZorvanBench::SimulatedRobot("Arms/C6", "Arms/C6/C6.xml", home);
        folder.Write("Data/Programs/bench/circle.xml", CircleProgram(home, moves));
        const std::size_t heapBefore = ZorvanBench::HeapInUse();
        ZorvanBench::ResetHeapPeak();
        const bool resident = ResetPeakResident();
        if (robot->GetIPO().LoadProgramSynchronous("bench/circle.xml", true) != 0) {
            state.SkipWithError("the program did not load");
            break;
        }
        programHeap = static_cast<double>(ZorvanBench::HeapInUse() - heapBefore) / 1e6;
        bool moved = false;
        const double seconds = ZorvanBench::TimeToFirstSetPoint(*robot, home, 20s, moved);
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
        peakHeap = static_cast<double>(ZorvanBench::HeapPeak() - heapBefore) / 1e6;
        // The first run's: a later one's includes what the allocator kept
        // of the runs before.
        if (first)
            peakResident = resident ? static_cast<double>(PeakResidentKb()) / 1e3 : -1.0;
        first = false;
        if (!moved) {
            state.SkipWithError("the arm did not move");
            break;
        }
        // The whole program is one path, planned before the arm moved; it
        // stays read-only while it is sampled.
        const auto generator =
            std::dynamic_pointer_cast<const PathGenerator_02Linear>(robot->GetIPO().GetPathGenerator());
        if (generator && generator->m_PathAvailable.load()) {
            pathMs = PathMs(*generator);
            digest = SetPointDigest(*generator);
        }
        robot->StopProgram(IPO::USER);
    }
    state.counters["worst_ms"] = worst * 1e3;
    state.counters["program_heap_mb"] = programHeap;
    state.counters["peak_heap_mb"] = peakHeap;
    state.counters["peak_per_move_bytes"] = peakHeap * 1e6 / moves;
    state.counters["peak_resident_mb"] = peakResident;
    state.counters["path_ms"] = pathMs;
    state.counters["setpoint_digest"] = digest;
    state.counters["before_program_heap_mb"] = 22.45;
    state.counters["before_peak_heap_mb"] = 107.3;
}
BENCHMARK(DemoArmLongProgram)->Arg(5000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
