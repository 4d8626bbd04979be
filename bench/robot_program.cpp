// The control cycle of the simulated six-axis arm (the robot file of the
// control-cycle tests, 4 ms, Simulation precision) while it runs a program
// on the robot master's own timer.
//
// The motion program loops (a Loop on an input that never comes) over four
// Linear moves around the home TCP at 100 mm/s, blended at 50 % except
// after the second and the fourth, so that every pass hands two new blocks
// to the path generator on the timer thread; the path itself is computed on
// the path thread. The "with logic" row runs the logic program of the
// logic-command tests beside it: a loop over Store, MathOperator and If,
// ten evaluations per cycle.
//
// Reported over about 3000 cycles after a warm-up: the tick time's mean,
// p99 and maximum beside the cycle time, the heap allocations on the timer
// thread in steady state (in total and per cycle), the passes of the motion
// program and the blocks handed to the path generator meanwhile.

#include "config/StateSingleton.h"
#include "core/RobotState.h"
#include "hardware/HardwareProtocol.h"
#include "robot/RobotMaster.h"

#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Zorvan::RobotMaster;
using Zorvan::Programs::IPO;

constexpr int kWarmUp = 500;
constexpr int kCycles = 3000;
constexpr double kCycleUs = 4000.0;
constexpr int kBlocksPerPass = 2;

