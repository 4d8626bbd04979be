// The network sensor clients' hot paths: parsing a 1000-point contour reply
// and a 20000-point cloud reply, each beside a bare std::from_chars
// tokenizer over the same bytes; and the contour client's GetData without
// and with new data (allocations per call, "allocs_per_call").

#include "platform/sensors/SensorClientContour.h"
#include "platform/sensors/SensorClientPointcloud.h"
#include "platform/sensors/SensorReplies.h"

#include "TimeBatches.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using DataTypes::Vector3;

std::string Reply(const char* start, const char* end, int points, int numbers)
{
    std::string text = std::string(start) + "*";
    for (int i = 0; i < points; ++i) {
        for (int n = 0; n < numbers; ++n)
            text += std::to_string(0.001 * i + n) + (n + 1 < numbers ? " " : "*");
    }
    return text + end + "*";
}

const std::string& ContourText()
{
    static const std::string text = Reply("2DSTART", "2DEND", 1000, 2);
    return text;
}

const std::string& CloudText()
{
    static const std::string text = Reply("3DSTART", "3DEND", 20000, 3);
    return text;
}

// The bare work: split at '*', from_chars every number, keep the points.
void BareTokenizer(const std::string& text, int numbers, std::vector<Vector3>& points)
{
    points.clear();
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* stop = std::find(p, end, '*');
        float v[3] = {0, 0, 0};
        int n = 0;
        const char* q = p;
        while (n < numbers && q < stop) {
            while (q < stop && *q == ' ')
                ++q;
            double d = 0;
            const auto r = std::from_chars(q, stop, d);
            if (r.ec != std::errc())
                break;
            v[n++] = static_cast<float>(d);
            q = r.ptr;
        }
        if (n == numbers)
            points.push_back({v[0], v[1], v[2]});
        p = stop + 1;
    }
}

void ContourParse(benchmark::State& state)
{
    std::vector<Vector3> points;
    std::string debug;
    Zorvan::Sensors::PointReplyResult result;
    ZorvanBench::TimeBatches(state, 1,
                             [&](int) { Zorvan::Sensors::ParseContourReply(ContourText(), points, debug, result); });
}

void ContourBare(benchmark::State& state)
{
    std::vector<Vector3> points;
    ZorvanBench::TimeBatches(state, 1, [&](int) { BareTokenizer(ContourText(), 2, points); });
}

void CloudParse(benchmark::State& state)
{
    std::vector<Vector3> points;
    Zorvan::Sensors::PointReplyResult result;
    ZorvanBench::TimeBatches(state, 1,
                             [&](int) { Zorvan::Sensors::ParsePointcloudReply(CloudText(), points, result); });
}

void CloudBare(benchmark::State& state)
{
    std::vector<Vector3> points;
    ZorvanBench::TimeBatches(state, 1, [&](int) { BareTokenizer(CloudText(), 3, points); });
}

// GetData as the hub calls it every cycle: without new data, and with a new
// 1000-point contour into a list that keeps its capacity.
void ContourGetData(benchmark::State& state)
{
    const bool withNewData = state.range(0) != 0;
    Zorvan::Sensors::SensorClientContour client;
    client.ParseReply(ContourText());
    // Running against a port where nothing listens: it never connects, the
    // flag is set by hand.
    client.Init("Bench", "127.0.0.1", 1, false, "");
    client.Start();
    std::vector<Vector3> points;
    bool fresh = false;
    client.m_NewData = true;
    client.GetData(points, fresh); // the list grows once
    std::size_t calls = 0;
    std::size_t allocations = 0;
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        client.m_NewData = withNewData;
        ZorvanTest::AllocationCounter counter;
        client.GetData(points, fresh);
        allocations += counter.Count();
        ++calls;
    });
    state.counters["allocs_per_call"] = calls > 0 ? static_cast<double>(allocations) / calls : 0.0;
}

} // namespace

BENCHMARK(ContourParse)->UseManualTime();
BENCHMARK(ContourBare)->UseManualTime();
BENCHMARK(CloudParse)->UseManualTime();
BENCHMARK(CloudBare)->UseManualTime();
BENCHMARK(ContourGetData)->Arg(0)->Arg(1)->UseManualTime();
