// The sensor hub's cycle step and the simulated contour, each beside a bare
// peer of the same work in the same run:
// - UpdateRangeScan with the scanner active, without a new scan
//   ("allocs_per_cycle" over 1000 untimed cycles) and with a new
//   1000-point scan waiting each time, beside a bare vector copy under a
//   std::shared_mutex held exclusively;
// - one simulated scan (1000 rays) against 10, 100 and 1000 walls beside a
//   bare ray-segment intersection loop of the same count, with the same
//   normal draw per crossing;
// - the longest GetData and UpdatePose call on the control cycle's side
//   while the simulation thread computes 1000-wall scans, beside one copy
//   of a 1000-point vector.
// Each reports the mean and the worst call ("worst_us" or "worst_ns").

#include "platform/SensorMaster.h"
#include "platform/sensors/SensorClientContour.h"

#include "TimeBatches.h"
#include "config/StateSingleton.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using DataTypes::Vector3;
using Zorvan::Sensors::LidarNode;

// 1000 scanner nodes 1 to 9 m away, all inside the default range.
std::vector<LidarNode> Revolution()
{
    std::vector<LidarNode> nodes(1000);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].angle_z_q14 = static_cast<std::uint16_t>(i * 65536 / nodes.size());
        nodes[i].dist_mm_q2 = static_cast<std::uint32_t>(4000 + (i * 37) % 32000);
    }
    return nodes;
}

void ActiveScanner(Zorvan::SensorMaster& hub)
{
    Zorvan::Sensors::LidarConfiguration c;
    c.rangeLow = 0.3f;
    c.rangeHigh = 10.0f;
    hub.m_Lidar.Init(c);
    hub.m_Lidar.SetNodes(Revolution());
    hub.m_LidarActive = true;
}

void UpdateRangeScanIdle(benchmark::State& state)
{
    Zorvan::SensorMaster hub;
    ActiveScanner(hub);
    hub.m_Lidar.ComputePoints();
    hub.UpdateRangeScan();
    {
        ZorvanTest::AllocationCounter counter;
        for (int i = 0; i < 1000; ++i)
            hub.UpdateRangeScan();
        state.counters["allocs_per_cycle"] = static_cast<double>(counter.Count()) / 1000.0;
    }
    ZorvanBench::TimeBatches(state, 1, [&](int) { hub.UpdateRangeScan(); });
}

void UpdateRangeScanNewScan(benchmark::State& state)
{
    Zorvan::SensorMaster hub;
    ActiveScanner(hub);
    ZorvanBench::CallTimer timer;
    for (auto _ : state) {
        hub.m_Lidar.ComputePoints(); // untimed: the scanning thread's work
        timer.Time(state, [&] { hub.UpdateRangeScan(); });
    }
    timer.Report(state);
}

// The same untimed scanner work before each copy, so that both copies find
// the caches alike.
void BareGuardedCopy(benchmark::State& state)
{
    Zorvan::SensorMaster other;
    ActiveScanner(other);
    std::vector<Vector3> source, target;
    std::shared_mutex lock;
    ZorvanBench::CallTimer timer;
    for (auto _ : state) {
        other.m_Lidar.ComputePoints();
        bool fresh = false;
        other.m_Lidar.GetLatestScan(source, fresh);
        timer.Time(state, [&] {
            std::unique_lock guard(lock);
            target.assign(source.begin(), source.end());
        });
        benchmark::DoNotOptimize(target.data());
    }
    timer.Report(state);
}

// A scratch map of that many walls: short segments on rings 1 to 9 m out.
std::string WallMap(int walls)
{
    static const fs::path root = fs::temp_directory_path() / "zorvan_bench_sensor_hub";
    fs::create_directories(root / "Data/Maps");
    Zorvan::StateSingleton::Instance().m_RootPath = root;
    const std::string name = "walls" + std::to_string(walls);
    std::ofstream map(root / "Data/Maps" / (name + ".xml"));
    map << "<Map>\n";
    for (int i = 0; i < walls; ++i) {
        const double a = i * 2 * M_PI / walls;
        const double r = 1.0 + (i % 9);
        const double b = a + 2 * M_PI / walls;
        map << "<WallSegment sx=\"" << r * std::cos(a) << "\" sy=\"" << r * std::sin(a) << "\" ex=\"" << r * std::cos(b)
            << "\" ey=\"" << r * std::sin(b) << "\"/>\n";
    }
    map << "</Map>\n";
    return name;
}

