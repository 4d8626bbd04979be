// ComputePoints over 8192 nodes beside a bare loop with the same
// trigonometry and range tests; the serial node decoder's bytes per second
// beside a bare 5-byte node loop. Allocations per revolution once the point
// vector has grown ("allocs_per_revolution").

#include "platform/sensors/SensorLidar.h"
#include "platform/sensors/SerialLidarDriver.h"

#include "TimeBatches.h"
#include "support/AllocationCounter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace Zorvan::Sensors;

std::vector<LidarNode> Revolution()
{
    std::vector<LidarNode> nodes(SensorLidar::kMaxNodes);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // A full turn is 65536 units. With 8192 nodes the step is 8, so node 2048 gets 16384, a
        // quarter turn, and the last gets 65528, which still fits 16 bits.
        nodes[i].angle_z_q14 = static_cast<std::uint16_t>(i * 65536 / nodes.size());
        // Quarter millimetres, from 0.5 m to just under 5.5 m, so some nodes fail the 4 m range
        // test: node 378 gets 15986 and passes, node 379 gets 16023 and does not.
        nodes[i].dist_mm_q2 = static_cast<std::uint32_t>(2000 + (i * 37) % 20000);
    }
    return nodes;
}

// Lets a SensorLidar be built without hardware; the nodes come in through SetNodes, and a grab
// here yields none.
class NoDriver : public LidarDriver {
public:
    LidarResult connect(const char*, std::uint32_t, std::uint32_t) override { return LidarResults::OperationFail; }
    bool isConnected() override { return false; }
    void disconnect() override {}
    LidarResult startMotor() override { return LidarResults::OperationFail; }
    LidarResult stopMotor() override { return LidarResults::Ok; }
    LidarResult startScan(bool, bool, std::uint32_t) override { return LidarResults::OperationFail; }
    LidarResult setMotorPWM(std::uint16_t) override { return LidarResults::Ok; }
    LidarResult grabScanDataHq(LidarNode*, std::size_t& count, std::uint32_t) override
    {
        count = 0;
        return LidarResults::OperationTimeout;
    }
    LidarResult ascendScanData(LidarNode*, std::size_t) override { return LidarResults::Ok; }
};

void ComputePoints(benchmark::State& state)
{
    SensorLidar lidar(std::make_unique<NoDriver>());
    LidarConfiguration c;
    c.rangeLow = 0.2f;
    c.rangeHigh = 4.0f;
    c.mountAngle = 180;
    c.xShift = -0.15f;
    c.blindness = {{80, 100}};
    lidar.Init(c);
    lidar.SetSafetyDistance({0.8f, 0.5f});
    lidar.SetNodes(Revolution());
    lidar.ComputePoints(); // the point vector grows once
    std::size_t allocations = 0;
    std::size_t calls = 0;
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        // Made anew in each call and read right after ComputePoints, so it counts the allocations
        // of that call alone.
        ZorvanTest::AllocationCounter counter;
        lidar.ComputePoints();
        allocations += counter.Count();
        ++calls;
    });
    state.counters["allocs_per_revolution"] = calls > 0 ? static_cast<double>(allocations) / calls : 0.0;
}

