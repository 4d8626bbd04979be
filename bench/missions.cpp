// The mission interpreter's step (GetNextPosition) on a 100-command mission
// of timed waits, beside a behaviour-tree sequence of 100 wait actions (the
// pattern navigation stacks run missions with: a sequence node ticking
// action nodes that answer running or success) doing the same work, the
// lap's included, in the same run: each alone, and both in one loop
// ("ratio", goal <= 1.5); and the step while another thread loads
// 10000-command missions over and over, beside the sequence under the same
// load, with the batches during which the thread left its core counted and
// left out of "oncore_..." (goal: worst <= 2 x mean). Each reports the mean
// and the worst batch ("worst_ns"); the step also its heap allocations per
// cycle, counted over 400 untimed cycles without an event
// ("allocs_per_cycle"). Then one cycle of the
// drive commands "Forward" and "Rotate" and of "TrackFollow" (on given
// sensor readings), none finishing, beside a behaviour-tree action doing
// the same arithmetic. Last, the commands on the navigation map: the
// slowest step of a "MoveTo" while the missions' worker plans on a 300-line
// map over and over, beside the slowest step of a "Forward" timed in the
// same loop ("worst_ratio", goal <= 2: planning is off the cycle; with the
// 99.99th percentiles beside, "p9999_ratio", since on a shared machine the
// worst step is mostly the scheduler's); and an
// alignment cycle without a new scan beside a "Forward" cycle
// ("mean_ratio", goal <= 1.5).

#include "config/StateSingleton.h"
#include "missions/CommandPltfMove.h"
#include "missions/CommandPltfMoveTo.h"
#include "missions/CommandPltfTargetAlignment.h"
#include "missions/CommandPltfTrackFollow.h"
#include "missions/IPOPltf.h"
#include "missions/MissionNavigation.h"
#include "missions/MissionRobotBinding.h"
#include "missions/PlanningWorker.h"
#include "navigation/slam/Map.h"
#include "robot/RobotMaster.h"
#include "support/navigation/ScanWorld.h"

#include "BenchDataFolder.h"
#include "PairedTiming.h"
#include "TimeBatches.h"
#include "core/RobotState.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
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
    explicit Stepper(const std::string& name)
        : folder(name), robot(0, false), ipo(Zorvan::ProgramsPltf::BindMissionRobot(robot))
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

// Ticks its current child; on success moves to the next (telling a
// watcher, as a mission acknowledges its next command), and after the last
// starts over (a repeated mission).
class SequenceNode {
public:
    using Watcher = void (*)(std::size_t child);
    void Add(std::unique_ptr<ActionNode> child) { m_Children.push_back(std::move(child)); }
    void SetWatcher(Watcher watcher) { m_Watcher = watcher; }
    Status Tick(int cycleMs)
    {
        if (m_Children[m_Current]->Tick(cycleMs) == Status::Running)
            return Status::Running;
        if (++m_Current == m_Children.size()) {
            m_Current = 0;
            return Status::Success;
        }
        if (m_Watcher != nullptr)
            m_Watcher(m_Current);
        return Status::Running;
    }

private:
    std::vector<std::unique_ptr<ActionNode>> m_Children;
    std::size_t m_Current = 0;
    Watcher m_Watcher = nullptr;
};

