// One cyclic exchange of the CANopen protocol for six CSP drives and two
// I/O modules, in PDO and in SDO mode: SetDigitalOutputs, SetJoints,
// GetJoints, SendSync (the drives' transmit PDOs, or the SDO answers, are
// decoded through the real receive path on the same thread), GetErrorCodes,
// GetErrorShort and GetDigitalInputs; beside the QTX exchange for six axes
// and two I/O modules in the same run. Each benchmark iteration is one
// whole polling window of 121 cycles, so the staggered status requests
// count as often as they occur. Reported per cycle: thread CPU time (the
// protocol's pauses go to a wait function that does nothing, so they do
// not count), mean as the iteration time and the slowest cycle
// ("worst_ns"), heap allocations ("allocs_per_cycle", expected 0), and for
// CANopen the ratio to the QTX mean of the same run ("vs_qtx").

#include "hardware/canopen/HardwareProtocolCANopen.h"
#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include "bench/QtxBenchRobot.h"
#include "support/AllocationCounter.h"
#include "support/hardware/QtxModuleEmulator.h"
#include "support/hardware/TestCanBus.h"

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>

using Zorvan::Hardware::AxisModuleCanOpen;
using Zorvan::Hardware::CanId;
using Zorvan::Hardware::CanMessage;
using Zorvan::Hardware::HardwareProtocol;
using Zorvan::Hardware::HardwareProtocolCANopen;

