// Matrix44 operations the kinematics and the path generation call many
// times per control cycle. Each benchmark times batches of calls over a
// ring of varied inputs and reports, besides the mean, the slowest batch
// per call ("worst_ns").

#include "core/Matrix44.h"

#include "bench/TimeBatches.h"

#include <benchmark/benchmark.h>

#include <array>
#include <random>

using DataTypes::Matrix44;
using ZorvanBench::TimeBatches;

namespace {
constexpr int kRing = 64;

std::array<Matrix44, kRing> RandomTransforms()
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> angle(-180.0, 180.0);
    std::uniform_real_distribution<float> offset(-1500.0f, 1500.0f);
    std::array<Matrix44, kRing> ring;
    for (Matrix44& m : ring) {
        m.SetRotationABCDeg(angle(rng), angle(rng) / 2, angle(rng));
        m.SetTranslation(offset(rng), offset(rng), offset(rng));
    }
    return ring;
}

void Multiply(benchmark::State& state)
{
    const auto ring = RandomTransforms();
    TimeBatches(state, kRing, [&](int i) {
        Matrix44 product = ring[i] * ring[(i + 7) % kRing];
        benchmark::DoNotOptimize(product);
    });
}

void Inverse(benchmark::State& state)
{
    const auto ring = RandomTransforms();
    TimeBatches(state, kRing, [&](int i) {
        Matrix44 inverse = ring[i].Inverse();
        benchmark::DoNotOptimize(inverse);
    });
}

void SetRotationABCDeg(benchmark::State& state)
{
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> angle(-180.0, 180.0);
    std::array<std::array<double, 3>, kRing> angles;
    for (auto& abc : angles)
        abc = {angle(rng), angle(rng) / 2, angle(rng)};
    Matrix44 m;
    TimeBatches(state, kRing, [&](int i) {
        m.SetRotationABCDeg(angles[i][0], angles[i][1], angles[i][2]);
        benchmark::DoNotOptimize(m);
    });
}

void GetABCDeg(benchmark::State& state)
{
    auto ring = RandomTransforms();
    // A few poses in the gimbal band take the other branch.
    ring[5].SetRotationABCDeg(30, 90, 10);
    ring[40].SetRotationABCDeg(-60, -90, 20);
    TimeBatches(state, kRing, [&](int i) {
        float a, b, c;
        ring[i].GetABCDeg(&a, &b, &c);
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
        benchmark::DoNotOptimize(c);
    });
}
} // namespace

BENCHMARK(Multiply)->UseManualTime();
BENCHMARK(Inverse)->UseManualTime();
BENCHMARK(SetRotationABCDeg)->UseManualTime();
BENCHMARK(GetABCDeg)->UseManualTime();