// The root of a repeated mission: each lap does what a mission's lap must
// be seen to do, with the same services as the interpreter: the operator's
// message, the lap's log line handed to a writer thread (the same ring the
// interpreter's cycle uses), the start counter and the run's duration.
// Without this the peer skipped the whole of the lap's work.
class RepeatRoot {
public:
    explicit RepeatRoot(SequenceNode& sequence) : m_Sequence(sequence), m_Start(std::chrono::steady_clock::now())
    {
        m_Writer.Start();
    }
    ~RepeatRoot() { m_Writer.Shutdown(); }
    // Out of line, as a tree's root tick is in any behaviour-tree library
    // and as the step is (a call into the missions library): inlined, the
    // sequence's loads were hoisted into the timing loop.
    [[gnu::noinline]] Status Tick(int cycleMs)
    {
        if (m_Sequence.Tick(cycleMs) == Status::Success) [[unlikely]]
            Lap();
        return Status::Running;
    }

private:
    [[gnu::noinline]] void Lap()
    {
        static const std::string restarting("Mission restarting");
        const auto now = std::chrono::steady_clock::now();
        if (m_Watcher != nullptr)
            m_Watcher(0);
        Zorvan::StateSingleton::DisplayAndServerSetMessage(restarting);
        m_Writer.PostLine(Zorvan::Logging::LogLevel::INFO, "IPOPltf: Mission done, restarting");
        Zorvan::StateSingleton::Instance().IncreaseSystemVariables(Zorvan::SystemVar::ProgramStarts, 1);
        m_LastDuration = now - m_Start;
        m_Start = now;
        benchmark::DoNotOptimize(m_LastDuration);
    }

    SequenceNode& m_Sequence;
    Zorvan::ProgramsPltf::PlanningWorker m_Writer;
    std::chrono::steady_clock::time_point m_Start;
    std::chrono::steady_clock::duration m_LastDuration{};
    SequenceNode::Watcher m_Watcher = nullptr;
};

void BM_BehaviourTreeSequence(benchmark::State& state)
{
    SequenceNode sequence;
    for (int i = 0; i < kCommands; ++i)
        sequence.Add(std::make_unique<WaitAction>(kWaitMs));
    RepeatRoot root(sequence);
    ZorvanBench::TimeBatches(state, 1, [&](int) { benchmark::DoNotOptimize(root.Tick(kCycleMs)); });
}
BENCHMARK(BM_BehaviourTreeSequence)->UseManualTime();

// Both in one loop, a batch of each per iteration in alternating order, so
// that both see the same load: "ratio" is the step's time over the
// sequence's (the goal is at most 1.5); "ours_us" and "peer_us" are per
// batch of kBatch cycles.
void BM_MissionStepBesideSequence(benchmark::State& state)
{
    Stepper stepper("missions-paired");
    SequenceNode sequence;
    for (int i = 0; i < kCommands; ++i)
        sequence.Add(std::make_unique<WaitAction>(kWaitMs));
    RepeatRoot root(sequence);
    ZorvanBench::Paired(
        state,
        [&] {
            for (int i = 0; i < ZorvanBench::kBatch; ++i)
                stepper.Step();
        },
        [&] {
            for (int i = 0; i < ZorvanBench::kBatch; ++i)
                benchmark::DoNotOptimize(root.Tick(kCycleMs));
        });
}
BENCHMARK(BM_MissionStepBesideSequence)->UseManualTime();

