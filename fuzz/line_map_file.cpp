// The line-map file as the map reads it: the input becomes Data/Maps/fuzz.xml
// below the scratch folder and is loaded into a map with the navigation
// configuration's defaults. A landmark whose line or terminal points are
// not finite, or a map limit that is not, is a finding (abort).

#include "FuzzTarget.h"

#include "config/StateSingleton.h"
#include "navigation/slam/Map.h"

#include <cmath>
#include <cstdlib>

using Zorvan::Navigation::SLAM::LineSegment;
using Zorvan::Navigation::SLAM::Map;

ZORVAN_FUZZ_ENTRY(line_map_file)
{
    Zorvan::StateSingleton::Instance().m_RootPath = ZorvanFuzz::ScratchFolder();
    ZorvanFuzz::WriteInput("Data/Maps/fuzz.xml", data, size);
    Map map;
    map.Init(10.0f, 0.05f, 0.07f, 0.17453292f, 0.14f, 0.34906584f, 0.5f, 0.5f);
    map.LoadMap("fuzz.xml");
    for (const LineSegment& s : map.m_LineSegments) {
        const float values[] = {s.m_Theta, s.m_Rho, s.m_StartPoint.x, s.m_StartPoint.y, s.m_EndPoint.x, s.m_EndPoint.y};
        for (float v : values)
            if (!std::isfinite(v))
                std::abort();
    }
    float limits[4];
    map.GetMapLimits(limits[0], limits[1], limits[2], limits[3]);
    for (float v : limits)
        if (!std::isfinite(v))
            std::abort();
    for (const DataTypes::Pose& m : map.m_MarkerPoses)
        if (!std::isfinite(m.heading) || !std::isfinite(m.position.x) || !std::isfinite(m.position.y))
            std::abort();
    // The loaded map as the filters use it next.
    map.Update(0, 0, DataTypes::Pose(), 10);
    map.AlignMap();
    return 0;
}
