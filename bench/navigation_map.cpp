// The line map's hot paths, each beside a peer in the same run:
// LoadMap of a 500-landmark file beside tinyxml2 alone parsing and walking
// it, SaveMap beside tinyxml2 printing the same document and saving it
// (ours also flushes and renames a temporary file), and beside the same
// printing written as durably as ours, copying a 200-landmark
// map beside copying its landmark vector (the particles copy maps at every
// resampling); MatchFeature of 20 scan features and Update with 50 and 200
// landmarks. Paired runs report "ratio" (ours over the peer, from
// alternating calls); the others the worst batch ("worst_ns").

#include "navigation/slam/FeatureExtraction.h"
#include "navigation/slam/Map.h"

#include "PairedTiming.h"
#include "TimeBatches.h"
#include "config/StateSingleton.h"
#include "core/FileReplace.h"
#include "support/navigation/ScanWorld.h"

#include <benchmark/benchmark.h>
#include <tinyxml2.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using DataTypes::Pose;
using DataTypes::Vector3;
using Zorvan::Navigation::SLAM::FeatureExtraction;
using Zorvan::Navigation::SLAM::LineSegment;
using Zorvan::Navigation::SLAM::Map;
using ZorvanBench::Paired;
using namespace ZorvanTest::Navigation;

const std::filesystem::path& Root()
{
    static const std::filesystem::path root = [] {
        const std::filesystem::path path = std::filesystem::temp_directory_path() / "zorvan-bench-maps";
        std::filesystem::create_directories(path / "Data" / "Maps");
        Zorvan::StateSingleton::Instance().m_RootPath = path;
        ScatteredLandmarks(500).SaveMap("bench500", {Pose(1, 2, 0.5f)}, true);
        return path;
    }();
    return root;
}

void LoadMap(benchmark::State& state)
{
    const std::string file = (Root() / "Data" / "Maps" / "bench500.xml").string();
    Map map;
    InitWithDefaults(map);
    double sink = 0;
    Paired(
        state, [&] { benchmark::DoNotOptimize(map.LoadMap("bench500.xml")); },
        [&] {
            // The bare work: parse, walk every element and read its numbers.
            tinyxml2::XMLDocument document;
            document.LoadFile(file.c_str());
            const tinyxml2::XMLElement* root = document.FirstChildElement("LineSegmentMap");
            for (const tinyxml2::XMLElement* e = root->FirstChildElement("LineSegment"); e != nullptr;
                 e = e->NextSiblingElement()) {
                float x = 0, y = 0;
                std::sscanf(e->Attribute("Startpoint"), "%f %f", &x, &y);
                sink += x + y + e->FloatAttribute("sx") + e->FloatAttribute("sy") + e->FloatAttribute("sxx") +
                    e->FloatAttribute("syy") + e->FloatAttribute("sxy") + e->FloatAttribute("N");
                std::sscanf(e->Attribute("Endpoint"), "%f %f", &x, &y);
                sink += x + y;
            }
        });
    benchmark::DoNotOptimize(sink);
}

void SaveMap(benchmark::State& state)
{
    Root();
    const Map map = ScatteredLandmarks(500);
    const std::string peerFile = (Root() / "Data" / "Maps" / "peer500.xml").string();
    tinyxml2::XMLDocument document;
    document.LoadFile((Root() / "Data" / "Maps" / "bench500.xml").string().c_str());
    Paired(
        state, [&] { map.SaveMap("ours500", {Pose(1, 2, 0.5f)}, true); },
        [&] {
            tinyxml2::XMLPrinter printer;
            document.Print(&printer);
            std::FILE* f = std::fopen(peerFile.c_str(), "w");
            std::fwrite(printer.CStr(), 1, static_cast<std::size_t>(printer.CStrSize() - 1), f);
            std::fclose(f);
        });
}

// The same save beside a peer that writes as durably as ours: tinyxml2
// printing the ready document, then the temporary file, flush to the medium
// and rename of Filesystem::ReplaceFileContents. The plain peer above does
// neither (a crash mid-write leaves half a file), so its ratio is mostly the
// disk's sync; this one is the cost of our document itself.
void SaveMapDurablePeer(benchmark::State& state)
{
    Root();
    const Map map = ScatteredLandmarks(500);
    const std::filesystem::path peerFile = Root() / "Data" / "Maps" / "peer500.xml";
    tinyxml2::XMLDocument document;
    document.LoadFile((Root() / "Data" / "Maps" / "bench500.xml").string().c_str());
    std::string error;
    Paired(
        state, [&] { map.SaveMap("ours500", {Pose(1, 2, 0.5f)}, true); },
        [&] {
            tinyxml2::XMLPrinter printer;
            document.Print(&printer);
            Filesystem::ReplaceFileContents(peerFile,
                                            std::string_view(printer.CStr(),
                                                             static_cast<std::size_t>(printer.CStrSize() - 1)),
                                            error);
        });
}

void CopyMap(benchmark::State& state)
{
    const Map map = ScatteredLandmarks(200);
    Paired(
        state,
        [&] {
            Map copy = map;
            benchmark::DoNotOptimize(copy.m_LineSegments.data());
        },
        [&] {
            std::vector<LineSegment> copy = map.m_LineSegments;
            benchmark::DoNotOptimize(copy.data());
        });
}

// 20 features of a loop-world scan matched against the loop map.
void MatchFeatures(benchmark::State& state)
{
    const ScanWorld world = ScanWorld::Load("loop");
    FeatureExtraction extractor;
    extractor.Initialize(15, 1.05f, 0.03f, 0.03f, 0.0062831854f);
    std::mt19937 random(7);
    std::vector<LineSegment> features;
    Pose pose;
    while (features.size() < 20) {
        pose = world.RandomFreePose(random, 0.5f);
        std::vector<LineSegment> found;
        extractor.SequentialSegmentation(world.ScanAt(pose, 3).points, found);
        for (LineSegment& f : found)
            if (features.size() < 20)
                features.push_back(f.RotateAndShift(pose));
    }
    Map map = WorldMap(world);
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        map.SetAllLandmarksUnobserved();
        float sum = 0;
        for (LineSegment& f : features)
            sum += map.MatchFeature(f, pose, true);
        benchmark::DoNotOptimize(sum);
    });
}

// One mapping step: 20 features near landmarks matched, then Update.
void UpdateStep(benchmark::State& state)
{
    const Map start = ScatteredLandmarks(static_cast<int>(state.range(0)));
    std::vector<LineSegment> features;
    for (int i = 0; i < 20; ++i)
        features.push_back(
            start.m_LineSegments[static_cast<std::size_t>(i) % start.m_LineSegments.size()].Shift(0.01f, 0.01f));
    ZorvanBench::CallTimer timer;
    for (auto _ : state) {
        Map map = start;
        for (LineSegment& f : features)
            map.MatchFeature(f, Pose(), false);
        timer.Time(state, [&] { map.Update(0, 0, Pose(), 1); });
    }
    timer.Report(state);
}

} // namespace

BENCHMARK(LoadMap)->UseManualTime();
BENCHMARK(SaveMap)->UseManualTime();
BENCHMARK(SaveMapDurablePeer)->UseManualTime();
BENCHMARK(CopyMap)->UseManualTime();
BENCHMARK(MatchFeatures)->UseManualTime();
BENCHMARK(UpdateStep)->Arg(50)->Arg(200)->UseManualTime();
