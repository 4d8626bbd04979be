// The status display and the gamepad on the main loop's side:
// - building a position frame, and one writer pass to a pseudo-terminal
//   panel that reads everything;
// - the main loop's SetValues while a writer sends frames as fast as it can,
//   once with a panel that reads and once with a panel that has stopped
//   reading (the writer never holds the lock across write, so both should
//   look alike);
// - the gamepad's evaluation per main-loop pass (nine GetJogValues calls).
// Each reports the mean, the slowest batch per call ("worst_ns") and the
// heap allocations per call ("allocs").

#include "app/Display4DS.h"
#include "app/Display4DSFrames.h"
#include "app/Gamepad.h"
#include "app/GamepadActions.h"

#include "bench/TimeBatches.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <tinyxml2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

using Zorvan::Display4DS;
using ZorvanBench::TimeBatches;
namespace Frames = Zorvan::Display4DSFrames;
namespace Pad = Zorvan::PkgJoystick;

namespace {

// The panel's side of a pseudo-terminal pair.
class Panel {
public:
    Panel()
    {
        char name[256] = {};
        if (::openpty(&m_Master, &m_Slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        m_Name = name;
        termios raw{};
        ::tcgetattr(m_Slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(m_Slave, TCSANOW, &raw);
        ::fcntl(m_Master, F_SETFL, ::fcntl(m_Master, F_GETFL) | O_NONBLOCK);
        const std::uint8_t start[2] = {0xFF, 0x00};
        (void)!::write(m_Master, start, sizeof start);
    }
    ~Panel()
    {
        StopReading();
        ::close(m_Master);
        ::close(m_Slave);
    }
    const std::string& Path() const { return m_Name; }
    // A thread that reads whatever the controller sends.
    void StartReading()
    {
        m_Reading = true;
        m_Reader = std::thread([this] {
            std::uint8_t buffer[4096];
            while (m_Reading) {
                if (::read(m_Master, buffer, sizeof buffer) <= 0)
                    std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        });
    }
    void StopReading()
    {
        m_Reading = false;
        if (m_Reader.joinable())
            m_Reader.join();
    }

private:
    int m_Master = -1;
    int m_Slave = -1;
    std::string m_Name;
    std::atomic<bool> m_Reading{false};
    std::thread m_Reader;
};

DataTypes::RobotState SampleState()
{
    DataTypes::RobotState s;
    for (int i = 0; i < 9; ++i) {
        s.targetJointPos[i] = 12.5f * static_cast<float>(i) - 40.0f;
        s.temperatureBoard[i] = 30.0f + static_cast<float>(i);
    }
    s.supplyVoltage = 24100;
    s.currentAll = 3200;
    s.velocityOverride = 80.0f;
    s.programName = "Palletise.xml";
    s.hardwareStateString = "NoError";
    s.dOuts[22] = true;
    return s;
}

// A display connected to the panel, its own threads stopped so that the
// benchmark runs the passes.
std::unique_ptr<Display4DS> Connected(Panel& panel)
{
    auto display = std::make_unique<Display4DS>();
    display->SetPortSleep([](std::chrono::milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
    if (!display->Connect(panel.Path()))
        throw std::runtime_error("the panel did not answer");
    display->StopUpdater();
    display->SetValues(SampleState());
    return display;
}

void ReportAllocations(benchmark::State& state, std::size_t allocations)
{
    state.counters["allocs"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * ZorvanBench::kBatch);
}

void DisplayPositionFrame(benchmark::State& state)
{
    Frames::PanelValues values;
    values.jointPositions = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    Frames::PositionFrame frame;
    std::size_t allocations = 0;
    {
        ZorvanTest::AllocationCounter counter;
        TimeBatches(state, 64, [&](int i) {
            Frames::BuildPositionFrame(values, 24000 + i, 3000, frame);
            benchmark::DoNotOptimize(frame);
        });
        allocations = counter.Count();
    }
    ReportAllocations(state, allocations);
}
BENCHMARK(DisplayPositionFrame)->UseManualTime();

void DisplayWriterPass(benchmark::State& state)
{
    Panel panel;
    auto display = Connected(panel);
    panel.StartReading();
    std::size_t allocations = 0;
    {
        ZorvanTest::AllocationCounter counter;
        TimeBatches(state, 1, [&](int) { display->WriteUpdate(); });
        allocations = counter.Count();
    }
    panel.StopReading();
    ReportAllocations(state, allocations);
}
BENCHMARK(DisplayWriterPass)->UseManualTime();

// range(0): 1 the panel reads, 0 it has stopped reading.
void DisplaySetValuesBesideWriter(benchmark::State& state)
{
    Panel panel;
    auto display = Connected(panel);
    if (state.range(0) == 1)
        panel.StartReading();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop)
            display->WriteUpdate();
    });
    const DataTypes::RobotState robotState = SampleState();
    std::size_t allocations = 0;
    {
        ZorvanTest::AllocationCounter counter;
        TimeBatches(state, 1, [&](int) { display->SetValues(robotState); });
        allocations = counter.Count();
    }
    stop = true;
    writer.join();
    panel.StopReading();
    ReportAllocations(state, allocations);
    state.SetLabel(state.range(0) == 1 ? "panel reading" : "panel stalled");
}
BENCHMARK(DisplaySetValuesBesideWriter)->Arg(1)->Arg(0)->UseManualTime();

class IdleRobot : public Pad::GamepadActions {
public:
    bool IsSimulation() const override { return true; }
    float GetOverride() const override { return 50.0f; }
    void SetOverride(float) override {}
    bool GetDOut(int) const override { return false; }
    void SetManualDOut(int, bool) override {}
    void Reset() override {}
    void EnableMotors(bool) override {}
    bool HasPlatformKinematic() const override { return false; }
    bool IsMissionRunning() const override { return false; }
    void StartMission() override {}
    void StopMission() override {}
    bool IsProgramRunning() const override { return false; }
    void StartProgram() override {}
    void StopProgram() override {}
    MotionMode GetMotionMode() const override { return MotionMode::CartBase; }
    void SetMotionMode(MotionMode) override {}
    void ToggleMotionMode() override {}
    void PlaySound(const char*, float, float) override {}
};

void GamepadEvaluatePass(benchmark::State& state)
{
    const std::filesystem::path fifo =
        std::filesystem::temp_directory_path() / ("zorvan-bench-js-" + std::to_string(::getpid()));
    ::mkfifo(fifo.c_str(), 0600);
    const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    Pad::Joystick pad(std::chrono::milliseconds(10));
    tinyxml2::XMLDocument document;
    document.Parse("<JoypadCore><Config Type=\"CSL-Wireless\"/></JoypadCore>");
    pad.FromXml(*document.RootElement());
    pad.Init(std::make_shared<IdleRobot>());
    pad.Connect(fifo.string());
    // Sticks deflected and shift held: every pass computes all four axes.
    for (const Pad::JsEvent& event :
         {Pad::JsEvent{1, 20000, Pad::EventAxis, 0}, Pad::JsEvent{2, -15000, Pad::EventAxis, 1},
          Pad::JsEvent{3, 25000, Pad::EventAxis, 5}})
        (void)!::write(writer, &event, sizeof event);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    float sum = 0;
    std::size_t allocations = 0;
    {
        ZorvanTest::AllocationCounter counter;
        TimeBatches(state, 1, [&](int) {
            for (int i = 0; i < 9; ++i)
                sum += pad.GetJogValues(i);
        });
        allocations = counter.Count();
    }
    benchmark::DoNotOptimize(sum);
    pad.Disconnect();
    ::close(writer);
    std::filesystem::remove(fifo);
    ReportAllocations(state, allocations);
}
BENCHMARK(GamepadEvaluatePass)->UseManualTime();

} // namespace
