// The step guard of the Path command on the control tick: each cycle the
// command puts its step to the cycle's kinematic (the whole step, and
// shorter shares of it where the joints cannot take it whole) and, while
// the tool turns in place, records the joints of the pose it wrote. Measured
// on the robots of the test data (tests/robot/KinematicFamilies.h) as the
// robot tests' rig builds them (tests/robot/KinematicFamilyRig.h), on two
// paths from the home TCP at the robot's speed (at most 250 mm/s): "oval",
// three laps of an oval of points 1 mm apart (half circles of 20 mm joined
// by straights of 30 mm), and "turn", the tool turned by 60 degrees in
// place and then 20 mm along x (on a robot without a tool axis the turn is
// no motion).
//
// PathGuard/Cycle: one cycle of the command as the interpreter takes it
// (its kinematic set to the cycle's joints, the command's cycle, the
// inverse kinematic of the step written), with a copy of the robot's
// kinematic: with the guard (Arg 1: the arm's step of the cycle before
// given, as the interpreter gives it) beside the same cycle without it
// (Arg 0: no arm step, the guard tries nothing); the difference is the
// guard's cost per cycle where the whole step fits (one probe). Arg 2 gives
// the guard a standing arm every cycle: a step at speed never fits a start
// from rest, so the guard tries its shares of the step in every cycle (the
// most work it does; the run creeps on at what a start from rest allows),
// on the oval only. Each cycle is timed on its own (mean and
// "worst_us"); "allocs_per_cycle" counts the heap allocations of the timed
// cycles (0 expected), "cycles" the cycles timed.
//
// PathGuard/Tick: the robot master's whole tick while the program runs its
// Path command (command 1 after a joint move home), with the guard at
// work: mean and "worst_us" per tick, "allocs_per_tick" the heap
// allocations on the tick's thread while the path runs (the simulated
// protocol records nothing; 0 expected), "allocs_per_end" those of the
// tick that ends the run and reports it, "monitor_actions" the set-point
// monitor's actions (0 expected).

#include "robot/KinematicFamilyRig.h"

#include "config/StateSingleton.h"
#include "programs/ProgramMemory.h"
#include "programs/commands/CommandPath.h"
#include "support/AllocationCounter.h"

#include "RigInBench.h"
#include "TimeBatches.h"

#include <benchmark/benchmark.h>

#include <tinyxml2.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Zorvan::Programs::Command;
using Zorvan::Programs::CommandPath;
using ZorvanTest::KinematicFamily;

constexpr double kSpeedMmPerS = 250.0;
constexpr double kTurnDeg = 60.0;

// A path: its points as offsets from the home TCP, and the tool's turn
// (degrees about the axis the tool turns about) at each.
struct GuardPath {
    const char* name;
    std::vector<std::array<double, 3>> points;
    std::function<double(std::size_t)> turn; // empty: the points carry no orientation
};

std::vector<std::array<double, 3>> Oval(double radius, double straight, double spacing, int laps)
{
    const double arc = M_PI * radius, lap = 2 * (arc + straight);
    const auto at = [&](double s) -> std::array<double, 3> {
        if (s < straight)
            return {s, 0, 0};
        s -= straight;
        if (s < arc)
            return {straight + radius * std::sin(s / radius), radius - radius * std::cos(s / radius), 0};
        s -= arc;
        if (s < straight)
            return {straight - s, 2 * radius, 0};
        s -= straight;
        return {-radius * std::sin(s / radius), radius + radius * std::cos(s / radius), 0};
    };
    std::vector<std::array<double, 3>> points;
    const int perLap = static_cast<int>(std::lround(lap / spacing));
    for (int i = 0; i <= perLap * laps; ++i)
        points.push_back(at(std::fmod(i * spacing, lap)));
    return points;
}

std::vector<GuardPath> Paths()
{
    std::vector<GuardPath> paths;
    paths.push_back({"oval", Oval(20, 30, 1.0, 3), {}});
    std::vector<std::array<double, 3>> turn = {{0, 0, 0}, {0, 0, 0}};
    for (int x = 1; x <= 20; ++x)
        turn.push_back({double(x), 0, 0});
    paths.push_back({"turn", turn, [](std::size_t i) { return i == 0 ? 0.0 : kTurnDeg; }});
    return paths;
}

