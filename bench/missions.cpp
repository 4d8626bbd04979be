// The mission interpreter's step (GetNextPosition) on a 100-command mission
// of timed waits, beside a behaviour-tree sequence of 100 wait actions (the
// pattern navigation stacks run missions with: a sequence node ticking
// action nodes that answer running or success) doing the same work, in the
// same run; and the step while another thread loads 10000-command missions
// over and over. Each reports the mean and the worst batch ("worst_ns");
// the step also its heap allocations per cycle, counted over 400 untimed
// cycles without an event ("allocs_per_cycle"). Then one cycle of the
// drive commands "Forward" and "Rotate" and of "TrackFollow" (on given
// sensor readings), none finishing, beside a behaviour-tree action doing
// the same arithmetic.

#include "missions/CommandPltfMove.h"
#include "missions/CommandPltfTrackFollow.h"
#include "missions/IPOPltf.h"
#include "robot/RobotMaster.h"

#include "BenchDataFolder.h"
#include "TimeBatches.h"
#include "core/RobotState.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <tinyxml2.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Zorvan::ProgramsPltf::IPOPltf;

constexpr int kCommands = 100;
constexpr int kCycleMs = 4;
// Each wait ("Seconds" 0.02, read as 19 ms) lasts 5 cycles: an advance
// every 5 cycles, a lap (with its restart event) every 500.
constexpr long kWaitMs = 19;

void WriteMission(const ZorvanBench::DataFolder& folder, const std::string& name, int commands)
{
    std::string text = "<?xml version=\"1.0\"?>\n<Program>\n";
    for (int i = 0; i < commands; ++i)
        text += "<Wait Nr=\"" + std::to_string(i + 1) + "\" Type=\"Time\" Seconds=\"0.02\"/>\n";
    text += "</Program>\n";
    folder.Write("Data/Missions/" + name, text);
}

// The mission interpreter on an idle robot master, repeating the mission.
struct Stepper {
    explicit Stepper(const std::string& name) : folder(name), robot(0, false), ipo(robot)
    {
        WriteMission(folder, "bench.xml", kCommands);
        ipo.LoadProgramSynchronous("bench.xml", true);
        ipo.SetReplayMode(1);
        ipo.Start();
    }
    void Step() { ipo.GetNextPosition(kCycleMs, 100.0f, &state); }

    ZorvanBench::DataFolder folder;
    Zorvan::RobotMaster robot;
    IPOPltf ipo;
    DataTypes::RobotState state;
};

void BM_MissionStep(benchmark::State& state)
{
    Stepper stepper("missions-step");
    // The allocation count: cycles without an event (no hook installed,
    // the first 400 cycles of a lap, so no restart inside the window).
    std::size_t allocations = 0;
    {
        ZorvanTest::AllocationCounter counter;
        for (int i = 0; i < 400; ++i)
            stepper.Step();
        allocations = counter.Count();
    }
    ZorvanBench::TimeBatches(state, 1, [&](int) { stepper.Step(); });
    state.counters["allocs_per_cycle"] = static_cast<double>(allocations) / 400.0;
}
BENCHMARK(BM_MissionStep)->UseManualTime();

// ---- The peer: a behaviour-tree sequence of wait actions ---------------------------------

enum class Status { Running, Success };

class ActionNode {
public:
    virtual ~ActionNode() = default;
    virtual Status Tick(int cycleMs) = 0;
};

class WaitAction : public ActionNode {
public:
    explicit WaitAction(long durationMs) : m_DurationMs(durationMs) {}
    Status Tick(int cycleMs) override
    {
        if (m_First) {
            m_First = false;
            m_ElapsedMs = cycleMs;
        } else {
            m_ElapsedMs += cycleMs;
        }
        if (m_ElapsedMs <= m_DurationMs)
            return Status::Running;
        m_First = true;
        m_ElapsedMs = 0;
        return Status::Success;
    }

private:
    long m_DurationMs;
    long m_ElapsedMs = 0;
    bool m_First = true;
};

// Ticks its current child; on success moves to the next, and after the
// last starts over (a repeated mission).
class SequenceNode {
public:
    void Add(std::unique_ptr<ActionNode> child) { m_Children.push_back(std::move(child)); }
    Status Tick(int cycleMs)
    {
        if (m_Children[m_Current]->Tick(cycleMs) == Status::Running)
            return Status::Running;
        if (++m_Current == m_Children.size()) {
            m_Current = 0;
            return Status::Success;
        }
        return Status::Running;
    }

private:
    std::vector<std::unique_ptr<ActionNode>> m_Children;
    std::size_t m_Current = 0;
};

void BM_BehaviourTreeSequence(benchmark::State& state)
{
    SequenceNode sequence;
    for (int i = 0; i < kCommands; ++i)
        sequence.Add(std::make_unique<WaitAction>(kWaitMs));
    ZorvanBench::TimeBatches(state, 1, [&](int) { benchmark::DoNotOptimize(sequence.Tick(kCycleMs)); });
}
BENCHMARK(BM_BehaviourTreeSequence)->UseManualTime();