// A data folder of its own with the arm's robot file and the logic
// program, set as the root.
class DataFolder {
public:
    DataFolder() : m_Root(std::filesystem::temp_directory_path() / ("zorvan-bench-program-" + std::to_string(getpid())))
    {
        std::filesystem::create_directories(m_Root / "Data/Robots");
        std::filesystem::create_directories(m_Root / "Data/Programs/bench");
        std::filesystem::copy_file(ZORVAN_ARM6_ROBOT_FILE, m_Root / "Data/Robots/Arm6.xml",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(ZORVAN_LOGIC_LOOP_PROGRAM, m_Root / "Data/Programs/bench/logic.xml",
                                   std::filesystem::copy_options::overwrite_existing);
        m_OldRoot = Zorvan::StateSingleton::Instance().m_RootPath;
        Zorvan::StateSingleton::Instance().m_RootPath = m_Root;
    }
    ~DataFolder()
    {
        Zorvan::StateSingleton::Instance().m_RootPath = m_OldRoot;
        std::error_code error;
        std::filesystem::remove_all(m_Root, error);
    }
    void Write(const std::string& name, const std::string& text) const
    {
        std::ofstream(m_Root / "Data/Programs" / name) << text;
    }

private:
    std::filesystem::path m_Root;
    std::filesystem::path m_OldRoot;
};

std::string Linear(const DataTypes::RobotState& home, int nr, float dx, float dy, float smooth)
{
    const DataTypes::Vector3 p = home.tcp.GetTranslation();
    char text[512];
    std::snprintf(text, sizeof text,
                  "<Linear Nr=\"%d\" x=\"%.4f\" y=\"%.4f\" z=\"%.4f\" a=\"%.4f\" b=\"%.4f\" c=\"%.4f\" e1=\"0\" "
                  "e2=\"0\" e3=\"0\" vel=\"100\" acc=\"100\" smooth=\"%.0f\" AbortCondition=\"false\" "
                  "UserFrame=\"#base\" Source=\"numerical\"/>\n",
                  nr, double(p.x + dx), double(p.y + dy), double(p.z), double(home.a), double(home.b), double(home.c),
                  double(smooth));
    return text;
}

std::string MotionProgram(const DataTypes::RobotState& home)
{
    return "<?xml version=\"1.0\"?>\n<Program>\n<Loop Nr=\"1\" Mode=\"DIn\" Condition=\"din64\"/>\n" +
        Linear(home, 2, 40, 0, 50) + Linear(home, 3, 40, 40, 0) + Linear(home, 4, 0, 40, 50) +
        Linear(home, 5, 0, 0, 0) + "<EndLoop Nr=\"6\"/>\n</Program>\n";
}

struct CycleRecord {
    std::vector<double> durationUs = std::vector<double>(kCycles);
    std::atomic<int> count{0};
    std::optional<ZorvanTest::AllocationCounter> allocations; // the timer thread's
    std::atomic<long> steadyAllocations{-1};
    std::atomic<int> passes{0};
    std::atomic<int> passesAtStart{0};
};

void BM_ProgramCycle(benchmark::State& state)
{
    const bool withLogic = state.range(0) != 0;
    DataFolder folder;
    CycleRecord record;
    for (auto _ : state) {
        // On the timer thread after every tick; allocates nothing.
        auto observer = [&record](Zorvan::SteadyTime start, Zorvan::SteadyTime end) {
            const int n = record.count.load(std::memory_order_relaxed) - kWarmUp;
            if (n >= kCycles)
                return;
            if (n == 0) {
                record.allocations.emplace();
                record.passesAtStart.store(record.passes.load());
            }
            if (n >= 0)
                record.durationUs[static_cast<std::size_t>(n)] =
                    std::chrono::duration<double, std::micro>(end - start).count();
            if (n == kCycles - 1) {
                record.steadyAllocations.store(static_cast<long>(record.allocations->Count()));
                record.allocations.reset();
            }
            record.count.fetch_add(1, std::memory_order_release);
        };
        auto robot = std::make_unique<RobotMaster>(0, false);
        robot->m_TimerPrecision = Zorvan::Timer::TimerPrecision::Simulation;
        robot->SetHomePos({0, -20, 30, 0, 45, 0, 0, 0, 0});
        robot->Init("Bench", "Arm6", "Arm6.xml");
        robot->GetHardwareProtocol()->Connect();
        robot->GetHardwareProtocol()->m_ReferencingMandatory = false;
        robot->EnableMotors(true);
        // The passes: each start of the loop's first move.
        robot->GetIPO().SetEventHook(
            [&record](Zorvan::CRIEventType event, int command, int program, const std::string&, const std::string&) {
                if (event == Zorvan::EXECACK && command == 1 && program == 0)
                    record.passes.fetch_add(1, std::memory_order_relaxed);
            });
        robot->SetTickObserver(observer);
        robot->FinishInit();
        robot->UsePositionInterface(false);
        robot->WaitForNewRobotState(2s);
        robot->WaitForNewRobotState(2s);
        DataTypes::RobotState home;
        robot->UpdateRobotState(home);
        folder.Write("bench/main.xml", MotionProgram(home));
        if (withLogic && robot->LoadLogicProgramAndStart("bench/logic.xml") != 0)
            state.SkipWithError("the logic program did not start");
        if (robot->LoadProgramAndStart("bench/main.xml") != 0)
            state.SkipWithError("the motion program did not start");
        while (record.count.load(std::memory_order_acquire) < kWarmUp + kCycles && robot->GetIPO().IsReplayRunning())
            std::this_thread::sleep_for(20ms);
        if (!robot->GetIPO().IsReplayRunning())
            state.SkipWithError("the motion program ended");
        robot.reset();
    }
    const int cycles = std::clamp(record.count.load() - kWarmUp, 0, kCycles);
    std::vector<double> durations(record.durationUs.begin(), record.durationUs.begin() + cycles);
    std::sort(durations.begin(), durations.end());
    double sum = 0;
    for (const double d : durations)
        sum += d;
    if (!durations.empty()) {
        state.counters["tick_mean_us"] = sum / static_cast<double>(durations.size());
        state.counters["tick_p99_us"] = durations[static_cast<std::size_t>(0.99 * double(durations.size() - 1))];
        state.counters["tick_max_us"] = durations.back();
    }
    state.counters["cycle_us"] = kCycleUs;
    state.counters["cycles"] = cycles;
    const long allocations = record.steadyAllocations.load();
    state.counters["steady_allocs"] = static_cast<double>(allocations);
    state.counters["allocs_per_cycle"] = cycles > 0 ? static_cast<double>(allocations) / cycles : 0.0;
    const int passes = record.passes.load() - record.passesAtStart.load();
    state.counters["passes"] = passes;
    state.counters["blocks_handed"] = passes * kBlocksPerPass;
    state.SetLabel(withLogic ? "blended Linear loop with the logic loop" : "blended Linear loop");
}
BENCHMARK(BM_ProgramCycle)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
