// The serial text sensors: the time-of-flight ring's line reader (whole, and
// in pieces of 7 bytes) and the track sensor's reply parser with its split
// reads; no crash, the ring's cloud stays 0 or 384 finite points.

#include "FuzzTarget.h"

#include "platform/sensors/ToFSensor.h"
#include "platform/sensors/TrackingSensor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <vector>

using namespace Zorvan::Sensors;

ZORVAN_FUZZ_ENTRY(serial_sensors)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    {
        ToFSensor whole;
        whole.HandleBytes(text);
        ToFSensor pieces;
        for (std::size_t at = 0; at < size; at += 7)
            pieces.HandleBytes(text.substr(at, 7));
        std::vector<DataTypes::Vector3> a;
        std::vector<DataTypes::Vector3> b;
        whole.GetData(a);
        pieces.GetData(b);
        if ((a.size() != 0 && a.size() != 384) || a.size() != b.size())
            std::abort();
        for (const auto& p : a)
            if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z))
                std::abort();
    }
    TrackingSensor track;
    track.ParseMessage(text.data(), text.size());
    for (std::size_t at = 0; at < size; at += 11)
        track.HandleRead(text.data() + at, std::min<std::size_t>(11, size - at));
    track.GetDirection();
    track.FindTrack();
    TrackingSensor::ParseMarkerMessage(text.data(), text.size());
    return 0;
}