double Seconds(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Step times in quarter-octave buckets from 1 ns, for a percentile beside
// the worst (on a shared machine the worst is mostly the scheduler's).
class StepHistogram {
public:
    void Add(double seconds)
    {
        const double ns = std::max(seconds * 1e9, 1.0);
        const auto bucket = static_cast<std::size_t>(std::min(4.0 * std::log2(ns), kBuckets - 1.0));
        ++m_Counts[bucket];
        ++m_Total;
    }
    // The upper edge of the bucket holding the p-quantile, in ns.
    double Quantile(double p) const
    {
        const auto wanted = static_cast<std::uint64_t>(p * static_cast<double>(m_Total));
        std::uint64_t seen = 0;
        for (std::size_t b = 0; b < m_Counts.size(); ++b) {
            seen += m_Counts[b];
            if (seen > wanted)
                return std::exp2((static_cast<double>(b) + 1.0) / 4.0);
        }
        return 0;
    }

private:
    static constexpr double kBuckets = 160;
    std::array<std::uint64_t, 160> m_Counts{};
    std::uint64_t m_Total = 0;
};

// The calling thread's context switches so far: the waits it chose, and
// the preemptions by another thread on its core.
struct Switches {
    long waits = 0, preemptions = 0;
    static Switches Now()
    {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return {usage.ru_nvcsw, usage.ru_nivcsw};
    }
};

// Batches of kBatch calls timed one by one, each bracketed (outside the
// timed span) by the thread's context switches, so that a slow batch shows
// whether the thread was off its core meanwhile.
class SwitchAwareBatches {
public:
    template <typename Body>
    double Time(Body body)
    {
        const Switches before = Switches::Now();
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < ZorvanBench::kBatch; ++i)
            body();
        const double seconds = Seconds(start) / ZorvanBench::kBatch;
        const Switches after = Switches::Now();
        const bool preempted = after.preemptions != before.preemptions;
        const bool waited = after.waits != before.waits;
        m_Preempted += preempted ? 1 : 0;
        m_Waited += waited ? 1 : 0;
        ++m_Batches;
        m_Total += seconds;
        m_Worst = std::max(m_Worst, seconds);
        if (!preempted && !waited) {
            m_WorstOnCore = std::max(m_WorstOnCore, seconds);
            m_OnCore.Add(seconds);
        }
        return seconds;
    }
    // Per call: the mean, the worst batch, the worst batch during which the
    // thread never left its core and that one's 99.9th percentile, each
    // worst beside the mean; the batches preempted or waiting.
    void Report(benchmark::State& state, const std::string& prefix) const
    {
        const double mean = m_Batches > 0 ? m_Total / static_cast<double>(m_Batches) : 0;
        state.counters[prefix + "mean_ns"] = mean * 1e9;
        state.counters[prefix + "worst_ns"] = m_Worst * 1e9;
        state.counters[prefix + "worst_ratio"] = mean > 0 ? m_Worst / mean : 0;
        state.counters[prefix + "oncore_worst_ns"] = m_WorstOnCore * 1e9;
        state.counters[prefix + "oncore_worst_ratio"] = mean > 0 ? m_WorstOnCore / mean : 0;
        state.counters[prefix + "oncore_p999_ratio"] = mean > 0 ? m_OnCore.Quantile(0.999) * 1e-9 / mean : 0;
        state.counters[prefix + "preempted"] = static_cast<double>(m_Preempted);
        state.counters[prefix + "waited"] = static_cast<double>(m_Waited);
    }

private:
    double m_Total = 0, m_Worst = 0, m_WorstOnCore = 0;
    long m_Batches = 0, m_Preempted = 0, m_Waited = 0;
    StepHistogram m_OnCore;
};

// The step while another thread loads big missions into another
// interpreter of the same robot master, over and over, beside the
// behaviour-tree sequence under the same load in the same loop. A batch
// over twice the mean tells little on its own on a shared machine: the
// counters say whether the thread left its core during the slowest batch
// ("oncore_..." leaves those batches out) and how the peer fared.
void BM_MissionStepWhileLoading(benchmark::State& state)
{
    Stepper stepper("missions-loading");
    WriteMission(stepper.folder, "big.xml", 10000);
    IPOPltf other(Zorvan::ProgramsPltf::BindMissionRobot(stepper.robot));
    SequenceNode sequence;
    for (int i = 0; i < kCommands; ++i)
        sequence.Add(std::make_unique<WaitAction>(kWaitMs));
    RepeatRoot root(sequence);
    std::atomic<bool> stop{false};
    std::atomic<int> loads{0};
    std::thread loader([&] {
        while (!stop.load()) {
            other.LoadProgramSynchronous("big.xml", true);
            loads.fetch_add(1);
        }
    });
    // Steps only once the loader has gone round once: from then on a load
    // is always under way.
    while (loads.load() == 0)
        std::this_thread::yield();
    SwitchAwareBatches steps, peer;
    for (auto _ : state) {
        state.SetIterationTime(steps.Time([&] { stepper.Step(); }));
        peer.Time([&] { benchmark::DoNotOptimize(root.Tick(kCycleMs)); });
    }
    stop.store(true);
    loader.join();
    steps.Report(state, "");
    peer.Report(state, "peer_");
    state.counters["loads"] = loads.load();
}
BENCHMARK(BM_MissionStepWhileLoading)->UseManualTime()->Iterations(400000);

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
// Its speed, distance and the override are its ports, read at set-up, as
// the command reads its own: with the numbers written into the tick the
// compiler folded the set-point to a constant the command has to compute.
class DriveAction : public ActionNode {
public:
    DriveAction(DataTypes::RobotState& robot, float overridePercent, float velocityPercent, float distance)
        : m_Robot(robot), m_Override(overridePercent), m_Velocity(velocityPercent), m_Distance(distance)
    {
    }
    Status Tick(int) override
    {
        const DataTypes::Vector3& p = m_Robot.platformPose.position;
        if (m_First) {
            m_First = false;
            m_Start = p;
        }
        const float dx = p.x - m_Start.x, dy = p.y - m_Start.y, dz = p.z - m_Start.z;
        const float travelled = std::sqrt(dx * dx + dy * dy + dz * dz);
        m_Robot.platformVelocity[0] = (m_Velocity / 100.0f * m_Override) / 100.0f;
        return std::fabs(travelled) < std::fabs(m_Distance) ? Status::Running : Status::Success;
    }

private:
    DataTypes::RobotState& m_Robot;
    float m_Override;
    float m_Velocity;
    float m_Distance;
    DataTypes::Vector3 m_Start;
    bool m_First = true;
};

