// The laser scanner's serial stream: the node decoder (whole, and in
// pieces of 3 bytes), the revolutions it closes, the check whether each is
// a whole scan and ComputePoints over them; no crash, only finite points,
// never more nodes than bytes allow.

#include "FuzzTarget.h"

#include "platform/sensors/SensorLidar.h"
#include "platform/sensors/SerialLidarDriver.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace Zorvan::Sensors;

namespace {

// Stands in for the scanner hardware: connecting, starting and grabbing fail, while stopping
// succeeds. It delivers no nodes, so the target hands them over itself through SetNodes.
class NoDriver : public LidarDriver {
public:
    LidarResult connect(const char*, std::uint32_t, std::uint32_t) override { return LidarResults::OperationFail; }
    bool isConnected() override { return false; }
    void disconnect() override {}
    LidarResult startMotor() override { return LidarResults::OperationFail; }
    LidarResult stopMotor() override { return LidarResults::Ok; }
    LidarResult startScan(bool, bool, std::uint32_t) override { return LidarResults::OperationFail; }
    LidarResult setMotorPWM(std::uint16_t) override { return LidarResults::Ok; }
    // The count is set to zero before the timeout is returned, because the node buffer is left
    // unwritten and a caller must not read entries from it.
    LidarResult grabScanDataHq(LidarNode*, std::size_t& count, std::uint32_t) override
    {
        count = 0;
        return LidarResults::OperationTimeout;
    }
    LidarResult ascendScanData(LidarNode*, std::size_t) override { return LidarResults::Ok; }
};

} // namespace

ZORVAN_FUZZ_ENTRY(lidar_nodes)
{
    LidarNodeDecoder whole;
    std::vector<LidarNode> nodes;
    whole.Feed(data, size, nodes);
    // A node takes five bytes, and the division rounds down: 14 bytes may give at most 2 nodes.
    if (nodes.size() > size / 5)
        std::abort();

    LidarNodeDecoder pieces;
    std::vector<LidarNode> again;
    // An 8-byte input arrives as 3, 3 and 2 bytes, so the decoder must carry an unfinished node
    // from one Feed to the next.
    for (std::size_t at = 0; at < size; at += 3)
        pieces.Feed(data + at, std::min<std::size_t>(3, size - at), again);
    // Only the counts are compared, not the contents of the nodes.
    if (again.size() != nodes.size())
        std::abort();

    static SensorLidar lidar(std::make_unique<NoDriver>());
    // The static initializer configures the lidar once; both objects then persist across inputs.
    static const bool configured = [] {
        LidarConfiguration c;
        c.rangeLow = 0.05f;
        c.rangeHigh = 20.0f;
        c.mountAngle = 180;
        c.xShift = -0.15f;
        c.blindness = {{10, 20}};
        lidar.Init(c);
        lidar.SetSafetyDistance({0.7f, 0.4f});
        return true;
    }();
    (void)configured;
    LidarRevolutions revolutions(SensorLidar::kMaxNodes);
    // A null result from CheckRevolution means a whole scan; others are skipped.
    for (const LidarNode& node : nodes)
        if (revolutions.Add(node)) {
            const std::vector<LidarNode>& done = revolutions.Done();
            if (SensorLidar::CheckRevolution(done.data(), done.size()) != nullptr)
                continue;
            lidar.SetNodes(done);
            lidar.ComputePoints();
        }
    // All nodes go in once more without that check, so incomplete scans and an empty list reach
    // ComputePoints too.
    lidar.SetNodes(nodes);
    lidar.ComputePoints();
    std::vector<DataTypes::Vector3> points;
    bool fresh = false;
    const Zorvan::CollisionOverrides f = lidar.GetLatestScan(points, fresh);
    for (const DataTypes::Vector3& p : points)
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            std::abort();
    // The negated range test also catches NaN, for which both comparisons are false.
    for (double v : {f.front, f.left, f.rear, f.right})
        if (!(v >= 0.0 && v <= 1.0))
            std::abort();
    return 0;
}
