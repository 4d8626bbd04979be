// Sequential segmentation of 1000-ray scans of the scan world's rooms
// beside one LeastSquareLineFit over the same points (the single pass any
// segmentation needs), with their ratio from the same run ("ratio", meant to
// stay at or below 3) and the heap allocations per scan once the output has
// capacity ("allocs_per_scan"); Merge and RotateAndShift per call. Worst
// batch beside the mean ("worst_ns").

#include "navigation/slam/FeatureExtraction.h"
#include "navigation/slam/LineSegment.h"

#include "TimeBatches.h"
#include "support/AllocationCounter.h"
#include "support/navigation/ScanWorld.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <vector>

namespace {

using DataTypes::Vector3;
using Zorvan::Navigation::SLAM::FeatureExtraction;
using Zorvan::Navigation::SLAM::LineSegment;
using ZorvanTest::Navigation::ScanWorld;

// Must stay even: Scans() takes kScans / 2 from each of its two worlds, while SegmentationOverFit
// indexes up to kScans - 1. With 17 the list would still hold 16 scans and index 16 would run past
// its end.
constexpr int kScans = 16;

const std::vector<std::vector<Vector3>>& Scans()
{
    // Built once, on the first call, then shared, so every benchmark here works on the same
    // points.
    static const std::vector<std::vector<Vector3>> scans = [] {
        std::vector<std::vector<Vector3>> result;
        // Fixed seed for repeatable poses. The generator runs on from one world to the next, so
        // changing the order of the names or the scans per world changes the later poses too.
        std::mt19937 random(68);
        for (const char* name : {"loop", "lshape"}) {
            const ScanWorld world = ScanWorld::Load(name);
            for (int k = 0; k < kScans / 2; ++k)
                result.push_back(world.ScanAt(world.RandomFreePose(random, 0.3f), 100 + k).points);
        }
        return result;
    }();
    return scans;
}

// One parameter set for all benchmarks, so the segmentation, the bare fit and the landmarks come
// from the same configuration.
FeatureExtraction Defaults()
{
    FeatureExtraction extractor;
    extractor.Initialize(15, 1.05f, 0.03f, 0.03f, 0.0062831854f);
    return extractor;
}

void Segmentation(benchmark::State& state)
{
    FeatureExtraction extractor = Defaults();
    std::vector<LineSegment> segments;
    // clear() keeps the capacity, so the output vector itself need not grow while a scan yields at
    // most 256 segments.
    segments.reserve(256);
    std::size_t scans = 0, allocations = 0, points = 0;
    ZorvanBench::TimeBatches(state, kScans, [&](int i) {
        segments.clear();
        // Created after clear() and read straight after the segmentation, so the count covers that
        // call and none of the bookkeeping below.
        ZorvanTest::AllocationCounter counter;
        extractor.SequentialSegmentation(Scans()[i], segments);
        allocations += counter.Count();
        points += Scans()[i].size();
        ++scans;
        benchmark::DoNotOptimize(segments.data());
    });
    state.counters["allocs_per_scan"] = static_cast<double>(allocations) / static_cast<double>(scans);
    state.counters["points_per_scan"] = static_cast<double>(points) / static_cast<double>(scans);
}

void LeastSquareFit(benchmark::State& state)
{
    const FeatureExtraction extractor = Defaults();
    ZorvanBench::TimeBatches(state, kScans,
                             [&](int i) { benchmark::DoNotOptimize(extractor.LeastSquareLineFit(Scans()[i])); });
}

// Both in one run, alternating, so that the ratio sees the same machine load.
void SegmentationOverFit(benchmark::State& state)
{
    FeatureExtraction extractor = Defaults();
    std::vector<LineSegment> segments;
    segments.reserve(256);
    double segmentSeconds = 0, fitSeconds = 0;
    int i = 0;
    for (auto _ : state) {
        // Three readings bound two adjacent intervals: b ends the segmentation and starts the fit.
        // Clearing the output counts towards the segmentation.
        const auto a = std::chrono::steady_clock::now();
        segments.clear();
        extractor.SequentialSegmentation(Scans()[i], segments);
        benchmark::DoNotOptimize(segments.data());
        const auto b = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(extractor.LeastSquareLineFit(Scans()[i]));
        const auto c = std::chrono::steady_clock::now();
        segmentSeconds += std::chrono::duration<double>(b - a).count();
        fitSeconds += std::chrono::duration<double>(c - b).count();
        // The reported time is that of the pair: 30 µs of segmentation and 12 µs of fit show as 42
        // µs, with a ratio of 2.5.
        state.SetIterationTime(std::chrono::duration<double>(c - a).count());
        i = (i + 1) % kScans;
    }
    // A ratio of sums, not a mean of ratios, so slow scans weigh more: 30/10 and 4/4 give 34/14,
    // about 2.4, not 2.
    state.counters["ratio"] = fitSeconds > 0 ? segmentSeconds / fitSeconds : 0.0;
}

// Segments are appended scan by scan, so neighbours in the result share a scan except where one
// scan's segments end and the next one's begin.
std::vector<LineSegment> Landmarks()
{
    std::vector<LineSegment> result;
    std::vector<LineSegment> segments;
    FeatureExtraction extractor = Defaults();
    for (const auto& scan : Scans()) {
        segments.clear();
        extractor.SequentialSegmentation(scan, segments);
        result.insert(result.end(), segments.begin(), segments.end());
    }
    return result;
}

void Merge(benchmark::State& state)
{
    const std::vector<LineSegment> landmarks = Landmarks();
    const int n = static_cast<int>(landmarks.size());
    bool merged = false;
    ZorvanBench::TimeBatches(state, n, [&](int i) {
        // Merge works on copies, so each pass over the landmarks starts from the same input; the
        // copying is part of the timed callable.
        LineSegment a = landmarks[i];
        // Pairs each landmark with its successor, the last with the first.
        LineSegment b = landmarks[(i + 1) % n];
        // Folding every result into one flag keeps them all in use until DoNotOptimize below.
        merged ^= a.Merge(b, 0.1f);
    });
    benchmark::DoNotOptimize(merged);
}

void RotateAndShift(benchmark::State& state)
{
    const std::vector<LineSegment> landmarks = Landmarks();
    const int n = static_cast<int>(landmarks.size());
    const DataTypes::Pose pose(1.5f, -2.0f, 0.7f);
    // Called on the const landmarks directly, so unlike Merge it needs no copy first.
    ZorvanBench::TimeBatches(state, n, [&](int i) { benchmark::DoNotOptimize(landmarks[i].RotateAndShift(pose)); });
}

} // namespace

// Manual time makes the library report the durations handed to SetIterationTime instead of its own
// clock; SegmentationOverFit sets them itself.
BENCHMARK(Segmentation)->UseManualTime();
BENCHMARK(LeastSquareFit)->UseManualTime();
BENCHMARK(SegmentationOverFit)->UseManualTime();
BENCHMARK(Merge)->UseManualTime();
BENCHMARK(RotateAndShift)->UseManualTime();
