// One control cycle of the CANopen protocol for six CSP drives and two I/O
// modules, in PDO and in SDO mode, beside the QTX protocol's cycle for six
// axes and two I/O modules in the same run: SetDigitalOutputs, SetJoints,
// GetJoints, SendSync, GetErrorCodes, GetErrorShort, GetDigitalInputs.
//
// Both sides run against emulators of the same depth, which answer on the
// sending thread through the real receive path: the QTX side against the
// QTX module emulator (firmware that follows enable, position and output
// frames), the CANopen side against the CANopen node emulator (CiA 402
// drives with their object dictionaries, brought up by the real connect
// sequence and enabled by controlwords, PDO mapping as the set-up writes
// it, process data on SYNC, every SDO answered). Both protocols' pauses go
// to a wait function that does nothing, so they do not count.
//
// An iteration is one cycle, so a run takes seconds; consecutive
// iterations are consecutive cycles, so the staggered status requests count
// as often as they occur. Reported per cycle: the thread's CPU time less the
// emulator's share, as the iteration time (the share is the part of the
// cycle's time spent inside the emulator, without the receive path it calls
// back into: TestCanBus::SetMeterHook); the emulator's share itself
// ("emulator_ns"); the slowest cycle ("worst_ns"); heap allocations of
// protocol and emulator together ("allocs_per_cycle", expected 0); and for
// CANopen the ratio of its mean to the QTX mean of the same run
// ("vs_qtx").

#include "hardware/canopen/HardwareProtocolCANopen.h"
#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "bench/QtxBenchRobot.h"
#include "support/AllocationCounter.h"
#include "support/hardware/CanOpenNodeEmulator.h"
#include "support/hardware/QtxModuleEmulator.h"
#include "support/hardware/TestCanBus.h"

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

using Zorvan::Hardware::AxisModuleCanOpen;
using Zorvan::Hardware::CanId;
using Zorvan::Hardware::HardwareProtocol;
using Zorvan::Hardware::HardwareProtocolCANopen;

namespace {

double g_QtxMeanSeconds = 0; // the QTX cycle's mean of this run

double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One cycle per iteration, reported per cycle with the emulator's share of
// the bus subtracted.
template <typename Cycle>
void MeasureCycles(benchmark::State& state, ZorvanTest::TestCanBus& bus, Cycle cycle)
{
    using Clock = std::chrono::steady_clock;
    bus.SetMeterHook(true);
    double worst = 0, own = 0, emulator = 0;
    std::size_t allocations = 0;
    for (auto _ : state) {
        ZorvanTest::AllocationCounter counter;
        const auto hookBefore = bus.HookTime();
        const auto wallStart = Clock::now();
        const double cpuStart = ThreadSeconds();
        cycle();
        const double cpu = ThreadSeconds() - cpuStart;
        const double wall = std::chrono::duration<double>(Clock::now() - wallStart).count();
        const double hook = std::chrono::duration<double>(bus.HookTime() - hookBefore).count();
        allocations += counter.Count();
        // The emulator's part of the cycle's CPU is its part of the cycle's
        // time on this thread.
        const double share = wall > 0 ? std::clamp(hook / wall, 0.0, 1.0) : 0.0;
        const double ours = cpu * (1.0 - share);
        own += ours;
        emulator += cpu * share;
        worst = std::max(worst, ours);
        state.SetIterationTime(ours);
    }
    const double cycles = static_cast<double>(state.iterations());
    state.counters["worst_ns"] = worst * 1e9;
    state.counters["emulator_ns"] = cycles > 0 ? emulator / cycles * 1e9 : 0;
    state.counters["allocs_per_cycle"] = cycles > 0 ? static_cast<double>(allocations) / cycles : 0;
    state.counters["mean_s"] = cycles > 0 ? own / cycles : 0;
}

// This cycle's set-points: a ramp on every joint and one output toggled.
void NextSetPoints(DataTypes::RobotState& robot, unsigned& step)
{
    for (unsigned j = 0; j < 6; ++j)
        robot.targetJointPos[j] = static_cast<float>(step % 1000) * 0.01f * static_cast<float>(j + 1);
    robot.dOuts[20 + step % 16] = !robot.dOuts[20 + step % 16];
    ++step;
}

void QtxExchange(benchmark::State& state)
{
    auto bus = std::make_shared<ZorvanTest::TestCanBus>();
    bus->SetRecordSent(false);
    ZorvanTest::QtxModuleEmulator emulator(*bus);
    Zorvan::Hardware::HardwareProtocolQTXCANV2 qtx(bus, Zorvan::Hardware::QTXCANVersion::V2);
    qtx.SetWaitFunction([](std::chrono::nanoseconds, Zorvan::Hardware::HardwareProtocolQTXCANV2::WaitKind) {});
    tinyxml2::XMLDocument robotFile;
    robotFile.Parse(ZorvanBench::QtxRobot);
    qtx.ReadConfig(robotFile);
    qtx.AddDIOModule(Zorvan::Hardware::DeviceID(0x200u), 8, 8, -1);
    qtx.AddDIOModule(Zorvan::Hardware::DeviceID(0x210u), 8, 8, -1);
    for (unsigned id = 0x10; id <= 0x60; id += 0x10)
        emulator.AddAxis(id);
    emulator.AddDigitalIO(0x200);
    emulator.AddDigitalIO(0x210);
    qtx.Connect();
    qtx.EnableMotors(true);

    DataTypes::RobotState robot;
    robot.velocityOverride = 100;
    HardwareProtocol::DigitalValues inputs{};
    HardwareProtocol::ErrorCodes codes{};
    std::string errorText, errorShort;
    unsigned step = 0;
    auto cycle = [&] {
        NextSetPoints(robot, step);
        qtx.SetDigitalOutputs(robot.dOuts);
        qtx.SetJoints(robot);
        qtx.GetJoints(&robot);
        qtx.SendSync();
        qtx.GetErrorCodes(codes);
        qtx.GetErrorShort(errorShort, errorText);
        qtx.GetDigitalInputs(inputs);
    };
    for (int n = 0; n < 500; ++n) // the callers' strings at their size, every request once
        cycle();
    if (!qtx.IsMotorsEnabled())
        state.SkipWithError(("axes not enabled: " + errorShort).c_str());
    MeasureCycles(state, *bus, cycle);
    g_QtxMeanSeconds = state.counters["mean_s"];
    benchmark::DoNotOptimize(inputs);
}

constexpr const char* CanOpenRobot = R"(<Robot>
  <BusConfiguration CycleTimeMS="20" GapMS="0" SyncGapMS="0" UsePDOs="%s">
    <Joints NrOfJoints="6"/>
    <Joint0 ID="5" GearScale="1000" GearZero="500"/><Joint1 ID="6" GearScale="1000" GearZero="0"/>
    <Joint2 ID="7" GearScale="1000" GearZero="0"/><Joint3 ID="8" GearScale="1000" GearZero="0"/>
    <Joint4 ID="9" GearScale="1000" GearZero="0"/><Joint5 ID="10" GearScale="1000" GearZero="0"/>
  </BusConfiguration>
  <Referencing Mandatory="false"/>
</Robot>)";

