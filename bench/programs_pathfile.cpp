// Loading a DXF path of 500, 2000 and 10000 LINE entities (R12 form) in
// automatic element order, as the program loader does it once per load:
// read, join touching lines, order by nearest insertion, densify.
//
// Two drawings: "strokes" are separate random lines (nothing joins, every
// line goes through the insertion search, the costly case) and "chain" is
// one zig-zag stroke stored in shuffled order with every other line drawn
// backwards (everything joins into one object). Beside each, the same file
// in file order (reading alone, the baseline) and a bare scan of its lines.
// Each call is timed on its own: the mean and the worst load ("worst_us").

#include "programs/commands/PathFile.h"
#include "programs/commands/PathFileDxf.h"

#include "TimeBatches.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Zorvan::Programs::PathFile;
using Zorvan::Programs::PathFileDxfReader;
using Zorvan::Programs::PathFileOptions;

struct Segment {
    double x1, y1, x2, y2;
};

std::vector<Segment> Strokes(int count)
{
    std::mt19937 random(500 + count);
    std::uniform_real_distribution<double> at(0.0, 1000.0), step(-20.0, 20.0);
    std::vector<Segment> segments;
    for (int i = 0; i < count; ++i) {
        const double x = at(random), y = at(random);
        segments.push_back({x, y, x + step(random), y + step(random)});
    }
    return segments;
}

std::vector<Segment> Chain(int count)
{
    std::mt19937 random(700 + count);
    std::vector<Segment> segments;
    for (int i = 0; i < count; ++i) {
        const double x0 = i, x1 = i + 1, y0 = (i % 2) * 5.0, y1 = ((i + 1) % 2) * 5.0;
        segments.push_back(i % 2 ? Segment{x1, y1, x0, y0} : Segment{x0, y0, x1, y1});
    }
    std::shuffle(segments.begin(), segments.end(), random);
    return segments;
}

std::string Dxf(const std::vector<Segment>& segments)
{
    std::string text = "  0\nSECTION\n  2\nENTITIES\n";
    char buffer[256];
    for (const Segment& s : segments) {
        std::snprintf(buffer, sizeof(buffer),
                      "  0\nLINE\n  8\n0\n 10\n%.4f\n 20\n%.4f\n 30\n0.0\n 11\n%.4f\n 21\n%.4f\n 31\n0.0\n", s.x1, s.y1,
                      s.x2, s.y2);
        text += buffer;
    }
    return text + "  0\nENDSEC\n  0\nEOF\n";
}

// The drawings live below a temporary root as Data/Programs/bench/<name>.dxf.
class Drawings {
public:
    Drawings()
    {
        char pattern[] = "/tmp/zorvan-pathfile-bench.XXXXXX";
        m_Root = mkdtemp(pattern);
        std::filesystem::create_directories(m_Root / "Data" / "Programs" / "bench");
    }
    ~Drawings()
    {
        std::error_code error;
        std::filesystem::remove_all(m_Root, error);
    }
    const std::filesystem::path& Root() const { return m_Root; }
    std::string Name(const std::string& layout, int count)
    {
        const std::string name = layout + std::to_string(count) + ".dxf";
        const std::filesystem::path file = m_Root / "Data" / "Programs" / "bench" / name;
        if (!std::filesystem::exists(file)) {
            std::ofstream out(file, std::ios::binary);
            out << Dxf(layout == "chain" ? Chain(count) : Strokes(count));
        }
        return name;
    }

private:
    std::filesystem::path m_Root;
};

Drawings& Files()
{
    static Drawings drawings;
    return drawings;
}

void Load(benchmark::State& state, const std::string& layout, bool automatic)
{
    const std::string name = Files().Name(layout, static_cast<int>(state.range(0)));
    PathFileOptions options;
    options.automElementOrder = automatic;
    ZorvanBench::CallTimer timer;
    std::size_t points = 0;
    for (auto _ : state) {
        PathFile file(options);
        timer.Time(state, [&] { file.Load(Files().Root(), "bench", name); });
        points = file.m_FilePoints.size();
        benchmark::DoNotOptimize(points);
    }
    timer.Report(state);
    state.counters["points"] = static_cast<double>(points);
}

void BM_StrokesAutomatic(benchmark::State& state) { Load(state, "strokes", true); }
void BM_StrokesFileOrder(benchmark::State& state) { Load(state, "strokes", false); }
void BM_ChainAutomatic(benchmark::State& state) { Load(state, "chain", true); }
void BM_ChainFileOrder(benchmark::State& state) { Load(state, "chain", false); }

// Reading the file's lines alone, the floor under every load.
void BM_LineScan(benchmark::State& state)
{
    const std::string name = Files().Name("strokes", static_cast<int>(state.range(0)));
    const std::filesystem::path file = Files().Root() / "Data" / "Programs" / "bench" / name;
    ZorvanBench::CallTimer timer;
    for (auto _ : state) {
        std::ifstream in(file, std::ios::binary);
        std::string line;
        std::size_t lines = 0;
        timer.Time(state, [&] {
            while (PathFileDxfReader::GetNextLine(in, line))
                ++lines;
        });
        benchmark::DoNotOptimize(lines);
    }
    timer.Report(state);
}

#define PATH_SIZES Arg(500)->Arg(2000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_StrokesAutomatic)->PATH_SIZES;
BENCHMARK(BM_StrokesFileOrder)->PATH_SIZES;
BENCHMARK(BM_ChainAutomatic)->PATH_SIZES;
BENCHMARK(BM_ChainFileOrder)->PATH_SIZES;
BENCHMARK(BM_LineScan)->PATH_SIZES;

} // namespace