// The numbers written out below repeat the configuration in ComputePoints; change both together,
// or the two rows no longer do like work.
void BareComputePoints(benchmark::State& state)
{
    const std::vector<LidarNode> nodes = Revolution();
    std::vector<DataTypes::Vector3> points;
    points.reserve(nodes.size());
    const double mount = -M_PI, cm = std::cos(mount), sm = std::sin(mount);
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        points.clear();
        double front = 1.0;
        for (const LidarNode& node : nodes) {
            const float theta = static_cast<float>(node.angle_z_q14) * 90.0f / 16384.0f;
            const float d = static_cast<float>(node.dist_mm_q2) / 4000.0f;
            if (theta >= 80 && theta <= 100)
                continue;
            if (!(0.2f <= d && d <= 4.0f))
                continue;
            const double a = theta * M_PI / 180.0;
            // The shift of -0.15 is subtracted, hence the plus. Node 0, at angle 0 and 0.5 m,
            // gives x 0.65; the mount's half turn then makes p.x -0.65.
            const double x = d * std::cos(a) + 0.15, y = -d * std::sin(a);
            const DataTypes::Vector3 p{static_cast<float>(x * cm - y * sm), static_cast<float>(x * sm + y * cm), 0};
            if (std::fabs(p.x) <= 0.23f && std::fabs(p.y) <= 0.17f)
                continue;
            // Inside the safety box, p.x of 0.8 gives 1, 0.65 gives 0.5, and less than 0.5 goes
            // below zero. The minimum keeps the nearest point ahead.
            if (std::fabs(p.x) < 0.8 && std::fabs(p.y) < 0.5 && p.x > 0)
                front = std::min(front, (std::fabs(p.x) - 0.5) / 0.3);
            points.push_back(p);
        }
        benchmark::DoNotOptimize(front);
        benchmark::DoNotOptimize(points.data());
    });
}

std::vector<std::uint8_t> Stream()
{
    std::vector<std::uint8_t> bytes;
    for (unsigned i = 0; i < 8192; ++i) {
        // Angle in 1/64 degree, 23040 being a full turn. Node 4096 gets 11520, or 180 degrees,
        // sent as seven low bits of 0 and an upper byte of 90.
        const unsigned q6 = (i * 23040u / 8192u);
        // The two low bits of the first byte are opposite: 1 marks the start of the revolution, 2
        // the other nodes.
        bytes.insert(bytes.end(),
                     {static_cast<std::uint8_t>((15 << 2) | (i == 0 ? 1 : 2)),
                      static_cast<std::uint8_t>(((q6 & 0x7F) << 1) | 1), static_cast<std::uint8_t>(q6 >> 7),
                      static_cast<std::uint8_t>(i & 0xFF), static_cast<std::uint8_t>(0x10)});
    }
    return bytes;
}

void NodeDecoder(benchmark::State& state)
{
    const std::vector<std::uint8_t> bytes = Stream();
    // Lives across calls. The stream is 40960 bytes, whole nodes only, so no half node is left
    // over between one Feed and the next.
    LidarNodeDecoder decoder;
    std::vector<LidarNode> nodes;
    nodes.reserve(8192);
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        nodes.clear();
        decoder.Feed(bytes.data(), bytes.size(), nodes);
    });
    state.counters["bytes_per_call"] = static_cast<double>(bytes.size());
}

void BareNodeLoop(benchmark::State& state)
{
    const std::vector<std::uint8_t> bytes = Stream();
    std::vector<LidarNode> nodes;
    nodes.reserve(8192);
    ZorvanBench::TimeBatches(state, 1, [&](int) {
        nodes.clear();
        // Takes every fifth byte as a node start and tests no check bits; the bound stops before
        // an incomplete node.
        for (std::size_t i = 0; i + 5 <= bytes.size(); i += 5) {
            const std::uint8_t* b = &bytes[i];
            LidarNode node;
            // Drops the check bit and turns 1/64 degree into units of 90/16384 degree, multiplying
            // first to keep precision: 11520 * 256 / 90 = 32768, which is 180 degrees.
            node.angle_z_q14 = static_cast<std::uint16_t>(((b[1] >> 1) | (b[2] << 7)) * 256u / 90u);
            node.dist_mm_q2 = static_cast<std::uint32_t>(b[3] | (b[4] << 8));
            node.flag = b[0] & 1;
            nodes.push_back(node);
        }
    });
    state.counters["bytes_per_call"] = static_cast<double>(bytes.size());
}

} // namespace

BENCHMARK(ComputePoints)->UseManualTime();
BENCHMARK(BareComputePoints)->UseManualTime();
BENCHMARK(NodeDecoder)->UseManualTime();
BENCHMARK(BareNodeLoop)->UseManualTime();