void SimulatedScan(benchmark::State& state)
{
    Zorvan::Sensors::SensorClientContour client;
    client.Init("bench", "", 0, true, WallMap(static_cast<int>(state.range(0))));
    ZorvanBench::CallTimer timer;
    for (auto _ : state)
        timer.Time(state, [&] { client.SimulateScan(); });
    timer.Report(state);
    state.counters["walls"] = static_cast<double>(client.CountWalls());
}

// The peer: the same rays against the same segments, nearest crossing with
// a normal draw per crossing, without the client.
void BareRaySegments(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    struct Segment {
        float x1, y1, x2, y2;
    };
    std::vector<Segment> walls;
    for (int i = 0; i < count; ++i) {
        const double a = i * 2 * M_PI / count, b = a + 2 * M_PI / count, r = 1.0 + (i % 9);
        walls.push_back({static_cast<float>(r * std::cos(a)), static_cast<float>(r * std::sin(a)),
                         static_cast<float>(r * std::cos(b)), static_cast<float>(r * std::sin(b))});
    }
    std::mt19937 generator(1);
    std::normal_distribution<double> noise(0.0, 0.008);
    std::vector<Vector3> scan;
    scan.reserve(1000);
    ZorvanBench::CallTimer timer;
    for (auto _ : state) {
        timer.Time(state, [&] {
            scan.clear();
            for (int i = 0; i < 1000; ++i) {
                const float angle = static_cast<float>(i * 0.36 * M_PI / 180.0);
                const float x2 = std::cos(angle) * 1000.0f, y2 = std::sin(angle) * 1000.0f;
                float nearest = 1e30f;
                for (const Segment& w : walls) {
                    const float d = (0 - x2) * (w.y1 - w.y2) - (0 - y2) * (w.x1 - w.x2);
                    if (d == 0.0f)
                        continue;
                    const float t = ((0 - w.x1) * (w.y1 - w.y2) - (0 - w.y1) * (w.x1 - w.x2)) / d;
                    const float u = -((0 - x2) * (0 - w.y1) - (0 - y2) * (0 - w.x1)) / d;
                    if (!(t >= 0 && t <= 1 && u >= 0 && u <= 1))
                        continue;
                    const float range = t * 1000.0f * static_cast<float>(1.0 + noise(generator));
                    nearest = std::min(nearest, range);
                }
                if (nearest > 0.02f && nearest < 10.0f)
                    scan.push_back({nearest * std::cos(angle), nearest * std::sin(angle), 0.0f});
            }
        });
        benchmark::DoNotOptimize(scan.data());
    }
    timer.Report(state);
}

// The control cycle's calls into a client whose thread computes 1000-wall
// scans meanwhile.
void CycleCallsDuringScans(benchmark::State& state)
{
    Zorvan::Sensors::SensorClientContour client;
    client.Init("bench", "", 0, true, WallMap(1000));
    client.Start();
    std::vector<Vector3> points;
    points.reserve(1000);
    float x = 0;
    ZorvanBench::CallTimer timer;
    for (auto _ : state) {
        x += 1e-4f;
        bool fresh = false;
        timer.Time(state, [&] {
            client.UpdatePose(DataTypes::Pose(x, 0, 0));
            client.GetData(points, fresh);
        });
    }
    client.Stop();
    timer.Report(state);
}

void BareVectorCopy(benchmark::State& state)
{
    std::vector<Vector3> source(1000, Vector3{1, 2, 0}), target;
    target.reserve(1000);
    ZorvanBench::CallTimer timer;
    for (auto _ : state) {
        source[0].x += 1e-6f;
        timer.Time(state, [&] { target = source; });
        benchmark::DoNotOptimize(target.data());
    }
    timer.Report(state);
}

} // namespace

BENCHMARK(UpdateRangeScanIdle)->UseManualTime();
BENCHMARK(UpdateRangeScanNewScan)->UseManualTime();
BENCHMARK(BareGuardedCopy)->UseManualTime();
BENCHMARK(SimulatedScan)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();
BENCHMARK(BareRaySegments)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();
BENCHMARK(CycleCallsDuringScans)->UseManualTime()->MinTime(1.0);
BENCHMARK(BareVectorCopy)->UseManualTime();