void BM_BehaviourTreeDriveAction(benchmark::State& state)
{
    DataTypes::RobotState robot;
    float overridePercent = 80.0f, velocity = 50.0f, distance = 1e6f;
    benchmark::DoNotOptimize(overridePercent);
    benchmark::DoNotOptimize(velocity);
    benchmark::DoNotOptimize(distance);
    std::unique_ptr<ActionNode> action = std::make_unique<DriveAction>(robot, overridePercent, velocity, distance);
    ZorvanBench::TimeBatches(state, 1000, [&](int index) {
        MovePose(robot, index);
        benchmark::DoNotOptimize(action->Tick(kCycleMs));
    });
}
BENCHMARK(BM_BehaviourTreeDriveAction)->UseManualTime();

// ---- The commands on the navigation map ----------------------------------------------

// The real hubs, but SLAM active and a map of 300 scattered landmarks
// (the sensor hub has no scan: every alignment cycle is one without).
class BenchNavigation : public Zorvan::ProgramsPltf::HubNavigation {
public:
    explicit BenchNavigation(Zorvan::RobotMaster& robot)
        : HubNavigation(Zorvan::ProgramsPltf::BindMissionRobot(robot)),
          m_Map(std::make_shared<const Zorvan::Navigation::SLAM::Map>(ZorvanTest::Navigation::ScatteredLandmarks(300)))
    {
    }
    bool SLAMActive() const override { return true; }
    std::shared_ptr<const Zorvan::Navigation::SLAM::Map> GetMap() const override { return m_Map; }
    void SetIgnoreCollision(bool) override {}

private:
    std::shared_ptr<const Zorvan::Navigation::SLAM::Map> m_Map;
};

struct MapMission {
    MapMission() : robot(0, false), ipo(Zorvan::ProgramsPltf::BindMissionRobot(robot))
    {
        ipo.SetNavigation(std::make_shared<BenchNavigation>(robot));
        ipo.GetPlanningWorker().Start();
    }
    ~MapMission() { ipo.GetPlanningWorker().Shutdown(); }
    Zorvan::RobotMaster robot;
    IPOPltf ipo;
};

