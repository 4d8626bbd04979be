// Publication of the robot state: the cycle copies the working state into
// a slot no reader holds while reader threads wait for each publication and
// copy the latest slot, as the main loop, the Modbus state thread and the
// app streams do. Reports the publication time (p99 and maximum beside the
// mean), the tick's lateness on a schedule with flooding readers beside
// none, and the heap allocations per published copy (cycle) and per reader
// copy; the baseline is the same publication without readers and a bare
// state copy.

#include "robot/RobotMaster.h"

#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

void Publication(benchmark::State& state)
{
    const int readerCount = static_cast<int>(state.range(0));
    Zorvan::RobotMaster robot(0, false);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> readerAllocations{0};
    std::atomic<long> readerCopies{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < readerCount; ++r)
        readers.emplace_back([&] {
            DataTypes::RobotState copy;
            robot.UpdateRobotState(copy); // first copy may size the texts
            ZorvanTest::AllocationCounter counter;
            long copies = 0;
            while (!done.load(std::memory_order_relaxed)) {
                if (robot.WaitForNewRobotState(std::chrono::milliseconds(5))) {
                    robot.UpdateRobotState(copy);
                    ++copies;
                }
            }
            readerAllocations += counter.Count();
            readerCopies += copies;
        });

    std::vector<std::int64_t> waits;
    waits.reserve(1 << 20);
    std::size_t allocations = 0;
    double worstSeconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::size_t counted = 0;
        {
            ZorvanTest::AllocationCounter counter;
            robot.tick();
            counted = counter.Count();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        worstSeconds = std::max(worstSeconds, seconds);
        allocations += counted;
        if (waits.size() < waits.capacity())
            waits.push_back(robot.GetLastPublishWait().count());
        // Leave the readers time to copy, as a 1 ms cycle would.
        const auto next = start + std::chrono::microseconds(200);
        while (std::chrono::steady_clock::now() < next) {
        }
    }
    done = true;
    for (std::thread& reader : readers)
        reader.join();

    std::sort(waits.begin(), waits.end());
    if (!waits.empty()) {
        state.counters["publish_p99_ns"] = static_cast<double>(waits[waits.size() * 99 / 100]);
        state.counters["publish_max_ns"] = static_cast<double>(waits.back());
        double sum = 0;
        for (std::int64_t w : waits)
            sum += static_cast<double>(w);
        state.counters["publish_mean_ns"] = sum / static_cast<double>(waits.size());
    }
    state.counters["tick_worst_ns"] = worstSeconds * 1e9;
    state.counters["allocs_per_publish"] =
        static_cast<double>(allocations) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
    const long copies = readerCopies.load();
    state.counters["reader_copies"] = static_cast<double>(copies);
    state.counters["allocs_per_reader_copy"] =
        copies > 0 ? static_cast<double>(readerAllocations.load()) / static_cast<double>(copies) : 0.0;
}
BENCHMARK(Publication)->Arg(0)->Arg(8)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Tick lateness on a 1 ms schedule: the same robot master ticks first with
// no reader, then beside eight threads that copy the published state in a
// tight loop, in one run. Reports the mean and worst lateness of each phase
// and their ratios (the target: flooding readers cost the tick nothing,
// ratio <= 1.2).
struct Lateness {
    double meanUs = 0;
    double worstUs = 0;
};

Lateness TickOnSchedule(Zorvan::RobotMaster& robot, int ticks)
{
    Lateness result;
    double sum = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < ticks; ++i) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        const double lateUs =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - next).count();
        robot.tick();
        // A tick that ends past the next slot makes that one late too.
        sum += lateUs;
        result.worstUs = std::max(result.worstUs, lateUs);
    }
    result.meanUs = sum / ticks;
    return result;
}

void TickLatenessWithFloodingReaders(benchmark::State& state)
{
    constexpr int Ticks = 1000;
    Zorvan::RobotMaster robot(0, false);
    Lateness quiet, flooded;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        quiet = TickOnSchedule(robot, Ticks);
        std::atomic<bool> done{false};
        std::vector<std::thread> readers;
        for (int r = 0; r < 8; ++r)
            readers.emplace_back([&] {
                DataTypes::RobotState copy;
                while (!done.load(std::memory_order_relaxed))
                    robot.UpdateRobotState(copy);
            });
        flooded = TickOnSchedule(robot, Ticks);
        done = true;
        for (std::thread& reader : readers)
            reader.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.counters["late_mean_us_0_readers"] = quiet.meanUs;
    state.counters["late_worst_us_0_readers"] = quiet.worstUs;
    state.counters["late_mean_us_8_readers"] = flooded.meanUs;
    state.counters["late_worst_us_8_readers"] = flooded.worstUs;
    state.counters["ratio_mean"] = quiet.meanUs > 0 ? flooded.meanUs / quiet.meanUs : 0.0;
    state.counters["ratio_worst"] = quiet.worstUs > 0 ? flooded.worstUs / quiet.worstUs : 0.0;
}
BENCHMARK(TickLatenessWithFloodingReaders)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Baseline: the bare copy of a robot state, no lock.
void BareStateCopy(benchmark::State& state)
{
    DataTypes::RobotState source;
    DataTypes::RobotState target;
    for (auto _ : state) {
        source.targetJointPos[0] += 1.0f;
        target = source;
        benchmark::DoNotOptimize(target);
    }
}
BENCHMARK(BareStateCopy);

} // namespace
