// The camera and app commands on the control cycle, each beside what it is
// built on, in the same run:
// - CommandCamera::EvaluateLogic on a simulated camera beside a bare
//   ProgramMemory::SetVariable of the same two variables;
// - a waiting CommandApp::EvaluateLogic (its call running) beside a bare
//   AppManager::GetApp.
// Each reports p50 and p99 of batches of 64 evaluations per evaluation, the
// ratio of the p50s, and the allocations per evaluation of ours.

#include "apps/AppCommandLink.h"
#include "apps/AppManager.h"

#include "config/StateSingleton.h"
#include "programs/ProgramMemory.h"
#include "programs/commands/CommandApp.h"
#include "programs/commands/CommandCamera.h"
#include "vision/CameraManager.h"
#include "vision/CameraSimulated.h"

#include "bench/CommandBench.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

namespace {

using namespace Zorvan::Programs;
using Clock = std::chrono::steady_clock;

// Each benchmark builds its own variables and command, then passes two callables to Beside: the
// evaluation under test and the operation it is built on. Beside counts allocations for the first
// only, times both in turn through Batches, and reads its counters out of the sorted times with
// Percentile. The camera manager and the app call link outlast a benchmark, so what is set up
// there before Beside is taken down afterwards.
constexpr int kBatch = 64;
constexpr int kBatches = 2000;

// Per-evaluation times of batches of kBatch calls.
template <typename Call>
std::vector<double> Batches(Call call)
{
    std::vector<double> times;
    times.reserve(kBatches);
    for (int b = 0; b < kBatches; ++b) {
        const auto start = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            call();
        // One pair of clock reads covers 64 calls, which spreads the clock's own cost: a batch of
        // 6400 ns is stored as 100 ns.
        times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kBatch);
    }
    std::sort(times.begin(), times.end());
    return times;
}

// Takes the element at the truncated index, without interpolating: of 2000 times, p = 0.5 gives
// 999.5 and so index 999, and p = 0.99 gives index 1979. The vector must be sorted and not empty,
// as size() - 1 wraps round at zero.
double Percentile(const std::vector<double>& sorted, double p)
{
    return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

template <typename Ours, typename Peer>
void Beside(benchmark::State& state, Ours ours, Peer peer)
{
    // The first evaluation stays out of the count, so work done once on first use does not show as
    // a cost per evaluation.
    ours();
    std::size_t allocations = 0;
    {
        ZorvanTest::AllocationCounter counter;
        for (int i = 0; i < 1000; ++i)
            ours();
        allocations = counter.Count();
    }
    std::vector<double> oursTimes, peerTimes;
    for (auto _ : state) {
        // Each iteration replaces both vectors, so the counters below describe the last iteration
        // alone.
        oursTimes = Batches(ours);
        peerTimes = Batches(peer);
        state.SetIterationTime(Percentile(oursTimes, 0.5) * 1e-9);
    }
    state.counters["ours_p50_ns"] = Percentile(oursTimes, 0.5);
    state.counters["ours_p99_ns"] = Percentile(oursTimes, 0.99);
    state.counters["peer_p50_ns"] = Percentile(peerTimes, 0.5);
    state.counters["peer_p99_ns"] = Percentile(peerTimes, 0.99);
    state.counters["ratio_p50"] = Percentile(oursTimes, 0.5) / Percentile(peerTimes, 0.5);
    state.counters["allocs_per_eval"] = static_cast<double>(allocations) / 1000;
}

struct Memory {
    Memory()
    {
        DataTypes::RobotState p1;
        memory.SetVariablePos("p1", p1, true, StoreContentType::Both, false);
        memory.SetVariableSingle("c1", 0, true, false);
    }
    Zorvan::StateSingleton state;
    ProgramMemory memory{state};
    DataTypes::RobotState cycle;
};

using ZorvanBench::ReadCommand;

void BM_CameraBesideSetVariable(benchmark::State& state)
{
    Memory m;
    auto& cameras = Zorvan::Camera::CameraManager::Instance();
    cameras.StopUpdater();
    auto* sim = new Zorvan::Camera::CameraSimulated("cam1");
    sim->m_position = {270, -200, 600};
    // The manager gets the raw pointer and nothing here deletes it. With the updater stopped, the
    // benchmark calls ApplyPending itself after each change.
    cameras.Add(sim);
    cameras.ApplyPending();
    CommandCamera camera;
    ReadCommand(camera, R"(<Camera CameraName="cam1" VarTargetPos="p1" VarModelClass="c1"/>)", m.memory);
    // Fetched once outside the timing, so the peer's figure holds the two writes and no
    // GetVariable.
    MemoryPosition position = m.memory.GetVariable("p1");
    MemoryPosition number = m.memory.GetVariable("c1");
    Beside(
        state, [&] { benchmark::DoNotOptimize(camera.EvaluateLogic(4, &m.cycle)); },
        [&] {
            m.memory.SetVariable(position, StoreContentType::Cartesian, true);
            m.memory.SetVariable(number, StoreContentType::Unchanged, true);
        });
    cameras.Clear();
    cameras.ApplyPending();
}
BENCHMARK(BM_CameraBesideSetVariable)->UseManualTime()->Iterations(3);

// A link whose calls never end: the command waits.
class WaitingLink : public Zorvan::Apps::AppCommandLink {
public:
    using AppCommandLink::AppCommandLink;
    // Keeping the completion without calling it leaves the call open for as long as the link
    // lives.
    void StartCall(const AppCall&, Completion completion) override { m_Kept = std::move(completion); }
    Completion m_Kept;
};

void BM_WaitingAppBesideGetApp(benchmark::State& state)
{
    const auto folder = std::filesystem::temp_directory_path() / "zorvan-bench-camera-app";
    std::filesystem::create_directories(folder);
    std::filesystem::current_path(folder);
    Memory m;
    Zorvan::Apps::AppManager manager;
    manager.AddApp("DemoApp");
    manager.EnableApp("DemoApp");
    const auto link = std::make_shared<WaitingLink>(manager);
    Zorvan::Programs::SetAppCallLink(link);
    CommandApp command;
    command.m_AppName = "DemoApp";
    auto call = std::make_shared<AppCall>();
    call->m_App = "DemoApp";
    call->m_Function = "pick";
    command.m_Function = call;
    command.SetInterpreter(nullptr, &m.memory, nullptr);
    command.Init();
    Beside(
        state, [&] { benchmark::DoNotOptimize(command.EvaluateLogic(4, &m.cycle)); },
        [&] { benchmark::DoNotOptimize(manager.GetApp("DemoApp")); });
    // The link was built from manager, a local, so it is withdrawn before manager is destroyed.
    Zorvan::Programs::SetAppCallLink(nullptr);
    manager.DisableApp("DemoApp");
    // The process leaves the folder before deleting it, so later benchmarks do not run in a
    // directory that is gone.
    std::filesystem::current_path("/");
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_WaitingAppBesideGetApp)->UseManualTime()->Iterations(3);

} // namespace