void BM_MoveToStepWhilePlanning(benchmark::State& state)
{
    MapMission mission;
    Zorvan::ProgramsPltf::CommandPltfMoveTo moveTo(DataTypes::Pose(4, 4, 0), 50);
    moveTo.m_Ipo = &mission.ipo;
    auto forward =
        ReadCommand<Zorvan::ProgramsPltf::CommandPltfForward>("<Forward Nr=\"1\" Type=\"Odometry\" Velocity=\"50\" "
                                                              "Distance=\"1e6\"/>");
    DataTypes::RobotState robot, driven;
    robot.platformPoseMap = DataTypes::Pose(-4, -4, 0);
    double worstMoveTo = 0, worstForward = 0, total = 0;
    StepHistogram moveToSteps, forwardSteps;
    const int plansBefore = mission.ipo.GetPlanningWorker().PlansDone();
    int index = 0;
    for (auto _ : state) {
        ++index;
        MovePose(driven, index);
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(forward->Interpolate(kCycleMs, 80.0f, &driven));
        const double forwardSeconds = Seconds(start);
        worstForward = std::max(worstForward, forwardSeconds);
        forwardSteps.Add(forwardSeconds);
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(moveTo.Interpolate(kCycleMs, 80.0f, &robot));
        const double seconds = Seconds(start);
        // Plan again as soon as a plan arrived: the worker never rests.
        if (!moveTo.m_PlanPending)
            moveTo.m_Replan = true;
        worstMoveTo = std::max(worstMoveTo, seconds);
        moveToSteps.Add(seconds);
        total += seconds;
        state.SetIterationTime(seconds);
    }
    state.counters["worst_ns"] = worstMoveTo * 1e9;
    state.counters["forward_worst_ns"] = worstForward * 1e9;
    state.counters["worst_ratio"] = worstForward > 0 ? worstMoveTo / worstForward : 0;
    state.counters["plans"] = mission.ipo.GetPlanningWorker().PlansDone() - plansBefore;
    state.counters["p9999_ns"] = moveToSteps.Quantile(0.9999);
    state.counters["forward_p9999_ns"] = forwardSteps.Quantile(0.9999);
    state.counters["p9999_ratio"] = moveToSteps.Quantile(0.9999) / forwardSteps.Quantile(0.9999);
    state.counters["mean_ns"] = total / static_cast<double>(state.iterations()) * 1e9;
}
BENCHMARK(BM_MoveToStepWhilePlanning)->UseManualTime()->MinTime(2.0);

void BM_AlignmentCycleWithoutScan(benchmark::State& state)
{
    MapMission mission;
    Zorvan::ProgramsPltf::CommandPltfTargetAlignment alignment(DataTypes::Pose(1, 0, 0));
    alignment.m_Ipo = &mission.ipo;
    auto forward =
        ReadCommand<Zorvan::ProgramsPltf::CommandPltfForward>("<Forward Nr=\"1\" Type=\"Odometry\" Velocity=\"50\" "
                                                              "Distance=\"1e6\"/>");
    DataTypes::RobotState robot, driven;
    alignment.Interpolate(kCycleMs, 80.0f, &robot); // the first cycle: window, collision flag
    double alignmentSeconds = 0, forwardSeconds = 0, worst = 0;
    int index = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < ZorvanBench::kBatch; ++i) {
            alignment.m_SinceScanMs = 0; // never the silent-scanner stop
            benchmark::DoNotOptimize(alignment.Interpolate(kCycleMs, 80.0f, &robot));
        }
        const double seconds = Seconds(start);
        start = std::chrono::steady_clock::now();
        for (int i = 0; i < ZorvanBench::kBatch; ++i) {
            MovePose(driven, ++index);
            benchmark::DoNotOptimize(forward->Interpolate(kCycleMs, 80.0f, &driven));
        }
        forwardSeconds += Seconds(start);
        alignmentSeconds += seconds;
        worst = std::max(worst, seconds);
        state.SetIterationTime(seconds / ZorvanBench::kBatch);
    }
    state.counters["worst_ns"] = worst / ZorvanBench::kBatch * 1e9;
    state.counters["forward_mean_ns"] =
        forwardSeconds / static_cast<double>(state.iterations()) / ZorvanBench::kBatch * 1e9;
    state.counters["mean_ratio"] = forwardSeconds > 0 ? alignmentSeconds / forwardSeconds : 0;
}
BENCHMARK(BM_AlignmentCycleWithoutScan)->UseManualTime();

} // namespace