namespace {

constexpr int Window = 121;
double g_QtxMeanSeconds = 0; // the QTX exchange's mean of this run

double ThreadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Runs `cycle` in windows of 121 and reports per cycle.
template <typename Cycle>
void MeasureWindows(benchmark::State& state, Cycle cycle)
{
    double worst = 0;
    double total = 0;
    std::size_t allocations = 0;
    std::int64_t cycles = 0;
    for (auto _ : state) {
        double window = 0;
        for (int n = 0; n < Window; ++n) {
            ZorvanTest::AllocationCounter counter;
            const double start = ThreadSeconds();
            cycle();
            const double seconds = ThreadSeconds() - start;
            allocations += counter.Count();
            window += seconds;
            worst = std::max(worst, seconds);
        }
        cycles += Window;
        total += window;
        state.SetIterationTime(window / Window);
    }
    state.counters["worst_ns"] = worst * 1e9;
    state.counters["allocs_per_cycle"] =
        cycles > 0 ? static_cast<double>(allocations) / static_cast<double>(cycles) : 0;
    state.counters["mean_s"] = cycles > 0 ? total / static_cast<double>(cycles) : 0;
}

void QtxExchange(benchmark::State& state)
{
    auto bus = std::make_shared<ZorvanTest::TestCanBus>();
    bus->SetRecordSent(false);
    ZorvanTest::QtxModuleEmulator emulator(*bus);
    Zorvan::Hardware::HardwareProtocolQTXCANV2 qtx(bus, Zorvan::Hardware::QTXCANVersion::V2);
    tinyxml2::XMLDocument robot;
    robot.Parse(ZorvanBench::QtxRobot);
    qtx.ReadConfig(robot);
    qtx.AddDIOModule(Zorvan::Hardware::DeviceID(0x200u), 8, 8, -1);
    qtx.AddDIOModule(Zorvan::Hardware::DeviceID(0x210u), 8, 8, -1);
    for (unsigned id = 0x10; id <= 0x60; id += 0x10)
        emulator.AddAxis(id);
    emulator.AddDigitalIO(0x200);
    emulator.AddDigitalIO(0x210);
    qtx.Connect();

    DataTypes::RobotState robot_state;
    robot_state.velocityOverride = 100;
    HardwareProtocol::DigitalValues inputs{};
    HardwareProtocol::ErrorCodes codes{};
    std::string errorText, errorShort;
    unsigned step = 0;
    auto cycle = [&] {
        for (unsigned j = 0; j < 6; ++j)
            robot_state.targetJointPos[j] = static_cast<float>(step % 1000) * 0.01f * static_cast<float>(j + 1);
        robot_state.dOuts[20 + step % 16] = !robot_state.dOuts[20 + step % 16];
        ++step;
        qtx.SetDigitalOutputs(robot_state.dOuts);
        qtx.SetJoints(robot_state);
        qtx.GetJoints(&robot_state);
        qtx.SendSync();
        qtx.GetErrorCodes(codes);
        qtx.GetErrorShort(errorShort, errorText);
        qtx.GetDigitalInputs(inputs);
    };
    for (int n = 0; n < 3 * Window; ++n)
        cycle();
    MeasureWindows(state, cycle);
    g_QtxMeanSeconds = state.counters["mean_s"];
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

// The nodes' side without an emulator of its own state (which would
// allocate): on SYNC the transmit PDOs of six enabled CSP drives and two I/O
// modules, to every SDO request its answer; all through the bus's receive
// path on the sending thread.
class BenchNodes {
public:
    explicit BenchNodes(ZorvanTest::TestCanBus& bus) : m_Bus(bus)
    {
        bus.SetSendHook([this](const CanMessage& frame) { OnFrame(frame); });
    }
    ~BenchNodes() { m_Bus.SetSendHook(nullptr); }

private:
    void Send(unsigned id, std::array<std::uint8_t, 8> bytes, unsigned length)
    {
        m_Bus.Inject(CanMessage(CanId(id), length, bytes.data(), m_Bus.Now()));
    }
    void OnFrame(const CanMessage& frame)
    {
        const int id = frame.GetId().GetValue();
        if (id == 0x80) {
            ++m_Syncs;
            for (unsigned node = 5; node <= 10; ++node) {
                Send(0x180 + node, {0x37, 0x02, static_cast<std::uint8_t>(m_Syncs), 0x10, 0, 0, 0, 0x08}, 8);
                if (m_Syncs % 20 == 0) {
                    Send(0x280 + node, {0x24, 0x5E, 0, 0, 0x63, 0x01, 0, 0}, 8);
                    Send(0x380 + node, {0xB8, 0x0B, 0, 0, 0x60, 0xF0, 0xFF, 0xFF}, 8);
                }
            }
            Send(0x194, {static_cast<std::uint8_t>(m_Syncs)}, 1);
            Send(0x195, {0x5A}, 1);
        } else if (id > 0x600 && id < 0x680 && frame.GetLength() == 8) {
            const bool upload = frame[0] == 0x40;
            const bool status = upload && frame[1] == 0x41 && frame[2] == 0x60;
            Send(static_cast<unsigned>(id - 0x80),
                 {static_cast<std::uint8_t>(upload ? 0x4B : 0x60), frame[1], frame[2], frame[3],
                  static_cast<std::uint8_t>(status ? 0x37 : 0), static_cast<std::uint8_t>(status ? 0x02 : 0), 0, 0},
                 8);
        }
    }
    ZorvanTest::TestCanBus& m_Bus;
    unsigned m_Syncs = 0;
};

void CanOpenExchange(benchmark::State& state)
{
    const bool pdo = state.range(0) != 0;
    auto bus = std::make_shared<ZorvanTest::TestCanBus>();
    bus->SetRecordSent(false);
    BenchNodes nodes(*bus);
    HardwareProtocolCANopen protocol(bus, AxisModuleCanOpen::CSP);
    protocol.SetWaitFunction([](std::chrono::nanoseconds) {});
    char text[1024];
    std::snprintf(text, sizeof text, CanOpenRobot, pdo ? "true" : "false");
    tinyxml2::XMLDocument robot;
    robot.Parse(text);
    protocol.ReadConfig(robot);
    protocol.AddDIOModule(CanId(20u), 8, 8, -1);
    protocol.AddDIOModule(CanId(21u), 8, 8, -1);
    bus->Connect();
    const auto modules = protocol.GetModules();
    modules->ForEachModule(
        [](AxisModuleCanOpen& drive) {
            drive.m_TargetProfile.store(AxisModuleCanOpen::CSP);
            drive.m_ControlWord.store(0x0F);
            drive.StoreStatusWord(0x0237);
            drive.m_ErrorCode.store(Zorvan::Hardware::JointErrorCode::NoError);
        },
        [](Zorvan::Hardware::DigitalIOModuleCanOpen& module) {
            module.m_InputBytes.store(1);
            module.m_OutputBytes.store(1);
        });

    DataTypes::RobotState robot_state;
    HardwareProtocol::DigitalValues inputs{};
    HardwareProtocol::ErrorCodes codes{};
    std::string errorText, errorShort;
    unsigned step = 0;
    auto cycle = [&] {
        for (unsigned j = 0; j < 6; ++j)
            robot_state.targetJointPos[j] = static_cast<float>(step % 1000) * 0.01f * static_cast<float>(j + 1);
        robot_state.dOuts[20 + step % 16] = !robot_state.dOuts[20 + step % 16];
        ++step;
        protocol.SetDigitalOutputs(robot_state.dOuts);
        protocol.SetJoints(robot_state);
        protocol.GetJoints(&robot_state);
        protocol.SendSync();
        protocol.GetErrorCodes(codes);
        protocol.GetErrorShort(errorShort, errorText);
        protocol.GetDigitalInputs(inputs);
    };
    for (int n = 0; n < 3 * Window; ++n) // the callers' strings at their size, every request once
        cycle();
    protocol.GetErrorShort(errorShort, errorText);
    if (errorShort != "operation_enabled")
        state.SkipWithError(("drives not running: " + errorShort).c_str());
    MeasureWindows(state, cycle);
    if (g_QtxMeanSeconds > 0)
        state.counters["vs_qtx"] = state.counters["mean_s"] / g_QtxMeanSeconds;
    benchmark::DoNotOptimize(inputs);
}

} // namespace

BENCHMARK(QtxExchange)->UseManualTime();
BENCHMARK(CanOpenExchange)->Arg(1)->Arg(0)->ArgName("pdo")->UseManualTime();