void CanOpenExchange(benchmark::State& state)
{
    const bool pdo = state.range(0) != 0;
    auto bus = std::make_shared<ZorvanTest::TestCanBus>();
    bus->SetRecordSent(false);
    ZorvanTest::CanOpenNodeEmulator emulator(*bus);
    HardwareProtocolCANopen protocol(bus, AxisModuleCanOpen::CSP);
    protocol.SetWaitFunction([](std::chrono::nanoseconds) {});
    char text[1024];
    std::snprintf(text, sizeof text, CanOpenRobot, pdo ? "true" : "false");
    tinyxml2::XMLDocument robotFile;
    robotFile.Parse(text);
    protocol.ReadConfig(robotFile);
    protocol.AddDIOModule(CanId(20u), 8, 8, -1);
    protocol.AddDIOModule(CanId(21u), 8, 8, -1);
    for (unsigned node = 5; node <= 10; ++node)
        emulator.AddDrive(node);
    emulator.AddDigitalIO(20, 1, 1);
    emulator.AddDigitalIO(21, 1, 1);
    emulator.SetInputs(21, 0x5A);
    protocol.Connect();
    protocol.EnableMotors(true);

    DataTypes::RobotState robot;
    HardwareProtocol::DigitalValues inputs{};
    HardwareProtocol::ErrorCodes codes{};
    std::string errorText, errorShort;
    unsigned step = 0;
    auto cycle = [&] {
        NextSetPoints(robot, step);
        protocol.SetDigitalOutputs(robot.dOuts);
        protocol.SetJoints(robot);
        protocol.GetJoints(&robot);
        protocol.SendSync();
        protocol.GetErrorCodes(codes);
        protocol.GetErrorShort(errorShort, errorText);
        protocol.GetDigitalInputs(inputs);
    };
    for (int n = 0; n < 500; ++n) // the callers' strings at their size, every request once
        cycle();
    if (errorShort != "operation_enabled" || emulator.Position(10) == 0)
        state.SkipWithError(("drives not following: " + errorShort).c_str());
    MeasureCycles(state, *bus, cycle);
    if (g_QtxMeanSeconds > 0)
        state.counters["vs_qtx"] = state.counters["mean_s"] / g_QtxMeanSeconds;
    benchmark::DoNotOptimize(inputs);
}

} // namespace

BENCHMARK(QtxExchange)->UseManualTime();
BENCHMARK(CanOpenExchange)->Arg(1)->Arg(0)->ArgName("pdo")->UseManualTime();
