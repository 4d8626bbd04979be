// The particles' hot paths: resampling a swarm of 1000 search particles
// (a copy is two shared-pointer increments) and of 100 mapping particles
// with 50-landmark maps, each beside the same index draw followed by copying
// the particles, or their maps, by hand ("ratio", ours over the peer, same
// run). The motion model step,
// jitter, random pose and localisation match per particle with their worst
// batch and the heap allocations per call ("allocs_per_call", 0 expected).
// The MRPT peers of the motion model and of the index draw are in
// bench_navigation_particles_mrpt.

#include "navigation/slam/FeatureExtraction.h"
#include "navigation/slam/ImportanceResampler.h"
#include "navigation/slam/MappingParticle.h"
#include "navigation/slam/SearchParticle.h"

#include "PairedTiming.h"
#include "TimeBatches.h"
#include "support/AllocationCounter.h"
#include "support/navigation/ScanWorld.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Navigation::SLAM::ControlPosition;
using Zorvan::Navigation::SLAM::FeatureExtraction;
using Zorvan::Navigation::SLAM::ImportanceResampler;
using Zorvan::Navigation::SLAM::LineSegment;
using Zorvan::Navigation::SLAM::Map;
using Zorvan::Navigation::SLAM::MappingParticle;
using Zorvan::Navigation::SLAM::MotionModel;
using Zorvan::Navigation::SLAM::SearchParticle;
using ZorvanBench::Paired;
using ZorvanBench::TimeBatches;
using namespace ZorvanTest::Navigation;

// One displacement of 0.05 along x and 0.01 along y with a turn of 0.02, handed unchanged to every
// sampling call, so the calls differ only in the pose they start from and in the random draws.
const ControlPosition kStep{{0.05f, 0.01f, 0}, 0.02, {1, 1, 0.5f}};

// Seeded weights over (0, 1]: most particles weigh something.
std::vector<float> Weights(std::size_t n)
{
    // The fixed seed gives the same weights on each call with the same n, so runs stay comparable.
    // They are not normalised to a sum of 1.
    std::mt19937 random(70);
    std::uniform_real_distribution<float> weight(0.0f, 1.0f);
    std::vector<float> weights(n);
    for (float& w : weights)
        w = weight(random);
    return weights;
}

// Weight i belongs to particle i, so both vectors need the same length. The particles are replaced
// in place, which means the next call resamples the outcome of this one while the weights stay the
// same.
template <typename P>
void Resample(ImportanceResampler& resampler, const std::vector<float>& weights, std::vector<P>& particles)
{
    // The resampler outlives the call, so the weights of the previous round have to go before new
    // ones are added.
    resampler.Reset();
    for (const float w : weights)
        resampler.AddWeight(w);
    resampler.Resample(particles);
}

// The peer's index draw: the same weights and seed, drawn by its own resampler.
class HandCopy {
public:
    // Keeps a reference to the weights, not a copy: the vector must outlive this object, which is
    // why both benchmarks declare it first. Room for one index per weight is reserved here,
    // outside the timed calls.
    explicit HandCopy(const std::vector<float>& weights) : m_Weights(weights) { m_Indexes.reserve(weights.size()); }
    // The reference points at a member that the next call overwrites, so use the indexes before
    // drawing again.
    const std::vector<int>& Draw()
    {
        m_Resampler.Reset();
        for (const float w : m_Weights)
            m_Resampler.AddWeight(w);
        m_Resampler.DrawIndexes(m_Indexes);
        return m_Indexes;
    }

private:
    const std::vector<float>& m_Weights;
    // Seeded like the benchmarks' own resampler but separate from it, so neither side of a pair
    // uses up the other's random numbers.
    ImportanceResampler m_Resampler{70};
    std::vector<int> m_Indexes;
};

void ResampleSearchParticles(benchmark::State& state)
{
    const auto model = std::make_shared<MotionModel>(nullptr, 0.1, 70);
    const auto map = std::make_shared<Map>(ScatteredLandmarks(50));
    // All 1000 particles are copies of one prototype and share its model and map, so copying one
    // never copies landmarks.
    const std::vector<SearchParticle> swarm(1000, SearchParticle(model, map));
    const std::vector<float> weights = Weights(swarm.size());
    ImportanceResampler resampler(70);
    std::vector<SearchParticle> ours = swarm;
    std::vector<SearchParticle> peer;
    HandCopy hand(weights);
    Paired(
        state, [&] { Resample(resampler, weights, ours); },
        [&] {
            // The peer reads from the untouched swarm and builds a fresh vector each time.
            // Allocating it, and freeing the previous result in the move below, both fall inside
            // the peer's call.
            std::vector<SearchParticle> next;
            next.reserve(swarm.size());
            for (const int index : hand.Draw())
                next.push_back(swarm[static_cast<std::size_t>(index)]);
            peer = std::move(next);
        });
}

