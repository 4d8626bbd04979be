// The control cycle of the simulated six-axis arm (the control-cycle tests'
// robot file, 4 ms) with the PLC interface active (every command input,
// end switch and status output configured), operation modes active and ten
// PLC triggers configured, none of them firing: time per tick (mean, worst),
// heap allocations and log lines per tick in steady state, beside the same
// tick without PLC interface, operation modes and triggers.

#include "config/StateSingleton.h"
#include "core/CriLogWriter.h"
#include "core/Log.h"
#include "hardware/HardwareProtocol.h"
#include "robot/RobotMaster.h"

#include "TimeBatches.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

namespace {

using Zorvan::RobotMaster;
using Zorvan::StateSingleton;

constexpr int kWarmUp = 200;

class DataFolder {
public:
    DataFolder() : m_Root(std::filesystem::temp_directory_path() / ("zorvan-bench-plc-" + std::to_string(getpid())))
    {
        std::filesystem::create_directories(m_Root / "Data/Robots");
        std::filesystem::copy_file(ZORVAN_ARM6_ROBOT_FILE, m_Root / "Data/Robots/Arm6.xml",
                                   std::filesystem::copy_options::overwrite_existing);
        m_OldRoot = StateSingleton::Instance().m_RootPath;
        StateSingleton::Instance().m_RootPath = m_Root;
    }
    ~DataFolder()
    {
        StateSingleton::Instance().m_RootPath = m_OldRoot;
        std::error_code error;
        std::filesystem::remove_all(m_Root, error);
    }

private:
    std::filesystem::path m_Root;
    std::filesystem::path m_OldRoot;
};

void Configure(bool plc)
{
    StateSingleton& s = StateSingleton::Instance();
    s.m_PLCActive = plc;
    s.m_OpModesActive = plc;
    s.m_DInOpModeAuto = 10;
    s.m_DInEnableMotionInManualMode = 11;
    int channel = 12;
    for (int* n : {&s.m_PLCEnableNumber, &s.m_PLCPlayNumber, &s.m_PLCPauseNumber, &s.m_PLCRequestReferenceNumber,
                   &s.m_PLCShutdownNumber, &s.m_PLCAltStartNumber, &s.m_PLCAltStopNumber, &s.m_PLCStartMissionNumber,
                   &s.m_PLCConveyorEndSwitchFront, &s.m_PLCConveyorEndSwitchBack})
        *n = channel++;
    for (int* n : {&s.m_PLCNoFaultNumber, &s.m_PLCFaultNumber, &s.m_PLCProgramRunningNumber,
                   &s.m_PLCProgramNotRunningNumber, &s.m_PLCRobotIsReferenced})
        *n = channel++;
}

// Log lines written since the last call (the relay queue of the CRI log).
std::size_t TakeLogLines()
{
    std::size_t count = 0;
    Zorvan::Logging::LogLevel level;
    std::chrono::steady_clock::time_point stamp;
    std::string text;
    auto& relay = *Zorvan::Log::instance()->criLogWriter;
    while (relay.FetchEntry(stamp, level, text))
        ++count;
    return count;
}

void BM_TickWithPLC(benchmark::State& state)
{
    const bool plc = state.range(0) != 0;
    DataFolder folder;
    Configure(plc);
    auto robot = std::make_unique<RobotMaster>(0, false);
    robot->SetHomePos({0, -20, 30, 0, 45, 0, 0, 0, 0});
    robot->Init("Bench", "Arm6", "Arm6.xml");
    robot->GetHardwareProtocol()->Connect();
    robot->EnableMotors(true);
    robot->FinishInit(false);
    if (plc) {
        using namespace Zorvan::PLCTrigger;
        for (int i = 0; i < RobotMaster::MaxPLCTriggers; ++i)
            robot->AddPLCTrigger(PLCInterfaceTrigger(true, i % 2 ? SignalType::GSig : SignalType::DIn, 40 + i,
                                                     i % 3 ? TargetType::Program : TargetType::Mission, "p.xml"));
    }
    for (int i = 0; i < kWarmUp; ++i)
        robot->tick();
    TakeLogLines();
    ZorvanBench::CallTimer timer;
    std::size_t allocations = 0;
    for (auto _ : state) {
        ZorvanTest::AllocationCounter counter;
        timer.Time(state, [&] { robot->tick(); });
        allocations += counter.Count();
    }
    timer.Report(state);
    state.counters.erase("solves_per_s");
    const double ticks = static_cast<double>(state.iterations());
    state.counters["allocs_per_tick"] = benchmark::Counter(static_cast<double>(allocations) / ticks);
    state.counters["log_lines_per_tick"] = benchmark::Counter(static_cast<double>(TakeLogLines()) / ticks);
    state.counters["operation_mode"] = robot->GetCycleOperationMode();
    state.SetLabel(plc ? "PLC interface, operation modes, 10 triggers" : "without PLC");
    Configure(false);
}
BENCHMARK(BM_TickWithPLC)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

} // namespace