class BenchRig final : public ZorvanBench::RigInBench<ZorvanTest::KinematicFamilyRig> {
public:
    // The Path command refuses a robot that cannot move along x and y.
    bool TakesPaths() const
    {
        const DataTypes::RobotState home = Published();
        return home.cartesianAxisAvailable[0] && home.cartesianAxisAvailable[1];
    }
    double Speed() const { return std::min(kSpeedMmPerS, Limits().cartVel); }
    int CycleMs() const { return static_cast<int>(std::lround(Limits().cycleSeconds * 1000.0)); }
    const DataTypes::RobotState& Home() const { return m_Home; }
    const std::filesystem::path& Root() const { return m_Root.Path(); }
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> Kinematic() const { return robot->CloneKinematic(); }

    // The path's points as a CSV file (base frame) at name below
    // Data/Programs.
    void WritePath(const GuardPath& path, const std::string& name)
    {
        const DataTypes::Vector3 home = HomeTcp();
        const DataTypes::Vector3 axis = m_Family.planeXZ ? DataTypes::Vector3{0, 1, 0} : DataTypes::Vector3{0, 0, 1};
        std::string csv;
        char line[160];
        for (std::size_t i = 0; i < path.points.size(); ++i) {
            const std::array<double, 3> o = InPlane(path.points[i]);
            std::snprintf(line, sizeof line, "%.4f;%.4f;%.4f", home.x + o[0], home.y + o[1], home.z + o[2]);
            csv += line;
            if (path.turn) {
                DataTypes::RobotState turned = m_Home;
                turned.tcp.RotateAxisAngle(axis, static_cast<float>(path.turn(i)));
                turned.UpdateABC();
                std::snprintf(line, sizeof line, ";%.4f;%.4f;%.4f", turned.a, turned.b, turned.c);
                csv += line;
            }
            csv += "\n";
        }
        m_Root.WriteFile("Data/Programs/" + name, csv);
    }

    // Loads the program (a joint move home, then the Path over guard.csv)
    // and starts it; steps until the Path runs.
    bool StartPath()
    {
        if (!m_Loaded) {
            Load(robot->GetIPO(), "guard.xml",
                 ZorvanTest::Joint(HomeJoints(), 1, 100, 100, 0) + "<Path Nr=\"2\" File=\"guard.csv\" VelMMS=\"" +
                     std::to_string(Speed()) + "\"/>\n");
            robot->SetOverride(100);
            sim->record = false;
            m_Loaded = true;
        }
        robot->StartProgram();
        for (int c = 0; c < 5000 && Published().programCommandIndex != 1; ++c)
            Step();
        return Published().programCommandIndex == 1;
    }
    bool PathRuns() const { return robot->GetIPO().IsReplayRunning() && Published().programCommandIndex == 1; }
    void TimedTick() { Step(); }

protected:
    void Build(const KinematicFamily& family) override { BuildFamily(family); }

private:
    bool m_Loaded = false;
};

// The command over Data/Programs/bench/guard.csv of the rig's root, with a
// program memory of its own.
class CommandSetting {
public:
    CommandSetting(const std::filesystem::path& root, double speed)
    {
        m_State.m_RootPath = root;
        m_Memory = std::make_unique<Zorvan::Programs::ProgramMemory>(m_State);
        const std::string xml = "<Path File=\"guard.csv\" VelMMS=\"" + std::to_string(speed) + "\"/>";
        tinyxml2::XMLDocument document;
        document.Parse(xml.c_str());
        command.SetRootPath(root);
        command.SetInterpreter(nullptr, m_Memory.get(), nullptr);
        command.ReadXML(document.RootElement(), true);
        command.m_Successor1 = 1;
    }
    CommandPath command{"bench"};

private:
    Zorvan::StateSingleton m_State;
    std::unique_ptr<Zorvan::Programs::ProgramMemory> m_Memory;
};

// The rig built for family, or the benchmark skipped with the reason.
bool Opened(benchmark::State& state, BenchRig& rig, const KinematicFamily& family)
{
    const bool built = rig.Open(family);
    if (built && rig.TakesPaths())
        return true;
    state.SkipWithError(built ? "the robot cannot move along x and y"
                              : ("the robot was not built: " + rig.Failures()).c_str());
    rig.Close();
    return false;
}