void ResampleMappingParticles(benchmark::State& state)
{
    const auto model = std::make_shared<MotionModel>(nullptr, 0.1, 70);
    // Unlike the search particles, each of these holds its own map, so every drawn index costs a
    // copy of 50 landmarks.
    const std::vector<MappingParticle> swarm(100, MappingParticle(model, ScatteredLandmarks(50)));
    const std::vector<float> weights = Weights(swarm.size());
    ImportanceResampler resampler(70);
    std::vector<MappingParticle> ours = swarm;
    std::vector<Map> peer;
    HandCopy hand(weights);
    Paired(
        state, [&] { Resample(resampler, weights, ours); },
        [&] {
            std::vector<Map> next;
            next.reserve(swarm.size());
            // Only the map is copied; the rest of the particle is left out of the peer's work.
            for (const int index : hand.Draw())
                next.push_back(swarm[static_cast<std::size_t>(index)].m_Map);
            peer = std::move(next);
        });
}

// Per-particle operations: the mean and worst batch, and allocations per call.
template <typename Body>
void PerParticle(benchmark::State& state, Body body)
{
    std::size_t allocations = 0;
    std::size_t calls = 0;
    TimeBatches(state, 100, [&](int index) {
        // The counter lives for a single call, so whatever is allocated between calls is not
        // charged to the body.
        ZorvanTest::AllocationCounter counter;
        body(index);
        allocations += counter.Count();
        ++calls;
    });
    // An average, so a rare allocation still shows: 3 allocations in 300 calls give 0.01. With no
    // calls at all it reports 0 instead of dividing by zero.
    state.counters["allocs_per_call"] = calls > 0 ? static_cast<double>(allocations) / static_cast<double>(calls) : 0;
}

// Shared setup for the localisation benchmarks: a map and the line segments of one scan taken at a
// known pose in the same world. Building it loads a world and extracts features, so create it
// before timing starts.
struct LShape {
    std::shared_ptr<MotionModel> model = std::make_shared<MotionModel>(nullptr, 0.1, 70);
    std::shared_ptr<Map> map;
    std::vector<LineSegment> scan;
    // Initialised before the constructor body runs, which takes the scan from this pose.
    Pose truth{2, 2, 0.3f};

    LShape()
    {
        const ScanWorld world = ScanWorld::Load("lshape");
        map = std::make_shared<Map>(WorldMap(world));
        FeatureExtraction extractor;
        extractor.Initialize(15, 1.05f, 0.03f, 0.03f, 0.0062831854f);
        extractor.SequentialSegmentation(world.ScanAt(truth, 7).points, scan);
    }
};

void SampleMotionModel(benchmark::State& state)
{
    MotionModel model(nullptr, 0.1, 70);
    Pose pose;
    PerParticle(state, [&](int) { model.SampleMotionModel(kStep, pose); });
    benchmark::DoNotOptimize(pose);
}

void DisturbPose(benchmark::State& state)
{
    LShape world;
    SearchParticle particle(world.model, world.map);
    PerParticle(state, [&](int index) {
        // Put back before every call; otherwise the jitter would add up and the particle would
        // drift away from the true pose.
        particle.m_Pose = world.truth;
        // Even indexes pass true and odd ones false, so the mean covers both settings equally.
        particle.DisturbPose(index % 2 == 0);
    });
}

void SampleRandomPose(benchmark::State& state)
{
    LShape world;
    SearchParticle particle(world.model, world.map);
    PerParticle(state, [&](int index) {
        // Cycles through 0, 400 and 800, all below the 1000 passed next; index 5, for example,
        // gives 5 % 3 = 2 and so 800.
        particle.m_Importance = static_cast<float>(index % 3) * 400.0f;
        particle.SampleRandomPose(1000);
    });
}

void SearchMatchScan(benchmark::State& state)
{
    LShape world;
    SearchParticle particle(world.model, world.map);
    // Set once to the pose the scan was taken from, so the match is timed where scan and map
    // agree.
    particle.m_Pose = world.truth;
    PerParticle(state, [&](int) { benchmark::DoNotOptimize(particle.MatchScan(world.scan)); });
    // The match takes the whole scan, so read its time together with this count.
    state.counters["segments"] = static_cast<double>(world.scan.size());
}

} // namespace

// Manual time is needed because one iteration runs both sides of a pair, which the library's own
// clock would lump together.
BENCHMARK(ResampleSearchParticles)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ResampleMappingParticles)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SampleMotionModel)->UseManualTime();
BENCHMARK(DisturbPose)->UseManualTime();
BENCHMARK(SampleRandomPose)->UseManualTime();
BENCHMARK(SearchMatchScan)->UseManualTime()->Unit(benchmark::kMicrosecond);
