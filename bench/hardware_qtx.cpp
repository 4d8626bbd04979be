// One cyclic exchange of the QTX protocol for a six-axis robot with two
// digital I/O modules: SetDigitalOutputs, SetJoints (encode and send eight
// frames on the in-process bus, the emulated modules answer through the
// real receive path, the replies are decoded), GetJoints, the error query
// (GetErrorShort) and GetDigitalInputs. The gap wait is 0: it is a fixed spin, not work.
// Reports the mean, the slowest cycle ("worst_ns") and the allocations per
// cycle in steady state ("allocs_per_cycle", expected 0).

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "bench/QtxBenchRobot.h"

#include "support/AllocationCounter.h"
#include "support/hardware/QtxModuleEmulator.h"
#include "support/hardware/TestCanBus.h"

#include <benchmark/benchmark.h>

#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

using Zorvan::Hardware::DeviceID;
using Zorvan::Hardware::HardwareProtocolQTXCANV2;
using Zorvan::Hardware::QTXCANVersion;

namespace {

void QtxCycle(benchmark::State& state)
{
    auto bus = std::make_shared<ZorvanTest::TestCanBus>();
    bus->SetRecordSent(false);
    ZorvanTest::QtxModuleEmulator emulator(*bus);
    HardwareProtocolQTXCANV2 qtx(bus, QTXCANVersion::V2);
    tinyxml2::XMLDocument robot;
    robot.Parse(ZorvanBench::QtxRobot);
    qtx.ReadConfig(robot);
    qtx.AddDIOModule(DeviceID(0x200u), 8, 8, -1);
    qtx.AddDIOModule(DeviceID(0x210u), 8, 8, -1);
    for (unsigned id = 0x10; id <= 0x60; id += 0x10)
        emulator.AddAxis(id);
    emulator.AddDigitalIO(0x200);
    emulator.AddDigitalIO(0x210);
    qtx.Connect();

    DataTypes::RobotState robotState;
    robotState.velocityOverride = 100;
    HardwareProtocolQTXCANV2::DigitalValues outputs{};
    HardwareProtocolQTXCANV2::DigitalValues inputs{};
    std::string errorText;
    std::string errorShort;
    unsigned step = 0;
    auto cycle = [&] {
        for (unsigned j = 0; j < 6; ++j)
            robotState.targetJointPos[j] = static_cast<float>(step % 1000) * 0.01f * static_cast<float>(j + 1);
        outputs[20 + step % 16] = !outputs[20 + step % 16];
        ++step;
        qtx.SetDigitalOutputs(outputs);
        qtx.SetJoints(robotState);
        qtx.GetJoints(&robotState);
        qtx.GetErrorShort(errorShort, errorText);
        qtx.GetDigitalInputs(inputs);
    };
    for (int n = 0; n < 300; ++n) // past the first temperature and referencing reads
        cycle();

    double worstSeconds = 0;
    std::size_t allocations = 0;
    std::int64_t cycles = 0;
    for (auto _ : state) {
        ZorvanTest::AllocationCounter counter;
        const auto start = std::chrono::steady_clock::now();
        cycle();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        allocations += counter.Count();
        ++cycles;
        worstSeconds = std::max(worstSeconds, seconds);
        state.SetIterationTime(seconds);
        benchmark::DoNotOptimize(robotState.actualJointPos);
        benchmark::DoNotOptimize(inputs);
    }
    state.counters["worst_ns"] = worstSeconds * 1e9;
    state.counters["allocs_per_cycle"] =
        cycles > 0 ? static_cast<double>(allocations) / static_cast<double>(cycles) : 0;
}

} // namespace

BENCHMARK(QtxCycle)->UseManualTime();