void Cycle(benchmark::State& state, const KinematicFamily& family, const GuardPath& path)
{
    const bool guarded = state.range(0) != 0;
    const bool standing = state.range(0) == 2;
    BenchRig rig;
    if (!Opened(state, rig, family))
        return;
    rig.WritePath(path, "bench/guard.csv");
    const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> kinematic = rig.Kinematic();
    const int cycleMs = rig.CycleMs();
    {
        CommandSetting setting(rig.Root(), rig.Speed());
        CommandPath& command = setting.command;
        DataTypes::RobotState robot = rig.Home();
        std::array<double, 9> armStep{};
        // One cycle as IPO::ExternalPathStep takes it; the arm's step for
        // the next.
        const auto cycle = [&] {
            const std::array<float, 9> before = robot.targetJointPos;
            kinematic->SetJoints(robot.targetJointPos, false);
            command.SetCycleKinematic(kinematic.get());
            command.SetCycleArmStep(guarded ? &armStep : nullptr);
            const int code = command.InterpolateExternalPath(cycleMs, 100.0f, &robot);
            command.SetCycleKinematic(nullptr);
            command.SetCycleArmStep(nullptr);
            kinematic->SetPosition(robot.tcp, robot.targetJointPos);
            kinematic->GetJoints(robot.targetJointPos);
            for (std::size_t j = 0; j < armStep.size(); ++j)
                armStep[j] = standing ? 0.0 : double(robot.targetJointPos[j]) - double(before[j]);
            return code;
        };
        // Prepared and under way before the timing starts; so again after
        // each pass over the whole path.
        const auto startRun = [&] {
            robot = rig.Home();
            armStep.fill(0.0);
            command.Init();
            while (!command.m_Prepared || command.m_PointIndex < 2)
                cycle();
        };
        ZorvanBench::CallTimer timer;
        std::size_t allocations = 0;
        long cycles = 0, finishes = 0;
        try {
            startRun();
            for (auto _ : state) {
                int code = Command::STAY;
                {
                    const ZorvanTest::AllocationCounter counter;
                    timer.Time(state, [&] { code = cycle(); });
                    allocations += counter.Count();
                }
                ++cycles;
                if (code != Command::STAY) {
                    ++finishes;
                    state.PauseTiming();
                    startRun();
                    state.ResumeTiming();
                }
            }
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
        }
        timer.Report(state);
        state.counters["allocs_per_cycle"] = cycles > 0 ? double(allocations) / double(cycles) : 0.0;
        state.counters["cycles"] = double(cycles);
        state.counters["finishes"] = double(finishes);
    }
    rig.Close();
}

void Tick(benchmark::State& state, const KinematicFamily& family, const GuardPath& path)
{
    BenchRig rig;
    if (!Opened(state, rig, family))
        return;
    rig.WritePath(path, "guard.csv");
    ZorvanBench::CallTimer timer;
    std::size_t allocations = 0, endAllocations = 0;
    long ticks = 0, ends = 0;
    bool started = rig.StartPath();
    for (auto _ : state) {
        if (!started || !rig.PathRuns()) {
            state.PauseTiming();
            started = rig.StartPath();
            state.ResumeTiming();
            if (!started) {
                state.SkipWithError(("the path did not start: " + rig.Failures()).c_str());
                break;
            }
        }
        const ZorvanTest::AllocationCounter counter;
        timer.Time(state, [&] { rig.TimedTick(); });
        // The tick that ends the run reports its end (an event, log lines).
        if (rig.PathRuns()) {
            allocations += counter.Count();
            ++ticks;
        } else {
            endAllocations += counter.Count();
            ++ends;
        }
    }
    timer.Report(state);
    state.counters["allocs_per_tick"] = ticks > 0 ? double(allocations) / double(ticks) : 0.0;
    state.counters["ticks"] = double(ticks);
    state.counters["allocs_per_end"] = ends > 0 ? double(endAllocations) / double(ends) : 0.0;
    state.counters["monitor_actions"] = double(rig.Actions());
    const std::string failures = rig.Failures();
    rig.Close();
    if (!failures.empty())
        state.SkipWithError(failures.c_str());
}

const bool kRegistered = [] {
    static const std::vector<GuardPath> paths = Paths();
    for (const KinematicFamily& family : ZorvanTest::KinematicFamilies())
        for (const GuardPath& path : paths) {
            const std::string suffix = std::string(path.name) + "/" + family.name;
            benchmark::internal::Benchmark* cycle =
                benchmark::RegisterBenchmark(("PathGuard/Cycle/" + suffix).c_str(),
                                             [&family, &path](benchmark::State& state) { Cycle(state, family, path); });
            cycle->Arg(0)->Arg(1);
            if (!path.turn)
                cycle->Arg(2);
            cycle->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("PathGuard/Tick/" + suffix).c_str(),
                                         [&family, &path](benchmark::State& state) { Tick(state, family, path); })
                ->Iterations(3000)
                ->UseManualTime()
                ->Unit(benchmark::kMicrosecond);
        }
    return true;
}();

} // namespace