// The step while another thread loads big missions into another
// interpreter of the same robot master, over and over.
void BM_MissionStepWhileLoading(benchmark::State& state)
{
    Stepper stepper("missions-loading");
    WriteMission(stepper.folder, "big.xml", 10000);
    IPOPltf other(stepper.robot);
    std::atomic<bool> stop{false};
    std::thread loader([&] {
        while (!stop.load())
            other.LoadProgramSynchronous("big.xml", true);
    });
    ZorvanBench::TimeBatches(state, 1, [&](int) { stepper.Step(); });
    stop.store(true);
    loader.join();
}
BENCHMARK(BM_MissionStepWhileLoading)->UseManualTime();

// ---- One cycle of a drive command and of track following -------------------------------

template <class Command>
std::shared_ptr<Command> ReadCommand(const char* text)
{
    tinyxml2::XMLDocument document;
    document.Parse(text);
    auto command = std::make_shared<Command>();
    command->ReadXML(document.RootElement(), true);
    return command;
}

// The pose creeps on so that each cycle measures a new displacement.
void MovePose(DataTypes::RobotState& state, int index)
{
    state.platformPose.position.x = 0.001f * static_cast<float>(index);
    state.platformPose.heading = 0.0001f * static_cast<float>(index);
}

void BM_ForwardCycle(benchmark::State& state)
{
    auto command =
        ReadCommand<Zorvan::ProgramsPltf::CommandPltfForward>("<Forward Nr=\"1\" Type=\"Odometry\" Velocity=\"50\" "
                                                              "Distance=\"1e6\"/>");
    DataTypes::RobotState robot;
    ZorvanBench::TimeBatches(state, 1000, [&](int index) {
        MovePose(robot, index);
        benchmark::DoNotOptimize(command->Interpolate(kCycleMs, 80.0f, &robot));
    });
}
BENCHMARK(BM_ForwardCycle)->UseManualTime();

void BM_RotateCycle(benchmark::State& state)
{
    auto command = ReadCommand<Zorvan::ProgramsPltf::CommandPltfRotate>(
        "<Rotate Nr=\"1\" Type=\"Odometry\" Velocity=\"50\" Angle=\"1e6\"/>");
    DataTypes::RobotState robot;
    ZorvanBench::TimeBatches(state, 1000, [&](int index) {
        MovePose(robot, index);
        benchmark::DoNotOptimize(command->Interpolate(kCycleMs, 80.0f, &robot));
    });
}
BENCHMARK(BM_RotateCycle)->UseManualTime();

void BM_TrackFollowCycle(benchmark::State& state)
{
    auto command = ReadCommand<Zorvan::ProgramsPltf::CommandPltfTrackFollow>(
        "<TrackFollow Nr=\"1\" Velocity=\"0.4\" VelocityRotation=\"0.5\"/>");
    DataTypes::RobotState robot;
    ZorvanBench::TimeBatches(state, 200, [&](int index) {
        const Zorvan::ProgramsPltf::CommandPltfTrackFollow::Reading reading{true, true, false, false, index - 100.0};
        int selection = -1;
        benchmark::DoNotOptimize(command->Step(reading, 80.0f, &robot, selection));
    });
}
BENCHMARK(BM_TrackFollowCycle)->UseManualTime();

// The peer: one behaviour-tree action per kind doing the same arithmetic.
class DriveAction : public ActionNode {
public:
    explicit DriveAction(DataTypes::RobotState& robot) : m_Robot(robot) {}
    Status Tick(int) override
    {
        const DataTypes::Vector3& p = m_Robot.platformPose.position;
        if (m_First) {
            m_First = false;
            m_Start = p;
        }
        const float dx = p.x - m_Start.x, dy = p.y - m_Start.y, dz = p.z - m_Start.z;
        const float travelled = std::sqrt(dx * dx + dy * dy + dz * dz);
        m_Robot.platformVelocity[0] = (50.0f / 100.0f * 80.0f) / 100.0f;
        return std::fabs(travelled) < 1e6f ? Status::Running : Status::Success;
    }

private:
    DataTypes::RobotState& m_Robot;
    DataTypes::Vector3 m_Start;
    bool m_First = true;
};

void BM_BehaviourTreeDriveAction(benchmark::State& state)
{
    DataTypes::RobotState robot;
    std::unique_ptr<ActionNode> action = std::make_unique<DriveAction>(robot);
    ZorvanBench::TimeBatches(state, 1000, [&](int index) {
        MovePose(robot, index);
        benchmark::DoNotOptimize(action->Tick(kCycleMs));
    });
}
BENCHMARK(BM_BehaviourTreeDriveAction)->UseManualTime();

} // namespace
