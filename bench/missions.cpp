// The mission interpreter's step (GetNextPosition) on a 100-command mission
// of timed waits, beside a behaviour-tree sequence of 100 wait actions (the
// pattern navigation stacks run missions with: a sequence node ticking
// action nodes that answer running or success) doing the same work, in the
// same run; and the step while another thread loads 10000-command missions
// over and over. Each reports the mean and the worst batch ("worst_ns");
// the step also its heap allocations per cycle, counted over 400 untimed
// cycles without an event ("allocs_per_cycle").

#include "missions/IPOPltf.h"
#include "robot/RobotMaster.h"

#include "BenchDataFolder.h"
#include "TimeBatches.h"
#include "core/RobotState.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <atomic>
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

} // namespace
