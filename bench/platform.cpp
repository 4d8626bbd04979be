// One control cycle of each platform kind (JogPlatform,
// ReconstructPoseFromTics, UpdatePlatform, GetJoints, GetPoseOdo,
// GetPoseReconstructed) beside a bare anchor of the same work: three
// running-sum moving averages of windows 30, 50 and 30, the wheel targets
// of a two-wheel drive, its midpoint odometry from them and the commanded
// odometry with the distance travelled. Reports the worst batch
// ("worst_ns") and the heap allocations per cycle, counted over 1000
// untimed cycles before the timing ("allocs_per_cycle").

#include "platform/PlatformKinematicDifferential.h"
#include "platform/PlatformKinematicMecanum.h"
#include "platform/SensorMaster.h"

#include "TimeBatches.h"
#include "config/StateSingleton.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using Zorvan::MobilePlatform::PlatformKinematic;

// The fixtures copied below a scratch root, as the robot master finds them.
void InstallFixtures()
{
    static const fs::path root = fs::temp_directory_path() / "zorvan_bench_platform";
    for (const char* name : {"Mecanum", "Differential"}) {
        const fs::path folder = root / "Data/MobilePlatforms" / name;
        fs::create_directories(folder);
        fs::copy_file(fs::path(ZORVAN_PLATFORM_FIXTURES) / (std::string(name) + ".xml"),
                      folder / (std::string(name) + ".xml"), fs::copy_options::overwrite_existing);
    }
    Zorvan::StateSingleton::Instance().m_RootPath = root;
}

template <typename Cycle>
double AllocationsPerCycle(Cycle& cycle)
{
    ZorvanTest::AllocationCounter counter;
    for (int i = 0; i < 1000; ++i)
        cycle(i);
    return static_cast<double>(counter.Count()) / 1000.0;
}

template <typename Kind>
void PlatformCycle(benchmark::State& state)
{
    InstallFixtures();
    Zorvan::SensorMaster hub;
    Kind platform;
    platform.Init("", &hub,
                  std::is_same_v<Kind, Zorvan::MobilePlatform::PlatformKinematicMecanum> ? "Mecanum" : "Differential",
                  4);
    platform.m_TicsValid = true;
    std::array<float, 4> wheels{};
    DataTypes::Pose pose;
    auto cycle = [&](int index) {
        platform.JogPlatform(40.0f + index * 0.01f, 10.0f, 20.0f, 90.0f);
        platform.ReconstructPoseFromTics(wheels);
        platform.UpdatePlatform(false, false);
        platform.GetJoints(wheels);
        platform.GetPoseOdo(pose);
        platform.GetPoseReconstructed(pose);
        benchmark::DoNotOptimize(pose);
    };
    state.counters["allocs_per_cycle"] = AllocationsPerCycle(cycle);
    ZorvanBench::TimeBatches(state, 1000, cycle);
}

// The anchor: running sums over fixed rings and a midpoint odometry step.
class RunningAverage {
public:
    explicit RunningAverage(int size) : m_Size(size) {}
    float Add(float v)
    {
        m_Sum += v - m_Values[m_Index];
        m_Values[m_Index] = v;
        m_Index = (m_Index + 1) % m_Size;
        if (m_Count < m_Size)
            ++m_Count;
        return static_cast<float>(m_Sum / m_Count);
    }

private:
    int m_Size;
    std::array<float, 50> m_Values{};
    int m_Index = 0;
    int m_Count = 0;
    double m_Sum = 0;
};

void BareAnchor(benchmark::State& state)
{
    RunningAverage vx(30), vy(50), omega(30);
    double x = 0, y = 0, heading = 0;
    double odoX = 0, odoY = 0, odoHeading = 0, lastX = 0, lastY = 0, distance = 0;
    std::array<double, 2> last{}, wheels{};
    const double radius = 76.2, width = 271.14, dt = 0.004;
    auto cycle = [&](int index) {
        const float v = vx.Add(200.0f + index * 0.05f);
        benchmark::DoNotOptimize(vy.Add(10.0f));
        const float w = omega.Add(6.0f);
        // Wheel targets, then the midpoint reconstruction from them.
        const double forward = v * dt * 180.0 / (M_PI * radius);
        const double turn = w * dt * 0.5 * width / radius;
        wheels[0] += forward - turn;
        wheels[1] += -forward - turn;
        const double a = last[0] - wheels[0], b = last[1] - wheels[1];
        const double dTheta = (a + b) * radius / width * M_PI / 180.0;
        const double s = (a - b) * 0.5 * radius * M_PI / 180.0;
        const double mid = heading + 0.5 * dTheta;
        x -= std::cos(mid) * s / 1000.0;
        y -= std::sin(mid) * s / 1000.0;
        heading += dTheta;
        last = wheels;
        // The commanded odometry and the distance travelled.
        odoHeading += w * dt * M_PI / 180.0;
        odoX += std::cos(odoHeading) * v * dt / 1000.0;
        odoY += std::sin(odoHeading) * v * dt / 1000.0;
        distance += std::hypot(odoX - lastX, odoY - lastY);
        lastX = odoX;
        lastY = odoY;
        benchmark::DoNotOptimize(x);
        benchmark::DoNotOptimize(y);
        benchmark::DoNotOptimize(distance);
    };
    state.counters["allocs_per_cycle"] = AllocationsPerCycle(cycle);
    ZorvanBench::TimeBatches(state, 1000, cycle);
}

} // namespace

BENCHMARK(PlatformCycle<Zorvan::MobilePlatform::PlatformKinematicDifferential>)->UseManualTime();
BENCHMARK(PlatformCycle<Zorvan::MobilePlatform::PlatformKinematicMecanum>)->UseManualTime();
BENCHMARK(BareAnchor)->UseManualTime();
