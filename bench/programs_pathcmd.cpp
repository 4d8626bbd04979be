// The path and point-sequence commands on the control cycle (4 ms).
//
// BM_PathCycle: one cycle of a Path command following a sub-path of 10000
// points 0.3 mm apart at 100 mm/s, so that nearly every cycle reaches a
// point, switches on and decides its output and writes "#path_index" to a
// program memory. Beside it, the remaining-length sum over the rest of the
// sub-path that the output rule asks for, done every cycle as a plain loop
// (the baseline the command's precomputed lengths replace).
//
// BM_PathCycleOnAnArm: one cycle of a Path command and the inverse
// kinematic the interpreter turns its set-point into joints with, on the
// six-axis arm (a spiral of 10000 points 0.3 mm apart at 100 mm/s): with
// the look-ahead along the way (Arg 1: the command takes the poses ahead
// through the cycle's kinematic) beside the same without it (Arg 0, the
// baseline).
//
// BM_SequenceFirstCycle: the first cycle of a point sequence of 10000 and
// 100000 points (offsets, rotation, box, no z axis): it prepares at most
// kPreparePointsPerCycle points and holds the tool; "cycles" counts the
// cycles until the first move, "all_ms" the whole preparation. Beside it,
// the three preparation steps over the whole list at once, the cost a
// single cycle would carry without the split.
//
// Each call is timed on its own (mean and "worst_us"), the baseline in
// batches (mean and "worst_ns").

#include "programs/ProgramMemory.h"
#include "programs/commands/CommandPath.h"
#include "programs/commands/CommandPointSequence.h"

#include "config/StateSingleton.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"

#include "TimeBatches.h"

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

using Zorvan::Programs::Command;
using Zorvan::Programs::CommandPath;
using Zorvan::Programs::CommandPointSequence;
using Zorvan::Programs::ProgramMemory;

constexpr int kCycleMs = 4;

// A temporary root with Data/Programs/bench, the state object and the
// program memory of the benchmark.
class Setting {
public:
    Setting()
    {
        char pattern[] = "/tmp/zorvan-pathcmd-bench.XXXXXX";
        m_Root = mkdtemp(pattern);
        std::filesystem::create_directories(m_Root / "Data" / "Programs" / "bench");
        m_State.m_RootPath = m_Root;
        m_Memory = std::make_unique<ProgramMemory>(m_State);
        m_Memory->SetVariableSingle("dy", -4.0, true, false);
    }
    ~Setting()
    {
        m_Memory.reset();
        std::error_code error;
        std::filesystem::remove_all(m_Root, error);
    }
    const std::filesystem::path& Root() const { return m_Root; }
    ProgramMemory* Memory() { return m_Memory.get(); }

    // A CSV file of count points, written once.
    std::string Csv(const std::string& stem, int count, bool curve)
    {
        const std::string name = stem + std::to_string(count) + ".csv";
        const std::filesystem::path file = m_Root / "Data" / "Programs" / "bench" / name;
        if (!std::filesystem::exists(file)) {
            std::ofstream out(file, std::ios::binary);
            char line[96];
            for (int i = 0; i < count; ++i) {
                if (curve) {
                    // A spiral with points 0.3 mm apart.
                    const double s = 0.3 * i, r = 50.0 + s / 100.0, phi = s / r;
                    std::snprintf(line, sizeof line, "%.4f;%.4f;%.4f\n", r * std::cos(phi), r * std::sin(phi),
                                  s / 1000.0);
                } else {
                    std::snprintf(line, sizeof line, "%d;%d;%d\n", i % 1000, i / 1000, i % 7);
                }
                out << line;
            }
        }
        return name;
    }

private:
    std::filesystem::path m_Root;
    Zorvan::StateSingleton m_State;
    std::unique_ptr<ProgramMemory> m_Memory;
};

Setting& Bench()
{
    static Setting setting;
    return setting;
}

template <typename C>
void ReadElement(C& command, const std::string& xml)
{
    tinyxml2::XMLDocument document;
    document.Parse(xml.c_str());
    command.SetRootPath(Bench().Root());
    command.SetInterpreter(nullptr, Bench().Memory(), nullptr);
    command.ReadXML(document.RootElement(), true);
    command.m_Successor1 = 1;
}

