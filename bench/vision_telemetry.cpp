// The cloud telemetry: one SendData pass with an unchanged set (collection
// of the twelve texts and the comparison; nothing is published) beside the
// publication of twelve prebuilt texts through PublishMessage to a local
// mosquitto in the same run ("ratio" = pass / publication, want <= 0.5),
// with the heap allocations of a pass; and TranslateHwError of a 60-character
// text beside the literal form that builds and applies one std::regex per
// step ("ratio" = ours / regex, want <= 0.1).

#include "config/StateSingleton.h"
#include "hardware/simulation/HardwareProtocolSimulation.h"
#include "vision/CloudTelemetry.h"
#include "vision/MqttBrokerRig.h"
#include "vision/MqttClient.h"

#include "support/AllocationCounter.h"
#include "support/FakeClock.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reports the same error texts and axis count on each call, so what is collected from it does not
// change between passes.
class Protocol : public Zorvan::Hardware::HardwareProtocolSimulation {
public:
    Protocol() : HardwareProtocolSimulation(0, 0) {}
    void GetError(std::string& text, std::string& shortText) override
    {
        text = "Status: _MNE A1 _LAG A2";
        shortText = "MNE";
    }
    unsigned GetRobotAxisCount() const override { return 6; }
};

// The robot as the client sees it. The program list is filled once in the constructor and then
// only handed out within a copy of the snapshot, so successive passes read equal state.
class Robot : public Zorvan::Cloud::CloudRobotLink {
public:
    Robot()
    {
        auto list = std::make_shared<Zorvan::Programs::ProgramList>();
        list->emplace_back("Demo/pick.xml");
        list->back().m_Commands.resize(40);
        list->emplace_back("sub.xml");
        m_State = {"Demo/pick.xml", list, 0, 12};
    }
    std::shared_ptr<Zorvan::Hardware::HardwareProtocol> GetHardwareProtocol() const override { return m_Protocol; }
    std::string GetRobotType() const override { return "Arms/ArmX"; }
    Zorvan::Cloud::ProgramSnapshot GetProgramState() const override { return m_State; }
    std::shared_ptr<Protocol> m_Protocol = std::make_shared<Protocol>();
    Zorvan::Cloud::ProgramSnapshot m_State;
};

// Runs SendData on this thread while the client's own updater is held in its sleep, and times
// twelve publications right after each pass, so that a change in machine load falls on both sides.
void BM_UnchangedPassBesidePublication(benchmark::State& state)
{
    ZorvanTest::TempDir folder{"telemetrybench"};
    ZorvanTest::MqttBroker broker{folder};
    broker.Start();
    Zorvan::StateSingleton::Instance().m_BinaryPath = folder.Path();
    // The broker's own CA goes into the folder set as the binary path before the client is
    // enabled, because the connection is made over ssl.
    std::filesystem::copy_file(broker.CA(), folder / "ISRG_Root_X1.pem",
                               std::filesystem::copy_options::overwrite_existing);
    ZorvanTest::FakeClock clock;
    // The updater parks in its first pause: the passes below are the only ones.
    std::mutex mutex;
    // The sleep callback holds references to the mutex, this condition and the flag. They are
    // declared before the client so that they are destroyed after it.
    std::condition_variable done;
    bool finished = false;
    Zorvan::Cloud::MqttClient client(nullptr);
    client.SetRobotLink(std::make_shared<Robot>());
    client.SetServerURI("ssl://localhost:" + std::to_string(broker.Port()));
    client.SetClientId("bench-7");
    client.SetCredentials(ZorvanTest::MqttBroker::User, ZorvanTest::MqttBroker::Password);
    client.SetClock(clock.Function());
    // Ignores the requested pause and blocks until the flag is set; from then on it returns at
    // once. The predicate also covers spurious wakeups and a notification sent before the wait
    // began.
    client.SetSleep([&](std::chrono::milliseconds) {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished; });
    });
    client.SetEnabled(true);
    // Measured on the real steady clock: nothing here advances the fake one, so a deadline taken
    // from it would not pass.
    const auto deadline = Clock::now() + 30s;
    while (!client.IsConnected() && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    client.SendData(); // the first set goes out; the others are equal

    // Built before the loop so that the publication time holds no formatting; index 2, for
    // example, gives "prebuilt text 2469134".
    std::array<std::string, 12> texts;
    for (std::size_t i = 0; i < texts.size(); ++i)
        texts[i] = "prebuilt text " + std::to_string(i * 1234567);
    const std::string topic = "user/robotuser/robot/bench-7/Status/Bench";
    double pass = 0, publication = 0, worstPass = 0;
    std::size_t allocations = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        {
            // The count is read right after SendData, inside this block, so allocations made by
            // the publications below stay out of it.
            ZorvanTest::AllocationCounter counter;
            client.SendData();
            allocations += counter.Count();
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        pass += seconds;
        worstPass = std::max(worstPass, seconds);
        start = Clock::now();
        for (const std::string& text : texts)
            client.PublishMessage(topic, text, 0, false);
        publication += std::chrono::duration<double>(Clock::now() - start).count();
    }
    {
        // Set under the mutex so that the change cannot fall between the updater's check of the
        // flag and its wait, where the notification would be lost.
        std::lock_guard lock(mutex);
        finished = true;
    }
    done.notify_all();
    // Comes after the wakeup, so the updater is no longer held in the sleep callback when the
    // client is disabled.
    client.SetEnabled(false);
    const auto n = static_cast<double>(state.iterations());
    // Turns summed seconds into microseconds per pass: 0.02 s over 2000 passes is 10.
    state.counters["pass_us"] = pass / n * 1e6;
    state.counters["worst_pass_us"] = worstPass * 1e6;
    state.counters["publish12_us"] = publication / n * 1e6;
    state.counters["allocs_per_pass"] = static_cast<double>(allocations) / n;
    // Both sums cover the same iterations, so the count cancels out; below 1 the pass is the
    // cheaper side.
    state.counters["ratio"] = pass / publication;
}
BENCHMARK(BM_UnchangedPassBesidePublication)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Both forms translate the same text in turn within each iteration, and each keeps its own sum, so
// the ratio compares them under the same conditions.
void BM_TranslateBesideExpressions(benchmark::State& state)
{
    const std::string text = "Status: A1 _MNE A2 _VLAG A3 _LAG A4 _COM E1 NotConnected _OC";
    double ours = 0, theirs = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        // Keeps the compiler from dropping a call whose result is otherwise unused.
        benchmark::DoNotOptimize(Zorvan::Cloud::TranslateHwError(text));
        ours += std::chrono::duration<double>(Clock::now() - start).count();
        start = Clock::now();
        benchmark::DoNotOptimize(Zorvan::Cloud::TranslateHwErrorByExpressions(text));
        theirs += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_us"] = ours / n * 1e6;
    state.counters["regex_us"] = theirs / n * 1e6;
    state.counters["ratio"] = ours / theirs;
    state.counters["text_length"] = static_cast<double>(text.size());
}
BENCHMARK(BM_TranslateBesideExpressions)->Iterations(2000)->Unit(benchmark::kMicrosecond);

} // namespace

// Supplies main, which runs the benchmarks registered above; a program can hold only one.
BENCHMARK_MAIN();
