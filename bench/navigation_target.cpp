// Target-marker detection runs in the control cycle (the target-alignment
// command calls ComputeErrorPose on every newer contour): its time on a
// scan of the "marker" world, beside one tick of the simulated robot master
// with a differential platform in the same run ("ratio", ours over the
// tick), and its heap allocations per call once the frontal-point list has
// its capacity ("allocs_per_call", 0 expected).

#include "navigation/TargetDetection.h"
#include "platform/PlatformKinematicDifferential.h"
#include "platform/SensorMaster.h"
#include "robot/RobotMaster.h"

#include "PairedTiming.h"
#include "config/StateSingleton.h"
#include "support/AllocationCounter.h"
#include "support/navigation/ScanWorld.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Navigation::TargetDetection;
using ZorvanBench::Paired;
using namespace ZorvanTest::Navigation;

void ComputeErrorPoseBesideTick(benchmark::State& state)
{
    // The platform file of the platform benchmarks' fixture.
    const fs::path root = fs::temp_directory_path() / "zorvan_bench_target";
    fs::create_directories(root / "Data/MobilePlatforms/Differential");
    fs::copy_file(fs::path(ZORVAN_PLATFORM_FIXTURES) / "Differential.xml",
                  root / "Data/MobilePlatforms/Differential/Differential.xml", fs::copy_options::overwrite_existing);
    Zorvan::StateSingleton::Instance().m_RootPath = root;
    Zorvan::SensorMaster hub;
    auto platform = std::make_shared<Zorvan::MobilePlatform::PlatformKinematicDifferential>();
    platform->Init("", &hub, "Differential", 4);
    Zorvan::RobotMaster robot(0, false);
    robot.SetPlatformKinematic(platform);

    // The marker 1 m ahead, seen from a platform facing it.
    const ScanWorld world = ScanWorld::Load("marker");
    const Scan scan = world.ScanAt(Pose(10.9f, 4.0f, 0.0f), 81);
    std::vector<Vector3> points = scan.points;
    TargetDetection detector;
    Pose expected(1.0f, 0.0f, 0.0f);
    detector.SetAiO(expected);
    Pose measured;
    detector.ComputeErrorPose(points, expected, measured);
    {
        ZorvanTest::AllocationCounter counter;
        for (int i = 0; i < 100; ++i)
            detector.ComputeErrorPose(points, expected, measured);
        state.counters["allocs_per_call"] = static_cast<double>(counter.Count()) / 100.0;
    }
    Paired(
        state, [&] { benchmark::DoNotOptimize(detector.ComputeErrorPose(points, expected, measured)); },
        [&] { robot.tick(); });
    std::vector<Vector3> frontal;
    state.counters["frontal_points"] = detector.GetFrontalPoints(frontal);
}

} // namespace

BENCHMARK(ComputeErrorPoseBesideTick)->UseManualTime()->Unit(benchmark::kMicrosecond);
