// The control cycle's two navigation calls per tick (a 1000-point contour
// handed over, the map pose asked for) while the navigation thread steps
// 100 particles and a front end loads, saves and sets parameters in a loop,
// beside the same calls on a hub whose navigation is idle, in the same run.
// Counters: mean, p99 and worst call of each, and the p99 ratio.

#include "navigation/NavigationMaster.h"
#include "platform/PlatformKinematicDifferential.h"

#include "BenchDataFolder.h"
#include "support/navigation/ScanWorld.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using Zorvan::Navigation::NavigationMaster;
using ZorvanTest::Navigation::ScanWorld;

const char* const kPlatform = R"(<MobilePlatform><SLAM active="1" NrOfSLAMParticles="100" NrOfSearchParticles="100">
<FeatureExtraction/><Mapfitting/><MapPruning/></SLAM></MobilePlatform>)";

struct Stats {
    double mean = 0, p99 = 0, worst = 0;
};

Stats Summarise(std::vector<double>& us)
{
    Stats s;
    if (us.empty())
        return s;
    std::sort(us.begin(), us.end());
    for (double v : us)
        s.mean += v;
    s.mean /= static_cast<double>(us.size());
    s.p99 = us[us.size() * 99 / 100];
    s.worst = us.back();
    return s;
}

void CycleCalls(benchmark::State& state)
{
    ZorvanBench::DataFolder folder("navigation-hub");
    const std::filesystem::path root = Zorvan::StateSingleton::Instance().m_RootPath;
    std::filesystem::create_directories(root / "Data/MobilePlatforms/B");
    std::filesystem::create_directories(root / "Data/Maps");
    std::ofstream(root / "Data/MobilePlatforms/B/B.xml") << kPlatform;
    std::filesystem::copy_file(ZorvanTest::Navigation::MapFile("loop"), root / "Data/Maps/loop.xml");

    const ScanWorld world = ScanWorld::Load("loop");
    // A ring of scans along the corridor, made before timing.
    std::vector<std::vector<DataTypes::Vector3>> scans;
    std::vector<DataTypes::Pose> poses;
    for (int i = 0; i < 50; ++i) {
        poses.emplace_back(1.5f + 0.1f * static_cast<float>(i), 1.5f, 0.0f);
        scans.push_back(world.ScanAt(poses.back(), static_cast<std::uint32_t>(i + 1)).points);
    }
    auto kinematic = std::make_shared<Zorvan::MobilePlatform::PlatformKinematicDifferential>();
    NavigationMaster busy, idle;
    std::size_t next = 0;
    auto source = [&](std::vector<DataTypes::Vector3>& points, std::chrono::system_clock::time_point& stamp) {
        // Each tick a new scan: copied into the caller's buffer (no growth
        // once both buffers have the capacity).
        const auto& scan = scans[next % scans.size()];
        points.assign(scan.begin(), scan.end());
        stamp += std::chrono::milliseconds(10);
        return true;
    };
    busy.SetContourSource(source);
    idle.SetContourSource(source);
    busy.Init("B", kinematic, false);
    busy.Start();

    std::atomic<bool> done{false};
    std::thread frontEnd([&] {
        Zorvan::Navigation::SLAMParameters p;
        while (!done.load()) {
            busy.GetSLAMParameters(p);
            busy.SetSLAMParameters(p);
            busy.LoadMap("loop.xml");
            busy.SaveMapAndGrid("bench");
            busy.ClearMap();
        }
    });

    std::vector<double> ours, peer;
    DataTypes::Pose out;
    for (auto _ : state) {
        const DataTypes::Pose& pose = poses[next % poses.size()];
        const auto a = std::chrono::steady_clock::now();
        busy.UpdateScanAndPose(pose);
        benchmark::DoNotOptimize(busy.GetSensorPose(out));
        const auto b = std::chrono::steady_clock::now();
        idle.UpdateScanAndPose(pose);
        benchmark::DoNotOptimize(idle.GetSensorPose(out));
        const auto c = std::chrono::steady_clock::now();
        ++next;
        ours.push_back(std::chrono::duration<double, std::micro>(b - a).count());
        peer.push_back(std::chrono::duration<double, std::micro>(c - b).count());
        state.SetIterationTime(std::chrono::duration<double>(c - a).count());
    }
    done.store(true);
    frontEnd.join();
    busy.Shutdown();
    const Stats o = Summarise(ours), p = Summarise(peer);
    state.counters["busy_mean_us"] = o.mean;
    state.counters["busy_p99_us"] = o.p99;
    state.counters["busy_worst_us"] = o.worst;
    state.counters["idle_mean_us"] = p.mean;
    state.counters["idle_p99_us"] = p.p99;
    state.counters["idle_worst_us"] = p.worst;
    state.counters["p99_ratio"] = p.p99 > 0 ? o.p99 / p.p99 : 0.0;
}
BENCHMARK(CycleCalls)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
