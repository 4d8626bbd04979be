// Building the two largest navigation messages of a CRI connection:
//  - "SENSOR CONTOUR" of 1000 points (a 1000-ray scan) and
//  - "NAV Particles" of 500 particles and the map pose,
// each beside snprintf with "%.3g" of the same values into one buffer of
// the same size (the peer: what the text would cost with printf), in the
// same run, alternating (PairedTiming.h): mean and worst of each, the ratio,
// and the heap allocations per message of ours.

#include "cri/CRINavigationText.h"

#include "bench/PairedTiming.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace {

// A scan of a 12 x 8 m room from inside it: ranges of a few metres with
// three significant digits to write and millimetre noise below them.
std::vector<DataTypes::Vector3> Scan(std::size_t points)
{
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0.0f, 0.008f);
    std::vector<DataTypes::Vector3> scan;
    for (std::size_t i = 0; i < points; ++i) {
        const float angle = static_cast<float>(i) * 0.00628f;
        const float range = 2.0f + 3.0f * std::fabs(std::sin(angle * 2.0f)) + noise(random);
        scan.push_back(DataTypes::Vector3{range * std::cos(angle), range * std::sin(angle), 0.0f});
    }
    return scan;
}

std::vector<DataTypes::Pose> Particles(std::size_t count)
{
    std::mt19937 random(11);
    std::normal_distribution<float> spread(0.0f, 0.3f);
    std::vector<DataTypes::Pose> particles;
    for (std::size_t i = 0; i < count; ++i)
        particles.emplace_back(4.5f + spread(random), 1.25f + spread(random), 1.5707964f + spread(random));
    return particles;
}

// The peer: the same text with snprintf into one buffer.
std::size_t PrintfContour(std::vector<char>& buffer, const std::vector<DataTypes::Vector3>& points)
{
    char* out = buffer.data();
    const char* end = buffer.data() + buffer.size();
    out += std::snprintf(out, static_cast<std::size_t>(end - out), "SENSOR CONTOUR %zu 0 ", points.size());
    for (const DataTypes::Vector3& p : points)
        out += std::snprintf(out, static_cast<std::size_t>(end - out), "%.3g %.3g ", static_cast<double>(p.x),
                             static_cast<double>(p.y));
    return static_cast<std::size_t>(out - buffer.data());
}

std::size_t PrintfParticles(std::vector<char>& buffer, const std::vector<DataTypes::Pose>& particles,
                            const DataTypes::Pose& mapPose)
{
    char* out = buffer.data();
    const char* end = buffer.data() + buffer.size();
    out += std::snprintf(out, static_cast<std::size_t>(end - out), "NAV Particles ");
    const auto append = [&](const DataTypes::Pose& pose) {
        out += std::snprintf(out, static_cast<std::size_t>(end - out), "%.3g %.3g %.3g ",
                             static_cast<double>(pose.position.x), static_cast<double>(pose.position.y),
                             static_cast<double>(pose.heading));
    };
    for (const DataTypes::Pose& particle : particles)
        append(particle);
    append(mapPose);
    return static_cast<std::size_t>(out - buffer.data());
}

void BM_ContourOf1000Points(benchmark::State& state)
{
    const std::vector<DataTypes::Vector3> scan = Scan(1000);
    std::vector<char> buffer(64 * 1024);
    std::size_t allocations = 0, messages = 0;
    // Both write the same text.
    const std::string ours = Zorvan::CRIContourText(scan);
    const bool same = ours == std::string(buffer.data(), PrintfContour(buffer, scan));
    ZorvanBench::Paired(
        state,
        [&] {
            ZorvanTest::AllocationCounter counter;
            const std::string text = Zorvan::CRIContourText(scan);
            allocations += counter.Count();
            ++messages;
            benchmark::DoNotOptimize(text.data());
        },
        [&] { benchmark::DoNotOptimize(PrintfContour(buffer, scan)); });
    state.counters["allocations_per_message"] = static_cast<double>(allocations) / static_cast<double>(messages);
    if (!same)
        state.SkipWithError("the texts differ");
}
BENCHMARK(BM_ContourOf1000Points)->UseManualTime()->MinTime(1.0);

void BM_ParticlesOf500(benchmark::State& state)
{
    const std::vector<DataTypes::Pose> particles = Particles(500);
    const DataTypes::Pose mapPose(4.5f, 1.25f, 1.5707964f);
    std::vector<char> buffer(64 * 1024);
    std::size_t allocations = 0, messages = 0;
    const std::string ours = Zorvan::CRIParticlesText(particles, mapPose);
    const bool same = ours == std::string(buffer.data(), PrintfParticles(buffer, particles, mapPose));
    ZorvanBench::Paired(
        state,
        [&] {
            ZorvanTest::AllocationCounter counter;
            const std::string text = Zorvan::CRIParticlesText(particles, mapPose);
            allocations += counter.Count();
            ++messages;
            benchmark::DoNotOptimize(text.data());
        },
        [&] { benchmark::DoNotOptimize(PrintfParticles(buffer, particles, mapPose)); });
    state.counters["allocations_per_message"] = static_cast<double>(allocations) / static_cast<double>(messages);
    if (!same)
        state.SkipWithError("the texts differ");
}
BENCHMARK(BM_ParticlesOf500)->UseManualTime()->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
