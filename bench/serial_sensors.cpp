// The serial text sensors' hot paths: one data line of the time-of-flight
// ring (fields, 384 points, the cloud) beside a bare std::from_chars of 65
// fields plus 384 rotations; the track sensor's ParseMessage of one cycle's
// replies beside three bare sscanf calls; and the CPU seconds per wall
// second of the ring's reader and of the track poller on a silent device
// (a pseudo-terminal nobody writes to), "cpu_per_wall".

#include "platform/sensors/ToFSensor.h"
#include "platform/sensors/TrackingSensor.h"

#include "TimeBatches.h"

#include <benchmark/benchmark.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <pty.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using DataTypes::Vector3;

std::string RingLine(int sensor)
{
    std::string line = std::to_string(sensor);
    for (int i = 0; i < 64; ++i)
        line += "," + std::to_string(800 + 7 * i);
    return line + "\r\n";
}

void RingLine(benchmark::State& state)
{
    Zorvan::Sensors::ToFSensor tof;
    std::string lines[6];
    for (int s = 0; s < 6; ++s)
        lines[s] = RingLine(s);
    ZorvanBench::TimeBatches(state, 6, [&](int i) { benchmark::DoNotOptimize(tof.HandleBytes(lines[i])); });
}

// The bare work: 65 fields by from_chars, then 384 points by two rotations
// and a mount rotation each, copied into a cloud.
void RingLineBare(benchmark::State& state)
{
    std::string lines[6];
    for (int s = 0; s < 6; ++s)
        lines[s] = RingLine(s);
    std::vector<int> distances(384, 0);
    std::vector<Vector3> cloud(384);
    ZorvanBench::TimeBatches(state, 6, [&](int i) {
        const std::string& l = lines[i];
        const char* p = l.data();
        const char* end = p + l.size() - 2;
        int fields[65];
        for (int& f : fields) {
            p = std::from_chars(p, end, f).ptr + 1;
        }
        for (int k = 0; k < 64; ++k)
            distances[static_cast<std::size_t>(fields[0] * 64 + k)] = fields[k + 1];
        for (std::size_t z = 0; z < 384; ++z) {
            Vector3 v{static_cast<float>(distances[z]), 0, 0};
            v.RotateYDeg(static_cast<float>(z % 64 / 8) * 5.625f - 19.6875f);
            v.RotateZDeg(19.6875f - static_cast<float>(z % 8) * 5.625f);
            v.x += 93.5f;
            v.RotateZDeg(-45.0f * static_cast<float>(z / 64));
            cloud[z] = v;
        }
        benchmark::DoNotOptimize(cloud.data());
    });
}

const std::string kTrackRead = "?M\rM=1:0\r?MGT\rMGT=12:-40:0\r?MGD\rMGD=1\r";

void TrackParse(benchmark::State& state)
{
    Zorvan::Sensors::TrackingSensor track;
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        benchmark::DoNotOptimize(track.ParseMessage(kTrackRead.data(), kTrackRead.size()));
    });
}

void TrackParseBare(benchmark::State& state)
{
    const char* m = "M\rM=1:0\r";
    const char* t = "MGT\rMGT=12:-40:0\r";
    const char* d = "MGD\rMGD=1\r";
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        int a = 0, b = 0, c = 0, e = 0, f = 0, g = 0;
        benchmark::DoNotOptimize(std::sscanf(m, "M\rM=%i:%i\r", &a, &b));
        benchmark::DoNotOptimize(std::sscanf(t, "MGT\rMGT=%i:%i:%i\r", &c, &e, &f));
        benchmark::DoNotOptimize(std::sscanf(d, "MGD\rMGD=%i\r", &g));
    });
}

double ProcessCpuSeconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A silent device: the terminal end of a pseudo-terminal pair whose other
// end stays open and never writes.
template <typename Sensor>
void SilentDevice(benchmark::State& state)
{
    int master = -1;
    int slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        state.SkipWithError("no pseudo-terminal");
        return;
    }
    ::close(slave);
    Sensor sensor;
    if constexpr (std::is_same_v<Sensor, Zorvan::Sensors::ToFSensor>) {
        sensor.Init("Ring", name);
        sensor.SetTiming({{}, [](std::chrono::nanoseconds, const std::atomic<bool>&) {}});
    } else {
        sensor.Init("Track", name);
    }
    sensor.Start();
    while (!sensor.IsRunning())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double c0 = ProcessCpuSeconds();
        const auto w0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        cpu += ProcessCpuSeconds() - c0;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count();
    }
    sensor.Stop();
    ::close(master);
    state.counters["cpu_per_wall"] = wall > 0 ? cpu / wall : 0;
}

BENCHMARK(RingLine)->UseManualTime();
BENCHMARK(RingLineBare)->UseManualTime();
BENCHMARK(TrackParse)->UseManualTime();
BENCHMARK(TrackParseBare)->UseManualTime();
BENCHMARK(SilentDevice<Zorvan::Sensors::ToFSensor>)->Name("SilentDevice/Ring")->Iterations(4);
BENCHMARK(SilentDevice<Zorvan::Sensors::TrackingSensor>)->Name("SilentDevice/Track")->Iterations(4);

} // namespace