DataTypes::RobotState FreeRobot()
{
    DataTypes::RobotState state;
    state.cartesianAxisAvailable = {true, true, true};
    return state;
}

// Times one cycle per iteration; a finished path is started afresh
// untimed, so every timed cycle is one under way.
template <typename Cycle, typename Restart>
void TimeCyclesRestarting(benchmark::State& state, Cycle&& cycle, Restart&& restart)
{
    ZorvanBench::CallTimer timer;
    long finishes = 0;
    for (auto _ : state) {
        int code = Command::STAY;
        timer.Time(state, [&] { code = cycle(); });
        if (code != Command::STAY) {
            ++finishes;
            state.PauseTiming();
            restart();
            state.ResumeTiming();
        }
    }
    timer.Report(state);
    state.counters["finishes"] = static_cast<double>(finishes);
}

void BM_PathCycle(benchmark::State& state)
{
    const std::string name = Bench().Csv("spiral", static_cast<int>(state.range(0)), true);
    CommandPath command("bench");
    ReadElement(command,
                "<Path File=\"" + name +
                    "\" VelMMS=\"100\" StartDist=\"2\" EndDist=\"2\" DeltaZ=\"5\" Channel=\"DOut1\" "
                    "OffsetX=\"\" OffsetY=\"dy\" OffsetZ=\"\"/>");
    DataTypes::RobotState robot = FreeRobot();
    // Prepared and under way before the timing starts; so again after
    // each pass over the whole path.
    const auto startRun = [&] {
        robot = FreeRobot();
        while (!command.m_Prepared || command.m_PointIndex < 2)
            command.InterpolateExternalPath(kCycleMs, 100.0f, &robot);
    };
    startRun();
    TimeCyclesRestarting(
        state, [&] { return command.InterpolateExternalPath(kCycleMs, 100.0f, &robot); }, startRun);
    state.counters["points"] = static_cast<double>(command.m_Points.size());
}

