// DynamicControl::Update as the control cycle calls it, with the
// three-axis model (108 energy evaluations per cycle): time per call, the
// slowest batch ("worst_ns") and heap allocations per call
// ("allocs_per_call", counted on the calling thread). Beside it the model's
// ExternalForces alone as the baseline, the empty model, and the check with
// a CSV row every cycle (queued to the writer thread).

#include "robot/DynamicControl.h"
#include "robot/Lagrangian3Axes.h"

#include "TimeBatches.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <tinyxml2.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Zorvan::Dynamics::DynamicControl;
using Zorvan::Dynamics::DynamicsTimePoint;

const char* const Arm = "<Lagrangian3Axes Mass1=\"4\" JointLength1=\"350\" Mass2=\"2.5\" JointLength2=\"300\" "
                        "Offset1=\"5\" Friction0=\"0.2\" Friction1=\"0.5\" Friction2=\"0.3\"/>";
const char* const Axes = "<DynamicAxis AxisIndex=\"0\" JogEnabled=\"1\" StopEnabled=\"1\" StopForce=\"1e9\" "
                         "ScaleCurrToForce=\"0.01\"/><DynamicAxis AxisIndex=\"1\" JogEnabled=\"1\" StopEnabled=\"1\" "
                         "StopForce=\"1e9\" ScaleCurrToForce=\"0.02\"/><DynamicAxis AxisIndex=\"2\" StopEnabled=\"1\" "
                         "StopForce=\"1e9\" ScaleCurrToForce=\"0.02\"/>";

// The process id keeps runs of two benchmark processes apart. Within one process the same name
// yields the same path, so two RobotFile objects alive together would share one file, and the
// first destroyed would remove it for both.
std::filesystem::path TempPath(const std::string& name)
{
    return std::filesystem::temp_directory_path() / ("zorvan-bench-" + std::to_string(getpid()) + "-" + name);
}

// A robot file of its own, removed again with the object.
class RobotFile {
public:
    RobotFile(const std::string& type, const std::string& logging) : m_Path(TempPath("robot.xml"))
    {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // anyone reads Path(). The logging text is pasted in unescaped and must already be
        // well-formed attributes.
        std::ofstream(m_Path) << "<Robot><BusConfiguration CycleTimeMS=\"4\"/><Dynamic DynamicType=\"" << type
                              << "\" StartDelay=\"0\" " << logging << ">" << Arm << Axes << "</Dynamic></Robot>";
    }
    ~RobotFile() { std::filesystem::remove(m_Path); }
    std::string Path() const { return m_Path.string(); }

private:
    std::filesystem::path m_Path;
};

void RunUpdate(benchmark::State& state, const std::string& type, const std::string& logging)
{
    const RobotFile file(type, logging);
    DynamicControl dynamics;
    DynamicsTimePoint now{std::chrono::seconds(1700000000)};
    // Simulated time: now starts at a fixed point and moves 4 ms per call, matching CycleTimeMS in
    // the robot file, so the time the control reads does not depend on how fast the calls run.
    dynamics.SetClock([&now] { return now; });
    DataTypes::RobotState robot;
    dynamics.Initialize(file.Path(), robot);
    dynamics.m_ForceControlOn.store(true);
    robot.hardwareStateString = "NoError";
    std::array<float, 9> jog{};

    std::size_t allocations = 0;
    std::size_t calls = 0;
    ZorvanBench::TimeBatches(state, 1000, [&](int index) {
        now += 4ms;
        // The pose follows the index: at 500 the phase is 0.5 and the targets are 15, 40 and 2.5.
        const float phase = static_cast<float>(index) * 0.001f;
        robot.targetJointPos[0] = 30.0f * phase;
        robot.targetJointPos[1] = 20.0f + 40.0f * phase;
        robot.targetJointPos[2] = -10.0f + 25.0f * phase;
        robot.actualJointPos = robot.targetJointPos;
        // The remainders vary the currents within 100 to 116 and 300 to 322; index 20 gives 103
        // and 320.
        robot.jointCurrents[0] = 100 + index % 17;
        robot.jointCurrents[1] = 300 + index % 23;
        // Cleared before each call so that nothing left in the array carries over into the next
        // one.
        jog.fill(0.0f);
        // Created after the inputs are set, so the count covers just the Update call.
        ZorvanTest::AllocationCounter counter;
        benchmark::DoNotOptimize(dynamics.Update(robot, jog, 10s));
        allocations += counter.Count();
        ++calls;
    });
    // Must come before returning: the CSV variant deletes its log file as soon as this function is
    // done.
    dynamics.WaitForLogWriter();
    state.counters["allocs_per_call"] = calls > 0 ? static_cast<double>(allocations) / static_cast<double>(calls) : 0;
}

void UpdateThreeAxes(benchmark::State& state)
{
    RunUpdate(state, "3Axis", "LogInterval=\"-1\" LogIntervalFile=\"-1\"");
}

void UpdateThreeAxesWithCsvRows(benchmark::State& state)
{
    const std::filesystem::path csv = TempPath("dynamics.csv");
    RunUpdate(state, "3Axis", "LogInterval=\"-1\" LogIntervalFile=\"0\" LogFile=\"" + csv.string() + "\"");
    std::filesystem::remove(csv);
}

void UpdateEmptyModel(benchmark::State& state)
{
    // The file still holds the same arm and axes; just DynamicType differs from the three-axis
    // run.
    RunUpdate(state, "none", "LogInterval=\"-1\" LogIntervalFile=\"-1\"");
}

// The baseline: the model's Euler-Lagrange step alone.
void ExternalForcesThreeAxes(benchmark::State& state)
{
    tinyxml2::XMLDocument document;
    // Uses the same Arm text as the robot file, so baseline and full update compute with identical
    // model parameters.
    document.Parse((std::string("<Dynamic>") + Arm + "</Dynamic>").c_str());
    const Zorvan::Dynamics::Lagrangian3Axes model(document.FirstChildElement("Dynamic"));
    const DynamicsTimePoint t{std::chrono::seconds(1700000000)};
    Zorvan::Dynamics::JointValues q{0, 20, -10}, qdot{30, 40, 25}, out{};
    ZorvanBench::TimeBatches(state, 1000, [&](int index) {
        // Copied before q changes, otherwise both positions passed to the model would be equal.
        // Index 250 sets q[1] to 30, with qPrev still holding the preceding call's value.
        const Zorvan::Dynamics::JointValues qPrev = q;
        q[1] = 20 + 0.04 * index;
        model.ExternalForces(out, qPrev, qdot, t - 4ms, q, qdot, t);
        benchmark::DoNotOptimize(out);
    });
}

} // namespace

BENCHMARK(UpdateThreeAxes)->UseManualTime();
BENCHMARK(UpdateThreeAxesWithCsvRows)->UseManualTime();
BENCHMARK(UpdateEmptyModel)->UseManualTime();
BENCHMARK(ExternalForcesThreeAxes)->UseManualTime();
