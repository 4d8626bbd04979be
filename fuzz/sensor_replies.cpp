// The four reply parsers of the network sensor clients, whole and through
// the reply collector in pieces: no crash, no read outside the input, only
// finite points.

#include "FuzzTarget.h"

#include "platform/sensors/SensorReplies.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace Zorvan::Sensors;

namespace {

void CheckFinite(const std::vector<DataTypes::Vector3>& points)
{
    for (const DataTypes::Vector3& p : points)
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
            std::abort();
}

} // namespace

ZORVAN_FUZZ_ENTRY(sensor_replies)
{
    const std::string text = ZorvanFuzz::Text(data, size);
    std::vector<DataTypes::Vector3> points{{1, 1, 0}};
    std::string debugDepth;
    PointReplyResult result;
    ParseContourReply(text, points, debugDepth, result);
    CheckFinite(points);
    ParsePointcloudReply(text, points, result);
    CheckFinite(points);

    std::vector<int> distances(2, 0);
    std::vector<DataTypes::Vector3> positions(2);
    std::vector<DataTypes::Vector3> contour;
    GenericReply generic{distances, positions, contour};
    ParseGenericReply(text, generic);
    CheckFinite(positions);
    CheckFinite(contour);
    if (distances.size() != 2 || positions.size() != 2)
        std::abort();

    (void)ParseDisplayReply(text);

    // The collector in pieces of 7 bytes, as reads might deliver them.
    for (const auto kind : {ReplyCollector::Kind::Contour, ReplyCollector::Kind::Pointcloud,
                            ReplyCollector::Kind::Generic, ReplyCollector::Kind::Display}) {
        ReplyCollector collector(kind, 4096);
        for (std::size_t at = 0; at < text.size() && !collector.Complete() && !collector.Overflowed(); at += 7) {
            const std::size_t n = std::min<std::size_t>({7, text.size() - at, collector.SpaceLeft()});
            std::memcpy(collector.Space(), text.data() + at, n);
            collector.Commit(n);
        }
        if (collector.Reply().size() > 4096)
            std::abort();
    }
    return 0;
}