void BM_PathCycleOnAnArm(benchmark::State& state)
{
    const bool looking = state.range(0) != 0;
    Zorvan::Kinematic::RobotKinematicArticulatedArm6Axis arm;
    Zorvan::Kinematic::JointLimits limits{};
    limits[0] = {-120, 120};
    limits[1] = {-180, 100};
    for (std::size_t j = 2; j < 6; ++j)
        limits[j] = {-180, 180};
    arm.SetMinMaxValues(limits);
    arm.m_CycleTimeMs = kCycleMs;
    const Zorvan::Kinematic::JointArray home = {10, 20, -30, 40, 50, 60, 0, 0, 0};
    DataTypes::RobotState start = FreeRobot();
    arm.SetJoints(home, false);
    arm.GetPosition(start);
    start.targetJointPos = home;
    // A spiral in the plane of the home TCP, from it.
    const DataTypes::Vector3 tcp = start.tcp.GetTranslation();
    const std::string name = "armspiral.csv";
    {
        std::ofstream out(Bench().Root() / "Data" / "Programs" / "bench" / name, std::ios::binary);
        char line[96];
        for (int i = 0; i < 10000; ++i) {
            const double s = 0.3 * i, r = 20.0 + s / 1000.0, phi = s / r;
            std::snprintf(line, sizeof line, "%.4f;%.4f;%.4f\n", tcp.x + r * std::cos(phi) - 20.0,
                          tcp.y + r * std::sin(phi), double(tcp.z));
            out << line;
        }
    }
    CommandPath command("bench");
    ReadElement(command, "<Path File=\"" + name + "\" VelMMS=\"100\"/>");
    DataTypes::RobotState robot = start;
    // One cycle as the interpreter takes it.
    const auto cycle = [&] {
        arm.SetJoints(robot.targetJointPos, false);
        command.SetCycleKinematic(looking ? &arm : nullptr);
        const int code = command.InterpolateExternalPath(kCycleMs, 100.0f, &robot);
        command.SetCycleKinematic(nullptr);
        arm.SetPosition(robot.tcp, robot.targetJointPos);
        arm.GetJoints(robot.targetJointPos);
        return code;
    };
    const auto startRun = [&] {
        robot = start;
        command.Init();
        while (!command.m_Prepared || command.m_PointIndex < 2)
            cycle();
    };
    try {
        startRun();
        TimeCyclesRestarting(state, cycle, startRun);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

// The remaining length of the sub-path from point i, summed afresh.
void BM_PathRemainingSumBaseline(benchmark::State& state)
{
    const std::string name = Bench().Csv("spiral", static_cast<int>(state.range(0)), true);
    CommandPath command("bench");
    ReadElement(command, "<Path File=\"" + name + "\"/>");
    const auto& points = command.FilePoints();
    ZorvanBench::TimeBatches(state, static_cast<int>(points.size()) - 1, [&](int i) {
        double length = 0.0;
        for (std::size_t k = static_cast<std::size_t>(i); k + 1 < points.size(); ++k) {
            const double dx = points[k + 1].x - points[k].x, dy = points[k + 1].y - points[k].y,
                         dz = points[k + 1].z - points[k].z;
            length += std::sqrt(dx * dx + dy * dy + dz * dz);
        }
        benchmark::DoNotOptimize(length);
    });
}

std::string SequenceElement(const std::string& name)
{
    return "<PointSequence File=\"" + name +
        "\" VelMMS=\"100\" OffsetX=\"2\" OffsetY=\"dy\" OffsetZ=\"\" Frame=\"base\" Scaling=\"0.5\" "
        "OffsetAlpha=\"10\" OffsetBeta=\"20\" OffsetGamma=\"30\" OnlyArea=\"1\" StartX=\"100\" EndX=\"900\" "
        "StartY=\"0\" EndY=\"1000\" StartZ=\"-10\" EndZ=\"10\" DeltaZ=\"5\" OutputChannel=\"DOut2\"/>";
}

DataTypes::RobotState FlatRobot()
{
    DataTypes::RobotState state;
    state.cartesianAxisAvailable = {true, true, false};
    return state;
}

void BM_SequenceFirstCycle(benchmark::State& state)
{
    const std::string name = Bench().Csv("grid", static_cast<int>(state.range(0)), false);
    CommandPointSequence command("bench", 1000.0);
    ReadElement(command, SequenceElement(name));
    ZorvanBench::CallTimer timer;
    double allSeconds = 0.0;
    int cycles = 0;
    for (auto _ : state) {
        command.Init();
        DataTypes::RobotState robot = FlatRobot();
        timer.Time(state, [&] { command.InterpolateExternalPath(kCycleMs, 100.0f, &robot); });
        // The rest of the preparation, untimed per call.
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        cycles = 1;
        while (!command.m_Prepared) {
            command.InterpolateExternalPath(kCycleMs, 100.0f, &robot);
            ++cycles;
        }
        allSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.ResumeTiming();
    }
    timer.Report(state);
    state.counters["cycles"] = cycles;
    state.counters["points"] = static_cast<double>(command.m_Points.size());
    state.counters["all_ms"] = allSeconds / static_cast<double>(state.iterations()) * 1e3;
}

// The three steps over the whole list in one go.
void BM_SequencePrepareAtOnce(benchmark::State& state)
{
    const std::string name = Bench().Csv("grid", static_cast<int>(state.range(0)), false);
    CommandPointSequence command("bench", 1000.0);
    ReadElement(command, SequenceElement(name));
    DataTypes::RobotState robot = FlatRobot();
    ZorvanBench::CallTimer timer;
    for (auto _ : state) {
        command.m_Points.clear();
        timer.Time(state, [&] {
            command.DeletePointsWithArea();
            command.AddOffset();
            command.EliminateNonExistingCoordinates(&robot);
        });
        benchmark::DoNotOptimize(command.m_Points.data());
    }
    timer.Report(state);
}

BENCHMARK(BM_PathCycle)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PathCycleOnAnArm)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PathRemainingSumBaseline)->Arg(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SequenceFirstCycle)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SequencePrepareAtOnce)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace
